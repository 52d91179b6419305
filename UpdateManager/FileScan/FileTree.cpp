// The installed-file tree and its scans, in sections marked "// ----" after
// the helpers (the program's own entries, the client-file writer, the hashing
// scratch):
//   FileEntry_s       the pooled nodes and their paths;
//   life cycle        the instance, progress, freeing children, Start;
//   Reading           the kept listing into the tree, hashing jobs that read
//                     files whole and hash them side by side;
//   Quick scan        InitQuick;
//   Normal scan       InitNormal, the server list's and client files'
//                     download notifiers, the merge of the server listing;
//   Passes after the merge  reuse of matching files, the per-node pass that
//                     deletes or queues, queueing a client file;
//   Lookup            FindEntry.

#include "UpdateManager/FileScan/FileTree.h"

#include <algorithm>
#include <boost/regex.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreHTTPManager/HTTPManager.h"
#include "CoreIO/Codec/MD5MultiBuffer.h"
#include "CoreIO/File/IOFile.h"
#include "CoreMemoryManager/MemoryPool.h"
#include "CoreTech/CoreTask/JobManager.h"
#include "Platform/Kernel/FileAttributes.h"
#include "Platform/Kernel/FileLayer.h"
#include "Platform/Kernel/ThreadId.h"
#include "UpdateManager/PatchThread/PatchRunReport.h"
#include "UpdateManager/PatchThread/PatchThread.h"

namespace {

constexpr const char* k_pzPatcher = "Patcher";
constexpr const char* k_pzFileTree = "FileTree";
// Files hashed between two looks at the stop flag and two progress reports: a
// count of files or of listed bytes, whichever is reached first.
constexpr size_t k_nHashChunk = 1024;
constexpr uint64_t k_nChunkBytes = uint64_t{64} << 20;
// One hashing job: files read whole and hashed side by side. A larger file is
// hashed alone, streaming.
constexpr size_t k_nGroupFiles = 64;
constexpr uint64_t k_nGroupBytes = uint64_t{4} << 20;
// Longest wait of CommitServerList for notifiers still running after the queue emptied.
constexpr int k_nNotifierWaitMs = 1000;

bool SameName(const String& a, const String& b) { return a.GetLength() == b.GetLength() && a.CompareNoCase(b) == 0; }

// "client/" + the first two hexadecimal digits + "/" + the other thirty.
String ClientURL(const String& cHex) { return "client/" + String(cHex, 0, 2) + "/" + String(cHex, 2); }

const boost::regex& MoviesPattern() {
  static const boost::regex s_Pattern(R"(.*\\Movies\\.*-([a-z][a-z])\.bik)", boost::regex::perl);
  return s_Pattern;
}

// The program's own files beside the list: the resource database, the instance
// lock and the run's state files. A list that names one of them is not
// followed there: the entry is read past and never hashed, written or deleted.
bool IsProgramOwnEntry(const String& cName, bool bDirectory, const String& cListName) {
  if (bDirectory) return SameName(cName, String("RDB"));
  static const char* const k_apzFiles[] = {"Lock2.txt", "status.bin", "PatcherState.bin"};
  for (const char* pzFile : k_apzFiles)
    if (SameName(cName, String(pzFile))) return true;
  return SameName(cName, cListName) || SameName(cName, cListName + FileTree::k_pzServerListSuffix);
}

// Writes a verified body over `pTask->m_TargetFile` through a secure save; when
// something is in the way, moves it aside (".prev") and writes once more.
bool WriteClientFile(HTTPTask_s* pTask) {
  const String& cTarget = pTask->m_TargetFile;
  dbPrint(DB_IMPORTANT, k_pzPatcher, "Downloaded '%s'", cTarget.GetCString());
  vkKernel_n::SetFileAttributesNormal(cTarget.GetCString());
  pTask->Seek(0, 0);
  if (WriteFile(cTarget, pTask)) return true;
  const String cPrevious = cTarget + ".prev";
  IOFile::Delete(cPrevious.GetCString(), IOFILEFLAG_Absolute);
  pTask->Seek(0, 0);
  if (IOFile::Move(cTarget.GetCString(), cPrevious.GetCString()) && WriteFile(cTarget, pTask)) return true;
  dbPrint(DB_ERROR, k_pzPatcher, "Could not write %s\n", cTarget.GetCString());
  return false;
}

}  // namespace

// A hashing job's room (see HashFiles), defined here for the tree's destructor.
struct FileTree::HashScratch_s {
  // Room for a group's files, never shrunk or zero-filled.
  struct Bytes_s {
    std::unique_ptr<uint8_t[]> m_pData;
    size_t m_nCapacity = 0;
    size_t m_nUsed = 0;
    // Room for `nMore` bytes behind the used ones; what is used moves along.
    void Ensure(size_t nMore) {
      if (m_nUsed + nMore <= m_nCapacity) return;
      const size_t nCapacity = std::max(m_nUsed + nMore, 2 * m_nCapacity);
      std::unique_ptr<uint8_t[]> pData(new uint8_t[nCapacity]);
      if (m_nUsed) memcpy(pData.get(), m_pData.get(), m_nUsed);
      m_pData = std::move(pData);
      m_nCapacity = nCapacity;
    }
  };
  Bytes_s m_cBytes;
  std::vector<size_t> m_cStarts;
  std::vector<uint8_t> m_cRead;
  std::vector<MD5Message_t> m_cMessages;
  std::vector<FileEntry_s*> m_cNodes;
  std::vector<MD5Digest_t> m_cDigests;
};

