#include "Platform/DebugHelp/MiniDump.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

#include "Platform/DebugHelp/ProcessMaps.h"
#include "Platform/DebugHelp/SafeText.h"

namespace vkDebugHelp_n {
namespace {

constexpr uint32_t k_HeaderSize = 32;
constexpr uint32_t k_DirectoryEntrySize = 12;
constexpr uint32_t k_SystemInfoSize = 56;
constexpr uint32_t k_ThreadSize = 48;
constexpr uint32_t k_ExceptionStreamSize = 168;
constexpr uint32_t k_ModuleSize = 108;
constexpr uint32_t k_MemoryDescriptorSize = 16;
constexpr int k_StreamCount = 5;

uint8_t s_Stack[k_MiniDumpMaxStack];
uint8_t s_Out[8192];

// The registered secrets, newest first. Nodes are made at registration (never in
// the handler) and never freed, so the handler walks the list without a lock.
struct Secret_s {
  const Secret_s* m_pNext;
  size_t m_nLength;
  // The m_nLength bytes right after the node.
  const char* Bytes() const { return reinterpret_cast<const char*>(this + 1); }
};
std::atomic<const Secret_s*> s_pSecrets{nullptr};

bool MatchesAt(const uint8_t* at, const char* secret, size_t length, size_t stride) {
  for (size_t k = 0; k < length; ++k) {
    if (at[k * stride] != static_cast<uint8_t>(secret[k])) return false;
    if (stride == 2 && at[k * 2 + 1] != 0) return false;
  }
  return true;
}

// Bytes of the stack copy found in a secret, one bit each.
uint8_t s_Blank[k_MiniDumpMaxStack / 8];

// Zeroes every copy of a secret in `bytes` (async-signal-safe: plain loops). Every
// copy is found in the bytes as they were before any is zeroed, so that a secret
// inside a longer one cannot break that one's match.
void BlankSecrets(uint8_t* bytes, size_t size) {
  if (size > k_MiniDumpMaxStack) size = k_MiniDumpMaxStack;
  memset(s_Blank, 0, sizeof s_Blank);
  for (const Secret_s* secret = s_pSecrets.load(std::memory_order_acquire); secret; secret = secret->m_pNext) {
    const size_t length = secret->m_nLength;
    for (size_t stride = 1; stride <= 2; ++stride) {
      const size_t span = length * stride;
      for (size_t i = 0; span <= size && i <= size - span; ++i) {
        if (!MatchesAt(bytes + i, secret->Bytes(), length, stride)) continue;
        for (size_t k = i; k < i + span; ++k) s_Blank[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
      }
    }
  }
  for (size_t k = 0; k < size; ++k)
    if (s_Blank[k / 8] & (1u << (k % 8))) bytes[k] = 0;
}

bool IsRegistered(const char* value, size_t length) {
  for (const Secret_s* secret = s_pSecrets.load(std::memory_order_acquire); secret; secret = secret->m_pNext)
    if (secret->m_nLength == length && memcmp(secret->Bytes(), value, length) == 0) return true;
  return false;
}

// Buffered little-endian output to the file, tracking the file offset.
class Writer_c {
 public:
  explicit Writer_c(int fd) : m_nFd(fd) {}
  void U8(uint8_t v) { Put(&v, 1); }
  void U16(uint16_t v) {
    uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
    Put(b, 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    Put(b, 4);
  }
  void U64(uint64_t v) {
    U32(uint32_t(v));
    U32(uint32_t(v >> 32));
  }
  void Zero(uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) U8(0);
  }
  void Put(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
      if (m_nUsed == sizeof s_Out) Flush();
      size_t chunk = sizeof s_Out - m_nUsed;
      if (chunk > size) chunk = size;
      for (size_t i = 0; i < chunk; ++i) s_Out[m_nUsed + i] = p[i];
      m_nUsed += chunk;
      p += chunk;
      size -= chunk;
      m_nOffset += static_cast<uint32_t>(chunk);
    }
  }
  void PadTo(uint32_t offset) {
    while (m_nOffset < offset) U8(0);
  }
  bool Flush() {
    if (m_nUsed > 0 && !SafeWriteAll(m_nFd, s_Out, m_nUsed)) m_bFailed = true;
    m_nUsed = 0;
    return !m_bFailed;
  }
  uint32_t Offset() const { return m_nOffset; }

 private:
  int m_nFd;
  size_t m_nUsed = 0;
  uint32_t m_nOffset = 0;
  bool m_bFailed = false;
};

uint32_t Align8(uint32_t v) { return (v + 7u) & ~7u; }

// Length in UTF-16 units of a UTF-8 text.
uint32_t Utf16Units(const char* s) {
  uint32_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
    if ((*p & 0xC0) != 0x80) n += (*p >= 0xF0) ? 2 : 1;
  return n;
}

void WriteUtf16(Writer_c& w, const char* s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    uint32_t c = *p++;
    int more = 0;
    if (c >= 0xF0) {
      c &= 0x07;
      more = 3;
    } else if (c >= 0xE0) {
      c &= 0x0F;
      more = 2;
    } else if (c >= 0xC0) {
      c &= 0x1F;
      more = 1;
    } else if (c >= 0x80) {
      c = 0xFFFD;
    }
    for (; more > 0 && (*p & 0xC0) == 0x80; --more) c = (c << 6) | (*p++ & 0x3F);
    if (more > 0) c = 0xFFFD;
    if (c >= 0x10000) {
      c -= 0x10000;
      w.U16(uint16_t(0xD800 + (c >> 10)));
      w.U16(uint16_t(0xDC00 + (c & 0x3FF)));
    } else {
      w.U16(uint16_t(c));
    }
  }
}

uint32_t StringSize(const char* s) { return 4 + Utf16Units(s) * 2 + 2; }

void WriteString(Writer_c& w, const char* s) {
  w.U32(Utf16Units(s) * 2);
  WriteUtf16(w, s);
  w.U16(0);
}

void WriteContext(Writer_c& w, const ucontext_t* uc) {
  const greg_t* g = uc->uc_mcontext.gregs;
  const uint32_t start = w.Offset();
  w.Zero(6 * 8);  // P1Home..P6Home
  w.U32(k_MiniDumpContextFlags);
  const fpregset_t fp = uc->uc_mcontext.fpregs;
  w.U32(fp ? fp->mxcsr : 0);
  uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  w.U16(uint16_t(csgsfs));        // cs
  w.U16(0);                       // ds
  w.U16(0);                       // es
  w.U16(uint16_t(csgsfs >> 32));  // fs
  w.U16(uint16_t(csgsfs >> 16));  // gs
  w.U16(uint16_t(csgsfs >> 48));  // ss
  w.U32(uint32_t(g[REG_EFL]));
  w.Zero(6 * 8);  // debug registers
  const int order[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                         REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
  for (int r : order) w.U64(static_cast<uint64_t>(g[r]));
  w.U64(static_cast<uint64_t>(g[REG_RIP]));
  // The floating-point save area has the FXSAVE layout on both sides.
  if (fp != nullptr)
    w.Put(fp, 512);
  else
    w.Zero(512);
  w.PadTo(start + k_MiniDumpContextSize);
}

// Where the copy of the stack from `start` in `region` ends: the region's end,
// but never into the strings of the arguments and the environment at the top
// of the main thread's stack, which hold login values and proxy credentials.
// When their place is unknown the main thread's stack is not copied at all.
bool IsMainStack(const char* path) {
  const char* k_Name = "[stack]";
  while (*k_Name != '\0' && *k_Name == *path) ++k_Name, ++path;
  return *k_Name == *path;
}

uint64_t StackCopyEnd(const MapRegion_s& region, uint64_t start) {
  const uint64_t area = GetArgumentAreaStart();
  if (area == 0) return IsMainStack(region.m_pPath) ? start : region.m_nEnd;
  if (area < region.m_nStart || area >= region.m_nEnd) return region.m_nEnd;
  return area > start ? area : start;
}

// The copy of the faulting thread's stack in s_Stack: from below the red zone
// up to the end of the stack's mapping. Its start, and its size (0: none).
struct StackCopy_s {
  uint64_t m_nStart;
  uint32_t m_nSize;
};
StackCopy_s CopyFaultingStack(const MiniDumpException_s& e) {
  const uint64_t sp = static_cast<uint64_t>(e.m_pContext->uc_mcontext.gregs[REG_RSP]);
  StackCopy_s stack{sp >= 128 ? sp - 128 : 0, 0};
  if (const MapRegion_s* r = FindMapRegion(stack.m_nStart)) {
    uint64_t end = StackCopyEnd(*r, stack.m_nStart);
    if (end - stack.m_nStart > k_MiniDumpMaxStack) end = stack.m_nStart + k_MiniDumpMaxStack;
    stack.m_nSize = static_cast<uint32_t>(end - stack.m_nStart);
    if (!SafeReadMemory(stack.m_nStart, s_Stack, stack.m_nSize)) stack.m_nSize = 0;
    BlankSecrets(s_Stack, stack.m_nSize);
  }
  if (stack.m_nSize == 0) stack.m_nStart = sp;
  return stack;
}

// Where each block of the file starts, every one on an 8-byte boundary.
struct Layout_s {
  uint32_t m_nDirectory, m_nSystem, m_nCsd, m_nThreadList, m_nThreadListSize, m_nContext, m_nException, m_nMemoryList,
      m_nMemoryListSize, m_nModuleList, m_nModuleListSize, m_nStack;
  uint32_t m_aModuleNames[k_MaxModules];
};
void PlanLayout(int modules, Layout_s& l) {
  uint32_t o = k_HeaderSize;
  l.m_nDirectory = o;
  o = Align8(o + k_StreamCount * k_DirectoryEntrySize);
  l.m_nSystem = o;
  o = Align8(o + k_SystemInfoSize);
  l.m_nCsd = o;
  o = Align8(o + StringSize(""));
  l.m_nThreadList = o;
  l.m_nThreadListSize = 4 + k_ThreadSize;  // count, one thread
  o = Align8(o + l.m_nThreadListSize);
  l.m_nContext = o;
  o = Align8(o + k_MiniDumpContextSize);
  l.m_nException = o;
  o = Align8(o + k_ExceptionStreamSize);
  l.m_nMemoryList = o;
  l.m_nMemoryListSize = 4 + k_MemoryDescriptorSize;
  o = Align8(o + l.m_nMemoryListSize);
  l.m_nModuleList = o;
  l.m_nModuleListSize = 4 + static_cast<uint32_t>(modules) * k_ModuleSize;
  o = Align8(o + l.m_nModuleListSize);
  for (int m = 0; m < modules; ++m) {
    l.m_aModuleNames[m] = o;
    o = Align8(o + StringSize(GetModule(m).m_pPath));
  }
  l.m_nStack = o;
}

void WriteHeaderAndDirectory(Writer_c& w, const Layout_s& l) {
  w.U32(k_MiniDumpSignature);
  w.U32(k_MiniDumpVersion);
  w.U32(k_StreamCount);
  w.U32(l.m_nDirectory);
  w.U32(0);  // checksum
  w.U32(static_cast<uint32_t>(time(nullptr)));
  w.U64(0);  // MiniDumpNormal
  const uint32_t streams[k_StreamCount][3] = {
      {e_MiniDumpSystemInfo, k_SystemInfoSize, l.m_nSystem},
      {e_MiniDumpThreadList, l.m_nThreadListSize, l.m_nThreadList},
      {e_MiniDumpException, k_ExceptionStreamSize, l.m_nException},
      {e_MiniDumpMemoryList, l.m_nMemoryListSize, l.m_nMemoryList},
      {e_MiniDumpModuleList, l.m_nModuleListSize, l.m_nModuleList},
  };
  for (const auto& s : streams) {
    w.U32(s[0]);
    w.U32(s[1]);
    w.U32(s[2]);
  }
}

// The kernel release as the system version, and the processor count; the
// service-pack text after it is empty.
void WriteSystemInfo(Writer_c& w, const Layout_s& l) {
  w.PadTo(l.m_nSystem);
  utsname un;
  uint32_t major = 0, minor = 0, build = 0;
  if (uname(&un) == 0) {
    const char* p = un.release;
    uint32_t* parts[3] = {&major, &minor, &build};
    for (int i = 0; i < 3 && *p; ++i) {
      while (*p >= '0' && *p <= '9') *parts[i] = *parts[i] * 10 + static_cast<uint32_t>(*p++ - '0');
      if (*p == '.') ++p;
    }
  }
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  w.U16(k_MiniDumpArchAmd64);
  w.U16(6);  // processor level
  w.U16(0);  // processor revision
  w.U8(static_cast<uint8_t>(cpus > 0 && cpus < 256 ? cpus : 1));
  w.U8(1);  // workstation
  w.U32(major);
  w.U32(minor);
  w.U32(build);
  w.U32(k_MiniDumpPlatformLinux);
  w.U32(l.m_nCsd);
  w.U16(0);    // suite mask
  w.U16(0);    // reserved
  w.Zero(24);  // processor features
  w.PadTo(l.m_nCsd);
  WriteString(w, "");
}

// The faulting thread alone, with its stack and its context.
void WriteThreadList(Writer_c& w, const Layout_s& l, const MiniDumpException_s& e, const StackCopy_s& stack) {
  w.PadTo(l.m_nThreadList);
  w.U32(1);
  w.U32(static_cast<uint32_t>(e.m_nThreadId));
  w.U32(0);  // suspend count
  w.U32(0);  // priority class
  w.U32(0);  // priority
  w.U64(0);  // thread environment block
  w.U64(stack.m_nStart);
  w.U32(stack.m_nSize);
  w.U32(stack.m_nSize ? l.m_nStack : 0);
  w.U32(k_MiniDumpContextSize);
  w.U32(l.m_nContext);
  w.PadTo(l.m_nContext);
  WriteContext(w, e.m_pContext);
}

void WriteException(Writer_c& w, const Layout_s& l, const MiniDumpException_s& e) {
  w.PadTo(l.m_nException);
  w.U32(static_cast<uint32_t>(e.m_nThreadId));
  w.U32(0);
  w.U32(e.m_nCode);
  w.U32(1);  // not continuable
  w.U64(0);  // no nested record
  w.U64(e.m_nAddress);
  uint32_t count = e.m_nParameterCount > 15 ? 15 : e.m_nParameterCount;
  w.U32(count);
  w.U32(0);
  for (uint32_t i = 0; i < 15; ++i) w.U64(i < count ? e.m_Parameters[i] : 0);
  w.U32(k_MiniDumpContextSize);
  w.U32(l.m_nContext);
}

// The memory list (the stack, the only memory copied) and the module list with
// the modules' names.
void WriteMemoryAndModules(Writer_c& w, const Layout_s& l, int modules, const StackCopy_s& stack) {
  w.PadTo(l.m_nMemoryList);
  w.U32(1);
  w.U64(stack.m_nStart);
  w.U32(stack.m_nSize);
  w.U32(stack.m_nSize ? l.m_nStack : 0);
  w.PadTo(l.m_nModuleList);
  w.U32(static_cast<uint32_t>(modules));
  for (int m = 0; m < modules; ++m) {
    const Module_s& mod = GetModule(m);
    w.U64(mod.m_nBase);
    w.U32(static_cast<uint32_t>(mod.m_nEnd - mod.m_nBase));
    w.U32(0);  // checksum
    w.U32(0);  // time stamp
    w.U32(l.m_aModuleNames[m]);
    w.Zero(13 * 4);  // version information
    w.Zero(8);       // CodeView record
    w.Zero(8);       // misc record
    w.U64(0);
    w.U64(0);
  }
  for (int m = 0; m < modules; ++m) {
    w.PadTo(l.m_aModuleNames[m]);
    WriteString(w, GetModule(m).m_pPath);
  }
}

}  // namespace

void AddMiniDumpSecret(const char* value, size_t length) {
  if (value == nullptr || length == 0 || length > k_MiniDumpMaxStack) return;
  static std::mutex s_Lock;
  std::lock_guard<std::mutex> lock(s_Lock);
  if (IsRegistered(value, length)) return;
  char* memory = static_cast<char*>(::operator new(sizeof(Secret_s) + length));
  auto* secret = new (memory) Secret_s{s_pSecrets.load(std::memory_order_relaxed), length};
  memcpy(memory + sizeof(Secret_s), value, length);
  s_pSecrets.store(secret, std::memory_order_release);
}

bool WriteMiniDumpFile(int fd, const MiniDumpException_s& e) {
  if (fd < 0 || e.m_pContext == nullptr) return false;
  ReadProcessMaps();
  const StackCopy_s stack = CopyFaultingStack(e);
  const int modules = GetModuleCount();
  Layout_s layout;
  PlanLayout(modules, layout);

  Writer_c w(fd);
  WriteHeaderAndDirectory(w, layout);
  WriteSystemInfo(w, layout);
  WriteThreadList(w, layout, e, stack);
  WriteException(w, layout, e);
  WriteMemoryAndModules(w, layout, modules, stack);
  w.PadTo(layout.m_nStack);
  w.Put(s_Stack, stack.m_nSize);
  return w.Flush();
}

int WriteMiniDumpToPath(const char* path, const MiniDumpException_s& exception) {
  const int fd = SafeCreateFile(path);
  if (fd < 0) return errno != 0 ? errno : EIO;
  int result = 0;
  if (!WriteMiniDumpFile(fd, exception)) {
    const int error = errno;
    result = error != 0 ? error : EIO;
    char text[128];
    SafeText_c t(text, sizeof text);
    t.Add("MiniDump creation failed.  GetLastError returned 0x").AddHex(static_cast<uint32_t>(error), 0).Add(".\n");
    if (ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0) SafeWriteAll(fd, t.Text(), t.Length());
  }
  close(fd);
  return result;
}

}  // namespace vkDebugHelp_n
