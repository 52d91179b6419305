// Language records (".tdbl") and category blobs ("TDC2") from files and the
// resource database.

#include <algorithm>
#include <cstring>
#include <new>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/LogFormat.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFile.h"
#include "CoreIO/File/IOFileIterator.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreUtils/ByteReader.h"
#include "CoreUtils/DistributedValue.h"
#include "TextDatabase/ldbface.h"

namespace {

// The characters TDC1 and TDC2 with the 'T' in the lowest byte.
constexpr uint32_t k_nMagicTDC1 = 0x31434454;
constexpr uint32_t k_nMagicTDC2 = 0x32434454;
constexpr uint32_t k_nBlobHeaderSize = 36;
// Four u32 values: id, flags, offset and length.
constexpr uint32_t k_nEntrySize = 16;
// The blob of a category resource follows a 12-byte prefix.
constexpr uint32_t k_nResourcePrefixSize = 12;

// The bytes of a buffer from its position to its end.
ByteReader_c ReaderAt(IOBuffer& buffer) {
  // A position past the end is pulled back to it, which gives an empty reader; otherwise the
  // subtraction below would wrap to a huge size.
  const uint64_t start = std::min(buffer.GetPos(), buffer.GetSize());
  return ByteReader_c(buffer.GetData() + start, size_t(buffer.GetSize() - start));
}

// Moves the buffer's position past what `in` has read.
void SeekPast(IOBuffer& buffer, const ByteReader_c& in) {
  // Holds for a reader made by ReaderAt, which ends where the buffer ends: with size 100 and 30
  // bytes left, the new position is 70.
  buffer.Seek(static_cast<int64_t>(buffer.GetSize() - in.GetRemaining()), 0);
}

// A u32 byte count and that many bytes; with `skipByte` one more byte after them.
bool ReadText(ByteReader_c& in, String& out, bool skipByte) {
  const uint32_t length = in.U32();
  const char* text = reinterpret_cast<const char*>(in.Take(length));
  // The length comes from the data, so the reader's state must be tested before `text` is used.
  if (in.HasFailed()) return false;
  out = String(text, static_cast<int32_t>(length));
  return !skipByte || in.Skip(1);
}

// A u32 count and that many u32 values.
bool ReadList(ByteReader_c& in, std::vector<uint32_t>& out) {
  const uint32_t count = in.U32();
  // Widened to 64 bits because a count of 0x40000000 times 4 would wrap to 0 in 32 bits. The test
  // comes before the resize, so a damaged count cannot cause a huge allocation.
  if (in.HasFailed() || uint64_t(count) * 4 > in.GetRemaining()) return false;
  out.resize(count);
  for (uint32_t& v : out) v = in.U32();
  return true;
}

}  // namespace

