// The tooltips each file manager's client shows for the Brindle Vault menu,
// by the entry's title, in English: the clients' tests compare what their
// menus hold against this one table.
//
// Threading: constants; any thread.
#pragma once

#include <map>
#include <string>

namespace bv::testing {

inline const std::map<std::string, std::string>& expectedMenuTooltips() {
  static const std::map<std::string, std::string> kTooltips = {
      {"Brindle Vault", "Pin, unpin, copy and move these items with Brindle Vault"},
      {"Pin", "Pin the selected items, and everything in the selected folders"},
      {"Unpin", "Unpin the selected items, and everything in the selected folders"},
      {"Reset Pinning",
       "Let the selected items follow the pinning of the folder they are in again"},
      {"Fast Copy To...",
       "Copy the selected items with the Brindle Vault application, which asks where to"},
      {"Fast Move To...",
       "Move the selected items with the Brindle Vault application, which asks where to"},
  };
  return kTooltips;
}

}  // namespace bv::testing
