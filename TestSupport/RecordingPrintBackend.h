#pragma once
// Test helpers: a print backend that records log calls and an assertion
// recorder, both installed for the lifetime of the object.

#include <mutex>
#include <string>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"

namespace testsupport {

struct LogCall_s {
  int level;
  std::string type;
  std::string text;
};

class RecordingPrintBackend_c : public dbPrintBackend_c {
 public:
  RecordingPrintBackend_c() { m_pPrevious = dbSetPrintBackend(this); }
  ~RecordingPrintBackend_c() override { dbSetPrintBackend(m_pPrevious); }

  bool ShouldPrint(int32_t level, const char*) override { return level >= m_nMinLevel; }
  void Print(int32_t level, const char* type, const char* text) override {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Calls.push_back({level, type ? type : "", text ? text : ""});
  }
  std::vector<LogCall_s> Calls() {
    std::lock_guard<std::mutex> lock(m_Lock);
    return m_Calls;
  }
  // True when a recorded line contains `needle`.
  bool Contains(const std::string& needle) {
    std::lock_guard<std::mutex> lock(m_Lock);
    for (const auto& c : m_Calls)
      if (c.text.find(needle) != std::string::npos) return true;
    return false;
  }
  // The number of recorded lines that contain `needle`.
  size_t Count(const std::string& needle) {
    std::lock_guard<std::mutex> lock(m_Lock);
    size_t n = 0;
    for (const auto& c : m_Calls) n += c.text.find(needle) != std::string::npos;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Calls.clear();
  }
  int m_nMinLevel = 0;

 private:
  dbPrintBackend_c* m_pPrevious;
  std::mutex m_Lock;
  std::vector<LogCall_s> m_Calls;
};

struct AssertCall_s {
  std::string message;
  std::string file;
  int line;
  unsigned flags;
};

// Records assertion failures instead of reporting them; resets the fired sites.
class AssertRecorder_c {
 public:
  AssertRecorder_c();
  ~AssertRecorder_c();
  std::vector<AssertCall_s> Calls() const;
  size_t Count() const { return Calls().size(); }
  // True when a recorded message contains `needle`.
  bool Contains(const std::string& needle) const {
    for (const auto& c : Calls())
      if (c.message.find(needle) != std::string::npos) return true;
    return false;
  }
  void Clear();
  // Result handed back to the call site (1 continue, 2 break).
  static int s_nResult;
};

}  // namespace testsupport
