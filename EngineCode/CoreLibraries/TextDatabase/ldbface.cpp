// The text database, in order:
//   helpers: the installed text server, the empty record, list membership;
//   LDBString_t's copies and stored text;
//   LDB_c: the instance, Initialise, the language and its categories, the
//   look-up with deciphering and bracket stripping, adding and unloading
//   texts, category ids, and the text server's connection and requests;
//   LDB_n, the locked entry points: texts by id, token or category name,
//   raw texts, records and formatters, name tags, categories, languages, the
//   server-down flag and the installed resource access and text server.

#include "TextDatabase/ldbface.h"

#include <cstdlib>
#include <cstring>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/LogFormat.h"
#include "CoreIO/Codec/ElfHash.h"
#include "CoreIO/Codec/TeaCipher.h"
#include "CoreIO/Config/UniversalConfig.h"
#include "CoreMemoryManager/CodeName.h"
#include "CoreUtils/ByteOrder.h"
#include "CoreUtils/DistributedValue.h"
#include "TextDatabase/FlagEntry.h"
#include "TextDatabase/LDBTextServer.h"

// ---- helpers ----
namespace {

// Recursive, because the LDB_n functions hold it while GetInstance locks it again on the same
// thread.
std::recursive_mutex s_Lock;
LDB_c* s_pInstance = nullptr;
LDBResourceAccess_c* s_pResources = nullptr;
LDBTextServer_c* s_pTextServer = nullptr;
uint16_t s_nFallbackPort = LDB_n::k_nTextServerPort;

// The given server, else the socket client.
LDBTextServer_c* TextServer() {
  static LDBSocketTextServer_c* s_pSocketServer = new LDBSocketTextServer_c();  // lives for the whole run
  return s_pTextServer ? s_pTextServer : s_pSocketServer;
}

String s_LastError;
// Shared by failed look-ups as their text, so callers get a valid empty string and not null.
char s_EmptyText[1] = {0};
bool s_bTextServerDown = false;
const bool s_bStripBrackets = true;

// One record for the whole run. Its address marks a failed look-up: Lookup and RawText compare
// against it.
LDBString_t& EmptyRecord() {
  static LDBString_t* s_pRecord = [] {
    auto* record = new LDBString_t();
    record->m_pText = s_EmptyText;
    record->m_Format.SetText(s_EmptyText, 0, 0);
    return record;
  }();
  return *s_pRecord;
}

// The server-mode not-found record and the text it points to.
LDBString_t s_ErrorRecord;
// The error record points into this string, so a text pointer from a failed look-up holds until
// the next failure overwrites it.
String s_ErrorText;

bool Contains(const std::vector<uint32_t>& list, uint32_t value) {
  for (uint32_t v : list)
    if (v == value) return true;
  return false;
}

}  // namespace

// ---- LDBString_t ----
LDBString_t::LDBString_t(const LDBString_t& other)
    : m_pText(other.m_pText),
      m_nFlags(other.m_nFlags),
      m_nLength(other.m_nLength),
      m_bEnciphered(other.m_bEnciphered),
      m_bStripBrackets(other.m_bStripBrackets) {
  // The copy shares the text pointer, so the text block has to outlive both records. Its formatter
  // is built anew from the stored text and does not take over bound arguments.
  if (m_pText != nullptr) m_Format.SetString(GetStoredText());
}

LDBString_t& LDBString_t::operator=(const LDBString_t& other) {
  if (this == &other) return *this;
  m_pText = other.m_pText;
  m_nFlags = other.m_nFlags;
  m_nLength = other.m_nLength;
  m_bEnciphered = other.m_bEnciphered;
  m_bStripBrackets = other.m_bStripBrackets;
  // Without a text the formatter must be cleared, or it would go on showing the previous record's
  // text.
  if (m_pText != nullptr)
    m_Format.SetString(GetStoredText());
  else
    m_Format.Clear();
  return *this;
}

// m_nLength bounds the span and may include the terminator, which can also be absent. A span of 4
// holding "abc" and a zero gives 3.
uint32_t LDBString_t::GetTextLength() const { return m_pText ? static_cast<uint32_t>(strnlen(m_pText, m_nLength)) : 0; }

String LDBString_t::GetStoredText() const {
  return m_pText ? String(m_pText, static_cast<int32_t>(GetTextLength())) : String();
}

