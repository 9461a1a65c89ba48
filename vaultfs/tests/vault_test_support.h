// Fixture and small helpers shared by the tests that run on a real mount.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/xattr.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "vaultfs/errno_names.h"
#include "vaultfs/mount/vault_mount.h"
#include "vaultfs/testing/feed_reader.h"
#include "vaultfs/testing/vault_mount_gtest.h"

namespace bv::vaultfs::test {

using namespace std::chrono_literals;
using ::bv::testing::FeedReader;
using ::bv::testing::FeedRecord;
using ::bv::vaultfs::VaultMount;
using ::bv::vaultfs::VaultMountOptions;

// Gives the calling thread, and the processes it starts from now on, a
// mount namespace of their own (once per process): the volumes mounted then
// are seen by no other process. Every host of the extension on the machine
// (another test's bv-finder or bv-finderd) opens the feed of every Brindle
// Vault volume it sees, parks a read on it and reads statuses, which the
// counts a test of the filesystem checks (open feeds, parked reads, status
// reads) must not include. False where the process may not (it needs
// CAP_SYS_ADMIN): its volumes are then shared as any other.
inline bool mountVolumesPrivately() {
  static const bool done = [] {
    if (::unshare(CLONE_NEWNS) != 0) {
      std::fprintf(stderr, "note: volumes are mounted where every process sees them (%s)\n",
                   std::strerror(errno));
      return false;
    }
    // Mounts made here must not propagate back to the namespace it came
    // from.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return done;
}

// A fresh mount per test, which no other process sees where the test may
// mount privately. Subclasses choose options by overriding options().
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BV_REQUIRE_VAULTFS();
    mountVolumesPrivately();
    vault_ = std::make_unique<VaultMount>(options());
    ASSERT_EQ(vault_->mount(), "");
  }

  // The process must end cleanly: a sanitizer report inside it fails the test.
  void TearDown() override {
    if (!vault_ || vault_->pid() <= 0) {
      return;
    }
    if (vault_->isMounted()) {
      EXPECT_EQ(vault_->unmount(), "");
    }
    EXPECT_EQ(vault_->waitForExit(), 0) << "bv-vaultfs ended badly; see its output above";
  }

  virtual VaultMountOptions options() { return {}; }
  VaultMount& vault() { return *vault_; }

  std::unique_ptr<VaultMount> vault_;
};

// The status of `path`, or "errno NAME" when it cannot be read.
inline std::string statusOf(const std::filesystem::path& path) {
  char value[64];
  const ssize_t size = ::getxattr(path.c_str(), "user.bv.isPinned", value, sizeof(value));
  if (size < 0) {
    return "errno " + errnoName(errno);
  }
  return std::string(value, static_cast<size_t>(size));
}

// Writes `value` into the status attribute: 0 or the error number.
inline int requestStatus(const std::filesystem::path& path, std::string_view value) {
  return ::setxattr(path.c_str(), "user.bv.isPinned", value.data(), value.size(), 0) == 0 ? 0
                                                                                          : errno;
}

inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Polls `condition` until it holds or `timeout` passes; for states that
// announce themselves nowhere else (e.g. counters of the status command).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace bv::vaultfs::test
