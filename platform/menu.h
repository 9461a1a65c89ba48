// Menus and menu items as plain values. An item names its action by the
// selector text ("pinSelectedFiles:") and the object that performs it.
//
// Threading: values; a menu is built on one thread and then handed over.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bv {

struct MenuItem;

// An object that performs menu actions by selector.
class MenuTarget {
 public:
  virtual ~MenuTarget() = default;
  // Performs `action` for the item `sender`; false when it has no such action.
  virtual bool performMenuAction(std::string_view action, const MenuItem& sender) = 0;
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;

  void addItem(MenuItem item);
};

struct MenuItem {
  MenuItem() = default;
  MenuItem(std::string title, std::string action, std::string keyEquivalent);
  MenuItem(const MenuItem& other);
  MenuItem& operator=(const MenuItem& other);
  MenuItem(MenuItem&&) noexcept = default;
  MenuItem& operator=(MenuItem&&) noexcept = default;
  ~MenuItem();

  std::string title;
  std::string action;  // empty: no action
  std::string keyEquivalent;
  std::weak_ptr<MenuTarget> target;
  bool enabled = true;
  std::unique_ptr<Menu> submenu;  // copied deeply

  void setSubmenu(Menu menu) { submenu = std::make_unique<Menu>(std::move(menu)); }
};

}  // namespace bv