// ---- LDB_c ----

LDB_c& LDB_c::GetInstance() {
  std::lock_guard<std::recursive_mutex> lock(s_Lock);
  // Created on first use, so a call after Shutdown starts with an empty database.
  if (s_pInstance == nullptr) s_pInstance = new LDB_c();
  return *s_pInstance;
}

bool LDB_c::HasInstance() {
  std::lock_guard<std::recursive_mutex> lock(s_Lock);
  return s_pInstance != nullptr;
}

void LDB_c::DestroyInstance() {
  std::lock_guard<std::recursive_mutex> lock(s_Lock);
  delete s_pInstance;
  s_pInstance = nullptr;
}

// The empty entries let the name tags be set on a formatter before any name is known.
LDB_c::LDB_c() : m_NameTag(g_pEmptyEntry), m_NpcNameTag(g_pEmptyEntry) {}

LDB_c::~LDB_c() {
  if (m_bConnected) TextServer()->Close();
}

void LDB_c::SetLastError(const String& text) { s_LastError = text; }
// This refers to the shared string, which later look-ups change; hold the lock while reading it.
const String& LDB_c::GetLastError() { return s_LastError; }

// The database owns the block from here on. Records point into it until UnloadTexts frees it.
void LDB_c::AddTextBlock(std::unique_ptr<char[]> block) { m_TextBlocks.push_back(std::move(block)); }

// The order matters. Languages come first because SelectLanguage searches them, the connection
// comes next because it lets unknown codes be selected, and categories follow because their list
// belongs to the chosen language. An error from the categories takes precedence over one from the
// languages.
int32_t LDB_c::Initialise(bool connectServer, const String& basePath) {
  m_BasePath = basePath;
  const int32_t r0 = LoadLanguages();
  const bool localSource = s_pResources != nullptr && s_pResources->HasLocalSource();
  // The server is used when no local source exists, and then just in a developer universe.
  if (connectServer && !localSource && UniversalConfig::IsDeveloperUniverse()) ConnectTextServer();
  if (DistributedValue_c::DoesVariableExist("Language")) {
    if (SelectLanguage(DistributedValue_c::GetDValue("Language").GetAsString()) != 0) {
      dbPrint(DB_IMPORTANT, "LDB", "SetTextLanguage failed: falling back to English.\n");
      SelectLanguage("en");
    }
  } else {
    SelectLanguage("en");
  }
  int32_t r = LoadAllCategories();
  if (r == 0) r = r0;
  RegisterCategoryNames();
  return r;
}

int32_t LDB_c::SelectLanguage(const String& code) {
  // Selecting the current language again keeps the loaded texts and emits no signal.
  if (code == m_CurrentLanguage.m_Code) return 0;
  // Copied now, because the assignment below overwrites it before the signal is emitted.
  const String oldCode = m_CurrentLanguage.m_Code;
  auto it = m_Languages.find(code);
  if (it != m_Languages.end()) {
    m_CurrentLanguage = it->second;
    // The records belong to the old language. The next look-up finds no text blocks and loads the
    // new ones; record and formatter pointers fetched before are invalid from here.
    UnloadTexts();
    // Initialise reads this value to select the language.
    DistributedValue_c::SetDValue("Language", Variant(code));
    m_SignalLanguageChanged.Emit(code, oldCode);
    return 0;
  }
  // With a connection, a code absent from the list is accepted: the entry uses the code for its
  // names as well.
  if (m_bConnected) {
    LanguageEntry entry;
    entry.m_Code = entry.m_Name = entry.m_DisplayName = code;
    m_CurrentLanguage = entry;
    m_SignalLanguageChanged.Emit(code, oldCode);
    return 0;
  }
  dbPrintError("LDB", "Could not find language with code %s.\n", code.GetCString());
  return e_LDBUnknownLanguage;
}

int32_t LDB_c::LoadAllCategories() {
  if (m_bConnected) {
    int32_t result = 0;
    m_TextBlocks.reserve(m_ServerCategories.size());
    for (uint32_t category : m_ServerCategories)
      if (!TDBserverRequest(category)) result = e_LDBServerFailed;
    // A failed request can leave the stream out of step, so the connection is opened anew. The
    // failure is still returned, even if the new connection succeeds.
    if (result == e_LDBServerFailed) {
      TextServer()->Close();
      m_bConnected = false;
      ConnectTextServer();
    }
    return result;
  }
  int32_t result = 0;
  m_TextBlocks.reserve(m_CurrentLanguage.m_CategoryInstances.size());
  for (const auto& [category, instance] : m_CurrentLanguage.m_CategoryInstances) {
    // A failing category does not stop the others; the last error is the one returned.
    const int32_t r = LoadCategory(category);
    if (r != 0) result = r;
  }
  return result;
}

