// Writes the language-record fuzzer's seeds: a short record and one with every list.
#include "TestSupport/FuzzSeeds.h"
#include "TestSupport/TextFixtures.h"

int main(int argc, char** argv) {
  testsupport::LanguageSpec_s shortRecord;
  shortRecord.categories = {{100, 1}};
  testsupport::LanguageSpec_s full;
  full.code = "de";
  full.categories = {{100, 1}, {5, 2}};
  full.lookups = {{5, "gui", "main"}};
  full.strip = std::vector<uint32_t>{9};
  full.folded = std::vector<uint32_t>{42};
  return testsupport::WriteSeeds(
      argc, argv, {testsupport::BuildLanguageRecord(shortRecord), testsupport::BuildLanguageRecord(full)});
}
