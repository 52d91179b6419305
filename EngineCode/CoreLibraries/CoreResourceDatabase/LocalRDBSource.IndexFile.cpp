// The index file le.idx: loading every version with the fallback to the
// previous copy, saving version 7, and rewriting single entries in place.
//
// Version 7, little-endian: "IBDR", version, root hash (16), N; N index
// records (8); N locations (28); bundle count, bundles {u32 name length, name,
// u8 always selected, u32 member count, members (8 each)}; 20 reserved bytes;
// N local hashes (32); the end of the file.

#include "CoreResourceDatabase/LocalRDBSource.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreResourceDatabase/Utils/IOAtomicFile.h"
#include "CoreTech/CoreTask/ThreadUtils.h"
#include "CoreUtils/ByteOrder.h"
#include "CoreUtils/ByteReader.h"
#include "Platform/Kernel/Clock.h"
#include "Platform/Kernel/FileLayer.h"

namespace {
const char k_Channel[] = "ResourceManager";

constexpr uint32_t k_nWrittenVersion = 7;
constexpr uint32_t k_nOldestVersion = 3;
constexpr uint32_t k_nFirstVersionWithBundles = 5;
constexpr uint32_t k_nMaxResourceCount = 0x1000000;
constexpr uint32_t k_nMaxBundleCount = 1000;
constexpr uint32_t k_nMaxBundleMembers = 1000000;
constexpr uint32_t k_nMaxBundleNameLength = 0x10000;
constexpr uint32_t k_nReservedSize = 20;
constexpr uint32_t k_nVersion3LocationSize = 28;
constexpr uint32_t k_nOldLocationSize = 44;  // versions 4-6
constexpr uint8_t k_nVersion3FlagMask = 0x3B;
constexpr uint8_t k_nOldFlagMask = 0xFB;

constexpr uint64_t k_nOpenRetryLimitSeconds = 600;
constexpr uint32_t k_nOpenRetryMilliseconds = 5000;
constexpr uint64_t k_nSaveIntervalSeconds = 60;

// Records moved per read or write call.
constexpr uint32_t k_nRecordsPerTransfer = 16384;

std::atomic<LocalRDBSource_c::IndexSleep_t> s_Sleep{&SleepMilliseconds};
// Time of the last successful save of any local source; -1 before the first.
std::atomic<int64_t> s_nLastSaveSeconds{-1};

// The monotonic clock, in milliseconds and in whole seconds.
uint64_t NowMs() { return uint64_t(vkKernel_n::MonotonicMilliseconds()); }
uint64_t Now() { return NowMs() / 1000; }

// Writes `count` records encoded by `encode` through buffers of bounded size.
template <class Encode>
bool WriteRecords(IOBase& out, uint32_t count, uint32_t size, Encode encode) {
  std::vector<uint8_t> bytes;
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(count - done, k_nRecordsPerTransfer);
    bytes.resize(size_t(n) * size);
    for (uint32_t i = 0; i < n; ++i) encode(done + i, &bytes[size_t(i) * size]);
    if (out.Write(bytes.data(), uint32_t(bytes.size())) != bytes.size()) return false;
    done += n;
  }
  return true;
}
}  // namespace

// Every read is checked against the bytes left in the file. The reader over
// the current block is the one failure latch: a read past the end, a short
// one or a field read past its block fails it for good, and every later block
// is empty and failed. Fields are decoded from the blocks Next reads.
class LocalRDBSource_c::IndexReader_c {
 public:
  IndexReader_c(IOBase& file, uint64_t size) : m_File(file), m_nSize(size) {}

