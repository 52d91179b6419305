#pragma once
// A resource object of the request pipeline: the engine object made from one
// resource's bytes, shared through Ptr_c. The manager's object cache holds one
// reference to each cached object; an object with a request in flight names it.
//
// Only what the manager's own members need is declared here; the type registry
// and the load states come with the request pipeline.

#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreUtils/ResourceID.h"

class ResourceRequest_c;

class RDBObject_t : public PtrTarget_c {
 public:
  explicit RDBObject_t(const ResourceID_t& id) : m_ResourceID(id) {}
  ~RDBObject_t() override;

  const ResourceID_t& GetResourceID() const { return m_ResourceID; }

  ResourceID_t m_ResourceID;
  Ptr_c<ResourceRequest_c> m_pRequest;  // the load in flight, or none
};
