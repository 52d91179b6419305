// The published hash index and its three file forms (their layouts are in
// RDBHashIndex.h), in this order:
//   helpers      bounds, record sizes and the key order; the block writer
//                (Writer_c), the stream that digests what it passes on, the
//                prefault thread beside a large parse, the record decoders;
//   "RDHI"       ImageParse_c (header, entry table, type groups, packs,
//                bundles), then Read, LoadFromFile (parse and digest in one
//                pass), Write (version 2) and SaveToFile;
//   "RDDF"       ReadDiff, KeepLastRecordPerKey and MergeDiff, then ApplyDiff;
//   "DIFX"       LoadDiffIndex, ReadDiffIndex and DiffsLeadToEntries;
//   look-ups     FindEntry, FindDiff and the getters by position.
// Every reader reads through one IOStreamReader_c: a block at a time, each
// count checked against the bytes left, one failure latch.

#include "CoreResourceDatabase/RDBHashIndex.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/File/IOBase.h"
#include "CoreIO/File/IOFile.h"
#include "CoreIO/File/IOStreamReader.h"
#include "CoreResourceDatabase/RDBRecords.h"
#include "CoreUtils/ByteOrder.h"
#include "CoreUtils/ByteReader.h"
#include "CoreUtils/ByteWriter.h"
#include "Platform/Kernel/Threads.h"
#include "Platform/Kernel/VirtualMemory.h"

// --- Helpers ---
namespace {
constexpr const char* k_Channel = "RDBHashIndex";
constexpr uint32_t k_nDigestBlock = 0x10000;
constexpr uint32_t k_nDiffRecordSize = 4 + 4 + 4 + 16 + 1;
// The bounds of the downloads follow what the readers below take.
static_assert(RDBHashIndex_c::k_nMaxDiffSize == 16 + 4 + 8ull * RDBHashIndex_c::k_nMaxDiffCount +
                                                    8ull * RDBHashIndex_c::k_nMaxDiffCount +
                                                    uint64_t(k_nDiffRecordSize) * RDBHashIndex_c::k_nMaxEntries);
constexpr uint32_t k_nDiffIndexRecordSize = 16 + 16 + 4;
static_assert(RDBHashIndex_c::k_nMaxDiffIndexSize ==
              12 + uint64_t(k_nDiffIndexRecordSize) * RDBHashIndex_c::k_nMaxDiffIndexCount);
// Records decoded per read.
constexpr uint32_t k_nRecordBatch = 4096;
// Entry tables from this size on are backed with memory beside the parse.
constexpr size_t k_nPrefaultMin = size_t(8) << 20;

uint32_t RecordSize(uint32_t version) { return version >= 7 ? 47 : version >= 5 ? 31 : 29; }

bool KeyLess(const RDBHashEntry_t& a, const RDBHashEntry_t& b) {
  return a.m_nType != b.m_nType ? a.m_nType < b.m_nType : a.m_nInstance < b.m_nInstance;
}

// Writes of one image in blocks: Next(count) gives the writer with room for
// the next `count` bytes (at most a block), valid until the next call; the
// block goes to the stream when it cannot take them, and at Flush. A short
// write to the stream, or an item that overruns its room, fails the image,
// which Flush answers.
class Writer_c {
 public:
  explicit Writer_c(IOBase& stream)
      : m_Stream(stream), m_Block(k_nDigestBlock), m_Out(m_Block.data(), k_nDigestBlock) {}
  ByteWriter_c& Next(uint32_t count) {
    if (m_Out.GetRemaining() < count) Flush();
    return m_Out;
  }
  bool Flush() {
    const size_t n = m_Out.GetPos();
    if (m_Out.HasFailed() || (n && m_Stream.Write(m_Block.data(), uint32_t(n)) != n)) m_bOk = false;
    m_Out = ByteWriter_c(m_Block.data(), k_nDigestBlock);
    return m_bOk;
  }

