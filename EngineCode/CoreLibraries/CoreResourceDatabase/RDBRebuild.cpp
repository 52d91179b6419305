// Rebuilding an index from what its data files hold, with optional compaction
// of the recovered copies into fresh data files, and the rewrite of the slots'
// space fields.
//
// The file, in order:
//   the progress throttle (one second shared by every rebuild), the step hook,
//   and the batch of copies waiting to be hashed (CopyBatch_c);
//   the rebuild's context; the digest of a copy in its format's domain;
//   one copy decided (RecoverCopy), hashed with its batch (FlushCopies) and
//   placed (PlaceCopy);
//   RebuildIndex, then ScanDataFile (the walk of one file's slot headers),
//   FlushRDBDataFile (a compaction's file put in place) and
//   UpdateSpaceValuesInDataFiles (the space fields of the indexed slots);
//   the slots written after the last save (RecoverSlotsAfterIndex).
//
// Compaction writes the copies strictly sequentially into "tmp.rdbdata". A
// flush makes it data file `first` in this order: the temporary file is synced
// and closed; the index is saved without data file `first` (its entries become
// absent); the temporary file is renamed over it; the index is saved with the
// new places and without the other replaced files; only then are those
// deleted. A kill at any moment leaves an index that names only bytes that are
// in place, and every copy on disk at least once (a leftover "tmp.rdbdata" is
// never named by the index, so deleting it at start loses nothing).

#include "CoreResourceDatabase/RDBRebuild.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <vector>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/Codec/IOCompression.h"
#include "CoreIO/Codec/MD5MultiBuffer.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/RDBDataSpace.h"
#include "CoreResourceDatabase/RDBHashIndex.h"
#include "CoreUtils/ByteOrder.h"
#include "Platform/Kernel/Clock.h"
#include "Platform/Kernel/FileLayer.h"

// --- The progress throttle, the step hook and the batch of copies ---
namespace {
const char k_Channel[] = "LocalRDBSource";
const char k_SpaceChannel[] = "ResourceManager";
constexpr double k_fMB = 1048576.0;
// Ceiling of a stored copy's decompressed size when its digest is taken.
constexpr uint64_t k_nMaxDecompressedSize = 0x40000000;

uint64_t RoundUp4(uint64_t n) { return (n + 3) & ~uint64_t(3); }

String DataFileName(const String& folder, uint32_t n) {
  return String::Formatted("%s%02u.rdbdata", folder.GetCString(), n);
}

// Second of the last progress report, shared by every rebuild; -1 before the first.
std::atomic<int64_t> s_nLastReport{-1};
std::atomic<RDBRebuild_c::StepHook_t> s_pfnStepHook{nullptr};

void Step(const char* step) {
  if (const auto hook = s_pfnStepHook.load()) hook(step);
}

// At most one report per second; a skipped report counts as "go on".
bool Report(RDBRebuild_c::Progress_t progress, void* context, uint64_t done, uint64_t total) {
  if (progress == nullptr) return true;
  const int64_t now = vkKernel_n::MonotonicMilliseconds() / 1000;
  const int64_t last = s_nLastReport.load();
  if (last >= 0 && now <= last) return true;
  s_nLastReport.store(now);
  return progress(done, total, context);
}

// Writes `count` bytes at `offset`; false on a short write.
bool WriteAll(IOFile& file, const void* bytes, uint64_t offset, uint32_t count) {
  return count == 0 || file.WriteAt(bytes, offset, count) == count;
}
// Copies read from a data file wait here to be hashed side by side; they are
// then decided and placed in the order they were read, as one by one would be.
struct PendingCopy_t {
  uint64_t m_nHeaderAt = 0;
  uint32_t m_nDataOffset = 0;
  RDBDataResourceHeader m_Header;
  IOBuffer m_Data, m_Decompressed;
};

class CopyBatch_c {
 public:
  static constexpr size_t k_nMaxCopies = 256;
  static constexpr uint64_t k_nMaxBytes = uint64_t{32} << 20;
  static constexpr uint64_t k_nKeptCapacity = uint64_t{4} << 20;

  // A slot for the next copy; its buffers keep their memory from earlier batches.
  PendingCopy_t& Add() {
    if (m_cPool.size() == m_nCount) m_cPool.push_back(std::make_unique<PendingCopy_t>());
    return *m_cPool[m_nCount++];
  }
  void Drop() { --m_nCount; }
  void Count(uint32_t bytes) { m_nBytes += bytes; }
  bool IsFull() const { return m_nCount >= k_nMaxCopies || m_nBytes >= k_nMaxBytes; }
  size_t Size() const { return m_nCount; }
  PendingCopy_t& operator[](size_t i) { return *m_cPool[i]; }
  // Empties the batch; a slot that held a large copy gives its memory back.
  void Clear() {
    for (size_t i = 0; i < m_nCount; ++i)
      if (m_cPool[i]->m_Data.GetCapacity() > k_nKeptCapacity) m_cPool[i]->m_Data.Reset(true);
    m_nCount = 0;
    m_nBytes = 0;
  }