// ---- FileEntry_s ----

FileEntry_s* FileEntry_s::Create() {
  void* p = AllocateFromSystemPool(e_SystemPool_FileEntry, sizeof(FileEntry_s));
  vkAssert(p != nullptr);
  return new (p) FileEntry_s();
}

void FileEntry_s::Destroy(FileEntry_s* pEntry) {
  if (pEntry == nullptr) return;
  pEntry->~FileEntry_s();
  FreeToSystemPool(e_SystemPool_FileEntry, pEntry);
}

String FileEntry_s::GetPath() const {
  if (m_pParent == nullptr) return m_sName;
  return m_pParent->GetPath() + "\\" + m_sName;
}

// ---- FileTree: life cycle ----

FileTree::FileTree() { m_Root.m_nFlags = FILEENTRYFLAG_Directory | FILEENTRYFLAG_InServerList; }

FileTree::~FileTree() { FreeChildren(&m_Root); }

FileTree& FileTree::GetInstance() {
  static FileTree s_cTree;
  return s_cTree;
}

void FileTree::SetPatchThread(PatchThread_c* pThread) { m_pThread = pThread; }
void FileTree::SetDownloads(HTTPManager_c* pDownloads) { m_pDownloads = pDownloads; }

bool FileTree::IsStopRequested() const { return (m_pThread ? m_pThread : &g_PatchThread)->IsStopRequested(); }

void FileTree::ReportClientFilesHandled() {
  (m_pThread ? m_pThread : &g_PatchThread)->Report(e_OutcomeClientFilesHandled);
}

void FileTree::Progress(float fFraction) { PatchRunProgress(fFraction, String()); }

void FileTree::FreeChildren(FileEntry_s* pNode) {
  for (FileEntry_s* pChild : pNode->m_cChildren) {
    FreeChildren(pChild);
    auto it = m_cByDigest.find(pChild->m_LocalDigest);
    if (it != m_cByDigest.end() && it->second == pChild) m_cByDigest.erase(it);
    FileEntry_s::Destroy(pChild);
  }
  pNode->m_cChildren.clear();
}

void FileTree::Start(const String& cListPath) {
  FreeChildren(&m_Root);
  m_cByDigest.clear();
  m_Root.m_nFlags = FILEENTRYFLAG_Directory | FILEENTRYFLAG_InServerList;
  int32_t nCut = -1;
  for (int32_t i = cListPath.GetLength() - 1; i >= 0 && nCut < 0; --i)
    if (cListPath.GetCString()[i] == '\\') nCut = i;
  for (int32_t i = cListPath.GetLength() - 1; i >= 0 && nCut < 0; --i)
    if (cListPath.GetCString()[i] == '/') nCut = i;
  m_Root.m_sName = nCut < 0 ? cListPath : String(cListPath, 0, nCut);
  m_sListPath = cListPath;
  m_bServerListPending = false;
  m_ePendingFatal = e_FatalNone;
  m_nClientFilesQueued = 0;
  m_nClientFilesEnded = 0;
  m_nClientFilesFailed = 0;
  m_RootDigest = MD5Digest_t();
}

// ---- Reading ----

bool FileTree::ReadListing(CFHLReader_c& cStream, FileEntry_s* pParent, bool bIndexLocalDigests) {
  std::vector<FileEntry_s*> cFiles;
  std::vector<size_t> cPositions;
  if (!ReadListingAt(cStream, pParent, bIndexLocalDigests, 0, cFiles, cPositions)) return false;
  if (!bIndexLocalDigests) return true;
  return HashFiles(cFiles, &cPositions, cStream.GetSize());
}

