/*
 * Prints TinyXML trees to a stream, and opens, loads and saves the files around them. The printers
 * send their text through PutText and PutRaw, whose error codes the write macros report without
 * stopping. A save runs from SaveXMLDocument through WriteXMLDocument to the TiXmlNode overload,
 * which picks a printer by node type; the document and element printers hand their children back
 * to that overload. Printers return nothing, so WriteXMLDocument learns the outcome from the
 * stream's error indicator and takes the code from a thread-local variable. A load checks nesting
 * depth and UTF-8 validity before TinyXML parses.
 */
#include "CoreIO/XML/XMLWriter.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "Platform/Kernel/FileLayer.h"
#include "ThirdParty/BoundedXMLDocument.h"

namespace {
constexpr const char* k_Source = "CoreIO\\TinyXml\\XMLWriter";
constexpr const char* k_Channel = "CoreIO/XMLWriter";

// TinyXML keeps the byte-order-mark flag private and offers no accessor. An explicit
// instantiation may name a private member, so the flag is read through the member
// pointer captured here.
struct BomTag_s {
  using Member_t = bool TiXmlDocument::*;
  // This friend declaration is the only one of GetMember that callers can find, and only through
  // an argument of type BomTag_s. A call therefore has to pass a tag object.
  friend Member_t GetMember(BomTag_s);
};
// Each instantiation defines the friend GetMember for its tag, returning the member pointer given
// as M.
template <typename Tag, typename Tag::Member_t M>
struct MemberCapture_s {
  friend typename Tag::Member_t GetMember(Tag) { return M; }
};
// If TinyXML renames the member or changes its type, the build breaks here and not at the place
// that reads the flag.
template struct MemberCapture_s<BomTag_s, &TiXmlDocument::useMicrosoftBOM>;

// A silent assertion: "false", a line break, the message, a line break.
void Report(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The line comes from the caller. Inside the write macros __LINE__ expands to the line where the
// macro is used, so the report points at the printing step that failed. A message of more than
// 1023 characters is cut.
void Report(int line, const char* format, ...) {
  char message[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::string text = "false\n";
  text += message;
  text += "\n";
  vkReportAt(text.c_str(), k_Source, line, e_AssertSilent);
}

// The error of this thread's latest failed write, for the report of a stream left in error.
thread_local int t_nLastWriteError = 0;

// Writes bytes as they are; 0 or the error code, which is also kept as the latest.
int PutRaw(FILE* file, const void* data, size_t size) {
  const int error = vkKernel_n::StreamWrite(file, data, size);
  // A success leaves the kept code alone, so it can be older than the current document;
  // WriteXMLDocument clears it before printing.
  if (error) t_nLastWriteError = error;
  return error;
}

// Writes the text with every LF turned into CR LF; 0 when all of it went out, else the error.
int PutText(FILE* file, const std::string& text) {
  std::string out;
  // The 16 spare bytes cover a few added CRs; text with more line breaks just makes the string
  // grow.
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return PutRaw(file, out.data(), out.size());
}

std::string Encode(const std::string& text) {
  std::string out;
  TiXmlBase::EncodeString(text, &out);
  return out;
}
}  // namespace

// One checked write: on failure the message is reported with the error code and printing goes on.
#define VK_XML_WRITE(file, text, message)                                                              \
  do {                                                                                                 \
    if (const int nError_ = PutText((file), (text))) Report(__LINE__, message "Error[%d]\n", nError_); \
  } while (0)

// The message must be a string literal, because VK_XML_WRITE joins it to its own format text at
// compile time. Each level is a checked write of its own, so at depth 3 a broken stream can give
// three reports from one indent.
#define VK_XML_INDENT(file, depth, message)                                                  \
  do {                                                                                       \
    for (int nLevel_ = 0; nLevel_ < (depth); ++nLevel_) VK_XML_WRITE(file, "    ", message); \
  } while (0)

bool XMLDocumentHasByteOrderMark(const TiXmlDocument& document) { return document.*GetMember(BomTag_s{}); }

FILE* OpenXMLFile(const char* name, const char* mode, bool report) {
  // A missing name or mode returns null without a report, even when one was asked for.
  if (!name || !*name || !mode || !*mode) return nullptr;
  uint32_t flags = 0;
  // The plus sign may stand anywhere in the mode, so "r+b" and "rb+" give the same flags. It adds
  // the direction the first letter lacks: "a+" becomes write, append and read.
  const bool plus = strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'r':
      flags = vkKernel_n::e_FileRead | (plus ? uint32_t{vkKernel_n::e_FileWrite} : 0u);
      break;
    case 'w':
      flags = vkKernel_n::e_FileWrite | vkKernel_n::e_FileTruncate | (plus ? uint32_t{vkKernel_n::e_FileRead} : 0u);
      break;
    case 'a':
      flags = vkKernel_n::e_FileWrite | vkKernel_n::e_FileAppend | (plus ? uint32_t{vkKernel_n::e_FileRead} : 0u);
      break;
    default:
      if (report)
        Report(__LINE__, "IOXMLFile Unable to open XML File: Error[%d] File[%s] Mode[%s]\n", EINVAL, name, mode);
      return nullptr;
  }
  // Both open calls store into the same variable. When the first one fails the second is skipped,
  // so the report shows the code of the step that failed.
  int error = 0;
  const int handle = vkKernel_n::FileOpen(name, flags, &error);
  FILE* file = handle == vkKernel_n::k_FileInvalidHandle ? nullptr : vkKernel_n::FileOpenStream(handle, mode, &error);
  if (handle != vkKernel_n::k_FileInvalidHandle) vkKernel_n::FileClose(handle);  // the stream has its own
  if (!file && report)
    Report(__LINE__, "IOXMLFile Unable to open XML File: Error[%d] File[%s] Mode[%s]\n", error, name, mode);
  return file;
}

bool SaveXMLDocument(const TiXmlDocument& document, const char* name, bool report) {
  if (!name || !*name) return false;
  // Written to a twin of its own that replaces the target only after every step succeeded.
  vkKernel_n::FileReplacement_c twin;
  int error = twin.Start(name, vkKernel_n::e_FileWrite, false);
  FILE* file = error ? nullptr : vkKernel_n::FileOpenStream(twin.Handle(), "w", &error);
  if (!file) {
    if (report) Report(__LINE__, "IOXMLFile Unable to open XML File: Error[%d] File[%s] Mode[%s]\n", error, name, "w");
    return false;
  }
  // From here on failures are reported whatever `report` says; that flag covers only the open.
  // Flush and close run even after a failed write, so the stream is released and late errors still
  // count.
  bool ok = WriteXMLDocument(document, file);
  if ((error = vkKernel_n::StreamFlush(file)) != 0) {
    Report(__LINE__, "TiXmlElement fflush FAILED 1: Error[%d]\n", error);
    ok = false;
  }
  if ((error = vkKernel_n::StreamClose(file)) != 0) {
    Report(__LINE__, "TiXmlElement fclose FAILED 1: Error[%d]\n", error);
    ok = false;
  }
  // The commit is reached only with every earlier step good. Moving it before the close would put
  // a file in place whose last bytes might still fail to be written.
  if (ok && (error = twin.Commit()) != 0) {
    dbPrint(DB_WARNING, k_Channel, "Couldn't rename %s to %s, errno %i\n", twin.TwinName().c_str(), name, error);
    ok = false;
  }
  return ok;  // an unfinished twin goes with `twin`
}

bool WriteXMLDocument(const TiXmlDocument& document, FILE* file) {
  if (!file) return false;
  // Without this reset, the report below could show the code of an earlier document printed on the
  // same thread.
  t_nLastWriteError = 0;
  if (XMLDocumentHasByteOrderMark(document)) {
    static constexpr unsigned char k_Mark[3] = {0xEF, 0xBB, 0xBF};
    // The mark goes out byte by byte so that each failure has its own message. PutRaw is used
    // because these bytes are not text to be converted.
    if (const int error = PutRaw(file, &k_Mark[0], 1))
      Report(__LINE__, "TiXmlElement SaveFile fputc 1 FAILED: Error[%d]\n", error);
    if (const int error = PutRaw(file, &k_Mark[1], 1))
      Report(__LINE__, "TiXmlElement SaveFile fputc 2 FAILED: Error[%d]\n", error);
    if (const int error = PutRaw(file, &k_Mark[2], 1))
      Report(__LINE__, "TiXmlElement SaveFile fputc 3 FAILED: Error[%d]\n", error);
  }
  PrintXMLNode(&document, file, 0);
  // The error indicator stays set once a write has failed, so a single test after printing covers
  // the whole document. EIO stands in when the indicator is set but no code was kept.
  if (ferror(file)) {
    Report(__LINE__, "TiXmlElement SaveFile ferror 1 FAILED: Error[%d]\n", t_nLastWriteError ? t_nLastWriteError : EIO);
    return false;
  }
  return true;
}

bool LoadXMLDocument(TiXmlDocument& document, const char* name, TiXmlEncoding encoding, bool report) {
  // The value is set before the open, so the document carries the name even when loading fails.
  document.SetValue(name ? name : "");
  FILE* file = OpenXMLFile(name, "rb", report);
  if (!file) {
    document.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
    return false;
  }
  // Refuse nesting that would overflow TinyXML's recursive parser, whatever the
  // document class the caller passes.
  std::string text;
  char chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  // The limit is also passed to the counting function, and only a result above it is refused: a
  // document nested exactly k_nXMLMaxDepth levels deep still loads.
  if (XMLNestingDepth(text.c_str(), k_nXMLMaxDepth) > k_nXMLMaxDepth) {
    fclose(file);
    dbPrint(DB_ERROR, k_Channel, "%s: elements nested deeper than %d levels", name, k_nXMLMaxDepth);
    document.SetError(TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
    return false;
  }
  // The scan has read the stream to its end. LoadFile reads the same bytes again, so the position
  // and the end-of-file state must be reset first.
  rewind(file);
  // Malformed UTF-8 overrides the caller's encoding. In legacy mode TinyXML takes each byte as one
  // character instead of joining bytes into sequences.
  if (!IsWellFormedUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size())) encoding = TIXML_ENCODING_LEGACY;
  const bool ok = document.LoadFile(file, encoding);
  fclose(file);
  return ok;
}

bool LoadXMLDocument(TiXmlDocument& document) {
  // The name is copied because the other overload overwrites the document's value, which ValueStr
  // refers to, while still using the name.
  const std::string name = document.ValueStr();
  return LoadXMLDocument(document, name.c_str(), TIXML_DEFAULT_ENCODING, true);
}

// The conversions choose the overload by static type. Passing `node` on unconverted would call
// this same function again without end. Node types not listed print nothing.
void PrintXMLNode(const TiXmlNode* node, FILE* file, int depth) {
  if (!node) return;
  switch (node->Type()) {
    case TiXmlNode::TINYXML_DOCUMENT:
      PrintXMLNode(node->ToDocument(), file, depth);
      break;
    case TiXmlNode::TINYXML_ELEMENT:
      PrintXMLNode(node->ToElement(), file, depth);
      break;
    case TiXmlNode::TINYXML_COMMENT:
      PrintXMLNode(node->ToComment(), file, depth);
      break;
    case TiXmlNode::TINYXML_UNKNOWN:
      PrintXMLNode(node->ToUnknown(), file, depth);
      break;
    case TiXmlNode::TINYXML_TEXT:
      PrintXMLNode(node->ToText(), file, depth);
      break;
    case TiXmlNode::TINYXML_DECLARATION:
      PrintXMLNode(node->ToDeclaration(), file, depth);
      break;
    default:
      break;
  }
}

void PrintXMLNode(const TiXmlDocument* node, FILE* file, int depth) {
  if (!node || !file) return;
  // Children keep the document's own depth, and each one is followed by a line break, the last one
  // included.
  for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
    PrintXMLNode(child, file, depth);
    VK_XML_WRITE(file, "\n", "TiXmlElement TiXmlDocument::Print fprintf 1 FAILED: ");
  }
}

