// Icon names the service's Badges table gives, as a client hands them to the
// file manager: only a name of a themed icon, never a file.
//
// Threading: pure function; any thread.
#pragma once

#include <string_view>

namespace bv::client {

// True when `name` names an icon of a theme: 1 to 255 letters, digits, '-',
// '_' and '.', not starting with '.'. A path (absolute, relative, or a Qt
// resource), "." and ".." are not one.
bool isIconName(std::string_view name);

}  // namespace bv::client
