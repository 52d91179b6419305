#pragma once
// The source that fetches resources from a remote resource server over one TCP
// connection. The server's type:instance to MD5 table says which resources the
// dataset has and what their bytes must hash to; fetched resources are checked
// against it and kept in an on-disk cache ("<folder><type>\<MD5>.rdbres"), which
// is read before any traffic. Streams read resources that stay on the server.
//
// Locks: the source lock (re-entrant) serialises every use of the connection;
// the map lock guards the table and is only ever taken alone or inside the
// source lock. Cache files are read and verified outside both.
//
// The server is found through the current project and location; a program that
// sets up neither has no server source.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "CoreIO/Codec/TypeInstanceMd5Buffer.h"
#include "CoreIO/File/IOFile.h"
#include "CoreResourceDatabase/RDBSource.h"
#include "CoreResourceManager/RDBServerConnection.h"
#include "CoreString/String.h"
#include "CoreTech/CoreTask/ThreadMutex.h"

class RDBServerSource : public RDBSource_c {
 public:
  // An expired stream handle is reopened at most this many times per read.
  static constexpr uint32_t k_nMaxStreamRestarts = 3;
  static constexpr uint32_t k_nAttempts = 5;

  // Enabled, thread started; not connected.
  RDBServerSource(const String& host, uint32_t datasetId);
  ~RDBServerSource() override;

  // The server source of the current project and location, connected and with
  // its table loaded when `connect` is set (either may fail; a later fetch
  // connects again); none, after logging why, without a project, a location or
  // a dataset, and silently without a host.
  static RDBServerSource* Create(const String& label, bool connect);
  // The user's "RdbCacheFolderPath" setting, else "NimbrelCache" in
  // $XDG_CACHE_HOME (else ~/.cache); ends with a backslash. Empty when there is
  // no such folder to name.
  static String GetCacheFolder();
  // Whether Create logs the no-project text (initially on).
  static void SetWarnWhenNoProject(bool warn);

  uint32_t GetSourceKind() const override { return RDBSOURCEKIND_Server; }
  bool HasResource(const ResourceID_t& id) override;
  // 0 or 2 (never 1): the cache, else the server, up to 5 attempts.
  uint32_t FetchResource(const ResourceID_t& id, IOBuffer& out, uint32_t requestFlags) override;
  uint32_t ListInstancesOfType(uint32_t type, IOBuffer& out) override;
  uint32_t OpenStream(ResourceStream_c& stream) override;
  uint32_t ReadStream(ResourceStream_c& stream, void* dst, uint32_t count) override;
  void CloseStream(ResourceStream_c& stream) override;

  bool Connect();
  bool LoadTypeInstanceMd5Map();
  // Connected: asks the server to switch and reloads the table. Offline: stores
  // the id for the next hello and empties the path. False when the server refused.
  bool SetDataset(uint32_t id);
  // Empty when the server does not know it or cannot be reached.
  String GetDatasetName(uint32_t id);

  String GetHostName();
  String GetDatasetPath();
  // "host:port"
  String GetServerAddress();
  uint32_t GetDatasetId();
  uint16_t GetPort();
  void SetPort(uint16_t port);
  const String& GetLabel() const { return m_Connection.GetLabel(); }
  void SetLabel(const String& label) { m_Connection.SetLabel(label); }
  // Ends with a backslash; empty turns the cache off.
  String GetCacheFolderPath() const { return m_sCacheFolder; }
  void SetCacheFolder(const String& folder) { m_sCacheFolder = folder; }
  // The cache file of (type, digest); empty when the cache is off or the path too long.
  String GetCachePath(uint32_t type, const MD5Digest_t& digest) const;

  // Opens (or closes) "RDBServerSource.log".
  void EnableLogFile(bool enable);
  void GetTypeInstanceMd5Map(IOBuffer& out);
  void SetTypeInstanceMd5Map(const IOBuffer& map);

  // Receive waits and how many may time out (tests shorten them).
  void SetTimeouts(int32_t waitMs, int32_t maxTimeouts);

 protected:
  int Run() override;

 private:
  uint32_t FetchOnce(const ResourceID_t& id, const MD5Digest_t& digest, const String& cachePath, IOBuffer& out,
                     uint32_t requestFlags, bool& done);
  void WriteCacheFile(uint32_t type, const String& path, IOBuffer& data);
  void LogLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

  RDBServerConnection m_Connection;  // under the source lock
  String m_sCacheFolder;
  TypeInstanceMd5Buffer m_Map;  // under m_MapLock
  ThreadMutex_c m_MapLock;
  std::atomic<bool> m_bLogToFile{false};
  IOFile m_LogFile;  // under m_LogFileLock
  std::mutex m_LogFileLock;
};

// Loads the source's table; asserts that there is a source.
bool LoadTypeInstanceMd5Map(RDBServerSource* data);