// Reads in file order: an ignored u32, four texts, the category and instance pairs, a zero u16,
// the lookup pairs and two optional lists. Fields are filled as they are read, so after a failure
// the entry is half filled and must be thrown away, as LoadLanguages does.
int32_t LanguageEntry::Read(IOBuffer& buffer) {
  buffer.ClearSwapBytes();
  ByteReader_c in = ReaderAt(buffer);
  // The message names the language by m_Code, which is still empty if the data ends before the
  // code has been read.
  auto cutShort = [&]() {
    dbPrintError("LDB/LanguageEntry", "Premature end of data in RDB language %s.\n", m_Code.GetCString());
    return e_ReadInvalid;
  };
  in.U32();  // ignored
  if (in.HasFailed() || !ReadText(in, m_Code, true) || !ReadText(in, m_Name, true) ||
      !ReadText(in, m_DisplayName, true) || !ReadText(in, m_PluralExpression, true))
    return cutShort();
  const uint32_t count = in.U32();
  if (in.HasFailed()) return cutShort();
  // A language without categories is refused, here without a log line.
  if (count < 1) return e_ReadInvalid;
  if (uint64_t(count) * 8 > in.GetRemaining()) return cutShort();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t category = in.U32();
    const uint32_t instance = in.U32();
    if (category == 0) return cutShort();
    // A category listed twice keeps its last instance.
    m_CategoryInstances[category] = instance;
  }
  const uint16_t terminator = in.U16();
  if (in.HasFailed()) return cutShort();
  // Anything but zero right after the counted pairs means that the count and the data disagree.
  if (terminator != 0) {
    dbPrintError("LDB/LanguageEntry", "Too much data in RDB language %s.\n", m_Code.GetCString());
    return e_ReadTooMuchData;
  }
  // Each lookup entry takes at least 12 bytes.
  const uint32_t lookups = in.U32();
  // Twelve bytes are the category and two text lengths, the size of an entry whose texts are both
  // empty. This bounds the count; ReadText checks the texts themselves.
  if (in.HasFailed() || uint64_t(lookups) * 12 > in.GetRemaining()) return cutShort();
  for (uint32_t i = 0; i < lookups; ++i) {
    const uint32_t category = in.U32();
    String a, b;
    if (in.HasFailed() || !ReadText(in, a, false) || !ReadText(in, b, false)) return cutShort();
    LogFormat3(DB_INFO1, "LDB/LanguageEntry", "Adding %s/%s to lookup at %u.\n", a, b, category);
    // Stored as written, while GetCategoryFor searches with lower-case strings, so the file must
    // hold these pairs in lower case to be found.
    m_CategoryLookup[{a, b}] = category;
  }
  // Data may end before either list, which then keeps its present content; a list that has begun
  // must be complete.
  if (in.GetRemaining() > 0 && !ReadList(in, m_StripCategories)) return cutShort();
  if (in.GetRemaining() > 0 && !ReadList(in, m_FoldedCategories)) return cutShort();
  SeekPast(buffer, in);
  return e_ReadValid;
}

int32_t LDB_c::LoadLanguages() {
  int32_t result = 0;
  // When m_bConnected is set no file is read and the result is 0.
  if (!m_bConnected) {
    const String pattern = m_BasePath + "text/*.tdbl";
    DirectoryIterator_t files(pattern.GetCString(), 0);
    IOBuffer buffer;
    while (files.Next()) {
      const String path(files.GetPath());
      buffer.Reset(false);
      if (!buffer.LoadFromFile(path.GetCString(), IOFILEFLAG_Read)) {
        dbPrintError("LDB", "Could not read language file %s.\n", path.GetCString());
        // One bad file does not stop the others. The result reports the failure although the good
        // languages are in m_Languages. An unreadable file is left in place, while one that reads
        // but does not parse is deleted below.
        result = e_LDBNotLoaded;
        continue;
      }
      LanguageEntry entry;
      const int32_t r = entry.Read(buffer);
      if (r != 0) {
        dbPrintError("LDB", "Language file %s is invalid (%d) and is deleted.\n", path.GetCString(), r);
        IOFile::Delete(path.GetCString());
        result = e_LDBNotLoaded;
        continue;
      }
      LogFormat1(DB_INFO2, "LDB", "LanguageEntry loaded for code %s.\n", entry.m_Code);
      // A later file with the same code replaces the earlier entry.
      m_Languages[entry.m_Code] = entry;
    }
  }
  LogFormat1(DB_INFO2, "LDB", "Loaded %d language entries.\n", static_cast<int32_t>(m_Languages.size()));
  return result;
}

int32_t LDB_c::FetchAndParseResource(uint32_t category) {
  LDBResourceAccess_c* resources = LDB_n::GetResourceAccess();
  if (resources == nullptr) return e_LDBNotLoaded;
  auto it = m_CurrentLanguage.m_CategoryInstances.find(category);
  // A category that the current language does not list is requested as instance 0.
  ResourceID_t id(k_nTextCategoryResourceType, it != m_CurrentLanguage.m_CategoryInstances.end() ? it->second : 0);
  IOBuffer buffer;
  if (!resources->FetchResourceData(id, buffer, k_nFetchQuietMissing)) return e_LDBNotLoaded;
  // ParseCategory starts at the buffer's position, so the prefix has to be skipped first.
  buffer.Seek(k_nResourcePrefixSize, 0);
  const int32_t result = ParseCategory(buffer);
  if (result != 0) resources->WriteIndexEntry(id);
  return result;
}