 private:
  std::vector<std::unique_ptr<PendingCopy_t>> m_cPool;
  size_t m_nCount = 0;
  uint64_t m_nBytes = 0;
};

}  // namespace

// --- The rebuild's context ---
struct RDBRebuild_c::Context_t {
  RDBHashIndex_c m_HashIndex;
  bool m_bHashIndexLoaded = false;
  IOFile m_ScanFile;
  uint32_t m_nCurrentFile = 0;
  IOFile m_TempFile;
  uint32_t m_nTempFileNumber = 0;
  bool m_bCompact = false;
  Progress_t m_pfnProgress = nullptr;
  void* m_pProgressContext = nullptr;
  // Bytes in the temporary file; the next copy goes here.
  uint64_t m_nTempSize = 0;
  // The logical data file size: the temporary file is flushed before it reaches it.
  uint64_t m_nFileSizeLimit = 0;
  // Copies waiting to be hashed; their buffers serve every data file.
  CopyBatch_c m_Copies;
};

void RDBRebuild_c::ResetProgressForTests() { s_nLastReport.store(-1); }

void RDBRebuild_c::SetStepHook(StepHook_t hook) { s_pfnStepHook.store(hook); }

RDBRebuild_c::RDBRebuild_c(RDBRebuildTarget_i& target, const String& folder, uint32_t dataFileSize)
    : m_Target(target), m_sFolder(folder), m_nDataFileSize(dataFileSize) {}

// --- The digest of a copy ---
namespace {
// The bytes a stored copy's digest is taken over, in the digest domain of its
// format; false when a compressed copy does not decompress.
bool DigestedBytes(IOBuffer& data, IOBuffer& decompressed, MD5Message_t& out) {
  data.Seek(0, 0);
  if (!IOCompression::IsDigestOverDecompressed(data)) {
    out = {data.GetData(), size_t(data.GetSize())};
    return true;
  }
  if (!data.DecompressTo(decompressed, k_nMaxDecompressedSize)) return false;
  out = {decompressed.GetData(), size_t(decompressed.GetSize())};
  return true;
}
}  // namespace

bool RDBRebuild_c::CopyDigest(IOBuffer& data, IOBuffer& decompressed, MD5Digest_t& out) {
  MD5Message_t message;
  if (!DigestedBytes(data, decompressed, message)) return false;
  MD5Digest_t::FromBuffer(message.m_pData, message.m_nSize, out);
  return true;
}

// --- One copy decided, hashed and placed ---
bool RDBRebuild_c::RecoverCopy(Context_t& ctx, uint64_t h, uint32_t dataOffset, const RDBDataResourceHeader& header,
                               const MD5Digest_t* pDigest, GeneratedResource_t& item) {
  const int n = int(ctx.m_nCurrentFile);
  const unsigned at = unsigned(h);
  if (pDigest == nullptr) {
    dbPrint(DB_INFO2, k_Channel, "RebuildIndex (file %d, offset %u, resource %u:%u): resource does not decompress", n,
            at, header.m_nType, header.m_nInstance);
    return false;
  }
  const MD5Digest_t& digest = *pDigest;
  item = GeneratedResource_t();
  item.m_Index = RDBIndex_s{header.m_nType, header.m_nInstance};
  item.m_Location.m_nRDBFile = uint8_t(ctx.m_nCurrentFile);
  item.m_Location.m_nOffset = dataOffset;
  item.m_Location.m_nSize = header.m_nSize;
  item.m_Location.m_Hash = digest;
  item.m_LocalHash.m_StoredHash = digest;
  if (!ctx.m_bHashIndexLoaded) return true;

  const RDBHashEntry_t* entry = ctx.m_HashIndex.FindEntry(header.m_nType, header.m_nInstance);
  if (entry == nullptr) {
    dbPrint(DB_INFO2, k_Channel, "RebuildIndex (file %d, offset %u, resource %u:%u): resource not in HashIndex", n, at,
            header.m_nType, header.m_nInstance);
    return false;
  }
  if (entry->m_Hash == digest) return true;

  const RDBLocalHash* localHash = nullptr;
  const RDBLocation* location = m_Target.FindLocationAndHash(header.m_nType, header.m_nInstance, localHash);
  if (location == nullptr || localHash == nullptr) {
    dbPrint(DB_INFO2, k_Channel,
            "RebuildIndex (file %d, offset %u, resource %u:%u): resource does not match hash (%s != %s) and isn't in "
            "the index file",
            n, at, header.m_nType, header.m_nInstance, digest.ToHexString().GetCString(),
            entry->m_Hash.ToHexString().GetCString());
    return false;
  }
  // A copy kept on purpose although its bytes differ: the index names this very
  // copy, expects the published hash, skips the check, and the sources agree.
  if (location->m_nRDBFile == ctx.m_nCurrentFile && location->m_nOffset == dataOffset &&
      location->m_nSize == header.m_nSize && location->m_Hash == entry->m_Hash &&
      (location->m_nFlags & RDBLOCATIONFLAG_NoHashCheck) != 0 && localHash->m_SourceHash == entry->m_SourceHash) {
    item.m_Location.m_Hash = location->m_Hash;
    item.m_Location.m_nFlags = location->m_nFlags;
    item.m_LocalHash.m_StoredHash = location->m_Hash;
    item.m_LocalHash.m_SourceHash = localHash->m_SourceHash;
    return true;
  }
  dbPrint(DB_INFO2, k_Channel,
          "RebuildIndex (file %d, offset %u, resource %u:%u): resource does not match:\n\tfile/offset/sizes (RDB "
          "%03u:%08x %8d / index %03u:%08x %8d)\n\thash        (actual %s / current %s)\n\tsource hash (hindex %s / "
          "index   %s) (flags %0x)\n\thash        (hindex %s / index   %s)",
          n, at, header.m_nType, header.m_nInstance, unsigned(n), dataOffset, int(header.m_nSize),
          unsigned(location->m_nRDBFile), location->m_nOffset, int(location->m_nSize),
          digest.ToHexString().GetCString(), localHash->m_StoredHash.ToHexString().GetCString(),
          entry->m_SourceHash.ToHexString().GetCString(), localHash->m_SourceHash.ToHexString().GetCString(),
          unsigned(location->m_nFlags), entry->m_Hash.ToHexString().GetCString(),
          location->m_Hash.ToHexString().GetCString());
  return false;
}

