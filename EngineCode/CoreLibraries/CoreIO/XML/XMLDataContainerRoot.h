#pragma once
// The container tree of a whole XML data file, and the process-wide sharing of
// such trees. Load looks an interface file up under "Gui/Custom/" before
// "Gui/Default/" (or takes the name as given), loads it through BXMLDocument
// with its ".bxml" cache and keeps the root in a cache keyed by the normalised,
// lower-cased name, so later loads of that name return the same tree. A use
// list orders the cached roots by last use; an optional timer drops the roots
// nobody else holds. The global template table serves every container.
//
// The cache, the use list and the global templates have no lock: loads, expiry
// (on the event timers' thread) and template changes happen on one thread.

#include <cstdint>

#include "CoreIO/XML/XMLDataContainer.h"

enum XMLLoadFlags_e : int {
  XMLLOAD_ExactName = 0x1,  // take the name as given instead of under the interface folders
  XMLLOAD_NoCache = 0x2,    // load afresh; neither looked up in nor entered into the cache
};

class XMLDataContainerRoot : public XMLDataContainer {
 public:
  static constexpr int64_t k_nExpiryPeriodUs = 10000000;
  static constexpr uint64_t k_nMaxAgeUs = 300000000;
  // The age protects roots only while the cache holds at most this many.
  static constexpr size_t k_nProtectedCacheSize = 30;

  struct FromText_s {};

  // Loads the file; a file that does not load gives an empty root (and a log line).
  explicit XMLDataContainerRoot(const String& cFileName);
  // Parses an XML text held in memory.
  XMLDataContainerRoot(FromText_s, const String& cText);
  // From one record of a document (null: its first root).
  XMLDataContainerRoot(const BXMLDocument& cDocument, const BXMLNode* pRecord);
  ~XMLDataContainerRoot() override;

  // The cached root of the name (see XMLLoadFlags_e); never none: a file that cannot
  // be loaded yields an empty root, cached like any other.
  static Ptr_c<XMLDataContainerRoot> Load(const String& cName, int nFlags);
  // A new root, not cached.
  static Ptr_c<XMLDataContainerRoot> LoadGuiFile(const String& cName, int nFlags);
  // The cache key: separators normalised to single '\', lower-cased.
  static String MakeCacheKey(const String& cName);

  // Puts the root at the newest end of the use list / takes it out of the list.
  void Touch();
  void Unlink();
  // Out of the use list and out of the cache.
  void RemoveFromCache();

  static void StartCacheExpiry();
  static void StopCacheExpiry();
  // Drops the roots only the cache holds, oldest first, stopping at the first root used
  // within k_nMaxAgeUs while at most k_nProtectedCacheSize roots are cached.
  static void ExpireCache();
  static void ClearCache();
  static size_t GetCacheSize();

  // Adds the templates of a file (exact name, not cached) to the global table; keys
  // already present keep their container.
  static void AddGlobalTemplates(const String& cFileName);
  static void ClearGlobalTemplates();
  static void ResolveGlobalTemplates();
  // The global template of that name; when there is none, none if allowed, else a
  // shared empty container.
  static Ptr_c<XMLDataContainer> FindGlobalTemplate(const String& cName, bool bAllowNone);

  // The clock of the use list in microseconds (default: the event timers' process
  // clock). Tests only; null restores the default.
  using Clock_t = uint64_t (*)();
  static void SetClock(Clock_t fnClock);
  static uint64_t GetNowUs();

 private:
  void InitFromDocument(const BXMLDocument& cDocument, const BXMLNode* pRecord);
};