 private:
  IOBase& m_Stream;
  std::vector<uint8_t> m_Block;
  ByteWriter_c m_Out;
  bool m_bOk = true;
};

// Reads through to a file while taking the MD5 of every byte read, so that
// the file's digest costs no second pass.
class DigestingStream_c : public IOBase {
 public:
  explicit DigestingStream_c(IOBase& file) : m_File(file) { m_Flags = IOBASEFLAG_Readable; }
  uint32_t Read(void* dest, uint32_t count) override {
    const uint32_t n = m_File.Read(dest, count);
    m_Context.Update(dest, n);
    if (n < count) SetFailed(true);
    return n;
  }
  uint64_t ReadToStream(IOBase&, uint64_t) override { return 0; }
  uint64_t WriteFromStream(IOBase&, uint64_t) override { return 0; }
  uint32_t Write(const void*, uint32_t) override { return 0; }
  uint64_t GetSize() override { return m_File.GetSize(); }
  bool SetSize(uint64_t) override { return false; }
  uint64_t GetPos() override { return m_File.GetPos(); }
  bool Seek(int64_t, int) override { return false; }
  // Takes the rest of the file into the digest.
  MD5Digest_t Finish() {
    std::vector<uint8_t> block(k_nDigestBlock);
    while (Read(block.data(), k_nDigestBlock) == k_nDigestBlock) {
    }
    return m_Context.GetDigest();
  }

 private:
  IOBase& m_File;
  MD5Context_t m_Context;
};

// Backs a large fresh table with memory on another thread while this one
// reads, digests and decodes: the kernel's work for the first writes (zeroed
// pages) runs beside the parse instead of inside it. The contents are not
// touched, so the parse may overtake it. Joined before the table can go.
class Prefault_c {
 public:
  Prefault_c(void* table, size_t size) {
    if (size < k_nPrefaultMin) return;
    // Without a thread the parse takes the faults itself.
    (void)m_Thread.Start([table, size] { vkKernel_n::PrefaultForWrite(table, size); });
  }
  ~Prefault_c() { m_Thread.Join(); }
  Prefault_c(const Prefault_c&) = delete;
  Prefault_c& operator=(const Prefault_c&) = delete;

 private:
  vkKernel_n::JoinableThread_c m_Thread;
};

// One record of RecordSize(version) bytes at p; every field of e is written.
void DecodeRecordAt(const uint8_t* p, uint32_t version, uint32_t type, RDBHashEntry_t& e) {
  e.m_nType = type;
  e.m_nInstance = ByteOrder_n::ReadLE32(p);
  e.m_nSize = ByteOrder_n::ReadLE32(p + 4);
  e.m_nAux = ByteOrder_n::ReadLE32(p + 8);
  memcpy(e.m_Hash.m_Digest, p + 12, 16);
  e.m_nFlags = p[28];
  e.m_Language = version >= 5 ? ByteOrder_n::ReadLE16(p + 29) : 0;
  if (version >= 7)
    memcpy(e.m_SourceHash.m_Digest, p + 31, 16);
  else
    e.m_SourceHash = MD5Digest_t();
}

void DecodeRecord(ByteReader_c& in, uint32_t version, uint32_t type, RDBHashEntry_t& e) {
  const uint8_t* p = in.Take(RecordSize(version));
  if (p)
    DecodeRecordAt(p, version, type, e);
  else
    e = RDBHashEntry_t();
}

// --- "RDHI" ---
// One parse of an "RDHI" image into tables of its own. Every step answers
// false once the image is refused, which Refuse records with its reason and
// with what the refusal costs the index the image was meant for: a refused
// header leaves it as it was, any later refusal empties its entry table, one
// met among the packs and bundles its pack table too.
class ImageParse_c {
 public:
  enum Drops_e { e_DropsNothing, e_DropsEntries, e_DropsEntriesAndPacks };

  explicit ImageParse_c(IOBase& stream) : m_In(stream) {}
  ImageParse_c(const ImageParse_c&) = delete;
  ImageParse_c& operator=(const ImageParse_c&) = delete;

  bool Parse() {
    if (!ReadHeader() || !SizeEntryTable()) return false;
    // A large table is backed with memory beside the parse; every entry is
    // written before it is read, or the table is dropped.
    m_Prefault.emplace(m_cEntries.GetData(), size_t(m_nEntryCount) * sizeof(RDBHashEntry_t));
    for (uint32_t t = 0; t < m_nTypeCount; ++t)
      if (!ReadTypeGroup()) return false;
    if (m_nCursor != m_nEntryCount) return Refuse(e_DropsEntries, k_sTypesInstances);
    return ReadPacks() && ReadBundles();
  }
  void MoveInto(vkPODVector_x<RDBHashEntry_t>& entries, vkVector_x<RDBHashPack_t>& packs,
                vkVector_x<RDBHashBundle_t>& bundles) {
    entries.Swap(m_cEntries);
    packs.Swap(m_cPacks);
    bundles.Swap(m_cBundles);
  }
  // Logs why the image was refused; what the refusal drops.
  Drops_e LogRefusal() const {
    if (!m_sReason.IsEmpty()) dbPrint(DB_ERROR, k_Channel, "%s", m_sReason.GetCString());
    return m_eDrops;
  }