bool RDBRebuild_c::FlushCopies(Context_t& ctx, RecoveredMap_t& map, Stats_t& stats, uint32_t& recovered,
                               uint64_t& recoveredBytes) {
  CopyBatch_c& batch = ctx.m_Copies;
  const size_t count = batch.Size();
  // Decompressed bytes are needed only for their digest: they are hashed and
  // let go of whenever a batch's worth has gathered.
  std::vector<MD5Digest_t> digests(count);
  std::vector<uint8_t> hashed(count, 0);
  std::vector<MD5Message_t> messages;
  std::vector<size_t> owners;
  uint64_t gathered = 0;
  auto hash = [&] {
    std::vector<MD5Digest_t> out(messages.size());
    MD5MultiBuffer_c::Digest(messages.data(), messages.size(), out.data());
    for (size_t k = 0; k < owners.size(); ++k) {
      digests[owners[k]] = out[k];
      batch[owners[k]].m_Decompressed.Reset(true);
    }
    messages.clear();
    owners.clear();
    gathered = 0;
  };
  for (size_t i = 0; i < count; ++i) {
    MD5Message_t message;
    if (!DigestedBytes(batch[i].m_Data, batch[i].m_Decompressed, message)) {
      batch[i].m_Decompressed.Reset(true);
      continue;
    }
    hashed[i] = 1;
    messages.push_back(message);
    owners.push_back(i);
    gathered += message.m_nSize;
    if (gathered >= CopyBatch_c::k_nMaxBytes) hash();
  }
  hash();
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    PendingCopy_t& copy = batch[i];
    const MD5Digest_t* digest = hashed[i] ? &digests[i] : nullptr;
    const RDBIndex_s key{copy.m_Header.m_nType, copy.m_Header.m_nInstance};
    // An earlier copy of the batch may have been recovered meanwhile.
    if (map.find(key) != map.end()) continue;
    GeneratedResource_t item;
    if (!RecoverCopy(ctx, copy.m_nHeaderAt, copy.m_nDataOffset, copy.m_Header, digest, item)) continue;
    if (!PlaceCopy(ctx, map, copy.m_nHeaderAt, copy.m_Header, copy.m_Data, item)) {
      ok = false;
      break;
    }
    map.emplace(key, item);
    ++recovered;
    recoveredBytes += copy.m_Header.m_nSize;
    ++stats.m_nRecovered;
    stats.m_nRecoveredBytes += copy.m_Header.m_nSize;
  }
  batch.Clear();
  return ok;
}

