/*
 * Turns a resource id into bytes in three steps: the digest is looked up in the in-memory table,
 * the cache file named by that digest is tried, and the server is asked only when both leave the
 * bytes missing. Create wires a source up from the project and location settings, and the table
 * must be loaded before a fetch can succeed, because an id without a digest fails without traffic.
 * Streams bypass table and cache and go straight to the connection. Requests that break off are
 * repeated up to k_nAttempts times, while a clear "not found" from the server ends the loop at
 * once.
 */
#include "CoreResourceManager/RDBServerSource.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "CoreDebug/Assert.h"
#include "CoreDebug/DebugPrint.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreIO/Config/Location.h"
#include "CoreIO/Config/Project.h"
#include "CoreIO/Config/ProjectConfiguration.h"
#include "CoreIO/File/IOBuffer.h"
#include "CoreResourceDatabase/ResourceRequest.h"
#include "CoreResourceDatabase/ResourceStream.h"
#include "CoreUtils/DeltaTimer.h"
#include "Platform/Kernel/Clock.h"
#include "Platform/Kernel/Environment.h"
#include "Platform/Registry/Registry.h"

namespace {
const char k_Channel[] = "ResourceManager";
const char k_CacheFolderKey[] = "Software\\Varnek\\VozOzaz";
const char k_CacheFolderValue[] = "RdbCacheFolderPath";
const char k_CacheFolderName[] = "NimbrelCache";
// GetCachePath refuses paths of this length or more, so the longest usable one has 4095
// characters.
constexpr size_t k_nMaxCachePath = 4096;

// Atomic because it is shared by the whole program and Create reads it without a lock.
std::atomic<bool> g_bWarnWhenNoProject{true};

}  // namespace

// The thread is started here and not in the base constructor, so that its virtual call to Run
// reaches this class with the members already built.
RDBServerSource::RDBServerSource(const String& host, uint32_t datasetId) {
  m_Connection.SetHostName(host);
  m_Connection.SetDatasetId(datasetId);
  SetFlags(RDBSOURCEFLAG_Enabled);
  Start(true);
}

RDBServerSource::~RDBServerSource() {
  // The thread runs this object's code: it ends before any member goes.
  Stop();
  EnableLogFile(false);
  ThreadMutexLock_c lock(*this);
  m_Connection.Close();
}

// The base loop only waits for Stop. No fetch is started from this thread; requests run on the
// thread of whoever calls the source.
int RDBServerSource::Run() {
  SetName("RDB Server Source");
  return RDBSource_c::Run();
}

void RDBServerSource::SetWarnWhenNoProject(bool warn) { g_bWarnWhenNoProject.store(warn); }

// With no setting, no XDG_CACHE_HOME and HOME=/home/u the result is
// "/home/u/.cache/NimbrelCache\". Environment values that are not absolute paths are ignored. A
// setting that is present but empty stays empty, which turns caching off instead of falling back
// to the environment.
String RDBServerSource::GetCacheFolder() {
  std::string folder;
  if (!registry_n::ReadString(k_CacheFolderKey, k_CacheFolderValue, folder, 1024)) {
    const char* cache = vkKernel_n::GetEnvironmentValue("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') {
      folder = cache;
    } else {
      const char* home = vkKernel_n::GetEnvironmentValue("HOME");
      if (home == nullptr || home[0] != '/') return String();
      folder = std::string(home) + "/.cache";
    }
    folder += "/";
    folder += k_CacheFolderName;
  }
  // GetCachePath appends the type folder directly, so a separator must already be there. Either
  // kind of slash counts.
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  return String(folder);
}

