// SPDX-License-Identifier: MIT
// The browser handle and the error domain: the handle face of the discovery engine. A browser
// owns an engine browse for "local." (mDNS), a unicast browse for every other domain, and one
// dispatcher; the events of both become calls on the caller's context.

#include <net/if.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>

#include "engine/dispatch.h"
#include "engine/engine.h"
#include "engine/event_queue.h"
#include "engine/presence.h"
#include "engine/unicast.h"
#include "handles_internal.h"
#include "options_internal.h"
#include "internal.h"
#include "lanpeek_browser.h"
#include "lanpeek_presence.h"

using namespace lanpeek_engine;

struct lanpeek_browser {
  Dispatcher *dispatcher = nullptr;
  // Shared with the delivery on the caller's context, which a callback may outlive the
  // browser in (it frees it).
  std::shared_ptr<EventQueue> events;
  uint64_t browse = 0;               // the mDNS part ("local."), 0 when none
  UnicastBrowse *unicast = nullptr;  // every other domain
  lanpeek_browser_callback callback = nullptr;
  void *user_data = nullptr;
};

namespace {

// Runs on the caller's context without any library lock: hands the caller a bounded batch of
// its events, then yields to the context's other sources. The browser may be freed by a
// callback, so after one runs only the shared queue is touched, which is closed by then.
void browser_deliver(lanpeek_browser *browser, Dispatcher *dispatcher,
                     const std::shared_ptr<EventQueue> &events, lanpeek_browser_callback callback,
                     void *user_data) {
  static constexpr lanpeek_event kEvents[] = {LANPEEK_EVENT_ADDED, LANPEEK_EVENT_CHANGED,
                                              LANPEEK_EVENT_REMOVED, LANPEEK_EVENT_DAEMON_DOWN,
                                              LANPEEK_EVENT_DAEMON_UP};
  QueuedEvent e;
  for (int i = 0; i < 64; ++i) {
    if (!events->pop(&e))
      return;
    callback(browser, kEvents[static_cast<int>(e.event)], peer_view_public(e.view), user_data);
    peer_view_unref(e.view);
  }
  // A free from the last callback closed the queue and may have let the dispatcher go; a free
  // on another thread waits for this delivery, so the dispatcher is still there.
  if (!events->closed())
    dispatcher_post(dispatcher,
                    [=] { browser_deliver(browser, dispatcher, events, callback, user_data); });
}

// Called with engine_mutex() held: only queues.
void browser_emit(void *sink, Event event, PeerView *view) {
  auto *browser = static_cast<lanpeek_browser *>(sink);
  if (!browser->events->push(event, view))
    return;
  dispatcher_post(browser->dispatcher,
                  [browser, d = browser->dispatcher, q = browser->events, cb = browser->callback,
                   data = browser->user_data] { browser_deliver(browser, d, q, cb, data); });
}

// Needs no lock. "_printer._sub._http._tcp" becomes dns_sd.h's "_http._tcp,_printer".
bool browse_regtype(const char *type, std::string *regtype, GError **error) {
  dnswire::ServiceType parsed;
  if (!lanpeek_handles::read_service_type(type, nullptr, 1, &parsed, error))
    return false;
  *regtype = dnswire::regtype_text(parsed);
  return true;
}

// Needs no lock. A NULL-terminated list as a vector.
std::vector<std::string> string_list(const char *const *items) {
  std::vector<std::string> out;
  for (const char *const *p = items; p != nullptr && *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

// Needs no lock. Sorts the domains asked for: "local." to mDNS (*mdns_domain "" for the
// daemon's default), "auto" to both, every other name to the unicast engine.
bool browse_domains(const lanpeek_browser_options *options, bool *mdns, std::string *mdns_domain,
                    std::vector<std::string> *unicast, GError **error) {
  std::vector<std::string> asked = string_list(options->domains);
  if (!asked.empty() && options->domain != nullptr) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                "Set either domain or domains, not both");
    return false;
  }
  if (options->domain != nullptr)
    asked = {options->domain};
  if (asked.empty()) {
    *mdns = true;
    return true;
  }
  for (const std::string &d : asked) {
    if (d == kAutoDomains) {
      *mdns = true;
      unicast->push_back(d);
      continue;
    }
    if (!lanpeek_handles::valid_domain(d.c_str())) {
      g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT, "Not a domain: \"%s\"",
                  d.c_str());
      return false;
    }
    if (g_ascii_strcasecmp(d.c_str(), "local") == 0 ||
        g_ascii_strcasecmp(d.c_str(), "local.") == 0) {
      *mdns = true;
      *mdns_domain = d;
    } else {
      unicast->push_back(d);
    }
  }
  return true;
}

}  // namespace

