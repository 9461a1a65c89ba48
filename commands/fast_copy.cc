#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "commands/app_group.h"
#include "commands/notice_texts.h"
#include "extension/brindle_vault_finder_sync.h"
#include "platform/atomic_file.h"

namespace bv {

void BrindleVaultFinderSync::fastCopyToBrindleVault(const MenuItem* /*sender*/) {
  performActionWithHost("copy", "Fast Copy");
}

void BrindleVaultFinderSync::fastMoveToBrindleVault(const MenuItem* /*sender*/) {
  performActionWithHost("move", "Fast Move");
}

void BrindleVaultFinderSync::performActionWithHost(const std::string& host,
                                                   const std::string& actionName) {
  const std::optional<std::vector<FileURL>> selection = defaultController().selectedItemURLs();
  if (!selection || selection->empty()) {
    BV_LOG_DEFAULT(log(), "Action: '%{public}@' triggered but no items were selected.", actionName);
    return;
  }
  std::vector<std::string> items;
  items.reserve(selection->size());
  for (const FileURL& url : *selection) {
    items.push_back(url.path().empty() ? url.absoluteString() : url.path());
  }
  BV_LOG_DEBUG(log(), "Action: '%{public}@' triggered for item paths: %@", actionName, items);

  const std::optional<std::string> container =
      services_.container->containerPathForGroup(kAppGroupIdentifier);
  if (!container) {
    BV_LOG_DEFAULT(log(),
                   "Error: Could not access shared container. Check app group entitlements.");
    return;
  }
  const std::string filePath =
      *container + "/brindlevault_paths_" + services_.uuids->uuidString() + ".txt";

  // Each path in UTF-8 and a NUL after it, the last one included.
  std::string content;
  for (const std::string& item : items) {
    content += item;
    content += '\0';
  }
  if (const int error = writeFileAtomically(filePath, content); error != 0) {
    BV_LOG_DEFAULT(log(), "Error writing paths to temp file %@: %{public}@", filePath,
                   std::strerror(error));
    return;
  }
  BV_LOG_DEBUG(log(), "Successfully wrote %lu paths to temp file %@", items.size(), filePath);

  // The query value is a path; everything a query cannot carry literally, and
  // the separators "&", "=", "+" and "#", is percent-encoded.
  const std::string url =
      "brindlevaultfastcopy://" + host + "?pathfile=" + percentEncode(filePath, "/:@!$'()*,;");
  BV_LOG_DEBUG(log(), "Attempting to open custom URL via NSWorkspace: %@", url);
  const OpenResult opened = services_.urlOpener->openURL(url);
  if (opened == OpenResult::kOpened) {
    BV_LOG_DEBUG(log(), "Successfully requested main app to open custom URL via NSWorkspace.");
    return;
  }
  BV_LOG_DEFAULT(log(), "Error opening custom URL via NSWorkspace.");
  // Nobody was handed the path file, so nobody else will remove it.
  unlink(filePath.c_str());
  if (opened == OpenResult::kNoHandler) {
    // Nothing was run: the user hears what is missing, or the command would
    // have done nothing visible.
    BV_LOG_DEFAULT(log(),
                   "No application is registered for brindlevaultfastcopy: URLs; the Brindle "
                   "Vault application is not installed");
    notices_.offerHandoffMissing(notices::handoffMissing(actionName));
  }
}

}  // namespace bv
