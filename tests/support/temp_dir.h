// Temporary trees of real files, removed when the test ends.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace bv::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bv-test-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

  // Creates a file (and its parent directories); returns its path.
  std::string file(const std::string& relative, const std::string& content = "") const {
    const std::string p = *this / relative;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << content;
    return p;
  }
  std::string dir(const std::string& relative) const {
    const std::string p = *this / relative;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

inline bool setAttr(const std::string& path, const std::string& name, const std::string& value) {
  return setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

// The attribute's value, or nullopt when it cannot be read.
inline std::optional<std::string> getAttr(const std::string& path, const std::string& name) {
  char buffer[65536];
  const ssize_t n = getxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
  if (n < 0) {
    return std::nullopt;
  }
  return std::string(buffer, static_cast<size_t>(n));
}

// The whole content of a file; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool runningInCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// Skips a test that needs root, but never in CI, where it fails instead.
#define BV_REQUIRE_ROOT()                                                        \
  do {                                                                           \
    if (geteuid() != 0) {                                                        \
      if (::bv::testing::runningInCI()) {                                        \
        FAIL() << "this test needs root, and CI runs as root";                   \
      }                                                                          \
      GTEST_SKIP() << "needs root to mount a filesystem; run the suite as root"; \
    }                                                                            \
  } while (false)

// A tmpfs mounted on a new directory, with the given source name and options.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& source, const std::string& options) {
    ok_ = mount(source.c_str(), dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TmpfsMount() {
    if (ok_) {
      umount2(dir_.path().c_str(), MNT_DETACH);
    }
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return dir_.path(); }
  void remountReadOnly() {
    mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
  }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace bv::testing
