// The script log class: levels and channels of the lines it writes, and the
// cache of printed lines that the movie reads back, also while other threads log.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BindingFixture.h"
#include "CoreDebug/dbLogFile.h"
#include "CoreDebug/dbPrintState.h"
#include "CoreGUIToolkit/Scaleform/ASClasses/ASLog.h"
#include "TestSupport/RecordingPrintBackend.h"

using Scaleform::GFx::Value;

namespace {

// Calls the log class the way a script does, through the movie, and looks at what reaches the
// recording backend.
class ASLogTest : public bindingtest::BindingTest {
 protected:
  void SetUp() override {
    BindingTest::SetUp();
    // Lets the lowest info lines through to the recorder, which the Info0 row of the level test
    // depends on.
    m_Log.m_nMinLevel = DB_INFO0;
    asc::ASLog::RegisterClass();
    m_pMovie = MakeCurrentMovie();
    ASSERT_TRUE(m_pMovie);
    m_Class = Get("_global.com.GameInterface.LogBase");
    ASSERT_TRUE(m_Class.IsObject());
  }
  void TearDown() override {
    m_Class.SetUndefined();
    BindingTest::TearDown();
    m_pMovie = Scaleform::Ptr<Scaleform::GFx::Movie>();
  }
  Value Str(const char* text) {
    Value v;
    ActionScriptClass::CreateString(&v, text);
    return v;
  }
  void Call(const char* name, std::vector<Value> args) {
    EXPECT_TRUE(m_Class.Invoke(name, nullptr, args.data(), unsigned(args.size())));
  }

  Scaleform::Ptr<Scaleform::GFx::Movie> m_pMovie;
  Value m_Class;
};

}  // namespace

TEST_F(ASLogTest, LinesGoToTheirLevelAndChannel) {
  // Holds whichever test ran before, because the cache fixture's TearDown switches forwarding on
  // again.
  EXPECT_TRUE(asc::ASLog::GetMsgForward());  // before any SetMsgForward

  struct Case {
    const char* name;
    const char* function;
    std::vector<Value> args;
    int level;
    const char* channel;
    const char* text;
  } cases[] = {
      {"Info1 formatted", "Info1", {Str("Patcher"), Str("a%1%b"), Value(5.0)}, DB_INFO1, "Scaleform/Patcher", "a5b"},
      {"Info1 unformatted", "Info1", {Str("Patcher"), Str("a%1%b")}, DB_INFO1, "Scaleform/Patcher", "a%1%b"},
      {"lone percent kept", "Info0", {Str("x"), Str("100%")}, DB_INFO0, "Scaleform/x", "100%"},
      {"Print level 6, no category", "Print", {Value(6.0), Str(""), Str("hi")}, DB_IMPORTANT, "Scaleform", "hi"},
      {"Error", "Error", {Str("c"), Str("%1%/%2%"), Str("a"), Value(true)}, DB_ERROR, "Scaleform/c", "a/1"},
      {"Warning", "Warning", {Str("c"), Str("w")}, DB_WARNING, "Scaleform/c", "w"},
      {"Info2", "Info2", {Str("c"), Str("i")}, DB_INFO2, "Scaleform/c", "i"},
  };
  // As with Printf, the text is parsed only when values follow it: "a%1%b" with 5 gives "a5b", and
  // without a value it stays as it is. An empty category leaves the bare channel "Scaleform", with
  // no slash.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the lines of the previous row, so that the count of one below belongs to this call.
    m_Log.Clear();
    Call(c.function, c.args);
    std::vector<testsupport::LogCall_s> calls = m_Log.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].level, c.level);
    EXPECT_EQ(calls[0].type, c.channel);
    EXPECT_EQ(calls[0].text, c.text);
  }

  // A negative level and a filtered level write nothing.
  m_Log.Clear();
  Call("Print", {Value(-1.0), Str("c"), Str("never")});
  // Raised only now, so the negative level above was rejected without help from this filter.
  m_Log.m_nMinLevel = DB_ERROR;
  Call("Info0", {Str("c"), Str("filtered %1%"), Value(1.0)});
  EXPECT_TRUE(m_Log.Calls().empty());
}

