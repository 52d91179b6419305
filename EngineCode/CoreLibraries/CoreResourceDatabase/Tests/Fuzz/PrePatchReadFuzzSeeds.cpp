// Writes the prepatch fuzzer's seed corpus (versions 1 and 2) into a folder.
#include <string>
#include <vector>

#include "PrepatchFuzzCommon.h"
#include "TestSupport/FuzzSeeds.h"
#include "TestSupport/PrepatchFixture.h"

// Builds one seed per version, each with three resources and one patch whose keys and hashes agree
// with the index the fuzz target's environment sets up.
int main(int argc, char** argv) {
  std::vector<std::string> seeds;
  for (uint32_t version = 1; version <= 2; ++version) {
    testsupport::PrePatchFixture_s f;
    f.m_nVersion = version;
    for (uint32_t i = 1; i <= 3; ++i) {
      testsupport::PrePatchItem_s r;
      r.m_nType = prepatchfuzz::k_nType;
      r.m_nInstance = i;
      r.m_Data = prepatchfuzz::WantedBytes(i);
      // Equals the hash the index wants for this instance, which the target demands of each
      // selected resource.
      r.m_Hash = testsupport::Md5Bytes(r.m_Data);
      f.m_Resources.push_back(r);
    }
    testsupport::PrePatchItem_s p;
    p.m_nType = prepatchfuzz::k_nType;
    p.m_nInstance = 3;
    p.m_Data = "delta";
    // Leads from the out-of-date bytes stored for instance 3 to the bytes wanted for it.
    p.m_FromHash = testsupport::Md5Bytes(prepatchfuzz::StoredBytes());
    p.m_ToHash = testsupport::Md5Bytes(prepatchfuzz::WantedBytes(3));
    f.m_Patches.push_back(p);
    seeds.push_back(f.Bytes());
  }
  return testsupport::WriteSeeds(argc, argv, seeds);
}
