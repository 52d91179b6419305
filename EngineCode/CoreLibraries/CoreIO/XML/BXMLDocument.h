#pragma once
// A whole XML document as one flat, read-only block: 16-byte node records (the
// roots first), 8-byte attribute records and a pool of zero-terminated strings,
// linked by signed 32-bit byte offsets from the block's start (little-endian).
//
// Every offset is checked before it is followed: an item whose record or string
// does not lie inside the block is none, and the sticky BXMLFLAG_Error is set.
// Walks over the block are bounded by its size, so a corrupt block never makes a
// reader read outside it, loop or recurse without end.
//
// ".bxml" files: magic 0x42584D4C ("LMXB" on disk), version 1 (block to the end),
// 2 (block size, block) or 3 (root count, block size, block). A file in the other
// byte order (magic "BXML") is converted to this one on load.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CoreString/String.h"

class IOBase;
class IOBuffer;
class TiXmlDocument;

enum BXMLFlags_e : uint32_t {
  BXMLFLAG_Swapped = 0x10,
  BXMLFLAG_Error = 0x40000000,
  BXMLFLAG_OwnsData = 0x80000000,
};

enum BXMLLoadFlags_e : uint32_t {
  BXMLLOAD_WriteBinary = 0x2,    // write the ".bxml" file after a text load
  BXMLLOAD_CopyData = 0x4,       // copy the block into owned memory
  BXMLLOAD_NoBinary = 0x8,       // do not read an existing ".bxml" file
  BXMLLOAD_DeleteBinary = 0x20,  // delete the ".bxml" file first
};

// Layout of a node record. Records are handed out as pointers into the block; read
// them only through the document (they need not be aligned).
struct BXMLNode {
  int32_t m_nFirstChild;  // offset of the first child record; -1 marks a text; 0 no children
  int32_t m_nAttributes;  // offset of the first attribute record
  int32_t m_nValue;       // offset of the element's name or the text's characters
  uint16_t m_nChildCount;
  uint16_t m_nAttributeCount;
};
static_assert(sizeof(BXMLNode) == 16, "node records are 16 bytes");

struct BXMLAttribute {
  int32_t m_nName;
  int32_t m_nValue;
};
static_assert(sizeof(BXMLAttribute) == 8, "attribute records are 8 bytes");

// Strings of a block being built: each distinct string once, with its zero byte.
class BXMLStringTable {
 public:
  // Offset of the string in the table, appending it when new.
  int64_t Intern(const std::string& text);
  const std::string& GetBytes() const { return m_Bytes; }

 private:
  std::string m_Bytes;
  std::map<std::string, int64_t> m_Offsets;
};

class BXMLDocument {
 public:
  // Highest child, root and attribute counts a block can hold.
  static constexpr uint32_t k_MaxChildren = 0xFFFF;
  static constexpr uint32_t k_MaxAttributes = 64;

  BXMLDocument() = default;
  // Resolves the name through the search paths, then as an absolute name.
  explicit BXMLDocument(const String& fileName);
  ~BXMLDocument();
  BXMLDocument(const BXMLDocument&) = delete;
  BXMLDocument& operator=(const BXMLDocument&) = delete;

  // Loads the ".bxml" form or text XML from the buffer's position. Without
  // BXMLLOAD_CopyData the document points into the buffer, which must outlive it.
  bool Load(IOBuffer& buffer, uint32_t flags);
  // The same on `size` bytes; `pConsumed` receives the bytes a copying load read.
  bool LoadBytes(const uint8_t* data, uint64_t size, uint32_t flags, uint64_t* pConsumed = nullptr);
  // Loads a file, through its ".bxml" cache when that is strictly newer (whole seconds).
  // A cache that does not load falls back to the text file and is written again.
  bool LoadFile(const String& fileName, uint32_t flags);
  bool LoadFile(uint32_t flags) { return LoadFile(m_sFileName, flags); }
  bool ParseText(const char* text);
  bool BuildFromXML(const TiXmlDocument& document);
  void Clear();

  // The file form: version 3 with more than one root, else 2. False when there is no
  // block or a write failed. SaveBinary replaces the file only after a complete write.
  bool Write(IOBase& stream) const;
  bool SaveBinary(const String& fileName) const;
  // The file form version 1 (block to the end, one root), as subtrees are written.
  bool WriteVersion1(IOBase& stream) const;

  // The ".bxml" name of a path: its extension replaced, or ".bxml" appended when the
  // file name has none.
  static String GetBinaryName(const String& path);

  const BXMLNode* GetRoot(uint32_t index) const;
  // With a null node, the index-th root.
  const BXMLNode* GetChild(const BXMLNode* node, uint32_t index) const;
  // With a null parent, among the roots.
  const BXMLNode* GetNextSibling(const BXMLNode* parent, const BXMLNode* node) const;
  bool IsText(const BXMLNode* node) const;
  uint32_t GetChildCount(const BXMLNode* node) const;
  uint32_t GetAttributeCount(const BXMLNode* node) const;
  const char* GetValue(const BXMLNode* node) const;
  const char* GetAttributeName(const BXMLNode* node, uint32_t index) const;
  const char* GetAttributeValue(const BXMLNode* node, uint32_t index) const;
  const char* FindAttribute(const BXMLNode* node, const char* name) const;

