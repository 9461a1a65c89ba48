// Any values the service's name owner could send, as the GLib client of the
// GTK-family file managers reads them (gtkfm/client/wire.h): BadgesChanged's
// a(ays), the Badges property's a{s(ssa{us})} inside Properties.Get's (v),
// GetMenu's a(ssbi), and values of other types.
//
// Each input is the body of a D-Bus message and the signature it claims. The
// fuzzer writes the message's header itself (a method return, little or big
// endian) and hands the bytes to GDBus, which checks and demarshals them as
// it does what comes from the bus: the readers get exactly the values GDBus
// would hand the client. GLib's own serialised form (g_variant_new_from_data
// of untrusted bytes) is read too. A reader answers a value of its own type
// (a menu only within the interface's bounds, every parent before its
// children) and nothing for any other; nothing crashes.
//
// Input layout: byte 0 picks the signature (one of the interface's, or one
// the input spells out), byte 1 the byte order and the form; then, for a
// spelled-out signature, its length in a byte and the signature; the rest is
// the body.
#include <gio/gio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bus/bus_interface.h"
#include "gtkfm/client/wire.h"

namespace {

using bv::gtkfm::BadgeChange;
using bv::gtkfm::BadgeStyle;
using bv::gtkfm::MenuEntry;

void check(bool holds, const char* what) {
  if (!holds) {
    fprintf(stderr, "gtkfm_wire_fuzz: %s\n", what);
    abort();
  }
}

// Appends `value` in the byte order `little`.
void put32(std::string* out, uint32_t value, bool little) {
  for (int i = 0; i < 4; ++i) {
    const int shift = little ? 8 * i : 8 * (3 - i);
    out->push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

void pad(std::string* out, size_t alignment) {
  while (out->size() % alignment != 0) {
    out->push_back('\0');
  }
}

// A method return of serial 2 replying to serial 1, whose body is `body`
// under `signature` (at most 255 bytes, not checked here: GDBus does).
std::string methodReturn(const std::string& signature, const std::string& body, bool little) {
  std::string fields;
  // REPLY_SERIAL (5), a "u".
  fields += '\5';
  fields += '\1';
  fields += 'u';
  fields += '\0';
  put32(&fields, 1, little);
  // SIGNATURE (8), a "g": its length in a byte, the text and a NUL.
  fields += '\x08';
  fields += '\1';
  fields += 'g';
  fields += '\0';
  fields += static_cast<char>(signature.size());
  fields += signature;
  fields += '\0';
  std::string message;
  message += little ? 'l' : 'B';
  message += '\2';  // METHOD_RETURN
  message += '\0';  // flags
  message += '\1';  // protocol version
  put32(&message, static_cast<uint32_t>(body.size()), little);
  put32(&message, 2, little);
  put32(&message, static_cast<uint32_t>(fields.size()), little);
  message += fields;
  pad(&message, 8);
  message += body;
  return message;
}

// What readMenu() must answer for `value`, read independently of it: the
// entries when it is a menu within the bounds, else nothing.
std::optional<std::vector<MenuEntry>> expectedMenu(GVariant* value) {
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE("(a(ssbi))"))) {
    return std::nullopt;
  }
  GVariant* array = g_variant_get_child_value(value, 0);
  const gsize n = g_variant_n_children(array);
  std::vector<MenuEntry> entries;
  std::vector<size_t> depth;
  bool ok = n <= bv::bus::kMaxMenuEntries;
  for (gsize i = 0; ok && i < n; ++i) {
    const char* title = nullptr;
    const char* action = nullptr;
    gboolean enabled = FALSE;
    gint32 parent = 0;
    g_variant_get_child(array, i, "(&s&sbi)", &title, &action, &enabled, &parent);
    ok = parent >= -1 && static_cast<gint64>(parent) < static_cast<gint64>(i);
    if (ok) {
      depth.push_back(parent < 0 ? 1 : depth[static_cast<size_t>(parent)] + 1);
      ok = depth.back() <= bv::bus::kMaxMenuDepth;
      entries.push_back({title, action, enabled != FALSE, parent});
    }
  }
  g_variant_unref(array);
  if (!ok) {
    return std::nullopt;
  }
  return entries;
}

bool sameMenu(const std::vector<MenuEntry>& a, const std::vector<MenuEntry>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].title != b[i].title || a[i].action != b[i].action || a[i].enabled != b[i].enabled ||
        a[i].parent != b[i].parent) {
      return false;
    }
  }
  return true;
}