 private:
  static constexpr const char* k_sTypesInstances = "failed to read RDBHashIndex (types/instances)";
  static constexpr const char* k_sPacks = "failed to read RDBHashIndex (packs)";

  // The one way a step fails: the reason (empty: nothing to log) and what it drops.
  bool Refuse(Drops_e drops, String reason) {
    m_eDrops = drops;
    m_sReason = std::move(reason);
    return false;
  }
  // A refusal among the packs and bundles; it marks the stream failed as well.
  bool RefuseExtras() {
    m_In.Fail();
    return Refuse(e_DropsEntriesAndPacks, k_sPacks);
  }

  // Magic, version and counts. The four fields are read before any is judged.
  bool ReadHeader() {
    const uint32_t magic = m_In.U32();
    m_nVersion = m_In.U32();
    m_nEntryCount = m_In.U32();
    m_nTypeCount = m_In.U32();
    if (magic != RDBHashIndex_c::k_nMagic)
      return Refuse(e_DropsNothing, String::Formatted("RDBHashIndex has unknown magic (%08x)", magic));
    if (m_nVersion < RDBHashIndex_c::k_nMinVersion || m_nVersion > RDBHashIndex_c::k_nMaxVersion)
      return Refuse(e_DropsNothing,
                    String::Formatted("RDBHashIndex has unknown version %d, only supports: %d-%d", int(m_nVersion),
                                      int(RDBHashIndex_c::k_nMinVersion), int(RDBHashIndex_c::k_nMaxVersion)));
    m_nRecordSize = RecordSize(m_nVersion);
    if (m_In.Failed() || m_nEntryCount > RDBHashIndex_c::k_nMaxEntries || m_nTypeCount > RDBHashIndex_c::k_nMaxTypes)
      return Refuse(e_DropsNothing,
                    String::Formatted("failed to read RDBHashIndex (failed:%d, nEntryCount=%u, nTypeCount=%u)",
                                      m_In.Failed() ? 1 : 0, m_nEntryCount, m_nTypeCount));
    // Counts the remaining bytes cannot hold: refused before the table is sized.
    if (!m_In.Fits(uint64_t(m_nEntryCount) * m_nRecordSize + uint64_t(m_nTypeCount) * 8, 1))
      return Refuse(e_DropsNothing, k_sTypesInstances);
    return true;
  }

  // The entry table at its full size with no entry value-initialised; its
  // fresh storage is advised huge pages before the first touch.
  bool SizeEntryTable() {
    if (!m_cEntries.Reserve(m_nEntryCount)) return Refuse(e_DropsEntries, String());
    vkKernel_n::AdviseHugePages(m_cEntries.GetData(), size_t(m_nEntryCount) * sizeof(RDBHashEntry_t));
    if (!m_cEntries.ResizeForOverwrite(m_nEntryCount)) return Refuse(e_DropsEntries, String());
    return true;
  }

  // One type's group: its type, its count and its records, decoded in batches.
  bool ReadTypeGroup() {
    ByteReader_c& group = m_In.Next(8);
    const uint32_t type = group.U32();
    const uint32_t count = group.U32();
    if (m_In.Failed() || count > RDBHashIndex_c::k_nMaxInstances)
      return Refuse(e_DropsEntries, String::Formatted("failed to read RDBHashIndex (failed:%d, nInstanceCount=%u)",
                                                      m_In.Failed() ? 1 : 0, count));
    if (count > m_nEntryCount - m_nCursor) return Refuse(e_DropsEntries, String());
    if (!m_In.Fits(count, m_nRecordSize)) return Refuse(e_DropsEntries, k_sTypesInstances);
    const bool read = m_In.Records(count, m_nRecordSize, k_nRecordBatch, [&](uint32_t, const uint8_t* raw) {
      RDBHashEntry_t& e = m_cEntries[m_nCursor];
      DecodeRecordAt(raw, m_nVersion, type, e);
      // Strictly ascending keys with nonzero types: look-ups and the index merge rely on it.
      if (type == 0 || (m_nCursor > 0 && !KeyLess(m_cEntries[m_nCursor - 1], e))) return false;
      ++m_nCursor;
      return true;
    });
    return read || Refuse(e_DropsEntries, k_sTypesInstances);
  }

