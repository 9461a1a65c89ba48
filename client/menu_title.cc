#include "client/menu_title.h"

#include "bus/menu_presentation.h"
#include "platform/i18n.h"

namespace bv::client {

std::string menuTitle(std::string_view english) {
  // gettext takes a C string: the wire's title may hold a NUL (it is then
  // no title of the catalogue), and is copied either way.
  const std::string key(english);
  if (key.find('\0') != std::string::npos) {
    return key;
  }
  return i18n::translate(key.c_str());
}

const char* menuTooltip(const char* action) {
  const char* english = action == nullptr || action[0] == '\0' ? BV_BUS_MENU_SUBMENU_TOOLTIP
                                                               : bv_bus_menu_tooltip(action);
  return english == nullptr ? nullptr : i18n::translate(english);
}

}  // namespace bv::client
