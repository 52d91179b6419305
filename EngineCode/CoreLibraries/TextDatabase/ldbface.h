#pragma once
// The text database: the localized texts of one current language, addressed by
// (u32 category, u32 id), where an id may be the ELF hash of a token and 100 is
// the common category. Categories load lazily from ".tdbc" files or the
// resource database, or come from a text server. A lookup that misses gives the
// empty text (and is logged once) unless the caller asks to be told.
//
// Threads: every LDB_n function runs under one recursive lock, and texts are
// handed out as copies made under it. Functions that hand out records or
// formatters (GetRecord*, GetFormat*) leave them valid only while the caller
// holds LDB_n::ScopedLock and until the next language switch or shutdown.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "CorePtr/Ptr.h"
#include "CoreSignals/Signal.h"
#include "CoreString/String.h"
#include "CoreUtils/PooledNodeAllocator.h"
#include "TextDatabase/LDBServices.h"
#include "TextDatabase/LDBformat.h"
#include "TextDatabase/LanguageEntry.h"

class FlagEntry;
class IOBuffer;

// One text: NUL-terminated UTF-8 inside its category's block (not owned), read
// no further than m_nLength bytes.
struct LDBString_t {
  LDBString_t() = default;
  // The copy's formatter parses a private copy of the text.
  LDBString_t(const LDBString_t& other);
  LDBString_t& operator=(const LDBString_t& other);

  // The stored text, up to its terminator or m_nLength bytes.
  String GetStoredText() const;
  uint32_t GetTextLength() const;

  char* m_pText = nullptr;
  uint32_t m_nFlags = 0;
  LDBformat m_Format;
  uint32_t m_nLength = 0;
  uint8_t m_bEnciphered = 0;
  uint8_t m_bStripBrackets = 0;
};

// Codes of the category loader (also the code in its failure message).
enum LDBLoadResult_e : int32_t {
  e_LDBLoaded = 0,
  e_LDBBadCategoryOrDigest = 2,
  e_LDBTruncated = 3,
  e_LDBNoMemory = 4,
  e_LDBBadEntry = 5,
  e_LDBVersion1 = 7,
  e_LDBNoHeader = 8,
  e_LDBNotLoaded = 30,
  e_LDBUnknownLanguage = 31,
  e_LDBFileUnreadable = 40,
  e_LDBServerFailed = 50,
};

class LDB_c {
 public:
  using TextKey_t = std::pair<uint32_t, uint32_t>;
  using TextMap_t = std::map<TextKey_t, LDBString_t, std::less<TextKey_t>,
                             PooledNodeAllocator<std::pair<const TextKey_t, LDBString_t>>>;

  static constexpr uint32_t k_nCommonCategory = 100;

  // Created on first use; the caller holds the lock.
  static LDB_c& GetInstance();
  static bool HasInstance();
  static void DestroyInstance();

  LDB_c();
  ~LDB_c();
  LDB_c(const LDB_c&) = delete;
  LDB_c& operator=(const LDB_c&) = delete;

  // Returns 0 or the last failure code of the loads.
  int32_t Initialise(bool connectServer, const String& basePath);
  int32_t SelectLanguage(const String& code);
  int32_t LoadAllCategories();
  LDBString_t* Lookup(uint32_t category, uint32_t firstId, uint32_t lastId, const char** outText, uint32_t flags,
                      const String& key, const char* token, bool* missing);
  const String& GetText(uint32_t category, uint32_t id, const char* token, bool* missing);
  void AddText(uint32_t category, uint32_t id, char* text, uint32_t length, uint32_t flags, bool enciphered,
               bool strip);
  void UnloadTexts();
  uint32_t GetCategoryId(const char* text);
  void ReportMissingText(uint32_t category, uint32_t id, const char* token);

  // Category and language files.
  int32_t LoadLanguages();
  int32_t LoadCategory(uint32_t category);
  int32_t ParseCategory(IOBuffer& buffer);
  uint32_t GetCategoryFor(String a, String b);

  // Text server: 0 connected, -1 when the host is unknown or the connection failed.
  int32_t Connect(const String& host, uint16_t port, bool unloadTexts);
  void Disconnect(bool unloadTexts);
  // The configured endpoint, else the fallback endpoint; false when neither answers.
  bool ConnectTextServer();
  void RequestString(uint32_t category, uint32_t id);
  bool TDBserverRequest(uint32_t category);

