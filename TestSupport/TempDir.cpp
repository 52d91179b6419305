/*
 * Makes and deletes the scratch folder that a test's TempDir_c owns, and reads or writes whole
 * files for tests.
 */
#include "TestSupport/TempDir.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testsupport {
TempDir_c::TempDir_c() {
  const char* base = getenv("VK_TEST_TMP");
  std::filesystem::path root = base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  // mkdtemp replaces the X's in place, so it needs a writable buffer.
  std::string templ = (root / "vktest-XXXXXX").string();
  char* made = mkdtemp(templ.data());
  m_Path = made ? std::filesystem::path(made) : root;
}

TempDir_c::~TempDir_c() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(m_Path, ec);
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::error_code ec;
  // A failure here is not checked; it shows up as a stream that did not open.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace testsupport
