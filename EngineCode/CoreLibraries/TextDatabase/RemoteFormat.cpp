/*
 * Holds a reference to a localized text together with the values to fill it with, and turns it
 * into markup, back from markup, or into finished wording. Parameters are kept as a type and a
 * 64-bit payload or a string; ToText and FromText carry them through the markup attributes, and
 * ApplyParameters replays them as bindings on an LDBformat. GetText looks up the record under the
 * database lock and fills the record's own shared formatter. Because parameters can themselves
 * contain formats, it limits nesting per thread and tracks which record formatters are busy.
 */
#include "TextDatabase/RemoteFormat.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/BinaryStream/BinaryStream.h"
#include "TextDatabase/FlagEntry.h"
#include "TextDatabase/ldbface.h"

namespace {

// Copies the raw bytes into a zeroed 64-bit payload, so no numeric conversion takes place. T must
// be trivially copyable and at most 8 bytes; FromBits with the same T restores the exact value.
template <class T>
uint64_t Bits(T value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);
  return bits;
}

// Must be called with the type that Bits stored: reading a float payload as a double would
// reinterpret its bytes, not convert the number.
template <class T>
T FromBits(uint64_t bits) {
  T value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

String Encoded(const String& text) { return text.EncodeHTMLEntities(String(k_pMarkupEntitySet), true); }

// `present` must not be null. It tells a missing attribute from one that is there but empty, as
// both return an empty string.
String Attribute(const HTMLAttributes_t& attributes, const char* name, bool* present) {
  auto it = attributes.find(String(name));
  *present = it != attributes.end();
  return *present ? it->second : String();
}

// Nesting of GetText on this thread, and the record formatters being filled (the
// text database's lock is held meanwhile, so one list serves every thread).
thread_local int32_t t_nDepth = 0;
std::vector<const LDBformat*> s_FormattersInUse;

}  // namespace

// ---------------------------------------------------------------------------

RemoteFormat::Parameter::Parameter(int32_t value) : m_nType(e_ParamInt), m_nPayload(static_cast<uint32_t>(value)) {}
RemoteFormat::Parameter::Parameter(uint32_t value) : m_nType(e_ParamUInt), m_nPayload(value) {}
RemoteFormat::Parameter::Parameter(uint64_t value) : m_nType(e_ParamUInt64), m_nPayload(value) {}
RemoteFormat::Parameter::Parameter(float value) : m_nType(e_ParamFloat), m_nPayload(Bits(value)) {}
RemoteFormat::Parameter::Parameter(double value) : m_nType(e_ParamDouble), m_nPayload(Bits(value)) {}
// A null pointer leaves the parameter in its default state, whereas "" becomes a string parameter
// of length 0.
RemoteFormat::Parameter::Parameter(const char* text) {
  if (text == nullptr) return;
  m_nType = e_ParamString;
  m_Text = text;
  m_nPayload = static_cast<uint32_t>(m_Text.GetLength());
}
RemoteFormat::Parameter::Parameter(const String& text)
    : m_nType(e_ParamString), m_nPayload(static_cast<uint32_t>(text.GetLength())), m_Text(text) {}
// Stores the signed time as its 64-bit pattern, so -1 is held as 18446744073709551615;
// ApplyParameters casts it back.
RemoteFormat::Parameter RemoteFormat::Parameter::Date(int64_t time) {
  Parameter p;
  p.m_nType = e_ParamDate;
  p.m_nPayload = static_cast<uint64_t>(time);
  return p;
}
// Packs the seconds into the low half and the style into the high half: 90 seconds in style 3 give
// 90 + 3 * 4294967296 = 12884901978. Days to seconds are not stored, as TimeSpan_t recomputes them
// from the total.
RemoteFormat::Parameter::Parameter(const TimeSpan_t& span)
    : m_nType(e_ParamTimeSpan), m_nPayload(uint64_t(span.m_nTotal) | uint64_t(span.m_nStyle) << 32) {}

