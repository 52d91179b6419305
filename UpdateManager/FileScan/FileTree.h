#pragma once
// The installed-file scan: a tree of the client's own files, built from the
// kept client-file list ("FileHashes") and merged with the server's, and the
// passes that bring the install folder in line with the server's list.
//
// Invariants: children of a node hold files first, then directories. Every node
// but the root comes from the "FileEntry_s" pool and goes back there when its
// parent's children are freed; m_cByDigest never points to a freed node. The
// tree has no lock: the patch thread builds it (quick and normal scan) and a
// completion thread of the download manager merges the server list into it while
// the patch thread waits, never both at once.
//
// The server's list is downloaded into a twin of "FileHashes" and replaces it
// only once every client file of the scan has arrived with its listed MD5
// (CommitServerList), so a file given up on is looked at again by the next start.
// A client file's body is checked against the list before it is written over the
// installed file: a mismatch is a failed transfer (retried, then given up).

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "CoreIO/Codec/MD5Digest.h"
#include "CoreString/String.h"
#include "UpdateManager/Application/PatchRunIds.h"
#include "UpdateManager/Application/UpdateManagerGlobals.h"
#include "UpdateManager/FileScan/CFHLReader.h"

class HTTPManager_c;
class PatchThread_c;
struct HTTPTask_s;

constexpr uint32_t FILEENTRYFLAG_Directory = 0x1;
constexpr uint32_t FILEENTRYFLAG_InServerList = 0x400;

struct FileEntry_s {
  MD5Digest_t m_ListedDigest;  // from the kept local list
  MD5Digest_t m_LocalDigest;   // of the file on disk; zero when not computed or not readable
  MD5Digest_t m_ServerDigest;  // from the server's list
  uint32_t m_nFlags = 0;
  std::vector<FileEntry_s*> m_cChildren;  // files first, then directories
  FileEntry_s* m_pParent = nullptr;       // null for the root
  String m_sName;                         // one path component; the root: the list file's folder
  uint64_t m_nSize = 0;                   // from a list (32 bits there)

  // A node from the "FileEntry_s" pool, and its return there.
  static FileEntry_s* Create();
  static void Destroy(FileEntry_s* pEntry);

  bool IsDirectory() const { return (m_nFlags & FILEENTRYFLAG_Directory) != 0; }
  bool IsInServerList() const { return (m_nFlags & FILEENTRYFLAG_InServerList) != 0; }
  // The parent's path, a backslash and the name; the root's path is its name.
  String GetPath() const;
};

class FileTree {
 public:
  // Server-list twin beside the kept list.
  static constexpr const char* k_pzServerListSuffix = ".new";
  // Download flags of the list: Decompress | NoDedupe.
  static constexpr uint32_t k_nDownloadFlags = 96;
  // Client files add MemoryOnly (the notifier writes the body once its MD5 matched)
  // and PlainSize (the listed size is the file's, which a compressed body is not).
  static constexpr uint32_t k_nClientFileFlags = k_nDownloadFlags | 0x2 | 0x4000;

  FileTree();
  ~FileTree();
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;

  // The program's tree (the patch thread's).
  static FileTree& GetInstance();

  // Where the scan reports its state and queues its downloads; null: g_PatchThread
  // and the download manager of the program. Before a scan.
  void SetPatchThread(PatchThread_c* pThread);
  void SetDownloads(HTTPManager_c* pDownloads);

  // Trusts the kept list when its MD5 is `cRootHash` and the special files match
  // it; true (and the client files reported handled) when they do. A special
  // file in neither the list nor on disk is skipped. Nothing is downloaded.
  bool InitQuick(const String& cListPath, const String& cRootHash, const SpecialFiles_t& cFiles);
  // Reads the kept list, hashing every file it names, and queues the server's
  // list; the result of queueing it.
  bool InitNormal(const String& cListPath, const String& cRootHash);

  // Notifier of the server's list; the task's user data is the tree.
  static int OnFileHashesDownloaded(HTTPTask_s* pTask);
  // Notifier of each client file (user data: its ClientFileTask_s): a body whose
  // MD5 is not the listed one is retried; a matching one replaces the installed
  // file. Counts the files that arrived and those given up.
  static int OnClientFileDownloaded(HTTPTask_s* pTask);