  // Version 3 on: the packs, each its type, [size,] hash and instances.
  bool ReadPacks() {
    if (m_nVersion < 3) return true;
    const uint32_t packCount = m_In.U32();
    const uint32_t packMin = (m_nVersion >= 4 ? 12 : 8) + 16;
    if (m_In.Failed() || packCount > RDBHashIndex_c::k_nMaxPacks)
      return Refuse(e_DropsEntries, String::Formatted("failed to read RDBHashIndex (failed:%d, nPackCount=%u)",
                                                      m_In.Failed() ? 1 : 0, packCount));
    if (!m_In.Fits(packCount, packMin)) return RefuseExtras();
    m_cPacks.Resize(packCount);
    for (uint32_t i = 0; i < m_cPacks.Size(); ++i) {
      RDBHashPack_t& p = m_cPacks[i];
      ByteReader_c& head = m_In.Next(packMin);
      p.m_nType = head.U32();
      p.m_nSize = m_nVersion >= 4 ? head.U32() : 0;
      head.Bytes(p.m_Hash.m_Digest, 16);
      const uint32_t n = head.U32();
      if (m_In.Failed() || n > RDBHashIndex_c::k_nMaxPackInstances || !m_In.Fits(n, 4)) return RefuseExtras();
      p.m_cInstances.Resize(n);
      ByteReader_c& raw = m_In.Next(n * 4);
      if (m_In.Failed()) return RefuseExtras();
      for (uint32_t k = 0; k < n; ++k) p.m_cInstances[k] = raw.U32();
    }
    return true;
  }

  // Version 6 on: the bundles, each its name, mandatory flag and members.
  bool ReadBundles() {
    if (m_nVersion < 6) return true;
    const uint32_t bundleCount = m_In.U32();
    if (m_In.Failed() || bundleCount > RDBHashIndex_c::k_nMaxBundles || !m_In.Fits(bundleCount, 9))
      return RefuseExtras();
    m_cBundles.Resize(bundleCount);
    for (uint32_t i = 0; i < m_cBundles.Size(); ++i)
      if (!ReadBundle(m_cBundles[i])) return RefuseExtras();
    return true;
  }

  bool ReadBundle(RDBHashBundle_t& b) {
    const uint32_t length = m_In.U32();
    if (m_In.Failed() || length > RDBHashIndex_c::k_nMaxBundleNameLength || !m_In.Fits(length, 1)) return false;
    // The name, the mandatory flag and the member count.
    ByteReader_c& head = m_In.Next(length + 5);
    std::string name(length, '\0');
    head.Bytes(name.data(), length);
    b.m_sName = String(std::move(name));
    b.m_bMandatory = head.U8() != 0;
    const uint32_t n = head.U32();
    if (m_In.Failed() || n > RDBHashIndex_c::k_nMaxBundleMembers || !m_In.Fits(n, 8)) return false;
    ByteReader_c& raw = m_In.Next(n * 8);
    if (m_In.Failed()) return false;
    b.m_cResources.Reserve(n);
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t type = raw.U32();
      b.m_cResources.PushBack(ResourceID_t(type, raw.U32()));
    }
    return true;
  }

  IOStreamReader_c m_In;
  uint32_t m_nVersion = 0;
  uint32_t m_nRecordSize = 0;
  uint32_t m_nEntryCount = 0;
  uint32_t m_nTypeCount = 0;
  uint32_t m_nCursor = 0;  // entries decoded so far
  vkPODVector_x<RDBHashEntry_t> m_cEntries;
  vkVector_x<RDBHashPack_t> m_cPacks;
  vkVector_x<RDBHashBundle_t> m_cBundles;
  // Declared after the entry table: joined before the table can go.
  std::optional<Prefault_c> m_Prefault;
  Drops_e m_eDrops = e_DropsNothing;
  String m_sReason;
};
}  // namespace

