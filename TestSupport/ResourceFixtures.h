#pragma once
// Test doubles of the resource pipeline: a source that serves bytes from memory
// with scripted answers and counts what it is asked.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CoreResourceDatabase/RDBObject.h"
#include "CoreResourceDatabase/RDBSource.h"
#include "CoreResourceDatabase/ResourceUser.h"

namespace testsupport {

// A source of a chosen kind over a map of resources. FetchResource answers the
// next scripted answer when one is queued (0 serves the bytes), else 0 for a
// resource it holds and `m_nMissingAnswer` for any other. Thread-safe.
class FakeRDBSource_c : public RDBSource_c {
 public:
  explicit FakeRDBSource_c(uint32_t kind = RDBSOURCEKIND_Base, uint32_t flags = RDBSOURCEFLAG_Enabled);
  ~FakeRDBSource_c() override;

  void Add(const ResourceID_t& id, const std::string& bytes);
  // Answers for the next fetches, first to last.
  void Script(std::initializer_list<uint32_t> answers);
  void SetMissingAnswer(uint32_t answer);
  // Answer of OpenStream (0: none).
  void SetStreamAnswer(uint32_t answer);
  // Answer of ListInstancesOfType: the instances written, one u32 each.
  void SetInstances(std::initializer_list<uint32_t> instances);
  void SetName(const ResourceID_t& id, const std::string& name);
  uint32_t FetchCount() const;
  uint32_t StreamCount() const;

  uint32_t GetSourceKind() const override { return m_nKind; }
  bool HasResource(const ResourceID_t& id) override;
  uint32_t FetchResource(const ResourceID_t& id, IOBuffer& out, uint32_t requestFlags) override;
  uint32_t OpenStream(ResourceStream_c& stream) override;
  uint32_t ListInstancesOfType(uint32_t type, IOBuffer& out) override;
  bool GetResourceName(const ResourceID_t& id, String& out) override;

  // Starts the source thread (the base request loop).
  bool StartThread() { return Start(true); }
  // Queues a request for the source thread and wakes it.
  void Enqueue(Ptr_c<ResourceRequest_c> request);

 private:
  const uint32_t m_nKind;
  mutable std::mutex m_Lock;
  std::map<ResourceID_t, std::string> m_Resources;
  std::map<ResourceID_t, std::string> m_Names;
  std::deque<uint32_t> m_Script;
  std::deque<uint32_t> m_Instances;
  uint32_t m_nMissingAnswer = RDBFETCH_NotInSource;
  uint32_t m_nStreamAnswer = 0;
  uint32_t m_nFetches = 0;
  uint32_t m_nStreams = 0;
};

// One notification as a recorder saw it: who, what, for which resource.
struct ResourceEvent_s {
  std::string m_Who;
  bool m_bLoaded;
  ResourceID_t m_Id;
};

// A shared, thread-safe list of notifications in the order they came.
class ResourceEventLog_c {
 public:
  void Add(const std::string& who, bool loaded, const ResourceID_t& id);
  std::vector<ResourceEvent_s> Events() const;
  size_t Count(const std::string& who) const;

 private:
  mutable std::mutex m_Lock;
  std::vector<ResourceEvent_s> m_Events;
};

// A user that writes its notifications to a log under its name.
class RecordingUser_c : public ResourceUser_t {
 public:
  RecordingUser_c(ResourceEventLog_c& log, std::string name) : m_Log(log), m_Name(std::move(name)) {}
  void ObjectLoaded(const ResourceID_t& id, Ptr_c<RDBObject_t> object) override;
  void ObjectFailed(const ResourceID_t& id, Ptr_c<RDBObject_t> object) override;

 private:
  ResourceEventLog_c& m_Log;
  std::string m_Name;
};

// The test object type: the common header, its children's outcomes written to a
// log (when one is set) under "object t:i", and FinishLoad counted.
class TestObject_c : public RDBObject_t {
 public:
  static constexpr uint32_t k_nType = 4242;
  explicit TestObject_c(const ResourceID_t& id) : RDBObject_t(id) {}
  // The registered constructor.
  static Ptr_c<RDBObject_t> Construct(const ResourceID_t& id);
  // Registers the type once per process.
  static void RegisterType();

  void ObjectLoaded(const ResourceID_t& id, Ptr_c<RDBObject_t> object) override;
  void ObjectFailed(const ResourceID_t& id, Ptr_c<RDBObject_t> object) override;
  void FinishLoad() override { ++m_nFinishCount; }

  ResourceEventLog_c* m_pLog = nullptr;
  std::atomic<uint32_t> m_nFinishCount{0};
};

// The 12-byte object header and `body` after it.
std::string ObjectBytes(const ResourceID_t& id, uint32_t version, const std::string& body = std::string());

}  // namespace testsupport
