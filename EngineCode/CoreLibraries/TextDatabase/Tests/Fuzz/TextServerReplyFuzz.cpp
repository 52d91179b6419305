// Text-server replies: the first byte picks a string reply or a category reply
// (u32 count, then the compressed data); the rest is the reply's bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "CoreDebug/Assert.h"
#include "CoreIO/File/IOBuffer.h"
#include "TextDatabase/LDBTextServer.h"
#include "TextDatabase/ldbface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool s_Quiet = [] {
    SetAssertHandler([](const char*, const char*, int32_t, uint32_t) { return 1; });
    return true;
  }();
  (void)s_Quiet;
  if (size < 1) return 0;
  LDB_n::ScopedLock lock;
  LDB_c& db = LDB_c::GetInstance();
  if (data[0] & 1) {
    const uint32_t n = static_cast<uint32_t>(size - 1);
    std::unique_ptr<char[]> block(new char[n + 1]);
    if (n > 0) std::memcpy(block.get(), data + 1, n);
    block[n] = '\0';
    if (StoreStringReply(db, 7, 1, std::move(block), n)) LDB_n::GetText(7, 1);
  } else if (size >= 5) {
    const uint32_t count = uint32_t(data[1]) << 24 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 8 | data[4];
    IOBuffer buffer;
    buffer.Write(data + 5, static_cast<uint32_t>(size - 5));
    buffer.Seek(0, 0);
    if (StoreCategoryReply(db, 20, count, buffer) == nullptr) LDB_n::GetText(20, 1);
  }
  db.UnloadTexts();
  return 0;
}