  // Blocks handed to the database are freed by UnloadTexts.
  void AddTextBlock(std::unique_ptr<char[]> block);
  void MarkCategoryLoaded(uint32_t category) { m_LoadedCategories.insert(category); }
  static void SetLastError(const String& text);
  static const String& GetLastError();

  Signal<void, const String&, const String&> m_SignalLanguageChanged;  // (new code, old code)
  std::set<TextKey_t> m_ReportedMisses;
  TextMap_t m_Texts;
  std::vector<uint32_t> m_ServerCategories;
  std::set<uint32_t> m_LoadedCategories;
  std::vector<std::unique_ptr<char[]>> m_TextBlocks;
  LanguageEntry m_CurrentLanguage;
  std::map<String, LanguageEntry> m_Languages;
  std::map<String, uint32_t> m_CategoryNames;
  String m_BasePath;
  Ptr_c<FlagEntry> m_NameTag;
  Ptr_c<FlagEntry> m_NpcNameTag;
  bool m_bConnected = false;

 private:
  static void Decipher(LDBString_t& record, const String& key);
  static void StripBrackets(LDBString_t& record);
  int32_t FetchAndParseResource(uint32_t category);
  int32_t ReadCategoryFile(const String& path, bool* read);
};

namespace LDB_n {

// A text's byte length and a category reply's size from the text server stay below these.
constexpr uint32_t g_maxStringLength = 65535;
constexpr uint32_t g_maxCategorySize = 30000000;
// The text server: port of the setting "TDBServerPort", and the endpoint tried when
// the configured one ("TDBServerHostname", empty by default) cannot be reached.
constexpr uint16_t k_nTextServerPort = 5010;
constexpr const char* k_pTextServerFallbackHost = "127.0.0.2";

// Holds the text database's recursive lock for its lifetime.
class ScopedLock {
 public:
  ScopedLock();
  ~ScopedLock();
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
};

int32_t Initialise(bool connectServer, const String& basePath);
int32_t SetTextLanguage(const String& code);
void Shutdown();

String GetText(uint32_t category, uint32_t id);
String GetTextByToken(uint32_t category, const char* token);
String GetTextByCategoryName(const char* categoryName, const char* token);
String GetTextOrMissing(uint32_t category, uint32_t id, bool* missing);
String GetTextByTokenOrMissing(uint32_t category, const char* token, bool* missing);
String GetTextOrDefault(uint32_t category, uint32_t id, const char* defaultText);
String GetCommonText(uint32_t id);
String GetCommonTextByToken(const char* token);
// The stored text, unformatted; for a miss the miss message.
String GetRawText(uint32_t category, uint32_t id);
String GetRawTextByToken(uint32_t category, const char* token);
String GetRawTextInRange(uint32_t category, uint32_t firstId, uint32_t lastId, bool* missing);
// Valid under ScopedLock only (see above).
LDBString_t* GetRecord(uint32_t category, uint32_t id, uint32_t flags, const String& key);
LDBString_t* GetRecordByToken(uint32_t category, const char* token, uint32_t flags, const String& key);
LDBformat* GetFormat(uint32_t category, uint32_t id);
LDBformat* GetFormatByToken(uint32_t category, const char* token);
LDBformat* GetCommonFormatByToken(const char* token);

String FormatNameTags(const String& text);
bool TextMentionsName(const String& text);
uint32_t GetCategoryId(const char* text);
void RegisterCategoryName(const char* name, uint32_t category);
uint32_t GetCategoryFor(const String& a, const String& b);
void AddServerCategory(uint32_t category);
int32_t LoadLanguages();
LanguageEntry GetCurrentLanguage();
void SetTextServerDown();
void ClearTextServerDown();
bool IsTextServerDown();
uint32_t HashToken(const char* token);

// The neighbours the database uses (not owned; null for none).
void SetResourceAccess(LDBResourceAccess_c* resources);
// Null: the socket client.
void SetTextServer(LDBTextServer_c* server);
// Test knobs: the fallback endpoint's port (5010); whether this is a developer
// universe (unset: the configuration's "IsDeveloperUniverse").
void SetTextServerFallbackPort(uint16_t port);
void SetDeveloperUniverseForTests(std::optional<bool> developer);
LDBResourceAccess_c* GetResourceAccess();

}  // namespace LDB_n