bool FileTree::ReadListingAt(CFHLReader_c& cStream, FileEntry_s* pParent, bool bIndexLocalDigests, uint32_t nDepth,
                             std::vector<FileEntry_s*>& o_cFiles, std::vector<size_t>& o_cPositions) {
  uint16_t nCount = 0;
  if (nDepth > k_nCFHLMaxDepth || !cStream.ReadCount(nCount)) return false;
  // Files go to the front in reverse reading order, directories to the back in
  // reading order: the order one insertion at the front per file would give.
  std::vector<FileEntry_s*> cNewFiles;
  const size_t nOldChildren = pParent->m_cChildren.size();
  bool bOk = true;
  for (uint32_t i = 0; i < nCount && bOk; ++i) {
    if (IsStopRequested()) {
      bOk = false;  // quietly: the program is shutting down
      break;
    }
    uint8_t nFlags = 0;
    String sName;
    if (!cStream.ReadU8(nFlags) || !cStream.ReadName(sName)) {
      bOk = false;
      break;
    }
    if (nDepth == 0 && IsProgramOwnEntry(sName, (nFlags & FILEENTRYFLAG_Directory) != 0, ListName())) {
      dbPrint(DB_WARNING, k_pzFileTree, "Ignoring listed entry %s: the program's own file\n", sName.GetCString());
      bOk = SkipEntry(cStream, nFlags, nDepth);
      continue;
    }
    FileEntry_s* pNode = FileEntry_s::Create();
    pNode->m_nFlags = nFlags;
    pNode->m_pParent = pParent;
    pNode->m_sName = std::move(sName);
    if (pNode->IsDirectory()) {
      pParent->m_cChildren.push_back(pNode);
      bOk = ReadListingAt(cStream, pNode, bIndexLocalDigests, nDepth + 1, o_cFiles, o_cPositions);
    } else {
      cNewFiles.push_back(pNode);
      uint32_t nSize = 0;
      bOk = cStream.ReadU32(nSize) && cStream.ReadDigest(pNode->m_ListedDigest);
      pNode->m_nSize = nSize;
      if (bOk && bIndexLocalDigests) {
        o_cFiles.push_back(pNode);
        o_cPositions.push_back(cStream.GetPos());
      }
    }
    if (bOk && !bIndexLocalDigests)
      Progress(static_cast<float>(cStream.GetPos()) / static_cast<float>(cStream.GetSize()));
  }
  std::vector<FileEntry_s*>& cChildren = pParent->m_cChildren;
  cChildren.insert(cChildren.begin() + static_cast<std::ptrdiff_t>(nOldChildren), cNewFiles.rbegin(), cNewFiles.rend());
  std::rotate(cChildren.begin(), cChildren.begin() + static_cast<std::ptrdiff_t>(nOldChildren),
              cChildren.begin() + static_cast<std::ptrdiff_t>(nOldChildren + cNewFiles.size()));
  return bOk;
}

// Files are hashed in groups, one job per group: a job reads its files whole
// into one buffer and hashes them side by side (MD5MultiBuffer_c). A file
// listed larger than a group's room is hashed alone, streaming, as
// MD5Digest_t::FromFile does; so is one that turns out larger than the room.
//
// A job's buffer and lists come from the tree's spare ones (HashScratch_s) and
// go back there: they are kept from group to group and from scan to scan, so
// their pages are touched once, never handed back to the kernel in between.
struct FileTree::HashJob_s {
  using Bytes_s = HashScratch_s::Bytes_s;
  struct Group_s {
    size_t m_nFirst = 0;  // into the chunk
    size_t m_nCount = 0;
    uint64_t m_nListedBytes = 0;
  };
  FileTree* m_pTree = nullptr;
  FileEntry_s* const* m_ppFiles = nullptr;
  std::vector<Group_s> m_cGroups;
  size_t m_nGroups = 0;

  std::unique_ptr<HashScratch_s> TakeScratch() {
    std::lock_guard<std::mutex> cLock(m_pTree->m_HashScratchLock);
    if (m_pTree->m_cHashScratch.empty()) return std::make_unique<HashScratch_s>();
    std::unique_ptr<HashScratch_s> pScratch = std::move(m_pTree->m_cHashScratch.back());
    m_pTree->m_cHashScratch.pop_back();
    return pScratch;
  }
  void GiveScratch(std::unique_ptr<HashScratch_s> pScratch) {
    std::lock_guard<std::mutex> cLock(m_pTree->m_HashScratchLock);
    m_pTree->m_cHashScratch.push_back(std::move(pScratch));
  }

  // Reads the whole file onto the end of `cBytes`, asking for one byte past its
  // listed size so that the one read finds the end too. False when it does not
  // open or read, or holds more than `nRoom` bytes (`o_bTooLarge`).
  static bool ReadWhole(const String& cPath, uint64_t nListed, Bytes_s& cBytes, uint64_t nRoom, bool& o_bTooLarge) {
    o_bTooLarge = false;
    if (static_cast<size_t>(cPath.GetLength()) >= IOFile::k_OpenPathSize) return false;  // no open takes it
    for (uint64_t nAsk = std::min(nListed, nRoom) + 1;; nAsk = nRoom + 1) {
      cBytes.Ensure(static_cast<size_t>(nAsk));
      const int64_t nGot = vkKernel_n::FileReadStart(cPath.GetCString(), cBytes.m_pData.get() + cBytes.m_nUsed, nAsk);
      if (nGot < 0) return false;
      if (static_cast<uint64_t>(nGot) < nAsk) {
        cBytes.m_nUsed += static_cast<size_t>(nGot);
        return true;
      }
      // Larger than listed: read once more with the whole room, then it is too large.
      if (nAsk > nRoom) {
        o_bTooLarge = true;
        return false;
      }
    }
  }

