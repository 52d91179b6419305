#pragma once
// Why a local source stores no more: the one answer its callers map to their
// own end of a run.

#include <cstdint>

enum RDBStoreFailure_e : uint8_t {
  e_StoreOk,
  e_StoreOutOfSpace,   // the free space has run out, or le.idx found no room
  e_StoreDiskFailing,  // the data files fail again and again, or le.idx could not be written
};
