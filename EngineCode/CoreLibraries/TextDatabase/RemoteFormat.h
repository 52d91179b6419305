#pragma once
// RemoteFormat: a reference to a text record together with the values to format it
// with (positional parameters, named parameters for its tags, optionally one tag or
// antitag of the record in place of its whole text). It travels as markup:
//   <remoteformat id="5" category="100" key="..." pelsok="0"  >
//   <parameter value="1;3" /> <parameter value="7;x" name="tag" /> </remoteformat>
// Remote formats nest through their string parameters, at most k_nMaxNesting deep.
// Used by one thread at a time.

#include <cstdint>
#include <map>
#include <vector>

#include "CorePtr/Ptr.h"
#include "CoreString/String.h"
#include "TextDatabase/LDBformat.h"

class BinaryStream;
class FlagEntry;

class RemoteFormat {
 public:
  static constexpr int32_t k_nMaxNesting = 16;

  enum ParameterType_e : uint32_t {
    e_ParamNone = 0,
    e_ParamInt = 1,
    e_ParamUInt = 2,
    e_ParamDate = 3,  // signed 64-bit seconds since 1970
    e_ParamUInt64 = 4,
    e_ParamFloat = 5,
    e_ParamDouble = 6,
    e_ParamString = 7,
    e_ParamTimeSpan = 8,  // seconds in the low word, style in the high word
  };

  // A typed value with an 8-byte payload; the string kind owns its text.
  class Parameter {
   public:
    Parameter() = default;
    explicit Parameter(int32_t value);
    explicit Parameter(uint32_t value);
    explicit Parameter(uint64_t value);
    explicit Parameter(float value);
    explicit Parameter(double value);
    // A null text gives the empty kind.
    explicit Parameter(const char* text);
    explicit Parameter(const String& text);
    static Parameter Date(int64_t time);
    explicit Parameter(const TimeSpan_t& span);

    uint32_t GetType() const { return m_nType; }
    uint64_t GetPayload() const { return m_nPayload; }
    // The text of the string kind; empty for the others.
    const String& GetText() const { return m_Text; }

    // "<type>;<value>": "1;4294967291" for the int -5, "8;3600,2" for a span.
    String ToText() const;
    // Reads ToText's form; a value that cannot be read leaves the payload zero, and
    // a text without ';' gives the empty kind.
    void FromText(const String& text);

   private:
    uint32_t m_nType = e_ParamNone;
    uint64_t m_nPayload = 0;
    String m_Text;
  };

  RemoteFormat();
  RemoteFormat(uint32_t category, const char* token);
  RemoteFormat(uint32_t category, uint32_t id);
  explicit RemoteFormat(uint32_t id);
  RemoteFormat(uint32_t pelsok, uint32_t id, uint32_t category);
  // Reads markup (ParseMarkup); a text not starting with '<' is a token of the
  // common category.
  explicit RemoteFormat(const String& markup);

  void SetTag(uint32_t index);
  void SetAntiTag(uint32_t index);

  void AddParameter(int32_t value) { m_Parameters.emplace_back(value); }
  void AddParameter(uint32_t value) { m_Parameters.emplace_back(value); }
  void AddParameter(uint64_t value) { m_Parameters.emplace_back(value); }
  void AddParameter(float value) { m_Parameters.emplace_back(value); }
  void AddParameter(double value) { m_Parameters.emplace_back(value); }
  void AddParameter(const char* text) { m_Parameters.emplace_back(text); }
  void AddParameter(const String& text) { m_Parameters.emplace_back(text); }
  // A 64-bit time is a date.
  void AddParameter(int64_t time) { m_Parameters.push_back(Parameter::Date(time)); }
  void AddParameter(const TimeSpan_t& span) { m_Parameters.emplace_back(span); }
  // The entry's markup as a string parameter.
  void AddParameter(const Ptr_c<FlagEntry>& entry);
  // The other format's markup as a string parameter.
  void AddParameter(const RemoteFormat& format);
  void AddParameter(const Parameter& parameter) { m_Parameters.push_back(parameter); }
  void SetNamedParameter(const String& name, const String& text);

  String ToMarkup() const;
  void ParseMarkup(const String& text);
  // The record formatted with the parameters.
  String GetText() const;
  // Binds the parameters into `format` from its first argument; its result.
  String ApplyParameters(LDBformat& format) const;

  uint32_t m_Pelsok = 0;
  uint32_t m_Id = 0;
  uint32_t m_Category = 0;
  String m_Key;
  String m_Token;  // empty when made from an id
  bool m_HasTagIndex = false;
  uint32_t m_TagIndex = 0;
  bool m_IsAntiTag = false;
  std::map<String, Parameter> m_NamedParameters;
  std::vector<Parameter> m_Parameters;
};

// One string (length kind 0) read as markup.
bool ReadRemoteFormat(BinaryStream& stream, RemoteFormat& format);
// Writes the formatted text (GetText), in the same string form.
bool WriteRemoteFormat(BinaryStream& stream, const RemoteFormat& format);