  static void Run(void* pObject, uint32_t nIndex) {
    HashJob_s& cJob = *static_cast<HashJob_s*>(pObject);
    const Group_s& cGroup = cJob.m_cGroups[nIndex];
    std::unique_ptr<HashScratch_s> pScratch = cJob.TakeScratch();
    HashScratch_s& cScratch = *pScratch;
    Bytes_s& cBytes = cScratch.m_cBytes;
    cBytes.m_nUsed = 0;
    // Each read asks for one byte past the listed size.
    cBytes.Ensure(static_cast<size_t>(std::min(cGroup.m_nListedBytes, k_nGroupBytes) + 1));
    std::vector<size_t>& cStarts = cScratch.m_cStarts;
    std::vector<uint8_t>& cRead = cScratch.m_cRead;
    cStarts.assign(cGroup.m_nCount + 1, 0);
    cRead.assign(cGroup.m_nCount, 0);
    for (size_t i = 0; i < cGroup.m_nCount; ++i) {
      FileEntry_s* pNode = cJob.m_ppFiles[cGroup.m_nFirst + i];
      const String cPath = pNode->GetPath();
      const size_t nAt = cBytes.m_nUsed;
      bool bTooLarge = pNode->m_nSize > k_nGroupBytes;
      cRead[i] = !bTooLarge && ReadWhole(cPath, pNode->m_nSize, cBytes, k_nGroupBytes, bTooLarge) ? 1 : 0;
      if (!cRead[i]) {
        cBytes.m_nUsed = nAt;
        // What FromFile gives, zero for a file that does not hash.
        MD5Digest_t cDigest;
        pNode->m_LocalDigest =
            bTooLarge && MD5Digest_t::FromFile(cPath.GetCString(), cDigest) ? cDigest : MD5Digest_t();
      }
      cStarts[i + 1] = cBytes.m_nUsed;
    }
    // The buffer no longer moves: the messages point into it.
    std::vector<MD5Message_t>& cMessages = cScratch.m_cMessages;
    std::vector<FileEntry_s*>& cNodes = cScratch.m_cNodes;
    cMessages.clear();
    cNodes.clear();
    for (size_t i = 0; i < cGroup.m_nCount; ++i) {
      if (!cRead[i]) continue;
      cMessages.push_back({cBytes.m_pData.get() + cStarts[i], cStarts[i + 1] - cStarts[i]});
      cNodes.push_back(cJob.m_ppFiles[cGroup.m_nFirst + i]);
    }
    std::vector<MD5Digest_t>& cDigests = cScratch.m_cDigests;
    cDigests.resize(cMessages.size());
    MD5MultiBuffer_c::Digest(cMessages.data(), cMessages.size(), cDigests.data());
    for (size_t i = 0; i < cNodes.size(); ++i) cNodes[i]->m_LocalDigest = cDigests[i];
    cJob.GiveScratch(std::move(pScratch));
  }

  // Splits files [nFirst, nFirst + nCount) into groups by their listed sizes.
  void Plan(const std::vector<FileEntry_s*>& cFiles, size_t nFirst, size_t nCount) {
    m_ppFiles = cFiles.data() + nFirst;
    m_nGroups = 0;
    uint64_t nBytes = 0;
    for (size_t i = 0; i < nCount; ++i) {
      const uint64_t nSize = cFiles[nFirst + i]->m_nSize;
      if (m_nGroups == 0 || m_cGroups[m_nGroups - 1].m_nCount >= k_nGroupFiles || nBytes + nSize > k_nGroupBytes) {
        if (m_cGroups.size() == m_nGroups) m_cGroups.emplace_back();
        m_cGroups[m_nGroups] = Group_s{i, 0, 0};
        ++m_nGroups;
        nBytes = 0;
      }
      ++m_cGroups[m_nGroups - 1].m_nCount;
      m_cGroups[m_nGroups - 1].m_nListedBytes += nSize;
      nBytes += nSize;
    }
  }
};

bool FileTree::HashFiles(const std::vector<FileEntry_s*>& cFiles, const std::vector<size_t>* pPositions,
                         size_t nStreamSize) {
  HashJob_s cJob;
  cJob.m_pTree = this;
  for (size_t nFirst = 0; nFirst < cFiles.size();) {
    if (IsStopRequested()) return false;
    size_t nCount = 0;
    uint64_t nBytes = 0;
    while (nFirst + nCount < cFiles.size() && nCount < k_nHashChunk && nBytes < k_nChunkBytes)
      nBytes += cFiles[nFirst + nCount++]->m_nSize;
    cJob.Plan(cFiles, nFirst, nCount);
    if (!JobManager_c::ParallelFor(&HashJob_s::Run, static_cast<uint32_t>(cJob.m_nGroups), &cJob))
      for (uint32_t i = 0; i < cJob.m_nGroups; ++i) HashJob_s::Run(&cJob, i);
    // A later insertion with the same digest replaces the earlier node.
    for (size_t i = 0; i < nCount; ++i) m_cByDigest[cFiles[nFirst + i]->m_LocalDigest] = cFiles[nFirst + i];
    if (pPositions && nStreamSize)
      Progress(static_cast<float>((*pPositions)[nFirst + nCount - 1]) / static_cast<float>(nStreamSize));
    nFirst += nCount;
  }
  return true;
}

