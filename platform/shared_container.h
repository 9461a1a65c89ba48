// The directory an app group shares between its programs:
// $XDG_DATA_HOME/<group>/, else $HOME/.local/share/<group>/, made with mode
// 0700 on first use. None when neither variable is set, or the directory
// cannot be made.
//
// Threading: any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace bv {

class SharedContainer {
 public:
  virtual ~SharedContainer() = default;
  // The container's absolute path (no trailing "/"), or nullopt.
  virtual std::optional<std::string> containerPathForGroup(const std::string& groupIdentifier) = 0;
};

class XdgSharedContainer final : public SharedContainer {
 public:
  using Getenv = std::function<const char*(const char*)>;
  explicit XdgSharedContainer(Getenv getenv = nullptr);
  std::optional<std::string> containerPathForGroup(const std::string& groupIdentifier) override;

 private:
  Getenv getenv_;
};

// A container at a fixed path (or none); for tests.
class FixedSharedContainer final : public SharedContainer {
 public:
  explicit FixedSharedContainer(std::optional<std::string> path) : path_(std::move(path)) {}
  std::optional<std::string> containerPathForGroup(const std::string&) override { return path_; }

 private:
  std::optional<std::string> path_;
};

// Makes `path` and its missing parents with `mode`; true when it is a
// directory afterwards.
bool makeDirectories(const std::string& path, unsigned mode);

}  // namespace bv
