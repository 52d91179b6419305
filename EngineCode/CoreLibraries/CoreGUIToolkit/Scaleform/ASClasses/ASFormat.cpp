/*
 * Builds text from script values with boost::format, either in a format object that scripts feed
 * over several calls or in a temporary one made for a single Printf call. Both routes parse
 * through MakeFormat, which caps the numbers in the text before boost reads them, and bind through
 * FeedValue, so both treat limits, locale and value kinds alike. FormatNumeric uses neither and
 * hands the integer to String.
 */
#include "CoreGUIToolkit/Scaleform/ASClasses/ASFormat.h"

#include <locale>
#include <string>

#include "CoreGUIToolkit/Scaleform/ActionScriptClassDecl.h"

using Scaleform::GFx::Value;

namespace asc {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Characters of a directive before its conversion letter: argument number,
// flags, width, precision and boost's "%|...|" bracket.
bool IsDirectiveSpecChar(char c) {
  return IsDigit(c) || c == '.' || c == '$' || c == '*' || c == '-' || c == '+' || c == ' ' || c == '#' || c == '\'' ||
         c == '|';
}

// Copies the format, replacing every number inside a directive that exceeds
// the cap by the cap itself (leading zeros, which are flags, are kept).
std::string CapDirectiveNumbers(const std::string& text) {
  // For example, "%5000d" becomes "%1024d", "%05000d" becomes "%01024d", and "%1$5000s" becomes
  // "%1$1024s", because each run of digits is judged on its own.
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i++];
    out += c;
    if (c != '%') continue;
    // Copying both characters here keeps the second percent sign from opening a directive, so the
    // number in "%%5000" is plain text and stays 5000.
    if (i < text.size() && text[i] == '%') {
      out += text[i++];
      continue;
    }
    while (i < text.size() && IsDirectiveSpecChar(text[i])) {
      if (!IsDigit(text[i])) {
        out += text[i++];
        continue;
      }
      while (i < text.size() && text[i] == '0') out += text[i++];
      size_t start = i;
      long long number = 0;
      while (i < text.size() && IsDigit(text[i])) {
        // Accumulation stops once the cap is passed, so the number never exceeds 1024 * 10 + 9 =
        // 10249 and a digit run of any length cannot overflow it. The loop still consumes the
        // remaining digits.
        if (number <= ASFormat::k_nMaxDirectiveNumber) number = number * 10 + (text[i] - '0');
        ++i;
      }
      if (number > ASFormat::k_nMaxDirectiveNumber)
        out += std::to_string(ASFormat::k_nMaxDirectiveNumber);
      else
        out.append(text, start, i - start);
    }
  }
  return out;
}

}  // namespace

ASFormat::ASFormat(const String& format) : m_Format(MakeFormat(format)) {}

ASFormat::~ASFormat() = default;

void ASFormat::RegisterClass() {
  Ptr_c<ActionScriptClassDecl<ASFormat>> pDecl = ActionScriptClassDecl<ASFormat>::Create(String("com.Utils.Format"));
  pDecl->SetConstructor<const String&>();
  pDecl->AddMethod("AddData", &ASFormat::AddData);
  pDecl->AddMethod("GetString", &ASFormat::GetString);
  pDecl->AddStaticFunction("Printf", &ASFormat::Printf);
  pDecl->AddStaticFunction("FormatNumeric", &ASFormat::FormatNumeric);
  ActionScriptClass::RegisterClass(pDecl);
}

void ASFormat::AddData(const Value& value) { FeedValue(m_Format, value); }

String ASFormat::GetString() { return String(m_Format.str()); }

String ASFormat::Printf(const String& format, const SFVarArgs& values) {
  if (values.m_nCount == 0 || values.m_pArgs == nullptr) return format;
  boost::format f = MakeFormat(format);
  for (unsigned i = 0; i < values.m_nCount; ++i) FeedValue(f, values.m_pArgs[i]);
  return String(f.str());
}

String ASFormat::FormatNumeric(int value) { return String::FormatLocaleNumber(value); }

boost::format ASFormat::MakeFormat(const String& text) {
  // The null text gives an empty format, so that exceptions can be turned off before anything is
  // parsed. Passing the text to the constructor would parse it with boost's default error bits,
  // and an ill-formed format would throw.
  boost::format f(static_cast<const char*>(nullptr), std::locale::classic());
  f.exceptions(boost::io::no_error_bits);
  f.parse(CapDirectiveNumbers(text.GetStdString()));
  return f;
}

void ASFormat::FeedValue(boost::format& format, const Value& value) {
  switch (value.GetKind()) {
    case Value::VT_Undefined:
      format % "undefined";
      break;
    case Value::VT_Null:
      format % "null";
      break;
    case Value::VT_Boolean:
      format % value.GetBool();
      break;
    case Value::VT_Number:
      // The double is streamed, so without a precision in the directive the stream's default of
      // six digits applies: 42 gives "42", and 1234567 gives "1.23457e+06".
      format % value.GetNumber();
      break;
    case Value::VT_String:
      format % value.GetString();
      break;
    default:
      format % std::string(value.ToString().c_str());
      break;
  }
}

}  // namespace asc