bool RDBRebuild_c::PlaceCopy(Context_t& ctx, RecoveredMap_t& map, uint64_t h, const RDBDataResourceHeader& header,
                             IOBuffer& data, GeneratedResource_t& item) {
  if (!ctx.m_bCompact) return true;
  IOFile& temp = ctx.m_TempFile;
  const uint32_t size = header.m_nSize;
  if (temp.IsOpen() && ctx.m_nTempSize + size + k_nRDBMinDataOffset >= ctx.m_nFileSizeLimit &&
      ctx.m_nTempFileNumber < ctx.m_nCurrentFile) {
    if (!FlushRDBDataFile(temp, ctx.m_nTempFileNumber, ctx.m_nCurrentFile - 1, map, false)) return false;
    ++ctx.m_nTempFileNumber;
  }
  if (!temp.IsOpen()) {
    const String name = m_sFolder + "tmp.rdbdata";
    uint8_t magic[4];
    ByteOrder_n::WriteLE32(magic, k_nRDBDataFileMagic);
    if (!temp.Open(name.GetCString(), IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_Absolute) ||
        !WriteAll(temp, magic, 0, sizeof magic)) {
      dbPrint(DB_INFO2, k_Channel, "RebuildIndex: Failed to create tmp.rdbdata");
      temp.Close();
      return false;
    }
    ctx.m_nTempSize = sizeof magic;
  }
  RDBDataResourceHeader copy = header;
  copy.m_nSpace = uint32_t(RoundUp4(size));
  const uint64_t headerOffset = ctx.m_nTempSize;
  const uint64_t dataOffset = headerOffset + k_nRDBDataResourceHeaderSize;
  uint8_t headerBytes[RDBRecords_n::k_nDataResourceHeaderSize];
  RDBRecords_n::Encode(copy, headerBytes);
  static const uint8_t k_aZeros[4] = {};
  // Offsets are 32 bits.
  const bool ok = dataOffset + copy.m_nSpace <= UINT32_MAX &&
                  WriteAll(temp, headerBytes, headerOffset, sizeof headerBytes) &&
                  WriteAll(temp, data.GetData(), dataOffset, size) &&
                  WriteAll(temp, k_aZeros, dataOffset + size, copy.m_nSpace - size);
  if (!ok) {
    dbPrint(DB_ERROR, k_Channel,
            "RebuildIndex (file %d, offset %u, resource %u:%u): failed to write resource to tmp.rdbdata",
            int(ctx.m_nCurrentFile), unsigned(h), header.m_nType, header.m_nInstance);
    return false;
  }
  ctx.m_nTempSize = dataOffset + copy.m_nSpace;
  item.m_Location.m_nRDBFile = uint8_t(ctx.m_nTempFileNumber);
  item.m_Location.m_nOffset = uint32_t(dataOffset);
  Step("scan: copy written");
  return true;
}

// --- RebuildIndex ---
bool RDBRebuild_c::RebuildIndex(bool compact, Progress_t progress, void* context) {
  dbPrint(DB_ERROR, k_Channel, "RebuildIndex: starting rebuild");
  RecoveredMap_t map;
  Context_t ctx;
  Stats_t stats;
  ctx.m_bCompact = compact;
  ctx.m_pfnProgress = progress;
  ctx.m_pProgressContext = context;
  ctx.m_nFileSizeLimit = m_nDataFileSize;

  // Data files are moved and deleted: insertions under way fail, and the free
  // regions named places in files that may now change.
  m_Target.CloseDataFiles();

  ctx.m_bHashIndexLoaded = ctx.m_HashIndex.LoadFromFile((m_sFolder + "RDBHashIndex.bin").GetCString());
  if (!ctx.m_bHashIndexLoaded && ctx.m_bCompact) {
    dbPrint(DB_ERROR, k_Channel, "RebuildIndex: can't compact without a HashIndex file");
    ctx.m_bCompact = false;
  }

  for (uint32_t n = 0; n < k_nRDBMaxDataFiles; ++n) {
    IOFile file;
    if (file.Open(DataFileName(m_sFolder, n).GetCString(), IOFILEFLAG_Read | IOFILEFLAG_Absolute))
      stats.m_nTotalBytes += file.GetSize();
  }

  for (uint32_t n = 0; n < k_nRDBMaxDataFiles; ++n) {
    ctx.m_nCurrentFile = n;
    const String name = DataFileName(m_sFolder, n);
    if (!ctx.m_ScanFile.Open(name.GetCString(), IOFILEFLAG_Read | IOFILEFLAG_Absolute)) continue;
    uint8_t magicBytes[4] = {};
    const bool magicRead = ctx.m_ScanFile.ReadAt(magicBytes, 0, sizeof magicBytes) == sizeof magicBytes;
    const uint32_t magic = magicRead ? ByteOrder_n::ReadLE32(magicBytes) : 0;
    stats.m_nBytesScanned += 4;
    const uint64_t size = ctx.m_ScanFile.GetSize();
    if (magic == k_nRDBDataFileMagic) {
      dbPrint(DB_IMPORTANT, k_Channel, "RebuildIndex: scanning rdb file %s", name.GetCString());
      if (!ScanDataFile(ctx, map, stats)) {
        ctx.m_ScanFile.Close();
        ctx.m_TempFile.Close();
        return false;
      }
      ctx.m_ScanFile.Close();
    } else {
      dbPrint(DB_ERROR, k_Channel, "RebuildIndex: rdb file %s contains invalid magic %08x", name.GetCString(), magic);
      ctx.m_ScanFile.Close();
      IOFile::Delete(name.GetCString(), IOFILEFLAG_Absolute);
    }
    stats.m_nBytesScanned += size;
  }

  // The last data file is 249: the range ends inside the 250 slots.
  if (ctx.m_bCompact && !FlushRDBDataFile(ctx.m_TempFile, ctx.m_nTempFileNumber, k_nRDBMaxDataFiles - 1, map, true))
    return false;

  dbPrint(DB_ERROR, k_Channel, "RebuildIndex: recovered %d resources (%.2f MB)", int(stats.m_nRecovered),
          double(stats.m_nRecoveredBytes) / k_fMB);
  if (!map.empty()) {
    m_Target.MergeRecovered(map, true);
    map.clear();
  }
  // After moving data the index must reach the disk now.
  m_Target.SaveIndex(ctx.m_bCompact);
  Step("rebuild: index saved");

  m_Target.ReopenDataFiles();
  UpdateSpaceValuesInDataFiles(progress, context, stats.m_nTotalBytes);
  Step("rebuild: space values written");
  // Free space follows the new places.
  m_Target.UpdateUnusedSpace();
  return true;
}

