#pragma once
// The local source as the host of its parts: what its data files
// (RDBDataFileSetHost_i), its index file (RDBIndexFileHost_i), its request
// service (RDBRequestHost_i) and its insertion (RDBInsertionHost_i) ask of it, answered over the source it is given.
// Every call comes under the source lock, which the callers hold.

#include <cstdint>

#include "CoreResourceDatabase/RDBDataFileSet.h"
#include "CoreResourceDatabase/RDBIndexFile.h"
#include "CoreResourceDatabase/RDBInsertion.h"
#include "CoreResourceDatabase/RDBRequestService.h"

class LocalRDBSource_c;

class LocalRDBSourceHost_c final : public RDBDataFileSetHost_i,
                                   public RDBIndexFileHost_i,
                                   public RDBRequestHost_i,
                                   public RDBInsertionHost_i {
 public:
  explicit LocalRDBSourceHost_c(LocalRDBSource_c& source) : m_Source(source) {}
  LocalRDBSourceHost_c(const LocalRDBSourceHost_c&) = delete;
  LocalRDBSourceHost_c& operator=(const LocalRDBSourceHost_c&) = delete;

  // The request service's.
  RDBLocation* FindServingLocation(const ResourceID_t& id) override;
  bool IsIndexEmpty() override;
  RDBDownloadQueue_c& GetDownloadQueue() override;
  // The data files'.
  void NoteDataFileCreateFailed() override;
  void MarkOutOfDate(uint32_t type, uint32_t instance) override;
  uint64_t GetIndexFileBound() override;
  bool DropLostSlot(const RDBIndex_s& key, uint8_t file, uint32_t dataOffset) override;
  // The index file's.
  RDBIndexFileMode_t GetIndexFileMode() const override;
  void SetIndicesChanged(bool changed) override;
  bool ResetIndexForFile(uint32_t count) override;
  bool PrepareIndexSave() override;
  bool HasRoomForIndexFile() override;
  bool MarkOutOfSpaceForIndex() override;
  void SetDataFileCount(uint8_t count) override;
  // The insertion's.
  RDBLocation* FindLocation(const ResourceID_t& id) override;
  bool IsWriteable() override;
  bool IsIndexResizing() override;
  bool UpdateIndexEntry(const RDBIndex_s& key, const RDBEntryPlace_t& place, uint8_t clearFlags, uint8_t setFlags,
                        const MD5Digest_t& storedHash) override;
  void SaveIndices() override;

 private:
  LocalRDBSource_c& m_Source;
};