int32_t LDB_c::ReadCategoryFile(const String& path, bool* read) {
  IOBuffer buffer;
  *read = buffer.LoadFromFile(path.GetCString(), IOFILEFLAG_Read);
  if (!*read) return e_LDBNotLoaded;
  const int32_t result = ParseCategory(buffer);
  // `read` lets the caller tell a file that could not be read from one with bad content. Deletion
  // also covers a truncated file from which some texts were added.
  if (result != 0) IOFile::Delete(path.GetCString());
  return result;
}

int32_t LDB_c::LoadCategory(uint32_t category) {
  CodeNameScope_c codeName(e_CodeName_LDB);
  // Category 100 gives the file name 00000100.tdbc.
  const String path = String::Formatted("%stext/%s/%08d.tdbc", m_BasePath.GetCString(),
                                        m_CurrentLanguage.m_Code.GetCString(), static_cast<int32_t>(category));
  // Chooses which source is tried first; the other one is the fallback after any nonzero result.
  const bool fileFirst = DistributedValue_c::GetDValue("tdbc_override").GetBool();
  const bool haveResources = LDB_n::GetResourceAccess() != nullptr;
  int32_t result = e_LDBNotLoaded;
  bool read = false;
  if (!fileFirst) {
    result = haveResources ? FetchAndParseResource(category) : e_LDBNotLoaded;
    if (result != 0) {
      result = ReadCategoryFile(path, &read);
      // Replaces the resource's error, so with neither source usable the caller sees
      // e_LDBFileUnreadable.
      if (!read) result = e_LDBFileUnreadable;
    }
  } else {
    result = ReadCategoryFile(path, &read);
    // Without resource access the file's own error stands.
    if (result != 0 && haveResources) result = FetchAndParseResource(category);
  }
  if (result != 0) dbPrintError("LDB", "Loading category %u failed with errorcode: %d.\n", category, result);
  // Inserted after a failure too, so membership means that a load was tried, not that the texts
  // are there.
  m_LoadedCategories.insert(category);
  return result;
}

