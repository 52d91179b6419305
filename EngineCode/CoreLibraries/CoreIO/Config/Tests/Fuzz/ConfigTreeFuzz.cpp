// Imports arbitrary text into a configuration tree and into the universal
// configuration (as its "UniversalConfig.xml"), then reads, queries, exports and
// copies the tree.
#include <stdlib.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "CoreIO/Config/ConfigTree.h"
#include "CoreIO/Config/UniversalConfig.h"
#include "CoreString/String.h"

namespace {
// A private working folder: the universal configuration is read from there.
const std::string& Folder() {
  static const std::string s_Folder = [] {
    char pattern[] = "/tmp/vk-configfuzz-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (!made || chdir(made) != 0) abort();
    return std::string(made);
  }();
  return s_Folder;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Folder();
  const std::string text(reinterpret_cast<const char*>(data), size);
  cfg::ConfigTree_t tree;
  if (tree.ImportXML(text)) {
    tree.GetValue("Self/ConfigKey", "");
    tree.GetInt("Universe/Client/Port[1]", 0);
    cfg::ConfigTree_t::ValueList_t values;
    tree.ValueEnumeration("Universe/Servers/Server[*]/Host", values, true);
    tree.Enumerate(".*", String(""));
    tree.FindValueRelative("Universe/Client[2]/", "Port");
    tree.FormatValue("( Universe/Client/Name ) and ( Kind )", "Universe/Client/");
    tree.FindNode("Universe/Client[1]/Port", nullptr);
    cfg::ConfigTree_t copy;
    copy.CopyFrom(tree);
    copy.MergeIndexedElements(tree);
    std::unique_ptr<TiXmlDocument> exported(tree.ExportXML());
  }

  FILE* file = fopen("UniversalConfig.xml", "wb");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);
  UniversalConfig::Clear(true);
  UniversalConfig::GetString("Name", "");
  UniversalConfig::GetUInt64("Size", 0);
  UniversalConfig::HasUniverse();
  UniversalConfig::Enumerate(".*");
  UniversalConfig::Clear(true);
  return 0;
}