// --- ScanDataFile ---
namespace {
// The first offset from `h` on (in steps of one resource header) whose header is
// not all zero, or the offset where fewer than a header's bytes remain or a read fails.
uint64_t SkipZeroHeaders(IOFile& file, uint64_t h, uint64_t fileSize) {
  constexpr uint32_t k_nStep = RDBRecords_n::k_nDataResourceHeaderSize;
  constexpr uint32_t k_nBlock = 1u << 20;
  static_assert(k_nBlock % k_nStep == 0);
  std::vector<uint8_t> block(k_nBlock);
  while (fileSize - h >= k_nStep) {
    const uint64_t want = std::min<uint64_t>(k_nBlock, (fileSize - h) / k_nStep * k_nStep);
    const uint32_t got = file.ReadAt(block.data(), h, uint32_t(want));
    const uint32_t whole = got / k_nStep * k_nStep;
    if (whole == 0) return h;
    for (uint32_t at = 0; at < whole; at += k_nStep)
      if (std::any_of(block.begin() + at, block.begin() + at + k_nStep, [](uint8_t b) { return b != 0; }))
        return h + at;
    h += whole;
    if (whole < want) return h;
  }
  return h;
}
}  // namespace

bool RDBRebuild_c::ScanDataFile(Context_t& ctx, RecoveredMap_t& map, Stats_t& stats) {
  IOFile& file = ctx.m_ScanFile;
  const uint32_t n = ctx.m_nCurrentFile;
  const uint64_t fileSize = file.GetSize();
  uint32_t recovered = 0;
  uint64_t recoveredBytes = 0;
  CopyBatch_c& batch = ctx.m_Copies;

  // 64-bit offsets: a space field cannot make the walk wrap or stand still.
  for (uint64_t h = k_nRDBDataFileHeaderSize; h < fileSize;) {
    if (!Report(ctx.m_pfnProgress, ctx.m_pProgressContext, (stats.m_nBytesScanned + h) / 2, stats.m_nTotalBytes))
      return false;
    uint8_t headerBytes[RDBRecords_n::k_nDataResourceHeaderSize];
    const uint64_t dataOffset = h + k_nRDBDataResourceHeaderSize;
    if (dataOffset > UINT32_MAX || file.ReadAt(headerBytes, h, sizeof headerBytes) != sizeof headerBytes) {
      dbPrint(DB_ERROR, k_Channel, "RebuildIndex (file %d, offset %u): failed reading resource header", int(n),
              unsigned(h));
      break;
    }
    if (std::all_of(std::begin(headerBytes), std::end(headerBytes), [](uint8_t b) { return b == 0; })) {
      // An all-zero header (the untouched tail of a data file) moves the walk one
      // header on: pass a run of them with block reads instead of one read each.
      h = SkipZeroHeaders(file, h, fileSize);
      continue;
    }
    RDBDataResourceHeader header;
    RDBRecords_n::Decode(headerBytes, header);
    const uint64_t next = dataOffset + header.m_nSpace;
    // A slot reserved but never filled (type and instance 0) is passed like free
    // space: the slots behind it are still in the chain.
    const bool reserved = header.m_nType == 0 && header.m_nInstance == 0;
    if (header.m_nSize != 0) {
      if (header.m_nSize >= k_nMaxResourceSize || header.m_nSize > header.m_nSpace) {
        dbPrint(DB_ERROR, k_Channel,
                "RebuildIndex (file %d, offset %u): failed reading resource header (size=%d, space=%d)", int(n),
                unsigned(h), int(header.m_nSize), int(header.m_nSpace));
        break;
      }
      const RDBIndex_s key{header.m_nType, header.m_nInstance};
      if (!reserved && map.find(key) == map.end()) {
        // Never more than the file holds.
        const uint32_t present =
            uint32_t(std::min<uint64_t>(header.m_nSize, fileSize - std::min(fileSize, dataOffset)));
        PendingCopy_t& copy = batch.Add();
        IOBuffer& data = copy.m_Data;
        const uint32_t read = present == header.m_nSize && data.SetSize(present)
                                  ? file.ReadAt(data.GetData(), dataOffset, header.m_nSize)
                                  : present;
        if (read != header.m_nSize) {
          batch.Drop();
          dbPrint(DB_ERROR, k_Channel,
                  "RebuildIndex (file %d, offset %u, resource %u:%u): failed reading resource (%d != %d)", int(n),
                  unsigned(h), header.m_nType, header.m_nInstance, int(read), int(header.m_nSize));
          break;
        }
        copy.m_nHeaderAt = h;
        copy.m_nDataOffset = uint32_t(dataOffset);
        copy.m_Header = header;
        batch.Count(header.m_nSize);
        if (batch.IsFull() && !FlushCopies(ctx, map, stats, recovered, recoveredBytes)) return false;
      }
    }
    h = next;
  }
  if (!FlushCopies(ctx, map, stats, recovered, recoveredBytes)) return false;
  // Copies left where they lie reach the disk before the index names them (the
  // temporary file of a compaction is synced when it is flushed).
  int error = 0;
  if (!ctx.m_bCompact && recovered != 0 && !m_Target.SyncDataFile(n, file, &error)) {
    dbPrint(DB_ERROR, k_Channel, "RebuildIndex: failed to sync rdb file %d (error %d): its copies are not recovered",
            int(n), error);
    for (auto it = map.begin(); it != map.end();)
      it = it->second.m_Location.m_nRDBFile == n ? map.erase(it) : std::next(it);
    stats.m_nRecovered -= recovered;
    stats.m_nRecoveredBytes -= recoveredBytes;
    recovered = 0;
    recoveredBytes = 0;
  }
  dbPrint(DB_IMPORTANT, k_Channel, "RebuildIndex: recovered %d resources from file %d (%.2f MB)", int(recovered),
          int(n), double(recoveredBytes) / k_fMB);
  return true;
}

