// Whole runs whose downloads meet a proxy that cuts replies: each kind of file,
// its first request answered by a 200 cut inside its headers, is fetched again and
// the run ends up-to-date.

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "TestSupport/CuttingRelay.h"
#include "tools/EndToEnd/EndToEnd.h"
#include "tools/EndToEnd/InstallCheck.h"

using namespace endtoend;

namespace {

// Every case generates this same content. The folder name Demo is repeated in the paths of
// PrefixOf, so the two must change together.
const char k_Game[] = R"(patch-version 1.0.0
folder Demo
client Halvane.exe file ${GAME}
client Readme.txt text Halvane test content.\n
resource 1:1 text The first resource.
resource 1:2 compress=zlib repeat 50000
resource 2:7 random 30000 5
bundle Base mandatory 1:1 1:2 2:7
)";

enum Kind_e { e_PatchDescription, e_ServerConfiguration, e_HashIndex, e_FileList, e_Resources };

struct Case_s {
  const char* m_pName;
  Kind_e m_eKind;
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Case_s;
// without it a failure would print the struct's raw bytes.
void PrintTo(const Case_s& c, std::ostream* os) { *os << c.m_pName; }

// The path prefix of the kind's requests for the generated content.
std::string PrefixOf(Kind_e kind, const Expected_s& x) {
  // The hash index and file list are requested by content hash, so x must come from a harness that
  // has already generated its content.
  switch (kind) {
    case e_PatchDescription:
      return "/Demo/PatchInfoClient.txt";
    case e_ServerConfiguration:
      return "/Demo/LocalConfig.xml";
    case e_HashIndex:
      return "/rdb/full/" + x.m_sRDBHash;
    case e_FileList:
      // The first two characters become a directory: a hash abcdef gives /client/ab/cdef.
      return "/client/" + x.m_sRootHash.substr(0, 2) + "/" + x.m_sRootHash.substr(2);
    case e_Resources:
      // All resources share this prefix, so whichever is requested first gets the cut.
      return "/rdb/res/";
  }
  return std::string();
}

class CutReplyEndToEnd : public ::testing::TestWithParam<Case_s> {};

TEST_P(CutReplyEndToEnd, FirstReplyCutInsideItsHeadersIsFetchedAgain) {
  Harness_c harness;
  std::string error;
  ASSERT_TRUE(harness.Generate(k_Game, error)) << error;
  testsupport::CuttingRelay_c proxy(harness.Primary().Port());
  ASSERT_TRUE(proxy.IsListening());
  const std::string prefix = PrefixOf(GetParam().m_eKind, harness.Expected());
  // Set before the run starts, or the first request could pass whole.
  proxy.CutFirst(prefix);
  RunOptions_s options;
  options.m_Env = {{"http_proxy", proxy.Url("")}};
  std::string log;
  ASSERT_TRUE(harness.RunToEnd(log, 120s, options)) << log;
  // Zero would mean that no matching request met the cut, and the checks below would prove nothing
  // about recovery.
  EXPECT_EQ(proxy.CutCount(prefix), 1) << log;
  const CheckReport_s report = CheckInstall(harness.Install(), harness.Expected(), CheckOptions_s());
  EXPECT_TRUE(report.Ok()) << report.Summary() << "\n" << log;
  EXPECT_NE(log.find("Status: Client is now up-to-date."), std::string::npos) << log;
  EXPECT_NE(log.find("the reply was cut inside its headers"), std::string::npos) << log;
  EXPECT_EQ(harness.GameStarts(), 1);
}

// The lambda makes m_pName the test's name suffix, so names must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(EachKindOfFile, CutReplyEndToEnd,
                         ::testing::Values(Case_s{"PatchDescription", e_PatchDescription},
                                           Case_s{"ServerConfiguration", e_ServerConfiguration},
                                           Case_s{"HashIndex", e_HashIndex}, Case_s{"FileList", e_FileList},
                                           Case_s{"Resources", e_Resources}),
                         [](const ::testing::TestParamInfo<Case_s>& info) { return info.param.m_pName; });

}  // namespace
