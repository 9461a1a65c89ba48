// The titles and tooltips of the service's menu as a file manager shows
// them.
//
// bv-finderd sends its menu's titles in English, whatever its own session's
// language: the file manager that shows the menu may run in another one
// (LANGUAGE set for it alone). Each client looks the title up in the
// "brindle-vault" catalogue of its own process's language
// (platform/i18n.h; the domain is bound there, the file manager's locale
// and own domain are left alone). A title the catalogue lacks (the
// submenu's own title, "Brindle Vault", and any a newer service sends) is
// shown as it came. The tooltips (bus/menu_presentation.h, by action id)
// are looked up the same way.
//
// Threading: pure lookup; any thread.
#pragma once

#include <string>
#include <string_view>

namespace bv::client {

// `english` in the process's language (UTF-8).
std::string menuTitle(std::string_view english);

// The tooltip of the entry whose action id is `action` ("" or nullptr: an
// entry that opens a submenu) in the process's language (UTF-8), or nullptr
// for an action it does not know. The text lives as long as the process.
const char* menuTooltip(const char* action);

}  // namespace bv::client
