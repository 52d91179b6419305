// Applies arbitrary bytes as a difference to a small index: a refused stream
// leaves the table as it was, an accepted one leaves it strictly ascending.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBHashIndex.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreUtils/ByteOrder.h"

namespace {
void Put(IOBuffer& b, uint32_t v) {
  uint8_t bytes[4];
  ByteOrder_n::WriteLE32(bytes, v);
  b.Write(bytes, 4);
}

// Types 5 and 8 with instances 1, 2 and 1.
void Base(RDBHashIndex_c& index) {
  IOBuffer b;
  Put(b, 0x49484452);
  Put(b, 2);
  // The 3 equals the records written below (2 + 1), and the 2 after it the number of groups.
  Put(b, 3);
  Put(b, 2);
  const uint32_t groups[][3] = {{5, 2, 1}, {8, 1, 1}};
  for (const auto& g : groups) {
    Put(b, g[0]);
    Put(b, g[1]);
    for (uint32_t i = 0; i < g[1]; ++i) {
      // Bytes left unset stay zero. The second record of group 5 gets 2 in byte 0 and 6 in byte
      // 12, so the records differ from each other.
      uint8_t rec[29] = {};
      rec[0] = uint8_t(g[2] + i);
      rec[12] = uint8_t(g[0] + i);
      b.Write(rec, sizeof rec);
    }
  }
  b.Seek(0, 0);
  if (!index.Read(b)) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RDBHashIndex_c index;
  Base(index);
  IOBuffer before;
  // Taken before the difference is applied, as the reference a refused stream is compared with.
  index.Write(before);
  IOBuffer in;
  in.Write(data, uint32_t(size));
  in.Seek(0, 0);
  const bool applied = index.ApplyDiff(in);
  IOBuffer after;
  index.Write(after);
  // Sizes are compared first, so memcmp runs only on images of equal length.
  if (!applied &&
      (after.GetSize() != before.GetSize() || memcmp(after.GetData(), before.GetData(), size_t(after.GetSize())) != 0))
    abort();
  for (uint32_t i = 0; i < index.GetNoOfEntries(); ++i) {
    const RDBHashEntry_t* e = index.GetEntryAt(i);
    if (e->m_nType == 0 || (e->m_nFlags & RDBHASHENTRYFLAG_Deleted)) abort();
    if (i > 0) {
      const RDBHashEntry_t* p = index.GetEntryAt(i - 1);
      // Equal keys fail too: 5/2 after 5/2 aborts, while 8/1 after 5/2 passes because the type
      // rises.
      if (p->m_nType > e->m_nType || (p->m_nType == e->m_nType && p->m_nInstance >= e->m_nInstance)) abort();
    }
  }
  return 0;
}
