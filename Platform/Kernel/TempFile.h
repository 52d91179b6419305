#pragma once
// Temporary files by OS path (no engine-path look-up): a new file with a
// unique name, removing its name, reading it back and closing it.

#include <string>

namespace vkKernel_n {

// Creates a new empty file `folder` + `prefix` + 6 unique characters (`folder`
// ends with '/'), open for reading and writing, close-on-exec. 0 with its path
// and descriptor, else the error code (nothing created).
int CreateUniqueFile(const std::string& folder, const char* prefix, std::string& o_Path, int* o_pFd);

// A new file in $TMPDIR (an absolute path), else /tmp, whose name is removed at
// once: only its descriptor reaches it. 0 with the descriptor, else the error code.
int CreateNamelessTempFile(const char* prefix, int* o_pFd);

// Removes the name `osPath`; open descriptors keep the contents. 0 or the error code.
int RemoveFileName(const char* osPath);

// The whole contents of `fd` from offset 0 on (the file position is not used).
// 0, or the error code with `o_Text` holding what was read before it.
int ReadAllFromStart(int fd, std::string& o_Text);

// Closes `fd`. 0 or the error code.
int CloseFileDescriptor(int fd);

}  // namespace vkKernel_n
