// Writes the category-blob fuzzer's seeds: plain, stripped and enciphered blobs.
#include "TestSupport/FuzzSeeds.h"
#include "TestSupport/TextFixtures.h"

int main(int argc, char** argv) {
  // The three texts cover a printf marker, a wording chosen by number and an empty text.
  testsupport::CategoryBlobSpec_s plain{100, 0, {{1, "Hello %s"}, {2, "#1{0:one|1:many}"}, {3, ""}}};
  testsupport::CategoryBlobSpec_s strip{9, 2, {{1, "[x] Hello [y]  "}, {2, "a]b"}}};
  testsupport::CategoryBlobSpec_s secret{12, 1, {{1, "secret"}}};
  secret.key = std::array<uint32_t, 4>{1, 2, 3, 4};
  // The last seed is a bare four-byte version mark, so the input ends where the rest of the header
  // would start.
  return testsupport::WriteSeeds(argc, argv,
                                 {testsupport::BuildCategoryBlob(plain), testsupport::BuildCategoryBlob(strip),
                                  testsupport::BuildCategoryBlob(secret), "TDC1"});
}
