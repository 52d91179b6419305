#pragma once
// Traffic statistics of the network layer. Objects that report traffic derive
// from StatisticsInterface and count into its eight counters; registered objects
// are listed, with per-second rates since the previous listing, in the status
// file "status-net.txt", rewritten every 5 seconds on the reactor thread. The
// layer never changes an object's counters itself; their owners do.
//
// The registry maps each registered object to a snapshot of its counters taken
// at the previous listing; a reader-writer spin lock guards it and the
// process-wide statistics record.

#include <atomic>
#include <cstdint>
#include <string>

#include "CoreString/String.h"
#include "CoreUtils/ElapsedLocalTime.h"

namespace net {

class StatisticsInterface {
 public:
  static constexpr int k_nCounters = 8;
  enum Counter_e : int {
    e_MessagesSent = 0,
    e_MessagesReceived = 1,
    e_BytesSent = 2,
    e_BytesReceived = 3,
    e_BytesSentMeasured = 4,      // a second measure of the bytes sent, shown against e_BytesSent
    e_BytesReceivedMeasured = 5,  // the same for the bytes received
    e_HandlerCountA = 6,
    e_HandlerCountB = 7,
  };

  StatisticsInterface() = default;
  // Unregisters. A derived class that overrides IsClient or GetId unregisters in
  // its own destructor, so that no listing calls them on a half-destroyed object.
  virtual ~StatisticsInterface();
  StatisticsInterface(const StatisticsInterface&) = delete;
  StatisticsInterface& operator=(const StatisticsInterface&) = delete;

  // Nonzero for a client, zero for a server.
  virtual int32_t IsClient() const { return m_nClient; }
  virtual int32_t GetId() const { return m_nId; }

  // Enters the object in the registry with a snapshot of its counters (once).
  void Register();
  void Unregister();
  bool IsRegistered() const { return m_bRegistered.load(std::memory_order_acquire); }

  void Add(Counter_e counter, uint64_t n) { m_anCounters[counter].fetch_add(n, std::memory_order_relaxed); }
  uint64_t Get(Counter_e counter) const { return m_anCounters[counter].load(std::memory_order_relaxed); }
  void SetClient(int32_t client) { m_nClient = client; }
  void SetId(int32_t id) { m_nId = id; }
  void SetName(const std::string& name) { m_sName = name; }
  const std::string& GetName() const { return m_sName; }

  // Zeroes the process-wide statistics record.
  static void ClearCounters();

 private:
  std::atomic<bool> m_bRegistered{false};
  std::atomic<uint64_t> m_anCounters[k_nCounters] = {};
  int32_t m_nClient = 1;
  int32_t m_nId = 0;
  std::string m_sName;
};

// The process-wide record, rebuilt by every status write: the sums of the eight
// counters over the registered objects, then the sums of their rates per second.
struct GlobalStatistics_t {
  uint64_t m_anTotals[StatisticsInterface::k_nCounters] = {};
  uint64_t m_nBytesSentPerSecond = 0;      // of e_BytesSentMeasured
  uint64_t m_nBytesReceivedPerSecond = 0;  // of e_BytesReceivedMeasured
  uint64_t m_nMessagesSentPerSecond = 0;
  uint64_t m_nMessagesReceivedPerSecond = 0;
};
void GetGlobalStatistics(GlobalStatistics_t& out);

// Bytes moved by every connection of the process (they wrap at 4 GiB).
uint32_t GetTotalBytesSent();
uint32_t GetTotalBytesReceived();
void AddTotalBytesSent(uint32_t n);
void AddTotalBytesReceived(uint32_t n);
// Binary stream buffers taken from the memory pool and not given back.
int32_t GetLiveBufferCount();

// "%llu" and "b"; with `scale`, divided by 1024 while above 1024, at most three
// times, stepping the unit to "kb", "mb", "gb".
String FormatByteCount(uint64_t value, bool scale);

// Writes the status file. The first write only notes its time and leaves the
// file empty; each later one lists the registered objects with their rates over
// the time since the previous write that listed them.
class NetworkStatusWriter {
 public:
  // Replaces the content of `fileName`; false when nothing was listed.
  bool Write(const ElapsedLocalTime_t& now, const char* fileName);

 private:
  bool m_bHavePrevious = false;
  ElapsedLocalTime_t m_Previous;
};

// The timer's callback: the process-wide writer, "status-net.txt", the current time.
void WriteNetworkStatus();

}  // namespace net
