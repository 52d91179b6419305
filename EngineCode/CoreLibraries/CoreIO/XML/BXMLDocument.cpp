// The binary XML document, in order:
//   text conversions (int, float, vector, bounded copy), name resolution and
//   the file read, the string table;
//   BXMLBuilder_c, which lays a parsed TinyXML document out as one block;
//   loading and saving: the block taken over, LoadBytes with its header
//   checks, LoadFile (a text file with its binary cache, or the binary
//   alone), ParseText, BuildFromXML, SaveBinary;
//   "Checked access": offsets, nodes, strings, children, siblings and
//   attributes, each checked against the block, then the typed getters,
//   the copies into caller buffers, the text dump, ExtractSubtree and
//   SwapByteOrder.

#include "CoreIO/XML/BXMLDocument.h"

#include <strings.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFile.h"
#include "CoreString/StringUtils.h"
#include "CoreUtils/ByteOrder.h"
#include "ThirdParty/BoundedXMLDocument.h"

// ---- text conversions, name resolution and the file read, the string table ----
namespace {
constexpr uint32_t k_Magic = 0x42584D4C;
// The magic with its four bytes reversed. LoadBytes reads the first word as little-endian, so this
// one comparison tells both that the data is binary and that its fields are big-endian.
constexpr uint32_t k_MagicSwapped = 0x4C4D5842;
// The largest offset a signed 32-bit field can hold. Finish and LoadBytes both refuse a larger
// block, so a valid offset never collides with the -1 that marks a text record.
constexpr int64_t k_MaxBlockSize = 0x7FFFFFFF;
constexpr uint32_t k_MaxDepth = k_nXMLMaxDepth;
constexpr size_t k_LoadNameLimit = 1014;

// The document is kept in little-endian order; a big-endian file is swapped in place once.
using ByteOrder_n::Read32;
// Keeps the low 32 bits. Offsets are collected as 64-bit values and Finish refuses an oversized
// total, so nothing that was cut short here reaches a finished block.
void Put32(std::string& out, int64_t value) { ByteOrder_n::Append32(out, static_cast<uint32_t>(value)); }
// A value of -1 is stored as four 0xFF bytes, which Field32 reads back as -1.
void Store32(uint8_t* p, int64_t value) { ByteOrder_n::WriteLE32(p, static_cast<uint32_t>(value)); }
void Store16(uint8_t* p, uint32_t value) { ByteOrder_n::WriteLE16(p, static_cast<uint16_t>(value)); }
// Reading as big-endian and writing as little-endian makes the result independent of the host's
// own byte order.
void SwapInPlace32(uint8_t* p) { ByteOrder_n::WriteLE32(p, ByteOrder_n::ReadBE32(p)); }
void SwapInPlace16(uint8_t* p) { ByteOrder_n::WriteLE16(p, ByteOrder_n::ReadBE16(p)); }

// The default is returned unclamped and only for null. Text without leading digits counts as 0 and
// is then clamped, trailing characters are ignored, and "300" with a maximum of 255 gives 255. The
// minimum must not exceed the maximum, as std::clamp requires.
int32_t ToInt(const char* text, int32_t defaultValue, int32_t minimum, int32_t maximum) {
  if (!text) return defaultValue;
  const long long value = strtoll(text, nullptr, 10);
  return static_cast<int32_t>(std::clamp<long long>(value, minimum, maximum));
}

float ToFloat(const char* text, float defaultValue, float minimum, float maximum) {
  if (!text) return defaultValue;
  // Clamped as a double first: a float conversion out of range is undefined.
  const double value = strtod(text, nullptr);
  // Clamping needs ordered values, so a NaN leaves before it; a caller can receive NaN whatever
  // limits it passed.
  if (std::isnan(value)) return static_cast<float>(value);
  return static_cast<float>(std::clamp<double>(value, minimum, maximum));
}

// All three numbers must be present: "1 2" fails. They are read into locals first, so a failure
// leaves the caller's array untouched. The fourth component is set to 1.
bool ToVector(const char* text, float (&out)[4]) {
  float x, y, z;
  if (!text || sscanf(text, "%f %f %f", &x, &y, &z) != 3) return false;
  out[0] = x;
  out[1] = y;
  out[2] = z;
  out[3] = 1.0f;
  return true;
}

// Returns the length when the text and its terminator fit, otherwise the negated length with the
// buffer untouched. "abc" gives 3 for a size of 4 and -3 for a size of 3. A result of 0 means
// either null or empty text.
int32_t CopyText(const char* text, char* dest, uint32_t destSize) {
  if (!text) return 0;
  const size_t length = strlen(text);
  if (length < destSize && dest) {
    memcpy(dest, text, length + 1);
    return static_cast<int32_t>(length);
  }
  // The length is capped before the cast so that the negated value stays inside the int32_t range.
  return -static_cast<int32_t>(std::min<size_t>(length, 0x7FFFFFFF));
}

std::string ResolveName(const char* name) {
  char out[IOFile::k_PathSize];
  // The name is tried with no flags first and as an absolute path only if that fails; an empty
  // string tells the caller that neither worked.
  if (IOFile::ResolvePath(out, sizeof out, name, 0) || IOFile::ResolvePath(out, sizeof out, name, IOFILEFLAG_Absolute))
    return out;
  return std::string();
}

// The whole file (absolute name); false for a missing or empty file.
bool ReadFileBytes(const std::string& name, IOBuffer& out) {
  out.Reset(false);
  return out.LoadFromFile(name.c_str(), IOFILEFLAG_Absolute) && out.GetSize() > 0;
}
}  // namespace

// Stores each distinct text once and returns its offset from the start of the table. Interning
// "a", "bc" and "a" gives 0, 2 and 0, and the table holds five bytes. The terminator after each
// text is what StringAt later looks for.
int64_t BXMLStringTable::Intern(const std::string& text) {
  const auto found = m_Offsets.find(text);
  if (found != m_Offsets.end()) return found->second;
  const int64_t offset = static_cast<int64_t>(m_Bytes.size());
  m_Bytes += text;
  m_Bytes += '\0';
  m_Offsets.emplace(text, offset);
  return offset;
}