namespace {

// The 1.0 struct ended where interface_index begins; a program built against that header has
// no byte beyond it. Fields are only ever added past the last struct's size, never into its
// padding, so a size says which fields the caller has.
constexpr size_t kBrowserOptions10 = offsetof(lanpeek_browser_options, interface_index);

// Needs no lock. The caller's options as the current struct, every field it lacks zero.
bool browser_options_copy(const lanpeek_browser_options *options, size_t size,
                          lanpeek_browser_options *out, GError **error) {
  memset(out, 0, sizeof(*out));
  if (options == nullptr)
    return true;
  if (size < kBrowserOptions10) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                "Browser options of %zu bytes are smaller than any version of them", size);
    return false;
  }
  memcpy(out, options, std::min(size, sizeof(*out)));
  return true;
}

lanpeek_browser *browser_new(const lanpeek_browser_options *given, size_t size,
                             GMainContext *context, lanpeek_browser_callback callback,
                             void *user_data, GError **error);

}  // namespace

void(lanpeek_browser_options_init)(lanpeek_browser_options *options) {
  if (options != nullptr)
    memset(options, 0, kBrowserOptions10);
}

void lanpeek_browser_options_init_sized(lanpeek_browser_options *options, size_t size) {
  if (options != nullptr)
    memset(options, 0, size);
}

lanpeek_browser *(lanpeek_browser_new)(const lanpeek_browser_options *options,
                                       GMainContext *context, lanpeek_browser_callback callback,
                                       void *user_data, GError **error) {
  return browser_new(options, kBrowserOptions10, context, callback, user_data, error);
}

lanpeek_browser *lanpeek_browser_new_sized(const lanpeek_browser_options *options, size_t size,
                                           GMainContext *context,
                                           lanpeek_browser_callback callback, void *user_data,
                                           GError **error) {
  return browser_new(options, size, context, callback, user_data, error);
}

namespace {

lanpeek_browser *browser_new(const lanpeek_browser_options *given, size_t size,
                             GMainContext *context, lanpeek_browser_callback callback,
                             void *user_data, GError **error) {
  LANPEEK_RETURN_VAL_IF_FAIL("lanpeek_browser_new", error == nullptr || *error == nullptr, nullptr);
  if (given == nullptr || callback == nullptr) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                "A browser needs options and a callback");
    return nullptr;
  }
  lanpeek_browser_options copy;
  if (!browser_options_copy(given, size, &copy, error))
    return nullptr;
  const lanpeek_browser_options *options = &copy;
  BrowseOptions o;
  if (!browse_regtype(options->type, &o.regtype, error))
    return nullptr;
  UnicastOptions u;
  bool mdns = false;
  if (!browse_domains(options, &mdns, &o.domain, &u.domains, error))
    return nullptr;
  u.servers = string_list(options->servers);
  if (!u.servers.empty() && u.domains.empty()) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                "Servers are only asked for unicast domains, and no domain is one");
    return nullptr;
  }
  if (!lanpeek_handles::interface_choice(options->interface_name, options->interface_index,
                                         &o.interface_index, error))
    return nullptr;
  if (options->interface_index != 0 && options->interfaces != nullptr) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                "An interface index and a list of interfaces exclude each other");
    return nullptr;
  }
  if (!interface_set_from(options->interface_name, options->interfaces,
                          options->exclude_interfaces, &o.interfaces, error))
    return nullptr;
  if (options->families > LANPEEK_FAMILY_BOTH) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                "Unknown address families: %u", options->families);
    return nullptr;
  }
  o.families = options->families == 0 ? unsigned{LANPEEK_FAMILY_BOTH} : options->families;
  if (!lanpeek_handles::backend_route(options->backend, &o.route, error))
    return nullptr;
  if ((options->presence_interval_ms != 0 &&
       options->presence_interval_ms < browsing::kMinPresenceIntervalMs) ||
      options->presence_misses > browsing::kMaxPresenceMisses ||
      (options->presence_misses != 0 && options->presence_interval_ms == 0)) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                "Presence checks need an interval of at least %u ms and 1 to %u misses (got %u "
                "ms, %u)",
                browsing::kMinPresenceIntervalMs, browsing::kMaxPresenceMisses,
                options->presence_interval_ms, options->presence_misses);
    return nullptr;
  }
  o.presence_interval_ms = options->presence_interval_ms;
  o.presence_misses =
      options->presence_misses != 0 ? options->presence_misses : browsing::kDefaultPresenceMisses;
  o.filter.require_mac = options->require_mac != 0;
  o.per_interface = options->per_interface != 0;
  filter_set_list(&o.filter.products, &o.filter.products_listed, options->products);
  filter_set_list(&o.filter.keys, &o.filter.keys_listed, options->keys);
  const size_t comma = o.regtype.find(',');
  u.type = o.regtype.substr(0, comma);
  u.subtype = comma != std::string::npos ? o.regtype.substr(comma + 1) : "";
  u.families = o.families;
  u.filter = o.filter;

  auto *browser = new lanpeek_browser;
  browser->callback = callback;
  browser->user_data = user_data;
  browser->dispatcher = dispatcher_new(context);
  browser->events = std::make_shared<EventQueue>(event_queue_limit());
  engine_acquire();
  if (mdns) {
    DNSServiceErrorType dnssd_error = kDNSServiceErr_NoError;
    browser->browse = browse_start(o, browser_emit, browser, &dnssd_error);
    if (browser->browse == 0) {
      lanpeek_handles::set_dnssd_error(error, dnssd_error, "Could not browse");
      lanpeek_browser_free(browser);
      return nullptr;
    }
  }
  if (!u.domains.empty()) {
    std::string why;
    browser->unicast = unicast_start(u, browser_emit, browser, &why);
    if (browser->unicast == nullptr) {
      g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                  "Could not browse unicast domains: %s", why.c_str());
      lanpeek_browser_free(browser);
      return nullptr;
    }
  }
  return browser;
}

}  // namespace

