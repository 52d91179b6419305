#pragma once
// Our writer of the standard minidump file format ("MDMP", version 0xA793):
// header, stream directory, system information, a thread list with one thread
// (its context and stack memory), the memory list of that stack, the module
// list from the process map and the exception record. Safe inside a signal
// handler: it allocates nothing and uses fixed storage, so callers serialise
// their calls.

#include <sys/types.h>
#include <ucontext.h>

#include <cstdint>

namespace vkDebugHelp_n {

// Stream types of the format.
enum MiniDumpStream_e : uint32_t {
  e_MiniDumpThreadList = 3,
  e_MiniDumpModuleList = 4,
  e_MiniDumpMemoryList = 5,
  e_MiniDumpException = 6,
  e_MiniDumpSystemInfo = 7,
};

constexpr uint32_t k_MiniDumpSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t k_MiniDumpVersion = 0xA793;
constexpr uint32_t k_MiniDumpContextSize = 1232;       // x86_64 thread context
constexpr uint32_t k_MiniDumpContextFlags = 0x10000F;  // control, integer, segments, floating point
constexpr uint16_t k_MiniDumpArchAmd64 = 9;
constexpr uint32_t k_MiniDumpPlatformLinux = 0x8201;
// Stack bytes saved from the stack pointer upwards at most.
constexpr uint32_t k_MiniDumpMaxStack = 64 * 1024;

struct MiniDumpException_s {
  pid_t m_nThreadId;             // kernel thread id of the faulting thread
  const ucontext_t* m_pContext;  // its machine state
  uint32_t m_nCode;              // exception code (0xC0000005, ...)
  uint64_t m_nAddress;           // where it happened (the instruction pointer)
  uint32_t m_nParameterCount;    // up to 15
  uint64_t m_Parameters[15];
};

// Bytes blanked wherever a dump's stack copy holds them, plain or as UTF-16LE:
// the login values and proxy credentials, set at start-up. Any number of values
// of any length (a 1-byte value blanks that byte everywhere in the copy; an empty
// one or one longer than the copy is ignored); copied here when registered, so
// the writer reads nothing else after a crash and allocates nothing.
void AddMiniDumpSecret(const char* value, size_t length);

// Writes the dump to `fd` from its current position on; false on a write error.
bool WriteMiniDumpFile(int fd, const MiniDumpException_s& exception);

// Writes the dump to the file `path`, created or emptied (mode 0644). When the
// dump fails the file holds the reason instead: "MiniDump creation failed.
// GetLastError returned 0x<error code in hex>.\n". 0 when the dump was written,
// else the error code (the file is missing when it could not be made).
int WriteMiniDumpToPath(const char* path, const MiniDumpException_s& exception);

}  // namespace vkDebugHelp_n