  // Searches over element children; a null parent means the first root.
  const BXMLNode* FindChild(const BXMLNode* parent, const char* name, uint32_t n = 0) const;
  const BXMLNode* FindNextChild(const BXMLNode* parent, const BXMLNode* after, const char* name) const;
  uint32_t CountChildren(const BXMLNode* parent, const char* name) const;

  // Typed values of a record: bool is "true" in any case; numbers are clamped.
  bool GetValueBool(const BXMLNode* node, bool defaultValue = false) const;
  float GetValueFloat(const BXMLNode* node, float defaultValue, float minimum, float maximum) const;
  int32_t GetValueInt(const BXMLNode* node, int32_t defaultValue, int32_t minimum, int32_t maximum) const;
  // "%f %f %f" as (x, y, z, 1); false, `out` unchanged, unless all three were read.
  bool GetValueVector(const BXMLNode* node, float (&out)[4]) const;

  // The text of the first child named `name` when its first child is a text.
  const char* GetChildText(const BXMLNode* parent, const char* name) const;
  bool GetChildTextBool(const BXMLNode* parent, const char* name, bool defaultValue) const;
  float GetChildTextFloat(const BXMLNode* parent, const char* name, float defaultValue, float minimum,
                          float maximum) const;
  int32_t GetChildTextInt(const BXMLNode* parent, const char* name, int32_t defaultValue, int32_t minimum,
                          int32_t maximum) const;
  bool GetChildTextVector(const BXMLNode* parent, const char* name, float (&out)[4]) const;
  String GetChildTextString(const BXMLNode* parent, const char* name) const;
  // Clears `values`, then appends the child text's pieces (split at blanks and commas) as
  // integers; the count.
  int32_t GetChildIntList(const BXMLNode* parent, const char* name, std::vector<int32_t>& values) const;

  // The record's attribute list (checked whole), or none.
  const BXMLAttribute* GetAttributeList(const BXMLNode* node) const;
  String GetAttributeValueString(const BXMLNode* node, uint32_t index) const;
  String GetAttributeString(const BXMLNode* node, const char* name) const;
  bool GetAttributeString(const BXMLNode* node, const char* name, String& out) const;
  int32_t GetAttributeInt(const BXMLNode* node, const char* name, int32_t defaultValue, int32_t minimum,
                          int32_t maximum) const;
  float GetAttributeFloat(const BXMLNode* node, const char* name, float defaultValue, float minimum,
                          float maximum) const;
  // Attributes "R", "G" and "B" (0 when missing) with alpha 1.
  void GetColour(const BXMLNode* node, float (&out)[4]) const;

  // Copies into `dest` of `destSize` bytes: the length when it is below the size, minus
  // the length (nothing copied) when not, 0 when missing.
  int32_t CopyValue(const BXMLNode* node, char* dest, uint32_t destSize) const;
  int32_t CopyAttributeName(const BXMLNode* node, uint32_t index, char* dest, uint32_t destSize) const;
  int32_t CopyAttributeValue(const BXMLNode* node, uint32_t index, char* dest, uint32_t destSize) const;
  int32_t CopyAttribute(const BXMLNode* node, const char* name, char* dest, uint32_t destSize) const;

  // Appends an indented text form of the first root.
  void DumpText(String& out) const;
  // Builds `out` from the first root and its descendants (at most 63 attributes per
  // record); a non-zero `externalId` adds the attribute "ExternalID" to the top record.
  bool ExtractSubtree(BXMLDocument& out, int32_t externalId = 0) const;
  // Converts the block from the other byte order in place.
  void SwapByteOrder();

  const String& GetFileName() const { return m_sFileName; }
  const String& GetError() const { return m_sError; }
  bool HasError() const { return (m_nFlags & BXMLFLAG_Error) != 0; }
  uint32_t GetFlags() const { return m_nFlags; }
  uint32_t GetRootCount() const { return m_nRootCount; }
  uint32_t GetDataSize() const { return m_nDataSize; }
  const uint8_t* GetData() const { return m_pData; }

 private:
  friend class BXMLBuilder_c;

  void FreeData();
  void SetError() const { m_nFlags |= BXMLFLAG_Error; }
  int64_t OffsetOf(const BXMLNode* node) const;
  const BXMLNode* NodeAt(int64_t offset) const;
  const char* StringAt(int64_t offset) const;
  int32_t Field32(int64_t offset) const;
  uint16_t Field16(int64_t offset) const;
  // Offset of the record's attribute list when the whole list lies in the block, else -1.
  int64_t AttributeListOffset(const BXMLNode* node) const;
  // The child count, cut to the children whose records can lie inside the block.
  uint32_t ReadableChildCount(const BXMLNode* node) const;
  void DumpNode(const BXMLNode* node, uint32_t depth, String& out, uint64_t& budget) const;
  // Adopts a built block (malloc memory).
  void TakeBlock(uint8_t* block, uint32_t size, uint32_t rootCount);
  bool WriteHeaderAndBlock(IOBase& stream, uint32_t version) const;

  String m_sFileName;
  String m_sError;
  uint8_t* m_pData = nullptr;
  uint8_t* m_pDataEnd = nullptr;
  uint32_t m_nDataSize = 0;
  mutable uint32_t m_nFlags = 0;
  uint32_t m_nRootCount = 0;
};
