// Reading the menus an extension of a GTK file manager gives, through the
// properties every library's menu item has ("label", "sensitive", "menu"),
// for the extension tests of each file manager. `Menu` is the library's
// submenu type, `itemsOf` its menu_get_items() (a new list of new
// references), `freeItems` its menu_item_list_free().
//
// Threading: the test's thread.
#pragma once

#include <glib-object.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bv::gtkfm::testing {

// A menu as titles and whether each can be picked; a submenu's items follow
// its title, indented by two blanks.
using MenuText = std::vector<std::pair<std::string, bool>>;

template <typename Menu, GList* (*itemsOf)(Menu*), void (*freeItems)(GList*)>
struct MenuReader {
  static void describe(GList* items, const std::string& indent, MenuText* out) {
    for (GList* l = items; l != nullptr; l = l->next) {
      gchar* label = nullptr;
      gboolean sensitive = FALSE;
      Menu* submenu = nullptr;
      g_object_get(l->data, "label", &label, "sensitive", &sensitive, "menu", &submenu, nullptr);
      out->emplace_back(indent + label, sensitive != FALSE);
      g_free(label);
      if (submenu != nullptr) {
        GList* children = itemsOf(submenu);
        describe(children, indent + "  ", out);
        freeItems(children);
        g_object_unref(submenu);
      }
    }
  }

  // Each item's title with its tooltip and themed icon (the properties
  // `tipProperty`, "tip" or "tooltip" as the library names it, and "icon";
  // empty for none), the submenus' items too.
  using Tips = std::map<std::string, std::pair<std::string, std::string>>;
  static void tips(GList* items, const char* tipProperty, Tips* out) {
    for (GList* l = items; l != nullptr; l = l->next) {
      gchar* label = nullptr;
      gchar* tip = nullptr;
      gchar* icon = nullptr;
      Menu* submenu = nullptr;
      g_object_get(l->data, "label", &label, tipProperty, &tip, "icon", &icon, "menu", &submenu,
                   nullptr);
      (*out)[label] = {tip != nullptr ? tip : "", icon != nullptr ? icon : ""};
      g_free(label);
      g_free(tip);
      g_free(icon);
      if (submenu != nullptr) {
        GList* children = itemsOf(submenu);
        tips(children, tipProperty, out);
        freeItems(children);
        g_object_unref(submenu);
      }
    }
  }

  // The item titled `title` in `items` or their submenus (a new reference),
  // or null.
  static gpointer findItem(GList* items, const std::string& title) {
    for (GList* l = items; l != nullptr; l = l->next) {
      gchar* label = nullptr;
      Menu* submenu = nullptr;
      g_object_get(l->data, "label", &label, "menu", &submenu, nullptr);
      const bool match = title == label;
      g_free(label);
      gpointer found = match ? g_object_ref(l->data) : nullptr;
      if (found == nullptr && submenu != nullptr) {
        GList* children = itemsOf(submenu);
        found = findItem(children, title);
        freeItems(children);
      }
      g_clear_object(&submenu);
      if (found != nullptr) {
        return found;
      }
    }
    return nullptr;
  }
};

}  // namespace bv::gtkfm::testing
