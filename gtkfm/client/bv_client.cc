// The C interface of bv_client.h over bv::gtkfm::Client. No exception
// crosses it: each entry point catches everything, logs it and answers as
// for a service that does not answer.
//
// Threading: as bv_client.h says; every function on the client's thread.
#include "gtkfm/client/bv_client.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "client/menu_title.h"
#include "gtkfm/client/client.h"

// The opaque type of the C header: it holds the C++ client by value, so one new and one delete
// cover both. The entry points turn C arguments into C++ ones, call the member and copy or convert
// its answer back. State outside the clients is a single pointer, defaultClient, which
// bv_client_get_default() fills and bv_client_free() clears.
struct _BvClient {
  bv::gtkfm::Client client;
};

namespace {

BvClient* defaultClient = nullptr;  // the process's, on the main thread only

// Call it only from inside a catch block: the bare throw raises the exception being handled again
// so that its type can be sorted out here, and with none in flight it would end the process.
void logFailure(const char* where) {
  try {
    throw;
  } catch (const std::exception& e) {
    g_critical("Brindle Vault: %s failed: %s", where, e.what());
  } catch (...) {
    g_critical("Brindle Vault: %s failed", where);
  }
}

// Copies the strings, so the result does not depend on the caller's array. NULL elements are
// skipped: {"/a", NULL, "/b"} with n = 3 gives two paths, so an index in the result need not match
// one in `paths`.
std::vector<std::string> pathsOf(const char* const* paths, gsize n) {
  std::vector<std::string> out;
  if (paths == nullptr) {
    return out;
  }
  out.reserve(n);
  for (gsize i = 0; i < n; ++i) {
    if (paths[i] != nullptr) {
      out.emplace_back(paths[i]);
    }
  }
  return out;
}

}  // namespace

extern "C" {

BvClient* bv_client_new(const char* bus_address, const BvClientSettings* settings) {
  try {
    return new BvClient{bv::gtkfm::Client(bus_address != nullptr ? bus_address : "",
                                          bv::gtkfm::Client::withDefaults(settings))};
  } catch (...) {
    logFailure("making the client");
    return nullptr;
  }
}

void bv_client_free(BvClient* client) {
  // Cleared before the delete, so that bv_client_get_default() makes a new client instead of
  // returning a freed one.
  if (client == defaultClient) {
    defaultClient = nullptr;
  }
  delete client;
}

BvClient* bv_client_get_default(void) {
  if (defaultClient == nullptr) {
    defaultClient = bv_client_new(nullptr, nullptr);
  }
  return defaultClient;
}

void bv_client_shutdown_default(void) {
  // Relies on bv_client_free() to reset the pointer. With no default client this deletes NULL,
  // which does nothing, so a second call is harmless.
  bv_client_free(defaultClient);
}

gulong bv_client_add_changed_listener(BvClient* client,
                                      BvClientChangedFunc func,
                                      gpointer user_data,
                                      GDestroyNotify destroy) {
  g_return_val_if_fail(client != nullptr && func != nullptr, 0);
  try {
    return client->client.addListener(func, user_data, destroy);
  } catch (...) {
    logFailure("adding a listener");
    // 0 is no listener's id, so it tells the caller that nothing was added.
    return 0;
  }
}

void bv_client_remove_changed_listener(BvClient* client, gulong id) {
  g_return_if_fail(client != nullptr);
  try {
    client->client.removeListener(id);
  } catch (...) {
    logFailure("removing a listener");
  }
}

gboolean bv_client_lookup_emblem(BvClient* client, const char* path, const char** icon_name) {
  // Cleared ahead of the precondition check, so that each path returning FALSE leaves NULL behind.
  if (icon_name != nullptr) {
    *icon_name = nullptr;
  }
  g_return_val_if_fail(client != nullptr && path != nullptr && icon_name != nullptr, FALSE);
  try {
    // Three answers: no value means not known yet (FALSE), an empty string means known to have no
    // emblem (TRUE with NULL), and other text is the icon name (TRUE).
    const std::optional<const char*> icon = client->client.lookup(path);
    if (!icon) {
      return FALSE;
    }
    *icon_name = **icon != '\0' ? *icon : nullptr;
    return TRUE;
  } catch (...) {
    logFailure("looking up an emblem");
    return FALSE;
  }
}

BvMenuEntry* bv_client_get_menu(BvClient* client,
                                const char* const* paths,
                                gsize n_paths,
                                const char* targeted,
                                gsize* n_entries) {
  if (n_entries != nullptr) {
    *n_entries = 0;
  }
  g_return_val_if_fail(client != nullptr && n_entries != nullptr, nullptr);
  try {
    const std::optional<std::vector<bv::gtkfm::MenuEntry>> entries =
        client->client.menu(pathsOf(paths, n_paths), targeted != nullptr ? targeted : "");
    // No answer and an empty menu look the same to the caller: NULL with a count of 0.
    if (!entries || entries->empty()) {
      return nullptr;
    }
    // The entries are local to this call, so the array and its strings are GLib allocations that
    // outlive it. Entry i goes to out[i], which keeps each `parent` index valid: a child with
    // parent 0 still points at out[0].
    BvMenuEntry* out = g_new0(BvMenuEntry, entries->size());
    for (size_t i = 0; i < entries->size(); ++i) {
      const bv::gtkfm::MenuEntry& entry = (*entries)[i];
      out[i].title = g_strdup(bv::client::menuTitle(entry.title).c_str());
      out[i].action = g_strdup(entry.action.c_str());
      out[i].enabled = entry.enabled ? TRUE : FALSE;
      out[i].parent = entry.parent;
    }
    *n_entries = entries->size();
    return out;
  } catch (...) {
    logFailure("asking for a menu");
    return nullptr;
  }
}

const char* bv_client_menu_tooltip(const char* action) {
  return bv::client::menuTooltip(action);
}

// The array has no end marker, so `n_entries` must be the count bv_client_get_menu() gave; the
// strings go before the array that holds them.
void bv_menu_entries_free(BvMenuEntry* entries, gsize n_entries) {
  if (entries == nullptr) {
    return;
  }
  for (gsize i = 0; i < n_entries; ++i) {
    g_free(entries[i].title);
    g_free(entries[i].action);
  }
  g_free(entries);
}

void bv_client_invoke(BvClient* client,
                      const char* action,
                      const char* const* paths,
                      gsize n_paths,
                      const char* targeted) {
  g_return_if_fail(client != nullptr && action != nullptr);
  try {
    // A NULL `targeted` is passed on as an empty string, as for a menu. The caller gets no result:
    // an exception here shows only in the log.
    client->client.invoke(action, pathsOf(paths, n_paths), targeted != nullptr ? targeted : "");
  } catch (...) {
    logFailure("invoking an action");
  }
}

void bv_client_release_volume(BvClient* client, const char* path) {
  g_return_if_fail(client != nullptr && path != nullptr);
  try {
    client->client.releaseVolume(path);
  } catch (...) {
    logFailure("letting go of a volume");
  }
}

gsize bv_client_cached_items(BvClient* client) {
  g_return_val_if_fail(client != nullptr, 0);
  return client->client.cachedItems();
}

gsize bv_client_badge_identifiers(BvClient* client) {
  g_return_val_if_fail(client != nullptr, 0);
  return client->client.badgeIdentifiers();
}

}  // extern "C"