int32_t LDB_c::ParseCategory(IOBuffer& buffer) {
  CodeNameScope_c codeName(e_CodeName_LDBLoadBuffer);
  buffer.ClearSwapBytes();
  ByteReader_c in = ReaderAt(buffer);
  auto truncated = [&]() {
    if (dbShouldPrint(DB_WARNING, "LDB")) dbPrint(DB_WARNING, "LDB", "Reading from buffer failed.\n");
    buffer.SetFailed(true);
    return e_LDBTruncated;
  };
  const uint32_t magic = in.U32();
  if (magic == k_nMagicTDC1) {
    dbPrintError("LDB", "Category data is version 1, which is too old.\n");
    return e_LDBVersion1;
  }
  if (magic != k_nMagicTDC2) {
    dbPrintError("LDB", "Category data has no version header.\n");
    return e_LDBNoHeader;
  }
  const uint32_t category = in.U32();
  const uint32_t flags = in.U32();
  const uint32_t dataSize = in.U32();
  const uint32_t count = in.U32();
  uint8_t digest[MD5Digest_t::k_Size];
  // One test stands for the four reads above.
  if (in.HasFailed()) return truncated();
  if (category == 0) {
    dbPrintError("LDB", "Got illegal category, data must be bad.\n");
    return e_LDBBadCategoryOrDigest;
  }
  // Sizes are checked against the bytes left before anything is allocated. An
  // entry table cut short keeps the entries read whole before the cut.
  if (!in.Bytes(digest, sizeof digest) || dataSize > in.GetRemaining()) return truncated();
  // The test above ensures that the subtraction cannot wrap. With a count of 10 and 100 bytes left
  // after the text data, 100 / 16 gives 6 whole entries.
  const uint32_t whole =
      static_cast<uint32_t>(std::min<uint64_t>(count, (in.GetRemaining() - dataSize) / k_nEntrySize));
  // An empty text block still gets one byte, and a failed allocation gives a null pointer instead
  // of an exception.
  std::unique_ptr<char[]> block(new (std::nothrow) char[dataSize ? dataSize : 1]);
  if (!block) {
    dbPrintError("LDB", "Could not allocate memory for loading textdata.\n");
    return e_LDBNoMemory;
  }
  in.Bytes(block.get(), dataSize);
  MD5Digest_t actual;
  // The digest covers the text block alone, not the entry table that follows it, so the entries
  // need their own checks below.
  MD5Digest_t::FromBuffer(block.get(), dataSize, actual);
  if (std::memcmp(actual.m_Digest, digest, sizeof digest) != 0) {
    dbPrintError("LDB", "Textdata is corrupted.\n");
    return e_LDBBadCategoryOrDigest;
  }
  struct Entry_s {
    uint32_t m_nId, m_nFlags, m_nOffset, m_nLength;
  };
  // The table is checked in full before the first AddText, so a bad entry returns with nothing
  // added and the block freed.
  std::vector<Entry_s> entries(whole);
  for (Entry_s& e : entries) {
    e.m_nId = in.U32();
    e.m_nFlags = in.U32();
    e.m_nOffset = in.U32();
    e.m_nLength = in.U32();
    // An offset equal to dataSize passes, but the next test then lets through just a length of 0.
    if (e.m_nOffset > dataSize) {
      dbPrintError("LDB", "(%u:%u) offset(%u) larger than size(%u).\n", category, e.m_nId, e.m_nOffset, dataSize);
      return e_LDBBadEntry;
    }
    // Subtracting avoids overflow: offset 16 plus length 0xFFFFFFF8 would wrap to 8 and look
    // valid.
    if (e.m_nLength > dataSize - e.m_nOffset) {
      dbPrintError("LDB", "(%u:%u) offset(%u)+length(%u) larger than size(%u).\n", category, e.m_nId, e.m_nOffset,
                   e.m_nLength, dataSize);
      return e_LDBBadEntry;
    }
    // Guarantees that reading the text as a C string stops inside its own span.
    if (e.m_nLength > 0 && std::memchr(block.get() + e.m_nOffset, 0, e.m_nLength) == nullptr) {
      dbPrintError("LDB", "(%u:%u) text at offset(%u) has no terminator within length(%u).\n", category, e.m_nId,
                   e.m_nOffset, e.m_nLength);
      return e_LDBBadEntry;
    }
  }
  static char s_EmptySpan[1] = {0};
  for (const Entry_s& e : entries) {
    // An empty span is the empty text; it may lie at the very end of the block.
    char* text = e.m_nLength ? block.get() + e.m_nOffset : s_EmptySpan;
    // The two low bits of the blob's flags apply to the whole category and are passed along with
    // each entry.
    AddText(category, e.m_nId, text, e.m_nLength, e.m_nFlags, (flags & 1) != 0, (flags & 2) != 0);
  }
  // Ownership moves only after the loop has used the block. Moving the pointer leaves the bytes
  // where they are, so the addresses given to AddText do not change.
  AddTextBlock(std::move(block));
  SeekPast(buffer, in);
  // A shortened table is still reported as a failure although its whole entries were added, so
  // LoadCategory goes on to its other source where there is one.
  return whole < count ? truncated() : e_LDBLoaded;
}

// Searches the current language alone and returns 0 when the pair is unknown. The strings are
// taken by value because they are lower-cased here.
uint32_t LDB_c::GetCategoryFor(String a, String b) {
  a.ToLower();
  b.ToLower();
  LogFormat2(DB_INFO1, "LDB", "Getting category for %s/%s\n", a, b);
  auto it = m_CurrentLanguage.m_CategoryLookup.find({a, b});
  if (it != m_CurrentLanguage.m_CategoryLookup.end()) return it->second;
  LogFormat2(DB_INFO2, "LDB", "No category found for %s/%s.\n", a, b);
  return 0;
}
