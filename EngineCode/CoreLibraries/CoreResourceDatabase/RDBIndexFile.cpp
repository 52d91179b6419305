// The index file le.idx, in this order:
//   constants, the clock and the buffered record writer;
//   the conversion of old location records;
//   the open with its retries;
//   test knobs;
//   loading: LoadWithFallback, Load and its steps (header, locations, tail,
//   bundles);
//   saving: WriteBundles, KeepLocalHashes, EstimatedSize, IsSaveDue, Save, WriteIndex and
//   the bookkeeping of a save that ended;
//   the in-place rewrite of one entry and the offsets of its records.
//
// Version 7, little-endian: "IBDR", version, root hash (16), N; N index
// records (8); N locations (28); bundle count, bundles {u32 name length, name,
// u8 always selected, u32 member count, members (8 each)}; 20 reserved bytes;
// N local hashes (32); the end of the file.

#include "CoreResourceDatabase/RDBIndexFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOStreamReader.h"
#include "CoreResourceDatabase/Utils/IOAtomicFile.h"
#include "CoreTech/CoreTask/ThreadUtils.h"
#include "CoreUtils/ByteOrder.h"
#include "Platform/Kernel/Clock.h"
#include "Platform/Kernel/FileLayer.h"

// --- Constants, the clock and the buffered record writer ---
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

std::atomic<RDBIndexFile_c::Sleep_t> s_Sleep{&SleepMilliseconds};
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

// Decodes `count` records of `size` bytes each into `out`.
template <class R>
bool ReadRecords(IOStreamReader_c& in, R* out, uint32_t count, uint32_t size) {
  return in.Records(count, size, k_nRecordsPerTransfer, [out](uint32_t i, const uint8_t* p) {
    RDBRecords_n::Decode(p, out[i]);
    return true;
  });
}

// --- The conversion of old location records ---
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

uint32_t LocationRecordSize(uint32_t version) {
  return version == 3 ? k_nVersion3LocationSize : version == 7 ? RDBRecords_n::k_nLocationSize : k_nOldLocationSize;
}

// --- The open with its retries ---
bool LogLoadFailed(const char* fileName) {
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
}  // namespace

// --- Test knobs ---
void RDBIndexFile_c::SetOpenRetrySleepForTests(Sleep_t sleep) { s_Sleep = sleep ? sleep : &SleepMilliseconds; }

void RDBIndexFile_c::ResetSaveThrottle() { s_nLastSaveSeconds = -1; }

// --- Loading ---
bool RDBIndexFile_c::LoadWithFallback(const String& name) {
  const bool writeable = m_Host.GetIndexFileMode().m_bWriteable;
  // A save killed before its rename left its new file behind; no save runs now.
  if (writeable)
    if (const uint32_t removed = IOFile::RemoveStaleTwins(name.GetCString(), IOFILEFLAG_Absolute))
      dbPrint(DB_IMPORTANT, k_Channel, "Removed %u unfinished saves of %s", removed, name.GetCString());
  const String previous = name + ".previous";
  if (Load(name, true)) {
    if (m_Host.GetIndexFileMode().m_bWriteable)
      IOFile::Copy(name.GetCString(), previous.GetCString());  // a failed copy is ignored
    return true;
  }
  // A cleaned index is saved over the restored file, not before it is there.
  if (!Load(previous, false)) return false;
  if (!IOFile::Copy(previous.GetCString(), name.GetCString())) {
    dbPrint(DB_ERROR, k_Channel, "Unable to copy current valid \"%s\" to \"%s\", user will have to do it themselves",
            previous.GetCString(), name.GetCString());
    return true;
  }
  // In-place updates write their digests into the restored le.idx: a save keeps
  // the local hashes from there, never from the older previous copy.
  m_sLocalHashesFile = name;
  const RDBIndexFileMode_t mode = m_Host.GetIndexFileMode();
  if (mode.m_bWriteable && mode.m_bChanged && !Save(true)) {
    dbPrint(DB_ERROR, k_Channel, "failed to load index file %s", previous.GetCString());
    m_Host.ResetIndexForFile(0);
    return false;
  }
  return true;
}

bool RDBIndexFile_c::LoadFailed(const char* fileName) {
  LogLoadFailed(fileName);
  m_Host.ResetIndexForFile(0);
  return false;
}

