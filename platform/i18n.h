// The texts a person reads, in their language: the "brindle-vault" gettext
// domain. The English text is its own message id and the default; a text
// the catalogue of the process's language lacks is shown as it is.
//
// Log lines are never translated (their format is read by tools and by the
// people who support the product, in English).
//
//   BV_TR("Pin")    the translation now, in the process's language
//   BV_TRN("%zu item(s) failed", "%zu item(s) failed", n)
//                   the translation for the count n (the language's plural
//                   forms; English: the first text for 1, else the second)
//   BV_N_("Pin")    only marks the text for the catalogue (po/): for a text
//                   that another process translates (the menu's titles,
//                   translated by the file manager's client) or that is
//                   translated where it is used
//
// Only the domain is bound here: neither setlocale() nor textdomain() is
// called, so the plugins that live in a file manager's process leave its
// locale and its own domain alone. A program calls setlocale(LC_ALL, "") in
// its main() before its first BV_TR.
//
// The catalogues: a build with tests reads its build tree's (<build>/locale,
// made by po/CMakeLists.txt) while that folder exists, so that tests see the
// catalogues of the sources they run; an installed program reads the
// installed ones (<prefix>/share/locale/<language>/LC_MESSAGES/).
//
// Threading: any thread (gettext's own lock guards its tables).
#pragma once

// xgettext keywords (po/update-pot): BV_TR, BV_TRN:1,2, BV_N_.
#define BV_TEXT_DOMAIN "brindle-vault"
#define BV_N_(text) text
#define BV_TR(text) ::bv::i18n::translate(text)
#define BV_TRN(one, many, n) ::bv::i18n::translatePlural(one, many, n)

#include <string>

namespace bv::i18n {

// Binds BV_TEXT_DOMAIN to its catalogues' folder, with UTF-8 as the codeset
// of its translations whatever the locale's; once per process (later calls
// return at once). translate() calls it.
void bindTextDomain();

// The translation of `english` in the process's language, or `english`
// itself (also for "" and nullptr). The result lives as long as the process.
// A printf format stays one for the compiler's checks (format_arg).
__attribute__((format_arg(1))) const char* translate(const char* english);

// The translation of `one` / `many` for the count `n`, or `one` (n == 1) or
// `many` itself.
__attribute__((format_arg(1))) __attribute__((format_arg(2))) const char*
translatePlural(const char* one, const char* many, unsigned long n);

// printf into a string, for translated formats: a translation may put the
// values in another order (%2$s), which printf's positional arguments take.
__attribute__((format(printf, 1, 2))) std::string formatted(const char* format, ...);

// The folder the catalogues are read from.
const char* localeDirectory();

}  // namespace bv::i18n
