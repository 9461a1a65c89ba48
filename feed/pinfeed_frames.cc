#include "extension/brindle_vault_finder_sync.h"
#include "feed/pinfeed_format.h"
#include "platform/utf8.h"
#include "status/pinning_states.h"

namespace bv {

bool BrindleVaultFinderSync::processPinfeedFrame(std::string_view frame, const FileURL& volumeURL) {
  const size_t frameLength = frame.size();
  if (frameLength < 4) {
    BV_LOG_ERROR(log(), "received invalid frame on pinfeed (length %{public}lu)", frameLength);
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(frame.data());
  const uint16_t nameLength = pinfeed::readBigEndian16(bytes + 2);
  if (frameLength < static_cast<size_t>(nameLength) + 4) {
    BV_LOG_ERROR(log(),
                 "received invalid frame on pinfeed (filename length %hu + 4 > frame length %lu)",
                 nameLength, frameLength);
    return false;
  }
  const std::string_view nameBytes = frame.substr(4, nameLength);
  const std::string_view stateBytes = frame.substr(4 + nameLength);
  if (!isValidUtf8(nameBytes)) {
    BV_LOG_ERROR(log(), "could not decode filename as utf8: %{public}@. Dropping pinfeed",
                 hexDescription(nameBytes));
    return false;
  }
  // A state that is not text is treated like a name that is not text: the
  // frame is dropped and the feed ends, so that the volume falls back to
  // reading attributes rather than showing a status nobody sent.
  if (!isValidUtf8(stateBytes)) {
    BV_LOG_ERROR(log(), "could not decode state as utf8: %{public}@. Dropping pinfeed",
                 hexDescription(stateBytes));
    return false;
  }
  const std::string name(nameBytes);
  const std::string state(stateBytes);
  BV_LOG_DEBUG(log(), "[EVENT] %@ -> %{public}@", name,
               state.empty() ? std::string("(cleared)") : state);
  applyPinningStatusFromPinfeed(name, state, volumeURL);
  return true;
}

void BrindleVaultFinderSync::applyPinningStatusFromPinfeed(const std::string& fileName,
                                                           const std::optional<std::string>& state,
                                                           const FileURL& volumeURL) {
  const FileURL itemURL = volumeURL.appendingPathComponent(fileName);
  const std::string identifier = state && !state->empty() ? *state : kStatusUnpinned;
  // Badge changes of one volume reach the main queue in frame order.
  services_.dispatch->mainQueue().async([weakSelf = weak_from_this(), identifier, itemURL] {
    if (auto self = weakSelf.lock()) {
      self->defaultController().setBadgeIdentifier(identifier, itemURL);
    }
  });
}

}  // namespace bv
