/*
 * Translates between GVariants and plain C++ values for the bus client. The path writers hand back
 * floating variants. The readers check the whole type string before they touch a child, so the
 * child accesses after that check need no tests of their own, and what they return is copied out
 * of the variant. Failed calls take a second route: errorName reduces a GError to a D-Bus name,
 * which meansNoService and meansNoAnswer then sort.
 */
#include "gtkfm/client/wire.h"

#include <memory>
#include <utility>

#include "bus/bus_interface.h"

namespace bv::gtkfm {
namespace {

// g_variant_get_child_value returns a reference the caller owns; this deleter drops it on each way
// out of a reader, the early refusals in readMenu included.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// An empty array may come back as a null pointer, which std::string must not be given, so size 0
// is answered separately.
std::string bytesOf(GVariant* ay) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_variant_get_fixed_array(ay, &size, 1));
  return size == 0 ? std::string() : std::string(data, size);
}

std::string stringOf(GVariant* s) {
  gsize size = 0;
  const char* text = g_variant_get_string(s, &size);
  return std::string(text, size);
}

}  // namespace

// The element count is path.size(), so "/a" becomes two bytes and the NUL behind them stays out.
// The bytes are copied; `path` may go away afterwards.
GVariant* pathBytes(const std::string& path) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, path.data(), path.size(), 1);
}

GVariant* pathArray(const std::vector<std::string>& paths) {
  GVariantBuilder builder;
  // The type is spelled out in full so that an empty `paths` still ends as a valid, empty "aay";
  // the builder could not infer an element type from no elements.
  g_variant_builder_init(&builder, G_VARIANT_TYPE("aay"));
  for (const std::string& path : paths) {
    // The builder sinks the floating child, so there is nothing to unref here.
    g_variant_builder_add_value(&builder, pathBytes(path));
  }
  return g_variant_builder_end(&builder);
}

std::optional<std::map<std::string, BadgeStyle>> readBadges(GVariant* value) {
  if (value == nullptr || !g_variant_is_of_type(value, G_VARIANT_TYPE("a{s(ssa{us})}"))) {
    return std::nullopt;
  }
  std::map<std::string, BadgeStyle> badges;
  const gsize n = g_variant_n_children(value);
  for (gsize i = 0; i < n; ++i) {
    const Variant entry(g_variant_get_child_value(value, i));
    const Variant identifier(g_variant_get_child_value(entry.get(), 0));
    const Variant style(g_variant_get_child_value(entry.get(), 1));
    const Variant label(g_variant_get_child_value(style.get(), 0));
    const Variant iconName(g_variant_get_child_value(style.get(), 1));
    const Variant images(g_variant_get_child_value(style.get(), 2));
    // A dictionary on the bus may repeat a key. The later entry then overwrites label and icon
    // name, while its images are merged into those already read.
    BadgeStyle& badge = badges[stringOf(identifier.get())];
    badge.label = stringOf(label.get());
    badge.iconName = stringOf(iconName.get());
    const gsize sizes = g_variant_n_children(images.get());
    for (gsize j = 0; j < sizes; ++j) {
      guint32 edge = 0;
      const char* png = nullptr;
      // "&s" lends a pointer into the variant's own data, valid while `images` lives; the
      // assignment below copies it in time.
      g_variant_get_child(images.get(), j, "{u&s}", &edge, &png);
      badge.pngBySize[edge] = png;
    }
  }
  return badges;
}

std::optional<std::vector<BadgeChange>> readBadgeChanges(GVariant* parameters) {
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a(ays))"))) {
    return std::nullopt;
  }
  // Signal parameters arrive as a tuple, so the array is its child 0.
  const Variant array(g_variant_get_child_value(parameters, 0));
  std::vector<BadgeChange> changes;
  const gsize n = g_variant_n_children(array.get());
  changes.reserve(n);
  for (gsize i = 0; i < n; ++i) {
    const Variant pair(g_variant_get_child_value(array.get(), i));
    const Variant path(g_variant_get_child_value(pair.get(), 0));
    const Variant identifier(g_variant_get_child_value(pair.get(), 1));
    changes.push_back({bytesOf(path.get()), stringOf(identifier.get())});
  }
  return changes;
}