bool RDBHashIndex_c::DiffOrder::operator()(const RDBDiffEntry_t& a, const RDBDiffEntry_t& b) const {
  const int c = memcmp(a.m_FromHash.m_Digest, b.m_FromHash.m_Digest, 16);
  if (c != 0) return c < 0;
  return memcmp(a.m_ToHash.m_Digest, b.m_ToHash.m_Digest, 16) < 0;
}

bool RDBHashIndex_c::Read(IOBase& stream) {
  ImageParse_c image(stream);
  if (image.Parse()) {
    image.MoveInto(m_cEntries, m_cPacks, m_cBundles);
    return true;
  }
  const ImageParse_c::Drops_e drops = image.LogRefusal();
  if (drops != ImageParse_c::e_DropsNothing) m_cEntries.Clear(true);
  if (drops == ImageParse_c::e_DropsEntriesAndPacks) m_cPacks.Clear(true);
  return false;
}

bool RDBHashIndex_c::LoadFromFile(const char* path) {
  IOFile file;
  if (!file.Open(path, IOFILEFLAG_Read)) return false;
  // The digest is of the whole file, taken in the same pass as the parse.
  DigestingStream_c stream(file);
  if (!Read(stream)) return false;
  m_RootHash = stream.Finish();
  return true;
}

bool RDBHashIndex_c::Write(IOBase& stream) const {
  Writer_c out(stream);
  uint32_t types = 0;
  for (uint32_t i = 0; i < m_cEntries.Size(); ++i)
    if (i == 0 || m_cEntries[i].m_nType != m_cEntries[i - 1].m_nType) ++types;
  ByteWriter_c& header = out.Next(16);
  header.U32(k_nMagic);
  header.U32(2);
  header.U32(m_cEntries.Size());
  header.U32(types);
  for (uint32_t i = 0; i < m_cEntries.Size();) {
    uint32_t end = i;
    while (end < m_cEntries.Size() && m_cEntries[end].m_nType == m_cEntries[i].m_nType) ++end;
    ByteWriter_c& group = out.Next(8);
    group.U32(m_cEntries[i].m_nType);
    group.U32(end - i);
    for (; i < end; ++i) {
      const RDBHashEntry_t& e = m_cEntries[i];
      ByteWriter_c& rec = out.Next(RecordSize(2));
      rec.U32(e.m_nInstance);
      rec.U32(e.m_nSize);
      rec.U32(e.m_nAux);
      rec.Bytes(e.m_Hash.m_Digest, 16);
      rec.U8(uint8_t(e.m_nFlags & 0xF7));
    }
  }
  return out.Flush();
}

bool RDBHashIndex_c::SaveToFile(const char* path) const {
  IOFile file;
  if (!file.Open(path, IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_Absolute | IOFILEFLAG_Secure)) return false;
  const bool written = Write(file);
  if (!written) file.SetFailed(true);
  // A failed write or replace must not pass for a saved index.
  const bool closed = file.Close();
  return written && closed;
}