bool RDBIndexFile_c::Load(const String& name, bool saveChanges) {
  m_Host.SetIndicesChanged(false);
  const char* fileName = name.GetCString();
  IOAtomicFile file;
  if (!OpenIndexFile(file, fileName)) return false;
  IOStreamReader_c in(file);
  RDBIndexFileHeader header;
  if (!ReadHeader(in, fileName, header)) return false;
  // Failures from here on leave the index empty.
  const uint32_t version = header.m_nVersion;
  const uint32_t count = header.m_ResourceCount;
  if (!m_Host.ResetIndexForFile(count)) {
    dbPrint(DB_ERROR, k_Channel,
            "failed to load index file %s, could not resize index file data structures, probably out of memory.\n",
            fileName);
    return false;
  }
  m_Index.m_Header = header;
  ReadRecords(in, m_Index.m_cIndices.GetData(), count, RDBRecords_n::k_nIndexSize);
  if (version != k_nWrittenVersion && !m_Host.GetIndexFileMode().m_bResizing) {
    dbPrint(DB_ERROR, k_Channel, "Index file is version %d, expecting version %d, please run Patcher first to convert.",
            int(version), int(k_nWrittenVersion));
    m_Host.ResetIndexForFile(0);
    return false;
  }
  ReadLocations(in, version, count);
  if (in.Failed()) return LoadFailed(fileName);
  for (RDBLocation& location : m_Index.m_cLocations) {
    if (location.m_nFlags & k_nRDBLocationFlagsTransient) {
      location.m_nFlags &= uint8_t(~k_nRDBLocationFlagsTransient);
      m_Host.SetIndicesChanged(true);
    }
  }
  if (!ReadTail(in, name, version, count)) return LoadFailed(fileName);

  int highest = -1;
  for (const RDBLocation& location : m_Index.m_cLocations)
    if (location.m_nRDBFile < k_nRDBMaxDataFiles) highest = std::max(highest, int(location.m_nRDBFile));
  m_Host.SetDataFileCount(uint8_t(highest + 1));
  dbPrint(DB_IMPORTANT, k_Channel, "RDB files in use: %u", unsigned(highest + 1));
  file.Close();
  const RDBIndexFileMode_t mode = m_Host.GetIndexFileMode();
  if (saveChanges && mode.m_bWriteable && mode.m_bChanged && !Save(true)) return LoadFailed(fileName);
  return true;
}

bool RDBIndexFile_c::ReadHeader(IOStreamReader_c& in, const char* fileName, RDBIndexFileHeader& header) {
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
  m_Index.m_RootHash = header.m_RootHash;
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
  if (in.Failed() || !in.Fits(count, RDBRecords_n::k_nIndexSize + LocationRecordSize(version)))
    return LogLoadFailed(fileName);
  return true;
}

void RDBIndexFile_c::ReadLocations(IOStreamReader_c& in, uint32_t version, uint32_t count) {
  if (version == k_nWrittenVersion) {
    ReadRecords(in, m_Index.m_cLocations.GetData(), count, RDBRecords_n::k_nLocationSize);
    return;
  }
  const uint32_t locationSize = LocationRecordSize(version);
  for (uint32_t i = 0; i < count && !in.Failed(); ++i)
    ConvertOldLocation(version, in.Next(locationSize), m_Index.m_cLocations[i], m_Index.m_LocalHashes[i]);
  m_Host.SetIndicesChanged(true);
}

