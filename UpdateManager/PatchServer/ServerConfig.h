#pragma once
// The server's "LocalConfig.xml", which becomes the configuration of the rest
// of the run, and the banner feed that the interface rotates. All notifiers run
// on the download manager's completion threads, one at a time, and have the
// download notifier form (0, 1, 2).
//
// Banners: the feed names each banner's image by an absolute URL; the image is
// stored under "Banners/" by the URL's last path component, which must be a
// plain file name (not empty, ".", "..", and no '/', '\', NUL or control
// character), and only http and https images are fetched. Any other banner is
// dropped with a log line. The pending banners and their numbers belong to the
// notifiers, which run one at a time.

#include <cstdint>

#include "CoreHTTPManager/HTTPTask.h"
#include "CorePtr/Ptr.h"
#include "CoreString/String.h"

class BannerNode;

// Queues install folder + "LocalConfig.xml" from the patch base URL, keeping the
// previous file until the notifier has accepted the new one.
bool QueueServerConfiguration(void* pUserData, HTTPTaskNotifier_t fnNotifier);

int OnLocalConfigDownloaded(HTTPTask_s* pTask);

// Queues the feed from "Universe/Client/BannerFeedURL"; an empty value queues nothing.
bool StartBannerDownload();
int OnBannerConfigDownloaded(HTTPTask_s* pTask);
int OnBannerImageDownloaded(HTTPTask_s* pTask);

// The file name of a banner image: the part of the URL after its last '/', else
// after its last '\', else the whole URL. False (and `o_cName` empty) when that
// is not a plain file name.
bool GetBannerFileName(const String& cImageURL, String& o_cName);

// Where fetched banners go; null restores the patcher object.
using BannerSink_t = void (*)(const Ptr_c<BannerNode>& pBanner);
void SetBannerSink(BannerSink_t fnSink);

// Forgets the pending banners and restarts the numbering. Tests only, with the
// download manager stopped.
void ResetBannersForTests();
size_t GetPendingBannerCount();
