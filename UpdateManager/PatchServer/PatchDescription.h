#pragma once
// The first steps of a patch run: the patch description "PatchInfoClient.txt",
// the decision on a self-update, and the download and start of a new patcher.
// Every notifier runs on a completion thread of the download manager, one at a
// time, and has the download notifier form: 0 accepted, 1 retry, 2 failed (the
// notifier then runs once more with the failure status set).
//
// A new patcher's installer is started only when its file has exactly the
// published "PatcherSetupHash" digest, checked on arrival and again just before
// the start; only then is it made executable (mode 0755). A file that fails the
// check is never started and keeps no execute bit.

#include <cstddef>
#include <map>

#include "CoreString/String.h"

struct HTTPTask_s;

// Lines of at most this many bytes are read; the rest of a longer line is skipped.
constexpr size_t k_nPatchInfoLineBytes = 1023;

// Reads "key=value" lines into `io_cInfo` by assignment, so a later line with
// the same key wins; the map is not cleared first. A line is split at its first
// '='; neither part is trimmed. Lines without '=' are ignored; CR, LF and CR LF
// end lines; a NUL byte ends its line's text.
void ParsePatchInfo(const char* pData, size_t nSize, std::map<String, String>& io_cInfo);

// Queues "PatchInfoClient.txt" from the patch base URL (the patch thread's e_PatchThreadStart).
bool QueuePatchDescription();

int OnPatchInfoDownloaded(HTTPTask_s* pTask);
// True only when "PatcherSetupHash" is not empty and equals the digest of the
// install folder's "PatcherSetup.exe"; both digests are handed out.
bool CheckPatcherSetupHash(void* pUserData, String& o_cExpected, String& o_cActual);
int OnPatcherSetupDownloaded(HTTPTask_s* pTask);
// The server configuration is fetched again, then the new patcher is started.
void BeginPatcherSetupLaunch(void* pUserData);
int LaunchPatcherSetup(HTTPTask_s* pTask);
