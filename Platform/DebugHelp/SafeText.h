#pragma once
// Text building and file output that are safe inside a signal handler: no
// allocation, no locks, no locale; only write(2) and friends.

#include <cstddef>
#include <cstdint>

namespace vkDebugHelp_n {

// A text in a caller-owned buffer; appends that do not fit are cut, and the
// text always stays terminated.
class SafeText_c {
 public:
  SafeText_c(char* buffer, size_t capacity);
  SafeText_c& Add(const char* text);
  SafeText_c& Add(const char* text, size_t length);
  // `digits` upper- or lower-case hexadecimal digits at least (0: as many as needed).
  SafeText_c& AddHex(uint64_t value, int digits, bool upper = true);
  SafeText_c& AddDec(int64_t value);
  SafeText_c& AddUDec(uint64_t value);
  const char* Text() const { return m_pBuffer; }
  size_t Length() const { return m_nLength; }
  void Clear();

 private:
  char* m_pBuffer;
  size_t m_nCapacity;
  size_t m_nLength;
};

size_t SafeStrLen(const char* text);
// Writes all bytes (retrying short writes and EINTR); false on an error.
bool SafeWriteAll(int fd, const void* data, size_t size);
// Creates or truncates `path` for writing (mode 0644, close-on-exec); -1 on failure.
int SafeCreateFile(const char* path);
// Closes `fd`; 0 or the error code.
int SafeClose(int fd);
// Reads at most `capacity` - 1 bytes from the start of `path` into `out` and
// terminates them; the count read, or -1 when the file cannot be opened.
int64_t SafeReadFileStart(const char* path, char* out, size_t capacity);
// Removes the file `path`; 0 or the error code.
int SafeRemoveFile(const char* path);
// Copies `size` bytes at `address` of this process into `out` without faulting;
// false when any byte cannot be read.
bool SafeReadMemory(uintptr_t address, void* out, size_t size);
// Joins `folder` (may be empty: the working folder) and `name` into `out`.
bool SafeJoinPath(char* out, size_t capacity, const char* folder, const char* name);

}  // namespace vkDebugHelp_n
