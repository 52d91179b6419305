// What a delivery may hold and what counts as a whole reply: bodies inflated for
// delivery stay within the completion budget, and a 200 cut inside its headers or
// short of its Content-Length is an attempt that failed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "CoreHTTPManager/HTTPManager.h"
#include "TestSupport/CompressionFixtures.h"
#include "TestSupport/CuttingRelay.h"
#include "TestSupport/HttpTestServer.h"
#include "TestSupport/TempDir.h"

using namespace std::chrono_literals;
using testsupport::HttpAction_s;

namespace {

constexpr auto k_Wait = 30s;  // bound of every wait; never reached when things work

class HTTPDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
    m_OldDir = std::filesystem::current_path();
    std::filesystem::current_path(m_Dir.Path());
    HTTPDelivery_c::SetRetryDelayForTests(0);
    m_Manager.SetMaxRetries(20);
  }
  void TearDown() override {
    m_Manager.Shutdown();
    HTTPDelivery_c::SetRetryDelayForTests(2);
    HTTPCompletionPool_c::SetCompletionBudgetForTests(HTTPCompletionPool_c::k_nCompletionBudget);
    HTTPDelivery_c::SetDigestFirstSizeForTests(0);
    std::filesystem::current_path(m_OldDir);
  }
  bool WaitForIdle() {
    return testsupport::WaitFor([&] { return m_Manager.GetTaskCount(3) == 0; }, k_Wait);
  }

  testsupport::TempDir_c m_Dir;
  std::filesystem::path m_OldDir;
  testsupport::HttpTestServer_c m_Server{"primary"};
  HTTPManager_c m_Manager;
};

// Large compressed resource bodies with their published digests, hashed before they
// inflate, are charged their inflated size: with room in the budget for one, one is
// inflated at a time however many completion threads there are.
TEST_F(HTTPDeliveryTest, DigestedFirstBodiesInflateWithinTheBudget) {
  constexpr int k_Bodies = 6;
  constexpr uint64_t k_Plain = 4u << 20;
  constexpr uint64_t k_Budget = 5u << 20;
  struct Shared_s {
    std::atomic<uint64_t> held{0};
    std::atomic<uint64_t> peak{0};
    std::atomic<int> inside{0};
    std::atomic<int> good{0};
    std::atomic<bool> open{false};
  };
  static Shared_s* s_pShared = nullptr;
  Shared_s shared;
  s_pShared = &shared;
  auto notify = [](HTTPTask_s* task) -> int {
    Shared_s& s = *s_pShared;
    const uint64_t held = s.held += task->GetSize();
    for (uint64_t peak = s.peak.load(); held > peak && !s.peak.compare_exchange_weak(peak, held);) {
    }
    ++s.inside;
    testsupport::WaitFor([&s] { return s.open.load(); }, k_Wait);
    const uint8_t fill = static_cast<uint8_t>('a' + task->m_ResourceID.m_nInstance);
    bool same = !task->IsTaskFailed() && task->GetSize() == k_Plain;
    for (uint64_t i = 0; same && i < task->GetSize(); i += 4093) same = task->GetData()[i] == fill;
    s.good += same;
    s.held -= task->GetSize();
    return HTTPTASKRESULT_Done;
  };
  HTTPCompletionPool_c::SetCompletionBudgetForTests(k_Budget);
  HTTPDelivery_c::SetDigestFirstSizeForTests(1u << 20);
  ASSERT_GE(HTTPCompletionPool_c::GetCompletionThreadCount(16), 2u);
  m_Manager.SetBaseURLs(String(m_Server.Url("/patch/").c_str()), "");
  m_Manager.SetMaxConcurrentTransfers(16);
  ASSERT_TRUE(m_Manager.Initialise());
  const uint32_t flags =
      HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_ResourceID | HTTPTASKFLAG_NoDedupe | HTTPTASKFLAG_Decompress;
  for (int i = 0; i < k_Bodies; ++i) {
    const std::string plain(k_Plain, static_cast<char>('a' + i));
    const std::string path = "rdb/res/big" + std::to_string(i);
    m_Server.SetContent("/patch/" + path, testsupport::MakeZlibBuffer(plain, 1));
    MD5Digest_t digest;
    MD5Digest_t::FromBuffer(plain.data(), plain.size(), digest);
    ResourceID_t id(7, static_cast<uint32_t>(i));
    ASSERT_TRUE(m_Manager.AddTask("", String(path.c_str()), flags, &id, notify, 0, 0, &digest));
  }
  // Every body arrived: each is with a notifier or waits its turn.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        return shared.inside.load() >= 1 && shared.inside.load() + int(m_Manager.GetCompletionBacklog()) == k_Bodies;
      },
      k_Wait));
  EXPECT_EQ(shared.inside.load(), 1);
  EXPECT_LE(m_Manager.GetCompletionPool().GetCompletionCharge(), k_Budget);
  shared.open = true;
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(shared.good.load(), k_Bodies);
  EXPECT_LE(shared.peak.load(), k_Budget + k_Plain);
  EXPECT_GE(m_Manager.GetPeakCompletionCharge(), k_Plain);
  EXPECT_EQ(m_Manager.GetCompletionPool().GetCompletionCharge(), 0u);
  s_pShared = nullptr;
}

// A first attempt that libcurl takes for a whole reply though it is not one: cut
// inside its headers (by a relay in front of the server), or closed short of the
// Content-Length it announced. The next attempt delivers the body.
TEST_F(HTTPDeliveryTest, ReplyCutInsideItsHeadersOrShortOfItsLengthIsRetried) {
  testsupport::CuttingRelay_c relay(m_Server.Port());
  ASSERT_TRUE(relay.IsListening());
  m_Manager.SetBaseURLs(String(relay.Url("/patch/").c_str()), "");
  ASSERT_TRUE(m_Manager.Initialise());
  struct Seen_s {
    std::atomic<int> calls{0};
    std::string body;
  };
  static Seen_s* s_pSeen = nullptr;
  const std::string content = testsupport::TextBytes(5000);
  const struct {
    const char* name;
    bool cutHeaders;
  } cases[] = {{"cut inside the headers", true}, {"short of its Content-Length", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen_s seen;
    s_pSeen = &seen;
    const std::string path = "file" + std::to_string(n++);
    m_Server.SetContent("/patch/" + path, content);
    if (c.cutHeaders)
      relay.CutFirst("/patch/" + path);
    else
      m_Server.Script("/patch/" + path, HttpAction_s::Length(HttpAction_s::Length_e::LargerThenClose, 100));
    auto notify = [](HTTPTask_s* task) -> int {
      if (!task->IsTaskFailed())
        s_pSeen->body.assign(reinterpret_cast<const char*>(task->GetData()), static_cast<size_t>(task->GetSize()));
      ++s_pSeen->calls;
      return HTTPTASKRESULT_Done;
    };
    ASSERT_TRUE(m_Manager.AddTask("", String(path.c_str()), HTTPTASKFLAG_MemoryOnly, nullptr, notify, 0));
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_TRUE(seen.body == content);
    EXPECT_EQ(m_Server.Log().CountFor("/patch/" + path), c.cutHeaders ? 1u : 2u);
    if (c.cutHeaders) {
      EXPECT_EQ(relay.CutCount("/patch/" + path), 1);
    }
  }
  EXPECT_EQ(m_Manager.GetStatistics().GetFilesFailed(), 0u);
  s_pSeen = nullptr;
}

}  // namespace
