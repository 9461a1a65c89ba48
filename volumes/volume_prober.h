// Asking mounted volumes questions without waiting on one that has stopped
// answering.
//
// A call into a filesystem whose daemon no longer answers (a FUSE process
// stopped or wedged) waits in the kernel, and no thread can be taken out of
// it. So each question runs on a thread of its own and the asker waits for
// the answers only until a deadline; a volume that has not answered by then
// gets no answer this time. Its thread is left to finish on its own, and
// while it has not, that mount point is not asked again: at most one thread
// per mount point is ever stuck. When such a late thread does return, the
// `onLateAnswer` callback of the prober is run on it, so that the owner can
// ask again.
//
// Threading: probe() runs on one thread at a time (the host's thread for the
// extension); the probes run on threads named "volume-probe-<name>". The
// mount points of late probes are kept under a lock of their own, shared
// with those threads; each round keeps its answers under its own lock, which
// a probe thread takes once its probe returns. No thread holds both.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bv {

class VolumeProber {
 public:
  // A question about the volume mounted at `mountPoint`; its answer is the
  // caller's to define. Runs on a probe thread, and may outlive the call of
  // probe() that asked it: it must own what it uses.
  struct Request {
    std::string mountPoint;
    std::function<int()> probe;
  };
  struct Result {
    std::optional<int> answer;  // nullopt: no answer before the deadline
    // No answer, and the first time since this mount point last answered
    // (or was first asked): the time to say so.
    bool newlySilent = false;
  };

  // `onLateAnswer` (may be empty) gets the mount point of a probe that
  // returned after its round had given up on it; it runs on that probe's
  // thread, with no lock held.
  explicit VolumeProber(std::function<void(const std::string&)> onLateAnswer = {});
  ~VolumeProber();
  VolumeProber(const VolumeProber&) = delete;
  VolumeProber& operator=(const VolumeProber&) = delete;

  // Runs every request at once and returns their results in order, once all
  // have answered or `deadline` has passed. A mount point whose earlier
  // probe is still running is not asked: no answer, at once.
  std::vector<Result> probe(std::vector<Request> requests, std::chrono::milliseconds deadline);

 private:
  struct Round;
  struct Late;

  // Shared with the probe threads, which may outlive the prober.
  const std::shared_ptr<Late> late_;
};

}  // namespace bv