  // The next `count` bytes of the file, valid until the next call.
  ByteReader_c& Next(uint64_t count) {
    if (m_In.HasFailed() || count > Left()) return Fail();
    m_Block.resize(size_t(count));
    uint8_t* at = m_Block.data();
    for (uint64_t left = count; left > 0;) {
      const uint32_t n = uint32_t(std::min<uint64_t>(left, 1u << 30));
      if (m_File.Read(at, n) != n) return Fail();
      at += n;
      left -= n;
    }
    m_nPos += count;
    m_In = ByteReader_c(m_Block.data(), m_Block.size());
    return m_In;
  }
  uint32_t U32() { return Next(4).U32(); }
  uint8_t U8() { return Next(1).U8(); }
  bool Bytes(void* out, uint64_t count) { return Next(count).Bytes(out, size_t(count)); }
  bool Skip(uint64_t count) {
    if (m_In.HasFailed() || count > Left() || !m_File.Seek(int64_t(count), 1)) {
      Fail();
      return false;
    }
    m_nPos += count;
    return true;
  }
  // Decodes `count` records of `size` bytes each into `out`.
  template <class R>
  bool Records(R* out, uint32_t count, uint32_t size) {
    for (uint32_t done = 0; done < count;) {
      const uint32_t n = std::min(count - done, k_nRecordsPerTransfer);
      ByteReader_c& block = Next(uint64_t(n) * size);
      if (block.HasFailed()) return false;
      for (uint32_t i = 0; i < n; ++i) RDBRecords_n::Decode(block.Take(size), out[done + i]);
      done += n;
    }
    return true;
  }
  uint64_t Left() const { return m_nSize - m_nPos; }
  uint64_t Pos() const { return m_nPos; }
  uint64_t Size() const { return m_nSize; }
  bool Failed() const { return m_In.HasFailed(); }

 private:
  ByteReader_c& Fail() {
    m_In = ByteReader_c();
    m_In.Fail();
    return m_In;
  }

  IOBase& m_File;
  uint64_t m_nSize;
  uint64_t m_nPos = 0;
  std::vector<uint8_t> m_Block;
  ByteReader_c m_In;
};

namespace {
// A location record of versions 3-6 into the version-7 records: data file,
// flags, language, a pad byte, offset, size, then the digest (version 3) or
// 16 bytes and the digest (versions 4-6).
void ConvertOldLocation(uint32_t version, ByteReader_c in, RDBLocation& location, RDBLocalHash& localHash) {
  location = RDBLocation();
  localHash = RDBLocalHash();
  location.m_nRDBFile = in.U8();
  const uint8_t flags = in.U8();
  const uint8_t language = in.U8();
  in.Skip(1);
  location.m_nOffset = in.U32();
  location.m_nSize = in.U32();
  if (version == 3) {
    location.m_nFlags = flags & k_nVersion3FlagMask;
    in.Bytes(location.m_Hash.m_Digest, MD5Digest_t::k_Size);
    // A copy that was out of date has no stored digest.
    if (!(flags & RDBLOCATIONFLAG_OutOfDate)) localHash.m_StoredHash = location.m_Hash;
  } else {
    location.m_nFlags = flags & k_nOldFlagMask;
    location.m_Language = language;
    in.Skip(MD5Digest_t::k_Size);
    in.Bytes(location.m_Hash.m_Digest, MD5Digest_t::k_Size);
  }
}
}  // namespace

void LocalRDBSource_c::SetIndexFileSleep(IndexSleep_t sleep) { s_Sleep = sleep ? sleep : &SleepMilliseconds; }

void LocalRDBSource_c::ResetSaveThrottle() { s_nLastSaveSeconds = -1; }

bool LocalRDBSource_c::LoadIndicesWithFallback(const String& name) {
  ThreadMutexLock_c lock(*this);
  // A save killed before its rename left its new file behind; no save runs now.
  if (IsWriteable())
    if (const uint32_t removed = IOFile::RemoveStaleTwins(name.GetCString(), IOFILEFLAG_Absolute))
      dbPrint(DB_IMPORTANT, k_Channel, "Removed %u unfinished saves of %s", removed, name.GetCString());
  const String previous = name + ".previous";
  if (LoadIndices(name)) {
    if (IsWriteable()) IOFile::Copy(name.GetCString(), previous.GetCString());  // a failed copy is ignored
    return true;
  }
  // A cleaned index is saved over the restored file, not before it is there.
  if (!LoadIndices(previous, false)) return false;
  if (!IOFile::Copy(previous.GetCString(), name.GetCString())) {
    dbPrint(DB_ERROR, k_Channel, "Unable to copy current valid \"%s\" to \"%s\", user will have to do it themselves",
            previous.GetCString(), name.GetCString());
    return true;
  }
  // In-place updates write their digests into the restored le.idx: a save keeps
  // the local hashes from there, never from the older previous copy.
  m_sLocalHashesFile = name;
  if (IsWriteable() && AnyFlagsSet(LOCALRDBFLAG_IndicesChanged) && !SaveIndices(true)) {
    dbPrint(DB_ERROR, k_Channel, "failed to load index file %s", previous.GetCString());
    ResetIndices(0, true);
    return false;
  }
  return true;
}

