#pragma once
// A fresh temporary folder for one test, removed with the object. It lives under
// $VK_TEST_TMP when set (the build folder), else under the system temp folder.

#include <filesystem>
#include <string>

namespace testsupport {
class TempDir_c {
 public:
  TempDir_c();
  ~TempDir_c();
  const std::filesystem::path& Path() const { return m_Path; }
  std::string Str() const { return m_Path.string(); }
  // Path of `name` inside the folder.
  std::string File(const std::string& name) const { return (m_Path / name).string(); }

 private:
  std::filesystem::path m_Path;
};

// Writes `data` to `path`, creating folders; returns false on failure.
bool WriteFile(const std::string& path, const std::string& data);
// Reads a whole file; empty when missing.
std::string ReadFile(const std::string& path);
}  // namespace testsupport
