// Opening a URL with the application registered for its scheme.
//
// Threading: any thread; openURL blocks until the opener has answered.
#pragma once

#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/xdg_scheme_handlers.h"

namespace bv {

// What became of a URL to open.
enum class OpenResult {
  kOpened,     // handed to the application registered for its scheme
  kNoHandler,  // no application is registered for its scheme: nothing ran
  kFailed,     // an application is registered, but the hand-off failed
};

class URLOpener {
 public:
  virtual ~URLOpener() = default;
  virtual OpenResult openURL(const std::string& url) = 0;
};

// Asks the XDG MIME associations (SchemeHandlerLookup) whether an
// application is registered for the URL's scheme, and only then runs
// `xdg-open URL` from an argument vector (never through a shell); opened is
// exit status 0. Asking first keeps xdg-open from falling through to a web
// browser for a scheme nobody handles.
class XdgOpenURLOpener final : public URLOpener {
 public:
  explicit XdgOpenURLOpener(std::string program = "xdg-open", SchemeHandlerLookup lookup = {})
      : program_(std::move(program)), lookup_(std::move(lookup)) {}
  OpenResult openURL(const std::string& url) override;

 private:
  std::string program_;
  SchemeHandlerLookup lookup_;
};

// Keeps the URLs it is asked to open; can be told to refuse (failed) or to
// have no handler (which keeps nothing: nothing would have run).
class RecordingURLOpener final : public URLOpener {
 public:
  OpenResult openURL(const std::string& url) override {
    MutexLock lock(mu_);
    if (noHandler_) {
      return OpenResult::kNoHandler;
    }
    urls_.push_back(url);
    return refuse_ ? OpenResult::kFailed : OpenResult::kOpened;
  }
  void setRefuse(bool refuse) {
    MutexLock lock(mu_);
    refuse_ = refuse;
  }
  void setNoHandler(bool noHandler) {
    MutexLock lock(mu_);
    noHandler_ = noHandler;
  }
  std::vector<std::string> urls() const {
    MutexLock lock(mu_);
    return urls_;
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> urls_ GUARDED_BY(mu_);
  bool refuse_ GUARDED_BY(mu_) = false;
  bool noHandler_ GUARDED_BY(mu_) = false;
};

}  // namespace bv