// Equal ids ask for one text, different ids for a random one from the range. The result is never
// null: a miss gives the empty record or, with a server, an error record. Passing 'missing'
// reports the miss through the flag instead of through ReportMissingText. The pointer stays valid
// until the texts are unloaded or the record is overwritten.
LDBString_t* LDB_c::Lookup(uint32_t category, uint32_t firstId, uint32_t lastId, const char** outText, uint32_t flags,
                           const String& key, const char* token, bool* missing) {
  CodeNameScope_c codeName(e_CodeName_LDB);
  LDBString_t* empty = &EmptyRecord();
  if (missing) *missing = false;
  // Folded categories have their texts in the common category, so error messages name that
  // category too.
  if (Contains(m_CurrentLanguage.m_FoldedCategories, category)) category = k_nCommonCategory;

  if (m_bConnected && firstId == lastId) {
    const uint32_t id = firstId;
    // Set before the search, because the result's text is compared with it below.
    s_LastError = String::Formatted("Error text not found in DB (%u:%u)", category, id);
    LDBString_t* result = empty;
    auto it = m_Texts.find({category, id});
    if (it != m_Texts.end()) {
      result = &it->second;
    } else if (m_LoadedCategories.count(category) == 0) {
      // Requested just while the category is not loaded as a whole. The answer arrives in m_Texts,
      // hence the second search.
      RequestString(category, id);
      it = m_Texts.find({category, id});
      if (it != m_Texts.end()) result = &it->second;
    } else {
      s_ErrorText = s_LastError;
      s_ErrorRecord = LDBString_t();
      // Points into s_ErrorText, which therefore has to be filled first.
      s_ErrorRecord.m_pText = s_ErrorText.GetBuffer();
      s_ErrorRecord.m_nLength = static_cast<uint32_t>(s_ErrorText.GetLength());
      s_ErrorRecord.m_Format.SetString(s_ErrorText);
      result = &s_ErrorRecord;
    }
    if (outText) *outText = result->m_pText;
    // A record whose text is the error message itself counts as missing, for example "Error text
    // not found in DB (7:3)" for category 7, id 3.
    if (result != empty && result->GetStoredText() != s_LastError) {
      s_LastError.Clear();
      result->m_nFlags |= flags;
    } else if (missing) {
      *missing = true;
    } else if (s_LastError.CompareN("SOCKET_ERROR", 12) != 0) {
      // An error starting with SOCKET_ERROR means the connection failed, not that the text is
      // absent, so it is not reported here.
      ReportMissingText(category, id, token);
    }
    return result;
  }

  // Having no blocks is the sign that nothing is loaded, as after a language switch. Texts added
  // through AddText alone do not count.
  if (m_TextBlocks.empty()) LoadAllCategories();
  LDBString_t* record = nullptr;
  if (firstId == lastId) {
    auto it = m_Texts.find({category, firstId});
    if (it == m_Texts.end()) {
      s_LastError = String::Formatted("LDB: (%u:%u) not found", category, firstId);
      if (missing)
        *missing = true;
      else
        ReportMissingText(category, firstId, token);
      if (outText) *outText = s_EmptyText;
      return empty;
    }
    record = &it->second;
  } else {
    // Keys are ordered by category and then id, so the range is one contiguous run of the map. A
    // first id above the last gives an empty list and ends as a miss.
    std::vector<LDBString_t*> records;
    if (firstId <= lastId)
      for (auto it = m_Texts.lower_bound({category, firstId});
           it != m_Texts.end() && it->first <= TextKey_t(category, lastId); ++it)
        records.push_back(&it->second);
    if (records.empty()) {
      s_LastError = String::Formatted("LDB: (%u:%u-%u) not found\n", category, firstId, lastId);
      if (dbShouldPrint(DB_DATAERROR, "LDB")) dbPrint(DB_DATAERROR, "LDB", "%s", s_LastError.GetCString());
      if (missing) *missing = true;
      if (outText) *outText = s_EmptyText;
      return empty;
    }
    // Chosen among the records present, not among the ids: three texts between 10 and 20 give an
    // index of 0 to 2.
    record = records[static_cast<size_t>(std::rand()) % records.size()];
  }
  // Enciphered texts are deciphered in place on the first look-up with a 20-character key. Without
  // one the record is returned as stored, with its formatter still empty.
  if (record->m_bEnciphered && key.GetLength() == 20) {
    Decipher(*record, key);
    // Must come before StripBrackets, which skips enciphered records, and it keeps a later look-up
    // from deciphering plain text again.
    record->m_bEnciphered = 0;
    StripBrackets(*record);
    record->m_Format.SetText(record->m_pText, record->m_nLength, record->GetTextLength());
  }
  if (outText) *outText = record->m_pText;
  // Flags add up over look-ups and stay until the record is replaced or unloaded.
  record->m_nFlags |= flags;
  return record;
}

