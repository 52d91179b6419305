#pragma once
// A party told when a requested resource object is settled. Shared through
// Ptr_c; requests hold users weakly, so a user that goes away before the end is
// skipped. This is the notification side that requests and objects need; the
// bookkeeping of a user's own request sets is not part of this class yet.

#include "CorePtr/Ptr.h"
#include "CorePtr/PtrTarget.h"
#include "CoreString/String.h"
#include "CoreUtils/ResourceID.h"

class RDBObject_t;

class ResourceUser_t : public PtrTarget_c {
 public:
  ResourceUser_t() = default;
  ~ResourceUser_t() override = default;

  // The resource is ready in `object`.
  virtual void ObjectLoaded(const ResourceID_t& id, Ptr_c<RDBObject_t> object);
  // The resource could not be made; `object` is in a failed or unfinished state.
  virtual void ObjectFailed(const ResourceID_t& id, Ptr_c<RDBObject_t> object);
  // The name of the run-time class.
  virtual String ToString() const;
};
