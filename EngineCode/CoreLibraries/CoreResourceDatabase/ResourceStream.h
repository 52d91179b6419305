#pragma once
// A readable stream over one resource: a window of a local data file, read
// region by region into memory, or a stream its source serves remotely. The
// position is not limited to the window; Read clamps to it.

#include <cstdint>

#include "CoreIO/File/IOMapping.h"
#include "CoreIO/File/IONotReallyMappedFile.h"
#include "CoreUtils/ResourceID.h"

class RDBSource_c;

class ResourceStream_c : public IONotReallyMappedFile {
 public:
  static constexpr uint64_t k_nWholeFile = ~uint64_t(0);

  ResourceStream_c() = default;
  ~ResourceStream_c() override;
  ResourceStream_c(const ResourceStream_c&) = delete;
  ResourceStream_c& operator=(const ResourceStream_c&) = delete;

  // Asks the manager's enabled sources to open the resource; non-zero when one did.
  uint32_t Open(const ResourceID_t& id);
  // The window (offset, size) of the file; a size of k_nWholeFile means the file's size.
  bool OpenLocal(const char* fileName, uint64_t offset, uint64_t size, uint32_t openFlags);
  void OpenRemote(RDBSource_c* owner, uint32_t handle, uint64_t size);
  // Bytes read, at most to the window's end.
  uint32_t Read(void* dst, uint32_t count) override;
  // Origin 0 start, 1 current, 2 end; a negative result becomes 0. True.
  bool Seek(int64_t offset, int origin) override;
  // Forgets the window (the file stays open until the next OpenLocal or the destructor).
  void Close();

  const ResourceID_t& GetIdentity() const { return m_Identity; }
  // The resource a source's OpenStream serves in place of the one asked for (a fallback).
  void SetIdentity(const ResourceID_t& id) { m_Identity = id; }
  bool IsLocal() const { return m_bLocal; }
  uint32_t GetRemoteHandle() const { return m_nRemoteHandle; }
  // The owning source forgets a handle the server dropped (0: none).
  void SetRemoteHandle(uint32_t handle) { m_nRemoteHandle = handle; }
  uint64_t GetWindowOffset() const { return m_nWindowOffset; }
  uint64_t GetWindowSize() const { return m_nWindowSize; }
  uint64_t GetPosition() const { return m_nPosition; }

 private:
  uint64_t m_nWindowOffset = 0;
  uint64_t m_nWindowSize = 0;
  uint64_t m_nPosition = 0;
  bool m_bLocal = false;
  uint32_t m_nRemoteHandle = 0;
  ResourceID_t m_Identity;
  IONotReallyMapping m_Mapping;
  uint64_t m_nMappedStart = 0;
  uint64_t m_nMappedLength = 0;
  RDBSource_c* m_pOwner = nullptr;
};
