/*
 * Presents regions of a file as buffers. IOFileMapping opens the file and keeps a duplicated
 * handle and the mapping's size; MapRegion then cuts the request to that size, maps a view from an
 * aligned offset and attaches the requested bytes to an IOMapping. The IOMapping remembers the
 * view's real start and length, since its buffer may begin further inside, and unmaps exactly that
 * range later. Open has to succeed before MapRegion can.
 */
#include "CoreIO/File/IOMapping.h"

#include <algorithm>
#include <atomic>

#include "CoreMemoryManager/MemoryInfo.h"
#include "CoreMemoryManager/MemoryManager.h"
#include "Platform/Kernel/FileLayer.h"
#include "Platform/Kernel/FileMapping.h"

namespace {
// Zero means the granularity has not been read yet.
std::atomic<uint64_t> s_GranularityMask{0};
// Sum of the bytes Touch reads, so that the reads stay.
std::atomic<uint32_t> s_TouchSum{0};
constexpr uint32_t k_TouchPageSize = 4096;
}  // namespace

IOMapping::~IOMapping() { UnmapView(); }

void IOMapping::UnmapView() {
  if (!m_pView) return;
  // Unmapping needs the view's own start, not m_Data, which may point further inside it.
  vkKernel_n::FileUnmapView(m_pView, static_cast<size_t>(m_nViewSize));
  m_pView = nullptr;
  m_nViewSize = 0;
  IOBuffer::Reset(true);
}

void IOMapping::Reset(bool free) {
  if (m_pView)
    UnmapView();
  else
    IOBuffer::Reset(free);
}

bool IOMapping::Flush(IOFileMapping* mapping) {
  return mapping && m_pView && vkKernel_n::FileFlushView(m_pView, static_cast<size_t>(m_nViewSize));
}

bool IOMapping::Touch() {
  if (!m_Data || m_Size == 0) return true;
  if (!vkKernel_n::FilePrefaultView(m_Data, static_cast<size_t>(m_Size))) {
    // The request is a 32-bit count, so a 5 GiB region asks for UINT32_MAX bytes.
    MemoryManager_n::ReclaimMemory(static_cast<uint32_t>(std::min<uint64_t>(m_Size, UINT32_MAX)));
    return false;
  }
  uint32_t sum = 0;
  // Reads one byte per 4096: a region of 10000 bytes is read at 0, 4096 and 8192.
  for (uint64_t at = 0; at < m_Size; at += k_TouchPageSize) sum += m_Data[at];
  s_TouchSum.fetch_add(sum, std::memory_order_relaxed);
  return true;
}

void IOMapping::Unmap(IOFileMapping* mapping) {
  if (mapping) Reset(true);
}

uint64_t IOFileMapping::GetGranularityMask() {
  uint64_t mask = s_GranularityMask.load();
  if (!mask) {
    const uint32_t granularity = MemoryManager_n::GetAllocationGranularity();
    // Masking with the complement rounds down only for a power of two; a reported 0 becomes 65536,
    // mask 0xFFFF.
    mask = (granularity ? granularity : 65536) - 1;
    s_GranularityMask.store(mask);
  }
  return mask;
}

bool IOFileMapping::Open(const char* name, uint32_t flags, uint64_t maxSize) {
  Close();
  GetGranularityMask();
  if (!m_File.Open(name, flags | IOFILEFLAG_Read)) return false;
  const bool writable = flags & IOFILEFLAG_Write;
  const uint64_t fileSize = m_File.GetSize();
  const uint64_t size = maxSize ? maxSize : fileSize;
  // A writable mapping larger than the file grows the file; a read-only one cannot.
  bool ok = !m_File.HasFailed() && size > 0 && (size <= fileSize || (writable && m_File.SetSize(size)));
  if (ok) {
    const int handle = m_File.ReleaseHandle();
    // The handle leaves m_File just long enough to be duplicated, then goes back, so m_File and
    // m_hMapping each close their own.
    m_hMapping = vkKernel_n::FileDuplicateHandle(handle);
    m_File.AttachHandle(handle, name, flags | IOFILEFLAG_Read);
    ok = m_hMapping >= 0;
  }
  if (!ok) {
    Close();
    return false;
  }
  m_nMappingSize = size;
  m_bWritable = writable;
  return true;
}

void IOFileMapping::Close() {
  if (m_hMapping >= 0) {
    vkKernel_n::FileClose(m_hMapping);
    m_hMapping = -1;
  }
  m_File.Close();
  m_nMappingSize = 0;
  m_bWritable = false;
}

bool IOFileMapping::MapRegion(IOMapping* target, uint64_t offset, uint64_t size) {
  if (!target || m_hMapping < 0) return false;
  // Emptied before the range checks, so a refused region also costs the target its old view.
  target->Reset(false);
  if (offset >= m_nMappingSize) return false;
  // Subtracting, rather than adding offset and size, cannot overflow because offset is already
  // below the mapping's size.
  if (size > m_nMappingSize - offset) size = m_nMappingSize - offset;
  if (size == 0) return false;
  // With a granularity of 65536, offset 70000 and size 100 give aligned 65536, a view of 4564
  // bytes, and data 4464 bytes into it.
  const uint64_t aligned = offset & ~GetGranularityMask();
  const uint64_t viewSize = offset + size - aligned;
  uint8_t* view = static_cast<uint8_t*>(vkKernel_n::FileMapView(m_hMapping, aligned, viewSize, m_bWritable));
  if (!view) return false;
  if (!target->AttachMemory(view + (offset - aligned), size, false)) {
    // The target does not know the view yet, so nothing else would unmap it.
    vkKernel_n::FileUnmapView(view, viewSize);
    return false;
  }
  target->SetFixedSize();
  target->m_pView = view;
  target->m_nViewSize = viewSize;
  return true;
}

IOMapping* IOFileMapping::NewMapping(uint64_t offset, uint64_t size) {
  IOMapping* mapping = new IOMapping;
  if (MapRegion(mapping, offset, size)) return mapping;
  delete mapping;
  return nullptr;
}

void IONotReallyMapping::Reset(bool free) {
  m_nRegionOffset = 0;
  IOBuffer::Reset(free);
}
