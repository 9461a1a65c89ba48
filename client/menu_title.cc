#include "client/menu_title.h"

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

}  // namespace bv::client
