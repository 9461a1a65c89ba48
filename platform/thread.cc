#include "platform/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace bv {
namespace {

thread_local std::string tCurrentName;

bool isFirstThread() {
  return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

}  // namespace

int niceValueFor(QualityOfService qos) {
  switch (qos) {
    case QualityOfService::kBackground:
      return 10;
    case QualityOfService::kUtility:
      return 5;
    case QualityOfService::kDefault:
    case QualityOfService::kUserInitiated:
    case QualityOfService::kUserInteractive:
      return 0;
  }
  return 0;
}

void setCurrentThreadName(std::string_view name) {
  tCurrentName = std::string(name);
  // The first thread's kernel name is the process's (/proc/PID/comm), which
  // pgrep, killall, top and session process lists go by: it keeps the
  // program's name, and the name given is for log lines only.
  if (isFirstThread()) {
    return;
  }
  const std::string kernelName(name.substr(0, 15));
  pthread_setname_np(pthread_self(), kernelName.c_str());
}

void setCurrentThreadQualityOfService(QualityOfService qos) {
  // Raising a nice value is always allowed; lowering it back is not without
  // privileges, which only matters for pool threads that are reused for
  // another class, and those never are.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  (void)setpriority(PRIO_PROCESS, tid, niceValueFor(qos));
}

std::string currentThreadName() {
  if (!tCurrentName.empty()) {
    return tCurrentName;
  }
  if (isFirstThread()) {
    return "main";
  }
  return "thread-" + std::to_string(static_cast<long>(syscall(SYS_gettid)));
}

Thread::Thread(Body body) : body_(std::move(body)) {}

Thread::~Thread() {
  {
    MutexLock lock(mu_);
    if (detached_) {
      return;
    }
  }
  stop_.request_stop();
  std::thread thread;
  {
    MutexLock lock(mu_);
    thread = std::move(thread_);
  }
  if (!thread.joinable()) {
    return;
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    // The last owner let go on the thread itself: it cannot wait for itself.
    // The body only returns from here on, touching nothing of this object.
    thread.detach();
  } else {
    thread.join();
  }
}

void Thread::setName(std::string name) {
  MutexLock lock(mu_);
  name_ = std::move(name);
}

void Thread::setQualityOfService(QualityOfService qos) {
  MutexLock lock(mu_);
  qos_ = qos;
}

std::string Thread::name() const {
  MutexLock lock(mu_);
  return name_;
}

QualityOfService Thread::qualityOfService() const {
  MutexLock lock(mu_);
  return qos_;
}

void Thread::start() {
  MutexLock lock(mu_);
  if (state_->started.exchange(true)) {
    return;
  }
  // The body owns copies of all it needs, so that it may outlive this object
  // when the object is destroyed on the thread itself.
  thread_ = std::thread([body = std::move(body_), name = name_, qos = qos_,
                         token = stop_.get_token(), state = state_]() mutable {
    if (!name.empty()) {
      setCurrentThreadName(name);
    }
    setCurrentThreadQualityOfService(qos);
    body(token);
    body = nullptr;  // release what the body holds before saying finished
    state->finished.store(true);
  });
}

void Thread::detach() {
  MutexLock lock(mu_);
  if (thread_.joinable()) {
    thread_.detach();
    detached_ = true;
  }
}

void Thread::cancel() {
  cancelRequests_.fetch_add(1);
  stop_.request_stop();
}

bool Thread::isCancelled() const {
  return stop_.stop_requested();
}

bool Thread::isExecuting() const {
  return state_->started.load() && !state_->finished.load();
}

bool Thread::isFinished() const {
  return state_->finished.load();
}

}  // namespace bv