RDBServerSource* RDBServerSource::Create(const String& label, bool connect) {
  Project_c* project = GetCurrentProject();
  if (project == nullptr) {
    if (g_bWarnWhenNoProject.load())
      dbPrint(DB_ERROR, k_Channel,
              "No project defined,you are missing the project configuration keys or they are pointing to a non "
              "existing project,running nimbrel control center and selecting a project should fix it");
    return nullptr;
  }
  Location_c* location = GetCurrentLocation();
  if (location == nullptr) {
    dbPrint(DB_ERROR, k_Channel,
            "No location defined,you are missing the location configuration keys or they are pointing to a non "
            "existing location,running nimbrel control center and selecting a project should fix it");
    return nullptr;
  }
  const uint32_t datasetId = project->GetCurrentDatasetId();
  if (datasetId == 0) {
    dbPrint(DB_ERROR, k_Channel, "No dataset selected,can not create the RDBServerSource");
    return nullptr;
  }
  String folder = GetCacheFolder();
  // The result of the creation is not used; the second IsDirectory check decides. A folder that
  // something else creates in between is therefore accepted too.
  if (!folder.IsEmpty() && !IOFile::IsDirectory(folder.GetCString())) IOFile::CreateDirectory(folder.GetCString());
  if (!folder.IsEmpty() && !IOFile::IsDirectory(folder.GetCString())) {
    dbPrint(DB_ERROR, k_Channel, "%s",
            ("Failed using '" + folder + "' as nimbrel cache, deactivating caching").GetCString());
    folder = String();
  }
  // The host is checked before the source is built, because the constructor already starts a
  // thread.
  const String host(location->GetValue("Rdb.host"));
  if (host.IsEmpty()) return nullptr;
  auto* source = new (std::nothrow) RDBServerSource(host, datasetId);
  if (source == nullptr) return nullptr;
  // 0 stands for "not configured" and leaves the connection on its default port, 2029.
  const int32_t port = location->GetInt("Rdb.port", 0);
  if (port != 0) source->SetPort(static_cast<uint16_t>(port));
  source->SetLabel(label);
  source->SetCacheFolder(folder);
  if (connect) {
    source->Connect();
    ::LoadTypeInstanceMd5Map(source);
  }
  return source;
}

bool RDBServerSource::Connect() {
  ThreadMutexLock_c lock(*this);
  return m_Connection.Connect();
}

// The packet is received into a local buffer, so readers of the table keep using the old one
// during the transfer and after a failure. The map lock is taken only for the swap, inside the
// source lock; that order has to stay the same everywhere.
bool RDBServerSource::LoadTypeInstanceMd5Map() {
  ThreadMutexLock_c lock(*this);
  IOBuffer packet;
  bool decompressFailed = false;
  const bool ok = m_Connection.RequestTypeInstanceMd5(packet, decompressFailed);
  const bool isOk = !decompressFailed;
  vkCheckAt(isOk, "Failed decompressing the type:instance to MD5 packet.", "RDBServerSource", 575);
  if (!ok) return false;
  ThreadMutexLock_c mapLock(m_MapLock);
  // Assigned through the base class because the packet is a plain IOBuffer and not a table type.
  static_cast<IOBuffer&>(m_Map) = packet;
  m_Map.Seek(0, 0);
  return true;
}

bool LoadTypeInstanceMd5Map(RDBServerSource* data) {
  if (!vkCheckAt(data != nullptr, "Expected a valid RDBServerSource pointer", "RDBServerSource", 526)) return false;
  return data->LoadTypeInstanceMd5Map();
}

// The server is asked first, so a refusal leaves the stored id, the path and the table as they
// were. The nested calls take the source lock again, which works because it is re-entrant.
bool RDBServerSource::SetDataset(uint32_t id) {
  ThreadMutexLock_c lock(*this);
  if (!m_Connection.IsConnected()) {
    m_Connection.SetDatasetId(id);
    m_Connection.SetDatasetPath(String());
    return true;
  }
  if (!m_Connection.RequestSelectDataset(id)) return false;
  const String name = GetDatasetName(id);
  m_Connection.SetDatasetId(id);
  m_Connection.SetDatasetPath(String("/") + name);
  LoadTypeInstanceMd5Map();
  return true;
}

// A status answer is final and gives an empty name; other failures are tried again. Connect
// returns at once while the connection is up, so it costs nothing on a healthy one.
String RDBServerSource::GetDatasetName(uint32_t id) {
  ThreadMutexLock_c lock(*this);
  for (uint32_t attempt = 0; attempt < k_nAttempts; ++attempt) {
    if (!m_Connection.Connect()) continue;
    String name;
    const RDBServerConnection::StreamResult_e result = m_Connection.RequestDatasetName(id, name);
    if (result == RDBServerConnection::e_StreamOk) return name;
    if (result == RDBServerConnection::e_StreamNotFound) return String();
  }
  return String();
}

// Returned by value, so the copy is made while the lock is still held.
String RDBServerSource::GetHostName() {
  ThreadMutexLock_c lock(*this);
  return m_Connection.GetHostName();
}

String RDBServerSource::GetDatasetPath() {
  ThreadMutexLock_c lock(*this);
  return m_Connection.GetDatasetPath();
}

String RDBServerSource::GetServerAddress() {
  ThreadMutexLock_c lock(*this);
  return m_Connection.GetHostName() + ":" + std::to_string(m_Connection.GetPort());
}

