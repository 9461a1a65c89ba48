// Opening a URL with the application registered for its scheme.
//
// Threading: any thread; openURL blocks until the opener has answered.
#pragma once

#include <string>
#include <vector>

#include "platform/mutex.h"

namespace bv {

class URLOpener {
 public:
  virtual ~URLOpener() = default;
  // True when the URL was handed to its application.
  virtual bool openURL(const std::string& url) = 0;
};

// Runs `xdg-open URL` from an argument vector (never through a shell);
// success is exit status 0.
class XdgOpenURLOpener final : public URLOpener {
 public:
  explicit XdgOpenURLOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  bool openURL(const std::string& url) override;

 private:
  std::string program_;
};

// Keeps the URLs it is asked to open; can be told to refuse.
class RecordingURLOpener final : public URLOpener {
 public:
  bool openURL(const std::string& url) override {
    MutexLock lock(mu_);
    urls_.push_back(url);
    return !refuse_;
  }
  void setRefuse(bool refuse) {
    MutexLock lock(mu_);
    refuse_ = refuse;
  }
  std::vector<std::string> urls() const {
    MutexLock lock(mu_);
    return urls_;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> urls_ GUARDED_BY(mu_);
  bool refuse_ GUARDED_BY(mu_) = false;
};

}  // namespace bv
