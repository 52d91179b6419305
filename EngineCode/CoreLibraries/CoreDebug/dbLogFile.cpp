/*
 * Owns the log file on disk and serialises its use with the printing lock. Opening closes what was
 * open before, remembers the name and fills slot 0, which writing then uses; reopening closes the
 * file and opens the remembered name again. The lock is recursive, so these functions can call one
 * another while holding it.
 */
#include "CoreDebug/dbLogFile.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "CoreDebug/dbPrintState.h"
#include "Platform/Kernel/FileLayer.h"

namespace {
// Guarded by the printing lock.
dbLogFile_c* s_Slots[k_dbLogFileSlots] = {};
std::string s_Name;
bool s_bOpen = false;
bool s_bSlotsCleared = false;
std::once_flag s_AtExitOnce;

void CloseAtExit() { dbCloseLogFiles(); }
}  // namespace

dbLogFile_c* dbLogFile_c::Open(const char* name) {
  int fd = vkKernel_n::FileOpen(name, vkKernel_n::e_FileWrite | vkKernel_n::e_FileAppend);
  if (fd == vkKernel_n::k_FileInvalidHandle) return nullptr;
  return new dbLogFile_c(fd, name);
}

dbLogFile_c::~dbLogFile_c() { vkKernel_n::FileClose(m_nFd); }

bool dbLogFile_c::Write(const char* data, size_t size) {
  // Writes in chunks of at most 1 GiB so that each length fits in 32 bits. A short write counts as
  // failure, and what was already written stays in the file.
  while (size > 0) {
    const uint32_t chunk = size > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(size);
    if (vkKernel_n::FileWrite(m_nFd, data, chunk) != static_cast<int64_t>(chunk)) return false;
    data += chunk;
    size -= chunk;
  }
  return true;
}

bool dbOpenLogFile(const char* name) {
  std::lock_guard<std::recursive_mutex> lock(dbGetPrintingLock());
  dbCloseLogFiles();
  if (name == nullptr) return false;
  s_Name = name;
  s_Slots[0] = dbLogFile_c::Open(name);
  s_bOpen = s_Slots[0] != nullptr;
  if (!s_bOpen) fprintf(stderr, "Unable to open log-file '%s'\n", name);
  // Registered once, however many logs are opened, and also when the open failed.
  std::call_once(s_AtExitOnce, [] { atexit(&CloseAtExit); });
  return s_bOpen;
}

void dbCloseLogFiles() {
  std::lock_guard<std::recursive_mutex> lock(dbGetPrintingLock());
  s_Name.clear();
  for (dbLogFile_c*& slot : s_Slots) {
    delete slot;
    slot = nullptr;
  }
  s_bOpen = false;
}

bool dbIsLogFileOpen() {
  std::lock_guard<std::recursive_mutex> lock(dbGetPrintingLock());
  return s_bOpen;
}

// The slot keeps ownership. The lock is released on return, so the pointer is good only until the
// log is next closed or reopened.
dbLogFile_c* dbGetLogFile() {
  std::lock_guard<std::recursive_mutex> lock(dbGetPrintingLock());
  return s_bOpen ? s_Slots[0] : nullptr;
}

void dbReopenLogFiles() {
  std::lock_guard<std::recursive_mutex> lock(dbGetPrintingLock());
  for (int i = 0; i < k_dbLogFileSlots; ++i) {
    if (s_Slots[i] == nullptr) continue;
    // Deleted directly and not through dbCloseLogFiles, which would clear the name needed to open
    // the file again.
    delete s_Slots[i];
    std::string name = i == 0 ? s_Name : i == 4 ? "dataerror." + s_Name : std::to_string(i) + "." + s_Name;
    s_Slots[i] = dbLogFile_c::Open(name.c_str());
  }
  s_bOpen = s_Slots[0] != nullptr;
}

bool dbInitLogFile(const char* name) {
  std::lock_guard<std::recursive_mutex> lock(dbGetPrintingLock());
  if (!s_bSlotsCleared) {
    for (dbLogFile_c*& slot : s_Slots) slot = nullptr;
    s_bSlotsCleared = true;
  }
  if (name == nullptr) return false;
  return dbOpenLogFile(name);
}

bool dbWriteLogFile(const char* data, size_t size) {
  std::lock_guard<std::recursive_mutex> lock(dbGetPrintingLock());
  // s_bOpen is true only while slot 0 holds a file, so it guards the pointer; with no log open the
  // result is false.
  return s_bOpen && s_Slots[0]->Write(data, size);
}