// ---- BXMLBuilder_c ----
// Collects node records, attribute lists and strings in the order the block stores them.
// Offsets are relative to the attribute buffer and the string table until Finish.
class BXMLBuilder_c {
 public:
  // One 16-byte block record before packing: first child at byte 0, attribute list at 4, value at
  // 8, then the two 16-bit counts at 12 and 14. A first child of -1 marks text; an element without
  // children has 0 there.
  struct Record_s {
    int64_t nFirstChild;
    int64_t nAttributes;
    int64_t nValue;
    uint32_t nChildCount;
    uint32_t nAttributeCount;
  };
  using AttributeList_t = std::vector<std::pair<std::string, std::string>>;

  BXMLBuilder_c() { m_Records.reserve(256); }

  // Appends a record and returns its index; index times 16 is its byte offset in the block. The
  // child fields stay empty until a Flatten method has placed the children.
  size_t AddRecord(bool text, const std::string& value, const AttributeList_t& attributes) {
    Record_s record{text ? -1 : 0, 0, m_Strings.Intern(value), 0, 0};
    if (!attributes.empty()) {
      std::string list;
      for (const auto& [name, attributeValue] : attributes) {
        // Each attribute takes 8 bytes, the name offset followed by the value offset. The whole
        // list is assembled first because PlaceAttributes compares complete lists.
        Put32(list, m_Strings.Intern(name));
        Put32(list, m_Strings.Intern(attributeValue));
      }
      record.nAttributes = PlaceAttributes(list);
      record.nAttributeCount = static_cast<uint32_t>(attributes.size());
    }
    m_Records.push_back(record);
    return m_Records.size() - 1;
  }

  // Records for the element and text children of `parent`, then their subtrees; the count.
  // `depth` is the parent's nesting (the document is 0).
  uint32_t FlattenXML(const TiXmlNode* parent, int64_t parentIndex, uint32_t depth) {
    // An element at the depth limit may still hold text; only a further element level is refused.
    if (depth >= k_MaxDepth && parent->FirstChildElement()) {
      Fail("elements nested too deeply");
      return 0;
    }
    // The children are appended next and side by side, so the first one lands at the current
    // record count times 16: with three records present, at 48. For the document itself there is
    // no parent record to fill, and its children start at offset 0.
    const int64_t first = parent->FirstChild() && !m_Records.empty() ? static_cast<int64_t>(m_Records.size()) * 16 : -1;
    // Elements are remembered here because their subtrees must wait until every sibling has its
    // record; descending at once would break up the contiguous row that GetChild indexes. For an
    // element a holding b and c, the records are a at 0, b at 16 and c at 32.
    std::vector<std::pair<const TiXmlElement*, size_t>> elements;
    uint32_t made = 0;
    for (const TiXmlNode* child = parent->FirstChild(); child; child = child->NextSibling()) {
      const TiXmlElement* element = child->ToElement();
      // Comments, declarations and other node kinds get no record and do not count as children.
      if (!element && !child->ToText()) continue;
      AttributeList_t attributes;
      if (element) {
        // Attributes past k_MaxAttributes are dropped without failing the document.
        for (const TiXmlAttribute* a = element->FirstAttribute();
             a && attributes.size() < BXMLDocument::k_MaxAttributes; a = a->Next())
          attributes.emplace_back(a->NameTStr(), a->ValueStr());
      }
      const size_t index = AddRecord(!element, child->ValueStr(), attributes);
      if (element) elements.emplace_back(element, index);
      ++made;
    }
    // Finish packs the child count into 16 bits, so the limit is checked while the count is still
    // wide.
    if (made > BXMLDocument::k_MaxChildren) Fail("too many children of one element");
    for (const auto& [element, index] : elements) {
      if (m_bFailed) break;
      FlattenXML(element, static_cast<int64_t>(index), depth + 1);
    }
    // The parent is reached by index, not through a reference kept from earlier, because adding
    // the subtrees can reallocate m_Records.
    if (first >= 0 && parentIndex >= 0) {
      m_Records[parentIndex].nFirstChild = first;
      m_Records[parentIndex].nChildCount = made;
    }
    return made;
  }

  // The same over a block's records; records that fail their check are left out.
  void FlattenBXML(const BXMLDocument& source, const BXMLNode* parent, size_t parentIndex, uint32_t depth,
                   uint64_t& budget) {
    if (depth > k_MaxDepth) {
      Fail("nesting too deep");
      return;
    }
    const uint32_t count = source.GetChildCount(parent);
    if (count == 0) return;
    const int64_t first = static_cast<int64_t>(m_Records.size()) * 16;
    std::vector<std::pair<const BXMLNode*, size_t>> elements;
    uint32_t made = 0;
    for (uint32_t i = 0; i < count; ++i) {
      // The budget is shared by the whole walk and limits the child visits. Without it, a damaged
      // block whose records are reached from several parents could make the copy grow far beyond
      // its source.
      if (budget == 0) {
        Fail("records are shared");
        return;
      }
      --budget;
      const BXMLNode* child = source.GetChild(parent, i);
      const char* value = child ? source.GetValue(child) : nullptr;
      // A child that cannot be read is skipped after using up its visit. The stored count is
      // therefore the number of records made, not the number the source claims.
      if (!value) continue;
      const bool text = source.IsText(child);
      const size_t index = AddRecord(text, value, text ? AttributeList_t() : Attributes(source, child, 63));
      if (!text) elements.emplace_back(child, index);
      ++made;
    }
    // The caller must already have added the parent's record; ExtractSubtree adds the root as
    // index 0 before it starts the walk.
    m_Records[parentIndex].nFirstChild = first;
    m_Records[parentIndex].nChildCount = made;
    for (const auto& [child, index] : elements) {
      if (m_bFailed) return;
      FlattenBXML(source, child, index, depth + 1, budget);
    }
  }

