// Reads arbitrary bytes as a client-file list: the check and a read into a
// tree agree, every accepted name is one path component, and the tree frees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "UpdateManager/FileScan/CFHLReader.h"
#include "UpdateManager/FileScan/FileTree.h"

namespace {

void CheckNames(const FileEntry_s& node, uint32_t depth) {
  if (depth > k_nCFHLMaxDepth + 1) abort();
  for (const FileEntry_s* child : node.m_cChildren) {
    if (!IsValidCFHLName(child->m_sName.GetCString(), static_cast<size_t>(child->m_sName.GetLength()))) abort();
    if (child->m_pParent != &node) abort();
    CheckNames(*child, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const CFHLCheck_e check = CheckCFHL(data, size);
  CFHLReader_c reader(data, size);
  const CFHLCheck_e header = reader.ReadHeader();
  if (header != e_CFHLValid) {
    if (check != header) abort();
    return 0;
  }
  static FileTree s_Tree;
  // Frees the previous input's tree and roots this one in a folder that does not exist.
  s_Tree.InitQuick(String("/nonexistent-cfhl-fuzz/FileHashes"), String(), SpecialFiles_t());
  FileEntry_s& root = s_Tree.GetRoot();
  const bool read = s_Tree.ReadListing(reader, &root, false);
  if (read != (check == e_CFHLValid)) abort();
  if (read) CheckNames(root, 0);
  // Children are files first, then directories.
  bool seenDirectory = false;
  for (const FileEntry_s* child : root.m_cChildren) {
    if (child->IsDirectory())
      seenDirectory = true;
    else if (seenDirectory)
      abort();
  }
  s_Tree.FindEntry(String("a\\b/c"));
  if (read) {
    CFHLReader_c merge(data, size);
    merge.ReadHeader();
    if (!s_Tree.MergeServerListing(merge, &root)) abort();
  }
  return 0;
}
