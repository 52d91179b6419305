#include "UpdateManager/Preferences/ConfigUtilities.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "CoreDebug/DebugPrint.h"
#include "CoreDebug/LogFormat.h"
#include "CoreDebugReport/SecretMask.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/File/IOFile.h"

namespace {

constexpr size_t k_nLogPiece = 255;         // characters per logged piece, as a line reader of 256 bytes gives them
constexpr uint32_t k_nReadBlock = 1 << 20;  // the file is read in blocks; the digest is that of the whole

}  // namespace

void LogLocalConfig() {
  IOFile file;
  if (!file.Open("LocalConfig.xml", IOFILEFLAG_Read | IOFILEFLAG_Absolute)) {
    dbPrint(DB_WARNING, "LogLocalConfig", "Failed to open LocalConfig.xml");
    return;
  }
  std::string raw;
  std::vector<char> block(64 * 1024);
  for (;;) {
    const uint32_t count = file.Read(block.data(), uint32_t(block.size()));
    if (count == 0) break;
    raw.append(block.data(), count);
  }
  file.Close();
  // Masked as a whole: a value may straddle the pieces below.
  const std::string text = MaskSecretConfigValues(raw);
  dbPrint(DB_IMPORTANT, "LogLocalConfig", "LocalConfig.xml:");
  std::string piece;
  bool bPendingReturn = false;  // a '\r' that may start a "\r\n" (read as text)
  auto flush = [&] {
    if (!piece.empty()) dbPrint(DB_IMPORTANT, "LogLocalConfig", "%s", piece.c_str());
    piece.clear();
  };
  auto put = [&](char c) {
    piece += c;
    if (c == '\n' || piece.size() == k_nLogPiece) flush();
  };
  for (const char c : text) {
    if (bPendingReturn && c != '\n') put('\r');
    bPendingReturn = c == '\r';
    if (!bPendingReturn) put(c);
  }
  if (bPendingReturn) put('\r');
  flush();
}

String GetFileHash(const String& path) {
  IOFile file;
  if (!file.Open(path.GetCString(), IOFILEFLAG_Read | IOFILEFLAG_Absolute)) {
    LogFormat1(DB_WARNING, "GetFileHash", "GetFileHash, Failed to open %s", path.GetCString());
    return String();
  }
  const uint64_t size = file.GetSize();
  MD5Context_t context;
  std::vector<uint8_t> block(size_t(std::min<uint64_t>(size, k_nReadBlock)));
  uint64_t done = 0;
  while (done < size) {
    const uint32_t want = uint32_t(std::min<uint64_t>(size - done, block.size()));
    const uint32_t got = file.Read(block.data(), want);
    context.Update(block.data(), got);
    done += got;
    if (got < want) break;
  }
  file.Close();
  if (done != size) {
    LogFormat3(DB_ERROR, "GetFileHash", "GetFileHash, Failed to read %s (%d != %d)", path.GetCString(), done, size);
    return String();
  }
  return context.GetDigest().ToHexString();
}