namespace {

// The real log system, with the cache as its callback and stdout captured.
class ASLogCacheTest : public ASLogTest {
 protected:
  void SetUp() override {
    ASLogTest::SetUp();
    // Replaces the recorder with the real print state; m_Log sees nothing from here until TearDown
    // puts the saved backend back.
    m_pSavedBackend = dbSetPrintBackend(dbGetPrintState());
    ASSERT_NE(dbGetPrintState(), nullptr);
    dbCloseLogFiles();
    dbResetConfig();
    dbClearTypes();
    dbSetDateStamp(false);
    dbSetPrintType(false);
    dbSetWin32Debug(false);
    testing::internal::CaptureStdout();
    asc::ASLog::SetMsgForward(true);
    // Throws away whatever is already in the cache, so that each test counts only its own lines.
    Drain();
  }
  void TearDown() override {
    // Forwarding returns to the state the level test expects at its start. The callback is cleared
    // after this call, not before it, so that none is left installed.
    asc::ASLog::SetMsgForward(true);
    SetLogCallback(nullptr);
    dbResetConfig();
    // Ends the capture first, so that the text written below goes to the real stdout.
    std::string output = testing::internal::GetCapturedStdout();
    if (HasFailure()) fputs(output.c_str(), stdout);  // the failure messages went there too
    dbSetPrintBackend(m_pSavedBackend);
    ASLogTest::TearDown();
  }
  // The cache as the movie reads it.
  std::vector<std::string> Drain() {
    // Reading also empties the cache, so a second call returns just what was logged in between. A
    // result that is no array gives an empty list.
    Value result;
    EXPECT_TRUE(m_Class.Invoke("GetMsgCache", &result));
    std::vector<std::string> lines;
    if (!result.IsArray()) return lines;
    for (unsigned i = 0; i < result.GetArraySize(); ++i) {
      Value element;
      result.GetElement(i, &element);
      lines.push_back(element.GetString());
    }
    return lines;
  }
  dbPrintBackend_c* m_pSavedBackend = nullptr;
};

}  // namespace

TEST_F(ASLogCacheTest, KeepsTheLast100PrintedLinesUntilRead) {
  for (int i = 0; i < 150; ++i) dbPrint(DB_ERROR, "Test", "line %d\n", i);
  std::vector<std::string> lines = Drain();
  ASSERT_EQ(lines.size(), 100u);
  // Searches within the line instead of comparing it whole, so text the log adds around the
  // message does not matter.
  EXPECT_NE(lines.front().find("line 50\n"), std::string::npos);
  EXPECT_NE(lines.back().find("line 149\n"), std::string::npos);
  EXPECT_TRUE(Drain().empty());

  // Off: nothing more is cached, but what was cached stays readable.
  dbPrint(DB_ERROR, "Test", "kept\n");
  // Switching off must neither clear the cache nor let the next line in, hence exactly one line
  // below.
  Call("SetMsgForward", {Value(false)});
  EXPECT_FALSE(asc::ASLog::GetMsgForward());
  dbPrint(DB_ERROR, "Test", "dropped\n");
  lines = Drain();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kept"), std::string::npos);

  // Lines the log does not print are not cached.
  Call("SetMsgForward", {Value(true)});
  dbPrint(DB_INFO0, "Test", "below the level\n");
  EXPECT_TRUE(Drain().empty());
}

// A read that cannot build its array logs that refusal, and the log feeds the same cache. The read
// must therefore not hold the cache's lock while it logs, nor discard the lines it failed to
// deliver.
TEST_F(ASLogCacheTest, ReadingWithoutAMovieKeepsTheLinesAndDoesNotDeadlock) {
  dbPrint(DB_ERROR, "Test", "before\n");
  ActionScriptClass::SetMovie(nullptr);
  // The refusal is logged, and cached, on this thread.
  EXPECT_TRUE(asc::ASLog::GetMsgCache().IsUndefined());
  // Drain needs a current movie again to build its array, and the class is looked up afresh after
  // the switch.
  ActionScriptClass::SetMovie(m_pMovie.GetPtr());
  m_Class = Get("_global.com.GameInterface.LogBase");
  std::vector<std::string> lines = Drain();
  // The line from before the failed read comes first, followed by the refusal itself, which names
  // CreateArray.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("before"), std::string::npos);
  EXPECT_NE(lines[1].find("CreateArray"), std::string::npos);
}

// Drains race with a writer that outruns the cache, so the number of lines seen varies from run to
// run and only its bounds are checked.
TEST_F(ASLogCacheTest, ReadingWhileAnotherThreadLogs) {
  constexpr int k_nLines = 2000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < k_nLines; ++i) dbPrint(DB_ERROR, "Writer", "writer %d\n", i);
    done = true;
  });
  size_t seen = 0;
  while (!done) {
    std::vector<std::string> lines = Drain();
    EXPECT_LE(lines.size(), 100u);
    seen += lines.size();
  }
  writer.join();
  // After the join nothing more is written, so this picks up the lines logged since the last drain
  // in the loop.
  seen += Drain().size();
  // The last 100 lines are either still cached at the end or were read earlier, and both are
  // counted. The upper bound fails if a line is handed out twice.
  EXPECT_GE(seen, 100u);
  EXPECT_LE(seen, size_t(k_nLines));
}
