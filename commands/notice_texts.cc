#include "commands/notice_texts.h"

#include <langinfo.h>

#include <climits>
#include <cstdio>
#include <string_view>

#include "platform/i18n.h"
#include "platform/utf8.h"
#include "status/pinning_states.h"

namespace bv::notices {
namespace {

using i18n::formatted;

// Standard freedesktop icon names, which every icon theme has.
constexpr char kWarningIcon[] = "dialog-warning";
constexpr char kInformationIcon[] = "dialog-information";
// A failure named in a notice is cut to this many bytes (at a character's
// end): a notice is a few lines, not a listing.
constexpr size_t kMaxNamedLength = 80;

constexpr char kHandoffBody[] = BV_N_(
    "No application on this computer takes Brindle Vault's copy and move requests. Install the "
    "Brindle Vault application, then try again.");

// True when the notices speak English: the catalogue of the process's
// language has none of their texts (gettext then answers the English text
// itself), as without one.
bool inEnglish() {
  return BV_TR(kHandoffBody) == kHandoffBody;
}

std::string shortened(const std::string& text) {
  if (text.size() <= kMaxNamedLength) {
    return text;
  }
  size_t end = 0;
  while (end < text.size()) {
    const size_t length = utf8SequenceLength(text, end);
    const size_t step = length == 0 ? 1 : length;
    if (end + step > kMaxNamedLength) {
      break;
    }
    end += step;
  }
  return text.substr(0, end) + "…";
}

// The failed items' lines: the first few, then how many more.
std::string failureLines(uint64_t failed, const std::vector<std::string>& failures) {
  std::string lines;
  size_t named = 0;
  for (const std::string& failure : failures) {
    if (named == kNamedFailures) {
      break;
    }
    lines += "\n" + shortened(failure);
    ++named;
  }
  if (failed > named) {
    const uint64_t more = failed - named;
    // TRANSLATORS: after the names of the first failed items, the count of
    // the others.
    lines += "\n" + formatted(BV_TRN("and %s more", "and %s more", more), count(more).c_str());
  }
  return lines;
}

}  // namespace

std::string count(uint64_t value) {
  std::string digits = std::to_string(value);
  // The numeric locale's grouping (LC_NUMERIC: bv-finderd's is the
  // session's), in UTF-8 as the texts are. A locale without one (C,
  // C.UTF-8) groups an English text's counts with "," and leaves the other
  // languages' as they are rather than guess theirs.
  std::string separator = nl_langinfo(THOUSEP);
  std::string grouping = nl_langinfo(GROUPING);
  if (std::string_view(nl_langinfo(CODESET)) != "UTF-8") {
    separator.clear();
  }
  if (separator.empty() || grouping.empty()) {
    if (!inEnglish()) {
      return digits;
    }
    separator = ",";
    grouping = "\3";
  }
  // Each byte of `grouping` is the size of the next group from the right;
  // the last one repeats, and CHAR_MAX ends the grouping.
  size_t at = digits.size();
  int size = 0;
  for (size_t index = 0;; ++index) {
    if (index < grouping.size()) {
      size = static_cast<unsigned char>(grouping[index]);
    }
    if (size <= 0 || size == CHAR_MAX || at <= static_cast<size_t>(size)) {
      break;
    }
    at -= static_cast<size_t>(size);
    digits.insert(at, separator);
  }
  return digits;
}

DesktopNotice handoffMissing(const std::string& actionName) {
  DesktopNotice notice;
  if (actionName == "Fast Move") {
    notice.summary = BV_TR("Fast Move needs the Brindle Vault application");
  } else {
    notice.summary = BV_TR("Fast Copy needs the Brindle Vault application");
  }
  notice.body = BV_TR(kHandoffBody);
  notice.icon = kWarningIcon;
  return notice;
}

DesktopNotice pinningProgress(const std::string& target, uint64_t done, uint64_t total) {
  DesktopNotice notice;
  const std::string all = count(total);
  if (target == kStatusPinned) {
    notice.summary = formatted(BV_TRN("Pinning %s item", "Pinning %s items", total), all.c_str());
  } else if (target == kStatusUnpinned) {
    notice.summary =
        formatted(BV_TRN("Unpinning %s item", "Unpinning %s items", total), all.c_str());
  } else {
    notice.summary = formatted(
        BV_TRN("Resetting the pinning of %s item", "Resetting the pinning of %s items", total),
        all.c_str());
  }
  notice.body =
      // TRANSLATORS: the progress of a pinning command: how many of all its
      // items are done.
      formatted(BV_TRN("%s of %s done", "%s of %s done", total), count(done).c_str(), all.c_str());
  notice.icon = kInformationIcon;
  notice.progress = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  notice.urgency = NoticeUrgency::kLow;
  return notice;
}

DesktopNotice pinningEnd(const PinningOutcome& outcome) {
  DesktopNotice notice;
  const uint64_t done = outcome.succeeded + outcome.skipped;
  const uint64_t total = outcome.total;
  const std::string all = count(total);
  const std::string part = count(done);
  if (done == total) {
    if (outcome.target == kStatusPinned) {
      notice.summary = formatted(BV_TRN("Pinned %s item", "Pinned %s items", total), all.c_str());
    } else if (outcome.target == kStatusUnpinned) {
      notice.summary =
          formatted(BV_TRN("Unpinned %s item", "Unpinned %s items", total), all.c_str());
    } else {
      notice.summary =
          formatted(BV_TRN("Reset the pinning of %s item", "Reset the pinning of %s items", total),
                    all.c_str());
    }
  } else if (outcome.target == kStatusPinned) {
    // TRANSLATORS: the items that were done, of all the command's items.
    notice.summary = formatted(BV_TRN("Pinned %s of %s item", "Pinned %s of %s items", total),
                               part.c_str(), all.c_str());
  } else if (outcome.target == kStatusUnpinned) {
    notice.summary = formatted(BV_TRN("Unpinned %s of %s item", "Unpinned %s of %s items", total),
                               part.c_str(), all.c_str());
  } else {
    notice.summary = formatted(
        BV_TRN("Reset the pinning of %s of %s item", "Reset the pinning of %s of %s items", total),
        part.c_str(), all.c_str());
  }
  std::string body;
  if (outcome.offVolume > 0) {
    body += formatted(BV_TRN("%s item is not on a Brindle Vault volume.",
                             "%s items are not on a Brindle Vault volume.", outcome.offVolume),
                      count(outcome.offVolume).c_str());
  }
  if (outcome.failed > 0) {
    body += (body.empty() ? "" : "\n") +
            formatted(
                // TRANSLATORS: the names of the first failed items follow, a line each.
                BV_TRN("%s item could not be done:", "%s items could not be done:", outcome.failed),
                count(outcome.failed).c_str()) +
            failureLines(outcome.failed, outcome.failures);
  }
  notice.body = body;
  notice.icon = outcome.failed > 0 ? kWarningIcon : kInformationIcon;
  notice.progress = 100;
  notice.urgency = outcome.failed > 0 ? NoticeUrgency::kNormal : NoticeUrgency::kLow;
  return notice;
}

DesktopNotice pinningFailures(const std::string& target,
                              uint64_t commands,
                              uint64_t failed,
                              const std::vector<std::string>& failures) {
  DesktopNotice notice;
  const std::string n = count(failed);
  if (target.empty()) {
    // TRANSLATORS: failures of several commands that went to different
    // states (pin, unpin, reset).
    notice.summary = formatted(BV_TRN("Could not change the pinning of %s item",
                                      "Could not change the pinning of %s items", failed),
                               n.c_str());
  } else if (target == kStatusPinned) {
    notice.summary =
        formatted(BV_TRN("Could not pin %s item", "Could not pin %s items", failed), n.c_str());
  } else if (target == kStatusUnpinned) {
    notice.summary =
        formatted(BV_TRN("Could not unpin %s item", "Could not unpin %s items", failed), n.c_str());
  } else {
    notice.summary = formatted(BV_TRN("Could not reset the pinning of %s item",
                                      "Could not reset the pinning of %s items", failed),
                               n.c_str());
  }
  notice.body = (commands > 1 ? formatted(
                                    // TRANSLATORS: the failed items of that many commands
                                    // follow, a line each.
                                    BV_TRN("In %s command:", "In %s commands:", commands),
                                    count(commands).c_str())
                              : std::string()) +
                failureLines(failed, failures);
  if (!notice.body.empty() && notice.body.front() == '\n') {
    notice.body.erase(0, 1);
  }
  notice.icon = kWarningIcon;
  return notice;
}

}  // namespace bv::notices