namespace {
bool LoadFailed(const char* fileName) {
  dbPrint(DB_ERROR, k_Channel, "failed to load index file %s", fileName);
  return false;
}

// Opens an existing index file for reading, retrying every few seconds while
// it exists but does not open; false, logged, when it is missing, corrupt by
// its footer or still closed after the retry limit.
bool OpenIndexFile(IOAtomicFile& file, const char* fileName) {
  if (!IOFile::Exists(fileName, IOFILEFLAG_Absolute)) {
    dbPrint(DB_ERROR, k_Channel, "LocalRDBSource: the index file %s does not exist.", fileName);
    return false;
  }
  const uint64_t start = Now();
  for (;;) {
    bool corrupt = false;
    if (file.Open(fileName, IOFILEFLAG_Read | IOFILEFLAG_Absolute, corrupt)) return true;
    if (corrupt) {
      dbPrint(DB_ERROR, k_Channel,
              "LocalRDBSource: the index file %s is corrupted beyond repair (according to footer).", fileName);
      return false;
    }
    if (Now() - start > k_nOpenRetryLimitSeconds) {
      dbPrint(DB_ERROR, k_Channel, "LocalRDBSource: giving up to open the index file %s.", fileName);
      return false;
    }
    dbPrint(DB_WARNING, k_Channel,
            "LocalRDBSource: the index file %s exists, but cannot be opened. Retrying after %ums...", fileName,
            k_nOpenRetryMilliseconds);
    s_Sleep.load()(k_nOpenRetryMilliseconds);
  }
}

uint32_t LocationRecordSize(uint32_t version) {
  return version == 3 ? k_nVersion3LocationSize : version == 7 ? RDBRecords_n::k_nLocationSize : k_nOldLocationSize;
}
}  // namespace

bool LocalRDBSource_c::LoadIndices(const String& name, bool saveChanges) {
  ThreadMutexLock_c lock(*this);
  ClearFlags(LOCALRDBFLAG_IndicesChanged);
  const char* fileName = name.GetCString();
  IOAtomicFile file;
  if (!OpenIndexFile(file, fileName)) return false;
  IndexReader_c in(file, file.GetSize());
  RDBIndexFileHeader header;
  if (!ReadIndexHeader(in, fileName, header)) return false;
  // Failures from here on leave the index empty.
  auto fail = [&] {
    LoadFailed(fileName);
    ResetIndices(0, true);
    return false;
  };

  const uint32_t version = header.m_nVersion;
  const uint32_t count = header.m_ResourceCount;
  if (!ResetIndices(count, true)) {
    dbPrint(DB_ERROR, k_Channel,
            "failed to load index file %s, could not resize index file data structures, probably out of memory.\n",
            fileName);
    return false;
  }
  m_RDBIndexFileHeader = header;
  in.Records(m_cIndices.GetData(), count, RDBRecords_n::k_nIndexSize);
  if (version != k_nWrittenVersion && !AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing)) {
    dbPrint(DB_ERROR, k_Channel, "Index file is version %d, expecting version %d, please run Patcher first to convert.",
            int(version), int(k_nWrittenVersion));
    ResetIndices(0, true);
    return false;
  }
  ReadIndexLocations(in, version, count);
  if (in.Failed()) return fail();
  for (RDBLocation& location : m_cLocations) {
    if (location.m_nFlags & k_nRDBLocationFlagsTransient) {
      location.m_nFlags &= uint8_t(~k_nRDBLocationFlagsTransient);
      SetFlags(LOCALRDBFLAG_IndicesChanged);
    }
  }
  if (!ReadIndexTail(in, name, version, count)) return fail();

  int highest = -1;
  for (const RDBLocation& location : m_cLocations)
    if (location.m_nRDBFile < k_nRDBMaxDataFiles) highest = std::max(highest, int(location.m_nRDBFile));
  m_nNumRDBFiles = uint8_t(highest + 1);
  dbPrint(DB_IMPORTANT, k_Channel, "RDB files in use: %u", unsigned(m_nNumRDBFiles));
  file.Close();
  if (saveChanges && IsWriteable() && AnyFlagsSet(LOCALRDBFLAG_IndicesChanged) && !SaveIndices(true)) return fail();
  return true;
}

