// A file URL: an absolute path, and whether it names a directory.
//
// Two URLs are equal when their text is equal: the same path and the same
// directory flag ("file:///a/" and "file:///a" differ, as they do for the
// platform's URLs). Paths are kept as given, minus trailing slashes; relative
// paths are made absolute against the working directory when the URL is made.
//
// Threading: an immutable value; share freely.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace bv {

class FileURL {
 public:
  FileURL() = default;
  static FileURL fileURLWithPath(std::string_view path, bool isDirectory = false);

  const std::string& path() const { return path_; }
  bool hasDirectoryPath() const { return isDirectory_; }
  bool empty() const { return path_.empty(); }

  // "file://" and the percent-encoded path, with a trailing "/" for a
  // directory.
  std::string absoluteString() const;
  // The last path component; "/" for the root.
  std::string lastPathComponent() const;
  // The path with `component` appended as it is (it may hold "/").
  FileURL appendingPathComponent(std::string_view component, bool isDirectory = false) const;
  // Makes this URL base.appendingPathComponent(component, isDirectory) in
  // the storage it already holds, so that a loop handing out one URL at a
  // time allocates only for a path longer than all before it. `component`
  // must not view this URL's own path.
  void assignAppendingPathComponent(const FileURL& base,
                                    std::string_view component,
                                    bool isDirectory = false);
  // The parent directory, as a directory URL; the root stays the root.
  FileURL deletingLastPathComponent() const;

  friend bool operator==(const FileURL& a, const FileURL& b) {
    return a.isDirectory_ == b.isDirectory_ && a.path_ == b.path_;
  }
  friend bool operator<(const FileURL& a, const FileURL& b) {
    return a.path_ != b.path_ ? a.path_ < b.path_ : a.isDirectory_ < b.isDirectory_;
  }

 private:
  FileURL(std::string path, bool isDirectory) : path_(std::move(path)), isDirectory_(isDirectory) {}

  std::string path_;
  bool isDirectory_ = false;
};

// Whether `path` lies on the volume whose root is `root`: it is the root or
// continues it after a "/". The root "/" holds every absolute path.
bool pathIsOnVolume(std::string_view path, std::string_view root);

// Percent-encodes bytes outside the unreserved set and `keep`.
std::string percentEncode(std::string_view text, std::string_view keep);

}  // namespace bv

// Not noexcept on purpose: a hash that may throw is one libstdc++'s hash
// tables keep in each node, as they do for std::string, so that growing a
// set, walking a bucket or copying a set never hashes a path again. The
// order in which a set lists its URLs is the same either way.
template <>
struct std::hash<bv::FileURL> {
  size_t operator()(const bv::FileURL& url) const {
    return std::hash<std::string>()(url.path()) ^ (url.hasDirectoryPath() ? 0x9e3779b9u : 0u);
  }
};
