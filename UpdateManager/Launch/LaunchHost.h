#pragma once
// What the game launch and the start-up checks ask of the rest of the program:
// message boxes with their answer policy, the installed-file list, file digests,
// the preference files, the clock, sleeps and the process's end. Tests derive
// fakes; LaunchServices_c answers with the program's own parts.

#include <cstdint>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreString/String.h"

class LaunchHost_i {
 public:
  virtual ~LaunchHost_i() = default;

  virtual void ShowMessageBox(const String& cText, const String& cCaption, uint32_t nFlags) = 0;
  // A Yes/No question; true for Yes.
  virtual bool AskYesNo(const String& cText, const String& cCaption, uint32_t nFlags) = 0;
  // The server digest of an installed program file; false when the name is not listed.
  virtual bool FindClientFile(const String& cName, MD5Digest_t& o_cDigest) = 0;
  // 32 lower-case hexadecimal digits, or empty when the file cannot be read.
  virtual String GetFileHash(const String& cPath) = 0;
  virtual void SavePreferences() = 0;
  // Seconds since 1970.
  virtual int64_t GetTimeSeconds() = 0;
  virtual void SleepMs(int32_t nMs) = 0;
  // Ends the process at once with the code (logs flushed, no static destructors).
  virtual void ExitProcess(int nCode) = 0;

  // The resource-database validation at start-up.
  virtual bool IsIndexLost() = 0;      // the local database's flag 0x1000
  virtual int32_t ReadRunState() = 0;  // status.bin: 0, 2, 3 or 4
  virtual void DeleteRunState() = 0;
  virtual void SetQuickScan(bool bQuick) = 0;
  virtual void RequestValidateRDB(bool bCompact) = 0;
};
