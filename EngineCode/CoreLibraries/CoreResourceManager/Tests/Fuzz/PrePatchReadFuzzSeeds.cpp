// Writes the prepatch fuzzer's seed corpus (versions 1 and 2) into a folder.
#include <cstdio>
#include <string>

#include "PrepatchFuzzCommon.h"
#include "TestSupport/PrepatchFixture.h"

// Writes one prepatch file per version, seed1 and seed2, with the same content in both: three
// whole resources and one patch. Contents and digests come from the helpers shared with the
// fuzzer.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  for (uint32_t version = 1; version <= 2; ++version) {
    testsupport::PrePatchFixture_s f;
    f.m_nVersion = version;
    for (uint32_t i = 1; i <= 3; ++i) {
      testsupport::PrePatchItem_s r;
      r.m_nType = prepatchfuzz::k_nType;
      r.m_nInstance = i;
      // The digest is taken from these same bytes, so the two agree.
      r.m_Data = prepatchfuzz::WantedBytes(i);
      r.m_Hash = prepatchfuzz::Md5(r.m_Data);
      f.m_Resources.push_back(r);
    }
    testsupport::PrePatchItem_s p;
    p.m_nType = prepatchfuzz::k_nType;
    p.m_nInstance = 3;
    // Placeholder text; the digests below name the stored bytes as source and instance 3's wanted
    // bytes as result.
    p.m_Data = "delta";
    p.m_FromHash = prepatchfuzz::Md5(prepatchfuzz::StoredBytes());
    p.m_ToHash = prepatchfuzz::Md5(prepatchfuzz::WantedBytes(3));
    f.m_Patches.push_back(p);
    if (!testsupport::WriteFile(std::string(argv[1]) + "/seed" + std::to_string(version), f.Bytes())) return 1;
  }
  return 0;
}
