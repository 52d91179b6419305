/*
 * Turns the server's downloaded configuration into the live one, then fetches the banners it
 * points to. QueueServerConfiguration starts the download; OnLocalConfigDownloaded tests the file,
 * imports it into g_Config, applies its settings and reports the outcome. It also queues the feed,
 * whose notifier queues an image download for each accepted banner, and the image's notifier hands
 * the finished node to the sink. Meanwhile a banner waits in g_PendingBanners, found again by the
 * number that travels as the task's user data. Banner problems are logged and do not stop the run.
 */
#include "UpdateManager/PatchServer/ServerConfig.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string>

#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/Config/ConfigTree.h"
#include "CoreIO/XML/XMLDataContainerRoot.h"
#include "UpdateManager/Application/Stelvar.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/PatchServer/PatchServer.h"
#include "UpdateManager/PatchThread/PatchRunReport.h"
#include "UpdateManager/PatchThread/PatchThread.h"
#include "UpdateManager/Preferences/ConfigUtilities.h"

namespace {

// The configuration and the feed are small files the run's start waits for: each
// attempt has a total time.
constexpr uint32_t k_nConfigFlags =
    HTTPTASKFLAG_AbsoluteURL | HTTPTASKFLAG_NoCache | HTTPTASKFLAG_Backup | HTTPTASKFLAG_TimeLimited;
// Banners are beside the run: they hold none of its waits.
constexpr uint32_t k_nFeedFlags = HTTPTASKFLAG_AbsoluteURL | HTTPTASKFLAG_NoCache | HTTPTASKFLAG_NoRetry |
                                  HTTPTASKFLAG_NotCounted | HTTPTASKFLAG_TimeLimited;
constexpr uint32_t k_nImageFlags = HTTPTASKFLAG_AbsoluteURL | HTTPTASKFLAG_NoRetry | HTTPTASKFLAG_NotCounted;
// Largest bodies accepted: the configuration and the feed, and a banner image.
constexpr uint64_t k_nConfigSizeLimit = 4u << 20;
constexpr uint64_t k_nImageSizeLimit = 8u << 20;
constexpr int k_nDefaultMaxConnections = 5;
constexpr const char* k_pzFlashFolder = "Data/GUI/Default/Flash/";
constexpr const char* k_pzFeedFile = "Data/GUI/Default/Flash/Banners/BannerConfig.xml";

// Download manager's thread only.
std::map<int32_t, Ptr_c<BannerNode>> g_PendingBanners;
// Raised before use, so the first banner after a reset is number 1 and a null user data matches no
// banner.
int32_t g_nLastBannerId = 0;

// Atomic because it can be set from one thread while a notifier reads it on another. Null selects
// HandBannerToPatcher.
std::atomic<BannerSink_t> s_fnBannerSink{nullptr};

void HandBannerToPatcher(const Ptr_c<BannerNode>& pBanner) { PatchRunBanner(pBanner); }

bool StartsWithNoCase(const std::string& cText, const char* pzPrefix) {
  const size_t n = std::char_traits<char>::length(pzPrefix);
  if (cText.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    const char c = cText[i] >= 'A' && cText[i] <= 'Z' ? static_cast<char>(cText[i] - 'A' + 'a') : cText[i];
    if (c != pzPrefix[i]) return false;
  }
  return true;
}

bool IsWebURL(const String& cUrl) {
  return StartsWithNoCase(cUrl.GetStdString(), "http://") || StartsWithNoCase(cUrl.GetStdString(), "https://");
}

// The sanity test of a server configuration: it loads, and names both servers,
// the folder and the universe.
bool IsUsableConfiguration(const String& cPath) {
  // A scratch tree: a refused file must not leave any of its values in g_Config.
  cfg::ConfigTree_t cTree;
  if (!cTree.ImportXMLFileWithLocal(cPath.GetStdString())) return false;
  // A missing key reads as the empty default, so it is refused just like an empty element.
  for (const char* pzKey : {"Universe/Client/HttpPatchAddr", "Universe/Client/ControlHttpPatchAddr",
                            "Universe/Client/HttpPatchFolder", "Universe/Client/UniverseAddr"})
    if (cTree.GetValue(pzKey, std::string()).empty()) return false;
  return true;
}

void QueueBanner(const Ptr_c<XMLDataContainer>& pElement) {
  const String cImageURL = pElement->GetAttrString("ImageURL", false);
  String cName;
  // Both tests come before a number is taken, so a dropped banner leaves nothing in the map to
  // clean up.
  if (!GetBannerFileName(cImageURL, cName)) {
    dbPrint(DB_ERROR, "Patcher", "Banner dropped: its image name is not a plain file name (%s)\n",
            cImageURL.GetCString());
    return;
  }
  if (!IsWebURL(cImageURL)) {
    dbPrint(DB_ERROR, "Patcher", "Banner dropped: its image is not an http or https URL (%s)\n",
            cImageURL.GetCString());
    return;
  }
  Ptr_c<BannerNode> pBanner = Ptr_c<BannerNode>::Adopt(new BannerNode);
  const int32_t nId = ++g_nLastBannerId;
  // Entered before AddTask so that the image's notifier can find it. The map shares the node, so
  // the fields set below reach the notifier too.
  g_PendingBanners[nId] = pBanner;
  pBanner->m_sTargetURL = pElement->GetAttrString("TargetURL", false);
  pBanner->m_fDisplayTime = pElement->GetAttrFloat("DisplayTime", false, 0.0f);
  pBanner->m_sImagePath = String("Banners/") + cName;
  const String cTarget = g_InstallFolder + k_pzFlashFolder + pBanner->m_sImagePath;
  // The number itself travels in the pointer, so there is nothing to free; the notifier undoes the
  // two casts.
  void* pUserData = reinterpret_cast<void*>(static_cast<intptr_t>(nId));
  // A task that was not queued gets no notifier to remove the entry, so it is removed here.
  if (!HTTPManager_c::GetInstance().AddTask(cTarget, cImageURL, k_nImageFlags, pUserData, &OnBannerImageDownloaded, 0,
                                            k_nImageSizeLimit))
    g_PendingBanners.erase(nId);
}

}  // namespace