bool LocalRDBSource_c::ReadIndexHeader(IndexReader_c& in, const char* fileName, RDBIndexFileHeader& header) {
  header.m_nMagic = in.U32();
  if (header.m_nMagic != k_nRDBIndexFileMagic) {
    dbPrint(DB_ERROR, k_Channel, "index file \"%s\" had unknown magic %08x", fileName, header.m_nMagic);
    return false;
  }
  header.m_nVersion = in.U32();
  m_nLoadedVersion = header.m_nVersion;
  const uint32_t version = header.m_nVersion;
  if (version < k_nOldestVersion || version > k_nWrittenVersion) {
    dbPrint(DB_ERROR, k_Channel, "failed to load index file %s, unknown version %d\n", fileName, int(version));
    return false;
  }
  if (version == k_nOldestVersion)
    dbPrint(DB_WARNING, k_Channel, "index file %s is old version %d\n", fileName, int(version));
  in.Bytes(header.m_RootHash.m_Digest, MD5Digest_t::k_Size);
  m_RootHash = header.m_RootHash;
  const uint32_t count = in.U32();
  header.m_ResourceCount = count;
  if (count >= k_nMaxResourceCount) {
    dbPrint(DB_ERROR, k_Channel, "failed to load index file %s, index file has too high record count %d\n", fileName,
            int(count));
    return false;
  }
  if (version == 3) {
    const uint64_t expected = uint64_t(RDBRecords_n::k_nIndexSize + k_nVersion3LocationSize) * count + k_nReservedSize;
    if (in.Left() != expected) {
      dbPrint(DB_ERROR, k_Channel,
              "failed to load index file %s, index file has has invalid length (expected %d, found %d)\n", fileName,
              int(expected), int(in.Left()));
      return false;
    }
  }
  // The records must be in the file before memory is taken for them.
  if (in.Failed() || in.Left() < uint64_t(RDBRecords_n::k_nIndexSize + LocationRecordSize(version)) * count)
    return LoadFailed(fileName);
  return true;
}

void LocalRDBSource_c::ReadIndexLocations(IndexReader_c& in, uint32_t version, uint32_t count) {
  if (version == k_nWrittenVersion) {
    in.Records(m_cLocations.GetData(), count, RDBRecords_n::k_nLocationSize);
    return;
  }
  const uint32_t locationSize = LocationRecordSize(version);
  for (uint32_t i = 0; i < count && !in.Failed(); ++i)
    ConvertOldLocation(version, in.Next(locationSize), m_cLocations[i], m_LocalHashes[i]);
  SetFlags(LOCALRDBFLAG_IndicesChanged);
}

bool LocalRDBSource_c::ReadIndexTail(IndexReader_c& in, const String& name, uint32_t version, uint32_t count) {
  if (version >= k_nFirstVersionWithBundles && !ReadBundles(in)) return false;
  in.Skip(k_nReservedSize);
  if (version == k_nWrittenVersion) {
    m_nLocalHashesOffset = in.Pos();
    m_sLocalHashesFile = name;
    if (AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing))
      in.Records(m_LocalHashes.GetData(), count, RDBRecords_n::k_nLocalHashSize);
    else
      in.Skip(uint64_t(RDBRecords_n::k_nLocalHashSize) * count);
  }
  if (in.Failed()) {
    dbPrint(DB_ERROR, k_Channel, "index file read operations failed");
    return false;
  }
  if (in.Pos() != in.Size()) {
    dbPrint(DB_ERROR, k_Channel, "index file is larger than expected (%llu != %llu)\n",
            static_cast<unsigned long long>(in.Pos()), static_cast<unsigned long long>(in.Size()));
    return false;
  }
  return true;
}

