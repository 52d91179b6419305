#pragma once
// What the text database asks of its neighbours: the resource database (category
// blobs by resource id) and, in a developer set-up, the text server. The text
// database owns neither; without them it reads files only.

#include <cstdint>

#include "CoreString/String.h"
#include "CoreUtils/ResourceID.h"

class IOBuffer;
class LDB_c;

// Type of the resource that holds one category blob of one language.
constexpr uint32_t k_nTextCategoryResourceType = 1030002;
// FetchResourceData flag: a resource that no source has is not logged.
constexpr uint32_t k_nFetchQuietMissing = 0x2000000;

class LDBResourceAccess_c {
 public:
  virtual ~LDBResourceAccess_c() = default;
  // Reads the resource's bytes into the buffer; false when no source has it.
  virtual bool FetchResourceData(const ResourceID_t& id, IOBuffer& buffer, uint32_t flags) = 0;
  // Marks the local copy of the resource out of date, so that it is fetched anew.
  virtual void WriteIndexEntry(const ResourceID_t& id) = 0;
  // A local resource-database source exists (no text server is then used).
  virtual bool HasLocalSource() = 0;
  // The resource-database server's host and dataset (empty when none is set).
  virtual String GetRDBServerHost() { return String(); }
  virtual String GetRDBServerDataset() { return String(); }
};

// A text-server connection. Calls come with the text database's lock held.
class LDBTextServer_c {
 public:
  enum ConnectResult_e { e_Connected = 0, e_HostNotFound = 1, e_ConnectFailed = 2 };

  virtual ~LDBTextServer_c() = default;
  // Closes any open connection first.
  virtual ConnectResult_e Connect(const String& host, uint16_t port) = 0;
  virtual void Close() = 0;
  // Asks for one text; a reply is stored with LDB_c::AddText, a failure is left in
  // LDB_c::SetLastError. False when the connection can no longer be used (it is
  // then closed).
  virtual bool RequestString(LDB_c& db, uint32_t category, uint32_t id) = 0;
  // Asks for a whole category; true when its texts were stored. A failure closes
  // the connection only when it can no longer be used.
  virtual bool RequestCategory(LDB_c& db, uint32_t category) = 0;
};