void lanpeek_browser_free(lanpeek_browser *browser) {
  if (browser == nullptr)
    return;
  if (browser->browse != 0)
    browse_stop(browser->browse);
  unicast_stop(browser->unicast);
  // No event is queued after the stop; the closes drop what is queued and wait for a
  // callback running on another thread.
  browser->events->close();
  dispatcher_close(browser->dispatcher);
  engine_release();
  delete browser;
}

const lanpeek_peer **lanpeek_browser_peers(lanpeek_browser *browser, size_t *n_peers) {
  LANPEEK_RETURN_VAL_IF_FAIL("lanpeek_browser_peers", browser != nullptr, nullptr);
  std::vector<PeerView *> views;
  if (browser->browse != 0)
    views = browse_peers(browser->browse);
  if (browser->unicast != nullptr) {
    std::vector<PeerView *> more = unicast_peers(browser->unicast);
    views.insert(views.end(), more.begin(), more.end());
  }
  auto **peers = g_new0(const lanpeek_peer *, views.size() + 1);
  for (size_t i = 0; i < views.size(); ++i) peers[i] = peer_view_public(views[i]);
  if (n_peers != nullptr)
    *n_peers = views.size();
  return peers;
}

size_t lanpeek_browser_unresolved(lanpeek_browser *browser) {
  LANPEEK_RETURN_VAL_IF_FAIL("lanpeek_browser_unresolved", browser != nullptr, 0);
  return browser->unicast != nullptr ? unicast_unsettled(browser->unicast) : 0;
}

void lanpeek_browser_peers_free(const lanpeek_peer **peers) {
  if (peers == nullptr)
    return;
  for (const lanpeek_peer **p = peers; *p != nullptr; ++p) lanpeek_peer_unref(*p);
  g_free(peers);
}

const lanpeek_peer_address *lanpeek_peer_addresses(const lanpeek_peer *peer, size_t *n_addresses) {
  const PeerView *view = peer_view_from_public(peer);
  if (n_addresses != nullptr)
    *n_addresses = view != nullptr ? peer_view_addresses(view).size() : 0;
  return view != nullptr ? peer_view_address_table(view) : nullptr;
}

const lanpeek_peer *lanpeek_peer_ref(const lanpeek_peer *peer) {
  return peer_view_public(peer_view_ref(peer_view_from_public(peer)));
}

void lanpeek_peer_unref(const lanpeek_peer *peer) {
  if (peer != nullptr)
    peer_view_unref(peer_view_from_public(peer));
}

lanpeek_removed_reason lanpeek_peer_removed_reason(const lanpeek_peer *peer) {
  return static_cast<lanpeek_removed_reason>(peer_view_removed_reason(peer_view_from_public(peer)));
}

const char *lanpeek_removed_reason_name(int reason) {
  static const char *const kNames[] = {"unknown",        "goodbye",        "expired",   "reconfirm",
                                       "presence-check", "interface-gone", "unanswered"};
  if (reason < 0 || static_cast<size_t>(reason) >= G_N_ELEMENTS(kNames))
    return kNames[0];
  return kNames[reason];
}

gboolean lanpeek_browser_reconfirm(lanpeek_browser *browser, const lanpeek_peer *peer,
                                   GError **error) {
  LANPEEK_RETURN_VAL_IF_FAIL("lanpeek_browser_reconfirm", browser != nullptr, FALSE);
  LANPEEK_RETURN_VAL_IF_FAIL("lanpeek_browser_reconfirm", error == nullptr || *error == nullptr,
                             FALSE);
  if (peer == nullptr || peer->name == nullptr || browser->browse == 0 ||
      peer->interface_index == 0) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                "Only an mDNS peer of the browser can be reconfirmed");
    return FALSE;
  }
  switch (browse_reconfirm(browser->browse, peer->interface_index, peer->name)) {
    case kDNSServiceErr_NoError:
      return TRUE;
    case kDNSServiceErr_NoSuchRecord:
      g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                  "The browser has no such peer now");
      return FALSE;
    default:
      g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_NO_RESOURCES,
                  "No socket to reconfirm the peer with");
      return FALSE;
  }
}
