#pragma once
// File attributes on engine paths (see PathLookup.h for the name rules).

namespace vkKernel_n {

// The "normal" attributes of an engine file: the owner may write it again (the
// owner's write bit is added, other bits are kept). False when the path does not
// exist or its mode cannot be changed.
bool SetFileAttributesNormal(const char* path);

// Adds the owner's execute bit to a regular file (other bits are kept). False
// when the path does not name a regular file or its mode cannot be changed.
bool AddOwnerExecute(const char* path);

}  // namespace vkKernel_n

namespace vkKernel_n {

// With `executable` the mode becomes exactly 0755 (a program the owner may
// run and replace); without it every execute bit is cleared and the other bits
// are kept. False when the path does not exist or its mode cannot be changed.
bool SetFileExecutable(const char* path, bool executable);

}  // namespace vkKernel_n
