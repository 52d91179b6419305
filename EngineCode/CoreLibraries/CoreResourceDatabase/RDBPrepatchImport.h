#pragma once
// Importing prepatch files ("prepatches/*.prepatch" of the search paths) into
// a local index: each file is parsed and bounded against its own size, the
// resources and patches the index still needs are chosen, then stored (a
// resource only after its MD5 matched) with progress and the deletion of
// expired files. The format is in RDBPrePatch.h.
//
// Map of this header: RDBPrepatchTarget_i, what the import needs of the index
// it fills; RDBPrepatchImport_c, the import. The index lock it is given guards
// the index's locations: the choice is made under it, and a location's flags
// are changed under it; the target's stores take what locks they need.

#include <cstdint>
#include <vector>

#include "CoreResourceDatabase/RDBPrePatch.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreString/String.h"

class IOBuffer;
class ThreadMutex_c;
struct ResourceID_t;

// What the import needs of the index it fills; its owner implements it.
class RDBPrepatchTarget_i {
 public:
  // Under the index lock: the location of (type, instance), null when absent.
  virtual RDBLocation* FindLocation(uint32_t type, uint32_t instance) = 0;
  // Under the index lock: the location and its local hash, null when either is absent.
  virtual RDBLocation* FindLocationAndHash(uint32_t type, uint32_t instance, RDBLocalHash*& localHash) = 0;
  // Stores `bytes` after checking them against the MD5 the index wants; false when refused or not stored.
  virtual bool InsertCheckedResource(const ResourceID_t& id, IOBuffer& bytes) = 0;
  // Turns the stored copy into the version the index wants with the delta; false for any failure.
  virtual bool ApplyResourcePatch(const ResourceID_t& id, IOBuffer& patch) = 0;

 protected:
  ~RDBPrepatchTarget_i() = default;
};

class RDBPrepatchImport_c {
 public:
  // (items done, items in total, bytes done, bytes in total, user data); false cancels.
  using Progress_t = bool (*)(uint32_t, uint32_t, uint64_t, uint64_t, void*);

  RDBPrepatchImport_c(ThreadMutex_c& indexLock, RDBPrepatchTarget_i& target) : m_Lock(indexLock), m_Target(target) {}
  RDBPrepatchImport_c(const RDBPrepatchImport_c&) = delete;
  RDBPrepatchImport_c& operator=(const RDBPrepatchImport_c&) = delete;

  // Opens and parses one prepatch and selects the resources and patches the
  // index still needs; the file stays open in `prepatch`. False, after logging
  // why, for a file that does not open, is malformed, or has a record whose
  // data lies past the end of the file.
  bool ReadPrePatch(RDBPrePatch_t* prepatch, const String& path);
  // Imports every "prepatches/*.prepatch" of the search paths: resources
  // through the checked insert (a refused one marks its location
  // DownloadFailed), patches through the patch path. Progress at most once per
  // second of the calendar clock; after an import that was not cancelled,
  // deletes the files whose expiry time has come.
  void ImportPrepatches(Progress_t progress, void* userData);

 private:
  // Under the index lock: the records whose entry wants them.
  void SelectResources(RDBPrePatch_t& prepatch, const std::vector<RDBPrePatchResource_t>& resources);
  void SelectPatches(RDBPrePatch_t& prepatch, const std::vector<RDBPrePatchPatch_t>& patches);

  ThreadMutex_c& m_Lock;
  RDBPrepatchTarget_i& m_Target;
};
