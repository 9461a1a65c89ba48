// The control socket: a Unix stream socket that takes one command per line
// (see control_protocol.h) and answers each with one line.
//
// Threading: one thread serves every connection, one line at a time; the
// handler runs on it. The destructor stops the thread and removes the socket.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace bv::vaultfs {

class ControlServer {
 public:
  using Handler = std::function<std::string(std::string_view line)>;

  ControlServer(std::string path, Handler handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds and starts serving; an empty result, or the reason it failed.
  std::string start();

 private:
  void run();

  const std::string path_;
  const Handler handler_;
  int listener_ = -1;
  int wake_ = -1;  // eventfd: stop
  std::thread thread_;
};

}  // namespace bv::vaultfs
