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
