#include "commands/notice_texts.h"

#include "platform/utf8.h"
#include "status/pinning_states.h"

namespace bv::notices {
namespace {

// Icon names of the freedesktop icon naming specification, which every
// icon theme has.
constexpr char kWarningIcon[] = "dialog-warning";
constexpr char kInformationIcon[] = "dialog-information";
// A failure named in a notice is cut to this many bytes (at a character's
// end): a notice is a few lines, not a listing.
constexpr size_t kMaxNamedLength = 80;

std::string items(uint64_t n) {
  return count(n) + (n == 1 ? " item" : " items");
}

// "pin", "unpin", "reset the pinning of".
std::string verb(const std::string& target) {
  if (target == kStatusPinned) {
    return "pin";
  }
  if (target == kStatusUnpinned) {
    return "unpin";
  }
  return "reset the pinning of";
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
    lines += "\nand " + count(failed - named) + " more";
  }
  return lines;
}

}  // namespace

std::string count(uint64_t value) {
  std::string digits = std::to_string(value);
  for (size_t at = digits.size(); at > 3; at -= 3) {
    digits.insert(at - 3, ",");
  }
  return digits;
}

DesktopNotice handoffMissing(const std::string& actionName) {
  DesktopNotice notice;
  notice.summary = actionName + " needs the Brindle Vault application";
  notice.body =
      "No application on this computer takes Brindle Vault's copy and move requests. Install "
      "the Brindle Vault application, then try again.";
  notice.icon = kWarningIcon;
  return notice;
}

DesktopNotice pinningProgress(const std::string& target, uint64_t done, uint64_t total) {
  DesktopNotice notice;
  if (target == kStatusPinned) {
    notice.summary = "Pinning " + items(total);
  } else if (target == kStatusUnpinned) {
    notice.summary = "Unpinning " + items(total);
  } else {
    notice.summary = "Resetting the pinning of " + items(total);
  }
  notice.body = count(done) + " of " + count(total) + " done";
  notice.icon = kInformationIcon;
  notice.progress = total == 0 ? 100 : static_cast<int>(done * 100 / total);
  notice.urgency = NoticeUrgency::kLow;
  return notice;
}

DesktopNotice pinningEnd(const PinningOutcome& outcome) {
  DesktopNotice notice;
  const uint64_t done = outcome.succeeded + outcome.skipped;
  std::string what =
      done == outcome.total ? items(outcome.total) : count(done) + " of " + items(outcome.total);
  if (outcome.target == kStatusPinned) {
    notice.summary = "Pinned " + what;
  } else if (outcome.target == kStatusUnpinned) {
    notice.summary = "Unpinned " + what;
  } else {
    notice.summary = "Reset the pinning of " + what;
  }
  std::string body;
  if (outcome.offVolume > 0) {
    body += items(outcome.offVolume) + (outcome.offVolume == 1 ? " is" : " are") +
            " not on a Brindle Vault volume.";
  }
  if (outcome.failed > 0) {
    body += (body.empty() ? "" : "\n") + items(outcome.failed) +
            " could not be done:" + failureLines(outcome.failed, outcome.failures);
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
  notice.summary = target.empty() ? "Could not change the pinning of " + items(failed)
                                  : "Could not " + verb(target) + " " + items(failed);
  notice.body = (commands > 1 ? "In " + count(commands) + " commands:" : std::string()) +
                failureLines(failed, failures);
  if (!notice.body.empty() && notice.body.front() == '\n') {
    notice.body.erase(0, 1);
  }
  notice.icon = kWarningIcon;
  return notice;
}

}  // namespace bv::notices
