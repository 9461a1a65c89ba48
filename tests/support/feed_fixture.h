// A product volume in a temporary directory whose feed file is a FIFO that
// the test writes, standing in for the filesystem's pin feed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/extension_fixture.h"
#include "tests/support/temp_dir.h"

namespace bv::testing {

class FeedVolume {
 public:
  // Registers the volume with the fixture mount table; with `withFeed` its
  // feed file exists and is held open for writing.
  FeedVolume(ExtensionEnvironment& env, const std::string& name, bool withFeed = true)
      : root_(tmp_.dir(name)) {
    env.mounts->add(root_, "fuse.bv-vaultfs", "brindleVault");
    if (withFeed) {
      EXPECT_EQ(mkfifo(feedPath().c_str(), 0600), 0);
      openWriter();
    }
  }
  ~FeedVolume() { closeWriter(); }

  const std::string& root() const { return root_; }
  FileURL url() const { return FileURL::fileURLWithPath(root_, true); }
  FileURL item(const std::string& relative) const { return url().appendingPathComponent(relative); }
  std::string feedPath() const { return root_ + "/.zq-pinfeed"; }

  // O_RDWR never blocks on a FIFO, and keeps the feed alive while open.
  void openWriter() { writer_ = open(feedPath().c_str(), O_RDWR | O_CLOEXEC); }
  void closeWriter() {
    if (writer_ >= 0) {
      close(writer_);
      writer_ = -1;
    }
  }

  void write(const std::string& bytes) {
    ASSERT_EQ(::write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Bytes written and not yet taken by the reader.
  int unread() const {
    int pending = 0;
    return ioctl(writer_, FIONREAD, &pending) == 0 ? pending : -1;
  }
  // Waits (bounded) until the reader has taken everything written so far.
  bool waitConsumed() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int pending = 0;
    while (ioctl(writer_, FIONREAD, &pending) == 0 && pending > 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

 private:
  TempDir tmp_;
  std::string root_;
  int writer_ = -1;
};

}  // namespace bv::testing