// --- FlushRDBDataFile ---
bool RDBRebuild_c::FlushRDBDataFile(IOFile& temp, uint32_t first, uint32_t last, RecoveredMap_t& map, bool final) {
  const String target = DataFileName(m_sFolder, first);
  const String tempName = m_sFolder + "tmp.rdbdata";
  // Nothing is deleted unless a replacement is in place.
  if (!temp.IsOpen()) {
    dbPrint(DB_INFO2, k_Channel, "FlushRDBDataFile: Failed to rename tmp.rdbdata to %s", target.GetCString());
    return false;
  }
  // The logical size of a data file; a larger file keeps its size.
  if (final && temp.GetSize() < m_nDataFileSize && !temp.SetSize(m_nDataFileSize)) {
    dbPrint(DB_ERROR, k_Channel, "FlushRDBDataFile: Failed to size tmp.rdbdata");
    return false;
  }
  // The copies reach the disk before anything names them.
  const int handle = temp.ReleaseHandle();
  const bool synced = vkKernel_n::FileSync(handle);
  if (!vkKernel_n::FileClose(handle) || !synced) {
    dbPrint(DB_ERROR, k_Channel, "FlushRDBDataFile: Failed to write tmp.rdbdata");
    return false;
  }
  Step("flush: temporary file closed");

  // The saved index stops naming the file about to be replaced.
  m_Target.InvalidateDataFile(uint8_t(first));
  if (!m_Target.IsIndexEmpty() && !m_Target.SaveIndex(true)) {
    dbPrint(DB_ERROR, k_Channel, "FlushRDBDataFile: Failed to save the index before replacing %s", target.GetCString());
    return false;
  }
  Step("flush: index saved without the replaced file");

  if (!IOFile::Move(tempName.GetCString(), target.GetCString())) {
    dbPrint(DB_INFO2, k_Channel, "FlushRDBDataFile: Failed to rename tmp.rdbdata to %s", target.GetCString());
    return false;
  }
  Step("flush: renamed");

  for (uint32_t n = first + 1; n <= last && n < k_nRDBMaxDataFiles; ++n) m_Target.InvalidateDataFile(uint8_t(n));
  if (!map.empty()) {
    const bool merged = m_Target.MergeRecovered(map, false);
    map.clear();
    if (!merged) return false;
  }
  if (!m_Target.IsIndexEmpty() && !m_Target.SaveIndex(true)) {
    dbPrint(DB_ERROR, k_Channel, "FlushRDBDataFile: Failed to save the index after replacing %s", target.GetCString());
    return false;
  }
  Step("flush: index saved");

  for (uint32_t n = first + 1; n <= last && n < k_nRDBMaxDataFiles; ++n) {
    const String name = DataFileName(m_sFolder, n);
    if (!IOFile::Exists(name.GetCString(), IOFILEFLAG_Absolute)) continue;
    IOFile::Delete(name.GetCString(), IOFILEFLAG_Absolute);
    Step("flush: replaced file deleted");
  }
  m_Target.SetDataFileCount(uint8_t(first + 1));
  return true;
}

