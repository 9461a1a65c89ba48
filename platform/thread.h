// Named threads with a quality-of-service class and cooperative cancellation.
//
// A Thread is made, named, given its class and then started, in that order,
// as a thread object of the system log's platform is. Its body receives the
// stop token that cancel() requests.
//
// Threading: every member may be called from any thread. Destroying a Thread
// requests cancellation; from any other thread it then waits for the body to
// return, from the thread itself it lets the body finish on its own. Bodies
// must therefore check their stop token at least at every wait.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "platform/mutex.h"

namespace bv {

// Classes of work, with the numeric values of the platform they stand for.
enum class QualityOfService : int {
  kBackground = 9,
  kUtility = 17,
  kDefault = 21,
  kUserInitiated = 25,
  kUserInteractive = 33,
};

// The nice value a class maps to: background 10, utility 5, the rest 0.
int niceValueFor(QualityOfService qos);

// Names and prioritises the calling thread. The kernel keeps 15 bytes of the
// name; the full name is kept for log lines. The process's first thread
// keeps its kernel name, the program's, which is the process's name: there
// the name is for log lines only.
void setCurrentThreadName(std::string_view name);
void setCurrentThreadQualityOfService(QualityOfService qos);
// The full name set above; "main" for the process's first thread and
// "thread-<tid>" for threads nobody named.
std::string currentThreadName();

class Thread {
 public:
  using Body = std::function<void(std::stop_token)>;

  explicit Thread(Body body);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Before start() only.
  void setName(std::string name);
  void setQualityOfService(QualityOfService qos);
  std::string name() const;
  QualityOfService qualityOfService() const;

  // Starts the body once; later calls do nothing.
  void start();
  // Requests cancellation; the body sees it through its stop token.
  void cancel();
  // Lets the started body run on by itself: destroying this object then
  // neither stops nor waits for it. For threads that end on their own.
  void detach();

  bool isCancelled() const;
  bool isExecuting() const;
  bool isFinished() const;
  // How many times cancel() was called; lets tests see that nobody asked.
  int cancelRequestCount() const { return cancelRequests_.load(); }

 private:
  struct State {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
  };

  mutable Mutex mu_;
  Body body_ GUARDED_BY(mu_);
  std::string name_ GUARDED_BY(mu_);
  QualityOfService qos_ GUARDED_BY(mu_) = QualityOfService::kDefault;
  std::stop_source stop_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::atomic<int> cancelRequests_{0};
  std::thread thread_ GUARDED_BY(mu_);
  bool detached_ GUARDED_BY(mu_) = false;
};

}  // namespace bv
