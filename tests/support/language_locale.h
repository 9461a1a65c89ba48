// The locale a test of translations runs in, so that gettext reads
// LANGUAGE: gettext ignores LANGUAGE in the "C" locale, and glibc takes
// C.UTF-8 for "C" from 2.41 (Debian 13) but not in 2.36 (Debian 12), where
// C.UTF-8 is every system's. Elsewhere en_US.UTF-8, which scripts/install-deps
// makes where the system has none.
//
// Threading: any thread.
#pragma once

#include <gnu/libc-version.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace bv::testing {

inline const char* languageLocale() {
  int major = 0;
  int minor = 0;
  std::sscanf(gnu_get_libc_version(), "%d.%d", &major, &minor);
  return major == 2 && minor < 41 ? "C.UTF-8" : "en_US.UTF-8";
}

// While it lives, this process speaks `language` (LANGUAGE, in
// languageLocale()); afterwards the "C" locale again, with no LANGUAGE.
// ok(): the locale could be set.
class SpokenLanguage {
 public:
  explicit SpokenLanguage(const char* language)
      : ok_(std::setlocale(LC_ALL, languageLocale()) != nullptr) {
    setenv("LANGUAGE", language, 1);
  }
  ~SpokenLanguage() {
    unsetenv("LANGUAGE");
    std::setlocale(LC_ALL, "C");
  }
  SpokenLanguage(const SpokenLanguage&) = delete;
  SpokenLanguage& operator=(const SpokenLanguage&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

}  // namespace bv::testing
