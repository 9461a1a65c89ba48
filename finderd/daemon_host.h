// The host side of bv-finderd: what the extension tells the file managers
// goes out through a sink (the bus service); what a file manager asks for
// comes in on the main thread with the caller's selection.
//
// Badge changes are gathered and handed to the sink once per turn of the
// main loop: the first change after a hand-over queues one hand-over task
// on the main queue, which runs after the tasks already queued (a burst of
// feed events ends in a handful of hand-overs, not one per event). The host
// keeps no badge of its own: a file manager keeps the badges of what it
// shows.
//
// Threading: setBadgeIdentifier may be called from any thread; mu_ guards
// the gathered changes. Every other FinderHost call, withSelection,
// answerFor and setSink run on the main thread (the host's thread). The sink
// is called on the main thread, without mu_ held.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extension/finder_host.h"
#include "extension/host_state.h"
#include "platform/dispatch.h"
#include "platform/mutex.h"

namespace bv::finderd {

struct BadgeChange {
  std::string path;
  std::string identifier;  // "" removes the badge
  // The client whose badge request this answers (set within answerFor());
  // "" for every other change (feeds, the monitor, pinning).
  std::string client;
};

// Where the host sends what the extension set. Main thread.
class DaemonHostSink {
 public:
  virtual ~DaemonHostSink() = default;
  virtual void badgesChanged(std::vector<BadgeChange> changes) = 0;
  virtual void directoriesChanged() = 0;
};

class DaemonHost final : public FinderHost, public std::enable_shared_from_this<DaemonHost> {
 public:
  explicit DaemonHost(std::shared_ptr<MainQueue> mainQueue);

  // Changes set before a sink exists, or while there is none, are dropped:
  // nobody could have asked for them.
  void setSink(std::shared_ptr<DaemonHostSink> sink);

  void setBadgeImage(std::shared_ptr<const Image> image,
                     const std::string& label,
                     const std::string& identifier) override;
  void setDirectoryURLs(const std::set<FileURL>& urls) override;
  void setBadgeIdentifier(const std::string& identifier, const FileURL& url) override EXCLUDES(mu_);
  std::optional<std::vector<FileURL>> selectedItemURLs() override;

  // Runs `call` with the selection and the targeted item a caller sent; the
  // host answers them during the call and had none before and after.
  void withSelection(std::vector<FileURL> selection,
                     std::optional<FileURL> targeted,
                     const std::function<void()>& call);
  // Runs `call`, in which the extension answers badge requests of `client`:
  // the badges it sets during the call on this thread are that client's
  // answers (BadgeChange::client). Badges set meanwhile on other threads are
  // not.
  void answerFor(const std::string& client, const std::function<void()>& call);
  // The item the caller's menu was opened on; main thread, during a call.
  std::optional<FileURL> targetedURL() const { return targeted_; }

  const HostState& state() const { return state_; }

 private:
  // Hands the gathered changes to the sink. Main queue.
  void flushBadgeChanges() EXCLUDES(mu_);

  const std::shared_ptr<MainQueue> mainQueue_;
  HostState state_;
  std::shared_ptr<DaemonHostSink> sink_;  // main thread
  std::optional<FileURL> targeted_;       // main thread

  Mutex mu_;
  std::vector<BadgeChange> pending_ GUARDED_BY(mu_);
  bool flushQueued_ GUARDED_BY(mu_) = false;
};

}  // namespace bv::finderd
