#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Kernel/InstanceLock.h"
#include "Platform/Kernel/Process.h"
#include "TestSupport/TempDir.h"

using namespace vkKernel_n;

namespace {

const char* const k_ChildLockPath = "VK_INSTANCE_LOCK_CHILD";
const char* const k_ChildSleeperPath = "VK_INSTANCE_LOCK_SLEEPER";

// Runs this test program again as a second process that only tries the lock
// (the InstanceLockChild test below); its exit code: 0 taken, 1 refused.
int TryInSecondProcess(const std::string& lockPath, const std::string& sleeperFile = std::string()) {
  std::string self;
  if (vkKernel_n::GetExecutablePath(self) != 0) return -1;
  setenv(k_ChildLockPath, lockPath.c_str(), 1);
  if (!sleeperFile.empty()) setenv(k_ChildSleeperPath, sleeperFile.c_str(), 1);
  vkKernel_n::ProcessId_t pid = 0;
  int rc = vkKernel_n::SpawnProcess({self, "--gtest_also_run_disabled_tests", "--gtest_filter=InstanceLockChild.*"},
                                    vkKernel_n::SpawnOptions_s(), &pid);
  unsetenv(k_ChildLockPath);
  unsetenv(k_ChildSleeperPath);
  if (rc != 0) return -1;
  vkKernel_n::ProcessExit_s exit;
  if (vkKernel_n::WaitForProcess(pid, 60000, &exit) != 0 || exit.m_bSignaled) return -1;
  return exit.m_nCode;
}

bool SameFile(int fd, const std::string& path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// The second process of the tests below, run only by them.
TEST(InstanceLockChild, DISABLED_TryTheLock) {
  const char* path = getenv(k_ChildLockPath);
  if (path == nullptr) GTEST_SKIP() << "second process only";
  InstanceLock_c lock;
  const int rc = lock.TryAcquire(path);
  if (rc == 0) {
    if (const char* sleeperFile = getenv(k_ChildSleeperPath)) {
      // Start a long-lived program while holding the lock, then end without releasing.
      vkKernel_n::SpawnOptions_s options;
      options.m_bNewProcessGroup = true;
      vkKernel_n::ProcessId_t pid = 0;
      if (vkKernel_n::SpawnProcess({"/bin/sleep", "30"}, options, &pid) != 0) _exit(2);
      testsupport::WriteFile(sleeperFile, std::to_string(pid));
    }
  }
  _exit(rc == 0 ? 0 : 1);
}

TEST(InstanceLock, RefusedToASecondProcessUntilReleased) {
  testsupport::TempDir_c dir;
  const std::string path = dir.File("Lock2.txt");
  InstanceLock_c lock;
  ASSERT_EQ(lock.TryAcquire(path.c_str()), 0);
  EXPECT_EQ(lock.TryAcquire(path.c_str()), 0);  // already held
  EXPECT_TRUE(lock.IsHeld());
  EXPECT_TRUE(fcntl(lock.GetFd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(TryInSecondProcess(path), 1);
  InstanceLock_c other;  // another open in this process conflicts too
  EXPECT_EQ(other.TryAcquire(path.c_str()), EWOULDBLOCK);
  lock.Release();
  EXPECT_FALSE(lock.IsHeld());
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // released by unlinking
  EXPECT_EQ(TryInSecondProcess(path), 0);
  EXPECT_EQ(other.TryAcquire(path.c_str()), 0);
  EXPECT_TRUE(SameFile(other.GetFd(), path));
  EXPECT_EQ(InstanceLock_c().TryAcquire(dir.File("missing/Lock2.txt").c_str()), ENOENT);
  EXPECT_EQ(InstanceLock_c().TryAcquire(""), EINVAL);
}

TEST(InstanceLock, NotInheritedByAStartedProgram) {
  testsupport::TempDir_c dir;
  const std::string path = dir.File("Lock2.txt");
  const std::string sleeperFile = dir.File("sleeper.txt");
  // The second process takes the lock, starts a sleeper and ends without releasing.
  ASSERT_EQ(TryInSecondProcess(path, sleeperFile), 0);
  const int sleeper = std::atoi(testsupport::ReadFile(sleeperFile).c_str());
  ASSERT_GT(sleeper, 1);
  InstanceLock_c lock;
  EXPECT_EQ(lock.TryAcquire(path.c_str()), 0);  // the sleeper holds no copy of it
  vkKernel_n::KillProcess(sleeper, true);
  vkKernel_n::WaitForProcessEnd(sleeper, 10000);
}

TEST(InstanceLock, OneHolderWhileOthersReleaseByUnlinking) {
  // Holders release by unlinking; an opener that locked the unlinked file must
  // notice and try the new one, or two would hold the lock at once.
  testsupport::TempDir_c dir;
  const std::string path = dir.File("Lock2.txt");
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        InstanceLock_c lock;
        if (lock.TryAcquire(path.c_str()) != 0) continue;
        if (holders.fetch_add(1) != 0) ++overlaps;
        ++taken;
        holders.fetch_sub(1);
        lock.Release();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(taken.load(), 0);
}