  // The limit applies to the pairs kept. A pair with an unreadable name or value is skipped and
  // does not use up a place.
  static AttributeList_t Attributes(const BXMLDocument& source, const BXMLNode* node, uint32_t limit) {
    AttributeList_t attributes;
    const uint32_t count = source.GetAttributeCount(node);
    for (uint32_t i = 0; i < count && attributes.size() < limit; ++i) {
      const char* name = source.GetAttributeName(node, i);
      const char* value = source.GetAttributeValue(node, i);
      if (name && value) attributes.emplace_back(name, value);
    }
    return attributes;
  }

  // Lays the block out and hands it to `document`; false when it cannot be represented.
  bool Finish(BXMLDocument& document, uint64_t rootCount) {
    // A failure recorded during flattening sticks until here, so callers need not test after each
    // step.
    if (m_bFailed) return false;
    if (rootCount > BXMLDocument::k_MaxChildren) return Fail("too many top-level nodes");
    // The block is the node records, then the attribute lists, then the strings. With three
    // records, one attribute pair and any strings, the areas start at 0, 48 and 56, and a string
    // at table offset 5 is stored as 61.
    const int64_t nodeBytes = static_cast<int64_t>(m_Records.size()) * 16;
    const int64_t attributeBytes = static_cast<int64_t>(m_Attributes.size());
    const int64_t stringBytes = static_cast<int64_t>(m_Strings.GetBytes().size());
    const int64_t total = nodeBytes + attributeBytes + stringBytes;
    if (total > k_MaxBlockSize) return Fail("document too large");
    // A document without nodes gives a total of 0. One byte is requested then, since malloc(0) may
    // return null and would look like a lack of memory.
    uint8_t* block = static_cast<uint8_t*>(malloc(total ? total : 1));
    if (!block) return Fail("out of memory");
    uint8_t* p = block;
    for (const Record_s& r : m_Records) {
      Store32(p, r.nFirstChild);
      // A record without attributes holds 0 here and so ends up pointing at the start of the
      // attribute area with a count of 0. SwapByteOrder relies on such offsets to find where the
      // nodes end. The first-child offset above needs no shift because the nodes start the block.
      Store32(p + 4, r.nAttributes >= 0 ? r.nAttributes + nodeBytes : r.nAttributes);
      Store32(p + 8, r.nValue + nodeBytes + attributeBytes);
      Store16(p + 12, r.nChildCount);
      Store16(p + 14, r.nAttributeCount);
      p += 16;
    }
    // Each word in the lists is an offset into the string table, so each is moved by the size of
    // the two areas in front of it.
    for (size_t i = 0; i + 4 <= m_Attributes.size(); i += 4) {
      Store32(p, static_cast<int64_t>(Read32(reinterpret_cast<const uint8_t*>(m_Attributes.data()) + i, false)) +
                     nodeBytes + attributeBytes);
      p += 4;
    }
    memcpy(p, m_Strings.GetBytes().data(), stringBytes);
    // Ownership passes to the document, which releases the block with free; that is why it comes
    // from malloc.
    document.TakeBlock(block, static_cast<uint32_t>(total), static_cast<uint32_t>(rootCount));
    return true;
  }

  // Keeps the first reason when several failures follow one another, and returns false so that a
  // caller can fail and return in one statement.
  bool Fail(const char* reason) {
    if (!m_bFailed) m_sError = reason;
    m_bFailed = true;
    return false;
  }

  bool m_bFailed = false;
  std::string m_sError;

 private:
  // Identical lists are stored once: a list is looked for at every multiple of 8 bytes.
  int64_t PlaceAttributes(const std::string& list) {
    // The step of 8 is one name and value pair, so a match starts on a pair boundary but may lie
    // inside a longer list. With the pairs p and q stored, a later list holding just q is found at
    // offset 8.
    for (size_t at = 0; at + list.size() <= m_Attributes.size(); at += 8)
      if (memcmp(m_Attributes.data() + at, list.data(), list.size()) == 0) return static_cast<int64_t>(at);
    const int64_t at = static_cast<int64_t>(m_Attributes.size());
    m_Attributes += list;
    return at;
  }

  std::vector<Record_s> m_Records;
  std::string m_Attributes;
  BXMLStringTable m_Strings;
};

// ---- loading and saving ----
BXMLDocument::BXMLDocument(const String& fileName) {
  if (!fileName.IsEmpty()) m_sFileName = ResolveName(fileName.GetCString());
}

BXMLDocument::~BXMLDocument() { FreeData(); }

// Memory is released only when the document owns it; a block borrowed by LoadBytes is just
// forgotten. Node and string pointers handed out earlier are invalid afterwards. The error text
// and the root count are left to the caller.
void BXMLDocument::FreeData() {
  if (m_nFlags & BXMLFLAG_OwnsData) free(m_pData);
  m_pData = nullptr;
  m_pDataEnd = nullptr;
  m_nDataSize = 0;
  m_nFlags &= ~BXMLFLAG_OwnsData;
}

void BXMLDocument::Clear() {
  // Has to run before the flags are reset, because it reads the ownership flag from them;
  // LoadBytes and LoadFile keep the same order.
  FreeData();
  m_sError.Clear();
  m_nFlags = 0;
  m_nRootCount = 0;
}

// The block must come from malloc and belongs to the document from here on. The old block is
// released first, and flags other than ownership are kept.
void BXMLDocument::TakeBlock(uint8_t* block, uint32_t size, uint32_t rootCount) {
  FreeData();
  m_pData = block;
  m_nDataSize = size;
  m_pDataEnd = block + size;
  m_nFlags |= BXMLFLAG_OwnsData;
  m_nRootCount = rootCount;
}