bool LocalRDBSource_c::ReadBundles(IndexReader_c& in) {
  const uint32_t bundleCount = in.U32();
  if (bundleCount >= k_nMaxBundleCount) {
    dbPrint(DB_ERROR, k_Channel, "index file has too high bundle count %d\n", int(bundleCount));
    return false;
  }
  if (!m_cBundles.Resize(bundleCount)) return false;
  std::vector<uint8_t> name;
  for (uint32_t b = 0; b < bundleCount && !in.Failed(); ++b) {
    Bundle& bundle = m_cBundles[b];
    const uint32_t length = in.U32();
    if (length > k_nMaxBundleNameLength) {
      dbPrint(DB_ERROR, k_Channel, "index file has too long a bundle name (%u bytes) for bundle %d\n", length, int(b));
      return false;
    }
    name.assign(length + 1, 0);
    if (!in.Bytes(name.data(), length)) return false;
    // The name ends at its first zero byte.
    bundle.m_sName = String(reinterpret_cast<const char*>(name.data()));
    bundle.m_bAlwaysSelected = in.U8() != 0;
    const uint32_t members = in.U32();
    if (members >= k_nMaxBundleMembers) {
      dbPrint(DB_ERROR, k_Channel, "index file has too high resource count (%d) for bundle %d\n", int(members), int(b));
      return false;
    }
    if (in.Left() < uint64_t(RDBRecords_n::k_nIndexSize) * members || !bundle.m_cResources.Resize(members))
      return false;
    if (!in.Records(bundle.m_cResources.GetData(), members, RDBRecords_n::k_nIndexSize)) return false;
  }
  return !in.Failed();
}

bool LocalRDBSource_c::WriteBundles(IOBase& out) {
  const uint32_t bundleCount = m_cBundles.Size();
  if (bundleCount >= k_nMaxBundleCount) return false;
  uint8_t word[4];
  ByteOrder_n::WriteLE32(word, bundleCount);
  bool ok = out.Write(word, 4) == 4;
  for (uint32_t b = 0; b < bundleCount && ok; ++b) {
    const Bundle& bundle = m_cBundles[b];
    const uint32_t length = uint32_t(strlen(bundle.m_sName.GetCString()));
    const uint32_t members = bundle.m_cResources.Size();
    // What the loader would refuse is not written.
    if (length > k_nMaxBundleNameLength || members >= k_nMaxBundleMembers) return false;
    ByteOrder_n::WriteLE32(word, length);
    ok = out.Write(word, 4) == 4 && (length == 0 || out.Write(bundle.m_sName.GetCString(), length) == length);
    const uint8_t selected = bundle.m_bAlwaysSelected ? 1 : 0;
    ByteOrder_n::WriteLE32(word, members);
    ok = ok && out.Write(&selected, 1) == 1 && out.Write(word, 4) == 4;
    ok = ok && WriteRecords(out, members, RDBRecords_n::k_nIndexSize,
                            [&](uint32_t i, uint8_t* p) { RDBRecords_n::Encode(bundle.m_cResources[i], p); });
  }
  return ok;
}

bool LocalRDBSource_c::KeepLocalHashes(IOFile& out, uint64_t position) {
  const uint64_t bytes = uint64_t(RDBRecords_n::k_nLocalHashSize) * m_cIndices.Size();
  if (m_sLocalHashesFile == GetIndexFileName() && position == m_nLocalHashesOffset) {
    // The temporary file is a copy of le.idx: its records are already in place.
    return out.GetSize() >= position + bytes && out.Seek(int64_t(bytes), 1);
  }
  // The bundles changed length, or the index came from another file: the
  // records are copied from where that file keeps them.
  IOFile source;
  if (m_sLocalHashesFile.IsEmpty() ||
      !source.Open(m_sLocalHashesFile.GetCString(), IOFILEFLAG_Read | IOFILEFLAG_Absolute))
    return false;
  if (source.GetSize() < m_nLocalHashesOffset + bytes) return false;
  std::vector<uint8_t> block(size_t(std::min<uint64_t>(bytes, uint64_t(k_nRecordsPerTransfer) * 32)));
  for (uint64_t done = 0; done < bytes;) {
    const uint32_t n = uint32_t(std::min<uint64_t>(bytes - done, block.size()));
    if (source.ReadAt(block.data(), m_nLocalHashesOffset + done, n) != n || out.Write(block.data(), n) != n)
      return false;
    done += n;
  }
  return true;
}

