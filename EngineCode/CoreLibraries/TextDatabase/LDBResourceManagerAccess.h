#pragma once
// The text database's resource access over the resource manager singleton:
// category blobs come through the manager's source walk, index rewrites go to
// its writable local source. Every call reaches the live manager; without one
// nothing is fetched.

#include "TextDatabase/LDBServices.h"

class LDBResourceManagerAccess_c : public LDBResourceAccess_c {
 public:
  bool FetchResourceData(const ResourceID_t& id, IOBuffer& buffer, uint32_t flags) override;
  void WriteIndexEntry(const ResourceID_t& id) override;
  // Whether the resource manager created a local source in this process.
  bool HasLocalSource() override;
  // The server getters keep the base's empty answers: this build makes no
  // resource-server source.
};
