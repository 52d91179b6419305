/*
 * Tests BoostConnection over real loopback TCP, with the reactor thread running as it does in use.
 * The fixture starts the layer, joins a connection to a peer socket that the test drives with
 * blocking calls, and shuts the layer down again. What the connection reports reaches Owner_c,
 * partly on the reactor thread, so the callbacks record under a mutex and signal a condition
 * variable that WaitFor waits on. A test locks the owner's mutex itself after its last wait, since
 * WaitFor and the callbacks lock the same one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreNet/BoostConnection.h"
#include "CoreNet/NetStatistics.h"
#include "CoreNet/NetworkReactor.h"
#include "TestSupport/RecordingPrintBackend.h"

namespace {

using boost::asio::ip::tcp;
constexpr auto k_Deadline = std::chrono::seconds(20);  // only a guard against a hang

// Records what the connection tells it; counts traffic into its statistics object
// as a user of the layer does.
class Owner_c : public net::ConnectionOwner {
 public:
  Owner_c() {
    m_Stats.SetName("test");
    m_Stats.Register();
  }
  void OnStateChanged(const Ptr_c<net::ConnectionBase>& c) override {
    Note([&] { m_States.push_back(c->GetState()); });
  }
  void OnIdChanged(const Ptr_c<net::ConnectionBase>&, int32_t newId, int32_t oldId) override {
    Note([&] { m_IdChanges.push_back({newId, oldId}); });
  }
  void OnDisconnected(const Ptr_c<net::ConnectionBase>&) override {
    Note([&] { ++m_nDisconnects; });
  }
  void OnMessage(const Ptr_c<net::ConnectionBase>&, BinaryStream& message) override {
    std::string bytes;
    message.CopyToString(&bytes);
    // Counted before Note, as in the traffic callbacks below, so that a test woken by the recorded
    // value finds the statistics already up to date.
    m_Stats.Add(net::StatisticsInterface::e_MessagesReceived, 1);
    Note([&] { m_sReceived += bytes; });
  }
  void OnDisconnectRequested(int32_t id) override {
    Note([&] { m_DisconnectRequests.push_back(id); });
  }
  void OnBytesReceived(uint32_t n) override {
    m_Stats.Add(net::StatisticsInterface::e_BytesReceived, n);
    Note([&] { m_nBytesReceived += n; });
  }
  void OnBytesSent(uint32_t n) override {
    m_Stats.Add(net::StatisticsInterface::e_BytesSent, n);
    Note([&] { m_nBytesSent += n; });
  }
  void OnBytesQueued(uint32_t n) override {
    m_Stats.Add(net::StatisticsInterface::e_MessagesSent, 1);
    Note([&] {
      m_nBytesQueued += n;
      ++m_nQueued;
    });
  }

  template <class Pred>
  bool WaitFor(Pred pred) {
    // wait_for tests the predicate with m_Lock held, first before any wait, so predicates read the
    // fields directly and a condition already met returns at once. At the deadline the result is
    // the predicate's last value.
    std::unique_lock<std::mutex> lock(m_Lock);
    return m_Changed.wait_for(lock, k_Deadline, pred);
  }

  std::mutex m_Lock;
  std::condition_variable m_Changed;
  std::vector<uint8_t> m_States;
  std::vector<std::pair<int32_t, int32_t>> m_IdChanges;
  std::vector<int32_t> m_DisconnectRequests;
  std::string m_sReceived;
  int m_nDisconnects = 0;
  uint64_t m_nBytesReceived = 0, m_nBytesSent = 0, m_nBytesQueued = 0, m_nQueued = 0;
  net::StatisticsInterface m_Stats;

 private:
  template <class F>
  void Note(F f) {
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      f();
    }
    m_Changed.notify_all();
  }
};

// A derived connection that refuses any byte run holding '!'.
class StrictConnection_c : public net::BoostConnection {
 public:
  using BoostConnection::BoostConnection;
  // The whole run is checked before the base sees any of it, so a refused run is not passed on
  // even in part.
  bool OnHandleRead(const uint8_t* data, uint32_t n) override {
    for (uint32_t i = 0; i < n; ++i)
      if (data[i] == '!') return false;
    return BoostConnection::OnHandleRead(data, n);
  }
};

// The layer running, a listening socket of the test's own on 127.0.0.1, and a
// connection whose socket is connected to the peer socket the test accepted.
class NetConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { net::Initialise(); }
  void TearDown() override {
    // Released by hand, since the member would otherwise outlive the service that Shutdown
    // deletes.
    m_pConnection = nullptr;
    net::Shutdown();
  }

  template <class T = net::BoostConnection>
  void Connect(int32_t id = 7) {
    // Port 0 lets the system pick a free port, which local_endpoint then reports to the connecting
    // side.
    tcp::acceptor acceptor(m_PeerService, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    m_pConnection = Ptr_c<net::BoostConnection>::Adopt(new T(id, &m_Owner));
    // The listening socket's backlog completes this connect before accept is called, so one thread
    // can do both in turn.
    m_pConnection->GetSocket().connect(acceptor.local_endpoint());
    acceptor.accept(m_Peer);
    m_pConnection->OnConnected();
  }

  // Reads from the peer until `n` bytes have come or the stream ends.
  std::string PeerRead(size_t n) {
    std::string out(n, '\0');
    // The error is dropped because the end of the stream is an expected result, and the short
    // count tells it: PeerRead(100) on a stream that ends after 13 bytes returns those 13.
    boost::system::error_code error;
    const size_t got = boost::asio::read(m_Peer, boost::asio::buffer(out), error);
    out.resize(got);
    return out;
  }

  testsupport::RecordingPrintBackend_c m_Log;
  // Declared before m_pConnection and so destroyed after it, because the connection is given this
  // object's address.
  Owner_c m_Owner;
  boost::asio::io_context m_PeerService;
  tcp::socket m_Peer{m_PeerService};
  Ptr_c<net::BoostConnection> m_pConnection;
};

BinaryStream Message(const std::string& bytes) { return BinaryStream(bytes.data(), uint32_t(bytes.size())); }

TEST_F(NetConnectionTest, QueuedWritesFromEightThreadsArriveInOrderAndAreCounted) {
  Connect();
  constexpr int k_nThreads = 8, k_nMessages = 150;
  // The total covers the whole process, so the test compares differences; unsigned subtraction
  // stays right if the counter wraps.
  const uint32_t totalBefore = net::GetTotalBytesSent();
  // Message: thread (1 byte), sequence (4 bytes), length (2 bytes), then that many bytes;
  // lengths up to 700 make messages of several stream blocks.
  auto length = [](int t, int seq) { return uint16_t((t * 131 + seq * 17) % 700); };
  std::vector<std::thread> writers;
  for (int t = 0; t < k_nThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int seq = 0; seq < k_nMessages; ++seq) {
        const uint16_t n = length(t, seq);
        // Thread 1, sequence 2 has length 131 + 34 = 165, so its message is 01, 02 00 00 00, A5 00
        // and 165 times 'd', 172 bytes in all.
        std::string m;
        m.push_back(char(t));
        for (int i = 0; i < 4; ++i) m.push_back(char(seq >> (8 * i)));
        m.push_back(char(n & 0xFF));
        m.push_back(char(n >> 8));
        m.append(n, char('a' + (seq + t) % 26));
        BinaryStream stream = Message(m);
        EXPECT_EQ(m_pConnection->Send(stream), 1);
      }
    });
  }
  uint64_t total = 0;
  for (int t = 0; t < k_nThreads; ++t)
    for (int seq = 0; seq < k_nMessages; ++seq) total += 7 + length(t, seq);

  // The peer reads before the writers are joined, so the traffic drains while they are still
  // sending.
  const std::string received = PeerRead(total);
  for (std::thread& w : writers) w.join();
  ASSERT_EQ(received.size(), total);
  // Missing entries start at 0, so every thread's first message must carry sequence 0. Order is
  // checked within a thread; messages of different threads may interleave, but not split one
  // another.
  std::map<int, int> next;
  for (size_t at = 0; at < received.size();) {
    const int t = uint8_t(received[at]);
    int seq = 0;
    for (int i = 0; i < 4; ++i) seq |= int(uint8_t(received[at + 1 + i])) << (8 * i);
    const uint16_t n = uint16_t(uint8_t(received[at + 5]) | uint8_t(received[at + 6]) << 8);
    ASSERT_LT(t, k_nThreads);
    ASSERT_EQ(seq, next[t]) << "messages of thread " << t << " out of order";
    ASSERT_EQ(n, length(t, seq));
    ASSERT_EQ(received.substr(at + 7, n), std::string(n, char('a' + (seq + t) % 26)));
    ++next[t];
    at += 7 + n;
  }
  for (int t = 0; t < k_nThreads; ++t) EXPECT_EQ(next[t], k_nMessages);

  // The peer can hold the last bytes before the reactor thread has reported them as sent, hence
  // the wait.
  EXPECT_TRUE(m_Owner.WaitFor([&] { return m_Owner.m_nBytesSent == total; }));
  std::lock_guard<std::mutex> lock(m_Owner.m_Lock);
  EXPECT_EQ(m_Owner.m_nQueued, uint64_t(k_nThreads * k_nMessages));
  EXPECT_EQ(m_Owner.m_nBytesQueued, total);
  EXPECT_EQ(uint32_t(net::GetTotalBytesSent() - totalBefore), uint32_t(total));
  EXPECT_EQ(m_Owner.m_Stats.Get(net::StatisticsInterface::e_BytesSent), total);
  EXPECT_EQ(m_Owner.m_Stats.Get(net::StatisticsInterface::e_MessagesSent), uint64_t(k_nThreads * k_nMessages));
}

TEST_F(NetConnectionTest, ReceivesUntilThePeerCloses) {
  Connect();
  const uint32_t receivedBefore = net::GetTotalBytesReceived();
  const std::string big(40000, 'x');  // more than one read
  boost::asio::write(m_Peer, boost::asio::buffer(std::string("hello ") + big));
  EXPECT_TRUE(m_Owner.WaitFor([&] { return m_Owner.m_sReceived.size() == 6 + big.size(); }));
  m_Peer.close();
  EXPECT_TRUE(m_Owner.WaitFor([&] { return m_Owner.m_nDisconnects == 1; }));
  EXPECT_FALSE(m_pConnection->IsConnected());
  std::lock_guard<std::mutex> lock(m_Owner.m_Lock);
  EXPECT_EQ(m_Owner.m_sReceived, "hello " + big);
  EXPECT_EQ(m_Owner.m_nBytesReceived, 6 + big.size());
  EXPECT_EQ(uint32_t(net::GetTotalBytesReceived() - receivedBefore), 6 + big.size());
  // A peer that closes normally must not be logged as an error.
  for (const auto& call : m_Log.Calls()) EXPECT_LT(call.level, DB_ERROR) << call.text;
  EXPECT_TRUE(m_Log.Contains("Connection established"));
}

TEST_F(NetConnectionTest, CloseWhenIdleDrainsThenDisconnectsAndDropsNewMessages) {
  Connect();
  BinaryStream first = Message("first;");
  BinaryStream second = Message("second;");
  m_pConnection->Send(first);
  m_pConnection->Send(second);
  m_pConnection->CloseWhenIdle();
  BinaryStream late = Message("late;");
  m_pConnection->Send(late);
  // Asking for 100 bytes when 13 were accepted makes the read return only once the connection has
  // closed.
  EXPECT_EQ(PeerRead(100), "first;second;") << "the queue drains, then the connection closes";
  EXPECT_TRUE(m_Owner.WaitFor([&] { return m_Owner.m_nDisconnects == 1; }));
  std::lock_guard<std::mutex> lock(m_Owner.m_Lock);
  EXPECT_EQ(m_Owner.m_nQueued, 2u) << "a message after CloseWhenIdle is dropped";
}

TEST_F(NetConnectionTest, ProtocolErrorAsksTheOwnerToDisconnect) {
  Connect<StrictConnection_c>(12);
  boost::asio::write(m_Peer, boost::asio::buffer(std::string("bad!")));
  EXPECT_TRUE(m_Owner.WaitFor([&] { return !m_Owner.m_DisconnectRequests.empty(); }));
  EXPECT_TRUE(m_Log.Contains("OnHandleRead() told us to disconnect client 12 protocol error."));
  // The owner decides; here it disconnects.
  m_pConnection->Disconnect();
  EXPECT_TRUE(m_Owner.WaitFor([&] { return m_Owner.m_nDisconnects == 1; }));
  EXPECT_EQ(PeerRead(10), "") << "the peer sees the end";
  m_pConnection->Disconnect();  // once only
  std::lock_guard<std::mutex> lock(m_Owner.m_Lock);
  // The braces make a vector of one element with the value 12, so a second request would fail
  // here.
  EXPECT_EQ(m_Owner.m_DisconnectRequests, std::vector<int32_t>{12});
  EXPECT_EQ(m_Owner.m_nDisconnects, 1);
}

TEST_F(NetConnectionTest, StateAndIdChangesTellTheOwner) {
  Connect(3);
  m_pConnection->SetState(2);
  m_pConnection->SetState(2);  // unchanged: no call
  m_pConnection->SetId(9);
  // No wait comes first, so this test requires SetState and SetId to call the owner before they
  // return. The mutex is taken after them because the callbacks lock it too.
  std::lock_guard<std::mutex> lock(m_Owner.m_Lock);
  EXPECT_EQ(m_Owner.m_States, std::vector<uint8_t>{2});
  ASSERT_EQ(m_Owner.m_IdChanges.size(), 1u);
  EXPECT_EQ(m_Owner.m_IdChanges[0], std::make_pair(9, 3));
  EXPECT_EQ(m_pConnection->GetId(), 9);
}

}  // namespace