bool LocalRDBSource_c::IsSaveDue(uint64_t nowMs, uint64_t newBytes) const {
  const int64_t last = s_nLastSaveSeconds.load();
  const bool intervalPassed = last < 0 || nowMs / 1000 >= uint64_t(last) + k_nSaveIntervalSeconds;
  // New bytes count against what is stored: a small share of it early on, never more than the cap.
  const uint64_t share = std::min(k_nSaveBytesCap, m_nStoredBytesAtSave / k_nSaveShareDivisor);
  const uint64_t since = m_nBytesSinceSave + newBytes;
  const bool enoughBytes = since != 0 && since >= share;
  // Saves take at most about 1 / (factor + 1) of the time.
  const uint64_t factor = m_nStoredBytesAtSave < k_nSaveSmallBytes ? k_nSaveCostFactorSmall : k_nSaveCostFactor;
  const bool costPaid = nowMs >= m_nLastSaveEndMs + factor * m_nLastSaveCostMs;
  return intervalPassed || (enoughBytes && costPaid);
}

bool LocalRDBSource_c::SaveIndices(bool force) {
  if (force)
    Lock();
  else if (!TryLock())
    return false;
  struct Unlock_s {
    LocalRDBSource_c& m_Source;
    ~Unlock_s() { m_Source.Unlock(); }
  } unlock{*this};

  const bool resizing = AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing);
  if (!force && !resizing)
    vkAssertMsg(!AnyFlagsSet(LOCALRDBFLAG_IndicesChanged), "AllBitsCleared( GetFlags(), LOCALRDBFLAG_IndicesChanged )");
  if (!IsWriteable()) return !AnyFlagsSet(LOCALRDBFLAG_IndicesChanged);
  if (m_cIndices.IsEmpty()) return false;
  const uint64_t startMs = NowMs();
  const uint64_t now = startMs / 1000;
  if (!force && (!AnyFlagsSet(LOCALRDBFLAG_IndicesChanged) || !IsSaveDue(startMs, 0))) return false;
  // The chain reaches every slot the index names, behind slots still being written too.
  m_Space.WritePendingHeaders();
  // A data file whose sync failed has its new slots left out of the index (fetched again).
  if (!SyncWrittenDataFiles())
    dbPrint(DB_ERROR, k_Channel, "SaveIndices(): a data file could not be synced; its new slots are left out");

  const String name = GetIndexFileName();
  // The new file is written beside the old one before it replaces it.
  if (m_Space.FreeDiskSpace() < EstimatedIndexFileSize()) {
    dbPrint(DB_ERROR, k_Channel, "SaveIndices(): no room on the disk for a new %s", name.GetCString());
    return SaveFailed(ENOSPC);
  }
  uint32_t flags = IOFILEFLAG_Secure | IOFILEFLAG_Write | IOFILEFLAG_Absolute;
  if (resizing) flags |= IOFILEFLAG_Truncate;
  if (AnyFlagsSet(LOCALRDBFLAG_KeepIndexBackups)) flags |= IOFILEFLAG_KeepBackup;
  IOAtomicFile file;
  bool corrupt = false;
  if (!file.Open(name.GetCString(), flags, corrupt)) {
    dbPrint(DB_ERROR, k_Channel, "SaveIndices(): unable to open index files %s", name.GetCString());
    return SaveFailed(file.GetLastError());
  }

  const uint32_t count = m_cIndices.Size();
  bool ok = count < k_nMaxResourceCount && m_cLocations.Size() == count && file.Seek(0, 0);
  RDBIndexFileHeader header;
  header.m_nMagic = k_nRDBIndexFileMagic;
  header.m_nVersion = k_nWrittenVersion;
  header.m_RootHash = m_RootHash;
  header.m_ResourceCount = count;
  ok = ok && RDBRecords_n::Write(file, header);
  ok = ok && WriteRecords(file, count, RDBRecords_n::k_nIndexSize,
                          [&](uint32_t i, uint8_t* p) { RDBRecords_n::Encode(m_cIndices[i], p); });
  ok = ok && WriteRecords(file, count, RDBRecords_n::k_nLocationSize,
                          [&](uint32_t i, uint8_t* p) { RDBRecords_n::Encode(m_cLocations[i], p); });
  ok = ok && WriteBundles(file);
  const uint8_t reserved[k_nReservedSize] = {};
  ok = ok && file.Write(reserved, k_nReservedSize) == k_nReservedSize;
  const uint64_t localHashesOffset = file.GetPos();
  if (resizing) {
    ok = ok && m_LocalHashes.Size() == count &&
         WriteRecords(file, count, RDBRecords_n::k_nLocalHashSize,
                      [&](uint32_t i, uint8_t* p) { RDBRecords_n::Encode(m_LocalHashes[i], p); });
  } else if (ok && !KeepLocalHashes(file, localHashesOffset)) {
    // The temporary file goes; le.idx stays as it was.
    file.SetFailed(true);
    file.Close();
    return SaveFailed(file.GetLastError());
  }
  ok = ok && file.SetSize(file.GetPos());
  if (!ok || file.HasFailed()) {
    dbPrint(DB_ERROR, k_Channel, "Failed to write new le.idx");
    file.SetFailed(true);
    file.Close();
    return SaveFailed(file.GetLastError());
  }
  // The rename (and the backup) decide whether le.idx was replaced.
  if (!file.Close()) {
    dbPrint(DB_ERROR, k_Channel, "Failed to write new le.idx");
    return SaveFailed(file.GetLastError());
  }
  m_eIndexSaveFailure = e_IndexSaveOk;
  ClearFlags(LOCALRDBFLAG_IndicesChanged);
  s_nLastSaveSeconds = int64_t(now);
  uint64_t stored = 0;
  for (const RDBLocation& location : m_cLocations)
    if (location.IsStored() && !(location.m_nFlags & RDBLOCATIONFLAG_OutOfDate)) stored += location.m_nSize;
  m_nStoredBytesAtSave = stored;
  m_nBytesSinceSave = 0;
  m_nLastSaveEndMs = NowMs();
  m_nLastSaveCostMs = (m_nLastSaveEndMs >= startMs ? m_nLastSaveEndMs - startMs : 0) + m_nPresyncCostMs;
  m_nPresyncCostMs = 0;
  m_nLoadedVersion = k_nWrittenVersion;
  m_RDBIndexFileHeader = header;
  m_nLocalHashesOffset = localHashesOffset;
  m_sLocalHashesFile = name;
  return true;
}