// Null or empty input returns before the current document is touched; any later failure has
// already discarded it. Without BXMLLOAD_CopyData a little-endian binary block is used where it
// lies, so the caller's memory must outlive the document. The consumed count is set only when a
// binary block is copied.
bool BXMLDocument::LoadBytes(const uint8_t* data, uint64_t size, uint32_t flags, uint64_t* pConsumed) {
  if (pConsumed) *pConsumed = 0;
  if (!data || size == 0) return false;
  FreeData();
  m_sError.Clear();
  m_nFlags = 0;
  // Versions 1 and 2 carry no root count and mean one root; version 3 replaces this value below.
  m_nRootCount = 1;
  const uint32_t magic = size >= 4 ? Read32(data, false) : 0;
  if (magic != k_Magic && magic != k_MagicSwapped) {
    // The parser needs terminated text. Input that already ends in a zero byte is parsed in place;
    // otherwise the string copy supplies the terminator.
    if (data[size - 1] == 0) return ParseText(reinterpret_cast<const char*>(data));
    const std::string copy(reinterpret_cast<const char*>(data), size);
    return ParseText(copy.c_str());
  }
  const bool swapped = magic == k_MagicSwapped;
  uint64_t pos = 4;
  // The position never passes the size, so the subtraction cannot wrap. Fields are read in the
  // byte order that the magic revealed.
  auto next = [&](uint32_t& value) {
    if (size - pos < 4) return false;
    value = Read32(data + pos, swapped);
    pos += 4;
    return true;
  };
  uint32_t version = 0;
  if (!next(version)) return false;
  uint64_t blockSize = 0;
  uint32_t field = 0;
  if (version == 1) {
    // Version 1 stores no size, so the block is taken to run to the end of the data.
    blockSize = size - pos;
  } else if (version == 2 || version == 3) {
    // Version 3 puts the root count in front of the size, which makes the headers 8, 12 and 16
    // bytes long for versions 1, 2 and 3.
    if (version == 3) {
      if (!next(field)) return false;
      m_nRootCount = field;
    }
    if (!next(field)) return false;
    blockSize = field;
    if (blockSize > size - pos) return false;
  } else {
    return false;
  }
  // Offsets are signed 32-bit values.
  if (blockSize > static_cast<uint64_t>(k_MaxBlockSize)) return false;
  m_nDataSize = static_cast<uint32_t>(blockSize);
  // Data in the other byte order is copied even when no copy was asked for, because SwapByteOrder
  // rewrites the block in place and the caller's bytes are const.
  if ((flags & BXMLLOAD_CopyData) || swapped) {
    m_pData = static_cast<uint8_t*>(malloc(blockSize ? blockSize : 1));
    if (!m_pData) {
      m_nDataSize = 0;
      return false;
    }
    memcpy(m_pData, data + pos, blockSize);
    m_nFlags |= BXMLFLAG_OwnsData;
    // Header and block together: a version 2 block of 100 bytes consumes 112.
    if (pConsumed) *pConsumed = pos + blockSize;
  } else {
    m_pData = const_cast<uint8_t*>(data + pos);
  }
  m_pDataEnd = m_pData + blockSize;
  // The conversion needs the block pointer and size, so it comes last. Offsets inside the block
  // are not validated during loading; the accessors check them on use.
  if (swapped) SwapByteOrder();
  return true;
}

// Loads from the buffer's current position. The position moves past the data only when LoadBytes
// reports consumed bytes, so after XML text or a borrowed block it stays where it was.
bool BXMLDocument::Load(IOBuffer& buffer, uint32_t flags) {
  const uint64_t position = buffer.GetPos();
  const uint64_t size = buffer.GetSize();
  if (position >= size) return false;
  const uint8_t* data = buffer.GetData(true);
  if (size - position >= 4 && Read32(data, false) == k_MagicSwapped) buffer.SetSwapBytes();
  uint64_t consumed = 0;
  const bool ok = LoadBytes(data, size - position, flags, &consumed);
  if (consumed) buffer.Seek(static_cast<int64_t>(position + consumed), 0);
  return ok;
}

String BXMLDocument::GetBinaryName(const String& path) {
  const std::string text = path.GetCString();
  const size_t separator = text.find_last_of("\\/");
  const size_t dot = text.find_last_of('.');
  // A dot counts as an extension only after the last separator: "data/menu.xml" becomes
  // "data/menu.bxml", while "data.v2/menu" becomes "data.v2/menu.bxml".
  if (dot != std::string::npos && (separator == std::string::npos || dot > separator))
    return String(text.substr(0, dot) + ".bxml");
  return String(text + ".bxml");
}

bool BXMLDocument::LoadFile(const String& fileName, uint32_t flags) {
  const String name = fileName;  // may be m_sFileName
  FreeData();
  m_sError.Clear();
  m_nFlags = 0;
  m_nRootCount = 0;
  // The old document is already gone here, so a refused name leaves an empty one.
  if (name.IsEmpty() || static_cast<size_t>(name.GetLength()) >= k_LoadNameLimit) return false;
  const std::string resolved = ResolveName(name.GetCString());
  IOBuffer bytes;
  if (!resolved.empty()) {
    const std::string binary = GetBinaryName(String(resolved)).GetCString();
    // A text file that is itself named ".bxml" has no cache of its own.
    const bool hasCache = strcasecmp(binary.c_str(), resolved.c_str()) != 0;
    // Deleting comes before the time comparison, so that an old cache is not read back.
    if (hasCache && (flags & BXMLLOAD_DeleteBinary)) IOFile::Delete(binary.c_str(), IOFILEFLAG_Absolute);
    bool rewrite = (flags & BXMLLOAD_WriteBinary) != 0;
    if (hasCache && !(flags & BXMLLOAD_NoBinary)) {
      const int64_t textTime = IOFile::GetModifiedTime(resolved.c_str());
      const int64_t binaryTime = IOFile::GetModifiedTime(binary.c_str());
      // The cache must be strictly newer; with equal times the text file is read.
      if (binaryTime > textTime && ReadFileBytes(binary, bytes)) {
        // The copy is forced because the buffer is local and the document would otherwise point
        // into freed memory after the return.
        if (Load(bytes, flags | BXMLLOAD_CopyData)) return true;
        // A truncated or damaged cache: the text file is read and the cache written again.
        rewrite = true;
      }
    }
    // A failed or empty read goes on with a reset buffer. The terminator added next then makes it
    // an empty text, which takes the normal path through ParseText.
    if (!ReadFileBytes(resolved, bytes)) bytes.Reset(false);
    // The zero byte goes at the end so that LoadBytes can parse the text in place. The position
    // must then return to the start, because Load begins at the current position.
    bytes.Seek(0, 2);
    if (!bytes.WriteUint8(0)) return false;
    bytes.Seek(0, 0);
    if (!Load(bytes, flags | BXMLLOAD_CopyData)) return false;
    // The result is ignored: the document is loaded already, and a cache that cannot be written
    // does not turn that into a failure.
    if (hasCache && rewrite) SaveBinary(String(binary));
    return true;
  }
  // No text file was resolved, so only the binary is left. A caller that excludes or deletes the
  // binary therefore gets false.
  if (flags & BXMLLOAD_NoBinary) return false;
  const String binaryName = GetBinaryName(name);
  if (flags & BXMLLOAD_DeleteBinary) {
    IOFile::Delete(binaryName.GetCString(), 0);
    return false;
  }
  const std::string binary = ResolveName(binaryName.GetCString());
  if (binary.empty() || !ReadFileBytes(binary, bytes)) return false;
  return Load(bytes, BXMLLOAD_CopyData);
}