bool QueueServerConfiguration(void* pUserData, HTTPTaskNotifier_t fnNotifier) {
  return HTTPManager_c::GetInstance().AddTask(g_InstallFolder + "LocalConfig.xml", GetPatchURL() + "/LocalConfig.xml",
                                              k_nConfigFlags, pUserData, fnNotifier, 0, k_nConfigSizeLimit);
}

int OnLocalConfigDownloaded(HTTPTask_s* pTask) {
  if (pTask->IsTaskFailed()) {
    PatchRunFatal(e_FatalServerConfig);
    return HTTPTASKRESULT_Fail;
  }
  LogLocalConfig();
  const String cPath = g_InstallFolder + "LocalConfig.xml";
  // A refused file goes back to the previous one through the backup (result 2).
  if (!IsUsableConfiguration(cPath)) {
    dbPrint(DB_ERROR, "Patcher", "LocalConfig sanity check failed.\n");
    g_PatchThread.Report(e_OutcomeServerConfigFailed);
    PatchRunFatal(e_FatalServerConfig);
    return HTTPTASKRESULT_Fail;
  }
  // The same file is read a second time, now into the live tree, after the scratch tree has
  // accepted it.
  if (!g_Config.ImportXMLFileWithLocal(cPath.GetStdString())) {
    dbPrint(DB_ERROR, "Patcher", "Error loading LocalConfig into the config tree.\n");
    g_PatchThread.Report(e_OutcomeServerConfigFailed);
    PatchRunFatal(e_FatalServerConfig);
    return HTTPTASKRESULT_Fail;
  }
  const int nConnections = g_Config.GetInt("Universe/Client/HTTPMaxConnections", k_nDefaultMaxConnections);
  // Negative values become 0 before the cast: -3 would otherwise turn into 4294967293 and count as
  // a very high limit instead of a low one.
  HTTPManager_c::GetInstance().SetMaxConcurrentTransfers(static_cast<uint32_t>(std::max(nConnections, 0)));
  // Reports from now on go where the imported configuration says.
  ApplyBugReportHostSetting();
  // The result is ignored on purpose of the flow: without a feed the run goes on.
  StartBannerDownload();
  g_PatchThread.LoadBundleGroups();
  // Reported last, once the connection limit, the report host and the bundle groups are in place
  // for the steps that follow.
  g_PatchThread.Report(e_OutcomeServerConfigured);
  return HTTPTASKRESULT_Done;
}

