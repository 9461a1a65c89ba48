// The extension object: the one object the host creates, holding every
// operation of the extension and its five members.
//
// Lifetime. The object is shared (std::shared_ptr). Queued closures hold it
// weakly and do nothing once it is gone. The monitor thread holds it strongly
// for the length of one pass and weakly between passes, so an owner can let it
// go: teardown then cancels the monitor and wakes its sleep, and the thread
// ends without another pass. A pin feed reader holds it strongly while its
// read loop runs; a per-item command task until the task ends.
//
// Threads and locks (see each operation for its own):
// - The host's thread: create(), every host callback, menu action and volume
//   notification. None of them switches threads before touching the object.
// - monitoredDirectories and brindleVaultVolumePaths have no lock: they are
//   only touched on the host's thread.
// - inProgressFiles and monitorPinningStatus are atomic properties: the
//   getters return an owned reference under propertyMu_; the content of
//   inProgressFiles is guarded by the set's own lock.
// - activePinfeedReaders is a plain property; its content is guarded by the
//   set's own lock.
// - No code holds the locks of inProgressFiles and activePinfeedReaders at
//   once, and neither is held across file-system I/O or a host call.
// - linksInProgressMu_ guards the links the monitor finishes on a feed
//   volume; it is taken inside the lock of inProgressFiles (never the other
//   way round), so that a link and its place in the set come and go
//   together.
// - readersMu_ guards the running feed readers' handles and the volumes let
//   go of; it is taken before the lock of activePinfeedReaders (never after
//   it), so that a reader's handle and its volume in the set come and go
//   together.
// - releaseVolumeAtURL runs on any thread: an unmount waits for it, so a
//   host calls it without queueing it behind other work.
// - pinningRunsMu_ guards the list of pinning command runs; it is taken
//   alone, for the length of a list update or copy.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "commands/notice_gate.h"
#include "extension/finder_sync.h"
#include "extension/services.h"
#include "feed/pinfeed_reader_handle.h"
#include "feed/pinfeed_session.h"
#include "platform/file_url.h"
#include "platform/locked_set.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "volumes/volume_prober.h"
#include "volumes/volume_workers.h"

