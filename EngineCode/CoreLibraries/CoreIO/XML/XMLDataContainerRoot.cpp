/*
 * Loads XML files into root containers and shares them through a process-wide cache. A cached root
 * is both in a map, which owns it, and in a doubly linked use list with weak links, ordered from
 * oldest to newest use; code that changes one must change the other. Load moves a root to the
 * newest end, and ExpireCache walks from the oldest end dropping roots that nobody else holds. A
 * separate table of global templates serves as the last resort of template look-ups; it is filled
 * file by file and then resolved as a whole.
 */
#include "CoreIO/XML/XMLDataContainerRoot.h"

#include <map>
#include <string>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOFile.h"
#include "CoreIO/XML/BXMLDocument.h"
#include "CoreUtils/EventTimer.h"

namespace {

using Cache_t = std::map<String, Ptr_c<XMLDataContainerRoot>>;

// Process-wide state, made on first use and kept until the process ends (so that no
// exit-time destruction order can touch it after the pools are gone).
struct CacheState_s {
  Cache_t m_cCache;
  std::map<String, Ptr_c<XMLDataContainer>> m_cGlobalTemplates;
  // The ends of the use list.
  WeakPtr_c<XMLDataContainerRoot> m_pOldest;
  WeakPtr_c<XMLDataContainerRoot> m_pNewest;
  // When null, GetNowUs reads EventTimer instead.
  XMLDataContainerRoot::Clock_t m_fnClock = nullptr;
  EventTimer* m_pExpiryTimer = nullptr;
  SlotBase* m_pExpirySlot = nullptr;
  Ptr_c<XMLDataContainer> m_pEmpty;
};

CacheState_s& State() {
  static CacheState_s* s_pState = new CacheState_s;
  return *s_pState;
}

Cache_t& Cache() { return State().m_cCache; }
std::map<String, Ptr_c<XMLDataContainer>>& GlobalTemplates() { return State().m_cGlobalTemplates; }

void ExpireCacheSlot() { XMLDataContainerRoot::ExpireCache(); }

// Erases a key from the cache; a key that has vanished is reported.
void EraseCacheKey(const String& cKey) {
  // Erasing may drop the last reference to a root, so the callers here hold one of their own
  // during the call.
  Cache_t& s_cCache = Cache();
  auto i = s_cCache.find(cKey);
  vkAssert(i != s_cCache.end());
  if (i != s_cCache.end()) s_cCache.erase(i);
}

}  // namespace

// A failed load is logged and leaves the root empty, so callers get a container without name or
// children rather than an error.
XMLDataContainerRoot::XMLDataContainerRoot(const String& cFileName) {
  BXMLDocument cDocument(cFileName);
  const String& sResolved = cDocument.GetFileName().IsEmpty() ? cFileName : cDocument.GetFileName();
  if (cDocument.LoadFile(sResolved, BXMLLOAD_WriteBinary)) {
    InitFromDocument(cDocument, nullptr);
  } else {
    dbPrintError("XMLObject", "Failed to load XML file '%s'. xml error '%s'\n", cFileName.GetCString(),
                 cDocument.GetError().GetCString());
  }
}

XMLDataContainerRoot::XMLDataContainerRoot(FromText_s, const String& cText) {
  BXMLDocument cDocument;
  // Empty text is never parsed and takes the same path as a failed load.
  if (!cText.IsEmpty() &&
      cDocument.LoadBytes(reinterpret_cast<const uint8_t*>(cText.GetCString()), cText.GetSize(), 0)) {
    InitFromDocument(cDocument, nullptr);
  } else {
    dbPrintError("XMLObject", "Failed to load XML file \n");
  }
}

XMLDataContainerRoot::XMLDataContainerRoot(const BXMLDocument& cDocument, const BXMLNode* pRecord) {
  InitFromDocument(cDocument, pRecord);
}

XMLDataContainerRoot::~XMLDataContainerRoot() = default;

// A document without any root leaves this container empty.
void XMLDataContainerRoot::InitFromDocument(const BXMLDocument& cDocument, const BXMLNode* pRecord) {
  if (pRecord == nullptr) pRecord = cDocument.GetRoot(0);
  if (pRecord != nullptr) Init(cDocument, pRecord);
}

