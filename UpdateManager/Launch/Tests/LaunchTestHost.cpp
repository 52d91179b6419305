#include "UpdateManager/Launch/Tests/LaunchTestHost.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "CoreIO/File/IOFile.h"
#include "CoreIO/XML/XMLDataContainerRoot.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"

namespace launchtest {

void FakeHost_c::ShowMessageBox(const String& cText, const String& cCaption, uint32_t) {
  m_cMessages.push_back(cText.GetStdString() + "|" + cCaption.GetStdString());
}

bool FakeHost_c::AskYesNo(const String& cText, const String& cCaption, uint32_t) {
  m_cQuestions.push_back(cText.GetStdString() + "|" + cCaption.GetStdString());
  return m_bAnswer;
}

bool FakeHost_c::FindClientFile(const String& cName, MD5Digest_t& o_cDigest) {
  auto i = m_cListed.find(cName.GetStdString());
  return i != m_cListed.end() && o_cDigest.FromHexString(i->second.c_str());
}

String FakeHost_c::GetFileHash(const String& cPath) {
  MD5Digest_t cDigest;
  if (!MD5Digest_t::FromFile(cPath.GetCString(), cDigest)) return String();
  return cDigest.ToHexString();
}

// Counts calls, not time: a wait of 100 ms adds one and lasts 20 ms, which keeps retry loops
// short.
void FakeHost_c::SleepMs(int32_t nMs) {
  ++m_nSleeps;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(nMs, 20)));
}

std::string Md5OfFile(const std::string& path) {
  MD5Digest_t cDigest;
  return MD5Digest_t::FromFile(path.c_str(), cDigest) ? cDigest.ToHexString().GetStdString() : std::string();
}

InstallFolder_c::InstallFolder_c() {
  InitProcessDefaults();
  std::string folder = m_cDir.Str() + "/";
  folder.resize(IOFile::NormalizePath(folder.data()));
  g_InstallFolder = String(folder);
  IOFile::AddSearchPath(g_InstallFolder.GetCString());
  XMLDataContainerRoot::ClearCache();
  g_Config = cfg::ConfigTree_t();
  g_Config.SetValue("Universe/Client/ProcessIdPollMs", "20");
  g_Config.SetValue("Universe/Client/ProcessIdGraceMs", "100");
  g_Config.SetValue("Universe/Client/InstanceLockRetryMs", "1");
  setenv("VK_GAME_STANDIN_RECORD", Record().c_str(), 1);
}

// m_cDir is destroyed after this body, so the search paths and the XML cache are dropped before
// the folder goes.
InstallFolder_c::~InstallFolder_c() {
  unsetenv("VK_GAME_STANDIN_RECORD");
  g_InstanceLock.Release();
  IOFile::ClearSearchPaths();
  XMLDataContainerRoot::ClearCache();
  g_Config = cfg::ConfigTree_t();
  InitProcessDefaults();
}

std::string InstallFolder_c::AddStandIn(const std::string& name) {
  std::filesystem::copy_file(VK_GAME_STANDIN, File(name), std::filesystem::copy_options::overwrite_existing);
  // Installed files arrive without the execute bit; the launch adds it.
  std::filesystem::permissions(File(name), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return Md5OfFile(File(name));
}

std::vector<std::vector<std::string>> InstallFolder_c::Runs() const {
  std::vector<std::vector<std::string>> cRuns;
  std::istringstream in(testsupport::ReadFile(Record()));
  for (std::string line; std::getline(in, line);) {
    if (line == "run")
      cRuns.emplace_back();
    else if (!cRuns.empty())
      cRuns.back().push_back(line);
  }
  return cRuns;
}

// The file may be read while a program is still writing it, so the newest run counts only once its
// last line is "end". On timeout the runs found so far come back, so callers must check the size.
std::vector<std::vector<std::string>> InstallFolder_c::WaitForRuns(size_t count) const {
  for (int i = 0; i < 500; ++i) {
    const auto runs = Runs();
    if (runs.size() >= count && !runs.back().empty() && runs.back().back() == "end") return runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Runs();
}

// "arg 1 -dx11" gives number "1" and value "-dx11"; number 0 is left out. Only the first blank
// after the number splits, so a value keeps its own blanks.
std::vector<std::string> InstallFolder_c::Arguments(const std::vector<std::string>& cRun) {
  std::vector<std::string> cArgs;
  for (const std::string& line : cRun) {
    if (line.rfind("arg ", 0) != 0) continue;
    const size_t nBlank = line.find(' ', 4);
    if (line.substr(4, nBlank - 4) != "0") cArgs.push_back(line.substr(nBlank + 1));
  }
  return cArgs;
}

}  // namespace launchtest
