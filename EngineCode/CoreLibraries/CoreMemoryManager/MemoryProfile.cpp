/*
 * Turns allocator events into a text trace. OpenProfile prepares the file, the line buffer and the
 * address table, then installs g_Recorder, whose callbacks format each event. Records that need a
 * call stack go through WriteProfileRecord, the others straight to WriteProfileLine, and both drop
 * their text when no file is open. One lock guards the shared state; it is recursive because
 * functions that hold it call others that take it again.
 */
#include "CoreMemoryManager/MemoryProfile.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "CoreCallstack/Callstack.h"
#include "CoreMemoryManager/AllocationHooks.h"
#include "CoreMemoryManager/HeapArea.h"
#include "CoreMemoryManager/MemoryTracking.h"
#include "Platform/Kernel/Clock.h"
#include "Platform/Kernel/FileLayer.h"
#include "Platform/Kernel/Modules.h"
#include "Platform/Kernel/Process.h"
#include "Platform/Kernel/ThreadId.h"

namespace MemoryManager_n {
namespace {

constexpr uint32_t k_nMaxMarkerLength = 4000;
constexpr uint32_t k_nMaxFileName = 2024;

// The table is sorted by address for the binary search, while m_nIndex keeps the order of first
// appearance, so an entry can move without changing its index in the trace.
struct AddressEntry_s {
  uintptr_t m_nAddress;
  uint32_t m_nIndex;
};

// Guards everything below except the atomics.
std::recursive_mutex& ProfileLock() {
  // Never deleted, so the lock can still be taken while static objects are being destroyed.
  static auto* s_pLock = new std::recursive_mutex;
  return *s_pLock;
}
int g_nFile = vkKernel_n::k_FileInvalidHandle;
char* g_pBuffer = nullptr;
uint32_t g_nBufferUsed = 0;
bool g_bBuffered = false;
std::string* g_pFileName = nullptr;
std::string* g_pFolder = nullptr;
AddressEntry_s* g_pAddresses = nullptr;
uint32_t g_nAddressCount = 0;
// Neither opening nor closing a profile resets this, so the numbers run on from one trace file to
// the next.
uint32_t g_nModuleGeneration = 0;
std::atomic<bool> g_bFastStacks{true};
std::atomic<uint32_t (*)()> g_pFrameSource{nullptr};

uint32_t FrameNumber() {
  // Loaded once, so that the null test and the call see the same pointer.
  uint32_t (*source)() = g_pFrameSource.load();
  return source ? source() : 0;
}
unsigned ThreadId() { return static_cast<unsigned>(vkKernel_n::CurrentThreadId()); }

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into the stack buffer first. A result of 512 characters or more is formatted again into
// a string of the length vsnprintf reported, with the argument list restarted because the first
// pass used it up.
std::string Format(const char* fmt, ...) {
  char text[512];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof(text)) return std::string(text, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  va_start(args, fmt);
  vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}
#define VK_PTR "%016" PRIXPTR
uintptr_t P(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The caller holds ProfileLock. The buffer is emptied even when there is no file to write to.
void FlushLocked() {
  if (g_nBufferUsed != 0 && g_nFile != vkKernel_n::k_FileInvalidHandle)
    vkKernel_n::FileWrite(g_nFile, g_pBuffer, g_nBufferUsed);
  g_nBufferUsed = 0;
}

// Skips empty texts and those of 4000 characters or more. Each accepted marker is followed by a
// fresh module list, which gives the modules loaded at that point of the trace.
void WriteMarkerLine(const char* text) {
  if (text == nullptr || text[0] == '\0' || strlen(text) >= k_nMaxMarkerLength) return;
  WriteProfileLine(Format("M(%u) %s", FrameNumber(), text).c_str());
  ProfileModules();
}

void RecordAllocation(const void* block, const void* owner, uint32_t size, uint32_t kind) {
  // The trailing space parts the fields from the stack indices that WriteProfileRecord appends.
  WriteProfileRecord(
      Format("A(" VK_PTR "," VK_PTR ",%u,%u,%u,%u) ", P(block), P(owner), size, kind, FrameNumber(), ThreadId()));
}
void RecordFree(const void* block, const void*, uint32_t, uint32_t kind) {
  WriteProfileRecord(Format("F(" VK_PTR ",%u,%u,%u) ", P(block), kind, FrameNumber(), ThreadId()));
}
void RecordThreadName(const char* name) { WriteProfileLine(Format("N(%u) %s", ThreadId(), name ? name : "").c_str()); }
void RecordText(const char* text) {
  if (text == nullptr || text[0] == '\0')
    WriteProfileLine(Format("G(%u)", ThreadId()).c_str());
  else
    WriteProfileLine(Format("G(%u) %s", ThreadId(), text).c_str());
}
void RecordFlush() {
  std::lock_guard<std::recursive_mutex> lock(ProfileLock());
  FlushLocked();
}
// The second field is a constant 0 and the third a total: 100 blocks of 64 bytes give 6420.
void RecordBucketCreated(const void* bucket, uint32_t blockSize, uint32_t blockCount) {
  WriteProfileRecord(
      Format("B(" VK_PTR ",0,%u,%u,%u) ", P(bucket), blockSize * blockCount + 20, blockSize, FrameNumber()));
}
void RecordBucketReleased(const void* bucket) {
  WriteProfileRecord(Format("R(" VK_PTR ",%u,%u) ", P(bucket), FrameNumber(), ThreadId()));
}
// The words are printed as signed decimals, so 0xFFFFFFFF appears as -1.
void RecordWrittenAfterFree(const void* block, uint32_t word, uint32_t previousWord) {
  WriteProfileRecord(
      Format("T(" VK_PTR ",%d,%d) ", P(block), static_cast<int32_t>(word), static_cast<int32_t>(previousWord)));
}
void RecordGuardOverwritten(const void* block, uint32_t guard) {
  WriteProfileRecord(Format("O(" VK_PTR ",%d) ", P(block), static_cast<int32_t>(guard)));
}

// Initialized by position: the order must match the fields of ProfileRecorder_s.
const ProfileRecorder_s g_Recorder = {
    &RecordAllocation, &RecordFree,          &WriteMarkerLine,      &RecordThreadName,       &RecordText,
    &RecordFlush,      &RecordBucketCreated, &RecordBucketReleased, &RecordWrittenAfterFree, &RecordGuardOverwritten};

void AddModule(const vkKernel_n::LoadedModule_s& module, void*) {
  const uintptr_t low = module.m_nLow, high = module.m_nHigh;
  std::string path = module.m_pPath;
  // A module without a path is taken to be the executable itself; if that path is unknown too, it
  // gets no line.
  if (path.empty()) {
    vkKernel_n::GetExecutablePath(path);
  }
  if (path.empty()) return;
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  WriteProfileLine(
      Format("U(%s," VK_PTR ",%" PRIuPTR ",%u) %s", name.c_str(), low, high - low, g_nModuleGeneration, path.c_str())
          .c_str());
}

}  // namespace

void WriteProfileLine(const char* text) {
  std::lock_guard<std::recursive_mutex> lock(ProfileLock());
  if (g_nFile == vkKernel_n::k_FileInvalidHandle) return;
  size_t length = strlen(text);
  // The 2 is for the CR LF. With 52 bytes left, a line of 60 characters needs 62, so the buffer is
  // flushed before the line is copied in.
  if (g_bBuffered && g_pBuffer != nullptr && length + 2 <= k_nProfileBufferSize) {
    if (length + 2 > k_nProfileBufferSize - g_nBufferUsed) FlushLocked();
    memcpy(g_pBuffer + g_nBufferUsed, text, length);
    g_nBufferUsed += static_cast<uint32_t>(length);
    g_pBuffer[g_nBufferUsed++] = '\r';
    g_pBuffer[g_nBufferUsed++] = '\n';
    return;
  }
  // Unbuffered or oversized lines are written directly; what is already buffered must go out first
  // to keep the trace in order.
  FlushLocked();
  std::string line(text, length);
  line += "\r\n";
  vkKernel_n::FileWrite(g_nFile, line.data(), static_cast<uint32_t>(line.size()));
}

void WriteProfileRecord(std::string line) {
  uintptr_t frames[k_nProfileStackDepth];
  // The stack is captured before the lock is taken, so other threads do not wait for the walk.
  int count = vkCallstack_n::CaptureCallStack(frames, static_cast<int>(k_nProfileStackDepth), g_bFastStacks.load());
  std::lock_guard<std::recursive_mutex> lock(ProfileLock());
  if (g_nFile == vkKernel_n::k_FileInvalidHandle || g_pAddresses == nullptr) return;
  for (int i = 0; i < count; ++i) {
    uintptr_t address = frames[i];
    AddressEntry_s* end = g_pAddresses + g_nAddressCount;
    AddressEntry_s* pos = std::lower_bound(g_pAddresses, end, address,
                                           [](const AddressEntry_s& e, uintptr_t a) { return e.m_nAddress < a; });
    if (pos != end && pos->m_nAddress == address) {
      line += Format("%X:", pos->m_nIndex);
      continue;
    }
    uint32_t index = g_nAddressCount;
    // Inserting keeps the table sorted: with 0x10 and 0x30 at indices 0 and 1, a new 0x20 goes
    // between them with index 2. Once the table is full nothing more is stored, and each further
    // address is written with index 20000 (hex) and its own S line.
    if (g_nAddressCount < k_nProfileAddressCapacity) {
      memmove(pos + 1, pos, static_cast<size_t>(end - pos) * sizeof(AddressEntry_s));
      *pos = {address, index};
      ++g_nAddressCount;
    }
    line += Format("%X:", index);
    char symbol[1024];
    if (vkCallstack_n::GetSymbolText(address, symbol, sizeof(symbol), vkCallstack_n::e_SymbolTextNoLine) < 0)
      snprintf(symbol, sizeof(symbol), "[0x" VK_PTR "]", address);
    // The leading bracket pair becomes parentheses: the fallback text [0x0000000000401000] is
    // written as S(0x0000000000401000).
    if (symbol[0] != '\0') symbol[0] = '(';
    if (char* bracket = strchr(symbol, ']')) *bracket = ')';
    WriteProfileLine((std::string("S") + symbol).c_str());
  }
  // Written last, after the S lines that define its new indices.
  WriteProfileLine(line.c_str());
}

bool OpenProfile() {
  std::lock_guard<std::recursive_mutex> lock(ProfileLock());
  if (IsProfileOpen() && g_nFile != vkKernel_n::k_FileInvalidHandle) return true;
  char name[k_nMaxFileName];
  time_t now = static_cast<time_t>(vkKernel_n::CalendarSeconds());
  tm local{};
  localtime_r(&now, &local);
  if (strftime(name, sizeof(name), "ClientMemoryProfile %Y-%m-%d (%H%M).txt", &local) == 0) return false;
  std::string path = g_pFolder ? *g_pFolder : std::string();
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  if (path.size() >= k_nMaxFileName) return false;
  // The file is opened for appending and its name is only exact to the minute, so a trace from the
  // same minute would otherwise be continued.
  vkKernel_n::DeleteFile(path.c_str());
  int fd = vkKernel_n::FileOpen(path.c_str(), vkKernel_n::e_FileWrite | vkKernel_n::e_FileAppend);
  if (fd == vkKernel_n::k_FileInvalidHandle) return false;
  if (g_pBuffer == nullptr) g_pBuffer = static_cast<char*>(malloc(k_nProfileBufferSize));
  if (g_pAddresses == nullptr)
    g_pAddresses = static_cast<AddressEntry_s*>(malloc(k_nProfileAddressCapacity * sizeof(AddressEntry_s)));
  // g_nFile is not set yet, so the profile stays closed; a buffer that was obtained is kept for
  // the next attempt.
  if (g_pBuffer == nullptr || g_pAddresses == nullptr) {
    vkKernel_n::FileClose(fd);
    return false;
  }
  if (g_pFileName == nullptr) g_pFileName = new std::string;
  *g_pFileName = path;
  g_nFile = fd;
  g_nBufferUsed = 0;
  // Indices restart at 0, so each file defines all the addresses it uses. The recorder is
  // installed only after this state is ready.
  g_nAddressCount = 0;
  g_bBuffered = true;
  SetProfileRecorder(&g_Recorder);
  SetProfileOpen(true);
  return true;
}

// Flushing must come before the handle is closed and reset. The recorder stays installed, but its
// records are dropped while there is no file. Closing twice does no harm, as free accepts null.
void CloseProfile() {
  std::lock_guard<std::recursive_mutex> lock(ProfileLock());
  SetProfileOpen(false);
  g_bBuffered = false;
  FlushLocked();
  if (g_nFile != vkKernel_n::k_FileInvalidHandle) vkKernel_n::FileClose(g_nFile);
  g_nFile = vkKernel_n::k_FileInvalidHandle;
  free(g_pBuffer);
  g_pBuffer = nullptr;
  free(g_pAddresses);
  g_pAddresses = nullptr;
  g_nAddressCount = 0;
}

void ResumeProfiling() {
  // Goes on only if this call switched recording on. A profile that is still open is continued.
  if (!ExchangeProfileRunning(false, true)) return;
  OpenProfile();
  WriteMarkerLine("Profiling Resumed");
}

void PauseProfiling() {
  if (!IsProfileRunning()) return;
  WriteMarkerLine("Profiling Paused");
  ExchangeProfileRunning(true, false);
  // The file stays open, so a later resume adds to the same trace.
  RecordFlush();
}

void ProfileModules() {
  std::lock_guard<std::recursive_mutex> lock(ProfileLock());
  if (g_nFile == vkKernel_n::k_FileInvalidHandle) return;
  vkKernel_n::ForEachLoadedModule(&AddModule, nullptr);
  // Raised after the walk, so all lines of one list carry the same generation.
  ++g_nModuleGeneration;
}

void ProfileHeaps() {
  std::lock_guard<std::recursive_mutex> lock(ProfileLock());
  if (g_nFile == vkKernel_n::k_FileInvalidHandle) return;
  // Every live heap, also those made before the allocation hooks were installed.
  HeapArea_c::ForEachHeap(
      [](void*, HeapArea_c* area) {
        // The heap is passed on as the context, so each H line names its heap before the block.
        // The lock is held for the whole walk, which keeps other threads' lines out of the list.
        area->ForEachBlock(
            [](void* context, const void* block, size_t size) {
              WriteProfileLine(Format("H(" VK_PTR "," VK_PTR ",%zu)", P(context), P(block), size).c_str());
            },
            area);
      },
      nullptr);
}

void SetFastProfileCallStacks(bool fast) { g_bFastStacks.store(fast); }

// Takes effect at the next opening; a file already open stays where it is.
void SetProfileFolder(const char* folder) {
  std::lock_guard<std::recursive_mutex> lock(ProfileLock());
  if (g_pFolder == nullptr) g_pFolder = new std::string;
  *g_pFolder = folder ? folder : "";
}

void SetProfileFrameSource(uint32_t (*source)()) { g_pFrameSource.store(source); }

// Returns a copy made under the lock. The path outlives CloseProfile and is empty until a profile
// has been opened.
std::string GetProfilePath() {
  std::lock_guard<std::recursive_mutex> lock(ProfileLock());
  return g_pFileName ? *g_pFileName : std::string();
}

}  // namespace MemoryManager_n
