#!/usr/bin/env bash
# ThreadSanitizer build of the threaded libraries' tests, run with ctest.
# Usage: scripts/tsan.sh [build-folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-tsan}

# Test executables of the libraries that start threads or are called from many (one per line).
targets=(
  CoreTaskTests
  CoreDebugTests
  CoreDebugReportTests
  CoreLoggerTests
  CoreUtilsTests
  JobManagerTests
  CoreCallstackTests
  CoreIOConfigTests
  CoreIOBinaryStreamTests
  CoreIOXMLTests
  CorePtrTests
  CoreMemoryManagerTests
  CoreResourceDatabaseTests
  CoreResourceManagerTests
  TestSupportTests
  CoreHTTPManagerTests
  CoreIOFileTests
  TextDatabaseTests
  PlatformSoundTests
  CoreGUIToolkitScaleformTests
  CoreNetTests
  PlatformKernelTests
  PlatformWindowTests
  UpdateManagerApplicationTests
  UpdateManagerASPatcherTests
  UpdateManagerPatchThreadTests
  UpdateManagerRDBStepsTests
  UpdateManagerFileScanTests
)
# Test suites (ctest names start with the suite) that run threads or the thread-safe log (one per line).
suites=(
  Thread
  Threads
  AutoResetEvent
  Semaphore
  ThreadMutex
  LogTest
  ConfigTest
  PrintState
  DebugPrint
  LoggerTest
  DistributedValue
  PooledNodeAllocator
  EventTimerTest
  JobManagerTest
  JobDebuggingTest
  CallstackTest
  UniversalConfigTest
  BinaryStreamThreadTest
  WeakPtr
  MemoryManagerTest
  ThreadCacheTest
  WatchDogTest
  LocalRDBSourceThread
  HashIndexTest
  InsertWriteTest
  DataFilesTest
  HttpTestServerTest
  HTTPManagerTest
  IOFileTest
  IOXMLFileTest
  LDBThreadTest
  LDBTextServerTest
  LDBMissingTextTest
  HTTPTransferTest
  SoundTest
  ASLogCacheTest
  NetConnectionTest
  DValueThreadTest
  DValueClipTest
  InstanceLock
  MessagePumpTest
  RunMainLoopTest
  UpdateManagerMainTest
  ResourceManagerTest
  ResourceManagerDownloadTest
  ResourceBufferTest
  ResourceRequestTest
  ResourceManagerSourcesTest
  ResourceObjectTest
  ASPatcherTest
  ASPatcherPagesTest
  PatcherMovieThreadTest
  PatchThreadTest
  HashIndexStepsTest
  BundleGroupsTest
  ValidateTest
  FileTreeTest
  RDBServerSourceTest
  RDBServerSourceCreateTest
)
tests="^($(IFS="|"; echo "${suites[*]}"))\\."

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_TSAN=ON -DVK_SANITIZE=OFF
existing=()
for t in "${targets[@]}"; do
  if cmake --build "$build" --target help | grep -q "^$t:"; then existing+=("$t"); fi
done
cmake --build "$build" -j"$(nproc)" --target "${existing[@]}"
cd "$build"
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp}
ctest -j"$(nproc)" --output-on-failure --timeout 300 -R "$tests"
