/*
 * Tests for what happens to a download once its transfer has ended: whether the reply is accepted,
 * how its body reaches a file or a notifier, and how it is traced to disk. Tasks are built by hand
 * with a transfer result, a response code and a body, then passed straight to the delivery code,
 * so nothing is queued or sent. Most tests are tables in which one row is one situation. Notifiers
 * report through globals, which a test clears before each delivery and reads after it. Files go to
 * a fresh temporary folder, so one row cannot see what another left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "CoreHTTPManager/Tests/HTTPManagerTestFixture.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/FileSizeLimit.h"
#include "TestSupport/TempDir.h"

using httptest::HTTPManagerTest;
namespace fs = std::filesystem;

namespace {
// Gives the task a body the way a transfer would. An empty string makes no Write call at all, so
// the empty case is a task that received nothing.
void SetBody(HTTPTask_s& task, const std::string& body) {
  task.Reset(true);
  if (!body.empty()) task.Write(body.data(), static_cast<uint32_t>(body.size()));
}

std::string Body(HTTPTask_s& task) {
  return std::string(reinterpret_cast<const char*>(task.GetData()), task.GetSize());
}

// The padding moves the meta tag away from the start of the page. The text before it is 12
// characters, so MetaPage(10) has the tag at offset 22 and MetaPage(1100) at offset 1112, past the
// first 1024 bytes.
std::string MetaPage(size_t padBefore) {
  return "<html><head>" + std::string(padBefore, ' ') +
         "<meta http-equiv=\"refresh\" content=\"0; url=http://portal.test/\"></head></html>";
}

// Notifiers are plain functions with no context argument, so what they saw is left here for the
// test to read.
std::string g_Seen;
bool g_SeenAtStart = false;
// Shared by the three notifiers, which differ in the value they return. The position is noted
// before the body is copied, so it is the one delivery handed over.
int Capture(HTTPTask_s* task, int result) {
  g_SeenAtStart = task->GetPos() == 0;
  g_Seen = Body(*task);
  return result;
}
int Accept(HTTPTask_s* task) { return Capture(task, HTTPTASKRESULT_Done); }
int Reject(HTTPTask_s* task) { return Capture(task, HTTPTASKRESULT_Fail); }
// 7 stands for a value that is neither done nor fail; delivery is expected to pass it back
// unchanged and to undo the file as for a failure.
int Other(HTTPTask_s* task) { return Capture(task, 7); }

// Looks at names directly inside the folder and does not descend. The folder must exist, as the
// iterator throws otherwise.
int CountBackups(const fs::path& folder) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().find(".bak.") != std::string::npos) ++count;
  return count;
}
}  // namespace

TEST_F(HTTPManagerTest, CheckTaskResultJudgesTheTransferAndTheResponse) {
  struct Case_s {
    uint32_t curl;
    long status;
    // With 0 there is no size to compare with, which is why a 3000 byte body passes in one row;
    // with 10 a body of 5 bytes fails.
    uint32_t expected;
    std::string body;
    // 0 accepts the reply. The failures give 1, except the unresolved proxy, which gives 2.
    int result;
    uint32_t bits;  // NotFound and ConnectFailed afterwards
    const char* message;
    // The defaults describe an ordinary complete reply, so just the rows about cut replies spell
    // these out.
    bool headersEnded = true;
    // Selects the wording for a short body: 5 of 10 bytes is an incorrect size when no length was
    // announced and a cut reply when one was.
    bool lengthAnnounced = false;
  } cases[] = {
      {5, 0, 0, "", 2, HTTPTASKSTATUS_ConnectFailed, "http://s.test/f: failed to resolve proxy."},
      {6, 0, 0, "", 1, HTTPTASKSTATUS_ConnectFailed,
       "http://s.test/f: failed to connect or resolve host. IP: 127.0.0.1"},
      {7, 0, 0, "", 1, HTTPTASKSTATUS_ConnectFailed,
       "http://s.test/f: failed to connect or resolve host. IP: 127.0.0.1"},
      // Other transfer errors leave the bit of the earlier attempt; a completed transfer clears it.
      {18, 0, 0, "", 1, HTTPTASKSTATUS_ConnectFailed, "http://s.test/f: failed with cURL error 18 IP: 127.0.0.1"},
      {28, 0, 0, "", 1, HTTPTASKSTATUS_ConnectFailed, "http://s.test/f: failed with cURL error 28 IP: 127.0.0.1"},
      {0, 404, 0, "gone", 1, HTTPTASKSTATUS_NotFound, "http://s.test/f: failed with error 404 IP: 127.0.0.1\n"},
      {0, 200, 10, "12345", 1, 0,
       "http://s.test/f: failed with incorrect size. Expected=10, received=5 IP: 127.0.0.1\n"},
      {0, 200, 0, MetaPage(10), 1, 0, "http://s.test/f returned a meta page IP: 127.0.0.1"},
      {0, 206, 0, "part", 1, 0, "http://s.test/f: failed with error 206 IP: 127.0.0.1\n"},
      {0, 500, 0, "oops", 1, 0, "http://s.test/f: failed with error 500 IP: 127.0.0.1\n"},
      {0, 200, 5, "12345", 0, 0, nullptr},
      {0, 200, 0, std::string(3000, 'x'), 0, 0, nullptr},
      // libcurl's success for a reply cut inside its headers, or before its announced end.
      {0, 200, 0, "", 1, 0, "http://s.test/f: the reply was cut inside its headers IP: 127.0.0.1\n", false},
      {0, 200, 10, "12345", 1, 0, "http://s.test/f: the reply was cut. Announced=10, received=5 IP: 127.0.0.1\n", true,
       true},
      {0, 200, 5, "12345", 0, 0, nullptr, true, true},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(std::to_string(c.curl) + "/" + std::to_string(c.status));
    m_Log.Clear();
    HTTPTask_s task;
    task.m_URL = "http://s.test/f";
    task.m_PrimaryIP = "127.0.0.1";
    task.SetTaskFlags(HTTPTASKSTATUS_ConnectFailed);  // from an earlier attempt
    task.m_nTransferResult = c.curl;
    task.m_nResponseCode = c.status;
    task.m_nExpectedSize = c.expected;
    task.m_bHeadersEnded = c.headersEnded;
    task.m_bLengthAnnounced = c.lengthAnnounced;
    SetBody(task, c.body);
    EXPECT_EQ(m_Manager.GetDelivery().CheckTaskResult(&task), c.result);
    EXPECT_EQ(task.GetTaskFlags() & (HTTPTASKSTATUS_NotFound | HTTPTASKSTATUS_ConnectFailed), c.bits);
    if (c.message) {
      bool found = false;
      // The whole text has to match, including the newline that some messages end with and others
      // lack. The type is compared as well, so the right text logged under another type does not
      // count.
      for (const auto& call : m_Log.Calls())
        if (call.text == c.message) found = call.type == "HTTPManager";
      EXPECT_TRUE(found) << c.message;
    }
  }
}

TEST(HTTPCompletion, MetaPageNeedsAllThreeMarkersInTheFirst1024BytesBeforeAnyZeroByte) {
  // The page is filled up with spaces to exactly 1024 bytes, so all markers lie inside the range
  // searched and the byte appended for zeroLate is at index 1024, the first one outside it.
  std::string padded = MetaPage(0);
  padded.resize(1024, ' ');
  std::string zeroFirst = padded;
  // Index 3 is inside the opening html tag, so the zero byte comes before every marker is
  // complete.
  zeroFirst[3] = '\0';
  std::string zeroLate = padded + std::string(1, '\0') + "tail";
  std::string upper = "<HTML><META HTTP-EQUIV=\"REFRESH\"></HTML>";
  struct Case_s {
    const char* name;
    std::string body;
    bool meta;
  } cases[] = {
      {"lower case page of 1024 bytes", padded, true},
      {"upper case", upper, true},
      {"zero byte within the first 1024", zeroFirst, false},
      {"zero byte after the first 1024", zeroLate, true},
      {"refresh beyond the first 1024", MetaPage(1100), false},
      {"no closing tag", "<html><meta http-equiv=\"refresh\">", false},
      {"refresh not quoted", "<html><meta http-equiv=refresh></html>", false},
      {"empty", "", false},
  };
  for (const Case_s& c : cases) {
    HTTPTask_s task;
    SetBody(task, c.body);
    EXPECT_EQ(IsMetaPage(&task), c.meta) << c.name;
  }
}

// Runs the replacement of a target file through success, refusal by the notifier, a failed write
// and obstacles at the target path. The backup flag decides what a refusal leaves: "old" comes
// back with it, "new" stays without it.
TEST_F(HTTPManagerTest, DeliveryReplacesTheTargetAndUndoesFailuresFromTheBackup) {
  enum Setup_e { e_OldFile, e_WriteFails, e_DirectoryInTheWay, e_ReadOnly };
  struct Case_s {
    const char* name;
    uint32_t flags;
    HTTPTaskNotifier_t notifier;
    Setup_e setup;
    int result;
    const char* content;  // of the target afterwards
    // Whether a ".prev" entry remains beside the target. It is expected after the failed write,
    // where it holds the old content, and after a folder was in the way.
    bool prevLeft;
  } cases[] = {
      {"accepted", HTTPTASKFLAG_Backup, &Accept, e_OldFile, 0, "new", false},
      {"no notifier", HTTPTASKFLAG_Backup, nullptr, e_OldFile, 0, "new", false},
      {"notifier gives up", HTTPTASKFLAG_Backup, &Reject, e_OldFile, 2, "old", false},
      {"notifier returns another value", HTTPTASKFLAG_Backup, &Other, e_OldFile, 7, "old", false},
      {"write fails twice", HTTPTASKFLAG_Backup, &Accept, e_WriteFails, 2, "old", true},
      {"folder in the way is moved aside", 0, &Accept, e_DirectoryInTheWay, 0, "new", true},
      {"read-only target", 0, &Accept, e_ReadOnly, 0, "new", false},
      {"without backup a rejected file stays", 0, &Reject, e_OldFile, 2, "new", false},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    m_Log.Clear();
    testsupport::TempDir_c dir;
    const std::string target = dir.File("Data/file.bin");
    // Writing a file below the target path turns the target itself into a folder that is not
    // empty.
    if (c.setup == e_DirectoryInTheWay) {
      ASSERT_TRUE(testsupport::WriteFile(target + "/inside.txt", "x"));
    } else {
      ASSERT_TRUE(testsupport::WriteFile(target, "old"));
    }
    if (c.setup == e_ReadOnly) {
      ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    }

    HTTPTask_s task;
    task.m_URL = "http://s.test/file.bin";
    task.m_TargetFile = target;
    task.m_pNotifier = c.notifier;
    task.m_nResponseCode = 200;
    task.SetTaskFlags(c.flags);
    // A body the volume cannot take: files of this process may not grow past
    // 1 KiB while it is delivered (writes beyond fail with EFBIG, root included).
    SetBody(task, c.setup == e_WriteFails ? std::string(4096, 'n') : std::string("new"));
    g_Seen.clear();
    const uint32_t completed = m_Manager.GetStatistics().GetFilesCompleted();

    {
      // The limit belongs to this block, so it ends before the checks below. It is set in the one
      // row that needs it; there the 4096 byte body cannot fit into 1024.
      std::optional<testsupport::FileSizeLimit_c> limit;
      if (c.setup == e_WriteFails) limit.emplace(1024);
      EXPECT_EQ(m_Manager.GetDelivery().DeliverTask(&task), c.result);
    }
    // The count rises by one in each row, also where the write failed or the notifier refused: it
    // counts finished transfers, not accepted files.
    EXPECT_EQ(m_Manager.GetStatistics().GetFilesCompleted(), completed + 1);
    // In the folder row this also shows that a file took the folder's place. It is an ASSERT
    // because reading the content below makes no sense without a file.
    ASSERT_TRUE(fs::is_regular_file(target));
    EXPECT_EQ(testsupport::ReadFile(target), c.content);
    EXPECT_EQ(CountBackups(dir.Path() / "Data"), 0);
    if (c.setup != e_WriteFails) {
      EXPECT_FALSE(fs::exists(target + ".tmp"));
    }
    EXPECT_EQ(fs::exists(target + ".prev"), c.prevLeft);
    // Rows that reach the notifier must show it the new body from position 0, even when it then
    // refuses it.
    if (c.notifier && c.setup != e_WriteFails) {
      EXPECT_EQ(g_Seen, "new");
      EXPECT_TRUE(g_SeenAtStart);
    }
    if (c.setup == e_WriteFails) {
      // The task came in with 200. The failed write resets the code, so the task no longer looks
      // like a successful reply.
      EXPECT_EQ(task.m_nResponseCode, 0);
      EXPECT_TRUE(g_Seen.empty());  // the notifier never ran
      EXPECT_TRUE(m_Log.Contains("Download succeeded but write to disk failed " + target));
      EXPECT_EQ(testsupport::ReadFile(target + ".prev"), "old");
    }
    // Any nonzero value from the notifier is logged as a failure, so the row returning 7 is
    // included, and so is the one without a backup.
    if (c.result != 0 && c.setup != e_WriteFails) {
      EXPECT_TRUE(m_Log.Contains("Task notifier signaled failure: http://s.test/file.bin (" + target + ")"));
    }
  }
}

TEST_F(HTTPManagerTest, DeliveryDecompressesTaggedBodies) {
  const std::string text = testsupport::TextBytes(5000);
  std::string corrupt = testsupport::MakeZlibBuffer(text);
  // Bytes 12 to 39 are overwritten and the first 12 stay as built, so the body is still taken for
  // a compressed one and fails while it is inflated.
  for (size_t i = 12; i < corrupt.size() && i < 40; ++i) corrupt[i] = static_cast<char>(0xFF);
  struct Case_s {
    const char* name;
    std::string body;
    int result;
    std::string delivered;
  } cases[] = {
      {"IOz1", testsupport::MakeZlibBuffer(text), 0, text},
      {"IOz2", testsupport::MakeLzmaBuffer(text), 0, text},
      {"plain bytes stay as they are", "plain body", 0, "plain body"},
      {"corrupt IOz1", corrupt, 1, ""},
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.name);
    // One recorder per row, so an assert raised by the corrupt body cannot be credited to another
    // row.
    testsupport::AssertRecorder_c asserts;
    HTTPTask_s task;
    task.m_URL = "http://s.test/r";
    task.m_pNotifier = &Accept;
    task.SetTaskFlags(HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_Decompress);
    SetBody(task, c.body);
    task.Seek(0, 2);  // wherever the transfer left the position
    g_Seen.clear();
    EXPECT_EQ(m_Manager.GetDelivery().DeliverTask(&task), c.result);
    EXPECT_EQ(g_Seen, c.delivered);
    // Checks both directions: the corrupt body must raise this assert and the other three must
    // not.
    EXPECT_EQ(asserts.Contains("HTTPManager: Resource can't be decompressed: http://s.test/r"), c.result == 1);
  }
}

TEST(HTTPCompletion, TraceFileNamesLoseReservedCharacters) {
  testsupport::TempDir_c dir;
  const fs::path previous = fs::current_path();
  // The trace path is relative to the working directory, which is therefore moved into the
  // temporary folder. The checks up to the restore are EXPECTs, so a failing one does not leave
  // the process in a folder about to be deleted.
  fs::current_path(dir.Path());
  HTTPTask_s task;
  SetBody(task, "trace");
  task.Seek(2, 0);
  EXPECT_TRUE(WriteTraceFile("a:b?c|d.bin", &task));
  // The file holds all of "trace" although the task stood at position 2, so writing starts at the
  // beginning and puts the position back afterwards.
  EXPECT_EQ(task.GetPos(), 2u);
  fs::current_path(previous);
  EXPECT_EQ(testsupport::ReadFile(dir.File("RDB/Trace/a_b_c_d.bin")), "trace");
}
