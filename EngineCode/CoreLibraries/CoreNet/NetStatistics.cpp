/*
 * Turns the counters of registered objects into per-second rates and a text listing. Register
 * stores a starting snapshot; each listing in NetworkStatusWriter::Write subtracts the stored
 * snapshot from the current counters, divides by the elapsed time and keeps the current values for
 * next time. The same pass rebuilds g_Global, which GetGlobalStatistics copies out. One lock,
 * g_RegistryLock, covers the registry and g_Global, while the process-wide byte totals are
 * separate atomics updated without it.
 */
#include "CoreNet/NetStatistics.h"

#include <map>
#include <thread>

#include "CoreIO/BinaryStream/BinaryStreamData.h"
#include "CoreIO/File/IOFile.h"
#include "Platform/Kernel/ThreadId.h"

namespace net {
namespace {

// Readers share, a writer excludes all; both spin with a yield.
class RWSpinLock_c {
 public:
  // Not to be called by a thread holding the writer side, which would spin forever on the -1.
  void LockRead() {
    for (;;) {
      int32_t v = m_nState.load(std::memory_order_relaxed);
      if (v >= 0 && m_nState.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) return;
      vkKernel_n::YieldThread();
    }
  }
  void UnlockRead() { m_nState.fetch_sub(1, std::memory_order_release); }
  void LockWrite() {
    for (;;) {
      int32_t v = 0;
      if (m_nState.compare_exchange_weak(v, -1, std::memory_order_acquire)) return;
      vkKernel_n::YieldThread();
    }
  }
  // A plain store is enough because a writer is the sole holder; a reader has to subtract its own
  // share.
  void UnlockWrite() { m_nState.store(0, std::memory_order_release); }

