// Missing texts: each (category, id) is logged once per database object and, in a
// developer universe with a bug-report host set, reported as an "LDBError".
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>

#include "CoreCallstack/Callstack.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreDebugReport/HTTPSubmit.h"
#include "CoreIO/Config/UniversalConfig.h"
#include "CoreUtils/DistributedValue.h"
#include "TextDatabase/ldbface.h"

namespace {

std::optional<bool> s_DeveloperUniverse;  // test knob; unset: the configuration's answer

constexpr uint32_t k_nFileCap = 10000;
// The loop over the captured stack starts at this index, so the first three frames are left out; a
// capture of three frames or fewer gives an empty attachment.
constexpr int k_nSkippedFrames = 3;

}  // namespace

namespace LDB_n {

// Passing std::nullopt hands the decision back to UniversalConfig.
void SetDeveloperUniverseForTests(std::optional<bool> developer) {
  ScopedLock lock;
  s_DeveloperUniverse = developer;
}

}  // namespace LDB_n

void LDB_c::ReportMissingText(uint32_t category, uint32_t id, const char* token) {
  // insert reports false for a pair that is already in the set, so a repeat ends here. The pair is
  // recorded before the universe is checked: a miss first seen outside a developer universe is not
  // reported later either.
  if (!m_ReportedMisses.insert({category, id}).second) return;
  // The message is the current last error, so the caller has to set it before this call.
  const String& error = GetLastError();
  dbPrintError("LDB", "%s.\n", error.GetCString());
  const bool developer = s_DeveloperUniverse ? *s_DeveloperUniverse : UniversalConfig::IsDeveloperUniverse();
  if (!developer || GetBugReportServer().empty()) return;

  // Category 2 with id 5 gives the number 131077; the Category and Instance properties carry the
  // two parts separately.
  HTTPSubmit_c* report = HTTPSubmit_c::Create((category << 16) + id, nullptr, "LDBError", nullptr);
  report->AddProperty("Category", String::Formatted("%u", category).GetCString());
  report->AddProperty("Instance", String::Formatted("%u", id).GetCString());
  if (token != nullptr && *token != '\0') report->AddProperty("Token", token);
  report->AddProperty("Error", error.GetCString());
  if (LDBResourceAccess_c* resources = LDB_n::GetResourceAccess())
    report->AddProperty("DataSet",
                        (resources->GetRDBServerHost() + resources->GetRDBServerDataset() + "/").GetCString());
  for (const char* file : {"Version.txt", "log_client.txt", "CheckoutTime.txt", "Ostrevan.log", "ClientLog.txt",
                           "LocalConfig.xml", "RevisionPoint.txt"})
    report->AttachFile(file, k_nFileCap, nullptr, false);
  report->AttachFile("dxdiag.txt", UINT32_MAX, nullptr, false);
  report->AddProperty("Universe", UniversalConfig::GetString("UniverseAddr", "").c_str());
  if (DistributedValue_c::DoesVariableExist("Login_UserName")) {
    const String user = DistributedValue_c::GetDValue("Login_UserName").GetAsString();
    if (!user.IsEmpty()) report->AddProperty("LoginName", user.GetCString());
  }

  uintptr_t frames[vkCallstack_n::k_MaxFrames];
  const int count = vkCallstack_n::CaptureCallStack(frames, vkCallstack_n::k_MaxFrames, true);
  std::string stack;
  // A line takes 17 bytes, 16 hex digits and a newline, so 20 per frame avoids regrowth. A
  // negative count is taken as 0, since the cast would turn it into a huge size.
  stack.reserve(static_cast<size_t>(count > 0 ? count : 0) * 20);
  for (int i = k_nSkippedFrames; i < count; ++i) {
    char line[24];
    snprintf(line, sizeof line, "%016" PRIxPTR "\n", frames[i]);
    stack += line;
  }
  report->AttachMemory(stack.data(), static_cast<uint32_t>(stack.size()), "RawCallstack.txt", false,
                       static_cast<uint32_t>(stack.size()), nullptr);
  report->SendInBackground();
}