bool LocalRDBSource_c::SaveFailed(int error) {
  const bool noRoom = vkKernel_n::IsNoSpaceError(error);
  m_eIndexSaveFailure = noRoom ? e_IndexSaveNoRoom : e_IndexSaveFailed;
  if (noRoom && m_Space.MarkOutOfDiskSpace())
    dbPrint(DB_ERROR, k_Channel, "Out of disk space: le.idx could not be saved");
  return false;
}

bool LocalRDBSource_c::UpdateIndexEntry(const RDBIndex_s& key, const EntryPlace_t& place, uint8_t clearFlags,
                                        uint8_t setFlags, const MD5Digest_t& storedHash) {
  ThreadMutexLock_c lock(*this);
  uint32_t position;
  if (!Search(key.m_nType, key.m_nInstance, position)) return false;
  RDBLocation location = m_cLocations[position];
  location.m_nOffset = place.m_nOffset;
  location.m_nSize = place.m_nSize;
  location.m_nRDBFile = place.m_nRDBFile;
  location.m_nFlags = uint8_t((location.m_nFlags & ~clearFlags) | setFlags);
  if (AllFlagsSet(LOCALRDBFLAG_IndexPermitResizing)) {
    if (position >= m_LocalHashes.Size()) return false;
    m_cLocations[position] = location;
    m_LocalHashes[position].m_StoredHash = storedHash;
    SetFlags(LOCALRDBFLAG_IndicesChanged);
    return true;
  }
  if (m_cLocations[position].m_nFlags & RDBLOCATIONFLAG_Duplicate) return false;
  // The entry written in place names its bytes at once: they reach the disk first.
  if (!SyncWrittenDataFiles()) return false;
  if (!UpdateIndexEntryInFile(position, location, storedHash)) return false;
  m_cLocations[position] = location;
  return true;
}