// --- UpdateSpaceValuesInDataFiles ---
void RDBRebuild_c::UpdateSpaceValuesInDataFiles(Progress_t progress, void* context, uint64_t total) {
  const std::span<const RDBLocation> locations = m_Target.GetLocations();
  std::vector<uint32_t> order(locations.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return locations[a] < locations[b]; });

  uint64_t done = 0;
  size_t at = 0;
  while (at < order.size() && locations[order[at]].m_nRDBFile < RDBLOCATIONFILEINDEX_FirstSpecial) {
    const uint8_t f = locations[order[at]].m_nRDBFile;
    size_t end = at;
    while (end < order.size() && locations[order[end]].m_nRDBFile == f) ++end;
    const uint64_t fileEnd =
        std::max<uint64_t>(m_Target.IsDataFileOpen(f) ? m_Target.GetDataFileSize(f) : 0, m_nDataFileSize);
    for (size_t k = at; k < end && m_Target.IsDataFileOpen(f); ++k) {
      const RDBLocation& location = locations[order[k]];
      if (location.m_nOffset < k_nRDBMinDataOffset) continue;
      const bool lastInFile = k + 1 == end;
      const uint64_t t = location.m_nOffset - k_nRDBDataResourceHeaderSize;
      const uint64_t e = k_nRDBDataResourceHeaderSize + RoundUp4(location.m_nSize);
      uint64_t next = fileEnd;
      if (!lastInFile) {
        const RDBLocation& following = locations[order[k + 1]];
        vkAssertMsg(following.m_nOffset >= k_nRDBMinDataOffset,
                    "location.m_nOffset >= (sizeof(RDBDataFileHeader) + sizeof(RDBDataResourceHeader))");
        next = following.m_nOffset >= k_nRDBMinDataOffset ? following.m_nOffset - k_nRDBDataResourceHeaderSize : t;
      }
      if (!Report(progress, context, total / 2 + (done + next) / 2, total)) return;

      if (next < t + e) {
        RDBDataResourceHeader previous, current;
        if (!m_Target.ReadResourceHeader(f, uint32_t(t), previous)) previous = {};
        if (lastInFile || !m_Target.ReadResourceHeader(f, uint32_t(next), current)) current = {};
        dbPrint(DB_ERROR, k_SpaceChannel, "Overlapping resources: %u > %u! prev (%u:%u@%u, %u), cur (%u:%u@%u, %u)",
                unsigned(t + e), unsigned(next), previous.m_nType, previous.m_nInstance, unsigned(t), previous.m_nSize,
                current.m_nType, current.m_nInstance, unsigned(next), current.m_nSize);
        m_Target.MarkLocationOutOfDate(&location);
        if (!lastInFile) m_Target.MarkLocationOutOfDate(&locations[order[k + 1]]);
        continue;
      }
      const uint64_t gap = next - t;
      if (gap < k_nRDBDataResourceHeaderSize) {
        dbPrint(DB_ERROR, k_SpaceChannel, "UpdateSpaceValuesInDataFiles: resource spacing is too small: %u.",
                unsigned(gap));
        m_Target.MarkLocationOutOfDate(&location);
        continue;
      }
      const uint64_t wanted = gap - k_nRDBDataResourceHeaderSize;
      RDBDataResourceHeader header;
      if (!m_Target.ReadResourceHeader(f, uint32_t(t), header)) {
        dbPrint(DB_ERROR, k_SpaceChannel, "UpdateSpaceValuesInDataFiles: error reading previous header at %u:%u",
                unsigned(f), unsigned(t));
        continue;
      }
      if (header.m_nSpace == wanted) continue;
      if (lastInFile) {
        dbPrint(DB_INFO2, k_SpaceChannel,
                "UpdateSpaceValuesInDataFiles: invalid terminating space marker at %u:%u. Index: %u, Data: %u",
                unsigned(f), unsigned(t), unsigned(wanted), header.m_nSpace);
        continue;
      }
      if (wanted > UINT32_MAX) continue;
      const uint64_t inner = t + k_nRDBDataResourceHeaderSize + header.m_nSpace;
      RDBDataResourceHeader unindexed;
      if (inner <= UINT32_MAX && m_Target.ReadResourceHeader(f, uint32_t(inner), unindexed) &&
          uint64_t(unindexed.m_nSpace) + header.m_nSpace + k_nRDBDataResourceHeaderSize == wanted) {
        dbPrint(DB_IMPORTANT, k_SpaceChannel, "UpdateSpaceValuesInDataFiles: removed resource at %u:%u (Id: %u:%u)",
                unsigned(f), unsigned(inner), unindexed.m_nType, unindexed.m_nInstance);
      } else {
        dbPrint(DB_ERROR, k_SpaceChannel,
                "UpdateSpaceValuesInDataFiles: invalid space marker at %u:%u. Index: %u, Data: %u (%u:%u)", unsigned(f),
                unsigned(t), unsigned(wanted), header.m_nSpace, header.m_nType, header.m_nInstance);
      }
      header.m_nSpace = uint32_t(wanted);
      if (!m_Target.WriteResourceHeader(f, uint32_t(t), header)) {
        dbPrint(DB_ERROR, k_SpaceChannel, "UpdateSpaceValuesInDataFiles: error writing previous header at %u:%u",
                unsigned(f), unsigned(t));
        m_Target.MarkLocationOutOfDate(&location);
      }
    }
    done += fileEnd;
    at = end;
  }
}

// --- The slots written after the last save ---
// What the slot walk carries from file to file.
struct RDBRebuild_c::SlotRecovery_t {
  // Headers are read through a window: small slots lie many to a block.
  static constexpr uint32_t k_nWindow = 64u << 10;
  std::vector<uint8_t> m_Window = std::vector<uint8_t>(k_nWindow);
  IOBuffer m_Data, m_Decompressed;
  uint32_t m_nRecovered = 0;
  uint64_t m_nRecoveredBytes = 0;
};