void PrintXMLNode(const TiXmlElement* node, FILE* file, int depth) {
  if (!node || !file) return;
  VK_XML_INDENT(file, depth, "TiXmlElement Unable to write XML File 1: ");
  VK_XML_WRITE(file, "<" + node->ValueStr(), "TiXmlElement Unable to write XML File 2: ");
  for (const TiXmlAttribute* attribute = node->FirstAttribute(); attribute; attribute = attribute->Next()) {
    VK_XML_WRITE(file, " ", "TiXmlElement Unable to write XML File 3: ");
    PrintXMLNode(attribute, file, depth);
  }
  // Three layouts follow. An element without children becomes "<a />". One whose only child is
  // text stays on one line, as in "<a>text</a>". Otherwise the children are printed one level
  // deeper and the closing tag gets a line of its own.
  const TiXmlNode* first = node->FirstChild();
  if (!first) {
    VK_XML_WRITE(file, " />", "TiXmlElement Unable to write XML File 4: ");
    return;
  }
  // No blanks or breaks are added around a lone text child, since they would become part of its
  // content.
  if (first == node->LastChild() && first->ToText()) {
    VK_XML_WRITE(file, ">", "TiXmlElement Unable to write XML File 5: ");
    PrintXMLNode(first->ToText(), file, depth + 1);
    VK_XML_WRITE(file, "</" + node->ValueStr() + ">", "TiXmlElement Unable to write XML File 6: ");
    return;
  }
  VK_XML_WRITE(file, ">", "TiXmlElement Unable to write XML File 7: ");
  for (const TiXmlNode* child = first; child; child = child->NextSibling()) {
    // Text inside mixed content gets no line break before it, so it follows its sibling directly.
    // For "a" holding "b", the output is "<a>", a break, four blanks and "<b />", then a break and
    // "</a>".
    if (!child->ToText()) VK_XML_WRITE(file, "\n", "TiXmlElement Unable to write XML File 8: ");
    PrintXMLNode(child, file, depth + 1);
  }
  VK_XML_WRITE(file, "\n", "TiXmlElement Unable to write XML File 9: ");
  VK_XML_INDENT(file, depth, "TiXmlElement Unable to write XML File 10: ");
  VK_XML_WRITE(file, "</" + node->ValueStr() + ">", "TiXmlElement Unable to write XML File 11: ");
}

