#include "TestSupport/ResourceFixtures.h"

#include "CoreIO/File/IOBuffer.h"

namespace testsupport {

FakeRDBSource_c::FakeRDBSource_c(uint32_t kind, uint32_t flags) : m_nKind(kind) { SetFlags(flags); }

// The thread must end here, while the members and overrides it may use still exist.
FakeRDBSource_c::~FakeRDBSource_c() { Stop(); }

void FakeRDBSource_c::Add(const ResourceID_t& id, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Resources[id] = bytes;
}

void FakeRDBSource_c::Script(std::initializer_list<uint32_t> answers) {
  std::lock_guard<std::mutex> lock(m_Lock);
  // Appends, so answers still queued from an earlier call are used first.
  m_Script.insert(m_Script.end(), answers);
}

void FakeRDBSource_c::SetMissingAnswer(uint32_t answer) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_nMissingAnswer = answer;
}

void FakeRDBSource_c::SetStreamAnswer(uint32_t answer) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_nStreamAnswer = answer;
}

void FakeRDBSource_c::SetInstances(std::initializer_list<uint32_t> instances) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Instances.assign(instances);
}

void FakeRDBSource_c::SetName(const ResourceID_t& id, const std::string& name) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Names[id] = name;
}

uint32_t FakeRDBSource_c::FetchCount() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_nFetches;
}

uint32_t FakeRDBSource_c::StreamCount() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_nStreams;
}

bool FakeRDBSource_c::HasResource(const ResourceID_t& id) {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Resources.count(id) != 0;
}

uint32_t FakeRDBSource_c::FetchResource(const ResourceID_t& id, IOBuffer& out, uint32_t) {
  std::lock_guard<std::mutex> lock(m_Lock);
  ++m_nFetches;
  uint32_t answer = RDBFETCH_Fetched;
  // Each fetch uses up one scripted answer, even when the resource turns out to be missing.
  if (!m_Script.empty()) {
    answer = m_Script.front();
    m_Script.pop_front();
  }
  const auto it = m_Resources.find(id);
  // A scripted RDBFETCH_Fetched cannot be honoured without bytes, so it becomes m_nMissingAnswer;
  // any other scripted answer stands.
  if (it == m_Resources.end()) return answer == RDBFETCH_Fetched ? m_nMissingAnswer : answer;
  // Returns before the buffer is touched, so a scripted failure leaves out as it was.
  if (answer != RDBFETCH_Fetched) return answer;
  out.Reset(false);
  out.Write(it->second.data(), static_cast<uint32_t>(it->second.size()));
  // Moves back to the start so that the caller reads the bytes just written.
  out.Seek(0, 0);
  return RDBFETCH_Fetched;
}

uint32_t FakeRDBSource_c::OpenStream(ResourceStream_c&) {
  std::lock_guard<std::mutex> lock(m_Lock);
  ++m_nStreams;
  return m_nStreamAnswer;
}

uint32_t FakeRDBSource_c::ListInstancesOfType(uint32_t, IOBuffer& out) {
  std::lock_guard<std::mutex> lock(m_Lock);
  // The type is ignored: every query gets the same instances, written at the buffer's current
  // position without rewinding.
  for (uint32_t instance : m_Instances) out.WriteUint32(instance);
  return static_cast<uint32_t>(m_Instances.size());
}

bool FakeRDBSource_c::GetResourceName(const ResourceID_t& id, String& out) {
  std::lock_guard<std::mutex> lock(m_Lock);
  const auto it = m_Names.find(id);
  // With no name set, out is left unchanged.
  if (it == m_Names.end()) return false;
  out = String(it->second.c_str());
  return true;
}

void FakeRDBSource_c::Enqueue(Ptr_c<ResourceRequest_c> request) {
  {
    ThreadMutexLock_c lock(m_QueueLock);
    m_cRequestQueue.push_back(std::move(request));
  }
  // The request is queued before the event is set, so the woken thread finds it, and the queue
  // lock is already released by then.
  AutoResetEvent::Set();
}

}  // namespace testsupport

namespace testsupport {

void ResourceEventLog_c::Add(const std::string& who, bool loaded, const ResourceID_t& id) {
  std::lock_guard<std::mutex> lock(m_Lock);
  m_Events.push_back({who, loaded, id});
}

std::vector<ResourceEvent_s> ResourceEventLog_c::Events() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return m_Events;
}

size_t ResourceEventLog_c::Count(const std::string& who) const {
  std::lock_guard<std::mutex> lock(m_Lock);
  size_t n = 0;
  for (const auto& e : m_Events) n += e.m_Who == who;
  return n;
}

// The log is held by reference and must outlive the user.
void RecordingUser_c::ObjectLoaded(const ResourceID_t& id, Ptr_c<RDBObject_t>) { m_Log.Add(m_Name, true, id); }
void RecordingUser_c::ObjectFailed(const ResourceID_t& id, Ptr_c<RDBObject_t>) { m_Log.Add(m_Name, false, id); }

Ptr_c<RDBObject_t> TestObject_c::Construct(const ResourceID_t& id) {
  return Ptr_c<RDBObject_t>::Adopt(new TestObject_c(id));
}

void TestObject_c::RegisterType() {
  // A static local is initialised once, even under concurrent calls, so repeated calls from tests
  // do not register the type again.
  static const bool s_Registered = RDBObject_t::Register(k_nType, &Construct);
  (void)s_Registered;
}

void TestObject_c::ObjectLoaded(const ResourceID_t& id, Ptr_c<RDBObject_t>) {
  // The name is this object's own identity, while id is the resource the notification is about.
  // Without a log the event is dropped.
  if (m_pLog) m_pLog->Add("object " + std::string(GetIdentity().ToString().GetCString()), true, id);
}

void TestObject_c::ObjectFailed(const ResourceID_t& id, Ptr_c<RDBObject_t>) {
  if (m_pLog) m_pLog->Add("object " + std::string(GetIdentity().ToString().GetCString()), false, id);
}

std::string ObjectBytes(const ResourceID_t& id, uint32_t version, const std::string& body) {
  std::string bytes;
  // The words go out in little-endian order: type 4242 (0x1092) becomes the bytes 92 10 00 00.
  for (uint32_t word : {id.m_nType, id.m_nInstance, version})
    for (int i = 0; i < 4; ++i) bytes += char((word >> (8 * i)) & 0xFF);
  return bytes + body;
}

}  // namespace testsupport
