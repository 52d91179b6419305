#pragma once
// The source that fetches resources from a remote resource server. The server
// is found through the current project and location; a program that sets up
// neither has no server source.

#include "CoreResourceManager/RDBSource.h"
#include "CoreString/String.h"

class RDBServerSource {
 public:
  // The server source of the current project, connected unless `connect` is
  // false; none (after logging why) when no project or location is current.
  static RDBSource_c* Create(const String& label, bool connect);
};
