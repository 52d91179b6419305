/*
 * Tests the text builder, the memory reader, the mappings snapshot and the dump writer against the
 * running test process itself. The dump tests capture their own registers with getcontext, write a
 * dump to a temporary folder and read it back through MiniDumpReader_c. Locals of the test
 * function serve as probes: their addresses must lie in the dumped stack, and their contents show
 * what was kept or blanked. DumpOfThisThread does the writing for the tests that need only the
 * resulting bytes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <string>

#include "Platform/DebugHelp/MiniDump.h"
#include "Platform/DebugHelp/ProcessMaps.h"
#include "Platform/DebugHelp/SafeText.h"
#include "TestSupport/MiniDumpReader.h"
#include "TestSupport/TempDir.h"

using namespace vkDebugHelp_n;

namespace {

// The dump a crash of the calling thread here would write; empty when it fails.
// The stack copy starts in this frame, so the caller's frames are in it.
std::string DumpOfThisThread() {
  testsupport::TempDir_c dir;
  const std::string path = dir.File("MiniDump.dmp");
  const int fd = SafeCreateFile(path.c_str());
  if (fd < 0) return std::string();
  ucontext_t uc;
  if (getcontext(&uc) != 0) return std::string();
  MiniDumpException_s e{};
  e.m_nThreadId = static_cast<pid_t>(syscall(SYS_gettid));
  e.m_pContext = &uc;
  e.m_nCode = 0xC0000005;
  // The captured instruction pointer serves as the fault address, so no real fault is needed.
  e.m_nAddress = static_cast<uint64_t>(uc.uc_mcontext.gregs[REG_RIP]);
  const bool written = WriteMiniDumpFile(fd, e);
  close(fd);
  // The return value is built before the locals are destroyed, so the file is read while dir still
  // exists.
  return written ? testsupport::ReadFile(path) : std::string();
}

TEST(SafeTextTest, FormatsAndCutsToCapacity) {
  char buffer[64];
  SafeText_c t(buffer, sizeof buffer);
  // Covers zero padding (0 as eight digits), the shortest form (0xab with a width of 0) and, on
  // the next line, a value that takes all 16 digits.
  t.Add("x=").AddHex(0xC0000005, 8).Add(" ").AddHex(0, 8).Add(" ").AddHex(0xab, 0, false).Add(" ");
  t.AddDec(-559039810).Add(" ").AddUDec(0).Add(" ").AddHex(~0ull, 16);
  EXPECT_STREQ(t.Text(), "x=C0000005 00000000 ab -559039810 0 FFFFFFFFFFFFFFFF");
  char small[5];
  SafeText_c s(small, sizeof small);
  // Five bytes hold four characters and the terminator. The first Add fills them, and the number
  // after it must change nothing.
  s.Add("abcdef").AddUDec(12345);
  EXPECT_STREQ(s.Text(), "abcd");
  EXPECT_EQ(s.Length(), 4u);
}

TEST(SafeTextTest, JoinPath) {
  char out[32];
  EXPECT_TRUE(SafeJoinPath(out, sizeof out, "", "a.txt"));
  EXPECT_STREQ(out, "a.txt");
  EXPECT_TRUE(SafeJoinPath(out, sizeof out, "/tmp/", "a.txt"));
  EXPECT_STREQ(out, "/tmp/a.txt");
  EXPECT_TRUE(SafeJoinPath(out, sizeof out, "/tmp", "a.txt"));
  EXPECT_STREQ(out, "/tmp/a.txt");
  // The joined path needs 11 bytes with its terminator, so 8 are too few.
  EXPECT_FALSE(SafeJoinPath(out, 8, "/tmp", "a.txt"));
}

TEST(SafeMemoryTest, ReadsMappedMemoryAndRefusesUnmapped) {
  int value = 1234;
  int copy = 0;
  EXPECT_TRUE(SafeReadMemory(reinterpret_cast<uintptr_t>(&value), &copy, sizeof copy));
  EXPECT_EQ(copy, 1234);
  // Null and an address just above it, such as a member access through a null pointer would
  // produce; a direct read would fault.
  EXPECT_FALSE(SafeReadMemory(0, &copy, sizeof copy));
  EXPECT_FALSE(SafeReadMemory(8, &copy, sizeof copy));
}

TEST(ProcessMapsTest, FindsThisProgramAndTheStack) {
  ASSERT_TRUE(ReadProcessMaps());
  const Module_s* self = FindModule(reinterpret_cast<uintptr_t>(&ReadProcessMaps));
  ASSERT_NE(self, nullptr);
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // readlink does not terminate its result, which is why one byte of exe was held back.
  exe[n] = '\0';
  EXPECT_STREQ(self->m_pPath, exe);
  int local = 0;
  // The address of a local is certain to lie in the stack of the running thread.
  const MapRegion_s* stack = FindMapRegion(reinterpret_cast<uintptr_t>(&local));
  ASSERT_NE(stack, nullptr);
  EXPECT_TRUE(stack->m_bReadable && stack->m_bWritable);
  EXPECT_EQ(FindMapRegion(0), nullptr);
}

TEST(MiniDumpTest, WritesAParsableDumpOfTheCurrentThread) {
  testsupport::TempDir_c dir;
  std::string path = dir.File("MiniDump.dmp");
  int fd = SafeCreateFile(path.c_str());
  ASSERT_GE(fd, 0);
  ucontext_t uc;
  ASSERT_EQ(getcontext(&uc), 0);
  MiniDumpException_s e{};
  e.m_nThreadId = static_cast<pid_t>(syscall(SYS_gettid));
  e.m_pContext = &uc;
  e.m_nCode = 0xC0000005;
  e.m_nAddress = static_cast<uint64_t>(uc.uc_mcontext.gregs[REG_RIP]);
  e.m_nParameterCount = 2;
  e.m_Parameters[0] = 1;
  e.m_Parameters[1] = 0;
  ASSERT_TRUE(WriteMiniDumpFile(fd, e));
  close(fd);

  testsupport::MiniDumpReader_c r;
  ASSERT_TRUE(r.Parse(testsupport::ReadFile(path))) << r.m_Error;
  EXPECT_EQ(r.m_nVersion, 0xA793u);
  EXPECT_EQ(r.m_nArch, 9);
  EXPECT_EQ(r.m_nPlatform, 0x8201u);
  for (uint32_t type : {3u, 4u, 5u, 6u, 7u}) EXPECT_TRUE(r.HasStream(type)) << type;
  ASSERT_EQ(r.m_Threads.size(), 1u);
  const auto& t = r.m_Threads[0];
  EXPECT_EQ(t.threadId, static_cast<uint32_t>(e.m_nThreadId));
  EXPECT_EQ(t.contextSize, 1232u);
  // Both registers must come back exactly as getcontext stored them in uc.
  EXPECT_EQ(t.rip, e.m_nAddress);
  EXPECT_EQ(t.rsp, static_cast<uint64_t>(uc.uc_mcontext.gregs[REG_RSP]));
  EXPECT_GT(t.stackSize, 128u);
  EXPECT_TRUE(r.StackHolds(0, t.rsp));
  int local = 0;
  EXPECT_TRUE(r.StackHolds(0, reinterpret_cast<uintptr_t>(&local)));
  EXPECT_EQ(r.m_nExceptionThread, t.threadId);
  EXPECT_EQ(r.m_nExceptionCode, 0xC0000005u);
  EXPECT_EQ(r.m_ExceptionParams, (std::vector<uint64_t>{1, 0}));
  bool foundSelf = false;
  for (const auto& m : r.m_Modules)
    if (m.name.find("PlatformDebugHelpTests") != std::string::npos) foundSelf = m.base != 0 && m.size != 0;
  EXPECT_TRUE(foundSelf);
}

TEST(MiniDumpTest, TheMainThreadsStackStopsBelowTheArgumentsAndEnvironment) {
  // Run on the main thread, whose stack mapping ends in the argument and environment strings.
  ASSERT_TRUE(ReadProcessMaps());
  const uintptr_t area = GetArgumentAreaStart();
  int local = 0;
  const MapRegion_s* stack = FindMapRegion(reinterpret_cast<uintptr_t>(&local));
  ASSERT_NE(stack, nullptr);
  ASSERT_STREQ(stack->m_pPath, "[stack]");
  // The stack grows downwards, so the strings lie above the live frames but still inside the same
  // mapping.
  EXPECT_GT(area, reinterpret_cast<uintptr_t>(&local));
  EXPECT_LT(area, stack->m_nEnd);
  const std::string dump = DumpOfThisThread();
  ASSERT_FALSE(dump.empty());
  testsupport::MiniDumpReader_c r;
  ASSERT_TRUE(r.Parse(dump)) << r.m_Error;
  ASSERT_EQ(r.m_Threads.size(), 1u);
  EXPECT_TRUE(r.StackHolds(0, reinterpret_cast<uintptr_t>(&local))) << "the live frames are kept";
  // The copied range may end exactly at the area's first byte, but must not reach into it.
  EXPECT_LE(r.m_Threads[0].stackStart + r.m_Threads[0].stackSize, area);
  // No entry of the environment the process started with.
  const std::string environ = testsupport::ReadFile("/proc/self/environ");
  int checked = 0;
  // Entries are separated by '\0'. The last one may lack it, in which case the end of the text
  // closes the entry.
  for (size_t begin = 0; begin < environ.size();) {
    size_t end = environ.find('\0', begin);
    if (end == std::string::npos) end = environ.size();
    const std::string entry = environ.substr(begin, end - begin);
    // Shorter entries could turn up in the dump by chance and fail the test for no reason.
    if (entry.size() >= 8) {
      ++checked;
      EXPECT_EQ(dump.find(entry), std::string::npos) << entry;
    }
    begin = end + 1;
  }
  // Guards against passing without having compared anything.
  EXPECT_GT(checked, 0);
}

// Login values copied onto a stack are blanked in the dump, plain and as UTF-16:
// any number of them, of any length, one inside another too. (The short ones are
// bytes no stack of this test holds otherwise: every copy of them is blanked.)
TEST(MiniDumpTest, RegisteredSecretsAreBlankedInTheStackCopy) {
  // A long command line's worth of values first: those after them still count.
  for (int n = 0; n < 64; ++n) {
    const std::string argument = "-argument" + std::to_string(n);
    AddMiniDumpSecret(argument.data(), argument.size());
  }
  // The values range from 2 to 300 bytes, and the fourth is contained in the fifth, so blanking
  // one must not keep the other from being found.
  const std::string secrets[] = {"qzLoginSecretQz", "\xF1\xE2",           "\xF3\xE4\xD5",
                                 "qzNested",        "xxqzNestedLongerxx", std::string(300, '\xF7')};
  for (const std::string& secret : secrets) AddMiniDumpSecret(secret.data(), secret.size());
  AddMiniDumpSecret(secrets[0].data(), secrets[0].size());  // twice: kept once
  // Puts the first two values side by side with no separator and the others behind a '|'. The
  // nested value appears only inside the longer one. The total is 341 bytes, which fits in plain.
  const std::string joined = secrets[0] + secrets[1] + "|" + secrets[2] + "|" + secrets[4] + "|" + secrets[5];
  // volatile keeps the compiler from dropping the writes to arrays that are otherwise hardly read.
  volatile char plain[512] = {};
  volatile char wide[128] = {};
  for (size_t i = 0; i < joined.size(); ++i) plain[i] = joined[i];
  // UTF-16 in little-endian order: each character goes to an even index, and the zero already at
  // the odd index is its high byte.
  for (size_t i = 0; i < secrets[0].size(); ++i) wide[2 * i] = secrets[0][i];
  const std::string dump = DumpOfThisThread();
  ASSERT_FALSE(dump.empty());
  testsupport::MiniDumpReader_c r;
  ASSERT_TRUE(r.Parse(dump)) << r.m_Error;
  ASSERT_TRUE(r.StackHolds(0, reinterpret_cast<uintptr_t>(&plain[0])));
  ASSERT_TRUE(r.StackHolds(0, reinterpret_cast<uintptr_t>(&wide[0])));
  for (const std::string& secret : secrets) EXPECT_EQ(dump.find(secret), std::string::npos) << secret.size();
  // These ends would remain if only the inner "qzNested" were blanked and not the whole longer
  // value.
  for (const char* part : {"xxqz", "Longerxx"}) EXPECT_EQ(dump.find(part), std::string::npos) << part;
  std::string utf16;
  // The same byte pairs as in wide, built as a string so that the dump can be searched for them.
  for (char c : secrets[0]) utf16 += std::string{c, '\0'};
  EXPECT_EQ(dump.find(utf16), std::string::npos);
  EXPECT_EQ(plain[0], 'q');  // the process's own memory is left as it is
}

// The first input stops after the signature. The second has a complete 32-byte header that
// promises a stream, but its directory would start at offset 32, where the data ends.
TEST(MiniDumpTest, ReaderRefusesTruncatedDumps) {
  testsupport::MiniDumpReader_c r;
  EXPECT_FALSE(r.Parse("MDMP"));
  std::string header(32, '\0');
  header.replace(0, 4, "MDMP");
  header[8] = 1;    // one stream
  header[12] = 32;  // directory right after the header, but missing
  EXPECT_FALSE(r.Parse(header));
}

}  // namespace
