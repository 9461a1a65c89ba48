/*
 * Gathers badge changes from whichever thread sets them and passes them to the sink in one
 * main-queue task per burst; images, directories and the selection go into the host state instead.
 * A change set inside answerFor() on the same thread carries that call's client, which is how an
 * answer to one client is told from news for the others.
 */
#include "finderd/daemon_host.h"

namespace bv::finderd {
namespace {

// The client a host answers on this thread, within answerFor().
struct Answering {
  const DaemonHost* host;
  const std::string* client;
};
thread_local const Answering* tAnswering = nullptr;

}  // namespace

DaemonHost::DaemonHost(std::shared_ptr<MainQueue> mainQueue) : mainQueue_(std::move(mainQueue)) {}

void DaemonHost::setSink(std::shared_ptr<DaemonHostSink> sink) {
  sink_ = std::move(sink);
}

void DaemonHost::setBadgeImage(std::shared_ptr<const Image> image,
                               const std::string& label,
                               const std::string& identifier) {
  state_.setBadgeImage(std::move(image), label, identifier);
}

void DaemonHost::setDirectoryURLs(const std::set<FileURL>& urls) {
  if (state_.setDirectories(urls) && sink_) {
    sink_->directoriesChanged();
  }
}

void DaemonHost::setBadgeIdentifier(const std::string& identifier, const FileURL& url) {
  BadgeChange change;
  change.path = url.path();
  change.identifier = identifier;
  // The host is compared too: an answerFor() of another host on this thread does not tag this
  // one's changes.
  if (tAnswering != nullptr && tAnswering->host == this) {
    change.client = *tAnswering->client;
  }
  {
    MutexLock lock(mu_);
    pending_.push_back(std::move(change));
    if (flushQueued_) {
      return;
    }
    flushQueued_ = true;
  }
  // Weakly: a hand-over still queued when the host ends has nobody to go to.
  mainQueue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->flushBadgeChanges();
    }
  });
}

void DaemonHost::flushBadgeChanges() {
  std::vector<BadgeChange> changes;
  {
    MutexLock lock(mu_);
    changes.swap(pending_);
    // Lowered in the same locked step that empties the list: a change that comes later finds it
    // down and queues a hand-over of its own, so none is left behind.
    flushQueued_ = false;
  }
  if (sink_ && !changes.empty()) {
    sink_->badgesChanged(std::move(changes));
  }
}

std::optional<std::vector<FileURL>> DaemonHost::selectedItemURLs() {
  return state_.selection();
}

void DaemonHost::answerFor(const std::string& client, const std::function<void()>& call) {
  const Answering answering{this, &client};
  // Put back afterwards, so an answerFor() within another returns to the outer call's client.
  const Answering* outer = tAnswering;
  tAnswering = &answering;
  call();
  tAnswering = outer;
}

void DaemonHost::withSelection(std::vector<FileURL> selection,
                               std::optional<FileURL> targeted,
                               const std::function<void()>& call) {
  state_.setSelection(std::move(selection));
  targeted_ = std::move(targeted);
  call();
  state_.setSelection(std::nullopt);
  targeted_.reset();
}

}  // namespace bv::finderd
