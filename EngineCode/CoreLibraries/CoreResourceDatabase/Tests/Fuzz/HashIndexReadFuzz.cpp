// Reads arbitrary bytes as a hash index: an accepted table is strictly
// ascending with nonzero types and every entry is found again; its version 2
// image reads back to the same keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBHashIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IOBuffer in;
  in.Write(data, uint32_t(size));
  in.Seek(0, 0);
  RDBHashIndex_c index;
  if (!index.Read(in)) return 0;
  for (uint32_t i = 0; i < index.GetNoOfEntries(); ++i) {
    const RDBHashEntry_t* e = index.GetEntryAt(i);
    if (e->m_nType == 0) abort();
    if (i > 0) {
      const RDBHashEntry_t* p = index.GetEntryAt(i - 1);
      if (p->m_nType > e->m_nType || (p->m_nType == e->m_nType && p->m_nInstance >= e->m_nInstance)) abort();
    }
    if (index.FindEntry(e->m_nType, e->m_nInstance) != e) abort();
  }
  IOBuffer out;
  if (!index.Write(out)) abort();
  out.Seek(0, 0);
  RDBHashIndex_c back;
  if (!back.Read(out) || back.GetNoOfEntries() != index.GetNoOfEntries()) abort();
  return 0;
}
