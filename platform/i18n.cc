/*
 * Looks up texts in one gettext domain, bound on the first lookup, and fills printf formats into
 * strings sized to fit.
 */
#include "platform/i18n.h"

#include <libintl.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>

namespace bv::i18n {

const char* localeDirectory() {
#ifdef BV_BUILD_LOCALE_DIR
  // Checked when the domain is bound, so a build folder that appears later goes unnoticed by
  // lookups.
  struct stat st {};
  if (::stat(BV_BUILD_LOCALE_DIR, &st) == 0 && S_ISDIR(st.st_mode)) {
    return BV_BUILD_LOCALE_DIR;
  }
#endif
  return BV_LOCALE_DIR;
}

void bindTextDomain() {
  // A function-local static: its initialisation runs once, and other
  // threads wait for it.
  static const bool bound = [] {
    ::bindtextdomain(BV_TEXT_DOMAIN, localeDirectory());
    ::bind_textdomain_codeset(BV_TEXT_DOMAIN, "UTF-8");
    return true;
  }();
  (void)bound;
}

const char* translate(const char* english) {
  // dgettext("") answers the catalogue's header.
  if (english == nullptr || english[0] == '\0') {
    return english;
  }
  bindTextDomain();
  return ::dgettext(BV_TEXT_DOMAIN, english);
}

const char* translatePlural(const char* one, const char* many, unsigned long n) {
  bindTextDomain();
  return ::dngettext(BV_TEXT_DOMAIN, one, many, n);
}

std::string formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring pass uses up args, so the writing pass needs its own copy, taken beforehand.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // "%d items" with 12 measures 8; an error measures negative and gives an empty string.
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) {
    // The extra byte is the terminator, which lands on the string's own.
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

}  // namespace bv::i18n
