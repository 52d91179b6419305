#pragma once
// The file a resource stream reads its windows from: an IOFile whose regions are
// read into memory with MapRegion (positioned reads, never a memory mapping).

#include "CoreIO/File/IOFile.h"
#include "CoreIO/File/IOMapping.h"

class IONotReallyMappedFile : public IOFile {
 public:
  IONotReallyMappedFile() = default;
};
