#pragma once
// Regions of a file presented as buffers, in two forms with one interface:
// IOMapping maps the region into memory (made by IOFileMapping), and
// IONotReallyMapping reads it into an ordinary buffer aligned to 128 bytes and
// remembers its file offset (made by IOFile::MapRegion).
//
// An IOMapping is empty or holds one view; its buffer is external and fixed-size
// (it cannot grow), starting at the region's first byte inside the view. Reset,
// Unmap and destruction unmap it. The IOFileMapping must stay open while views
// made from it are in use; closing it does not unmap them.

#include <cstdint>

#include "CoreIO/File/IOBuffer.h"
#include "CoreIO/File/IOFile.h"

class IOFileMapping;

class IOMapping : public IOBuffer {
 public:
  IOMapping() = default;
  ~IOMapping() override;
  IOMapping(const IOMapping&) = delete;
  IOMapping& operator=(const IOMapping&) = delete;

  // With a view: unmaps it and releases the buffer (free forced); else the buffer's Reset.
  void Reset(bool free) override;
  // Writes the view's changed pages back to the file; false without a mapping or view.
  bool Flush(IOFileMapping* mapping);
  // Pages the whole region in; false (after asking the memory manager to reclaim
  // memory) when that faults, for example because the file was cut.
  bool Touch();
  void Unmap(IOFileMapping* mapping);

  void* GetView() const { return m_pView; }
  uint64_t GetViewSize() const { return m_nViewSize; }

 private:
  friend class IOFileMapping;
  void UnmapView();

  void* m_pView = nullptr;
  uint64_t m_nViewSize = 0;
};

class IOFileMapping {
 public:
  IOFileMapping() = default;
  ~IOFileMapping() { Close(); }
  IOFileMapping(const IOFileMapping&) = delete;
  IOFileMapping& operator=(const IOFileMapping&) = delete;

  // Opens the file (read access is always added) and makes the mapping object, read-write
  // with IOFILEFLAG_Write; `maxSize` 0 takes the file's size, a larger one grows a
  // writable file to it. False when either fails, also for an empty mapping.
  bool Open(const char* name, uint32_t flags, uint64_t maxSize);
  void Close();
  bool IsOpen() const { return m_hMapping >= 0; }
  uint64_t GetMappingSize() const { return m_nMappingSize; }

  // Maps offset..offset+size (cut at the mapping's end; an empty result fails) into
  // `target`; the view starts at the offset rounded down to the allocation granularity.
  bool MapRegion(IOMapping* target, uint64_t offset, uint64_t size);
  // A new mapping of the region, or none.
  IOMapping* NewMapping(uint64_t offset, uint64_t size);

  // The allocation granularity minus one, read on the first Open.
  static uint64_t GetGranularityMask();

 private:
  IOFile m_File;
  int m_hMapping = -1;
  uint64_t m_nMappingSize = 0;
  bool m_bWritable = false;
};

class IONotReallyMapping : public IOBuffer {
 public:
  static constexpr uint32_t k_nAlignment = 128;

  IONotReallyMapping() : IOBuffer(0, 0, k_nAlignment) {}
  // Region offset 0, then the buffer's Reset.
  void Reset(bool free) override;
  uint64_t GetRegionOffset() const { return m_nRegionOffset; }

 protected:
  friend class IOFile;
  uint64_t m_nRegionOffset = 0;
};