namespace bv {

class PinningRun;
class ResolvedItem;

using URLSet = LockedSet<FileURL>;

// How long a rescan waits for the mounted volumes to answer.
inline constexpr std::chrono::milliseconds kVolumeProbeDeadline{2000};
// How long the host's thread and the monitor wait for a volume's worker to
// finish a job before the volume is taken for silent; and how many items
// one job reads.
inline constexpr std::chrono::milliseconds kVolumeWorkDeadline{200};
inline constexpr size_t kItemsPerVolumeJob = 64;
// The worker that reads items on no product volume the last scan found
// (the monitor's items of a volume that went): not a mount point.
inline constexpr char kElsewhereWorker[] = "(elsewhere)";
// Items answered unknown that are asked again when their volume answers.
inline constexpr size_t kMaxUnansweredItems = 65536;

// A failed status write.
struct PinningError {
  std::string domain;  // always kPOSIXErrorDomain
  int code = 0;        // errno
  std::string description;
};
inline constexpr char kPOSIXErrorDomain[] = "POSIX";

// How long a volume let go of (releaseVolumeAtURL) keeps its feed closed:
// a rescan after that opens it again if the volume is still mounted. An
// unmount that failed (the volume was busy) thus gets its feed back.
inline constexpr std::chrono::seconds kVolumeReleaseGrace{5};
// How long a release waits for the reader to close the feed before it says
// that the volume is still held.
inline constexpr std::chrono::milliseconds kFeedCloseWait{1000};

// What the companion application posts after it mounts or unmounts a volume
// (any sender, any object); each makes the extension scan the volumes again.
inline constexpr char kVolumeMountedNotification[] = "kesto.BrindleVault.volume.mounted";
inline constexpr char kVolumeUnmountedNotification[] = "kesto.BrindleVault.volume.unmounted";

class BrindleVaultFinderSync final : public FinderSync,
                                     public std::enable_shared_from_this<BrindleVaultFinderSync> {
 public:
  // init: creates and initialises the object on the host's thread. Null when
  // the base initialisation yields nothing (no host controller); then nothing
  // was registered, started, scanned or subscribed.
  static std::shared_ptr<BrindleVaultFinderSync> create(ExtensionServices services);

  // dealloc: runs on whichever thread lets go of the last reference. Leaves
  // the notification centre and cancels the monitor thread if it has not
  // finished; it waits for nothing but, when run elsewhere than on the
  // monitor thread, the moment the woken monitor needs to return.
  ~BrindleVaultFinderSync() override;

  BrindleVaultFinderSync(const BrindleVaultFinderSync&) = delete;
  BrindleVaultFinderSync& operator=(const BrindleVaultFinderSync&) = delete;

  // ---- Properties -------------------------------------------------------
  // Nonatomic, host's thread only.
  std::set<FileURL>& monitoredDirectories() { return monitoredDirectories_; }
  void setMonitoredDirectories(std::set<FileURL> value) {
    monitoredDirectories_ = std::move(value);
  }
  std::set<std::string>& brindleVaultVolumePaths() { return brindleVaultVolumePaths_; }
  // Also publishes the roots to the other threads (volumeRootOf).
  void setBrindleVaultVolumePaths(std::set<std::string> value) EXCLUDES(propertyMu_);
  // Atomic; any thread.
  std::shared_ptr<URLSet> inProgressFiles() const EXCLUDES(propertyMu_);
  void setInProgressFiles(std::shared_ptr<URLSet> value) EXCLUDES(propertyMu_);
  std::shared_ptr<Thread> monitorPinningStatus() const EXCLUDES(propertyMu_);
  void setMonitorPinningStatus(std::shared_ptr<Thread> value) EXCLUDES(propertyMu_);
  // Nonatomic: set only by initialisation, before any other thread runs.
  const std::shared_ptr<URLSet>& activePinfeedReaders() const { return activePinfeedReaders_; }
  void setActivePinfeedReaders(std::shared_ptr<URLSet> value) {
    activePinfeedReaders_ = std::move(value);
  }

  const ExtensionServices& services() const { return services_; }

  // ---- Volumes (host's thread) -------------------------------------------
  // Rebuilds the observed directories ("/" and every product volume root),
  // records the volume roots and starts their feed readers.
  void updateMonitoredDirectories();
  // Which of `volumes` are product volumes, as isBrindleVaultMountPoint
  // says, asking the filesystems on probe threads: nullopt for a volume that
  // did not answer within kVolumeProbeDeadline (logged once, by mount point,
  // until it answers again). A volume that answers late has a rescan queued
  // on the main queue.
  std::vector<std::optional<bool>> probeVolumes(const std::vector<MountEntry>& volumes);
  // Lets go of the volume's feed before an unmount: its reader is dropped
  // (the volume counts as one without a feed) and told to close the feed;
  // no rescan opens it again for kVolumeReleaseGrace, and a rescan is
  // queued for the end of the grace. `done(released)` runs once, on the
  // reader's thread, a timer thread or this one: true once the feed is
  // closed (or none was open), false when the reader has not closed it
  // within kFeedCloseWait (a read the filesystem does not end). Any thread.
  void releaseVolumeAtURL(const FileURL& volume, std::function<void(bool released)> done) override;
  // Volume notification callbacks: log, then rescan.
  void volumeMountedFromApp(const Notification& notification);
  void volumeUnmountedFromApp(const Notification& notification);
  void beginObservingDirectoryAtURL(const FileURL& url) override;
  void endObservingDirectoryAtURL(const FileURL& url) override;

  // ---- Status attribute (any thread) -----------------------------------------
  // The item's status as its attribute reads; "invalid" when nothing exists
  // at the path or the value is not UTF-8, "unpinned" when it cannot be read.
  std::string getPinningStatusForURL(const FileURL& url) const;
  // Writes a pinning request ("parent pinned" is written as "reset").
  std::optional<PinningError> setPinningStatusForURL(const FileURL& url,
                                                     const std::string& status) const;
  // The same two for an item held open, which exists: nothing is checked
  // first, and only that item is read or written.
  std::string getPinningStatusOfResolvedItem(const ResolvedItem& item) const;
  std::optional<PinningError> setPinningStatusOfResolvedItem(const ResolvedItem& item,
                                                             const std::string& status) const;
  // The failure of a write whose item could not be reached (`error`: the
  // errno of the stat or open that looked for it).
  static PinningError pinningErrorForUnreachableItem(int error);

  // ---- Badge requests (host's thread) --------------------------------------
  // The items' statuses are read on their volumes' workers, a job per
  // volume and kItemsPerVolumeJob items; the host's thread never touches a
  // volume's files. An item of a silent volume gets no badge; it is asked
  // again when its volume answers. An item whose path leads off its volume
  // (a link to elsewhere) gets none either, and nothing of it is touched.
  void requestBadgeIdentifierForURL(const FileURL& url) override;
  void requestBadgeIdentifiersForURLs(const std::vector<FileURL>& urls) override;
  // The same in two steps: beginBadgeRequest hands the items to their
  // volumes' workers, finishBadgeRequest waits for them (each volume held to
  // its deadline from then on) and sets the badges.
  std::unique_ptr<BadgeRequest> beginBadgeRequest(std::vector<FileURL> urls) override;
  void finishBadgeRequest(std::unique_ptr<BadgeRequest> request) override;

  // ---- Reading items on their volumes (host's thread, monitor thread) ------
  enum class ItemAnswer {
    kStatus,     // `status` holds the item's status
    kOffVolume,  // the item the path leads to is not on its volume
    kUnknown,    // its volume did not answer (or no volume holds the path)
  };
  struct ItemStatus {
    ItemAnswer answer = ItemAnswer::kUnknown;
    std::string status;
    // The path is a link on its volume, answered by the item it leads to.
    bool throughLink = false;
  };
  // Reads each (volume root, path) item as readPinningStatusOnVolume does,
  // on the volume's worker; an item with no root ("") as
  // getPinningStatusForURL does, on the kElsewhereWorker worker. Logs a
  // volume that stops answering, once.
  std::vector<ItemStatus> readStatusesOnVolumes(
      const std::vector<std::pair<std::string, std::string>>& items) EXCLUDES(propertyMu_);
  // readStatusesOnVolumes in two steps, on one thread: the items handed to
  // their workers, then their answers once the workers gave them.
  struct StatusRead {
    struct JobResult {
      std::vector<size_t> indexes;
      std::vector<std::string> paths;
      std::vector<std::optional<std::string>> statuses;
      std::vector<bool> links;  // per path: a link, read through
    };
    size_t count = 0;  // items
    std::vector<std::shared_ptr<JobResult>> results;
    std::optional<VolumeWorkers::Handover> handover;  // none for no job
  };
  StatusRead startReadingStatuses(const std::vector<std::pair<std::string, std::string>>& items)
      EXCLUDES(propertyMu_);
  std::vector<ItemStatus> finishReadingStatuses(StatusRead read);
  // The product volume root that `path` lies on (the longest), as the last
  // scan found them; "" when none. Any thread.
  std::string volumeRootOf(const std::string& path) const EXCLUDES(propertyMu_);

  // ---- Directory tree marking (any thread; badges on the main queue) -------
  // The directory and everything below it, pre-order, links not followed,
  // hidden items included; unreadable items are logged and skipped.
  std::vector<FileURL> allURLsInDirectoryTree(const std::optional<FileURL>& directoryURL) const;
  // Queues the tree's badges in batches of 64; each batch enters
  // inProgressFiles (pinned, parent pinned) or leaves it (other statuses) in
  // the main-queue task that sets its badges, after them.
  void markDirectoryTreeBadges(const FileURL& directoryURL, const std::string& status);

  // ---- Context menu and actions (host's thread) ----------------------------
  // Pin, Unpin and Reset are offered when every selected item's path lies on
  // a product volume (no file is touched for that) and the examined items,
  // read on their volumes' workers by the item each path leads to, are on
  // their volumes and answer; the Fast commands always.
  Menu menuForMenuKind(MenuKind kind) override;
  void surveySelection(std::span<const FileURL> items, SelectionSurvey* survey) const override;
  Menu menuForSurveyedSelection(MenuKind kind, const SelectionSurvey& survey) override;
  bool performMenuAction(std::string_view action, const MenuItem& sender) override;
  bool hasMenuAction(std::string_view action) const override;
  void pinSelectedFiles(const MenuItem* sender);
  void unpinSelectedFiles(const MenuItem* sender);
  void resetPinningForSelectedFiles(const MenuItem* sender);
  void fastCopyToBrindleVault(const MenuItem* sender);
  void fastMoveToBrindleVault(const MenuItem* sender);
  // Writes the selection into a path file and opens the hand-off URL.
  void performActionWithHost(const std::string& host, const std::string& actionName);
  // Starts a pinning command over the selection; returns once submitted.
  // An item whose path, resolved (links followed, ".." taken), leads off
  // every Brindle Vault volume is skipped: nothing of it is read or written.
  // What is written on a volume with a feed is left to the feed, save a
  // selected link: it is badged "in progress" and finished by the monitor,
  // whatever the target.
  void setSelectedFilesPinningStatus(const std::string& targetStatus);
  // Stops every pinning command still running (teardown, host's thread):
  // items whose task has not begun are never written, tasks that began
  // finish. Logs how many items of which command were not done and reports
  // them, with the failures of the command so far, to the companion
  // application. Returns how many items were not done.
  size_t stopPinningCommands() EXCLUDES(pinningRunsMu_);

  // ---- Pinning error report (main queue) -----------------------------------
  void notifyMainAppOfPinningErrors(const std::vector<std::string>& errors,
                                    const std::string& pinning);

  // ---- Pin feed (reader threads; isOnBrindleVaultWithPinFeed any thread) ----
  // Decodes one whole data frame (its length field included) and queues its
  // badge change; false when the frame is malformed and the feed must end.
  // A reader passes its `session`, which gathers the change for the reader
  // to hand over with the rest of its read, bounds the changes it has
  // gathered and handed over (the call may then wait) and remembers what it
  // reported.
  bool processPinfeedFrame(std::string_view frame,
                           const FileURL& volumeURL,
                           pinfeed::PinfeedSession* session = nullptr);
  // Queues the badge change of one feed event on the main queue, or with a
  // `session`, gathers it there. The views need to last only for the call.
  void applyPinningStatusFromPinfeed(std::string_view fileName,
                                     std::optional<std::string_view> state,
                                     const FileURL& volumeURL,
                                     pinfeed::PinfeedSession* session = nullptr);
  // The reader's part of the above: notes the change in `session` and
  // gathers it there, waiting for a place when the reader is at its bound.
  // `frame`, when not empty, is the whole checked frame that carries exactly
  // this name and identifier (as its status), and is gathered as it is.
  void gatherPinfeedBadgeChange(std::string_view fileName,
                                std::string_view identifier,
                                const FileURL& volumeURL,
                                pinfeed::PinfeedSession* session,
                                std::string_view frame = {});
  // Hands the changes `session` gathered for items of `volumeURL` to the
  // main queue, in order: they join the reader's task if one is queued and
  // has not started, else a new task is queued for them. A session serves
  // one volume: the task badges what it takes as items of the `volumeURL`
  // it was queued with.
  void queuePinfeedBadgeChanges(pinfeed::PinfeedSession* session, const FileURL& volumeURL);
  // Sets the badges of `batch`'s changes of items of `volumeURL`, in order.
  // Main queue.
  void setPinfeedBadges(const pinfeed::PinfeedSession::Batch& batch, const FileURL& volumeURL);
  // Opens the volume's feed and starts its reader unless one runs.
  // `mountId` names the mount read (0: unknown). Host's thread; never called
  // twice at once for one volume.
  void startPinfeedReaderForVolume(const FileURL& volumeURL, int mountId = 0);
  // The read loop of one feed; owns and closes `fd`. With a `handle`, it
  // waits for the feed in poll() beside the handle's wake descriptor and
  // ends when told to stop; at its end it leaves the readers only while the
  // handle is still the volume's (a dropped reader leaves nothing).
  void readPinfeedWithFileDescriptor(
      int fd,
      const FileURL& volumeURL,
      const std::shared_ptr<pinfeed::PinfeedReaderHandle>& handle = nullptr);
  // Takes the volume's reader out of the readers and tells it to let go of
  // its feed; its handle, or null when none ran. Any thread.
  std::shared_ptr<pinfeed::PinfeedReaderHandle> dropPinfeedReader(const FileURL& volumeURL)
      EXCLUDES(readersMu_);
  // The handles of the running readers. Any thread.
  std::map<FileURL, std::shared_ptr<pinfeed::PinfeedReaderHandle>> pinfeedReaderHandles() const
      EXCLUDES(readersMu_);
  // Whether `url` lies on a volume whose feed reader runs.
  bool isOnBrindleVaultWithPinFeed(const FileURL& url) const;
  // Whether the feed reports the changes of `url`: it lies on a volume whose
  // feed reader runs, and a frame can name it (pinfeed::feedCanName). An
  // item it does not report is the status monitor's while in progress, as
  // on a volume without a feed. A link is badged by the item it leads to,
  // which the feed names by its own path, never the link's: a link answered
  // "in progress", or written through by a pinning command, is the
  // monitor's on every volume (linksInProgress_). Any thread.
  bool pinFeedReportsChangesOf(const FileURL& url) const;

  // ---- Status monitor (monitor thread) ------------------------------------
  // The monitor thread's body: a pass every five seconds until cancelled.
  static void monitorPinningStatusAndModifyBadges(
      const std::weak_ptr<BrindleVaultFinderSync>& weakSelf,
      const std::shared_ptr<Clock>& clock,
      const std::stop_token& stop);
  // One pass of the monitor: takes the items out of inProgressFiles, reads
  // them, finishes those whose status is final and puts the others back
  // beside whatever was added meanwhile, so that an item entered again
  // during the pass (after its final badge) stays for the next one.
  void monitorPinningStatusPass();

 private:
  explicit BrindleVaultFinderSync(ExtensionServices services);
  // Steps after the object is owned by a shared_ptr; false when the base
  // initialisation yields nothing.
  bool init();

  const Log& log() const { return *services_.log; }

  ExtensionServices services_;
  bool initialized_ = false;  // set by init(); teardown does nothing without it

  mutable Mutex propertyMu_;  // the atomic properties' accessor lock

  // The five members, in declaration order; released in reverse order.
  std::set<FileURL> monitoredDirectories_;
  std::set<std::string> brindleVaultVolumePaths_;
  std::shared_ptr<URLSet> inProgressFiles_ GUARDED_BY(propertyMu_);
  std::shared_ptr<Thread> monitorPinningStatus_ GUARDED_BY(propertyMu_);
  std::shared_ptr<URLSet> activePinfeedReaders_;

  // The links in inProgressFiles that the monitor reads although a feed
  // runs on their volume; each leaves with its place in the set.
  mutable Mutex linksInProgressMu_;
  std::unordered_set<FileURL> linksInProgress_ GUARDED_BY(linksInProgressMu_);

  // The running feed readers by volume (see the lock order above).
  mutable Mutex readersMu_;
  std::map<FileURL, std::shared_ptr<pinfeed::PinfeedReaderHandle>> readerHandles_
      GUARDED_BY(readersMu_);
  // The volumes let go of, by root path, and when their grace ends.
  std::map<std::string, Clock::TimePoint> releasedVolumes_ GUARDED_BY(readersMu_);
  // Requested by the destructor: ends the grace timers' sleeps.
  std::stop_source timersStop_;

  // The pinning command runs started, held weakly: a run ends with its last
  // task and its completion.
  Mutex pinningRunsMu_;
  std::vector<std::weak_ptr<PinningRun>> pinningRuns_ GUARDED_BY(pinningRunsMu_);

  // What the user is told on the desktop (the Fast commands' missing
  // application, pinning commands' progress and failures), within its
  // limits. Made with the object; any thread (it has its own lock).
  NoticeGate notices_;
  // A pinning run's progress notice on the aggregation queue (see
  // kProgressItems).
  void notePinningProgress(PinningRun& run);

  // Asks the mounted volumes on the host's thread's behalf (probeVolumes);
  // made by init(), used on the host's thread only.
  std::unique_ptr<VolumeProber> volumeProber_;

  // Runs `jobs` on the volumes' workers; logs the volumes that became
  // silent. Host's thread or monitor thread.
  VolumeWorkers::Outcome runOnVolumes(std::vector<VolumeWorkers::Job> jobs);
  // The same for jobs handed over before.
  VolumeWorkers::Outcome waitOnVolumes(VolumeWorkers::Handover handover);
  // Logs each volume that became silent, once.
  void logNewlySilent(const VolumeWorkers::Outcome& outcome) const;
  // The items of a badge request begun and not yet finished.
  struct PendingBadges;
  // Sets the badges of `urls[asked[i]]` from `answers[i]`, read for the
  // items (volume root, path) `items[i]`. Host's thread.
  void applyBadgeAnswers(const std::vector<const FileURL*>& asked,
                         const std::vector<std::pair<std::string, std::string>>& items,
                         const std::vector<ItemStatus>& answers);
  // Queues the items answered unknown of `volume` to be asked again. Host's
  // thread.
  void rememberUnanswered(const std::string& volume, const FileURL& url);

  // The product volume roots of the last scan, for threads other than the
  // host's; replaced whole by updateMonitoredDirectories().
  std::shared_ptr<const std::set<std::string>> volumeRoots_ GUARDED_BY(propertyMu_) =
      std::make_shared<const std::set<std::string>>();
  // Where the reads of volumes' items run (see VolumeWorkers); made by
  // init() before the monitor starts, released with the object.
  std::unique_ptr<VolumeWorkers> volumeWorkers_;
  // Host's thread: per volume, the items whose badge went unanswered while
  // it was silent, and how many in all.
  std::map<std::string, std::set<FileURL>> unansweredBadges_;
  size_t unansweredCount_ = 0;
};

}  // namespace bv
