/*
 * Serves the bytes of one resource from a window of a local file or through the source that owns a
 * remote handle. Open asks the host, which passes the stream to its sources; OpenLocal or
 * OpenRemote then sets the window, and Read follows m_bLocal. The open calls begin with Close, so
 * no state of the previous resource survives except the identity.
 */
#include "CoreResourceDatabase/ResourceStream.h"

#include "CoreResourceDatabase/RDBSource.h"
#include "CoreResourceDatabase/ResourceHost.h"

ResourceStream_c::~ResourceStream_c() { Close(); }

uint32_t ResourceStream_c::Open(const ResourceID_t& id) {
  Close();
  m_Identity = id;
  ResourceHost_i* manager = ResourceHost_i::Get();
  if (manager == nullptr) return 0;
  manager->ApplyAlternateType(m_Identity);
  return static_cast<uint32_t>(manager->OpenStream(*this));
}

bool ResourceStream_c::OpenLocal(const char* fileName, uint64_t offset, uint64_t size, uint32_t openFlags) {
  Close();
  // The stream's own Close leaves the file open, so it is closed here before another is opened.
  IOFile::Close();
  if (!IOFile::Open(fileName, openFlags)) return false;
  m_nWindowOffset = offset;
  m_nWindowSize = size == k_nWholeFile ? IOFile::GetSize() : size;
  m_nPosition = 0;
  m_bLocal = true;
  return true;
}

void ResourceStream_c::OpenRemote(RDBSource_c* owner, uint32_t handle, uint64_t size) {
  Close();
  m_pOwner = owner;
  m_nRemoteHandle = handle;
  m_nWindowSize = size;
  m_nPosition = 0;
}

uint32_t ResourceStream_c::Read(void* dst, uint32_t count) {
  if (!m_bLocal) return m_pOwner ? m_pOwner->ReadStream(*this, dst, count) : 0;
  uint64_t n = count;
  // Seek may have moved past the end; returning here also keeps the subtraction below from
  // wrapping.
  if (m_nPosition >= m_nWindowSize) return 0;
  // With a window of 100 and the position at 90, a read of 20 is cut to 10.
  if (m_nPosition + n > m_nWindowSize) n = m_nWindowSize - m_nPosition;
  // Lengths that do not fit a positive int32_t, such as 0x80000000, read nothing.
  if (static_cast<int32_t>(n) <= 0) return 0;
  const uint64_t start = m_nWindowOffset + m_nPosition;
  // The loaded region is reused when it covers the whole range. A window at 1000 with position 90
  // and n 10 needs bytes 1090 to 1099.
  if (m_nMappedLength == 0 || start < m_nMappedStart || start + n > m_nMappedStart + m_nMappedLength) {
    if (MapRegion(&m_Mapping, start, n)) {
      m_nMappedStart = start;
      m_nMappedLength = n;
    } else {
      m_nMappedLength = 0;
    }
  }
  if (m_nMappedLength == 0) return 0;
  m_Mapping.Seek(static_cast<int64_t>(start - m_nMappedStart), 0);
  const uint32_t read = m_Mapping.Read(dst, static_cast<uint32_t>(n));
  m_nPosition += read;
  return read;
}

bool ResourceStream_c::Seek(int64_t offset, int origin) {
  int64_t base = 0;
  if (origin == 1) base = static_cast<int64_t>(m_nPosition);
  if (origin == 2) base = static_cast<int64_t>(m_nWindowSize);
  const int64_t position = base + offset;
  // There is no upper limit here, and an origin other than 1 or 2 counts from the start.
  m_nPosition = position < 0 ? 0 : static_cast<uint64_t>(position);
  if (m_bLocal) m_nMappedLength = 0;
  return true;
}

void ResourceStream_c::Close() {
  if (m_bLocal) {
    m_Mapping.Reset(true);
    m_nMappedStart = 0;
    m_nMappedLength = 0;
  } else if (m_nRemoteHandle != 0) {
    // The handle is cleared after this call, as the owner gets the stream itself and can still
    // read the handle from it.
    if (m_pOwner) m_pOwner->CloseStream(*this);
    m_nRemoteHandle = 0;
  }
  m_nWindowOffset = 0;
  m_nWindowSize = 0;
  m_nPosition = 0;
  m_bLocal = false;
  m_pOwner = nullptr;
}