 private:
  std::atomic<int32_t> m_nState{0};  // -1 a writer, else the number of readers
};

struct Snapshot_t {
  uint64_t m_anValues[StatisticsInterface::k_nCounters] = {};
};

RWSpinLock_c g_RegistryLock;
// Built on first use, so objects registering during static initialisation find a constructed map.
std::map<StatisticsInterface*, Snapshot_t>& Registry() {
  static std::map<StatisticsInterface*, Snapshot_t> s_Registry;
  return s_Registry;
}
GlobalStatistics_t g_Global;
std::atomic<uint32_t> g_nTotalBytesSent{0};
std::atomic<uint32_t> g_nTotalBytesReceived{0};

// Counters are read one after another while others may add to them, so a snapshot is not one
// single instant.
Snapshot_t Take(const StatisticsInterface& object) {
  Snapshot_t s;
  for (int i = 0; i < StatisticsInterface::k_nCounters; ++i)
    s.m_anValues[i] = object.Get(static_cast<StatisticsInterface::Counter_e>(i));
  return s;
}

// a as a percentage of b (b taken as 1 when 0); 0 when a is 0.
int32_t Percent(uint64_t a, uint64_t b) { return a == 0 ? 0 : static_cast<int32_t>(a * 100 / (b ? b : 1)); }

}  // namespace

StatisticsInterface::~StatisticsInterface() { Unregister(); }

void StatisticsInterface::Register() {
  if (m_bRegistered.exchange(true)) return;
  g_RegistryLock.LockWrite();
  // Starting from the present values keeps traffic counted before registration out of the first
  // rate, though it still shows in the totals.
  Registry()[this] = Take(*this);
  g_RegistryLock.UnlockWrite();
}

void StatisticsInterface::Unregister() {
  if (!m_bRegistered.exchange(false)) return;
  // Waits for a running listing to finish, so once the entry is erased no listing touches the
  // object.
  g_RegistryLock.LockWrite();
  Registry().erase(this);
  g_RegistryLock.UnlockWrite();
}

void StatisticsInterface::ClearCounters() {
  g_RegistryLock.LockWrite();
  // The objects' own counters stay, so the next listing brings the totals back.
  g_Global = GlobalStatistics_t();
  g_RegistryLock.UnlockWrite();
}

void GetGlobalStatistics(GlobalStatistics_t& out) {
  // Keeps the copy from falling between the reset and the re-summing of g_Global in a listing.
  g_RegistryLock.LockRead();
  out = g_Global;
  g_RegistryLock.UnlockRead();
}

uint32_t GetTotalBytesSent() { return g_nTotalBytesSent.load(std::memory_order_relaxed); }
uint32_t GetTotalBytesReceived() { return g_nTotalBytesReceived.load(std::memory_order_relaxed); }
void AddTotalBytesSent(uint32_t n) { g_nTotalBytesSent.fetch_add(n, std::memory_order_relaxed); }
void AddTotalBytesReceived(uint32_t n) { g_nTotalBytesReceived.fetch_add(n, std::memory_order_relaxed); }
int32_t GetLiveBufferCount() { return BinaryStreamData::GetBufferCount(); }

String FormatByteCount(uint64_t value, bool scale) {
  static const char* const k_Units[] = {"b", "kb", "mb", "gb"};
  int unit = 0;
  if (scale) {
    // Strictly above 1024, with fractions cut off: 1024 stays "1024b", 1025 gives "1kb", and
    // 5000000 goes through 4882 to "4mb".
    while (value > 1024 && unit < 3) {
      value /= 1024;
      ++unit;
    }
  }
  return String::Formatted("%llu%s", static_cast<unsigned long long>(value), k_Units[unit]);
}

bool NetworkStatusWriter::Write(const ElapsedLocalTime_t& now, const char* fileName) {
  // The writer lock, not the reader lock: the listing stores new snapshots and
  // rebuilds the process-wide record.
  g_RegistryLock.LockWrite();
  if (!m_bHavePrevious) {
    m_bHavePrevious = true;
    m_Previous = now;
  }
  IOFile file;
  const bool open = file.Open(fileName, IOFILEFLAG_Write | IOFILEFLAG_Truncate);
  const int64_t elapsedUs = now.MicrosecondsSince(m_Previous);
  // At least one whole second must have passed, which also keeps the divisor ms at 1000 or more.
  // When nothing is listed, m_Previous and the snapshots stay, so the interval keeps growing; a
  // file that did open has still been emptied.
  const bool listed = open && elapsedUs / 1000000 > 0;
  if (listed) {
    // Whole seconds and remainder are converted apart: 5250000 us gives 5 * 1000 + 250 = 5250 ms.
    const uint64_t ms =
        static_cast<uint64_t>(elapsedUs / 1000000) * 1000 + static_cast<uint64_t>(elapsedUs % 1000000) / 1000;
    std::string text = "Global Send: " + std::to_string(GetTotalBytesSent()) +
                       "b Recv: " + std::to_string(GetTotalBytesReceived()) + "b" +
                       ", buffers: " + std::to_string(GetLiveBufferCount()) + "\n";
    // Totals are summed afresh from the objects registered now, so they drop when one unregisters.
    g_Global = GlobalStatistics_t();
    for (auto& [object, snapshot] : Registry()) {
      const Snapshot_t current = Take(*object);
      uint64_t rate[StatisticsInterface::k_nCounters];
      for (int i = 0; i < StatisticsInterface::k_nCounters; ++i) {
        g_Global.m_anTotals[i] += current.m_anValues[i];
        // 10500 more bytes over 5250 ms give 2000 per second. The division rounds down, so 3
        // messages in 5000 ms show as 0.
        rate[i] = (current.m_anValues[i] - snapshot.m_anValues[i]) * 1000 / ms;
      }
      const uint64_t* c = current.m_anValues;
      // IsClient and GetId are virtual and run under the writer lock; an override that registers,
      // unregisters or reads the global statistics would spin forever.
      text += std::string(object->IsClient() ? "Client" : "Server") + ":" + object->GetName() + ":" +
              std::to_string(object->GetId()) + " - ";
      // The rate shown is the measured one, with its share of e_BytesSent behind it: 500 against
      // 2000 prints 25%. The totals come in the other order, e_BytesSent first.
      text += "Send: " + std::string(FormatByteCount(rate[4], true).GetCString()) +
              "/s (cmp: " + std::to_string(Percent(rate[4], rate[2])) + "%), Tot: " + std::to_string(c[2]) + "b" + "/" +
              std::to_string(c[4]) + "b" + " (cmp: " + std::to_string(Percent(c[4], c[2])) + "%) ";
      text += "Recv: " + std::string(FormatByteCount(rate[5], true).GetCString()) +
              "/s (cmp: " + std::to_string(Percent(rate[5], rate[3])) + "%) Tot: " + std::to_string(c[3]) + "b" + "/" +
              std::to_string(c[5]) + "b" + " (cmp: " + std::to_string(Percent(c[5], c[3])) + "%) ";
      text += "Msg/s: " + std::to_string(rate[0]) + "/" + std::to_string(rate[1]) + " ";
      text += "Handler: " + std::to_string(c[7]) + "(" + std::to_string(c[6]) + ")\n";
      g_Global.m_nBytesSentPerSecond += rate[4];
      g_Global.m_nBytesReceivedPerSecond += rate[5];
      g_Global.m_nMessagesSentPerSecond += rate[0];
      g_Global.m_nMessagesReceivedPerSecond += rate[1];
      // Writes through the reference into the registry. Snapshots and m_Previous must advance
      // together, or the next rates would divide by the wrong interval.
      snapshot = current;
    }
    file.Write(text.data(), static_cast<uint32_t>(text.size()));
    m_Previous = now;
  }
  if (open) file.Close();
  g_RegistryLock.UnlockWrite();
  return listed;
}

void WriteNetworkStatus() {
  // Static because the previous time must survive between calls; a fresh writer would list
  // nothing.
  static NetworkStatusWriter s_Writer;
  ElapsedLocalTime_t now;
  ElapsedLocalTime(now);
  s_Writer.Write(now, "status-net.txt");
}

}  // namespace net
