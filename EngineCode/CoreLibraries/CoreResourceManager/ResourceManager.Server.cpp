/*
 * Answers queries about the resource server, and switches its dataset, by finding the first source
 * of kind RDBSOURCEKIND_Server and forwarding to it; without one the strings are empty and the
 * switch fails.
 */
#include "CoreResourceManager/ResourceManager.h"

#include "CoreResourceManager/RDBServerSource.h"

namespace {
RDBServerSource* FirstServerSource(const ResourceManager_c& manager) {
  // The downcast rests on the kind alone, so only an RDBServerSource may report
  // RDBSOURCEKIND_Server. A null result stays null.
  return static_cast<RDBServerSource*>(manager.FindSource(RDBSOURCEKIND_Server, 0));
}
}  // namespace

String ResourceManager_c::GetRDBServerDataset() const {
  RDBServerSource* server = FirstServerSource(*this);
  return server ? server->GetDatasetPath() : String();
}

String ResourceManager_c::GetRDBServerHost() const {
  RDBServerSource* server = FirstServerSource(*this);
  return server ? server->GetHostName() : String();
}

String ResourceManager_c::GetRDBServerAddress() const {
  RDBServerSource* server = FirstServerSource(*this);
  return server ? server->GetServerAddress() : String();
}

bool ResourceManager_c::SetRDBServerDataset(int32_t id) {
  RDBServerSource* server = FirstServerSource(*this);
  return server != nullptr && server->SetDataset(static_cast<uint32_t>(id));
}