// Every reader on `value`, as the client would call it on a reply or a
// signal's parameters of that type.
void readAll(GVariant* value) {
  std::string why;
  const std::optional<std::vector<MenuEntry>> menu = bv::gtkfm::readMenu(value, &why);
  const std::optional<std::vector<MenuEntry>> expected = expectedMenu(value);
  check(menu.has_value() == expected.has_value(), "readMenu took or refused the wrong menu");
  check(menu.has_value() || !why.empty(), "readMenu refused a menu without saying why");
  if (menu) {
    check(sameMenu(*menu, *expected), "readMenu read other entries than were sent");
  }

  const std::optional<std::vector<BadgeChange>> changes = bv::gtkfm::readBadgeChanges(value);
  const bool isChanges = g_variant_is_of_type(value, G_VARIANT_TYPE("(a(ays))"));
  check(changes.has_value() == isChanges, "readBadgeChanges took a value of another type");
  if (changes) {
    GVariant* array = g_variant_get_child_value(value, 0);
    check(changes->size() == g_variant_n_children(array), "readBadgeChanges lost pairs");
    g_variant_unref(array);
  }

  // Properties.Get's reply holds the table in a variant; the value itself
  // and a single argument are read as a table too.
  std::vector<GVariant*> tables = {g_variant_ref(value)};
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(value) == 1) {
    GVariant* argument = g_variant_get_child_value(value, 0);
    if (g_variant_is_of_type(argument, G_VARIANT_TYPE_VARIANT)) {
      tables.push_back(g_variant_get_variant(argument));
    }
    tables.push_back(argument);
  }
  for (GVariant* table : tables) {
    const std::optional<std::map<std::string, BadgeStyle>> badges = bv::gtkfm::readBadges(table);
    const bool isTable = g_variant_is_of_type(table, G_VARIANT_TYPE("a{s(ssa{us})}"));
    check(badges.has_value() == isTable, "readBadges took a value of another type");
    if (badges) {
      check(badges->size() <= g_variant_n_children(table), "readBadges made up badges");
    }
    g_variant_unref(table);
  }
}

constexpr const char* kSignatures[] = {"a(ssbi)", "a(ays)", "v", "a{s(ssa{us})}"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const uint8_t pick = data[0];
  const uint8_t form = data[1];
  std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string signature;
  if (pick < std::size(kSignatures) * 48) {
    signature = kSignatures[pick % std::size(kSignatures)];
  } else if (!rest.empty()) {
    const size_t length = std::min<size_t>(static_cast<uint8_t>(rest[0]), rest.size() - 1);
    signature = rest.substr(1, length);
    rest.erase(0, 1 + length);
  }
  const std::string& body = rest;

  if ((form & 2) == 0) {
    // As GDBus hands it over from the bus.
    const std::string blob = methodReturn(signature, body, (form & 1) == 0);
    GError* error = nullptr;
    GDBusMessage* message =
        g_dbus_message_new_from_blob(reinterpret_cast<guchar*>(const_cast<char*>(blob.data())),
                                     blob.size(), G_DBUS_CAPABILITY_FLAGS_NONE, &error);
    if (message != nullptr) {
      if (GVariant* value = g_dbus_message_get_body(message)) {
        readAll(value);
      }
      g_object_unref(message);
    }
    g_clear_error(&error);
  } else {
    // GLib's own serialised form, not trusted: a value of the signature's
    // tuple type however the bytes are laid out.
    const std::string tuple = "(" + signature + ")";
    // A type string may name indefinite types ("*", "?", "r"), of which
    // there is no value.
    if (g_variant_type_string_is_valid(tuple.c_str()) &&
        g_variant_type_is_definite(G_VARIANT_TYPE(tuple.c_str()))) {
      GBytes* bytes = g_bytes_new(body.data(), body.size());
      GVariant* value =
          g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(tuple.c_str()), bytes, FALSE));
      readAll(value);
      g_variant_unref(value);
      g_bytes_unref(bytes);
    }
  }
  return 0;
}