bool BXMLDocument::ParseText(const char* text) {
  BoundedXMLDocument_c document;
  document.Parse(text ? text : "", nullptr, TIXML_ENCODING_UNKNOWN);
  // Tested before BuildFromXML so that the error text names the depth limit.
  if (document.IsTooDeep()) {
    m_nFlags |= BXMLFLAG_Error;
    m_sError = ("elements nested deeper than " + std::to_string(k_nXMLMaxDepth) + " levels").c_str();
    return false;
  }
  return BuildFromXML(document);
}

// The document node gets no record, hence the parent index of -1. The block is replaced only when
// Finish succeeds, so a failure here sets the error and leaves the current block alone.
bool BXMLDocument::BuildFromXML(const TiXmlDocument& document) {
  if (document.Error()) {
    m_nFlags |= BXMLFLAG_Error;
    m_sError = document.ErrorDesc();
    return false;
  }
  BXMLBuilder_c builder;
  const uint32_t roots = builder.FlattenXML(&document, -1, 0);
  if (!builder.Finish(*this, roots)) {
    m_nFlags |= BXMLFLAG_Error;
    m_sError = builder.m_sError;
    return false;
  }
  return true;
}

// The field order has to match what LoadBytes reads: magic, version, root count for version 3,
// size from version 2 on, then the block. The first failed write stops the rest.
bool BXMLDocument::WriteHeaderAndBlock(IOBase& stream, uint32_t version) const {
  if (!m_pData) return false;
  bool ok = stream.WriteUint32(k_Magic) && stream.WriteUint32(version);
  if (ok && version == 3) ok = stream.WriteUint32(m_nRootCount);
  if (ok && version >= 2) ok = stream.WriteUint32(m_nDataSize);
  if (ok && m_nDataSize) ok = stream.Write(m_pData, m_nDataSize) == m_nDataSize;
  return ok;
}

// Version 3 is needed only for several roots. A document built without nodes goes out as version 2
// and reads back with a root count of 1, but GetRoot still returns null because its block is
// empty.
bool BXMLDocument::Write(IOBase& stream) const { return WriteHeaderAndBlock(stream, m_nRootCount > 1 ? 3 : 2); }

// Neither the size nor the root count is stored, so the reader takes everything that follows as
// the block and assumes one root.
bool BXMLDocument::WriteVersion1(IOBase& stream) const { return WriteHeaderAndBlock(stream, 1); }

bool BXMLDocument::SaveBinary(const String& fileName) const {
  if (!m_pData || fileName.IsEmpty()) return false;
  IOFile file;
  if (!file.Open(fileName.GetCString(),
                 IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_Absolute | IOFILEFLAG_Secure))
    return false;
  // An incomplete write marks the file as failed before Close, whose result is what the caller
  // gets.
  if (!Write(file)) file.SetFailed(true);
  return file.Close();
}

// ---- Checked access ----

int64_t BXMLDocument::OffsetOf(const BXMLNode* node) const {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(node);
  if (!node || !m_pData || p < m_pData || p >= m_pDataEnd) return -1;
  return p - m_pData;
}

// All 16 bytes must lie inside the block: with 48 bytes, offset 32 passes and 40 fails. The sum is
// 64-bit and cannot wrap.
const BXMLNode* BXMLDocument::NodeAt(int64_t offset) const {
  if (!m_pData) return nullptr;
  if (offset < 0 || offset + 16 > static_cast<int64_t>(m_nDataSize)) {
    SetError();
    return nullptr;
  }
  return reinterpret_cast<const BXMLNode*>(m_pData + offset);
}

// The terminator must also lie inside the block, so strlen and strcmp on the result cannot run
// past its end.
const char* BXMLDocument::StringAt(int64_t offset) const {
  if (!m_pData) return nullptr;
  if (offset < 0 || offset >= static_cast<int64_t>(m_nDataSize) ||
      !memchr(m_pData + offset, 0, m_nDataSize - static_cast<size_t>(offset))) {
    SetError();
    return nullptr;
  }
  return reinterpret_cast<const char*>(m_pData + offset);
}

// Does no checking; the offset must already have passed NodeAt or AttributeListOffset.
int32_t BXMLDocument::Field32(int64_t offset) const { return static_cast<int32_t>(Read32(m_pData + offset, false)); }

uint16_t BXMLDocument::Field16(int64_t offset) const { return ByteOrder_n::ReadLE16(m_pData + offset); }

bool BXMLDocument::IsText(const BXMLNode* node) const {
  const int64_t at = OffsetOf(node);
  return at >= 0 && NodeAt(at) && Field32(at) == -1;
}

uint32_t BXMLDocument::GetChildCount(const BXMLNode* node) const {
  const int64_t at = OffsetOf(node);
  if (at < 0 || !NodeAt(at) || Field32(at) == -1) return 0;
  return Field16(at + 12);
}