String XMLDataContainerRoot::MakeCacheKey(const String& cName) {
  std::string sKey = cName.GetStdString();
  sKey.push_back('\0');
  // The path is rewritten in place and the result is its new length, so the resize cuts off the
  // added terminator and any leftover tail.
  size_t n = IOFile::NormalizePath(sKey.data());
  sKey.resize(n);
  String s(sKey);
  // Names that differ only in case share one cache entry.
  s.ToLower();
  return s;
}

Ptr_c<XMLDataContainerRoot> XMLDataContainerRoot::Load(const String& cName, int nFlags) {
  // Such a root gets no key and never enters the use list, so each call makes a separate tree.
  if (nFlags & XMLLOAD_NoCache) return LoadGuiFile(cName, nFlags);
  String sKey = MakeCacheKey(cName);
  Cache_t& cCache = Cache();
  auto i = cCache.find(sKey);
  if (i != cCache.end()) {
    Ptr_c<XMLDataContainerRoot> pRoot = i->second;
    // Touch expects a root outside the list. For a list A, B, C, loading A leaves B, C and then
    // gives B, C, A. Without Unlink, the newest root would become its own neighbour and the expiry
    // walk could circle on it.
    pRoot->Unlink();
    pRoot->Touch();
    return pRoot;
  }
  Ptr_c<XMLDataContainerRoot> pRoot = LoadGuiFile(cName, nFlags);
  pRoot->m_sCacheKey = sKey;
  // Roots of failed loads are cached too, so the file is not tried again until its entry is
  // dropped.
  cCache[sKey] = pRoot;
  pRoot->Touch();
  return pRoot;
}

// Without XMLLOAD_ExactName a readable file under Gui/Custom/ takes precedence over the one of the
// same name under Gui/Default/.
Ptr_c<XMLDataContainerRoot> XMLDataContainerRoot::LoadGuiFile(const String& cName, int nFlags) {
  String sPath;
  if (nFlags & XMLLOAD_ExactName) {
    sPath = cName;
  } else {
    sPath = String("Gui/Default/") + cName;
    String sCustom = String("Gui/Custom/") + cName;
    if (IOFile::Exists(sCustom.GetCString(), IOFILEFLAG_Read)) sPath = sCustom;
  }
  return Ptr_c<XMLDataContainerRoot>::Adopt(new XMLDataContainerRoot(sPath));
}

// Appends this root at the newest end; in an empty list it becomes the oldest as well.
void XMLDataContainerRoot::Touch() {
  Ptr_c<XMLDataContainerRoot> pNewest = State().m_pNewest.Lock();
  m_pCacheOlder = pNewest;
  m_pCacheNewer = nullptr;
  if (pNewest)
    pNewest->m_pCacheNewer = this;
  else
    State().m_pOldest = this;
  State().m_pNewest = this;
  m_nLastUseTime = GetNowUs();
}

void XMLDataContainerRoot::Unlink() {
  Ptr_c<XMLDataContainerRoot> pNewer = m_pCacheNewer.Lock();
  Ptr_c<XMLDataContainerRoot> pOlder = m_pCacheOlder.Lock();
  // A root that is not in the list has no neighbours and is neither end: nothing changes.
  if (pNewer)
    pNewer->m_pCacheOlder = pOlder;
  else if (State().m_pNewest.Lock().Get() == this)
    State().m_pNewest = pOlder;
  if (pOlder)
    pOlder->m_pCacheNewer = pNewer;
  else if (State().m_pOldest.Lock().Get() == this)
    State().m_pOldest = pNewer;
  m_pCacheNewer = nullptr;
  m_pCacheOlder = nullptr;
  m_nLastUseTime = 0;
}

// The root must be in the cache, since EraseCacheKey asserts that its key exists.
void XMLDataContainerRoot::RemoveFromCache() {
  Ptr_c<XMLDataContainerRoot> pHold(this);  // the cache may hold the last reference
  Unlink();
  EraseCacheKey(m_sCacheKey);
}

// Repeated calls reuse the timer and its single connection, so ExpireCache is not connected twice.
void XMLDataContainerRoot::StartCacheExpiry() {
  if (State().m_pExpiryTimer == nullptr) State().m_pExpiryTimer = new EventTimer();
  if (State().m_pExpirySlot == nullptr) State().m_pExpirySlot = State().m_pExpiryTimer->Connect(&ExpireCacheSlot);
  State().m_pExpiryTimer->Start(k_nExpiryPeriodUs);
}

