// The thread that owns the service's connection to the session bus, in a
// descriptor table of its own.
//
// Why a table of its own: a thread left waiting in a filesystem that stopped
// answering (a FUSE daemon stopped, a network volume that stalls) cannot be
// taken out of that wait, not even by SIGKILL, and while it waits it keeps
// the descriptor table it shares alive, with every descriptor in it. Were
// the connection's socket in the table of the threads that read volumes, a
// killed service would keep its bus name until that filesystem answered,
// and no new service could start meanwhile. This thread copies the
// process's table as it starts (unshare(CLONE_FILES): a copy closes
// nothing, so nothing waits; closing copies would flush any file of a
// volume among them, and a stopped volume's flush never returns) and opens
// the connection in its copy, which no other thread shares. When the
// process is killed this thread ends with the rest, its table goes, and
// the bus sees the connection close at once.
//
// What follows for the owner:
// - begin() runs before anything of a volume is opened (before the
//   extension starts): the copy then holds no descriptor of a volume.
// - A descriptor that this thread uses and another thread made (the main
//   queue's wake descriptor, the run loop's, standard error, wakeFd())
//   exists before begin(): it is in the copy, naming the same open file.
//   One that another thread opens later is not in this table, so this
//   thread never runs code that uses such a descriptor (the extension's).
// - A thread started from this thread shares its table: it starts none
//   that could wait in a volume, and submits no task to a worker pool
//   (whose threads start where work is submitted).
// - The two tables keep their descriptor numbers apart: before the copy the
//   owner's table takes kReservedDescriptors numbers (/dev/null), which the
//   bus thread frees in its copy, so that what it opens (the socket) gets
//   numbers the other table holds until the thread has ended. Nothing then
//   sees one number name two files at once (ThreadSanitizer, which models
//   descriptors by number for the whole process, would take the close of
//   the socket for a race with a feed reader's read of the same number).
// Where the table cannot be copied (no memory), the thread shares the
// process's, as any thread does: the service works, only a kill while a
// volume is stopped keeps the name until it answers.
//
// Threading: begin(), run() and join() on the owner's thread; run() only
// before loop() took the thread. Tasks and the loop's body run on the bus
// thread. mu_ guards the task hand-over.
#pragma once

#include <systemd/sd-bus.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace bv::finderd {

class BusThread {
 public:
  // Starts the thread named `name` and returns once its descriptor table is
  // its own; the thread then opens the connection (sd_bus_open_user), which
  // the bus authenticates while the owner goes on. Null when no thread or no
  // eventfd could be made.
  static std::unique_ptr<BusThread> begin(const std::string& name);
  // join().
  ~BusThread();
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;

  // Runs `task` on the thread with the connection (null when none could be
  // opened; `openError` is then the negative errno of the open) and returns
  // once it ran: true. False, running nothing, once loop() took the thread
  // or join() ended it.
  bool run(const std::function<void(sd_bus* bus, int openError)>& task) EXCLUDES(mu_);
  // Gives the thread to `body`; the thread ends when it returns. Once.
  void loop(std::function<void(sd_bus* bus)> body) EXCLUDES(mu_);
  // Ends the thread, once loop()'s body returned if it was given one, and
  // waits for it. The thread takes no task after it.
  void join() EXCLUDES(mu_);

  // An eventfd made before the table was copied: the same file in both
  // tables, so any thread may write it to wake the bus thread's poll.
  int wakeFd() const { return wakeFd_; }
  // Whether the thread's table is its own (see above).
  bool ownTable() const { return ownTable_; }

 private:
  explicit BusThread(int wakeFd);
  void serve(const std::string& name) EXCLUDES(mu_);

  static constexpr int kReservedDescriptors = 8;

  const int wakeFd_;
  // The numbers the owner's table holds for the bus thread's descriptors;
  // closed there once the thread has ended.
  std::vector<int> reserved_;
  bool ownTable_ = false;  // written before begin() returns, read-only after
  Mutex mu_;
  std::condition_variable_any cv_;
  bool copied_ GUARDED_BY(mu_) = false;
  // The one task handed over and not yet run, whether it ran, and the loop.
  std::function<void(sd_bus*, int)> task_ GUARDED_BY(mu_);
  uint64_t given_ GUARDED_BY(mu_) = 0;
  uint64_t ran_ GUARDED_BY(mu_) = 0;
  std::function<void(sd_bus*)> loop_ GUARDED_BY(mu_);
  bool looping_ GUARDED_BY(mu_) = false;  // loop() was called
  bool ending_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace bv::finderd