uint32_t BXMLDocument::GetAttributeCount(const BXMLNode* node) const {
  const int64_t at = OffsetOf(node);
  if (at < 0 || !NodeAt(at) || Field32(at) == -1) return 0;
  return Field16(at + 14);
}

// The roots are the first records of the block, so the index alone gives the offset.
const BXMLNode* BXMLDocument::GetRoot(uint32_t index) const {
  if (!m_pData || m_nDataSize == 0 || index >= m_nRootCount) return nullptr;
  return NodeAt(static_cast<int64_t>(index) * 16);
}

// A null node stands for the document, whose children are the roots. Otherwise the children lie in
// one row: with the first at 16, index 2 is at 48. NodeAt rejects a row that leaves the block.
const BXMLNode* BXMLDocument::GetChild(const BXMLNode* node, uint32_t index) const {
  if (!node) return GetRoot(index);
  const int64_t at = OffsetOf(node);
  if (at < 0 || !NodeAt(at)) return nullptr;
  const int32_t first = Field32(at);
  if (first == -1 || index >= Field16(at + 12)) return nullptr;
  return NodeAt(static_cast<int64_t>(first) + 16 * static_cast<int64_t>(index));
}

// Siblings are adjacent, so the next one is 16 bytes further until the last is reached. The node
// must really be a child of the given parent, or a root when the parent is null; that relation is
// not verified.
const BXMLNode* BXMLDocument::GetNextSibling(const BXMLNode* parent, const BXMLNode* node) const {
  const int64_t at = OffsetOf(node);
  if (at < 0) return nullptr;
  int64_t last;
  if (!parent) {
    if (m_nRootCount == 0) return nullptr;
    last = 16 * (static_cast<int64_t>(m_nRootCount) - 1);
  } else {
    const int64_t parentAt = OffsetOf(parent);
    if (parentAt < 0 || !NodeAt(parentAt) || Field32(parentAt) == -1) return nullptr;
    const uint32_t count = Field16(parentAt + 12);
    if (count == 0) return nullptr;
    last = static_cast<int64_t>(Field32(parentAt)) + 16 * (static_cast<int64_t>(count) - 1);
  }
  return at < last ? NodeAt(at + 16) : nullptr;
}

// For an element this is the tag name, for a text record the text itself.
const char* BXMLDocument::GetValue(const BXMLNode* node) const {
  const int64_t at = OffsetOf(node);
  if (at < 0 || !NodeAt(at)) return nullptr;
  return StringAt(Field32(at + 8));
}

// Checks the complete list, so callers may read any entry below the attribute count with Field32
// directly. A list at 48 with two entries must have its end, 64, inside the block. Text records
// give -1.
int64_t BXMLDocument::AttributeListOffset(const BXMLNode* node) const {
  const int64_t at = OffsetOf(node);
  if (at < 0 || !NodeAt(at) || Field32(at) == -1) return -1;
  const int64_t start = Field32(at + 4);
  const int64_t end = start + 8 * static_cast<int64_t>(Field16(at + 14));
  if (start < 0 || end > static_cast<int64_t>(m_nDataSize)) {
    SetError();
    return -1;
  }
  return start;
}

// An element without attributes can still give a non-null pointer, so the caller must go by
// GetAttributeCount.
const BXMLAttribute* BXMLDocument::GetAttributeList(const BXMLNode* node) const {
  const int64_t start = AttributeListOffset(node);
  return start < 0 ? nullptr : reinterpret_cast<const BXMLAttribute*>(m_pData + start);
}

const char* BXMLDocument::GetAttributeName(const BXMLNode* node, uint32_t index) const {
  if (index >= GetAttributeCount(node)) return nullptr;
  const int64_t start = AttributeListOffset(node);
  return start < 0 ? nullptr : StringAt(Field32(start + 8 * static_cast<int64_t>(index)));
}

const char* BXMLDocument::GetAttributeValue(const BXMLNode* node, uint32_t index) const {
  if (index >= GetAttributeCount(node)) return nullptr;
  const int64_t start = AttributeListOffset(node);
  return start < 0 ? nullptr : StringAt(Field32(start + 8 * static_cast<int64_t>(index) + 4));
}

// Names are compared case-sensitively and the first match wins; an entry with an unreadable name
// is passed over.
const char* BXMLDocument::FindAttribute(const BXMLNode* node, const char* name) const {
  if (!name) return nullptr;
  const int64_t start = AttributeListOffset(node);
  if (start < 0) return nullptr;
  const uint32_t count = GetAttributeCount(node);
  for (uint32_t i = 0; i < count; ++i) {
    const char* attributeName = StringAt(Field32(start + 8 * static_cast<int64_t>(i)));
    if (attributeName && strcmp(attributeName, name) == 0)
      return StringAt(Field32(start + 8 * static_cast<int64_t>(i) + 4));
  }
  return nullptr;
}

// Limits the search loops to children that fit in the block and records an error if some do not.
// With 64 bytes, the first child at 32 and a claimed count of 5, the result is 2.
uint32_t BXMLDocument::ReadableChildCount(const BXMLNode* node) const {
  const uint32_t count = GetChildCount(node);
  if (count == 0) return 0;
  const int64_t first = Field32(OffsetOf(node));
  const int64_t fit = first < 0 ? 0 : std::max<int64_t>(0, (static_cast<int64_t>(m_nDataSize) - first) / 16);
  if (fit >= count) return count;
  SetError();
  return static_cast<uint32_t>(fit);
}

const BXMLNode* BXMLDocument::FindChild(const BXMLNode* parent, const char* name, uint32_t n) const {
  // Null means the first root here, so its children are searched; in GetChild null selects among
  // the roots themselves.
  if (!parent) parent = GetRoot(0);
  if (!parent || !name) return nullptr;
  const uint32_t count = ReadableChildCount(parent);
  for (uint32_t i = 0; i < count; ++i) {
    const BXMLNode* child = GetChild(parent, i);
    if (!child || IsText(child)) continue;
    const char* value = GetValue(child);
    // The counter drops only on a match, so n is the zero-based position among children of that
    // name, not among all children.
    if (value && strcmp(value, name) == 0 && n-- == 0) return child;
  }
  return nullptr;
}