void LDB_c::Decipher(LDBString_t& record, const String& key) {
  vkAssertMsg(key.GetLength() == 20, "sKey.length() == 20");
  uint8_t bytes[16];
  // The 20 key characters pack into 16 bytes, read as four little-endian words.
  KeyTextToBytes(key, bytes);
  uint32_t words[4];
  for (int i = 0; i < 4; ++i) words[i] = ByteOrder_n::ReadLE32(bytes + 4 * i);
  uint8_t* text = reinterpret_cast<uint8_t*>(record.m_pText);
  // Whole blocks inside the span only: a last partial block stays as stored.
  for (uint32_t offset = 0; text && record.m_nLength >= 8 && offset <= record.m_nLength - 8; offset += 8) {
    // A span of 20 bytes has blocks at offsets 0 and 8, and its last 4 bytes stay untouched. The
    // length check in the loop also keeps the unsigned subtraction from wrapping for spans under 8
    // bytes.
    uint32_t block[2] = {ByteOrder_n::ReadLE32(text + offset), ByteOrder_n::ReadLE32(text + offset + 4)};
    TeaDecipher(block, words);
    ByteOrder_n::WriteLE32(text + offset, block[0]);
    ByteOrder_n::WriteLE32(text + offset + 4, block[1]);
  }
}

// Removes bracketed parts and then the blanks at both ends, within the same buffer. Brackets do
// not nest: the first ']' ends the part, so "[a[b]c]" leaves "c". A '[' that is never closed
// removes the rest of the text.
void LDB_c::StripBrackets(LDBString_t& record) {
  if (!s_bStripBrackets || !record.m_bStripBrackets || record.m_bEnciphered || record.m_pText == nullptr) return;
  char* text = record.m_pText;
  const uint32_t length = record.GetTextLength();
  uint32_t kept = 0;
  bool inBracket = false;
  for (uint32_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c == '[') {
      inBracket = true;
    } else if (c == ']') {
      inBracket = false;
    } else if (!inBracket) {
      // 'kept' never passes 'i', so no character is overwritten before it has been read.
      text[kept++] = c;
    }
  }
  uint32_t first = 0;
  while (first < kept && text[first] == ' ') ++first;
  uint32_t end = kept;
  while (end > first && text[end - 1] == ' ') --end;
  // Source and target overlap, which memmove permits and memcpy does not.
  if (first > 0) std::memmove(text, text + first, end - first);
  const uint32_t newLength = end - first;
  // The terminator goes inside the span; a span without one keeps its length bound.
  if (newLength < record.m_nLength) text[newLength] = '\0';
  // From here the length leaves out the terminator: "[x] Hi" with a span of 7 ends as "Hi" with
  // length 2.
  record.m_nLength = newLength;
}

// Returns a reference to the formatter's string, which the next use of the record can change. The
// LDB_n functions copy it while they hold the lock.
const String& LDB_c::GetText(uint32_t category, uint32_t id, const char* token, bool* missing) {
  LDBString_t* record = Lookup(category, id, id, nullptr, 0, String(), token, missing);
  // Checked after the look-up, because a failed request reconnects and can set the flag itself.
  if (s_bTextServerDown) return EmptyRecord().m_Format.GetString();
  // Drops the position left by an earlier user of this shared formatter, so binding starts at
  // argument 1.
  record->m_Format.RestartArguments();
  record->m_Format.SetTagValue("name", m_NameTag);
  record->m_Format.SetTagValue("npcname", m_NpcNameTag);
  return record->m_Format.GetString();
}

