// The locale a test of translations runs in, so that gettext reads
// LANGUAGE: gettext ignores LANGUAGE in the "C" locale, and glibc takes
// C.UTF-8 for "C" from 2.41 (Debian 13) but not in 2.36 (Debian 12), where
// C.UTF-8 is every system's. Elsewhere en_US.UTF-8, which scripts/install-deps
// makes where the system has none.
//
// Threading: any thread.
#pragma once

#include <gnu/libc-version.h>

#include <cstdio>

namespace bv::testing {

inline const char* languageLocale() {
  int major = 0;
  int minor = 0;
  std::sscanf(gnu_get_libc_version(), "%d.%d", &major, &minor);
  return major == 2 && minor < 41 ? "C.UTF-8" : "en_US.UTF-8";
}

}  // namespace bv::testing
