#pragma once
// A resource object of the request pipeline: the engine object made from one
// resource's bytes, shared through Ptr_c. The manager's object cache holds one
// reference to each cached object; an object with a load in flight names its
// request (changed under the manager's m_Lock).
//
// Objects are made only through the process-wide type registry (Register,
// Create). State, version and data size are plain fields: one thread at a time
// works on an object (the thread serving its request, then the one completing it).
//
// Every object's decoded bytes begin with a 12-byte header: type, instance and
// version as u32.

#include <atomic>
#include <cstdint>

#include "CoreIO/File/IOBuffer.h"
#include "CorePtr/Ptr.h"
#include "CoreResourceDatabase/ResourceUser.h"
#include "CoreUtils/ResourceID.h"

class BinaryStream;
class IOBase;
class ResourceBuffer;
class ResourceRequest_c;

// Load states; below e_RDBObjectNotFound the object is still loading.
enum RDBObjectState_e : uint32_t {
  e_RDBObjectIdle = 0,
  e_RDBObjectFetching = 1,
  e_RDBObjectFetched = 2,
  e_RDBObjectLoaded = 3,
  e_RDBObjectWaitingForChildren = 4,
  e_RDBObjectNotFound = 6,
  e_RDBObjectLoadFailed = 7,
  e_RDBObjectReady = 8,
};

class RDBObject_t : public ResourceUser_t {
 public:
  // Makes the object of one resource; null when it cannot.
  using Constructor_t = Ptr_c<RDBObject_t> (*)(const ResourceID_t& id);

  static constexpr uint16_t k_nDefaultLifetime = 0xFFFF;
  static constexpr uint16_t k_nShortLifetime = 1800;
  static constexpr uint32_t k_nHeaderSize = 12;

  explicit RDBObject_t(const ResourceID_t& id);
  ~RDBObject_t() override;

  const ResourceID_t& GetIdentity() const { return m_Identity; }
  uint32_t GetState() const { return m_nState; }
  void SetState(uint32_t state) { m_nState = state; }
  bool IsNotFound() const { return m_nState == e_RDBObjectNotFound; }
  bool IsLoadFailed() const { return m_nState == e_RDBObjectLoadFailed; }
  uint32_t GetVersion() const { return m_nVersion; }
  uint64_t GetFullDataSize() const { return m_nDataSize; }
  void SetDataSize(uint64_t size) { m_nDataSize = size; }
  // Seconds since the manager's start time.
  uint32_t GetLastUse() const { return m_nLastUse; }
  void Touch();
  uint16_t GetLifetime() const { return m_nLifetime; }
  void SetLifetime(uint16_t lifetime) { m_nLifetime = lifetime; }
  void SetReloadMark() { m_bReloadMark = true; }
  bool HasReloadMark() const { return m_bReloadMark; }
  // Object flags: bits 8 to 31 only.
  void SetObjectFlags(uint32_t bits) { m_nObjectFlags.fetch_or(bits & ~0xFFu); }
  bool AnyObjectFlagsSet(uint32_t bits) const { return (m_nObjectFlags.load() & bits & ~0xFFu) != 0; }
  // Whether the outstanding request carries any of the request flags.
  bool AnyRequestFlagsSet(uint32_t bits) const;

  // "Resource %u:%u".
  String ToString() const override;
  // State 0, version 1, object flags 0, data size 0, last use now.
  virtual void ResetLoadState();
  // Reads the header: type and instance are skipped, the third word is the version.
  virtual bool ReadFromStream(BinaryStream& stream);
  virtual bool WriteToStream(BinaryStream& stream);
  // Called by completion once the object is built.
  virtual void FinishLoad() {}
  virtual void SetLoadParameter(int32_t) {}
  virtual uint32_t GetDataSize() const { return static_cast<uint32_t>(m_nDataSize); }
  // Asked by completion for requests with RESMNGRFLAG_FinishOnOwnerThread.
  virtual bool IsReadyToFinish() { return true; }
  // ReadFromStream over the buffer's bytes, in native byte order.
  virtual bool LoadFromBuffer(IOBuffer& buffer);

  // Registers the constructor of a type. A null constructor or a type registered
  // already is refused (assertion); the first registration stays.
  static bool Register(uint32_t type, Constructor_t constructor);
  // The registered constructor's object for the identity (its type with the
  // alternate bit masked off); null when none is registered.
  static Ptr_c<RDBObject_t> Create(const ResourceID_t& id);

  // Header helpers on a stream positioned at an object's data.
  static uint32_t ReadHeaderVersion(IOBase& stream);
  static bool SkipHeader(IOBase& stream);
  // Type and instance equal to the object's: the version is skipped, true; else
  // the stream moves back to where it was, false.
  bool MatchHeader(IOBase& stream) const;
  bool MatchHeader(BinaryStream& stream) const;
  // Most recently used first.
  static bool MoreRecentlyUsed(const RDBObject_t* a, const RDBObject_t* b) { return a->m_nLastUse > b->m_nLastUse; }

  Ptr_c<ResourceRequest_c> m_pRequest;  // the load in flight, or none

 private:
  ResourceID_t m_Identity;
  uint32_t m_nState = e_RDBObjectIdle;
  uint32_t m_nVersion = 1;
  std::atomic<uint32_t> m_nObjectFlags{0};
  uint32_t m_nLastUse = 0;
  uint16_t m_nLifetime = k_nDefaultLifetime;
  uint64_t m_nDataSize = 0;
  bool m_bReloadMark = false;
};

// An object that keeps the resource's bytes themselves.
class RDBDataObject_t : public RDBObject_t {
 public:
  explicit RDBDataObject_t(const ResourceID_t& id) : RDBObject_t(id) {}
  // Copies all of the buffer's bytes and takes over its read position.
  bool LoadFromBuffer(IOBuffer& buffer) override;
  IOBuffer& GetData() { return m_Data; }

 private:
  IOBuffer m_Data;
};

// The fetched bytes of an object, handed to LoadObject (which consumes the record).
struct RDBLoadRecord_s {
  Ptr_c<RDBObject_t> m_pObject;
  ResourceBuffer* m_pBuffer = nullptr;  // one reference, given back with the record
  ~RDBLoadRecord_s();
};