bool RDBIndexFile_c::ReadTail(IOStreamReader_c& in, const String& name, uint32_t version, uint32_t count) {
  if (version >= k_nFirstVersionWithBundles && !ReadBundles(in)) return false;
  in.Skip(k_nReservedSize);
  if (version == k_nWrittenVersion) {
    m_nLocalHashesOffset = in.Pos();
    m_sLocalHashesFile = name;
    if (m_Host.GetIndexFileMode().m_bResizing)
      ReadRecords(in, m_Index.m_LocalHashes.GetData(), count, RDBRecords_n::k_nLocalHashSize);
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

bool RDBIndexFile_c::ReadBundles(IOStreamReader_c& in) {
  const uint32_t bundleCount = in.U32();
  if (bundleCount >= k_nMaxBundleCount) {
    dbPrint(DB_ERROR, k_Channel, "index file has too high bundle count %d\n", int(bundleCount));
    return false;
  }
  if (!m_Index.m_cBundles.Resize(bundleCount)) return false;
  std::vector<uint8_t> name;
  for (uint32_t b = 0; b < bundleCount && !in.Failed(); ++b) {
    RDBBundle_t& bundle = m_Index.m_cBundles[b];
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
    if (!in.Fits(members, RDBRecords_n::k_nIndexSize) || !bundle.m_cResources.Resize(members)) return false;
    if (!ReadRecords(in, bundle.m_cResources.GetData(), members, RDBRecords_n::k_nIndexSize)) return false;
  }
  return !in.Failed();
}

// --- Saving ---
bool RDBIndexFile_c::WriteBundles(IOBase& out) {
  const uint32_t bundleCount = m_Index.m_cBundles.Size();
  if (bundleCount >= k_nMaxBundleCount) return false;
  uint8_t word[4];
  ByteOrder_n::WriteLE32(word, bundleCount);
  bool ok = out.Write(word, 4) == 4;
  for (uint32_t b = 0; b < bundleCount && ok; ++b) {
    const RDBBundle_t& bundle = m_Index.m_cBundles[b];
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

bool RDBIndexFile_c::KeepLocalHashes(IOFile& out, uint64_t position) {
  const uint64_t bytes = uint64_t(RDBRecords_n::k_nLocalHashSize) * m_Index.m_cIndices.Size();
  if (m_sLocalHashesFile == GetFileName() && position == m_nLocalHashesOffset) {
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

uint64_t RDBIndexFile_c::EstimatedSize() const {
  const uint64_t n = m_Index.m_cIndices.Size();
  uint64_t bytes = RDBRecords_n::k_nIndexFileHeaderSize + 4 + 20 +
                   n * (RDBRecords_n::k_nIndexSize + RDBRecords_n::k_nLocationSize + RDBRecords_n::k_nLocalHashSize);
  for (const RDBBundle_t& bundle : m_Index.m_cBundles)
    bytes += 4 + bundle.m_sName.GetLength() + 1 + 4 + uint64_t(RDBRecords_n::k_nIndexSize) * bundle.m_cResources.Size();
  return bytes;
}

bool RDBIndexFile_c::IsSaveDue(uint64_t nowMs, uint64_t newBytes) const {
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

bool RDBIndexFile_c::Save(bool force) {
  const RDBIndexFileMode_t mode = m_Host.GetIndexFileMode();
  if (!force && !mode.m_bResizing)
    vkAssertMsg(!mode.m_bChanged, "AllBitsCleared( GetFlags(), LOCALRDBFLAG_IndicesChanged )");
  if (!mode.m_bWriteable) return !mode.m_bChanged;
  if (m_Index.m_cIndices.IsEmpty()) return false;
  const uint64_t startMs = NowMs();
  if (!force && (!mode.m_bChanged || !IsSaveDue(startMs, 0))) return false;
  // A data file whose sync failed has its new slots left out of the index (fetched again).
  if (!m_Host.PrepareIndexSave())
    dbPrint(DB_ERROR, k_Channel, "SaveIndices(): a data file could not be synced; its new slots are left out");

  const String name = GetFileName();
  // The new file is written beside the old one before it replaces it.
  if (!m_Host.HasRoomForIndexFile()) {
    dbPrint(DB_ERROR, k_Channel, "SaveIndices(): no room on the disk for a new %s", name.GetCString());
    return SaveFailed(ENOSPC);
  }
  uint32_t flags = IOFILEFLAG_Secure | IOFILEFLAG_Write | IOFILEFLAG_Absolute;
  if (mode.m_bResizing) flags |= IOFILEFLAG_Truncate;
  if (mode.m_bKeepBackups) flags |= IOFILEFLAG_KeepBackup;
  IOAtomicFile file;
  bool corrupt = false;
  if (!file.Open(name.GetCString(), flags, corrupt)) {
    dbPrint(DB_ERROR, k_Channel, "SaveIndices(): unable to open index files %s", name.GetCString());
    return SaveFailed(file.GetLastError());
  }
  RDBIndexFileHeader header;
  header.m_nMagic = k_nRDBIndexFileMagic;
  header.m_nVersion = k_nWrittenVersion;
  header.m_RootHash = m_Index.m_RootHash;
  header.m_ResourceCount = m_Index.m_cIndices.Size();
  uint64_t localHashesOffset = 0;
  if (!WriteIndex(file, header, mode.m_bResizing, localHashesOffset)) {
    // The temporary file goes; le.idx stays as it was.
    file.SetFailed(true);
    file.Close();
    return SaveFailed(file.GetLastError());
  }
  // The rename (and the backup) decide whether le.idx was replaced.
  if (!file.Close()) {
    dbPrint(DB_ERROR, k_Channel, "Failed to write new le.idx");
    return SaveFailed(file.GetLastError());
  }
  NoteSaved(name, header, startMs, localHashesOffset);
  return true;
}

bool RDBIndexFile_c::WriteIndex(IOFile& file, const RDBIndexFileHeader& header, bool resizing,
                                uint64_t& localHashesOffset) {
  const uint32_t count = header.m_ResourceCount;
  bool ok = count < k_nMaxResourceCount && m_Index.m_cLocations.Size() == count && file.Seek(0, 0);
  ok = ok && RDBRecords_n::Write(file, header);
  ok = ok && WriteRecords(file, count, RDBRecords_n::k_nIndexSize,
                          [&](uint32_t i, uint8_t* p) { RDBRecords_n::Encode(m_Index.m_cIndices[i], p); });
  ok = ok && WriteRecords(file, count, RDBRecords_n::k_nLocationSize,
                          [&](uint32_t i, uint8_t* p) { RDBRecords_n::Encode(m_Index.m_cLocations[i], p); });
  ok = ok && WriteBundles(file);
  const uint8_t reserved[k_nReservedSize] = {};
  ok = ok && file.Write(reserved, k_nReservedSize) == k_nReservedSize;
  localHashesOffset = file.GetPos();
  if (resizing) {
    ok = ok && m_Index.m_LocalHashes.Size() == count &&
         WriteRecords(file, count, RDBRecords_n::k_nLocalHashSize,
                      [&](uint32_t i, uint8_t* p) { RDBRecords_n::Encode(m_Index.m_LocalHashes[i], p); });
  } else if (ok && !KeepLocalHashes(file, localHashesOffset)) {
    return false;  // not logged: the records to keep could not be had
  }
  ok = ok && file.SetSize(file.GetPos());
  if (!ok || file.HasFailed()) {
    dbPrint(DB_ERROR, k_Channel, "Failed to write new le.idx");
    return false;
  }
  return true;
}

void RDBIndexFile_c::NoteSaved(const String& name, const RDBIndexFileHeader& header, uint64_t startMs,
                               uint64_t localHashesOffset) {
  m_eSaveFailure = e_IndexSaveOk;
  m_Host.SetIndicesChanged(false);
  s_nLastSaveSeconds = int64_t(startMs / 1000);
  uint64_t stored = 0;
  for (const RDBLocation& location : m_Index.m_cLocations)
    if (location.IsStored() && !(location.m_nFlags & RDBLOCATIONFLAG_OutOfDate)) stored += location.m_nSize;
  m_nStoredBytesAtSave = stored;
  m_nBytesSinceSave = 0;
  m_nLastSaveEndMs = NowMs();
  m_nLastSaveCostMs = (m_nLastSaveEndMs >= startMs ? m_nLastSaveEndMs - startMs : 0) + m_nPresyncCostMs;
  m_nPresyncCostMs = 0;
  m_nLoadedVersion = k_nWrittenVersion;
  m_Index.m_Header = header;
  m_nLocalHashesOffset = localHashesOffset;
  m_sLocalHashesFile = name;
}

bool RDBIndexFile_c::SaveFailed(int error) {
  const bool noRoom = vkKernel_n::IsNoSpaceError(error);
  m_eSaveFailure = noRoom ? e_IndexSaveNoRoom : e_IndexSaveFailed;
  if (noRoom && m_Host.MarkOutOfSpaceForIndex())
    dbPrint(DB_ERROR, k_Channel, "Out of disk space: le.idx could not be saved");
  return false;
}

// --- The in-place rewrite ---
bool RDBIndexFile_c::RewriteEntry(uint64_t locationOffset, uint64_t localHashOffset, const RDBLocation& location,
                                  const MD5Digest_t& storedHash) {
  const String name = GetFileName();
  const char* fileName = name.GetCString();
  uint32_t flags = IOFILEFLAG_Read | IOFILEFLAG_Write | IOFILEFLAG_RandomAccess | IOFILEFLAG_Absolute;
  if (m_Host.GetIndexFileMode().m_bAtomicWrites) flags |= IOFILEFLAG_AtomicUpdate;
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

void RDBIndexFile_c::GetEntryOffsets(const RDBLocation* location, uint64_t& locationOffset,
                                     uint64_t& localHashOffset) const {
  vkAssertMsg(!m_Host.GetIndexFileMode().m_bChanged, "AllBitsCleared( GetFlags(), LOCALRDBFLAG_IndicesChanged )");
  const vkPODVector_x<RDBLocation>& locations = m_Index.m_cLocations;
  const uint32_t localIndex = uint32_t(location - locations.GetData());
  vkAssertMsg(!locations.IsEmpty() && localIndex < locations.Size(),
              "!m_cLocations.IsEmpty() && localIndex < m_cLocations.Size()");
  locationOffset = uint64_t(RDBRecords_n::k_nIndexFileHeaderSize) +
                   uint64_t(RDBRecords_n::k_nIndexSize) * m_Index.m_Header.m_ResourceCount +
                   uint64_t(RDBRecords_n::k_nLocationSize) * localIndex;
  localHashOffset = m_nLocalHashesOffset + uint64_t(RDBRecords_n::k_nLocalHashSize) * localIndex;
}
