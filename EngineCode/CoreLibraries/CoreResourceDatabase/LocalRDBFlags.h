#pragma once
// Bits of a local source's flag word, beside the RDBSOURCEFLAG_* of the base.

#include <cstdint>

enum LocalRDBFlags_e : uint32_t {
  LOCALRDBFLAG_IndicesChanged = 0x100,         // the index in memory differs from le.idx
  LOCALRDBFLAG_DataFileCreateFailed = 0x400,   // read and cleared by the resource manager
  LOCALRDBFLAG_IndexLost = 0x1000,             // le.idx unreadable although data files exist
  LOCALRDBFLAG_IndexPermitResizing = 0x8000,   // the index may change size; local hashes in memory
  LOCALRDBFLAG_AtomicIndexWrites = 0x10000,    // in-place index updates go through the journal
  LOCALRDBFLAG_KeepIndexBackups = 0x20000,     // saves keep a numbered backup of le.idx
  LOCALRDBFLAG_RunCorruptionChecks = 0x40000,  // recorded only
};