const BXMLNode* BXMLDocument::FindNextChild(const BXMLNode* parent, const BXMLNode* after, const char* name) const {
  if (!parent) parent = GetRoot(0);
  if (!parent || !name) return nullptr;
  const uint32_t count = ReadableChildCount(parent);
  uint32_t i = 0;
  // The search resumes behind the given child. A node that is not a child of this parent yields
  // null, and a null node starts at the first child.
  if (after) {
    while (i < count && GetChild(parent, i) != after) ++i;
    if (i == count) return nullptr;
    ++i;
  }
  for (; i < count; ++i) {
    const BXMLNode* child = GetChild(parent, i);
    if (!child || IsText(child)) continue;
    const char* value = GetValue(child);
    if (value && strcmp(value, name) == 0) return child;
  }
  return nullptr;
}

uint32_t BXMLDocument::CountChildren(const BXMLNode* parent, const char* name) const {
  if (!parent) parent = GetRoot(0);
  if (!parent || !name) return 0;
  uint32_t found = 0;
  const uint32_t count = ReadableChildCount(parent);
  for (uint32_t i = 0; i < count; ++i) {
    const BXMLNode* child = GetChild(parent, i);
    if (!child || IsText(child)) continue;
    const char* value = GetValue(child);
    if (value && strcmp(value, name) == 0) ++found;
  }
  return found;
}

bool BXMLDocument::GetValueBool(const BXMLNode* node, bool defaultValue) const {
  const char* value = GetValue(node);
  // Any text other than "true", in any letter case, is false, including "1". The default applies
  // only when there is no readable value.
  return value ? strcasecmp(value, "true") == 0 : defaultValue;
}

float BXMLDocument::GetValueFloat(const BXMLNode* node, float defaultValue, float minimum, float maximum) const {
  return ToFloat(GetValue(node), defaultValue, minimum, maximum);
}

int32_t BXMLDocument::GetValueInt(const BXMLNode* node, int32_t defaultValue, int32_t minimum, int32_t maximum) const {
  return ToInt(GetValue(node), defaultValue, minimum, maximum);
}

bool BXMLDocument::GetValueVector(const BXMLNode* node, float (&out)[4]) const { return ToVector(GetValue(node), out); }

// Looks only at the first child of the first element with that name. An empty element, or one that
// starts with another element, gives null, and the typed getters then return their default.
const char* BXMLDocument::GetChildText(const BXMLNode* parent, const char* name) const {
  const BXMLNode* child = FindChild(parent, name, 0);
  const BXMLNode* text = child ? GetChild(child, 0) : nullptr;
  return text && IsText(text) ? GetValue(text) : nullptr;
}

bool BXMLDocument::GetChildTextBool(const BXMLNode* parent, const char* name, bool defaultValue) const {
  const char* text = GetChildText(parent, name);
  return text ? strcasecmp(text, "true") == 0 : defaultValue;
}

float BXMLDocument::GetChildTextFloat(const BXMLNode* parent, const char* name, float defaultValue, float minimum,
                                      float maximum) const {
  return ToFloat(GetChildText(parent, name), defaultValue, minimum, maximum);
}

int32_t BXMLDocument::GetChildTextInt(const BXMLNode* parent, const char* name, int32_t defaultValue, int32_t minimum,
                                      int32_t maximum) const {
  return ToInt(GetChildText(parent, name), defaultValue, minimum, maximum);
}

bool BXMLDocument::GetChildTextVector(const BXMLNode* parent, const char* name, float (&out)[4]) const {
  return ToVector(GetChildText(parent, name), out);
}

String BXMLDocument::GetChildTextString(const BXMLNode* parent, const char* name) const {
  return String(GetChildText(parent, name));
}

// The list is emptied first, so a missing child leaves no old values behind. A piece that is not a
// number becomes 0 through ToInt and still counts.
int32_t BXMLDocument::GetChildIntList(const BXMLNode* parent, const char* name, std::vector<int32_t>& values) const {
  values.clear();
  const char* text = GetChildText(parent, name);
  if (!text) return 0;
  std::vector<std::string> parts;
  StringUtils_n::Split(text, " ,", parts);
  for (const std::string& part : parts) values.push_back(ToInt(part.c_str(), 0, INT32_MIN, INT32_MAX));
  return static_cast<int32_t>(values.size());
}

String BXMLDocument::GetAttributeValueString(const BXMLNode* node, uint32_t index) const {
  return String(GetAttributeValue(node, index));
}

String BXMLDocument::GetAttributeString(const BXMLNode* node, const char* name) const {
  return String(FindAttribute(node, name));
}

// Separates a missing attribute from an empty one, and leaves the output unchanged when it is
// missing.
bool BXMLDocument::GetAttributeString(const BXMLNode* node, const char* name, String& out) const {
  const char* value = FindAttribute(node, name);
  if (!value) return false;
  out = value;
  return true;
}

int32_t BXMLDocument::GetAttributeInt(const BXMLNode* node, const char* name, int32_t defaultValue, int32_t minimum,
                                      int32_t maximum) const {
  return ToInt(FindAttribute(node, name), defaultValue, minimum, maximum);
}

float BXMLDocument::GetAttributeFloat(const BXMLNode* node, const char* name, float defaultValue, float minimum,
                                      float maximum) const {
  return ToFloat(FindAttribute(node, name), defaultValue, minimum, maximum);
}

// The attribute names must be upper case. A missing component becomes 0, the values are not
// limited to the range 0 to 1, and the fourth component is 1.
void BXMLDocument::GetColour(const BXMLNode* node, float (&out)[4]) const {
  out[0] = ToFloat(FindAttribute(node, "R"), 0.0f, -FLT_MAX, FLT_MAX);
  out[1] = ToFloat(FindAttribute(node, "G"), 0.0f, -FLT_MAX, FLT_MAX);
  out[2] = ToFloat(FindAttribute(node, "B"), 0.0f, -FLT_MAX, FLT_MAX);
  out[3] = 1.0f;
}

