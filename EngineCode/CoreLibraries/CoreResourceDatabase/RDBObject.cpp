/*
 * Gives resource objects their identity header, their last-use time and their creation by type.
 * Constructors are registered first, in one process-wide table under its own lock; Create then
 * looks up the base type of an identity there and calls what it finds. The header is three 32-bit
 * numbers, type, instance and version, which the read, write, skip and match methods share.
 * Loading from a buffer either parses that header through a stream or, for the plain data object,
 * copies the bytes unparsed.
 */
#include "CoreResourceDatabase/RDBObject.h"

#include <cstdlib>
#include <ctime>
#include <map>
#include <typeinfo>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/BinaryStream/BinaryStream.h"
#include "CoreResourceDatabase/ResourceBuffer.h"
#include "CoreResourceDatabase/ResourceHost.h"
#include "CoreResourceDatabase/ResourceRequest.h"
#include "CoreTech/CoreTask/ThreadMutex.h"

namespace {
const char k_Channel[] = "ResourceManager";

struct Registry_s {
  ThreadMutex_c m_Lock;
  std::map<uint32_t, RDBObject_t::Constructor_t> m_Constructors;
};
// Built on first use, so that a registration made during static initialisation finds the table
// ready whatever the order of the source files.
Registry_s& Registry() {
  static Registry_s s_Registry;
  return s_Registry;
}

// The base is taken off when the stamp is made: a later change of the base does not move stamps
// already stored.
uint32_t SecondsSinceTimeBase() { return ResourceHost_i::CalendarNow() - g_nObjectTimeBase.load(); }
}  // namespace

RDBObject_t::RDBObject_t(const ResourceID_t& id) : m_Identity(id), m_nLastUse(SecondsSinceTimeBase()) {}

RDBObject_t::~RDBObject_t() = default;

void RDBObject_t::Touch() { m_nLastUse = SecondsSinceTimeBase(); }

bool RDBObject_t::AnyRequestFlagsSet(uint32_t bits) const { return m_pRequest && m_pRequest->AnyFlagsSet(bits); }

String RDBObject_t::ToString() const {
  return String::Formatted("Resource %u:%u", m_Identity.m_nType, m_Identity.m_nInstance);
}

// The identity and the request stay; only what a load fills in goes back to its start values.
void RDBObject_t::ResetLoadState() {
  m_nState = e_RDBObjectIdle;
  m_nVersion = 1;
  m_nObjectFlags.store(0);
  m_nDataSize = 0;
  m_nLastUse = SecondsSinceTimeBase();
}

// The type and instance are read only to get past them: the object keeps its own identity. A
// caller that must know whose header it is uses MatchHeader first.
bool RDBObject_t::ReadFromStream(BinaryStream& stream) {
  stream.ReadUint32();
  stream.ReadUint32();
  m_nVersion = stream.ReadUint32();
  return true;
}

bool RDBObject_t::WriteToStream(BinaryStream& stream) {
  stream.WriteUint32(m_Identity.m_nType);
  stream.WriteUint32(m_Identity.m_nInstance);
  return stream.WriteUint32(m_nVersion);
}

bool RDBObject_t::LoadFromBuffer(IOBuffer& buffer) {
  BinaryStream stream(buffer.GetData(), static_cast<uint32_t>(buffer.GetSize()));
  stream.SetNetworkByteOrder(false);
  return ReadFromStream(stream);
}

bool RDBObject_t::Register(uint32_t type, Constructor_t constructor) {
  Registry_s& registry = Registry();
  ThreadMutexLock_c lock(registry.m_Lock);
  // A null constructor is refused, so that Create never calls one.
  vkAssertMsg(constructor != nullptr, "a_pfConstructor");
  if (constructor == nullptr) return false;
  // emplace never overwrites: when a type is registered twice, the second call returns false and
  // the first constructor stays in use.
  if (!registry.m_Constructors.emplace(type, constructor).second) {
    const std::string text =
        FormatStdString("ERROR: RDBObject_t::Register() - Error during insertion for type %u.\n", type);
    vkAssertMsg(false, text.c_str());
    dbPrintError(k_Channel, "%s", text.c_str());
    return false;
  }
  if (dbShouldPrint(DB_INFO1, k_Channel))
    dbPrint(DB_INFO1, k_Channel, "%s",
            String::Formatted("RDBObject_t::Register() - %u registered for %s\n", type,
                              DemangledTypeName(typeid(Constructor_t)).GetCString())
                .GetCString());
  return true;
}

Ptr_c<RDBObject_t> RDBObject_t::Create(const ResourceID_t& id) {
  Constructor_t constructor = nullptr;
  {
    Registry_s& registry = Registry();
    ThreadMutexLock_c lock(registry.m_Lock);
    if (registry.m_Constructors.empty()) {
      if (dbShouldPrint(DB_IMPORTANT, k_Channel))
        dbPrint(DB_IMPORTANT, k_Channel, "%s",
                "No RDB types registered.  No RDB objects can be created until their types have been registered "
                "with the resource manager.\n");
      return Ptr_c<RDBObject_t>();
    }
    // The key is the base type, while Register stores its type as given, so only constructors
    // registered under a base type are found.
    const auto it = registry.m_Constructors.find(id.GetBaseType());
    if (it == registry.m_Constructors.end()) return Ptr_c<RDBObject_t>();
    constructor = it->second;
  }
  // Called after the lock is released, so that a constructor may itself use the registry.
  return constructor(id);
}

uint32_t RDBObject_t::ReadHeaderVersion(IOBase& stream) {
  stream.Seek(8, 1);
  return stream.ReadUint32();
}

bool RDBObject_t::SkipHeader(IOBase& stream) { return stream.Seek(k_nHeaderSize, 1); }

// On a match the stream ends 12 bytes on, past the version; otherwise the 8 bytes read are given
// back.
bool RDBObject_t::MatchHeader(IOBase& stream) const {
  const uint32_t type = stream.ReadUint32();
  const uint32_t instance = stream.ReadUint32();
  if (type == m_Identity.m_nType && instance == m_Identity.m_nInstance) {
    stream.Seek(4, 1);
    return true;
  }
  stream.Seek(-8, 1);
  return false;
}

bool RDBObject_t::MatchHeader(BinaryStream& stream) const {
  // Read from a copy, so that a header of another resource leaves the caller's stream as it was.
  BinaryStream probe(stream);
  const uint32_t type = probe.ReadUint32();
  const uint32_t instance = probe.ReadUint32();
  if (probe.HasError() || type != m_Identity.m_nType || instance != m_Identity.m_nInstance) return false;
  // Moves the caller's stream past the same 12 bytes; false when the version is cut off.
  uint32_t word[3];
  return stream.Read(word, sizeof word);
}

bool RDBDataObject_t::LoadFromBuffer(IOBuffer& buffer) {
  m_Data.Reset(false);
  m_Data.Write(buffer.GetData(), static_cast<uint32_t>(buffer.GetSize()));
  // The copy takes over the source's read position, which the write would otherwise leave
  // elsewhere.
  m_Data.Seek(static_cast<int64_t>(buffer.GetPos()), 0);
  return true;
}

RDBLoadRecord_s::~RDBLoadRecord_s() {
  if (m_pBuffer) m_pBuffer->Release();
}
