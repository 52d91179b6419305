/*
 * Builds text in a caller's fixed buffer and wraps file and memory system calls for use in a
 * signal handler. The number formatters fill small local arrays and pass them to the counted Add,
 * the one place where text is appended and cut to fit. The file functions retry an interrupted
 * open, read or write and report failure through their return values.
 */
#include "Platform/DebugHelp/SafeText.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace vkDebugHelp_n {

SafeText_c::SafeText_c(char* buffer, size_t capacity) : m_pBuffer(buffer), m_nCapacity(capacity), m_nLength(0) {
  if (m_nCapacity > 0) m_pBuffer[0] = '\0';
}

void SafeText_c::Clear() {
  m_nLength = 0;
  if (m_nCapacity > 0) m_pBuffer[0] = '\0';
}

SafeText_c& SafeText_c::Add(const char* text, size_t length) {
  if (m_nCapacity == 0 || text == nullptr) return *this;
  // Cannot wrap below zero: m_nLength is at most m_nCapacity - 1, which leaves the last byte for
  // the terminator.
  size_t room = m_nCapacity - 1 - m_nLength;
  if (length > room) length = room;
  for (size_t i = 0; i < length; ++i) m_pBuffer[m_nLength + i] = text[i];
  m_nLength += length;
  m_pBuffer[m_nLength] = '\0';
  return *this;
}

SafeText_c& SafeText_c::Add(const char* text) { return text ? Add(text, SafeStrLen(text)) : *this; }

SafeText_c& SafeText_c::AddHex(uint64_t value, int digits, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char tmp[16];
  int n = 0;
  // Runs at least once so that 0 yields a digit; the digits come out lowest first and are reversed
  // below.
  do {
    tmp[n++] = set[value & 0xF];
    value >>= 4;
  } while (value != 0 && n < 16);
  char out[16];
  int len = 0;
  // Pads up to the requested width: 0xC0 with 8 digits has n = 2, so six zeros go in front. The
  // second bound keeps zeros and digits together within the 16 bytes of out.
  for (int i = n; i < digits && len < 16 - n; ++i) out[len++] = '0';
  while (n > 0) out[len++] = tmp[--n];
  return Add(out, static_cast<size_t>(len));
}

SafeText_c& SafeText_c::AddUDec(uint64_t value) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char out[24];
  int len = 0;
  while (n > 0) out[len++] = tmp[--n];
  return Add(out, static_cast<size_t>(len));
}

SafeText_c& SafeText_c::AddDec(int64_t value) {
  if (value < 0) {
    Add("-", 1);
    // Negated as unsigned, because the lowest int64_t has no positive counterpart; -5 becomes 5,
    // and the lowest value becomes 2^63.
    return AddUDec(0 - static_cast<uint64_t>(value));
  }
  return AddUDec(static_cast<uint64_t>(value));
}

size_t SafeStrLen(const char* text) {
  size_t n = 0;
  if (text)
    while (text[n] != '\0') ++n;
  return n;
}

bool SafeWriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int SafeCreateFile(const char* path) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int SafeClose(int fd) { return close(fd) == 0 ? 0 : errno; }

int64_t SafeReadFileStart(const char* path, char* out, size_t capacity) {
  if (capacity == 0) return -1;
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  size_t used = 0;
  while (used < capacity - 1) {
    const ssize_t n = read(fd, out + used, capacity - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  out[used] = '\0';
  return static_cast<int64_t>(used);
}

int SafeRemoveFile(const char* path) { return unlink(path) == 0 ? 0 : errno; }

bool SafeReadMemory(uintptr_t address, void* out, size_t size) {
  if (size == 0) return true;
  // The kernel does the copying, so an unmapped address gives an error or a short count instead of
  // a SIGSEGV.
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  return n == static_cast<ssize_t>(size);
}

bool SafeJoinPath(char* out, size_t capacity, const char* folder, const char* name) {
  SafeText_c text(out, capacity);
  size_t folderLength = SafeStrLen(folder);
  if (folderLength > 0) {
    text.Add(folder, folderLength);
    if (folder[folderLength - 1] != '/') text.Add("/");
  }
  text.Add(name);
  // Add cuts silently, so a cut shows only in the length. "/tmp" and "a.txt" need 4 + 1 + 5 = 10
  // characters; a buffer of 8 holds 7, and the result is false.
  return text.Length() ==
         folderLength + (folderLength > 0 && folder[folderLength - 1] != '/' ? 1 : 0) + SafeStrLen(name);
}

}  // namespace vkDebugHelp_n