int32_t BXMLDocument::CopyValue(const BXMLNode* node, char* dest, uint32_t destSize) const {
  return CopyText(GetValue(node), dest, destSize);
}

int32_t BXMLDocument::CopyAttributeName(const BXMLNode* node, uint32_t index, char* dest, uint32_t destSize) const {
  return CopyText(GetAttributeName(node, index), dest, destSize);
}

int32_t BXMLDocument::CopyAttributeValue(const BXMLNode* node, uint32_t index, char* dest, uint32_t destSize) const {
  return CopyText(GetAttributeValue(node, index), dest, destSize);
}

int32_t BXMLDocument::CopyAttribute(const BXMLNode* node, const char* name, char* dest, uint32_t destSize) const {
  return CopyText(FindAttribute(node, name), dest, destSize);
}

// Appends to the string without clearing it, and writes the first root only.
void BXMLDocument::DumpText(String& out) const {
  if (!m_pData || m_nDataSize == 0 || m_nRootCount == 0) return;
  const BXMLNode* root = GetRoot(0);
  if (!root) return;
  // A sound block holds each record once, so the child visits stay below the record
  // count; a damaged one may share records.
  uint64_t budget = m_nDataSize / 16;
  DumpNode(root, 0, out, budget);
}

// Indents by one space per level. An element a holding an empty b and the text hi takes four
// lines: the opening tag, b closed in itself, the text, and the closing tag. A node without a
// readable value is left out with its whole subtree.
void BXMLDocument::DumpNode(const BXMLNode* node, uint32_t depth, String& out, uint64_t& budget) const {
  const char* value = GetValue(node);
  if (!value) return;
  if (depth > k_MaxDepth) {
    SetError();
    return;
  }
  const std::string indent(depth, ' ');
  if (IsText(node)) {
    out += indent + value + "\n";
    return;
  }
  out += indent + "<" + value;
  const uint32_t attributes = GetAttributeCount(node);
  for (uint32_t i = 0; i < attributes; ++i) {
    const char* name = GetAttributeName(node, i);
    const char* attributeValue = GetAttributeValue(node, i);
    if (name && attributeValue) out += std::string(" ") + name + "=\"" + attributeValue + "\"";
  }
  const uint32_t children = GetChildCount(node);
  if (children == 0) {
    out += "/>\n";
    return;
  }
  out += ">\n";
  for (uint32_t i = 0; i < children; ++i) {
    // Leaving the loop instead of returning still writes the closing tags here and in the callers,
    // so the output stays balanced.
    if (budget == 0) {
      SetError();
      break;
    }
    --budget;
    const BXMLNode* child = GetChild(node, i);
    if (child) DumpNode(child, depth + 1, out, budget);
  }
  out += indent + "</" + value + ">\n";
}

// Rebuilds the first root and its descendants as a compact block of their own. A document cannot
// be its own target.
bool BXMLDocument::ExtractSubtree(BXMLDocument& out, int32_t externalId) const {
  const BXMLNode* root = GetRoot(0);
  const char* value = root ? GetValue(root) : nullptr;
  if (!value || &out == this) return false;
  BXMLBuilder_c builder;
  const bool text = IsText(root);
  BXMLBuilder_c::AttributeList_t attributes;
  // With at most 63 attributes taken over, ExternalID is at most the 64th.
  if (!text) attributes = BXMLBuilder_c::Attributes(*this, root, 63);
  if (externalId != 0 && !text) {
    char number[16];
    snprintf(number, sizeof number, "%i", externalId);
    attributes.emplace_back("ExternalID", number);
  }
  // This has to be the first record, because FlattenBXML is given parent index 0.
  builder.AddRecord(text, value, attributes);
  uint64_t budget = m_nDataSize / 16;
  if (!text) builder.FlattenBXML(*this, root, 0, 0, budget);
  // A failed walk is recorded on the source as well; Finish then refuses and the target gets the
  // error text.
  if (builder.m_bFailed) SetError();
  out.Clear();
  if (!builder.Finish(out, 1)) {
    out.m_nFlags |= BXMLFLAG_Error;
    out.m_sError = builder.m_sError;
    return false;
  }
  return true;
}

// Expects a block still in big-endian order; a second run would reverse the fields again. Only the
// nodes and attribute pairs are converted, as strings are plain bytes.
void BXMLDocument::SwapByteOrder() {
  if (!m_pData) return;
  // The node area ends where the lowest attribute-list offset points and the string
  // pool begins at the lowest string offset; both are found while converting.
  int64_t nodeEnd = m_nDataSize;
  int64_t stringStart = m_nDataSize;
  int64_t at = 0;
  // Both limits shrink while the loop runs. With three records, attributes at 48 and strings at
  // 56, the first record already lowers the limits to those values, and the loop ends at 48.
  for (; at + 16 <= nodeEnd && at + 16 <= stringStart; at += 16) {
    uint8_t* p = m_pData + at;
    SwapInPlace32(p);
    SwapInPlace32(p + 4);
    SwapInPlace32(p + 8);
    SwapInPlace16(p + 12);
    SwapInPlace16(p + 14);
    const int64_t attributes = Field32(at + 4);
    const int64_t value = Field32(at + 8);
    // Offsets that do not point beyond the current record are ignored, so a damaged one cannot
    // move the limit back over records already converted.
    if (attributes > at && attributes < nodeEnd) nodeEnd = attributes;
    if (value > at && value < stringStart) stringStart = value;
  }
  // Continues at the attribute area and converts whole pairs up to the strings: in the same
  // example just the pair at 48. If no record lowered the node limit, it still equals the block
  // size and nothing is converted here.
  for (at = std::max(at, nodeEnd); at + 8 <= stringStart; at += 8) {
    uint8_t* p = m_pData + at;
    SwapInPlace32(p);
    SwapInPlace32(p + 4);
    const int64_t name = Field32(at);
    const int64_t value = Field32(at + 4);
    if (name > at && name < stringStart) stringStart = name;
    if (value > at && value < stringStart) stringStart = value;
  }
  m_nFlags |= BXMLFLAG_Swapped;
}
