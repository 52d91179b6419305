#pragma once
// What the prepatch and pack fuzz targets and their seed tools share: a local
// source over a fresh folder whose index wants a few resources, and the bytes
// those resources must have.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "CoreDebug/DebugPrint.h"
#include "CoreIO/Codec/MD5Digest.h"
#include "CoreResourceDatabase/LocalRDBSource.h"
#include "TestSupport/LeIdxFixture.h"
#include "TestSupport/PayloadFixtures.h"
#include "TestSupport/QuietPrintBackend.h"
#include "TestSupport/TempDir.h"

namespace prepatchfuzz {

constexpr uint32_t k_nType = 5;
// Resource i (1-3) is wanted with these bytes; 1 and 2 are missing, 3 is stored out of date.
inline std::string WantedBytes(uint32_t i) { return "resource " + std::to_string(i); }
inline std::string StoredBytes() { return "old three"; }

using Quiet_c = testsupport::QuietPrintBackend_c;

struct Environment_s {
  testsupport::TempDir_c m_Dir;
  Quiet_c m_Quiet;
  std::unique_ptr<LocalRDBSource_c> m_pSource;

  Environment_s() {
    dbSetPrintBackend(&m_Quiet);
    const std::string folder = m_Dir.Str() + "/db/";
    std::filesystem::create_directories(folder);
    testsupport::LeIdxFixture_s index;
    for (uint32_t i = 1; i <= 3; ++i) {
      testsupport::LeIdxEntry_s e;
      e.m_nType = k_nType;
      e.m_nInstance = i;
      e.m_Hash = testsupport::Md5Bytes(WantedBytes(i));
      e.m_nSize = uint32_t(WantedBytes(i).size());
      if (i == 3) {
        e.m_nFile = 0;
        e.m_nFlags = RDBLOCATIONFLAG_OutOfDate;
        e.m_nOffset = 20;
        e.m_nSize = uint32_t(StoredBytes().size());
        e.m_StoredHash = testsupport::Md5Bytes(StoredBytes());
      }
      index.m_Entries.push_back(e);
    }
    testsupport::RDBDataSlot_s slot;
    slot.m_nType = k_nType;
    slot.m_nInstance = 3;
    slot.m_Data = StoredBytes();
    if (!testsupport::WriteFile(folder + "le.idx", index.Bytes()) ||
        !testsupport::WriteFile(folder + "00.rdbdata", testsupport::RDBDataFileBytes({slot})))
      abort();
    m_pSource =
        std::make_unique<LocalRDBSource_c>(LOCALRDBFLAG_IndexPermitResizing, String(folder.c_str()), 0, nullptr);
    if (!m_pSource->Initialise(false)) abort();
  }
};

// Built on first use and kept for the whole run.
inline Environment_s& Environment() {
  static Environment_s s_Environment;
  return s_Environment;
}

}  // namespace prepatchfuzz
