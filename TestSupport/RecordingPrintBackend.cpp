/*
 * Collects assertion failures in file-level state, because the installed handler is a plain
 * function without an object. There is one list and one slot for the previous handler, so
 * recorders must not overlap.
 */
#include "TestSupport/RecordingPrintBackend.h"

namespace testsupport {
namespace {
std::mutex g_lock;
std::vector<AssertCall_s> g_calls;
AssertHandler_t g_previous = nullptr;

int Record(const char* message, const char* file, int32_t line, uint32_t flags) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_calls.push_back({message ? message : "", file ? file : "", line, flags});
  return AssertRecorder_c::s_nResult;
}
}  // namespace

int AssertRecorder_c::s_nResult = 1;

AssertRecorder_c::AssertRecorder_c() {
  AssertResetSites();
  Clear();
  g_previous = SetAssertHandler(&Record);
}

AssertRecorder_c::~AssertRecorder_c() {
  SetAssertHandler(g_previous);
  AssertResetSites();
  // Keeps a result set by one test from leaking into the next.
  s_nResult = 1;
}

std::vector<AssertCall_s> AssertRecorder_c::Calls() const {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_calls;
}

void AssertRecorder_c::Clear() {
  std::lock_guard<std::mutex> lock(g_lock);
  g_calls.clear();
}
}  // namespace testsupport