// The text is neither copied nor owned: it has to be writable, since stripping works in place, and
// has to outlive the record. An existing record with the same key is replaced.
void LDB_c::AddText(uint32_t category, uint32_t id, char* text, uint32_t length, uint32_t flags, bool enciphered,
                    bool strip) {
  strip = strip || Contains(m_CurrentLanguage.m_StripCategories, category);
  LDBString_t& record = m_Texts[{category, id}];
  record.m_pText = text;
  record.m_nFlags = flags;
  record.m_nLength = length;
  record.m_bEnciphered = enciphered ? 1 : 0;
  record.m_bStripBrackets = strip ? 1 : 0;
  // Runs before the formatter is set, because it shortens m_nLength. For enciphered texts it does
  // nothing, and Lookup strips them after deciphering.
  StripBrackets(record);
  if (enciphered)
    record.m_Format.Clear();
  else
    record.m_Format.SetText(text, record.m_nLength, record.GetTextLength());
}

// Records point into the blocks, so both go together, and any pointer to a record or formatter is
// invalid afterwards. Clearing the loaded categories lets a connected database request their texts
// again.
void LDB_c::UnloadTexts() {
  m_Texts.clear();
  m_TextBlocks.clear();
  m_LoadedCategories.clear();
}

// Takes a number or a registered name. Null and empty text count as digits with the value 0, and
// so end in the error below.
uint32_t LDB_c::GetCategoryId(const char* text) {
  const char* p = text ? text : "";
  bool digits = true;
  for (const char* q = p; *q; ++q)
    if (*q < '0' || *q > '9') digits = false;
  uint32_t category = 0;
  if (digits) {
    uint64_t value = 0;
    // Limiting at each step keeps the 64-bit product from overflowing: "99999999999" gives
    // 2147483647.
    for (const char* q = p; *q; ++q) value = std::min<uint64_t>(value * 10 + uint64_t(*q - '0'), 0x7FFFFFFF);
    category = static_cast<uint32_t>(value);
  } else {
    category = m_CategoryNames[String(p)];  // an unknown name stays with the value 0
  }
  // 0 stands for "not found", so the text "0" is reported as well.
  if (category == 0) {
    s_LastError = String::Formatted("LDB: category %s not found\n", p);
    if (dbShouldPrint(DB_ERROR, "LDB")) dbPrint(DB_ERROR, "LDB", "%s", s_LastError.GetCString());
  }
  return category;
}

int32_t LDB_c::Connect(const String& host, uint16_t port, bool unloadTexts) {
  // An open connection is closed first, even if the new attempt then fails.
  if (m_bConnected) {
    TextServer()->Close();
    m_bConnected = false;
  }
  switch (TextServer()->Connect(host, port)) {
    case LDBTextServer_c::e_Connected:
      // Unloading waits for success, so a failed attempt keeps the texts already present.
      if (unloadTexts) UnloadTexts();
      m_bConnected = true;
      s_bTextServerDown = false;
      return 0;
    case LDBTextServer_c::e_HostNotFound:
      // An unknown host leaves the server-down flag as it was; other failures set it, and GetText
      // then returns empty texts.
      return -1;
    default:
      s_bTextServerDown = true;
      return -1;
  }
}

void LDB_c::Disconnect(bool unloadTexts) {
  if (m_bConnected) {
    TextServer()->Close();
    m_bConnected = false;
  }
  if (unloadTexts) UnloadTexts();
}

bool LDB_c::ConnectTextServer() {
  const String host(UniversalConfig::GetString("TDBServerHostname", "").c_str());
  const int port = UniversalConfig::GetInt("TDBServerPort", LDB_n::k_nTextServerPort);
  // A configured port outside 1 to 65535 becomes 0; 70000, for example, is not cut down to 4464.
  const uint16_t validPort = port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
  const int32_t first = Connect(host, validPort, false);
  if (first != -1) return true;
  // The second attempt goes to the fallback host. Neither attempt unloads texts, so those already
  // loaded survive a reconnect.
  return Connect(LDB_n::k_pTextServerFallbackHost, s_nFallbackPort, false) == 0;
}