// ---- Quick scan ----

bool FileTree::InitQuick(const String& cListPath, const String& cRootHash, const SpecialFiles_t& cFiles) {
  Start(cListPath);
  MD5Digest_t cListDigest;
  if (!MD5Digest_t::FromFile(cListPath.GetCString(), cListDigest) || cListDigest.ToHexString() != cRootHash)
    return false;

  uint64_t nSize = 0;
  if (void* pData = IOFile::ReadWholeFile(cListPath.GetCString(), &nSize, IOFILEFLAG_Absolute)) {
    CFHLReader_c cReader(static_cast<const uint8_t*>(pData), static_cast<size_t>(nSize));
    const CFHLCheck_e eHeader = cReader.ReadHeader();
    bool bRead = true;
    if (eHeader == e_CFHLBadVersion || eHeader == e_CFHLMalformed) {
      bRead = false;
    } else if (eHeader == e_CFHLValid && !ReadListing(cReader, &m_Root, false)) {
      // A list refused whole counts as none.
      dbPrint(DB_WARNING, k_pzFileTree, "Ignoring malformed file list %s\n", cListPath.GetCString());
      FreeChildren(&m_Root);
    }
    IOFile::FreeFileData(pData);
    if (!bRead) return false;
  }

  std::vector<FileEntry_s*> cNodes;
  for (const String& cName : cFiles.m_cFiles) {
    FileEntry_s* pNode = FindEntry(cName);
    if (pNode == nullptr) {
      // In neither the list nor on disk: nothing to verify.
      if (!IOFile::Exists((m_Root.m_sName + "\\" + cName).GetCString(), IOFILEFLAG_Absolute)) continue;
      return false;
    }
    cNodes.push_back(pNode);
  }
  // Hashed side by side, as the normal scan's groups; a file that does not hash has the zero digest.
  if (!HashFiles(cNodes, nullptr, 0)) return false;
  for (FileEntry_s* pNode : cNodes) {
    if (pNode->m_LocalDigest == MD5Digest_t() || pNode->m_LocalDigest != pNode->m_ListedDigest) return false;
    pNode->m_ServerDigest = pNode->m_LocalDigest;
  }
  ReportClientFilesHandled();
  return true;
}

// ---- Normal scan ----

bool FileTree::InitNormal(const String& cListPath, const String& cRootHash) {
  Start(cListPath);
  m_RootDigest.FromHexString(cRootHash);  // a malformed hash matches no list
  uint64_t nSize = 0;
  if (void* pData = IOFile::ReadWholeFile(cListPath.GetCString(), &nSize, IOFILEFLAG_Absolute)) {
    CFHLReader_c cReader(static_cast<const uint8_t*>(pData), static_cast<size_t>(nSize));
    // The whole list is read before any file is hashed, so a refused list hashes nothing.
    if (cReader.ReadHeader() == e_CFHLValid && !ReadListing(cReader, &m_Root, true)) {
      if (!IsStopRequested())
        dbPrint(DB_WARNING, k_pzFileTree, "Ignoring malformed file list %s\n", cListPath.GetCString());
      FreeChildren(&m_Root);
      m_cByDigest.clear();
    }
    IOFile::FreeFileData(pData);
  }

  const String cTwin = ServerListPath();
  IOFile::Delete(cTwin.GetCString(), IOFILEFLAG_Absolute);
  m_bServerListPending = true;
  HTTPManager_c& cDownloads = m_pDownloads ? *m_pDownloads : HTTPManager_c::GetInstance();
  const bool bQueued = cDownloads.AddTask(cTwin, ClientURL(cRootHash), k_nDownloadFlags, this,
                                          &FileTree::OnFileHashesDownloaded, 0, 0, &m_RootDigest);
  if (!bQueued) m_bServerListPending = false;
  return bQueued;
}

