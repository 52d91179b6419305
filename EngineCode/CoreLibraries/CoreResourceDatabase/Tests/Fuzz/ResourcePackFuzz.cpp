// Delivers arbitrary bytes as a resource-pack download: the notifier answers
// done or retry, never walks past the body, and stores a member only with the
// bytes its entry wants (or a compressed form of them).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CoreHTTPManager/HTTPTask.h"
#include "CoreUtils/ByteOrder.h"
#include "PrepatchFuzzCommon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Compressed bodies that claim more than 1 MiB only make each run slow.
  if (size >= 8 && memcmp(data, "IOz", 3) == 0 && ByteOrder_n::ReadLE32(data + 4) > (1u << 20)) return 0;
  prepatchfuzz::Environment_s& env = prepatchfuzz::Environment();
  HTTPTask_s task;
  task.m_URL = "http://127.0.0.1/rdb/pack/00/fuzz";
  task.m_pUserData = env.m_pSource.get();
  if (size != 0 && task.Write(data, uint32_t(size)) != size) return 0;
  const int result = OnResourcePackDownloaded(&task);
  if (result != HTTPTASKRESULT_Done && result != HTTPTASKRESULT_Retry) abort();
  for (uint32_t i = 1; i <= 3; ++i) {
    const RDBLocation* l = env.m_pSource->FindLocation(ResourceID_t(prepatchfuzz::k_nType, i), nullptr, false);
    if (l == nullptr) abort();
    if (!l->IsStored() || (l->m_nFlags & RDBLOCATIONFLAG_OutOfDate)) continue;
    const std::string stored =
        testsupport::ReadFile(env.m_pSource->GetFolder().GetCString() + std::string("00.rdbdata"))
            .substr(l->m_nOffset, l->m_nSize);
    if (stored != prepatchfuzz::WantedBytes(i) && stored.rfind("IOz", 0) != 0) abort();
  }
  return 0;
}