bool LocalRDBSource_c::UpdateIndexEntryInFile(uint32_t position, const RDBLocation& location,
                                              const MD5Digest_t& storedHash) {
  uint64_t locationOffset = 0, localHashOffset = 0;
  GetIndexFileOffsets(&m_cLocations[position], locationOffset, localHashOffset);
  const String name = GetIndexFileName();
  const char* fileName = name.GetCString();
  uint32_t flags = IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_RandomAccess | IOFILEFLAG_Absolute;
  if (AnyFlagsSet(LOCALRDBFLAG_AtomicIndexWrites)) flags |= IOFILEFLAG_AtomicUpdate;
  IOAtomicFile file;
  bool corrupt = false;
  if (!file.Open(fileName, flags, corrupt)) {
    dbPrint(DB_ERROR, k_Channel, "Could not open index file for updates %s", fileName);
    return false;
  }
  uint8_t localHashBytes[RDBRecords_n::k_nLocalHashSize];
  if (file.ReadAt(localHashBytes, localHashOffset, sizeof localHashBytes) != sizeof localHashBytes) {
    dbPrint(DB_ERROR, k_Channel, "Could not read index file for updates %s", fileName);
    file.AbandonJournal();
    return false;
  }
  // The source digest stays as the file has it.
  RDBLocalHash localHash;
  RDBRecords_n::Decode(localHashBytes, localHash);
  localHash.m_StoredHash = storedHash;
  RDBRecords_n::Encode(localHash, localHashBytes);
  uint8_t locationBytes[RDBRecords_n::k_nLocationSize];
  RDBRecords_n::Encode(location, locationBytes);
  if (!file.WriteAt(localHashBytes, localHashOffset) || !file.WriteAt(locationBytes, locationOffset)) {
    dbPrint(DB_ERROR, k_Channel, "Could not perform index file atomic write instruction for updates %s", fileName);
    // Neither record is committed: a half update would mix old and new.
    file.AbandonJournal();
    return false;
  }
  if (!file.Close()) {
    dbPrint(DB_ERROR, k_Channel, "Could not atomically write index file for updates %s", fileName);
    return false;
  }
  return true;
}

bool LocalRDBSource_c::WriteIndexEntry(const ResourceID_t& id) {
  ThreadMutexLock_c lock(*this);
  uint32_t position;
  if (!Search(id.m_nType, id.m_nInstance, position)) return false;
  const RDBLocation location = m_cLocations[position];
  if (location.m_nFlags & RDBLOCATIONFLAG_Duplicate) return false;
  EntryPlace_t place;
  place.m_nOffset = location.m_nOffset;
  place.m_nSize = location.m_nSize;
  place.m_nRDBFile = location.m_nRDBFile;
  return UpdateIndexEntry(m_cIndices[position], place, 0, RDBLOCATIONFLAG_OutOfDate, location.m_Hash);
}

bool LocalRDBSource_c::MarkLocationOutOfDate(const RDBLocation* location) {
  ThreadMutexLock_c lock(*this);
  const RDBLocation* first = m_cLocations.GetData();
  if (location == nullptr || m_cLocations.IsEmpty() || location < first || location >= first + m_cLocations.Size())
    return false;
  const uint32_t position = GetLocationPosition(location);
  return WriteIndexEntry(ResourceID_t(m_cIndices[position].m_nType, m_cIndices[position].m_nInstance));
}