int FileTree::OnFileHashesDownloaded(HTTPTask_s* pTask) {
  FileTree* pTree = static_cast<FileTree*>(pTask->m_pUserData);
  const String cTwin = pTree->ServerListPath();
  if (pTask->IsTaskFailed()) {
    // A list refused on every try keeps the reason it was first refused for.
    const PatchFatal_e ePending = pTree->m_ePendingFatal.load();
    PatchRunFatal(ePending != e_FatalNone ? ePending : e_FatalFileListDownload);
    pTree->m_bServerListPending = false;
    IOFile::Delete(cTwin.GetCString(), IOFILEFLAG_Absolute);
    return HTTPTASKRESULT_Fail;
  }

  // The list is trusted only with the digest the description gave it, taken before
  // the list is read: as it inflated, else from its file in blocks.
  MD5Digest_t cDigest;
  if (const HTTPBodyDigest_s* pDigest = pTask->GetBodyDigest())
    cDigest = pDigest->m_Digest;
  else if (!pTask->IsBodyOnDisk() || !MD5Digest_t::FromFile(cTwin.GetCString(), cDigest))
    MD5Digest_t::FromBuffer(pTask->GetData(), static_cast<size_t>(pTask->GetSize()), cDigest);
  if (cDigest != pTree->m_RootDigest) {
    dbPrint(DB_ERROR, k_pzPatcher, "Refused the server's file list: its MD5 is %s, not %s\n",
            cDigest.ToHexString().GetCString(), pTree->m_RootDigest.ToHexString().GetCString());
    PatchFatal_e eNone = e_FatalNone;
    pTree->m_ePendingFatal.compare_exchange_strong(eNone, e_FatalFileListHeader);
    return HTTPTASKRESULT_Retry;
  }
  const uint8_t* pData = pTask->GetData();
  const size_t nSize = static_cast<size_t>(pTask->GetSize());
  const CFHLCheck_e eCheck = CheckCFHL(pData, nSize);
  if (eCheck != e_CFHLValid) {
    const PatchFatal_e eFatal = eCheck == e_CFHLBadVersion ? e_FatalFileListVersion : e_FatalFileListHeader;
    dbPrint(DB_ERROR, k_pzPatcher, "Refused the server's file list (%s); error %u if no retry brings a good one\n",
            eCheck == e_CFHLBadVersion ? "unsupported version" : "invalid header or contents",
            static_cast<uint32_t>(eFatal));
    PatchFatal_e eNone = e_FatalNone;
    pTree->m_ePendingFatal.compare_exchange_strong(eNone, eFatal);
    return HTTPTASKRESULT_Retry;
  }

  CFHLReader_c cReader(pData, nSize);
  cReader.ReadHeader();
  pTree->MergeServerListing(cReader, &pTree->m_Root);
  pTree->ReuseMatchingFiles(&pTree->m_Root);
  pTree->Process(&pTree->m_Root);
  HTTPManager_c& cDownloads = pTree->m_pDownloads ? *pTree->m_pDownloads : HTTPManager_c::GetInstance();
  cDownloads.ShufflePendingTasks();
  PatchRunStatus(e_StatusPatchingClientFiles);
  pTree->ReportClientFilesHandled();
  return HTTPTASKRESULT_Done;
}

int FileTree::OnClientFileDownloaded(HTTPTask_s* pTask) {
  const ClientFileTask_s* pRecord = static_cast<const ClientFileTask_s*>(pTask->m_pUserData);
  FileTree* pTree = pRecord->m_pTree;
  if (pTask->IsTaskFailed()) {
    pTree->m_nClientFilesFailed.fetch_add(1);
    pTree->m_nClientFilesEnded.fetch_add(1);
    return HTTPTASKRESULT_Done;
  }
  const String& cTarget = pTask->m_TargetFile;
  MD5Digest_t cDigest;
  MD5Digest_t::FromBuffer(pTask->GetData(), static_cast<size_t>(pTask->GetSize()), cDigest);
  if (cDigest != pRecord->m_Digest) {
    dbPrint(DB_ERROR, k_pzPatcher, "%s: the download's MD5 is %s, not the listed %s\n", cTarget.GetCString(),
            cDigest.ToHexString().GetCString(), pRecord->m_Digest.ToHexString().GetCString());
    return HTTPTASKRESULT_Retry;  // the installed file stays as it is
  }
  // A failed write ends the task; its final notifier call counts it as given up.
  if (!WriteClientFile(pTask)) return HTTPTASKRESULT_Fail;
  pTree->m_nClientFilesEnded.fetch_add(1);
  return HTTPTASKRESULT_Done;
}

bool FileTree::CommitServerList() {
  if (!m_bServerListPending.load()) return true;
  // A notifier may still be finishing after its task left the queue.
  for (int i = 0; i < k_nNotifierWaitMs && m_nClientFilesEnded.load() < m_nClientFilesQueued.load(); ++i)
    vkKernel_n::SleepMilliseconds(1);
  if (m_nClientFilesFailed.load() != 0 || m_nClientFilesEnded.load() < m_nClientFilesQueued.load()) {
    dbPrint(DB_ERROR, k_pzPatcher, "%u client files were not downloaded; keeping the old file list\n",
            m_nClientFilesQueued.load() - (m_nClientFilesEnded.load() - m_nClientFilesFailed.load()));
    return false;
  }
  m_bServerListPending = false;
  const String cTwin = ServerListPath();
  if (!IOFile::Move(cTwin.GetCString(), m_sListPath.GetCString())) {
    // The next start then finds the old list and scans again.
    dbPrint(DB_ERROR, k_pzPatcher, "Could not replace %s\n", m_sListPath.GetCString());
  }
  return true;
}

bool FileTree::MergeServerListing(CFHLReader_c& cStream, FileEntry_s* pParent) {
  std::vector<FileEntry_s*> cNewFiles;
  const bool bOk = MergeListingAt(cStream, pParent, 0, cNewFiles);
  HashFiles(cNewFiles, nullptr, 0);
  return bOk;
}