void LDB_c::RequestString(uint32_t category, uint32_t id) {
  if (TextServer()->RequestString(*this, category, id)) return;
  // The stream is out of step: start a new connection.
  TextServer()->Close();
  // Cleared before reconnecting, because Connect would otherwise close the server a second time.
  // The text is not requested again here; a later look-up does that.
  m_bConnected = false;
  ConnectTextServer();
}

bool LDB_c::TDBserverRequest(uint32_t category) { return TextServer()->RequestCategory(*this, category); }

// ---- LDB_n, the locked entry points ----

namespace LDB_n {

// Callers can hold this across several calls, which is needed while they use a record or formatter
// pointer that another thread could change or unload.
ScopedLock::ScopedLock() { s_Lock.lock(); }
ScopedLock::~ScopedLock() { s_Lock.unlock(); }

namespace {
LDB_c& Db() { return LDB_c::GetInstance(); }
}  // namespace

int32_t Initialise(bool connectServer, const String& basePath) {
  ScopedLock lock;
  return Db().Initialise(connectServer, basePath);
}

int32_t SetTextLanguage(const String& code) {
  ScopedLock lock;
  return Db().SelectLanguage(code);
}

void Shutdown() {
  ScopedLock lock;
  // Db() would create an instance just to destroy it.
  if (!LDB_c::HasInstance()) return;
  Db().UnloadTexts();
  LDB_c::DestroyInstance();
}

String GetText(uint32_t category, uint32_t id) {
  ScopedLock lock;
  // The returned copy is made before the lock is released, so the caller's string does not depend
  // on the record.
  return Db().GetText(category, id, nullptr, nullptr);
}

String GetTextByToken(uint32_t category, const char* token) {
  ScopedLock lock;
  return Db().GetText(category, HashToken(token), token, nullptr);
}

String GetTextByCategoryName(const char* categoryName, const char* token) {
  ScopedLock lock;
  // An unknown name gives category 0, and the look-up goes on with it and ends as a miss unless
  // that category holds the text.
  const uint32_t category = Db().GetCategoryId(categoryName);
  return Db().GetText(category, HashToken(token), token, nullptr);
}

String GetTextOrMissing(uint32_t category, uint32_t id, bool* missing) {
  ScopedLock lock;
  // Cleared so that an error found afterwards comes from this call.
  s_LastError.Clear();
  return Db().GetText(category, id, "", missing);
}

String GetTextByTokenOrMissing(uint32_t category, const char* token, bool* missing) {
  ScopedLock lock;
  s_LastError.Clear();
  return Db().GetText(category, HashToken(token), token, missing);
}

String GetTextOrDefault(uint32_t category, uint32_t id, const char* defaultText) {
  ScopedLock lock;
  bool missing = false;
  String text = Db().GetText(category, id, "", &missing);
  // The default replaces a missing text, not one that exists and is empty.
  return missing ? String(defaultText) : text;
}

String GetCommonText(uint32_t id) { return GetText(LDB_c::k_nCommonCategory, id); }

String GetCommonTextByToken(const char* token) { return GetTextByToken(LDB_c::k_nCommonCategory, token); }

namespace {
String RawText(LDBString_t* record) {
  // A miss returns the error message in place of a text, so callers see what was asked for.
  if (record == &EmptyRecord() || record->m_pText == nullptr) return s_LastError;
  return record->GetStoredText();
}
}  // namespace

String GetRawText(uint32_t category, uint32_t id) {
  ScopedLock lock;
  return RawText(Db().Lookup(category, id, id, nullptr, 0, String(), nullptr, nullptr));
}

String GetRawTextByToken(uint32_t category, const char* token) {
  ScopedLock lock;
  const uint32_t id = HashToken(token);
  return RawText(Db().Lookup(category, id, id, nullptr, 0, String(), token, nullptr));
}

String GetRawTextInRange(uint32_t category, uint32_t firstId, uint32_t lastId, bool* missing) {
  ScopedLock lock;
  s_LastError.Clear();
  // Unlike GetRawText, a miss gives an empty string here; the reason stays in the last error.
  return Db().Lookup(category, firstId, lastId, nullptr, 0, String(), nullptr, missing)->GetStoredText();
}

// Hold a ScopedLock for as long as the record is used: the lock taken here ends with the call, and
// a language switch frees the record. The flags are added to those already on the record.
LDBString_t* GetRecord(uint32_t category, uint32_t id, uint32_t flags, const String& key) {
  ScopedLock lock;
  return Db().Lookup(category, id, id, nullptr, flags, key, nullptr, nullptr);
}

LDBString_t* GetRecordByToken(uint32_t category, const char* token, uint32_t flags, const String& key) {
  ScopedLock lock;
  const uint32_t id = HashToken(token);
  return Db().Lookup(category, id, id, nullptr, flags, key, token, nullptr);
}

// The formatter belongs to the record and is shared by its users, so hold a ScopedLock from this
// call until the text has been read. A miss returns the formatter of the empty or error record,
// not null.
LDBformat* GetFormat(uint32_t category, uint32_t id) {
  ScopedLock lock;
  LDBformat* format = &Db().Lookup(category, id, id, nullptr, 0, String(), nullptr, nullptr)->m_Format;
  format->RestartArguments();
  return format;
}

LDBformat* GetFormatByToken(uint32_t category, const char* token) {
  ScopedLock lock;
  const uint32_t id = HashToken(token);
  LDBformat* format = &Db().Lookup(category, id, id, nullptr, 0, String(), token, nullptr)->m_Format;
  format->RestartArguments();
  return format;
}

LDBformat* GetCommonFormatByToken(const char* token) { return GetFormatByToken(LDB_c::k_nCommonCategory, token); }

String FormatNameTags(const String& text) {
  ScopedLock lock;
  // One formatter serves all calls; the lock above keeps threads from mixing their texts in it.
  static LDBformat s_Format;
  s_Format.SetString(text);
  s_Format.SetTagValue("name", Db().m_NameTag);
  s_Format.SetTagValue("npcname", Db().m_NpcNameTag);
  return s_Format.GetString();
}

// A plain substring test: "{npcname}" matches, and so does a word like "rename".
bool TextMentionsName(const String& text) { return text.GetStdString().find("name") != std::string::npos; }

uint32_t GetCategoryId(const char* text) {
  ScopedLock lock;
  return Db().GetCategoryId(text);
}

void RegisterCategoryName(const char* name, uint32_t category) {
  ScopedLock lock;
  // Registering a name again replaces its category.
  Db().m_CategoryNames[String(name)] = category;
}

uint32_t GetCategoryFor(const String& a, const String& b) {
  ScopedLock lock;
  return Db().GetCategoryFor(a, b);
}

void AddServerCategory(uint32_t category) {
  ScopedLock lock;
  // Duplicates are kept, so a category added twice is requested twice. The list is read when all
  // categories are loaded over a connection, so add to it before that.
  Db().m_ServerCategories.push_back(category);
}

int32_t LoadLanguages() {
  ScopedLock lock;
  return Db().LoadLanguages();
}

LanguageEntry GetCurrentLanguage() {
  ScopedLock lock;
  // Returned as a copy, which a later language switch does not change.
  return Db().m_CurrentLanguage;
}

void SetTextServerDown() {
  ScopedLock lock;
  // While this is set GetText returns empty texts; raw texts are not affected. A successful
  // Connect clears it.
  s_bTextServerDown = true;
}

void ClearTextServerDown() {
  ScopedLock lock;
  s_bTextServerDown = false;
}

bool IsTextServerDown() {
  ScopedLock lock;
  return s_bTextServerDown;
}

// A null token hashes like the empty string.
uint32_t HashToken(const char* token) { return ElfHashString(token ? token : ""); }

void SetResourceAccess(LDBResourceAccess_c* resources) {
  ScopedLock lock;
  // Not owned: the object has to stay alive while it is installed. Initialise reads it, so install
  // it before that call.
  s_pResources = resources;
}

void SetTextServer(LDBTextServer_c* server) {
  ScopedLock lock;
  // Null brings back the socket client. The connection state is not touched, so change servers
  // while disconnected: later requests and Close go to whichever server is installed at that
  // moment.
  s_pTextServer = server;
}

void SetTextServerFallbackPort(uint16_t port) {
  ScopedLock lock;
  s_nFallbackPort = port;
}

LDBResourceAccess_c* GetResourceAccess() {
  ScopedLock lock;
  return s_pResources;
}

}  // namespace LDB_n