uint32_t RDBRebuild_c::RecoverSlotsAfterIndex() {
  // Header offsets of the slots the index names, per data file, in order.
  std::vector<std::vector<uint32_t>> named(k_nRDBMaxDataFiles);
  for (const RDBLocation& location : m_Target.GetLocations())
    if (location.m_nRDBFile < k_nRDBMaxDataFiles && location.m_nOffset >= k_nRDBMinDataOffset)
      named[location.m_nRDBFile].push_back(location.m_nOffset - k_nRDBDataResourceHeaderSize);
  for (std::vector<uint32_t>& offsets : named) std::sort(offsets.begin(), offsets.end());

  SlotRecovery_t recovery;
  for (uint32_t f = 0; f < k_nRDBMaxDataFiles; ++f)
    if (m_Target.IsDataFileOpen(uint8_t(f))) RecoverSlotsOfFile(uint8_t(f), named[f], recovery);
  if (recovery.m_nRecovered != 0) {
    // They count as stored since the last save: the next save follows soon.
    dbPrint(DB_IMPORTANT, k_SpaceChannel, "Recovered %u resources (%.2f MB) stored after the last index save",
            recovery.m_nRecovered, double(recovery.m_nRecoveredBytes) / k_fMB);
  }
  return recovery.m_nRecovered;
}

void RDBRebuild_c::RecoverSlotsOfFile(uint8_t f, const std::vector<uint32_t>& slots, SlotRecovery_t& recovery) {
  const uint64_t rawSize = m_Target.GetDataFileSize(f);
  if (rawSize <= k_nRDBMinDataOffset) return;
  uint8_t magic[4] = {};
  if (m_Target.ReadDataFile(f, magic, 0, sizeof magic) != sizeof magic ||
      ByteOrder_n::ReadLE32(magic) != k_nRDBDataFileMagic)
    return;
  const uint64_t logicalSize = RDBDataSpace_c::LogicalFileSize(rawSize, m_nDataFileSize);
  std::vector<uint8_t>& window = recovery.m_Window;
  size_t nextNamed = 0;
  uint64_t windowAt = 0, windowEnd = 0;
  for (uint64_t h = k_nRDBDataFileHeaderSize; h + k_nRDBDataResourceHeaderSize <= rawSize;) {
    if (h < windowAt || h + k_nRDBDataResourceHeaderSize > windowEnd) {
      windowAt = h;
      windowEnd = h + m_Target.ReadDataFile(f, window.data(), h,
                                            uint32_t(std::min<uint64_t>(SlotRecovery_t::k_nWindow, rawSize - h)));
      if (windowEnd < h + k_nRDBDataResourceHeaderSize) break;
    }
    RDBDataResourceHeader header;
    RDBRecords_n::Decode(window.data() + (h - windowAt), header);
    while (nextNamed < slots.size() && slots[nextNamed] < h) ++nextNamed;
    const bool isNamed = nextNamed < slots.size() && slots[nextNamed] == h;
    const uint64_t dataOffset = h + k_nRDBDataResourceHeaderSize;
    const uint64_t next = dataOffset + header.m_nSpace;
    // The untouched tail, or bytes that are no slot: the walk goes on at the
    // next slot the index names, or ends behind the last.
    if (header.m_nSpace == 0 || header.m_nSize > header.m_nSpace || header.m_nSize >= k_nMaxResourceSize ||
        next > logicalSize || next > UINT32_MAX) {
      const size_t resume = isNamed ? nextNamed + 1 : nextNamed;
      if (resume >= slots.size()) break;
      h = slots[resume];
      continue;
    }
    if (!isNamed && header.m_nSize != 0 && dataOffset + header.m_nSize <= rawSize)
      RecoverSlot(f, dataOffset, header, recovery);
    h = next;
  }
}

void RDBRebuild_c::RecoverSlot(uint8_t f, uint64_t dataOffset, const RDBDataResourceHeader& header,
                               SlotRecovery_t& recovery) {
  const RDBLocation* location = m_Target.FindLocation(header.m_nType, header.m_nInstance);
  if (location == nullptr) return;
  const bool wanted = (!location->IsStored() || (location->m_nRDBFile < RDBLOCATIONFILEINDEX_FirstSpecial &&
                                                 (location->m_nFlags & RDBLOCATIONFLAG_OutOfDate) != 0)) &&
                      (location->m_nFlags & (RDBLOCATIONFLAG_Duplicate | RDBLOCATIONFLAG_Fallback)) == 0 &&
                      location->m_Hash != MD5Digest_t();
  IOBuffer& data = recovery.m_Data;
  MD5Digest_t digest;
  if (!wanted || !data.SetSize(header.m_nSize) ||
      m_Target.ReadDataFile(f, data.GetData(), dataOffset, header.m_nSize) != header.m_nSize ||
      !CopyDigest(data, recovery.m_Decompressed, digest) || digest != location->m_Hash)
    return;
  const MD5Digest_t hash = location->m_Hash;
  // The killed process's bytes may not be on the disk yet: they are synced
  // before an index names them.
  if (m_Target.NameRecoveredSlot(RDBIndex_s{header.m_nType, header.m_nInstance}, f, uint32_t(dataOffset),
                                 header.m_nSize, hash)) {
    ++recovery.m_nRecovered;
    recovery.m_nRecoveredBytes += header.m_nSize;
  }
}
