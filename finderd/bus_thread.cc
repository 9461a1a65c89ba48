#include "finderd/bus_thread.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <exception>
#include <utility>

#include "platform/thread.h"

namespace bv::finderd {

BusThread::BusThread(int wakeFd) : wakeFd_(wakeFd) {}

std::unique_ptr<BusThread> BusThread::begin(const std::string& name) {
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    return nullptr;
  }
  std::unique_ptr<BusThread> made(new BusThread(wake));
  for (int i = 0; i < kReservedDescriptors; ++i) {
    const int placeholder = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (placeholder < 0) {
      break;  // fewer numbers kept apart; nothing else depends on them
    }
    made->reserved_.push_back(placeholder);
  }
  try {
    made->thread_ = std::thread([raw = made.get(), name] { raw->serve(name); });
  } catch (const std::exception&) {
    return nullptr;
  }
  MutexLock lock(made->mu_);
  while (!made->copied_) {
    made->cv_.wait(made->mu_);
  }
  return made;
}

BusThread::~BusThread() {
  join();
  for (const int placeholder : reserved_) {
    close(placeholder);
  }
  close(wakeFd_);
}

void BusThread::serve(const std::string& name) {
  setCurrentThreadName(name);
  const bool own = unshare(CLONE_FILES) == 0;
  if (own) {
    // Copies of /dev/null: closing them waits for nothing.
    for (const int placeholder : reserved_) {
      close(placeholder);
    }
  }
  {
    MutexLock lock(mu_);
    ownTable_ = own;
    copied_ = true;
  }
  cv_.notify_all();
  sd_bus* bus = nullptr;
  int openError = sd_bus_open_user(&bus);
  if (openError < 0) {
    bus = nullptr;
  } else {
    openError = 0;
    // The greeting (authentication, Hello) is finished here, while the
    // owner still makes the extension: the connection moves only while
    // this thread drives it, and left to the first task it waited in the
    // socket until then. Bounded as every call on the bus is (sd-bus's
    // method timeout); a connection that fails here fails the tasks' calls
    // on it in turn, and those say why.
    const char* unique = nullptr;
    (void)sd_bus_get_unique_name(bus, &unique);
  }
  for (;;) {
    std::function<void(sd_bus*, int)> task;
    std::function<void(sd_bus*)> body;
    {
      MutexLock lock(mu_);
      while (!task_ && !loop_ && !ending_) {
        cv_.wait(mu_);
      }
      if (task_) {
        task = std::move(task_);
        task_ = nullptr;
      } else if (loop_) {
        body = std::move(loop_);
        loop_ = nullptr;
      }
    }
    if (task) {
      task(bus, openError);
      {
        MutexLock lock(mu_);
        ++ran_;
      }
      cv_.notify_all();
      continue;
    }
    if (body) {
      body(bus);
    }
    break;
  }
  // The connection's socket is in this thread's table: closed here.
  sd_bus_flush_close_unref(bus);
}

bool BusThread::run(const std::function<void(sd_bus* bus, int openError)>& task) {
  MutexLock lock(mu_);
  if (looping_ || ending_) {
    return false;
  }
  const uint64_t ticket = ++given_;
  task_ = task;
  cv_.notify_all();
  while (ran_ < ticket) {
    cv_.wait(mu_);
  }
  return true;
}

void BusThread::loop(std::function<void(sd_bus* bus)> body) {
  {
    MutexLock lock(mu_);
    loop_ = std::move(body);
    looping_ = true;
  }
  cv_.notify_all();
}

void BusThread::join() {
  {
    MutexLock lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

}  // namespace bv::finderd
