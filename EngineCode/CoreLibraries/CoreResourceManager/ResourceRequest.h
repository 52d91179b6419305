#pragma once
// One request of the request pipeline for a resource's bytes or object, shared
// through Ptr_c by the manager's request lists and the sources that serve it.
//
// Only what the manager's own members need is declared here; states, flags and
// completion come with the request pipeline.

#include <cstdint>

#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreUtils/ResourceID.h"

// Request flags: one word carried by every request and passed to the sources' fetches.
enum ResourceRequestFlags_e : uint32_t {
  RESMNGRFLAG_Private = 0x1,
  RESMNGRFLAG_RequireLoaded = 0x2,
  RESMNGRFLAG_NotifyOnOwnerThread = 0x4,  // completion runs only on the manager's owner thread
  RESMNGRFLAG_SyncLoad = 0x8,             // loaded on the requesting thread before the request returns
  RESMNGRFLAG_FinishOnOwnerThread = 0x20, // FinishLoad only once the object is ready; implies 0x4
  RESMNGRFLAG_ShortLived = 0x80,
  RESMNGRFLAG_ReloadPending = 0x20000,
  RESMNGRFLAG_Abandoned = 0x200000,
  RESMNGRFLAG_NoMissingReport = 0x2000000,
};

class ResourceRequest_c : public PtrTarget_c {
 public:
  ResourceRequest_c(const ResourceID_t& id, uint32_t flags) : m_ResourceID(id), m_nFlags(flags) {}
  ~ResourceRequest_c() override = default;

  const ResourceID_t& GetResourceID() const { return m_ResourceID; }
  uint32_t GetFlags() const { return m_nFlags; }

 private:
  ResourceID_t m_ResourceID;
  uint32_t m_nFlags;
};