// Call it after the import, because the feed's address is read from g_Config. False means either
// that no feed is named or that the task was not queued.
bool StartBannerDownload() {
  const String cFeedURL(g_Config.GetValue("Universe/Client/BannerFeedURL", std::string()));
  if (cFeedURL.IsEmpty()) return false;
  return HTTPManager_c::GetInstance().AddTask(g_InstallFolder + k_pzFeedFile, cFeedURL, k_nFeedFlags, nullptr,
                                              &OnBannerConfigDownloaded, 0, k_nConfigSizeLimit);
}

int OnBannerConfigDownloaded(HTTPTask_s* pTask) {
  if (pTask->IsTaskFailed()) {
    dbPrint(DB_ERROR, "Patcher", "Failed to download banner config XML.\n");
    return HTTPTASKRESULT_Fail;
  }
  const Ptr_c<XMLDataContainerRoot> pRoot =
      XMLDataContainerRoot::Load(g_InstallFolder + k_pzFeedFile, XMLLOAD_ExactName | XMLLOAD_NoCache);
  // A feed that cannot be loaded simply yields no banners.
  if (pRoot == nullptr) return HTTPTASKRESULT_Done;
  for (const Ptr_c<XMLDataContainer>& pChild : pRoot->m_cChildren)
    if (pChild != nullptr && pChild->m_sName.GetStdString() == "Banner") QueueBanner(pChild);
  return HTTPTASKRESULT_Done;
}

int OnBannerImageDownloaded(HTTPTask_s* pTask) {
  const int32_t nId = static_cast<int32_t>(reinterpret_cast<intptr_t>(pTask->m_pUserData));
  const auto it = g_PendingBanners.find(nId);
  if (it == g_PendingBanners.end()) return HTTPTASKRESULT_Done;
  if (!pTask->IsTaskFailed()) {
    // Loaded once, so the null test and the call see the same sink even if SetBannerSink runs in
    // between.
    BannerSink_t fnSink = s_fnBannerSink.load();
    (fnSink != nullptr ? fnSink : &HandBannerToPatcher)(it->second);
  } else {
    dbPrint(DB_ERROR, "Patcher", "Failed to download banner bitmap '%s' downloaded (%d)\n",
            it->second->m_sImagePath.GetCString(), static_cast<int>(pTask->m_nResponseCode));
  }
  // Done last, since both branches above still read the node through the iterator.
  g_PendingBanners.erase(it);
  return HTTPTASKRESULT_Done;
}

bool GetBannerFileName(const String& cImageURL, String& o_cName) {
  const std::string& cUrl = cImageURL.GetStdString();
  size_t nCut = cUrl.rfind('/');
  if (nCut == std::string::npos) nCut = cUrl.rfind('\\');
  const std::string cName = nCut == std::string::npos ? cUrl : cUrl.substr(nCut + 1);
  // Cleared before the tests so that a refusal leaves no stale name with the caller.
  o_cName = String();
  if (cName.empty() || cName == "." || cName == "..") return false;
  // The cast matters where char is signed: the byte 0xC3 would be -61 and be taken for a control
  // character.
  for (const char c : cName)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  o_cName = String(cName);
  return true;
}

void SetBannerSink(BannerSink_t fnSink) { s_fnBannerSink.store(fnSink); }

void ResetBannersForTests() {
  g_PendingBanners.clear();
  g_nLastBannerId = 0;
}

// Reads the map without a lock, so call it when no notifier can be running.
size_t GetPendingBannerCount() { return g_PendingBanners.size(); }
