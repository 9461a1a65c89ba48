// Every text of the desktop notices the extension shows, in one place.
//
// The texts are plain text (never markup: the notifier keeps a file name
// such as "<b>.txt" as it is); file names go only into a body, never into a
// summary, which some desktops show in a line of their own.
//
// They are in the process's language (platform/i18n.h: bv-finderd's is
// the session's), each a whole sentence of the catalogue with its counts'
// plural forms.
//
// Threading: pure functions of their arguments and the process's locale;
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/desktop_notifier.h"

namespace bv::notices {

// How many failed items a notice names; the rest it counts.
inline constexpr size_t kNamedFailures = 3;

// Fast Copy To... or Fast Move To... (`actionName` "Fast Copy" or "Fast
// Move") found no application for the hand-off.
DesktopNotice handoffMissing(const std::string& actionName);

// A pinning command to `target` (a status) under way: `done` of `total`.
DesktopNotice pinningProgress(const std::string& target, uint64_t done, uint64_t total);

// What a pinning command's items came to, for its end.
struct PinningOutcome {
  std::string target;
  uint64_t total = 0;
  uint64_t succeeded = 0;
  uint64_t skipped = 0;               // already in the target state
  uint64_t offVolume = 0;             // not on a Brindle Vault volume
  std::vector<std::string> failures;  // "<name>: <description>", the first few
  uint64_t failed = 0;
};
// The end of a command whose progress was shown.
DesktopNotice pinningEnd(const PinningOutcome& outcome);

// Failures of pinning commands that showed no progress: `commands` commands
// (to `target`, or to several targets when "") with `failed` failed items,
// the first few of them `failures`.
DesktopNotice pinningFailures(const std::string& target,
                              uint64_t commands,
                              uint64_t failed,
                              const std::vector<std::string>& failures);

// A count with its digits grouped as the numeric locale groups them
// ("2,000", "2.000"); without a grouping of the locale, "2,000" in English
// and "2000" in another language.
std::string count(uint64_t value);

}  // namespace bv::notices
