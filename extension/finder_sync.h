// The base of a file-manager extension object: the callbacks the host makes
// and the menu actions it invokes. A derived class answers what it supports;
// the base answers the rest by doing nothing.
//
// Threading: the host calls every callback and action on its own thread, one
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "extension/finder_host.h"
#include "platform/menu.h"

namespace bv {

// Which of the host's menus is being built.
enum class MenuKind : uint64_t {
  kContextualMenuForItems = 0,
  kContextualMenuForContainer = 1,
  kContextualMenuForSidebar = 2,
  kToolbarItemMenu = 3,
};

// What a menu needs to know of the selected items from their paths alone,
// gathered by FinderSync::surveySelection a slice at a time.
struct SelectionSurvey {
  size_t surveyed = 0;           // items surveyed so far
  bool onProductVolumes = true;  // every item surveyed lies on a product volume
};

class FinderSync : public MenuTarget {
 public:
  ~FinderSync() override = default;

  virtual void beginObservingDirectoryAtURL(const FileURL& url) { (void)url; }
  virtual void endObservingDirectoryAtURL(const FileURL& url) { (void)url; }
  virtual void requestBadgeIdentifierForURL(const FileURL& url) { (void)url; }
  // The badges of many items at once, as one request each would set them.
  virtual void requestBadgeIdentifiersForURLs(const std::vector<FileURL>& urls) {
    for (const FileURL& url : urls) {
      requestBadgeIdentifierForURL(url);
    }
  }
  // requestBadgeIdentifiersForURLs in two steps, for a host that hands the
  // next batch over before it answers this one: beginBadgeRequest takes the
  // items (and may start reading them elsewhere; it touches no file itself);
  // finishBadgeRequest, called once for each, later and on the same thread,
  // sets their badges as requestBadgeIdentifiersForURLs would. The base
  // keeps the items and requests them in finishBadgeRequest.
  class BadgeRequest {
   public:
    virtual ~BadgeRequest() = default;
    std::vector<FileURL> urls;
  };
  virtual std::unique_ptr<BadgeRequest> beginBadgeRequest(std::vector<FileURL> urls) {
    auto request = std::make_unique<BadgeRequest>();
    request->urls = std::move(urls);
    return request;
  }
  virtual void finishBadgeRequest(std::unique_ptr<BadgeRequest> request) {
    requestBadgeIdentifiersForURLs(request->urls);
  }
  virtual Menu menuForMenuKind(MenuKind kind) {
    (void)kind;
    return {};
  }
  // A menu in steps, for a host that serves other callers between them:
  // surveySelection adds `items` (the selection's next ones, in order) to
  // `survey` without touching any file, so that a large selection can be
  // surveyed a slice per turn; menuForSurveyedSelection then builds the menu
  // of the host's current selection, whose every item `survey` covers, as
  // menuForMenuKind would.
  virtual void surveySelection(std::span<const FileURL> items, SelectionSurvey* survey) const {
    survey->surveyed += items.size();
  }
  virtual Menu menuForSurveyedSelection(MenuKind kind, const SelectionSurvey& survey) {
    (void)survey;
    return menuForMenuKind(kind);
  }

  bool performMenuAction(std::string_view action, const MenuItem& sender) override {
    (void)action;
    (void)sender;
    return false;
  }
  // The host is about to unmount the volume whose root is `volume`: the
  // extension lets go of what it holds open there, for a while (a volume
  // that stays mounted is taken up again). `done(released)` runs once, on
  // any thread, when nothing of the extension holds the volume any more
  // (true), or when it has waited for that in vain (false). The base holds
  // nothing: done(true) at once. Unlike the other callbacks, any thread:
  // the unmount waits, so it must not wait behind the host's queue.
  virtual void releaseVolumeAtURL(const FileURL& volume, std::function<void(bool released)> done) {
    (void)volume;
    done(true);
  }
  // Whether `action` is one of the actions this extension performs (for some
  // selection), without performing it.
  virtual bool hasMenuAction(std::string_view action) const {
    (void)action;
    return false;
  }

 protected:
  FinderSync() = default;

  // The base initialisation: binds the object to its host controller. Yields
  // nothing (false) when there is no host to bind to.
  bool initBase(std::shared_ptr<FinderHost> host) {
    host_ = std::move(host);
    return host_ != nullptr;
  }
  // The shared controller of the host.
  FinderHost& defaultController() const { return *host_; }

 private:
  std::shared_ptr<FinderHost> host_;
};

}  // namespace bv