uint32_t RDBServerSource::GetDatasetId() {
  ThreadMutexLock_c lock(*this);
  return m_Connection.GetDatasetId();
}

uint16_t RDBServerSource::GetPort() {
  ThreadMutexLock_c lock(*this);
  return m_Connection.GetPort();
}

void RDBServerSource::SetPort(uint16_t port) {
  ThreadMutexLock_c lock(*this);
  m_Connection.SetPort(port);
}

void RDBServerSource::SetTimeouts(int32_t waitMs, int32_t maxTimeouts) {
  ThreadMutexLock_c lock(*this);
  m_Connection.SetTimeouts(waitMs, maxTimeouts);
}

// The flag follows the result of Open, so a log that cannot be opened stays off. On closing, the
// flag goes down first, which turns new LogLine calls away before they format anything.
void RDBServerSource::EnableLogFile(bool enable) {
  std::lock_guard<std::mutex> lock(m_LogFileLock);
  if (enable) {
    m_bLogToFile.store(m_LogFile.Open("RDBServerSource.log", IOFILEFLAG_Write | IOFILEFLAG_Truncate));
  } else {
    m_bLogToFile.store(false);
    m_LogFile.Close();
  }
}

// The first test is lock-free, so a disabled log costs one atomic read per call. Text beyond 1023
// characters is cut off.
void RDBServerSource::LogLine(const char* format, ...) {
  if (!m_bLogToFile.load()) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A stamp such as "[09:05:07] " takes 11 characters and a NUL. If the local time cannot be
  // worked out, the line goes out without one.
  char stamp[16] = "";
  const time_t now = static_cast<time_t>(vkKernel_n::CalendarSeconds());
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "[%H:%M:%S] ", &local);
  std::string line = std::string(stamp) + text;
  if (line.empty() || line.back() != '\n') line += "\n";
  std::lock_guard<std::mutex> lock(m_LogFileLock);
  // Checked again under the lock, since EnableLogFile(false) may have closed the file after the
  // first test.
  if (m_LogFile.IsOpen()) m_LogFile.Write(line.data(), static_cast<uint32_t>(line.size()));
}

void RDBServerSource::GetTypeInstanceMd5Map(IOBuffer& out) {
  ThreadMutexLock_c lock(m_MapLock);
  out = m_Map;
  out.Seek(0, 0);
}

void RDBServerSource::SetTypeInstanceMd5Map(const IOBuffer& map) {
  ThreadMutexLock_c lock(m_MapLock);
  static_cast<IOBuffer&>(m_Map) = map;
  m_Map.Seek(0, 0);
}

// Answered from the table alone, so it causes no traffic and finds nothing before a table has been
// loaded or set.
bool RDBServerSource::HasResource(const ResourceID_t& id) {
  ThreadMutexLock_c lock(m_MapLock);
  MD5Digest_t digest;
  return m_Map.FindDigest(id.GetType(), id.GetInstance(), digest);
}

uint32_t RDBServerSource::ListInstancesOfType(uint32_t type, IOBuffer& out) {
  ThreadMutexLock_c lock(m_MapLock);
  return m_Map.ListInstances(type, out);
}

// Folder "C:\c\" and type 1010 give "C:\c\1010\<MD5 in capitals>.rdbres". The type is printed as
// signed, so 0xFFFFFFFF becomes "-1"; WriteCacheFile must build the folder name the same way. An
// empty result makes FetchOnce skip both reading and writing the cache.
String RDBServerSource::GetCachePath(uint32_t type, const MD5Digest_t& digest) const {
  if (m_sCacheFolder.IsEmpty()) return String();
  String hex = digest.ToHexString();
  hex.ToUpper();
  String path = m_sCacheFolder + std::to_string(static_cast<int32_t>(type)) + "\\" + hex + ".rdbres";
  if (static_cast<size_t>(path.GetLength()) >= k_nMaxCachePath) return String();
  return path;
}

