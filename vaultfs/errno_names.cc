/*
 * Translates between error numbers and their symbolic names through one table, searched from the
 * top in both directions. Digits bypass the table on the way in, and numbers it lacks come back as
 * digits on the way out.
 */
#include "vaultfs/errno_names.h"

#include <cerrno>
#include <charconv>
#include <string>

namespace bv::vaultfs {
namespace {

struct Named {
  const char* name;
  int value;
};

// The codes a fault is likely to be asked for. ENOTSUP and EOPNOTSUPP are the
// same number on Linux; the first spelling is the one reported.
constexpr Named kNames[] = {
    {"EPERM", EPERM},
    {"ENOENT", ENOENT},
    {"EINTR", EINTR},
    {"EIO", EIO},
    {"ENXIO", ENXIO},
    {"E2BIG", E2BIG},
    {"EBADF", EBADF},
    {"EAGAIN", EAGAIN},
    {"EWOULDBLOCK", EWOULDBLOCK},
    {"ENOMEM", ENOMEM},
    {"EACCES", EACCES},
    {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},
    {"EEXIST", EEXIST},
    {"EXDEV", EXDEV},
    {"ENODEV", ENODEV},
    {"ENOTDIR", ENOTDIR},
    {"EISDIR", EISDIR},
    {"EINVAL", EINVAL},
    {"ENFILE", ENFILE},
    {"EMFILE", EMFILE},
    {"EFBIG", EFBIG},
    {"ENOSPC", ENOSPC},
    {"ESPIPE", ESPIPE},
    {"EROFS", EROFS},
    {"EMLINK", EMLINK},
    {"ERANGE", ERANGE},
    {"EDEADLK", EDEADLK},
    {"ENAMETOOLONG", ENAMETOOLONG},
    {"ENOSYS", ENOSYS},
    {"ENOTEMPTY", ENOTEMPTY},
    {"ELOOP", ELOOP},
    {"ENODATA", ENODATA},
    {"ENOTSUP", ENOTSUP},
    {"EOPNOTSUPP", EOPNOTSUPP},
    {"ENOTCONN", ENOTCONN},
    {"ETIMEDOUT", ETIMEDOUT},
    {"ECONNREFUSED", ECONNREFUSED},
    {"ESTALE", ESTALE},
    {"EDQUOT", EDQUOT},
    {"ECANCELED", ECANCELED},
};

// Folds only ASCII letters, so the result does not depend on the locale.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<int> parseErrno(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  // A leading digit commits to the numeric form. "5x" fails because parsing stops before the end,
  // "4096" fails the range, and a number too big for int fails through `ec`. "-5" does not start
  // with a digit, so it goes to the name search and matches nothing.
  if (text.front() >= '0' && text.front() <= '9') {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > 4095) {
      return std::nullopt;
    }
    return value;
  }
  for (const Named& entry : kNames) {
    if (equalsIgnoringCase(text, entry.name)) {
      return entry.value;
    }
  }
  return std::nullopt;
}

// The first entry with the number wins, so the order of kNames matters: on Linux EAGAIN and
// EWOULDBLOCK are equal, and "EAGAIN" is returned.
std::string errnoName(int error) {
  for (const Named& entry : kNames) {
    if (entry.value == error) {
      return entry.name;
    }
  }
  return std::to_string(error);
}

}  // namespace bv::vaultfs