std::optional<std::vector<MenuEntry>> readMenu(GVariant* reply, std::string* why) {
  // Lets each check refuse in a single return statement. `*why` is written only on refusal and
  // keeps its old content when the menu is accepted.
  const auto refuse = [why](std::string reason) -> std::optional<std::vector<MenuEntry>> {
    if (why != nullptr) {
      *why = std::move(reason);
    }
    return std::nullopt;
  };
  if (reply == nullptr || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(a(ssbi))"))) {
    return refuse(reply == nullptr ? "no reply"
                                   : std::string("a reply of type ") +
                                         g_variant_get_type_string(reply) + ", not (a(ssbi))");
  }
  const Variant array(g_variant_get_child_value(reply, 0));
  const gsize n = g_variant_n_children(array.get());
  // Tested before the reserves below, so that the sender's count cannot decide how much memory
  // they ask for.
  if (n > bus::kMaxMenuEntries) {
    return refuse(std::to_string(n) + " entries, more than " +
                  std::to_string(bus::kMaxMenuEntries));
  }
  std::vector<MenuEntry> entries;
  entries.reserve(n);
  // The level of each entry, 1 at the top.
  std::vector<size_t> depth;
  depth.reserve(n);
  for (gsize i = 0; i < n; ++i) {
    const char* title = nullptr;
    const char* action = nullptr;
    // "b" stores a gboolean, which is int-sized; a C++ bool here would be overrun.
    gboolean enabled = FALSE;
    gint32 parent = -1;
    g_variant_get_child(array.get(), i, "(&s&sbi)", &title, &action, &enabled, &parent);
    // Every parent must come before its children, or the menu is not one.
    if (parent < -1 || static_cast<gint64>(parent) >= static_cast<gint64>(i)) {
      // For entry 2, parents 2 and 5 end here, while -1, 0 and 1 pass. The comparison is made in
      // signed 64 bits because against the unsigned `i` a parent of -1 would turn into a huge
      // number.
      return refuse("entry " + std::to_string(i) + " has parent " + std::to_string(parent) +
                    ", not an entry before it");
    }
    // The parent check guarantees that depth[parent] is already filled. Parents -1, 0, 1 give
    // levels 1, 2, 3.
    depth.push_back(parent < 0 ? 1 : depth[static_cast<size_t>(parent)] + 1);
    if (depth.back() > bus::kMaxMenuDepth) {
      return refuse("submenus nested more than " + std::to_string(bus::kMaxMenuDepth) +
                    " levels deep");
    }
    entries.push_back({title, action, enabled != FALSE, parent});
  }
  return entries;
}

std::string errorName(const GError* error) {
  if (error == nullptr) {
    return {};
  }
  if (g_dbus_error_is_remote_error(error)) {
    // The name is returned as an allocated copy, hence the g_free once it is in the string.
    char* remote = g_dbus_error_get_remote_error(error);
    std::string name = remote != nullptr ? remote : "";
    g_free(remote);
    return name;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
    return "org.freedesktop.DBus.Error.Disconnected";
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    return "org.freedesktop.DBus.Error.NoReply";
  }
  // Other local failures have no bus name here; for the empty string both predicates below are
  // false.
  return {};
}

// The trailing dot makes the last test a prefix match on the whole Spawn family, such as
// Spawn.ExecFailed. A connection closed locally counts too, through the name errorName gives it.
bool meansNoService(const std::string& name) {
  return name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         name == "org.freedesktop.DBus.Error.Disconnected" ||
         name.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

bool meansNoAnswer(const std::string& name) {
  return name == "org.freedesktop.DBus.Error.NoReply" ||
         name == "org.freedesktop.DBus.Error.TimedOut";
}

}  // namespace bv::gtkfm