// The data goes to a temporary name and is moved into place only when complete, so a reader never
// finds a half-written file under the final name. Failures are silent: the cache is optional and
// the caller already has the bytes.
void RDBServerSource::WriteCacheFile(uint32_t type, const String& path, IOBuffer& data) {
  // The type folder first: the temporary file is written inside it.
  IOFile::CreateDirectory((m_sCacheFolder + std::to_string(static_cast<int32_t>(type))).GetCString());
  const String temp = path + ".temp";
  IOFile file;
  bool written =
      file.Open(temp.GetCString(), IOFILEFLAG_Write | IOFILEFLAG_Truncate | IOFILEFLAG_Absolute | IOFILEFLAG_Exclusive);
  // Returning here also keeps the Delete below from removing a temporary file that belongs to
  // another writer.
  if (!written) return;  // another fetch of the same resource is writing it
  const uint64_t size = data.GetSize();
  written = file.Write(data.GetData(), static_cast<uint32_t>(size)) == size;
  // Close stands first so that the file is closed even after a short write; with the operands
  // swapped it would be skipped.
  written = file.Close() && written;
  if (!written || !IOFile::Move(temp.GetCString(), path.GetCString()))
    IOFile::Delete(temp.GetCString(), IOFILEFLAG_Absolute);
}

// One try at the cache and then the server. `done` says that verified bytes were found and the
// returned value is final, whatever Decode made of them; when it is false the caller may try
// again.
uint32_t RDBServerSource::FetchOnce(const ResourceID_t& id, const MD5Digest_t& digest, const String& cachePath,
                                    IOBuffer& out, uint32_t requestFlags, bool& done) {
  done = false;
  out.Reset(false);
  if (!cachePath.IsEmpty()) {
    // A missing or empty file simply leads to the download below; only a file with the wrong
    // digest is deleted.
    if (out.LoadFromFile(cachePath.GetCString(), IOFILEFLAG_Absolute) && out.GetSize() > 0) {
      MD5Digest_t cached;
      MD5Digest_t::FromBuffer(out.GetData(), static_cast<size_t>(out.GetSize()), cached);
      if (cached == digest) {
        dbPrint(DB_INFO0, k_Channel, "File has been read from cache\n");
        LogLine("INFO: Cache: ResourceID_t(%d:%d) Found Resource in the cache.", int(id.GetType()),
                int(id.GetInstance()));
        out.Seek(0, 0);
        done = true;
        return Decode(id, out, requestFlags);
      }
      IOFile::Delete(cachePath.GetCString(), IOFILEFLAG_Absolute);
      dbPrint(DB_INFO0, k_Channel, "Deleted a corrupted entry from the cache (wrong MD5)\n");
    }
    // Drops what the failed cache read left behind before the server's reply goes into the same
    // buffer.
    out.Reset(false);
  }
  // Taken only now, so a cache hit never waits for another thread's network traffic.
  ThreadMutexLock_c lock(*this);
  if (!m_Connection.Connect() || !m_Connection.RequestResourceData(id.GetType(), digest, out)) return RDBFETCH_Failed;
  LogLine("INFO: Cache: ResourceID_t(%d:%d) Downloaded from the rdb server.", int(id.GetType()), int(id.GetInstance()));
  // Written before Decode runs, so the file holds the very bytes the digest was checked against
  // and passes the check on the next read.
  if (!cachePath.IsEmpty()) WriteCacheFile(id.GetType(), cachePath, out);
  out.Seek(0, 0);
  done = true;
  return Decode(id, out, requestFlags);
}

uint32_t RDBServerSource::FetchResource(const ResourceID_t& id, IOBuffer& out, uint32_t requestFlags) {
  SyncFetchTimer_c statistics(*this, (requestFlags & RESMNGRFLAG_SyncLoad) != 0);
  dbPrint(DB_INFO0, k_Channel, "Fetching data for resource %u:%u from the RDB server.\n", id.GetType(),
          id.GetInstance());
  LogLine("INFO: Request: ResourceID_t(%d:%d) FetchResource request.", int(id.GetType()), int(id.GetInstance()));
  MD5Digest_t digest;
  bool known = false;
  {
    // The map lock ends with this block. FetchOnce takes the source lock, and taking that inside
    // the map lock would reverse the order used by LoadTypeInstanceMd5Map and could deadlock.
    ThreadMutexLock_c lock(m_MapLock);
    known = m_Map.FindDigest(id.GetType(), id.GetInstance(), digest);
  }
  if (!known) {
    LogLine("IMPORTANT: NotFound: ResourceID_t(%d:%d) is not available in this dataset.", int(id.GetType()),
            int(id.GetInstance()));
    return RDBFETCH_Failed;
  }
  const String cachePath = GetCachePath(id.GetType(), digest);
  for (uint32_t attempt = 0; attempt < k_nAttempts; ++attempt) {
    bool done = false;
    const uint32_t result = FetchOnce(id, digest, cachePath, out, requestFlags, done);
    // Repeating would bring bytes with the same digest, so the result of Decode is passed on as it
    // is.
    if (done) return result;
  }
  LogLine("IMPORTANT: NotFound: ResourceID_t(%d:%d) Could not be located on the server.", int(id.GetType()),
          int(id.GetInstance()));
  return RDBFETCH_Failed;
}

