// The platform services an extension object is given when it is created. It
// reaches for nothing else. All are shared: threads and queued work of the
// extension keep what they use alive.
#pragma once

#include <memory>

#include "extension/finder_host.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/desktop_notifier.h"
#include "platform/dispatch.h"
#include "platform/log.h"
#include "platform/mount_table.h"
#include "platform/notification_center.h"
#include "platform/shared_container.h"
#include "platform/url_opener.h"
#include "platform/uuid.h"

namespace bv {

struct ExtensionServices {
  std::shared_ptr<Log> log;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Dispatcher> dispatch;
  // The host's controller. Without one the extension object cannot be made.
  std::shared_ptr<FinderHost> host;
  std::shared_ptr<NotificationCenter> notifications;
  std::shared_ptr<Bundle> bundle;
  std::shared_ptr<MountTable> mountTable;
  std::shared_ptr<SharedContainer> container;
  std::shared_ptr<URLOpener> urlOpener;
  std::shared_ptr<UUIDSource> uuids;
  // Notices for the user on the desktop. Null: none are shown (the log
  // lines say everything they would).
  std::shared_ptr<DesktopNotifier> desktopNotifier;
};

// The extension's identity.
inline constexpr char kBundleIdentifier[] = "kesto.BrindleVault.FinderSync";

}  // namespace bv