// --- "RDDF" ---
namespace {
// The deletions and additions of an "RDDF" image; false for a wrong magic or
// version, a count past its ceiling or a truncated stream.
bool ReadDiff(IOStreamReader_c& in, std::vector<RDBHashEntry_t>& deletions, std::vector<RDBHashEntry_t>& additions) {
  ByteReader_c& header = in.Next(16);
  if (header.U32() != RDBHashIndex_c::k_nDiffMagic) return false;
  if (header.U32() != RDBHashIndex_c::k_nDiffVersion) return false;
  header.U32();
  const uint32_t deletionCount = header.U32();
  if (in.Failed() || deletionCount > RDBHashIndex_c::k_nMaxDiffCount || !in.Fits(deletionCount, 8)) return false;
  deletions.resize(deletionCount);
  ByteReader_c& raw = in.Next(deletionCount * 8);
  if (in.Failed()) return false;
  for (uint32_t i = 0; i < deletionCount; ++i) {
    deletions[i].m_nType = raw.U32();
    deletions[i].m_nInstance = raw.U32();
  }
  const uint32_t groupCount = in.Next(4).U32();
  if (in.Failed() || groupCount > RDBHashIndex_c::k_nMaxDiffCount || !in.Fits(groupCount, 8)) return false;
  for (uint32_t g = 0; g < groupCount; ++g) {
    ByteReader_c& group = in.Next(8);
    const uint32_t type = group.U32();
    const uint32_t count = group.U32();
    if (in.Failed() || type == 0 || count > RDBHashIndex_c::k_nMaxDiffCount || !in.Fits(count, k_nDiffRecordSize) ||
        additions.size() + count > RDBHashIndex_c::k_nMaxEntries)
      return false;
    ByteReader_c& records = in.Next(count * k_nDiffRecordSize);
    if (in.Failed()) return false;
    for (uint32_t r = 0; r < count; ++r) {
      RDBHashEntry_t e;
      DecodeRecord(records, 2, type, e);
      e.m_nFlags |= RDBHASHENTRYFLAG_Changed;
      additions.push_back(e);
    }
  }
  return !in.Failed();
}

// Sorts the additions; a pair listed twice takes its last record, as updates in stream order would.
void KeepLastRecordPerKey(std::vector<RDBHashEntry_t>& additions) {
  std::stable_sort(additions.begin(), additions.end(), KeyLess);
  size_t w = 0;
  for (size_t r = 0; r < additions.size(); ++r) {
    if (w > 0 && !KeyLess(additions[w - 1], additions[r]))
      additions[w - 1] = additions[r];
    else
      additions[w++] = additions[r];
  }
  additions.resize(w);
}

// One merge pass over sorted lists: deletions drop old entries that no
// addition lists again; an addition updates its old entry in place (keeping
// language and source hash) or enters as a new one. False without memory.
bool MergeDiff(const vkPODVector_x<RDBHashEntry_t>& entries, const std::vector<RDBHashEntry_t>& deletions,
               const std::vector<RDBHashEntry_t>& additions, vkPODVector_x<RDBHashEntry_t>& merged) {
  if (!merged.Reserve(uint32_t(std::min<size_t>(size_t(entries.Size()) + additions.size(), 0xFFFFFFFFu)))) return false;
  size_t a = 0;
  size_t d = 0;
  const RDBHashEntry_t* old = entries.GetData();
  const uint32_t oldCount = entries.Size();
  for (uint32_t o = 0; o < oldCount || a < additions.size();) {
    if (o < oldCount && (a == additions.size() || KeyLess(old[o], additions[a]))) {
      while (d < deletions.size() && KeyLess(deletions[d], old[o])) ++d;
      const bool deleted = d < deletions.size() && !KeyLess(old[o], deletions[d]);
      if (!deleted) merged.PushBack(old[o]);
      ++o;
    } else if (o < oldCount && !KeyLess(additions[a], old[o])) {
      RDBHashEntry_t e = old[o];
      e.m_nSize = additions[a].m_nSize;
      e.m_nAux = additions[a].m_nAux;
      e.m_Hash = additions[a].m_Hash;
      e.m_nFlags = additions[a].m_nFlags;
      merged.PushBack(e);
      ++o;
      ++a;
    } else {
      merged.PushBack(additions[a]);
      ++a;
    }
  }
  return true;
}
}  // namespace

bool RDBHashIndex_c::ApplyDiff(IOBase& stream) {
  IOStreamReader_c in(stream);
  // The whole stream is parsed before the table is touched.
  std::vector<RDBHashEntry_t> deletions;
  std::vector<RDBHashEntry_t> additions;
  if (!ReadDiff(in, deletions, additions)) return false;
  KeepLastRecordPerKey(additions);
  std::sort(deletions.begin(), deletions.end(), KeyLess);
  vkPODVector_x<RDBHashEntry_t> merged;
  if (!MergeDiff(m_cEntries, deletions, additions, merged) || merged.Size() > k_nMaxEntries) return false;
  m_cEntries.Swap(merged);
  return true;
}

// --- "DIFX" ---
bool RDBHashIndex_c::LoadDiffIndex(const char* path) {
  IOFile file;
  if (!file.Open(path, IOFILEFLAG_Read)) return false;
  return ReadDiffIndex(file, path);
}