  // Reads a listing below `pParent`; with `bIndexLocalDigests` every file is
  // hashed and entered in m_cByDigest (in listing order, after the whole listing
  // read). False for a malformed listing (the caller frees what was read) or
  // when the patch thread was told to stop.
  bool ReadListing(CFHLReader_c& cStream, FileEntry_s* pParent, bool bIndexLocalDigests);
  // Merges the server's listing into the tree below `pParent`; the stream must
  // have passed CheckCFHL. New files are hashed and entered in m_cByDigest.
  bool MergeServerListing(CFHLReader_c& cStream, FileEntry_s* pParent);
  // Copies local files that hold a wanted content over the files that want it.
  void ReuseMatchingFiles(FileEntry_s* pNode);
  // Deletes what the server's list dropped and queues every file that differs.
  void Process(FileEntry_s* pNode);

  // The file at `cPath` ('/' or '\' separators, any case), or null.
  FileEntry_s* FindEntry(const String& cPath);

  // After the client downloads: true when the scan left nothing to do or every
  // client file arrived (the server's list then replaces the kept one); false
  // when some were given up (the kept list stays, so the next start scans again).
  bool CommitServerList();

  FileEntry_s& GetRoot() { return m_Root; }
  const std::map<MD5Digest_t, FileEntry_s*>& GetByDigest() const { return m_cByDigest; }
  uint32_t GetClientFilesQueued() const { return m_nClientFilesQueued.load(); }
  uint32_t GetClientFilesFailed() const { return m_nClientFilesFailed.load(); }
  // Every client file queued by the scan has arrived or was given up.
  bool AreClientFilesDone() const { return m_nClientFilesEnded.load() >= m_nClientFilesQueued.load(); }

 private:
  struct HashJob_s;
  struct HashScratch_s;
  // One queued client file: the tree and the digest its body must have.
  struct ClientFileTask_s {
    FileTree* m_pTree;
    MD5Digest_t m_Digest;
  };

  void Start(const String& cListPath);
  void FreeChildren(FileEntry_s* pNode);
  bool ReadListingAt(CFHLReader_c& cStream, FileEntry_s* pParent, bool bIndexLocalDigests, uint32_t nDepth,
                     std::vector<FileEntry_s*>& o_cFiles, std::vector<size_t>& o_cPositions);
  bool MergeListingAt(CFHLReader_c& cStream, FileEntry_s* pParent, uint32_t nDepth,
                      std::vector<FileEntry_s*>& o_cNewFiles);
  // Hashes the files on the job manager's threads, then enters them in
  // m_cByDigest in order. With positions, reports progress against `nStreamSize`
  // as the files get done; false when the patch thread was told to stop.
  bool HashFiles(const std::vector<FileEntry_s*>& cFiles, const std::vector<size_t>* pPositions, size_t nStreamSize);
  void ProcessNode(FileEntry_s* pNode, bool bMayDelete);
  void QueueClientFile(FileEntry_s* pNode, const String& cPath);
  // Reads past one entry of a listing (a file's size and digest, a directory's
  // whole listing) without keeping it; false for a malformed one.
  bool SkipEntry(CFHLReader_c& cStream, uint8_t nFlags, uint32_t nDepth);
  // The list file's own name, without its folder.
  String ListName() const;
  bool IsStopRequested() const;
  void ReportClientFilesHandled();
  static void Progress(float fFraction);
  String ServerListPath() const { return m_sListPath + k_pzServerListSuffix; }

  FileEntry_s m_Root;
  std::map<MD5Digest_t, FileEntry_s*> m_cByDigest;  // local digests of listed files

  PatchThread_c* m_pThread = nullptr;
  HTTPManager_c* m_pDownloads = nullptr;
  String m_sListPath;
  MD5Digest_t m_RootDigest;  // the server list's digest, from the description
  // Stable addresses, kept for the tree's life: a late notifier of an earlier scan
  // never finds its record gone (a few bytes per queued file).
  std::deque<ClientFileTask_s> m_cClientTasks;
  std::atomic<bool> m_bServerListPending{false};           // the twin waits for CommitServerList
  std::atomic<PatchFatal_e> m_ePendingFatal{e_FatalNone};  // why the server list was first refused
  std::atomic<uint32_t> m_nClientFilesQueued{0};
  std::atomic<uint32_t> m_nClientFilesEnded{0};
  std::atomic<uint32_t> m_nClientFilesFailed{0};
  // The hashing jobs' room, kept from scan to scan: one per job running at a time.
  std::mutex m_HashScratchLock;
  std::vector<std::unique_ptr<HashScratch_s>> m_cHashScratch;
};
