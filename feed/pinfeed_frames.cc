#include "extension/brindle_vault_finder_sync.h"
#include "feed/pinfeed_format.h"
#include "feed/pinfeed_session.h"
#include "platform/utf8.h"
#include "status/pinning_states.h"

namespace bv {
namespace {

// Whether a feed name names an item of the volume that sent it. Names are
// relative to the volume root and joined to it unchanged, so an absolute
// name or a ".." component could name an item elsewhere; nor can a frame
// name what pinfeed::feedCanName() refuses.
bool nameStaysOnVolume(std::string_view name) {
  if (name.starts_with('/') || !pinfeed::feedCanName(name)) {
    return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    if (name.substr(start, slash == std::string_view::npos ? slash : slash - start) == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    start = slash + 1;
  }
}

// Whether `bytes` are all ASCII, which is valid UTF-8: a status nearly
// always is, and this test, inline, costs a fraction of decoding it.
bool isAscii(std::string_view bytes) {
  unsigned char any = 0;
  for (const char c : bytes) {
    any |= static_cast<unsigned char>(c);
  }
  return any < 0x80;
}

}  // namespace

bool BrindleVaultFinderSync::processPinfeedFrame(std::string_view frame,
                                                 const FileURL& volumeURL,
                                                 pinfeed::PinfeedSession* session) {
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
  // The name is taken as bytes, as every path is on this system: a file name
  // need not be UTF-8, and the item it names still needs its badge.
  const std::string_view nameBytes = frame.substr(4, nameLength);
  const std::string_view stateBytes = frame.substr(4 + nameLength);
  // The state is a badge identifier, which is text. One that is not text
  // drops the frame and ends the feed, so that the volume falls back to
  // reading attributes rather than showing a status nobody sent.
  if (!isAscii(stateBytes) && !isValidUtf8(stateBytes)) {
    BV_LOG_ERROR(log(), "could not decode state as utf8: %{public}@. Dropping pinfeed",
                 hexDescription(stateBytes));
    return false;
  }
  // A name that would badge an item elsewhere is skipped; the frame was
  // well formed, so the feed goes on.
  if (!nameStaysOnVolume(nameBytes)) {
    BV_LOG_ERROR(log(),
                 "received invalid name on pinfeed: %@ is not a path inside %{public}@. Skipping "
                 "the frame",
                 hexDescription(nameBytes), volumeURL.path());
    return true;
  }
  // Both stay views into the reader's buffer: the badge change copies what
  // it keeps.
  BV_LOG_DEBUG(log(), "[EVENT] %@ -> %{public}@", nameBytes,
               stateBytes.empty() ? std::string_view("(cleared)") : stateBytes);
  const std::string_view identifier =
      stateBytes.empty() ? std::string_view(kStatusUnpinned) : stateBytes;
  if (session != nullptr) {
    // The reader's path, once per frame: the views go on in registers. A
    // frame with a status is gathered as it is, in one copy.
    gatherPinfeedBadgeChange(nameBytes, identifier, volumeURL, session,
                             stateBytes.empty() ? std::string_view() : frame);
  } else {
    applyPinningStatusFromPinfeed(nameBytes, identifier, volumeURL);
  }
  return true;
}

void BrindleVaultFinderSync::applyPinningStatusFromPinfeed(std::string_view fileName,
                                                           std::optional<std::string_view> state,
                                                           const FileURL& volumeURL,
                                                           pinfeed::PinfeedSession* session) {
  const std::string_view identifier =
      state && !state->empty() ? *state : std::string_view(kStatusUnpinned);
  if (session == nullptr) {
    pinfeed::PinfeedSession::Batch single;
    single.add(fileName, identifier);
    services_.dispatch->mainQueue().async(
        [weakSelf = weak_from_this(), single = std::move(single), volumeURL] {
          if (auto self = weakSelf.lock()) {
            self->setPinfeedBadges(single, volumeURL);
          }
        });
    return;
  }
  gatherPinfeedBadgeChange(fileName, identifier, volumeURL, session);
}

void BrindleVaultFinderSync::gatherPinfeedBadgeChange(std::string_view fileName,
                                                      std::string_view identifier,
                                                      const FileURL& volumeURL,
                                                      pinfeed::PinfeedSession* session,
                                                      std::string_view frame) {
  session->noteBadge(volumeURL, fileName, identifier);
  // A reader's place among its bounded changes. With none left, what it
  // gathered goes to the main queue first: the wait is for changes to run.
  if (!session->tryReserveBadgeChange()) {
    queuePinfeedBadgeChanges(session, volumeURL);
    session->reserveBadgeChange();
  }
  if (frame.empty()) {
    session->gather(fileName, identifier);
  } else {
    session->gatherFrame(frame);
  }
}

void BrindleVaultFinderSync::queuePinfeedBadgeChanges(pinfeed::PinfeedSession* session,
                                                      const FileURL& volumeURL) {
  if (!session->handOver()) {
    return;  // nothing gathered, or the task already queued will run them
  }
  // Badge changes of one volume reach the main queue in frame order: the
  // task takes every change handed over until it runs.
  services_.dispatch->mainQueue().async(
      [weakSelf = weak_from_this(),
       claim = std::make_shared<pinfeed::PinfeedSession::Claim>(session->outbox()), volumeURL] {
        const pinfeed::PinfeedSession::Batch batch = claim->take();
        if (auto self = weakSelf.lock()) {
          self->setPinfeedBadges(batch, volumeURL);
        }
      });
}

void BrindleVaultFinderSync::setPinfeedBadges(const pinfeed::PinfeedSession::Batch& batch,
                                              const FileURL& volumeURL) {
  FinderHost& host = defaultController();
  // One URL and one identifier, remade in place for each change: the host
  // copies what it keeps, and a batch of short frames would otherwise spend
  // more on allocating and freeing paths than on anything else it does.
  FileURL url;
  std::string identifierText;
  batch.forEach([&](std::string_view name, std::string_view identifier) {
    url.assignAppendingPathComponent(volumeURL, name);
    identifierText.assign(identifier);
    host.setBadgeIdentifier(identifierText, url);
  });
}

}  // namespace bv