// Text goes to the file, to the string, or to both.
void PrintXMLNode(const TiXmlAttribute* node, FILE* file, int /*depth*/, std::string* out) {
  if (!node) return;
  const std::string name = Encode(node->NameTStr());
  const std::string value = Encode(node->ValueStr());
  // The quote test looks at the raw value, as Encode has already turned quotes into entities. A
  // value of x"y is therefore written as 'x&quot;y'.
  if (node->ValueStr().find('"') == std::string::npos) {
    const std::string text = name + "=\"" + value + "\"";
    if (file) VK_XML_WRITE(file, text, "TiXmlAttribute TiXmlAttribute::Print fprintf 1 FAILED: ");
    if (out) *out += text;
  } else {
    const std::string text = name + "='" + value + "'";
    if (file) VK_XML_WRITE(file, text, "TiXmlAttribute TiXmlAttribute::Print fprintf 2 FAILED: ");
    if (out) *out += text;
  }
}

void PrintXMLNode(const TiXmlText* node, FILE* file, int depth) {
  if (!node || !file) return;
  // A CDATA section brings its own line break and indent, because the element printer adds none
  // before text nodes. Its content is written without entity encoding, which a reader would not
  // undo there.
  if (node->CDATA()) {
    VK_XML_WRITE(file, "\n", "TiXmlText TiXmlText::Print fprintf 1 FAILED: ");
    VK_XML_INDENT(file, depth, "TiXmlText TiXmlText::Print fprintf 2 FAILED: ");
    VK_XML_WRITE(file, "<![CDATA[" + node->ValueStr() + "]]>\n", "TiXmlText TiXmlText::Print fprintf 3 FAILED: ");
  } else {
    VK_XML_WRITE(file, Encode(node->ValueStr()), "TiXmlText TiXmlText::Print fprintf 4 FAILED: ");
  }
}