void XMLDataContainerRoot::StopCacheExpiry() {
  if (State().m_pExpiryTimer == nullptr) return;
  State().m_pExpiryTimer->Stop();
  if (State().m_pExpirySlot != nullptr) {
    State().m_pExpiryTimer->Disconnect(State().m_pExpirySlot, true);
    // Cleared so that the next StartCacheExpiry connects again; the timer itself is kept.
    State().m_pExpirySlot = nullptr;
  }
}

void XMLDataContainerRoot::ExpireCache() {
  uint64_t nNow = GetNowUs();
  // The test prevents an unsigned wrap while the clock is still below the maximum age. If that age
  // were 300, a time of 1000 would give a limit of 700: a root last used at 650 is old, one used
  // at 700 is still recent.
  uint64_t nLimit = nNow > k_nMaxAgeUs ? nNow - k_nMaxAgeUs : 0;
  // Decided once: an overfull cache loses every root only it holds, however recent.
  bool bProtectRecent = Cache().size() <= k_nProtectedCacheSize;
  Ptr_c<XMLDataContainerRoot> pRoot = State().m_pOldest.Lock();
  while (pRoot) {
    // The list is in order of use, so all roots after the first recent one are recent too.
    if (bProtectRecent && pRoot->m_nLastUseTime >= nLimit) return;
    // Taken before Unlink clears the link, or the walk would stop at the first root removed.
    Ptr_c<XMLDataContainerRoot> pNewer = pRoot->m_pCacheNewer.Lock();
    if (pRoot->GetPtrCount() == 2) {  // the cache and this walk
      pRoot->Unlink();
      EraseCacheKey(pRoot->m_sCacheKey);
    }
    pRoot = std::move(pNewer);
  }
}

// Roots still held elsewhere are dropped as well; they live on outside the cache. The loop ends
// because Unlink moves the oldest end forward each time.
void XMLDataContainerRoot::ClearCache() {
  while (Ptr_c<XMLDataContainerRoot> pRoot = State().m_pOldest.Lock()) {
    pRoot->Unlink();
    EraseCacheKey(pRoot->m_sCacheKey);
  }
}

size_t XMLDataContainerRoot::GetCacheSize() { return Cache().size(); }

void XMLDataContainerRoot::AddGlobalTemplates(const String& cFileName) {
  Ptr_c<XMLDataContainerRoot> pRoot = Load(cFileName, XMLLOAD_ExactName | XMLLOAD_NoCache);
  auto& cGlobal = GlobalTemplates();
  // The first file to define a key wins, as emplace leaves an existing entry alone. The table
  // keeps the templates alive after their root is released.
  for (const auto& t : pRoot->m_cTemplates) cGlobal.emplace(t.first, t.second);
}

void XMLDataContainerRoot::ClearGlobalTemplates() { GlobalTemplates().clear(); }

// Meant to run once the files are added, so that a template can find its source in a file added
// after its own.
void XMLDataContainerRoot::ResolveGlobalTemplates() {
  // A copy: resolving must not see the table change under it.
  std::vector<Ptr_c<XMLDataContainer>> cEntries;
  for (const auto& t : GlobalTemplates()) cEntries.push_back(t.second);
  for (const auto& p : cEntries) p->ResolveTemplates();
}

Ptr_c<XMLDataContainer> XMLDataContainerRoot::FindGlobalTemplate(const String& cName, bool bAllowNone) {
  auto& cGlobal = GlobalTemplates();
  auto i = cGlobal.find(cName);
  if (i != cGlobal.end()) return i->second;
  if (bAllowNone) return nullptr;
  Ptr_c<XMLDataContainer>& pEmpty = State().m_pEmpty;
  // One empty container is shared by all callers that do not accept null, so it must not be
  // modified.
  if (!pEmpty) pEmpty = Ptr_c<XMLDataContainer>::Adopt(new XMLDataContainer());
  return pEmpty;
}

void XMLDataContainerRoot::SetClock(Clock_t fnClock) { State().m_fnClock = fnClock; }

uint64_t XMLDataContainerRoot::GetNowUs() {
  if (State().m_fnClock) return State().m_fnClock();
  int64_t n = EventTimer::GetNowUs();
  // A negative reading would turn into a huge unsigned time, so it counts as 0.
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}