bool FileTree::MergeListingAt(CFHLReader_c& cStream, FileEntry_s* pParent, uint32_t nDepth,
                              std::vector<FileEntry_s*>& o_cNewFiles) {
  uint16_t nCount = 0;
  if (nDepth > k_nCFHLMaxDepth || !cStream.ReadCount(nCount)) return false;
  std::vector<FileEntry_s*>& cChildren = pParent->m_cChildren;
  std::vector<FileEntry_s*> cFront;  // new files of this listing, in reading order
  bool bOk = true;
  for (uint32_t i = 0; i < nCount && bOk; ++i) {
    uint8_t nFlags = 0;
    String sName;
    if (!cStream.ReadU8(nFlags) || !cStream.ReadName(sName)) {
      bOk = false;
      break;
    }
    if (nDepth == 0 && IsProgramOwnEntry(sName, (nFlags & k_nCFHLDirectoryFlag) != 0, ListName())) {
      dbPrint(DB_WARNING, k_pzPatcher, "Refused the server's list entry %s: the program's own file\n",
              sName.GetCString());
      bOk = SkipEntry(cStream, nFlags, nDepth);
      continue;
    }
    if (nFlags & k_nCFHLDirectoryFlag) {
      FileEntry_s* pFound = nullptr;
      for (auto it = cChildren.rbegin(); it != cChildren.rend() && (*it)->IsDirectory(); ++it)
        if (SameName((*it)->m_sName, sName)) {
          pFound = *it;
          break;
        }
      if (pFound != nullptr) {
        pFound->m_nFlags |= FILEENTRYFLAG_InServerList;
      } else {
        pFound = FileEntry_s::Create();
        pFound->m_nFlags = FILEENTRYFLAG_Directory | FILEENTRYFLAG_InServerList;
        pFound->m_pParent = pParent;
        pFound->m_sName = std::move(sName);
        cChildren.push_back(pFound);
      }
      bOk = MergeListingAt(cStream, pFound, nDepth + 1, o_cNewFiles);
    } else {
      FileEntry_s* pFound = nullptr;
      // The new files of this listing stand in front, the latest first.
      for (auto it = cFront.rbegin(); it != cFront.rend() && !pFound; ++it)
        if (SameName((*it)->m_sName, sName)) pFound = *it;
      for (auto it = cChildren.begin(); it != cChildren.end() && !pFound && !(*it)->IsDirectory(); ++it)
        if (SameName((*it)->m_sName, sName)) pFound = *it;
      if (pFound != nullptr) {
        pFound->m_nFlags |= FILEENTRYFLAG_InServerList;
      } else {
        pFound = FileEntry_s::Create();
        pFound->m_nFlags = FILEENTRYFLAG_InServerList;
        pFound->m_pParent = pParent;
        pFound->m_sName = std::move(sName);
        cFront.push_back(pFound);
        o_cNewFiles.push_back(pFound);
      }
      uint32_t nSize = 0;
      bOk = cStream.ReadU32(nSize) && cStream.ReadDigest(pFound->m_ServerDigest);
      pFound->m_nSize = nSize;
    }
  }
  cChildren.insert(cChildren.begin(), cFront.rbegin(), cFront.rend());
  return bOk;
}

bool FileTree::SkipEntry(CFHLReader_c& cStream, uint8_t nFlags, uint32_t nDepth) {
  if (!(nFlags & k_nCFHLDirectoryFlag)) {
    uint32_t nSize = 0;
    MD5Digest_t cDigest;
    return cStream.ReadU32(nSize) && cStream.ReadDigest(cDigest);
  }
  // Read into a node of its own, never part of the tree.
  FileEntry_s cSkipped;
  cSkipped.m_nFlags = FILEENTRYFLAG_Directory;
  std::vector<FileEntry_s*> cFiles;
  std::vector<size_t> cPositions;
  const bool bOk = ReadListingAt(cStream, &cSkipped, false, nDepth + 1, cFiles, cPositions);
  FreeChildren(&cSkipped);
  return bOk;
}