void PrintXMLNode(const TiXmlComment* node, FILE* file, int depth) {
  if (!node || !file) return;
  VK_XML_INDENT(file, depth, "TiXmlComment TiXmlComment::Print fprintf 1 FAILED: ");
  // Comment text goes out unencoded, since entities are not expanded inside comments.
  VK_XML_WRITE(file, "<!--" + node->ValueStr() + "-->", "TiXmlComment TiXmlComment::Print fprintf 2 FAILED: ");
}

void PrintXMLNode(const TiXmlDeclaration* node, FILE* file, int /*depth*/, std::string* out) {
  if (!node) return;
  // The number only selects the message. The macro needs a literal, so the message cannot be
  // passed in as a variable.
  auto part = [&](const std::string& text, int which) {
    if (file) {
      switch (which) {
        case 1:
          VK_XML_WRITE(file, text, "TiXmlDeclaration TiXmlDeclaration::Print fprintf 1 FAILED: ");
          break;
        case 2:
          VK_XML_WRITE(file, text, "TiXmlDeclaration TiXmlDeclaration::Print fprintf 2 FAILED: ");
          break;
        case 3:
          VK_XML_WRITE(file, text, "TiXmlDeclaration TiXmlDeclaration::Print fprintf 3 FAILED: ");
          break;
        case 4:
          VK_XML_WRITE(file, text, "TiXmlDeclaration TiXmlDeclaration::Print fprintf 4 FAILED: ");
          break;
        default:
          VK_XML_WRITE(file, text, "TiXmlDeclaration TiXmlDeclaration::Print fprintf 5 FAILED: ");
          break;
      }
    }
    if (out) *out += text;
  };
  part("<?xml ", 1);
  const std::string version = node->Version();
  const std::string encoding = node->Encoding();
  const std::string standalone = node->Standalone();
  // Empty attributes are left out. Each written one ends with a blank, so a version of 1.0 alone
  // gives "<?xml version="1.0" ?>".
  if (!version.empty()) part("version=\"" + version + "\" ", 2);
  if (!encoding.empty()) part("encoding=\"" + encoding + "\" ", 3);
  if (!standalone.empty()) part("standalone=\"" + standalone + "\" ", 4);
  part("?>", 5);
}

void PrintXMLNode(const TiXmlUnknown* node, FILE* file, int depth) {
  if (!node || !file) return;
  VK_XML_INDENT(file, depth, "TiXmlUnknown TiXmlUnknown::Print fprintf 1 FAILED: ");
  // The value is everything between the angle brackets and is put back unencoded: "!DOCTYPE x"
  // becomes "<!DOCTYPE x>".
  VK_XML_WRITE(file, "<" + node->ValueStr() + ">", "TiXmlUnknown TiXmlUnknown::Print fprintf 2 FAILED: ");
}
