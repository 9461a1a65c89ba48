/*
 * Builds, copies and assigns menu items, whose submenus form a tree owned from the top down.
 */
#include "platform/menu.h"

namespace bv {

void Menu::addItem(MenuItem item) {
  items.push_back(std::move(item));
}

MenuItem::MenuItem(std::string titleText, std::string actionName, std::string key)
    : title(std::move(titleText)), action(std::move(actionName)), keyEquivalent(std::move(key)) {}

// Copying a submenu copies its items through this constructor again, down to the deepest level.
// The weak target is shared, not kept alive.
MenuItem::MenuItem(const MenuItem& other)
    : title(other.title),
      action(other.action),
      keyEquivalent(other.keyEquivalent),
      target(other.target),
      enabled(other.enabled),
      submenu(other.submenu ? std::make_unique<Menu>(*other.submenu) : nullptr) {}

MenuItem& MenuItem::operator=(const MenuItem& other) {
  if (this != &other) {
    // The copy is complete before the old submenu goes, so `other` may lie inside it.
    MenuItem copy(other);
    *this = std::move(copy);
  }
  return *this;
}

MenuItem::~MenuItem() = default;

}  // namespace bv