// Returns 1 once the stream has its remote handle and size, else 0. Only broken exchanges are
// repeated.
uint32_t RDBServerSource::OpenStream(ResourceStream_c& stream) {
  ThreadMutexLock_c lock(*this);
  const ResourceID_t& id = stream.GetIdentity();
  for (uint32_t attempt = 0; attempt < k_nAttempts; ++attempt) {
    if (!m_Connection.Connect()) continue;
    uint32_t handle = 0, size = 0;
    const RDBServerConnection::StreamResult_e result =
        m_Connection.RequestOpenStream(id.GetType(), id.GetInstance(), handle, size);
    if (result == RDBServerConnection::e_StreamOk) {
      stream.OpenRemote(this, handle, size);
      return 1;
    }
    if (result == RDBServerConnection::e_StreamNotFound) {
      dbPrint(DB_ERROR, k_Channel,
              "Resource %u:%u cannot be opened for streaming because it does not exist on the RDB Server.\n",
              id.GetType(), id.GetInstance());
      return 0;
    }
  }
  return 0;
}

// Returns the number of bytes read, 0 at the end or on failure. The stream position moves only by
// what was received, so a caller can go on after a short read.
uint32_t RDBServerSource::ReadStream(ResourceStream_c& stream, void* dst, uint32_t count) {
  ThreadMutexLock_c lock(*this);
  const uint64_t position = stream.GetPosition();
  const uint64_t size = stream.GetWindowSize();
  if (position >= size) return 0;
  // In a window of 1000 bytes, a read of 200 at position 900 is cut to 100. The sum is 64 bits
  // wide, so a large count cannot wrap past the test.
  if (position + count > size) count = static_cast<uint32_t>(size - position);
  if (count == 0) return 0;
  const ResourceID_t id = stream.GetIdentity();
  uint32_t restarts = 0;
  for (uint32_t attempt = 0; attempt < k_nAttempts; ++attempt) {
    // Handle 0 means that the stream is not open on the server, either from the start or after a
    // failure in an earlier pass.
    if (stream.GetRemoteHandle() == 0) {
      // Reopening rewinds the stream: the read goes on where it stood.
      const bool opened = OpenStream(stream) != 0;
      stream.Seek(static_cast<int64_t>(position), 0);
      if (!opened) {
        CloseStream(stream);
        continue;
      }
    }
    uint32_t received = 0;
    const RDBServerConnection::StreamResult_e result =
        m_Connection.RequestReadStream(stream.GetRemoteHandle(), static_cast<uint32_t>(position), count, dst, received);
    if (result == RDBServerConnection::e_StreamOk) {
      stream.Seek(static_cast<int64_t>(received), 1);
      return received;
    }
    if (result == RDBServerConnection::e_StreamExpired) {
      // Clearing the handle makes the next pass reopen the stream.
      stream.SetRemoteHandle(0);
      // Three expiries each lead to a reopen and the fourth gives up. Without this limit the reset
      // of `attempt` below could keep the loop going forever.
      if (restarts == k_nMaxStreamRestarts) {
        dbPrint(DB_ERROR, k_Channel, "The RDB Server kept expiring stream %u:%u; the read is given up.\n", id.GetType(),
                id.GetInstance());
        return 0;
      }
      ++restarts;
      // The loop's increment wraps this value to 0.
      attempt = ~uint32_t(0);  // a fresh read with its own attempts
      continue;
    }
    if (!m_Connection.IsConnected())
      dbPrint(DB_ERROR, k_Channel, "Failed to receive data from the RDBServer for stream %u:%u.\n", id.GetType(),
              id.GetInstance());
    // Leaves the handle at 0, so the next attempt opens a new one instead of reusing one whose
    // state is unknown.
    CloseStream(stream);
  }
  return 0;
}

// The handle is cleared even when no request can be sent, so a second call does nothing.
void RDBServerSource::CloseStream(ResourceStream_c& stream) {
  ThreadMutexLock_c lock(*this);
  if (stream.GetRemoteHandle() != 0 && m_Connection.IsConnected())
    m_Connection.RequestCloseStream(stream.GetRemoteHandle());
  stream.SetRemoteHandle(0);
}
