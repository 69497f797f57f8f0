// A temporary directory for a test, removed with everything in it.
//
//   testsupport::TempDir dir;            // /tmp/bm_test_XXXXXX
//   ASSERT_TRUE(dir.ok());
//   WriteFile(dir.Join("agent.log"), ...);
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace bm::testsupport {

class TempDir {
 public:
  // `prefix` names the directory (prefix_XXXXXX under the system's
  // temporary directory), so a leftover says which test made it.
  explicit TempDir(const std::string& prefix = "bm_test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // False when the directory could not be made (path() is then empty).
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace bm::testsupport