String FileTree::ListName() const {
  const char* pzPath = m_sListPath.GetCString();
  const char* pzName = pzPath;
  for (const char* p = pzPath; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') pzName = p + 1;
  return String(pzName);
}

// ---- Passes after the merge ----

void FileTree::ReuseMatchingFiles(FileEntry_s* pNode) {
  if (!pNode->IsInServerList()) return;
  if (pNode->IsDirectory()) {
    for (FileEntry_s* pChild : pNode->m_cChildren) ReuseMatchingFiles(pChild);
    return;
  }
  if (pNode->m_LocalDigest == pNode->m_ServerDigest) return;
  auto it = m_cByDigest.find(pNode->m_ServerDigest);
  if (it == m_cByDigest.end()) return;
  const FileEntry_s* pFound = it->second;
  const String cFrom = pFound->GetPath();
  const String cTo = pNode->GetPath();
  dbPrint(DB_IMPORTANT, k_pzPatcher, "Found file with matching md5 (%s) %s => %s",
          pNode->m_ServerDigest.ToHexString().GetCString(), cFrom.GetCString(), cTo.GetCString());
  // The copy is written to a twin and renamed into place: a copy cut short
  // leaves the old file, matching its digest.
  if (IOFile::Copy(cFrom.GetCString(), cTo.GetCString()))
    pNode->m_LocalDigest = pFound->m_LocalDigest;
  else
    dbPrint(DB_WARNING, k_pzPatcher, "Copy of matching files failed %s => %s", cFrom.GetCString(), cTo.GetCString());
}

void FileTree::Process(FileEntry_s* pNode) { ProcessNode(pNode, true); }

void FileTree::ProcessNode(FileEntry_s* pNode, bool bMayDelete) {
  const String cPath = pNode->GetPath();
  // Nothing is deleted through a link: below a linked folder deletions stop.
  if (pNode->IsDirectory() && pNode->m_pParent != nullptr && vkKernel_n::IsSymbolicLink(cPath.GetCString()))
    bMayDelete = false;
  if (!pNode->IsInServerList()) {
    if (pNode->IsDirectory()) {
      for (FileEntry_s* pChild : pNode->m_cChildren) ProcessNode(pChild, bMayDelete);
      if (bMayDelete && vkKernel_n::IsDirectory(cPath.GetCString()) && IOFile::IsDirectoryEmpty(cPath.GetCString())) {
        dbPrint(DB_IMPORTANT, k_pzFileTree, "deleting directory %s", cPath.GetCString());
        vkKernel_n::RemoveDirectory(cPath.GetCString());
      }
      FreeChildren(pNode);
    } else if (bMayDelete) {
      dbPrint(DB_IMPORTANT, k_pzFileTree, "deleting file %s", cPath.GetCString());
      vkKernel_n::DeleteFile(cPath.GetCString());  // unlink: a link goes, never what it points to
    }
    return;
  }
  if (pNode->IsDirectory()) {
    for (FileEntry_s* pChild : pNode->m_cChildren) ProcessNode(pChild, bMayDelete);
    return;
  }
  if (pNode->m_LocalDigest == pNode->m_ServerDigest) return;

  if (g_LanguageCode.GetLength() == 2) {
    boost::smatch cMatch;
    const std::string& sPath = cPath.GetStdString();
    if (boost::regex_match(sPath, cMatch, MoviesPattern())) {
      const std::string sLetters = cMatch[1].str();
      if (sLetters != g_LanguageCode.GetStdString()) {
        dbPrint(DB_IMPORTANT, k_pzFileTree, "Skipping file, it does not match selected language (%s != %s): %s",
                sLetters.c_str(), g_LanguageCode.GetCString(), cPath.GetCString());
        return;
      }
    }
  }
  QueueClientFile(pNode, cPath);
  if (cPath.EndsWithNoCase(".xml") && bMayDelete) {
    const String cBinary = String(cPath, 0, cPath.GetLength() - 3) + "bxml";
    IOFile::Delete(cBinary.GetCString(), IOFILEFLAG_Absolute);
  }
  PatchRunShowEULA();
}

static_assert(FileTree::k_nClientFileFlags ==
              (HTTPTASKFLAG_Decompress | HTTPTASKFLAG_NoDedupe | HTTPTASKFLAG_MemoryOnly | HTTPTASKFLAG_PlainSize));

void FileTree::QueueClientFile(FileEntry_s* pNode, const String& cPath) {
  HTTPManager_c& cDownloads = m_pDownloads ? *m_pDownloads : HTTPManager_c::GetInstance();
  m_nClientFilesQueued.fetch_add(1);
  m_cClientTasks.push_back({this, pNode->m_ServerDigest});
  if (!cDownloads.AddTask(cPath, ClientURL(pNode->m_ServerDigest.ToHexString()), k_nClientFileFlags,
                          &m_cClientTasks.back(), &FileTree::OnClientFileDownloaded,
                          static_cast<uint32_t>(pNode->m_nSize))) {
    dbPrint(DB_ERROR, k_pzPatcher, "Could not queue %s\n", cPath.GetCString());
    m_nClientFilesFailed.fetch_add(1);
    m_nClientFilesEnded.fetch_add(1);
  }
}

// ---- Lookup ----

FileEntry_s* FileTree::FindEntry(const String& cPath) {
  std::vector<String> cParts;
  String sPart;
  for (const char c : cPath.GetStdString()) {
    if (c == '/' || c == '\\') {
      cParts.push_back(sPart);
      sPart.Clear();
    } else {
      sPart += c;
    }
  }
  cParts.push_back(sPart);
  FileEntry_s* pNode = &m_Root;
  for (size_t i = 0; i < cParts.size(); ++i) {
    const bool bLast = i + 1 == cParts.size();
    FileEntry_s* pNext = nullptr;
    for (FileEntry_s* pChild : pNode->m_cChildren)
      if (pChild->IsDirectory() != bLast && SameName(pChild->m_sName, cParts[i])) {
        pNext = pChild;
        break;
      }
    if (pNext == nullptr) return nullptr;
    pNode = pNext;
  }
  return pNode;
}