// Writes the type number, a semicolon and the value, the form FromText reads. Floating-point
// values keep six decimals, so 1.5 becomes "1.500000" and smaller fractions are lost.
String RemoteFormat::Parameter::ToText() const {
  String text(std::to_string(static_cast<int32_t>(m_nType)) + ";");
  switch (m_nType) {
    case e_ParamInt:
    case e_ParamUInt:
    case e_ParamDate:
    case e_ParamUInt64:
      // Signed kinds are written as their unsigned payload too: an int of -1 appears as 4294967295
      // and regains its sign when ApplyParameters narrows it.
      text += String::Formatted("%" PRIu64, m_nPayload);
      break;
    case e_ParamFloat:
      text += String::Formatted("%f", static_cast<double>(FromBits<float>(m_nPayload)));
      break;
    case e_ParamDouble:
      text += String::Formatted("%f", FromBits<double>(m_nPayload));
      break;
    case e_ParamString:
      text += m_Text;
      break;
    case e_ParamTimeSpan:
      text += String::Formatted("%u,%u", static_cast<uint32_t>(m_nPayload), static_cast<uint32_t>(m_nPayload >> 32));
      break;
    default:
      break;
  }
  return text;
}

// Resets first, so `text` must not be this parameter's own string. Without a semicolon the
// parameter stays in its default state; with an unreadable number the type is set but the payload
// keeps its default.
void RemoteFormat::Parameter::FromText(const String& text) {
  *this = Parameter();
  const int32_t semicolon = text.Find(String(";"));
  if (semicolon < 0) return;
  m_nType = static_cast<uint32_t>(MarkupDecimal(text));
  // Splits at the first semicolon alone, so a string value may contain more of them: after the
  // type, "a;b" is kept whole.
  const String rest(text.GetCString() + semicolon + 1, text.GetLength() - semicolon - 1);
  const char* value = rest.GetCString();
  switch (m_nType) {
    case e_ParamInt:
    case e_ParamUInt:
    case e_ParamDate:
    case e_ParamUInt64: {
      char* end = nullptr;
      const unsigned long long read = std::strtoull(value, &end, 10);
      // strtoull leaves `end` at the start when it finds no digits, which separates an unreadable
      // value from a real 0.
      if (end != value) m_nPayload = read;
      break;
    }
    case e_ParamFloat: {
      float f = 0;
      if (std::sscanf(value, "%f", &f) == 1) m_nPayload = Bits(f);
      break;
    }
    case e_ParamDouble: {
      double d = 0;
      if (std::sscanf(value, "%lf", &d) == 1) m_nPayload = Bits(d);
      break;
    }
    case e_ParamString:
      m_Text = rest;
      m_nPayload = static_cast<uint32_t>(rest.GetLength());
      break;
    case e_ParamTimeSpan: {
      unsigned seconds = 0, style = 0;
      if (std::sscanf(value, "%u,%u", &seconds, &style) == 2) m_nPayload = uint64_t(seconds) | uint64_t(style) << 32;
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------

RemoteFormat::RemoteFormat() : m_Key(k_pDefaultKeyText) {}

// Keeps the token beside its hash: ToMarkup and GetText use the token whenever it is not empty,
// and the id otherwise.
RemoteFormat::RemoteFormat(uint32_t category, const char* token)
    : m_Id(LDB_n::HashToken(token)), m_Category(category), m_Key(k_pDefaultKeyText), m_Token(token) {}

RemoteFormat::RemoteFormat(uint32_t category, uint32_t id) : m_Id(id), m_Category(category), m_Key(k_pDefaultKeyText) {}

RemoteFormat::RemoteFormat(uint32_t id) : RemoteFormat(LDB_c::k_nCommonCategory, id) {}

// Mind the argument order: the category comes last here but first in the two-argument form.
RemoteFormat::RemoteFormat(uint32_t pelsok, uint32_t id, uint32_t category) : RemoteFormat(category, id) {
  m_Pelsok = pelsok;
}

RemoteFormat::RemoteFormat(const String& markup) { ParseMarkup(markup); }

// Tag and anti-tag share one index, so the later of SetTag and SetAntiTag wins.
void RemoteFormat::SetTag(uint32_t index) {
  m_HasTagIndex = true;
  m_TagIndex = index;
  m_IsAntiTag = false;
}

void RemoteFormat::SetAntiTag(uint32_t index) {
  m_HasTagIndex = true;
  m_TagIndex = index;
  m_IsAntiTag = true;
}

// A null entry still adds an empty string, which keeps the following parameters on their argument
// numbers.
void RemoteFormat::AddParameter(const Ptr_c<FlagEntry>& entry) {
  m_Parameters.emplace_back(entry.Get() ? entry->GetMarkup() : String());
}

// The nested format is frozen as markup here; later changes to `format` do not reach this
// parameter.
void RemoteFormat::AddParameter(const RemoteFormat& format) { m_Parameters.emplace_back(format.ToMarkup()); }

void RemoteFormat::SetNamedParameter(const String& name, const String& text) {
  m_NamedParameters[name] = Parameter(text);
}

// Built by concatenation: markup nests and grows past any fixed format buffer.
String RemoteFormat::ToMarkup() const {
  std::string markup = "<remoteformat ";
  if (m_Token.IsEmpty())
    markup += "id=\"" + std::to_string(static_cast<int32_t>(m_Id)) + "\"";
  else
    markup += "token=\"" + Encoded(m_Token).GetStdString() + "\"";
  // Numbers are written as signed 32-bit values, so 4294967295 appears as "-1"; ParseMarkup casts
  // what it reads back to uint32_t.
  markup += " category=\"" + std::to_string(static_cast<int32_t>(m_Category)) + "\" key=\"" +
            Encoded(m_Key).GetStdString() + "\" pelsok=\"" + std::to_string(static_cast<int32_t>(m_Pelsok)) + "\" ";
  if (m_HasTagIndex)
    markup += (m_IsAntiTag ? "antitag=\"" : "tag=\"") + std::to_string(static_cast<int32_t>(m_TagIndex)) + "\"";
  markup += " >";
  // The order of these elements is the argument order, as positional parameters carry no number of
  // their own.
  for (const Parameter& p : m_Parameters)
    markup += "<parameter value=\"" + Encoded(p.ToText()).GetStdString() + "\" />";
  for (const auto& [name, p] : m_NamedParameters)
    markup += "<parameter value=\"" + Encoded(p.ToText()).GetStdString() + "\" name=\"" + name.GetStdString() + "\" />";
  markup += "</remoteformat>";
  return String(std::move(markup));
}

// Accepts either a bare token, meaning the common category, or a run of tags. Positional
// parameters are appended to those already held, and a tag without a pelsok attribute leaves
// m_Pelsok as it was.
void RemoteFormat::ParseMarkup(const String& text) {
  const char* p = text.GetCString();
  const int32_t length = text.GetLength();
  if (length == 0 || p[0] != '<') {
    m_Category = LDB_c::k_nCommonCategory;
    m_Token = text;
    m_Id = LDB_n::HashToken(p);
    m_Key = k_pDefaultKeyText;
    m_HasTagIndex = false;
    return;
  }
  int32_t pos = 0;
  while (pos < length && p[pos] == '<') {
    // The first '>' ends the tag, even inside a quoted value, so values holding markup must arrive
    // with it encoded.
    const void* close = std::memchr(p + pos, '>', static_cast<size_t>(length - pos));
    if (close == nullptr) break;
    const int32_t end = static_cast<int32_t>(static_cast<const char*>(close) - p);
    const String tag(p + pos, end + 1 - pos);
    HTMLAttributes_t attributes;
    const String name = TokenizeHTMLTag(tag, &attributes);
    bool present = false;
    if (name == "remoteformat") {
      // A token takes precedence over an id, and the id is then recomputed from it, so a differing
      // id attribute has no effect.
      const String token = Attribute(attributes, "token", &present);
      if (present) {
        m_Token = token.DecodeHTMLEntities();
        m_Id = LDB_n::HashToken(m_Token.GetCString());
      } else {
        const String id = Attribute(attributes, "id", &present);
        if (!present) {
          dbPrintError("LDB", "Error creating RemoteEntry from HTML. Missing ID/Token in '%s'.\n", p);
          return;
        }
        m_Id = static_cast<uint32_t>(MarkupDecimal(id));
      }
      const String category = Attribute(attributes, "category", &present);
      m_Category = present ? static_cast<uint32_t>(MarkupDecimal(category)) : LDB_c::k_nCommonCategory;
      m_Key = k_pDefaultKeyText;
      const String key = Attribute(attributes, "key", &present);
      if (present) m_Key = key.DecodeHTMLEntities();
      m_HasTagIndex = false;
      m_IsAntiTag = false;
      const String pelsok = Attribute(attributes, "pelsok", &present);
      if (present) m_Pelsok = static_cast<uint32_t>(MarkupDecimal(pelsok));
      const String tagIndex = Attribute(attributes, "tag", &present);
      if (present) {
        SetTag(static_cast<uint32_t>(MarkupDecimal(tagIndex)));
      } else {
        const String antiTagIndex = Attribute(attributes, "antitag", &present);
        if (present) SetAntiTag(static_cast<uint32_t>(MarkupDecimal(antiTagIndex)));
      }
    } else if (name == "parameter") {
      const String value = Attribute(attributes, "value", &present);
      if (present) {
        Parameter parameter;
        parameter.FromText(value.DecodeHTMLEntities());
        // A named parameter keeps just its string content; the type is dropped, so a number sent
        // under a name arrives as an empty text.
        const String parameterName = Attribute(attributes, "name", &present);
        if (present)
          m_NamedParameters[parameterName] = Parameter(parameter.GetText());
        else
          m_Parameters.push_back(parameter);
      } else {
        dbPrintError("LDB", "Empty parameter '%s' in RemoteFormat string '%s'.\n", tag.GetCString(), p);
      }
    } else if (name == "/remoteformat") {
      // Whatever follows the closing tag is ignored. Nested formats do not end the scan early as
      // long as they sit encoded inside a value attribute.
      return;
    } else {
      dbPrintError("LDB", "Illegal tag '%s' in RemoteFormat string '%s'.\n", name.GetCString(), p);
    }
    // Text between two tags is skipped without a message.
    const void* next = std::memchr(p + end, '<', static_cast<size_t>(length - end));
    if (next == nullptr) break;
    pos = static_cast<int32_t>(static_cast<const char*>(next) - p);
  }
}

// The lock spans lookup and filling because the record's formatter is shared. Nested formats enter
// again on the same thread, so the lock has to allow re-entry.
String RemoteFormat::GetText() const {
  LDB_n::ScopedLock lock;
  if (t_nDepth >= k_nMaxNesting) {
    dbPrintError("LDB", "RemoteFormat nested deeper than %d levels: its text is left out.\n", k_nMaxNesting);
    return String();
  }
  // The destructor lowers the depth on each way out, which a manual decrement at the returns could
  // miss.
  struct Depth_s {
    Depth_s() { ++t_nDepth; }
    ~Depth_s() { --t_nDepth; }
  } depth;

  LDBString_t* record = m_Token.IsEmpty() ? LDB_n::GetRecord(m_Category, m_Id, 0, m_Key)
                                          : LDB_n::GetRecordByToken(m_Category, m_Token.GetCString(), 0, m_Key);
  if (m_HasTagIndex) {
    // The piece is parsed as a text of its own, so numbering starts over: a "%d" inside it takes
    // parameter 1 even if it stood third in the full text. An index past the end gives an empty
    // view and thus an empty result.
    const InplaceString view =
        m_IsAntiTag ? record->m_Format.GetAntiTag(m_TagIndex) : record->m_Format.GetTag(m_TagIndex);
    LDBformat format;
    // Clamping comes before the cast, since a length of -1 would turn into 4294967295.
    const uint32_t length = static_cast<uint32_t>(std::max(view.GetLength(), 0));
    format.SetText(view.GetBuffer() ? view.GetBuffer() : "", length, length);
    return ApplyParameters(format);
  }
  // A record already being filled further up (a format nested in its own
  // parameters) is filled in a private copy, so the outer binding is not disturbed.
  const LDBformat* shared = &record->m_Format;
  if (std::find(s_FormattersInUse.begin(), s_FormattersInUse.end(), shared) != s_FormattersInUse.end()) {
    const InplaceString& source = shared->GetSource();
    LDBformat copy;
    if (source.GetBuffer() != nullptr)
      copy.SetText(source.GetBuffer(), static_cast<uint32_t>(source.GetSize()),
                   static_cast<uint32_t>(source.GetLength()));
    return ApplyParameters(copy);
  }
  // Nested calls push after this one and pop before it returns, so the last element is this
  // formatter again when the release runs.
  s_FormattersInUse.push_back(shared);
  struct Release_s {
    ~Release_s() { s_FormattersInUse.pop_back(); }
  } release;
  return ApplyParameters(record->m_Format);
}

String RemoteFormat::ApplyParameters(LDBformat& format) const {
  // A record's formatter is reused between calls and still stands after its last bound argument;
  // without the restart, parameter 1 would go to a later marker.
  format.RestartArguments();
  for (const Parameter& p : m_Parameters) {
    const uint64_t payload = p.GetPayload();
    switch (p.GetType()) {
      case e_ParamInt:
        // Narrowing to 32 bits first and then changing the sign turns a payload of 4294967295 into
        // -1.
        format.BindInt(static_cast<int32_t>(static_cast<uint32_t>(payload)));
        break;
      case e_ParamUInt:
        format.BindUInt(static_cast<uint32_t>(payload));
        break;
      case e_ParamDate:
        format.BindDate(static_cast<int64_t>(payload));
        break;
      case e_ParamUInt64:
        format.BindUInt64(payload);
        break;
      case e_ParamFloat:
        format.BindFloat(FromBits<float>(payload));
        break;
      case e_ParamString:
        format.BindString(p.GetText());
        break;
      case e_ParamTimeSpan:
        format.BindTimeSpan(TimeSpan_t(static_cast<uint32_t>(payload), static_cast<uint32_t>(payload >> 32)));
        break;
      default:  // none, double and unknown kinds bind nothing and use no argument
        break;
    }
  }
  for (const auto& [name, p] : m_NamedParameters) {
    Ptr_c<FlagEntry> entry = ParseEmbeddedEntry(p.GetText(), 0);
    // The comparison is by pointer: the shared empty entry signals that the text held no embedded
    // entry, and the value is then set as resolved text with no flags.
    if (entry.Get() != g_pEmptyEntry.Get())
      format.SetTagValue(name, entry);
    else
      format.SetTagText(name, ResolveEmbeddedMarkup(p.GetText()), 0);
  }
  // Copies the result out of the formatter, whose string the next fill of the same record
  // replaces.
  return format.GetString();
}

bool ReadRemoteFormat(BinaryStream& stream, RemoteFormat& format) {
  String markup;
  const bool ok = stream.ReadString(markup, BinaryStream::k_StringLong);
  // The target is replaced even when the read failed, so callers must check the returned flag
  // before using it.
  format = RemoteFormat(markup);
  return ok;
}

// Sends the filled-in wording, not the markup: id, key and parameters do not travel.
// ReadRemoteFormat would take such a text as a token unless it begins with '<'.
bool WriteRemoteFormat(BinaryStream& stream, const RemoteFormat& format) {
  return stream.WriteString(format.GetText(), BinaryStream::k_StringLong);
}
