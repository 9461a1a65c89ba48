/*
 * Builds and takes apart file URLs purely as text, without checking that a path exists. Making and
 * appending share one rule: trailing slashes are trimmed, except the root's own, and the directory
 * flag is kept beside the path. absoluteString() puts the slash back from that flag. The working
 * directory is read only for a relative path.
 */
#include "platform/file_url.h"

#include <unistd.h>

#include <climits>

namespace bv {
namespace {

// Stops at one character so that the root survives: "//" becomes "/", not an empty path.
void trimTrailingSlashes(std::string& path) {
  while (path.size() > 1 && path.back() == '/') {
    path.pop_back();
  }
}

std::string workingDirectory() {
  char buffer[PATH_MAX];
  if (getcwd(buffer, sizeof buffer) == nullptr) {
    return "/";
  }
  return buffer;
}

}  // namespace

FileURL FileURL::fileURLWithPath(std::string_view path, bool isDirectory) {
  std::string absolute;
  // An empty path counts as relative and so names the working directory itself.
  if (path.empty() || path.front() != '/') {
    absolute = workingDirectory();
    if (absolute.back() != '/') {
      absolute += '/';
    }
  }
  absolute += path;
  trimTrailingSlashes(absolute);
  return FileURL(std::move(absolute), isDirectory);
}

std::string percentEncode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Unsigned, so that a byte such as 0xC3 indexes kHex with 12 and 3 rather than with a negative
    // number.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~';
    if (unreserved || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string FileURL::absoluteString() const {
  std::string text = "file://" + percentEncode(path_, "/!$&'()*+,;=:@");
  if (isDirectory_ && path_ != "/") {
    text += '/';
  }
  return text;
}

std::string FileURL::lastPathComponent() const {
  if (path_ == "/" || path_.empty()) {
    return path_;
  }
  const size_t slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

FileURL FileURL::appendingPathComponent(std::string_view component, bool isDirectory) const {
  FileURL url;
  // One allocation of the final size, not a copy that then grows.
  url.path_.reserve(path_.size() + 1 + component.size());
  url.assignAppendingPathComponent(*this, component, isDirectory);
  return url;
}

void FileURL::assignAppendingPathComponent(const FileURL& base,
                                           std::string_view component,
                                           bool isDirectory) {
  if (&base != this) {
    path_.assign(base.path_);
  }
  // Appending "a" to "/" gives "/a", not "//a"; an empty base gains the slash too.
  if (path_.empty() || path_.back() != '/') {
    path_ += '/';
  }
  path_ += component;
  trimTrailingSlashes(path_);
  isDirectory_ = isDirectory;
}

FileURL FileURL::deletingLastPathComponent() const {
  if (path_ == "/" || path_.empty()) {
    return FileURL(path_.empty() ? "/" : path_, true);
  }
  const size_t slash = path_.rfind('/');
  // For "/a" the slash is at 0, and cutting there would leave an empty path.
  if (slash == std::string::npos || slash == 0) {
    return FileURL("/", true);
  }
  return FileURL(path_.substr(0, slash), true);
}

bool pathIsOnVolume(std::string_view path, std::string_view root) {
  if (root.empty() || path.size() < root.size() || path.substr(0, root.size()) != root) {
    return false;
  }
  if (path.size() == root.size() || root.back() == '/') {
    return true;
  }
  // Keeps "/Volumes/AB" off the volume "/Volumes/A": the character at index 10 is "B", not a
  // slash.
  return path[root.size()] == '/';
}

}  // namespace bv