bool RDBHashIndex_c::ReadDiffIndex(IOBase& stream, const char* name) {
  IOStreamReader_c in(stream);
  // The three fields are read before any is judged.
  const uint32_t magic = in.U32();
  const uint32_t version = in.U32();
  const uint32_t count = in.U32();
  if (magic != k_nDiffIndexMagic) {
    dbPrint(DB_WARNING, k_Channel, "patch index %s has unknown magic %x\n", name, magic);
    return false;
  }
  if (version != k_nDiffIndexVersion) {
    dbPrint(DB_WARNING, k_Channel, "patch index %s has unknown version %u\n", name, version);
    return false;
  }
  if (count > k_nMaxDiffIndexCount) {
    dbPrint(DB_WARNING, k_Channel, "patch index %s has invalid entry count %u\n", name, count);
    return false;
  }
  if (!in.Fits(count, k_nDiffIndexRecordSize)) {
    dbPrint(DB_WARNING, k_Channel, "patch index %s is truncated\n", name);
    return false;
  }
  for (uint32_t done = 0; done < count;) {
    const uint32_t batch = std::min(count - done, k_nRecordBatch);
    ByteReader_c& records = in.Next(batch * k_nDiffIndexRecordSize);
    if (records.GetSize() != size_t(batch) * k_nDiffIndexRecordSize) break;
    for (uint32_t r = 0; r < batch; ++r) {
      RDBDiffEntry_t e;
      records.Bytes(e.m_FromHash.m_Digest, 16);
      records.Bytes(e.m_ToHash.m_Digest, 16);
      e.m_nSize = records.U32();
      m_cDiffs.insert(e);  // a pair already present keeps its first record
    }
    done += batch;
  }
  return !in.Failed();
}

bool RDBHashIndex_c::DiffsLeadToEntries() const {
  std::vector<MD5Digest_t> targets;
  targets.reserve(m_cDiffs.size());
  for (const RDBDiffEntry_t& diff : m_cDiffs) targets.push_back(diff.m_ToHash);
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  std::vector<bool> reached(targets.size());
  size_t left = targets.size();
  for (uint32_t n = 0; n < m_cEntries.Size() && left != 0; ++n) {
    const RDBHashEntry_t& entry = m_cEntries[n];
    if (entry.m_nFlags & RDBHASHENTRYFLAG_Deleted) continue;
    const auto it = std::lower_bound(targets.begin(), targets.end(), entry.m_Hash);
    if (it == targets.end() || !(*it == entry.m_Hash)) continue;
    const size_t at = size_t(it - targets.begin());
    if (!reached[at]) {
      reached[at] = true;
      --left;
    }
  }
  return left == 0;
}

// --- Look-ups ---
RDBHashEntry_t* RDBHashIndex_c::FindEntry(uint32_t type, uint32_t instance) {
  RDBHashEntry_t key;
  key.m_nType = type;
  key.m_nInstance = instance;
  RDBHashEntry_t* first = m_cEntries.GetData();
  RDBHashEntry_t* last = first + m_cEntries.Size();
  RDBHashEntry_t* it = std::lower_bound(first, last, key, KeyLess);
  return it != last && !KeyLess(key, *it) ? it : nullptr;
}

const RDBDiffEntry_t* RDBHashIndex_c::FindDiff(const MD5Digest_t& fromHash, const MD5Digest_t& toHash) const {
  RDBDiffEntry_t key;
  key.m_FromHash = fromHash;
  key.m_ToHash = toHash;
  auto it = m_cDiffs.find(key);
  return it == m_cDiffs.end() ? nullptr : &*it;
}

RDBHashEntry_t* RDBHashIndex_c::GetEntryAt(uint32_t position) {
  return position < m_cEntries.Size() ? &m_cEntries[position] : nullptr;
}
const RDBHashEntry_t* RDBHashIndex_c::GetEntryAt(uint32_t position) const {
  return position < m_cEntries.Size() ? &m_cEntries[position] : nullptr;
}
RDBHashPack_t* RDBHashIndex_c::GetPackAt(uint32_t position) {
  return position < m_cPacks.Size() ? &m_cPacks[position] : nullptr;
}
RDBHashBundle_t* RDBHashIndex_c::GetBundleAt(uint32_t position) {
  return position < m_cBundles.Size() ? &m_cBundles[position] : nullptr;
}
const RDBHashBundle_t* RDBHashIndex_c::GetBundleAt(uint32_t position) const {
  return position < m_cBundles.Size() ? &m_cBundles[position] : nullptr;
}

String HashToHexString(const MD5Digest_t& digest) { return digest.ToHexString(); }
