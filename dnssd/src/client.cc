// SPDX-License-Identifier: MIT
// The dns_sd.h service calls over avahi-client.
//
// One AvahiClient on one AvahiThreadedPoll serves every ref. Avahi callbacks run on the poll
// thread with the poll lock held; they only queue replies on their ref and signal its eventfd.
// User callbacks run inside DNSServiceProcessResult on the caller's thread.
//
// Lock order: the poll lock, then a ref's mutex. DNSServiceProcessResult takes only the ref's
// mutex and never holds it across a user callback, so callbacks may call any dns_sd.h function.

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <dns_sd.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "ref.h"

namespace lanpeek_dnssd {

// The Avahi object of a ref. Avahi callbacks get the binding, never the ref: a ref can be
// deallocated while its object still waits to be freed on the poll thread, and the binding's
// ref is cleared first, so a late callback finds nothing.
struct Binding {
  DNSServiceRef ref;
  RefKind kind;
  void *object;  // address: none while a retry waits
  // Browse: protocols seen per (interface, name, type, domain). Address: per (interface, A).
  std::unordered_map<std::string, unsigned> seen;
  AvahiTimeout *retry = nullptr;  // address: the next record browser's start
  unsigned retries = 0;
};

namespace {

// avahi-daemon allows 1024 objects per client; stay well below so that a burst of a thousand
// peers waits here instead of being refused there.
constexpr unsigned kMaxAvahiObjects = 512;
// RFC 6762's TTL for host address records; Avahi does not pass TTLs on.
constexpr uint32_t kAddressTtl = 120;
// Each Avahi object costs a blocking D-Bus round trip on the poll thread; starting a few per
// turn of its loop lets callers waiting for the poll lock in between.
constexpr unsigned kStartsPerTurn = 16;
// A live daemon's record browser that fails is started again this often, each time a little
// later, before the address query reports the failure.
constexpr unsigned kRecordRetries = 3;
constexpr unsigned kRecordRetryMs = 200;

std::mutex s_init_mutex;
std::atomic<AvahiThreadedPoll *> s_poll{nullptr};  // set once under s_init_mutex

// Guarded by the poll lock. The containers are never destroyed: the poll thread outlives
// static destruction at exit.
AvahiClient *s_client = nullptr;
bool s_client_failed = false;  // s_client is in AVAHI_CLIENT_FAILURE and must be replaced
std::vector<DNSServiceRef> &s_live = *new std::vector<DNSServiceRef>;
std::deque<DNSServiceRef> &s_waiting = *new std::deque<DNSServiceRef>;
unsigned s_active = 0;
std::vector<Binding *> &s_reap = *new std::vector<Binding *>;  // to free outside their callbacks
AvahiTimeout *s_work_timeout = nullptr;                        // reaps, then starts waiting refs

// ---- reply queue -------------------------------------------------------------------------

// Called with ref->mutex held.
size_t deliverable(DNSServiceRef ref) {
  return ref->replies.size() - (ref->hold_last && !ref->replies.empty() ? 1 : 0);
}

// Keeps the eventfd readable exactly while a reply can be delivered.
// Called with ref->mutex held.
void update_signal(DNSServiceRef ref) {
  const bool want = deliverable(ref) > 0;
  if (want == ref->signalled)
    return;
  if (want) {
    const uint64_t one = 1;
    ssize_t n;
    do n = write(ref->fd, &one, sizeof one);
    while (n < 0 && errno == EINTR);
  } else {
    uint64_t value;
    ssize_t n;
    do n = read(ref->fd, &value, sizeof value);
    while (n < 0 && errno == EINTR);
  }
  ref->signalled = want;
}

// Called with no lock held; the ref is in no shared structure any more.
void ref_destroy(DNSServiceRef ref) {
  if (ref->fd >= 0)
    close(ref->fd);
  delete ref;
}

}  // namespace

// Called with no lock held.
DNSServiceRef ref_new(RefKind kind, void *callback, void *context) {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0)
    return nullptr;
  auto *ref = new (std::nothrow) _DNSServiceRef_t;
  if (ref == nullptr) {
    close(fd);
    return nullptr;
  }
  ref->kind = kind;
  ref->fd = fd;
  ref->callback = callback;
  ref->context = context;
  return ref;
}

void ref_push(DNSServiceRef ref, Reply reply, bool hold) {
  std::lock_guard lock(ref->mutex);
  if (ref->deallocated)
    return;
  ref->replies.push_back(std::move(reply));
  ref->hold_last = hold;
  update_signal(ref);
}

// Touches only the given table, which the Avahi callbacks keep under the poll lock.
bool presence_changed(std::unordered_map<std::string, unsigned> &seen, std::string key,
                      unsigned protocol, bool added) {
  auto it = seen.find(key);
  if (added) {
    if (it != seen.end()) {
      it->second |= protocol;
      return false;
    }
    seen.emplace(std::move(key), protocol);
    return true;
  }
  if (it == seen.end() || !(it->second & protocol))
    return false;
  it->second &= ~protocol;
  if (it->second != 0)
    return false;
  seen.erase(it);
  return true;
}

void ref_release_held(DNSServiceRef ref) {
  std::lock_guard lock(ref->mutex);
  ref->hold_last = false;
  update_signal(ref);
}

namespace {

// ---- helpers -----------------------------------------------------------------------------

DNSServiceErrorType map_avahi_error(int error) {
  switch (error) {
    case AVAHI_OK:
      return kDNSServiceErr_NoError;
    case AVAHI_ERR_NO_DAEMON:
    case AVAHI_ERR_DISCONNECTED:
    case AVAHI_ERR_DBUS_ERROR:
    case AVAHI_ERR_BAD_STATE:
      return kDNSServiceErr_ServiceNotRunning;
    case AVAHI_ERR_COLLISION:
      return kDNSServiceErr_NameConflict;
    case AVAHI_ERR_TIMEOUT:
      return kDNSServiceErr_Timeout;
    case AVAHI_ERR_NO_MEMORY:
      return kDNSServiceErr_NoMemory;
    case AVAHI_ERR_NOT_FOUND:
      return kDNSServiceErr_NoSuchRecord;
    case AVAHI_ERR_INVALID_INTERFACE:
      return kDNSServiceErr_BadInterfaceIndex;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_KEY:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_ARGUMENT:
    case AVAHI_ERR_INVALID_FLAGS:
    case AVAHI_ERR_INVALID_PROTOCOL:
      return kDNSServiceErr_BadParam;
    case AVAHI_ERR_ACCESS_DENIED:
    case AVAHI_ERR_NOT_PERMITTED:
      return kDNSServiceErr_NoAuth;
    case AVAHI_ERR_NOT_SUPPORTED:
      return kDNSServiceErr_Unsupported;
    default:
      return kDNSServiceErr_Unknown;
  }
}

// Avahi names carry no trailing dot; dns_sd.h callers may pass one.
std::string without_dot(const char *text) {
  std::string s = text;
  if (s.size() > 1 && s.back() == '.' && s[s.size() - 2] != '\\')
    s.pop_back();
  return s;
}

std::string with_dot(const char *text) {
  std::string s = text ? text : "";
  if (s.empty() || s.back() != '.')
    s += '.';
  return s;
}

bool valid_type(const std::string &type) {
  return !type.empty() && avahi_is_valid_service_type_strict(type.c_str());
}

// Empty means the default domain.
bool normalise_domain(const char *domain, std::string *out) {
  *out = (domain == nullptr || *domain == '\0') ? std::string("local") : without_dot(domain);
  return avahi_is_valid_domain_name(out->c_str());
}

DNSServiceErrorType check_interface(uint32_t interface) {
  if (interface == kDNSServiceInterfaceIndexAny)
    return kDNSServiceErr_NoError;
  if (interface == kDNSServiceInterfaceIndexLocalOnly)
    return kDNSServiceErr_Unsupported;
  char name[IF_NAMESIZE];
  if (if_indextoname(interface, name) == nullptr)
    return kDNSServiceErr_BadInterfaceIndex;
  return kDNSServiceErr_NoError;
}

AvahiIfIndex avahi_interface(uint32_t interface) {
  return interface == 0 ? AVAHI_IF_UNSPEC : static_cast<AvahiIfIndex>(interface);
}

uint32_t reply_interface(AvahiIfIndex interface) {
  return interface < 0 ? 0 : static_cast<uint32_t>(interface);
}

unsigned protocol_bit(AvahiProtocol protocol) {
  return protocol == AVAHI_PROTO_INET ? 1u : protocol == AVAHI_PROTO_INET6 ? 2u : 4u;
}

// On the poll thread, once.
void name_poll_thread(AvahiTimeout *timeout, void *api) {
  pthread_setname_np(pthread_self(), "lanpeek-dnssd");
  static_cast<const AvahiPoll *>(api)->timeout_free(timeout);
}

// ---- Avahi objects and the wait queue ------------------------------------------------------

void client_callback(AvahiClient *client, AvahiClientState state, void *);

// Called with the poll lock held.
void free_binding(Binding *b) {
  switch (b->kind) {
    case RefKind::browse:
      avahi_service_browser_free(static_cast<AvahiServiceBrowser *>(b->object));
      break;
    case RefKind::resolve:
      avahi_service_resolver_free(static_cast<AvahiServiceResolver *>(b->object));
      break;
    case RefKind::address:
      if (b->retry != nullptr)
        avahi_threaded_poll_get(s_poll)->timeout_free(b->retry);
      if (b->object != nullptr)
        avahi_record_browser_free(static_cast<AvahiRecordBrowser *>(b->object));
      break;
    case RefKind::registration:
      avahi_entry_group_free(static_cast<AvahiEntryGroup *>(b->object));
      break;
  }
  delete b;
}

// Called with the poll lock held.
void reap_now() {
  std::vector<Binding *> reap;
  reap.swap(s_reap);
  for (Binding *b : reap) free_binding(b);
  if (s_client_failed && s_client != nullptr) {
    // Objects die with their client; every ref has been told already.
    avahi_client_free(s_client);
    s_client = nullptr;
    s_client_failed = false;
    // A new client waits for the daemon by itself; without a bus, the next call retries.
    int error = 0;
    s_client = avahi_client_new(avahi_threaded_poll_get(s_poll), AVAHI_CLIENT_NO_FAIL,
                                client_callback, nullptr, &error);
  }
}

void pump();

// On the poll thread, with the poll lock held.
void work_timeout(AvahiTimeout *, void *) {
  // Freed objects first: their places at the daemon are what the waiting refs get.
  reap_now();
  pump();
}

// Has the poll thread reap freed objects and start waiting refs on its next turn; safe from
// any thread, as Avahi wakes the poll thread for a timeout that is due.
// Called with the poll lock held.
void schedule_work() {
  const AvahiPoll *api = avahi_threaded_poll_get(s_poll);
  struct timeval now = {0, 0};
  if (s_work_timeout == nullptr) {
    s_work_timeout = api->timeout_new(api, &now, work_timeout, nullptr);
  } else {
    api->timeout_update(s_work_timeout, &now);
  }
}

// Ends the ref's Avahi object and gives its place to a waiting ref, both on the poll thread:
// freeing an object is a D-Bus round trip too, and it must not run inside the object's own
// callback. Called with the poll lock held.
void drop_object(DNSServiceRef ref) {
  Binding *b = ref->binding;
  if (b == nullptr)
    return;
  ref->binding = nullptr;
  b->ref = nullptr;
  s_reap.push_back(b);
  --s_active;
  schedule_work();
}

// Queues the terminal error of a ref and ends its Avahi side.
// Called with the poll lock held.
void fail_ref(DNSServiceRef ref, DNSServiceErrorType error) {
  if (ref->failed)
    return;
  ref->failed = true;
  if (ref->waiting) {
    s_waiting.erase(std::find(s_waiting.begin(), s_waiting.end(), ref));
    ref->waiting = false;
  }
  Reply reply;
  reply.error = error;
  if (ref->kind == RefKind::registration) {
    reply.name = ref->name;
    reply.type = with_dot(ref->type.c_str());
    reply.domain = with_dot(ref->domain.empty() ? "local" : ref->domain.c_str());
  }
  ref_push(ref, std::move(reply), false);
  drop_object(ref);
}

// Called with the poll lock held.
bool client_usable() {
  if (s_client == nullptr || s_client_failed)
    return false;
  const AvahiClientState state = avahi_client_get_state(s_client);
  return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING ||
         state == AVAHI_CLIENT_S_COLLISION;
}

// A failure while the client is not running is the daemon going away, whatever error the
// client has recorded. Called with the poll lock held.
DNSServiceErrorType failure_of(int avahi_error) {
  return client_usable() ? map_avahi_error(avahi_error) : kDNSServiceErr_ServiceNotRunning;
}

// ---- Avahi callbacks (poll thread, poll lock held) -------------------------------------------

// On the poll thread, with the poll lock held.
void browse_callback(AvahiServiceBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
                     AvahiBrowserEvent event, const char *name, const char *type,
                     const char *domain, AvahiLookupResultFlags, void *userdata) {
  auto *b = static_cast<Binding *>(userdata);
  DNSServiceRef ref = b->ref;
  if (ref == nullptr)
    return;
  if (event == AVAHI_BROWSER_FAILURE) {
    fail_ref(ref, failure_of(avahi_client_errno(s_client)));
    return;
  }
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)
    return;

  std::string key = std::to_string(interface);
  for (const char *part : {name, type, domain}) {
    key += '\0';
    key += part;
  }
  if (!presence_changed(b->seen, std::move(key), protocol_bit(protocol),
                        event == AVAHI_BROWSER_NEW)) {
    return;
  }
  Reply reply;
  reply.flags = event == AVAHI_BROWSER_NEW ? kDNSServiceFlagsAdd : 0;
  reply.interface = reply_interface(interface);
  reply.name = name;
  reply.type = with_dot(type);
  reply.domain = with_dot(domain);
  ref_push(ref, std::move(reply), false);
}

// On the poll thread, with the poll lock held.
void resolve_callback(AvahiServiceResolver *, AvahiIfIndex interface, AvahiProtocol,
                      AvahiResolverEvent event, const char *name, const char *type,
                      const char *domain, const char *host, const AvahiAddress *, uint16_t port,
                      AvahiStringList *txt, AvahiLookupResultFlags, void *userdata) {
  auto *b = static_cast<Binding *>(userdata);
  DNSServiceRef ref = b->ref;
  if (ref == nullptr)
    return;
  if (event != AVAHI_RESOLVER_FOUND) {
    const int error = avahi_client_errno(s_client);
    fail_ref(ref,
             error == AVAHI_OK && client_usable() ? kDNSServiceErr_Timeout : failure_of(error));
    return;
  }
  Reply reply;
  reply.interface = reply_interface(interface);
  char full[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(full, sizeof full, name, type, domain) == 0) {
    reply.name = with_dot(full);
  }
  reply.type = with_dot(host);
  reply.port = htons(port);
  // Avahi keeps TXT items in reverse; the wire order is what callers expect.
  AvahiStringList *wire = avahi_string_list_reverse(avahi_string_list_copy(txt));
  const size_t len = avahi_string_list_serialize(wire, nullptr, 0);
  if (len > 0 && len <= 0xFFFF) {
    reply.txt.resize(len);
    avahi_string_list_serialize(wire, reply.txt.data(), len);
  }
  avahi_string_list_free(wire);
  ref_push(ref, std::move(reply), false);
  // One answer per resolve: the object's place is worth more to a waiting ref.
  drop_object(ref);
}

void record_callback(AvahiRecordBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
                     AvahiBrowserEvent event, const char *, uint16_t, uint16_t, const void *rdata,
                     size_t size, AvahiLookupResultFlags, void *userdata);

// Called with the poll lock held.
AvahiRecordBrowser *new_record_browser(DNSServiceRef ref, Binding *b) {
  return avahi_record_browser_new(
      s_client, avahi_interface(ref->interface), AVAHI_PROTO_UNSPEC, ref->host.c_str(), 1 /* IN */,
      ref->ipv6 ? 28 /* AAAA */ : 1 /* A */, AvahiLookupFlags(0), record_callback, b);
}

// On the poll thread, with the poll lock held.
void retry_record_browser(AvahiTimeout *timeout, void *userdata) {
  auto *b = static_cast<Binding *>(userdata);
  avahi_threaded_poll_get(s_poll)->timeout_free(timeout);
  b->retry = nullptr;
  DNSServiceRef ref = b->ref;
  if (ref == nullptr)
    return;
  b->object = new_record_browser(ref, b);
  if (b->object == nullptr)
    fail_ref(ref, failure_of(avahi_client_errno(s_client)));
}

// The daemon can fail one record browser while it runs on; the caller would then drop the
// peer until its service is announced again, so the browser is started again first. What it
// reports again is known already and stays unreported. A daemon going away is not retried.
// On the poll thread, with the poll lock held, inside the failed object's callback.
void record_browser_failed(Binding *b) {
  const DNSServiceErrorType error = failure_of(avahi_client_errno(s_client));
  if (error == kDNSServiceErr_ServiceNotRunning || b->retries == kRecordRetries) {
    fail_ref(b->ref, error);
    return;
  }
  ++b->retries;
  s_reap.push_back(new Binding{nullptr, RefKind::address, b->object, {}});
  b->object = nullptr;
  schedule_work();
  const AvahiPoll *api = avahi_threaded_poll_get(s_poll);
  struct timeval when;
  avahi_elapse_time(&when, kRecordRetryMs * b->retries, 0);
  b->retry = api->timeout_new(api, &when, retry_record_browser, b);
}

// On the poll thread, with the poll lock held.
void record_callback(AvahiRecordBrowser *, AvahiIfIndex interface, AvahiProtocol protocol,
                     AvahiBrowserEvent event, const char *, uint16_t, uint16_t, const void *rdata,
                     size_t size, AvahiLookupResultFlags, void *userdata) {
  auto *b = static_cast<Binding *>(userdata);
  DNSServiceRef ref = b->ref;
  if (ref == nullptr)
    return;
  switch (event) {
    case AVAHI_BROWSER_FAILURE:
      record_browser_failed(b);
      return;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
      // The cache has answered: that is the first batch, and waiting the second or so until
      // Avahi's network query is over would only delay it. An empty cache waits for that.
      if (b->seen.empty())
        return;
      [[fallthrough]];
    case AVAHI_BROWSER_ALL_FOR_NOW:
      if (!ref->batch_done) {
        ref->batch_done = true;
        ref_release_held(ref);
      }
      return;
    case AVAHI_BROWSER_NEW:
    case AVAHI_BROWSER_REMOVE:
      break;
    default:
      return;
  }
  const size_t length = ref->ipv6 ? 16 : 4;
  if (size != length)
    return;
  std::string key = std::to_string(interface) + '\0';
  key.append(static_cast<const char *>(rdata), length);
  if (!presence_changed(b->seen, std::move(key), protocol_bit(protocol),
                        event == AVAHI_BROWSER_NEW)) {
    return;
  }
  Reply reply;
  reply.flags = event == AVAHI_BROWSER_NEW ? kDNSServiceFlagsAdd : 0;
  reply.interface = reply_interface(interface);
  reply.name = with_dot(ref->host.c_str());
  if (ref->ipv6) {
    reply.address6.sin6_family = AF_INET6;
    memcpy(&reply.address6.sin6_addr, rdata, 16);
    if (IN6_IS_ADDR_LINKLOCAL(&reply.address6.sin6_addr))
      reply.address6.sin6_scope_id = reply.interface;
  } else {
    reply.address.sin_family = AF_INET;
    memcpy(&reply.address.sin_addr, rdata, 4);
  }
  reply.ttl = kAddressTtl;
  ref_push(ref, std::move(reply), !ref->batch_done);
}

// On the poll thread, with the poll lock held.
void group_callback(AvahiEntryGroup *, AvahiEntryGroupState state, void *userdata) {
  auto *b = static_cast<Binding *>(userdata);
  DNSServiceRef ref = b->ref;
  if (ref == nullptr || ref->failed)
    return;
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED: {
      Reply reply;
      reply.flags = kDNSServiceFlagsAdd;
      reply.name = ref->name;
      reply.type = with_dot(ref->type.c_str());
      reply.domain = with_dot(ref->domain.empty() ? "local" : ref->domain.c_str());
      ref_push(ref, std::move(reply), false);
      break;
    }
    case AVAHI_ENTRY_GROUP_COLLISION:
      fail_ref(ref, kDNSServiceErr_NameConflict);
      break;
    case AVAHI_ENTRY_GROUP_FAILURE:
      fail_ref(ref, failure_of(avahi_client_errno(s_client)));
      break;
    default:
      break;
  }
}

// On the poll thread, with the poll lock held.
void client_callback(AvahiClient *client, AvahiClientState state, void *) {
  if (state != AVAHI_CLIENT_CONNECTING && state != AVAHI_CLIENT_FAILURE)
    return;
  // The daemon or the bus went away: every live ref hears of it once.
  for (DNSServiceRef ref : std::vector<DNSServiceRef>(s_live)) {
    fail_ref(ref, kDNSServiceErr_ServiceNotRunning);
  }
  if (state == AVAHI_CLIENT_FAILURE && client == s_client) {
    s_client_failed = true;
    schedule_work();
  }
}

// ---- starting Avahi objects ------------------------------------------------------------------

// Creates the Avahi object of a ref. Called with the poll lock held and the client usable.
DNSServiceErrorType start_object(DNSServiceRef ref) {
  auto *b = new Binding{ref, ref->kind, nullptr, {}};
  const AvahiIfIndex interface = avahi_interface(ref->interface);
  const char *domain = ref->domain.empty() ? nullptr : ref->domain.c_str();
  switch (ref->kind) {
    case RefKind::browse:
      b->object =
          avahi_service_browser_new(s_client, interface, AVAHI_PROTO_UNSPEC, ref->type.c_str(),
                                    domain, AvahiLookupFlags(0), browse_callback, b);
      break;
    case RefKind::resolve:
      b->object = avahi_service_resolver_new(
          s_client, interface, AVAHI_PROTO_UNSPEC, ref->name.c_str(), ref->type.c_str(), domain,
          AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS, resolve_callback, b);
      break;
    case RefKind::address:
      b->object = new_record_browser(ref, b);
      break;
    case RefKind::registration: {
      auto *group = avahi_entry_group_new(s_client, group_callback, b);
      if (group == nullptr)
        break;
      AvahiStringList *txt = nullptr;
      if (!ref->txt.empty() &&
          avahi_string_list_parse(ref->txt.data(), ref->txt.size(), &txt) < 0) {
        avahi_entry_group_free(group);
        delete b;
        return kDNSServiceErr_BadParam;
      }
      int error = avahi_entry_group_add_service_strlst(
          group, interface, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), ref->name.c_str(),
          ref->type.c_str(), domain, ref->host.empty() ? nullptr : ref->host.c_str(), ref->port,
          txt);
      avahi_string_list_free(txt);
      if (error == AVAHI_OK)
        error = avahi_entry_group_commit(group);
      if (error != AVAHI_OK) {
        avahi_entry_group_free(group);
        delete b;
        return map_avahi_error(error);
      }
      b->object = group;
      break;
    }
  }
  if (b->object == nullptr) {
    delete b;
    return map_avahi_error(avahi_client_errno(s_client));
  }
  ref->binding = b;
  ++s_active;
  return kDNSServiceErr_NoError;
}

// Starts waiting refs while there is room, a few per turn of the loop.
// On the poll thread, with the poll lock held.
void pump() {
  for (unsigned started = 0; s_active < kMaxAvahiObjects && !s_waiting.empty() && client_usable();
       ++started) {
    if (started == kStartsPerTurn) {
      schedule_work();
      return;
    }
    DNSServiceRef ref = s_waiting.front();
    s_waiting.pop_front();
    ref->waiting = false;
    const DNSServiceErrorType error = start_object(ref);
    if (error != kDNSServiceErr_NoError)
      fail_ref(ref, error);
  }
}

// Creates the poll thread on first use. Called with no lock held.
bool ensure_poll() {
  std::lock_guard lock(s_init_mutex);
  if (s_poll != nullptr)
    return true;
  AvahiThreadedPoll *poll = avahi_threaded_poll_new();
  if (poll == nullptr)
    return false;
  const AvahiPoll *api = avahi_threaded_poll_get(poll);
  struct timeval now = {0, 0};
  api->timeout_new(api, &now, name_poll_thread, const_cast<AvahiPoll *>(api));
  if (avahi_threaded_poll_start(poll) < 0) {
    avahi_threaded_poll_free(poll);
    return false;
  }
  s_poll = poll;
  return true;
}

// (Re)creates the client when there is none. Called with the poll lock held.
void ensure_client() {
  if (s_client == nullptr) {
    int error = 0;
    s_client = avahi_client_new(avahi_threaded_poll_get(s_poll), AVAHI_CLIENT_NO_FAIL,
                                client_callback, nullptr, &error);
  }
  // A client can fail while it is being made, before the callback knows it as s_client.
  if (s_client != nullptr && !s_client_failed &&
      avahi_client_get_state(s_client) == AVAHI_CLIENT_FAILURE) {
    client_callback(s_client, AVAHI_CLIENT_FAILURE, nullptr);
  }
  if (s_client_failed)
    reap_now();
}

// RAII holder of the poll lock.
struct PollLock {
  PollLock() { avahi_threaded_poll_lock(s_poll); }
  ~PollLock() { avahi_threaded_poll_unlock(s_poll); }
  PollLock(const PollLock &) = delete;
  PollLock &operator=(const PollLock &) = delete;
};

// Browses and registrations are few, and a registration's local name conflict must be its
// call's result; resolves and address queries come by the thousand, and their round trips to
// the daemon belong on the poll thread, not on the caller's.
bool synchronous(RefKind kind) {
  return kind == RefKind::browse || kind == RefKind::registration;
}

// Hands a fully checked ref to Avahi: a browse or registration now when there is room, the
// others on the poll thread. On failure the ref is
// destroyed and *out stays untouched. Called with no lock held.
DNSServiceErrorType submit(DNSServiceRef ref, DNSServiceRef *out) {
  if (!ensure_poll()) {
    ref_destroy(ref);
    return kDNSServiceErr_ServiceNotRunning;
  }
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  {
    PollLock lock;
    ensure_client();
    if (!client_usable()) {
      error = kDNSServiceErr_ServiceNotRunning;
    } else if (synchronous(ref->kind) && s_active < kMaxAvahiObjects && s_waiting.empty()) {
      error = start_object(ref);
    } else {
      // Its creation's failure, if any, comes as the ref's one error reply.
      ref->waiting = true;
      s_waiting.push_back(ref);
      schedule_work();
    }
    if (error == kDNSServiceErr_NoError) {
      ref->live = true;
      s_live.push_back(ref);
    }
  }
  if (error != kDNSServiceErr_NoError) {
    ref_destroy(ref);
    return error;
  }
  *out = ref;
  return kDNSServiceErr_NoError;
}

// Called with no lock held.
DNSServiceRef new_ref_or_null(RefKind kind, void *callback, void *context, uint32_t interface) {
  DNSServiceRef ref = ref_new(kind, callback, context);
  if (ref != nullptr)
    ref->interface = interface;
  return ref;
}

}  // namespace
}  // namespace lanpeek_dnssd

using namespace lanpeek_dnssd;

extern "C" {

int DNSServiceRefSockFD(DNSServiceRef sdRef) {
  return sdRef ? sdRef->fd : -1;
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef) {
  if (sdRef == nullptr)
    return kDNSServiceErr_BadParam;
  Reply reply;
  {
    std::lock_guard lock(sdRef->mutex);
    if (sdRef->deallocated)
      return kDNSServiceErr_BadReference;
    if (deliverable(sdRef) == 0)
      return kDNSServiceErr_NoError;
    reply = std::move(sdRef->replies.front());
    sdRef->replies.pop_front();
    if (!sdRef->replies.empty())
      reply.flags |= kDNSServiceFlagsMoreComing;
    update_signal(sdRef);
    ++sdRef->dispatching;
  }
  void *ctx = sdRef->context;
  switch (sdRef->kind) {
    case RefKind::browse:
      reinterpret_cast<DNSServiceBrowseReply>(sdRef->callback)(
          sdRef, reply.flags, reply.interface, reply.error, reply.name.c_str(), reply.type.c_str(),
          reply.domain.c_str(), ctx);
      break;
    case RefKind::resolve:
      reinterpret_cast<DNSServiceResolveReply>(sdRef->callback)(
          sdRef, reply.flags, reply.interface, reply.error, reply.name.c_str(), reply.type.c_str(),
          reply.port, static_cast<uint16_t>(reply.txt.size()),
          reinterpret_cast<const unsigned char *>(reply.txt.data()), ctx);
      break;
    case RefKind::address:
      reinterpret_cast<DNSServiceGetAddrInfoReply>(sdRef->callback)(
          sdRef, reply.flags, reply.interface, reply.error, reply.name.c_str(),
          reply.address6.sin6_family == AF_INET6
              ? reinterpret_cast<const sockaddr *>(&reply.address6)
              : reinterpret_cast<const sockaddr *>(&reply.address),
          reply.ttl, ctx);
      break;
    case RefKind::registration:
      reinterpret_cast<DNSServiceRegisterReply>(sdRef->callback)(
          sdRef, reply.flags, reply.error, reply.name.c_str(), reply.type.c_str(),
          reply.domain.c_str(), ctx);
      break;
  }
  bool destroy;
  {
    std::lock_guard lock(sdRef->mutex);
    --sdRef->dispatching;
    destroy = sdRef->deallocated && sdRef->dispatching == 0;
  }
  if (destroy)
    ref_destroy(sdRef);
  return kDNSServiceErr_NoError;
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  if (sdRef == nullptr)
    return;
  if (s_poll != nullptr) {
    PollLock lock;
    if (sdRef->waiting) {
      s_waiting.erase(std::find(s_waiting.begin(), s_waiting.end(), sdRef));
      sdRef->waiting = false;
    }
    if (sdRef->live) {
      s_live.erase(std::find(s_live.begin(), s_live.end(), sdRef));
      sdRef->live = false;
    }
    drop_object(sdRef);
  }
  bool destroy;
  {
    std::lock_guard lock(sdRef->mutex);
    sdRef->deallocated = true;
    sdRef->replies.clear();
    destroy = sdRef->dispatching == 0;
  }
  // Inside one of its own callbacks, DNSServiceProcessResult finishes the job.
  if (destroy)
    ref_destroy(sdRef);
}

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef *sdRef, DNSServiceFlags, uint32_t interfaceIndex,
                                     const char *regtype, const char *domain,
                                     DNSServiceBrowseReply callBack, void *context) {
  if (sdRef == nullptr || callBack == nullptr || regtype == nullptr)
    return kDNSServiceErr_BadParam;
  std::string type = without_dot(regtype), dom;
  if (!valid_type(type) || !normalise_domain(domain, &dom))
    return kDNSServiceErr_BadParam;
  if (auto e = check_interface(interfaceIndex); e != kDNSServiceErr_NoError)
    return e;
  DNSServiceRef ref =
      new_ref_or_null(RefKind::browse, reinterpret_cast<void *>(callBack), context, interfaceIndex);
  if (ref == nullptr)
    return kDNSServiceErr_NoMemory;
  ref->type = std::move(type);
  ref->domain = std::move(dom);
  return submit(ref, sdRef);
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef *sdRef, DNSServiceFlags,
                                      uint32_t interfaceIndex, const char *name,
                                      const char *regtype, const char *domain,
                                      DNSServiceResolveReply callBack, void *context) {
  if (sdRef == nullptr || callBack == nullptr || name == nullptr || regtype == nullptr) {
    return kDNSServiceErr_BadParam;
  }
  std::string type = without_dot(regtype), dom;
  if (!avahi_is_valid_service_name(name) || !valid_type(type) || !normalise_domain(domain, &dom)) {
    return kDNSServiceErr_BadParam;
  }
  if (auto e = check_interface(interfaceIndex); e != kDNSServiceErr_NoError)
    return e;
  DNSServiceRef ref = new_ref_or_null(RefKind::resolve, reinterpret_cast<void *>(callBack), context,
                                      interfaceIndex);
  if (ref == nullptr)
    return kDNSServiceErr_NoMemory;
  ref->name = name;
  ref->type = std::move(type);
  ref->domain = std::move(dom);
  return submit(ref, sdRef);
}

DNSServiceErrorType DNSServiceGetAddrInfo(DNSServiceRef *sdRef, DNSServiceFlags,
                                          uint32_t interfaceIndex, DNSServiceProtocol protocol,
                                          const char *hostname, DNSServiceGetAddrInfoReply callBack,
                                          void *context) {
  if (sdRef == nullptr || callBack == nullptr || hostname == nullptr || *hostname == '\0') {
    return kDNSServiceErr_BadParam;
  }
  // One family per query: both at once would need two record browsers behind one ref.
  if (protocol != kDNSServiceProtocol_IPv4 && protocol != kDNSServiceProtocol_IPv6)
    return kDNSServiceErr_Unsupported;
  std::string host = without_dot(hostname);
  if (!avahi_is_valid_domain_name(host.c_str()))
    return kDNSServiceErr_BadParam;
  if (auto e = check_interface(interfaceIndex); e != kDNSServiceErr_NoError)
    return e;
  DNSServiceRef ref = new_ref_or_null(RefKind::address, reinterpret_cast<void *>(callBack), context,
                                      interfaceIndex);
  if (ref == nullptr)
    return kDNSServiceErr_NoMemory;
  ref->host = std::move(host);
  ref->ipv6 = protocol == kDNSServiceProtocol_IPv6;
  return submit(ref, sdRef);
}

DNSServiceErrorType DNSServiceRegister(DNSServiceRef *sdRef, DNSServiceFlags,
                                       uint32_t interfaceIndex, const char *name,
                                       const char *regtype, const char *domain, const char *host,
                                       uint16_t port, uint16_t txtLen, const void *txtRecord,
                                       DNSServiceRegisterReply callBack, void *context) {
  if (sdRef == nullptr || callBack == nullptr || regtype == nullptr ||
      (txtLen > 0 && txtRecord == nullptr)) {
    return kDNSServiceErr_BadParam;
  }
  std::string type = without_dot(regtype), dom, target;
  if (!valid_type(type))
    return kDNSServiceErr_BadParam;
  if (domain != nullptr && *domain != '\0' && !normalise_domain(domain, &dom)) {
    return kDNSServiceErr_BadParam;
  }
  if (name != nullptr && *name != '\0' && !avahi_is_valid_service_name(name)) {
    return kDNSServiceErr_BadParam;
  }
  if (host != nullptr && *host != '\0') {
    target = without_dot(host);
    if (!avahi_is_valid_domain_name(target.c_str()))
      return kDNSServiceErr_BadParam;
  }
  if (txtLen > 0) {
    AvahiStringList *parsed = nullptr;
    if (avahi_string_list_parse(txtRecord, txtLen, &parsed) < 0)
      return kDNSServiceErr_BadParam;
    avahi_string_list_free(parsed);
  }
  if (auto e = check_interface(interfaceIndex); e != kDNSServiceErr_NoError)
    return e;
  if (!ensure_poll())
    return kDNSServiceErr_ServiceNotRunning;
  std::string instance;
  if (name != nullptr && *name != '\0') {
    instance = name;
  } else {
    // The default name is the host's, which only a running daemon knows.
    PollLock lock;
    ensure_client();
    if (!client_usable())
      return kDNSServiceErr_ServiceNotRunning;
    const char *own = avahi_client_get_host_name(s_client);
    if (own == nullptr)
      return kDNSServiceErr_ServiceNotRunning;
    instance = own;
  }
  DNSServiceRef ref = new_ref_or_null(RefKind::registration, reinterpret_cast<void *>(callBack),
                                      context, interfaceIndex);
  if (ref == nullptr)
    return kDNSServiceErr_NoMemory;
  ref->name = std::move(instance);
  ref->type = std::move(type);
  ref->domain = std::move(dom);
  ref->host = std::move(target);
  ref->port = ntohs(port);
  if (txtLen > 0)
    ref->txt.assign(static_cast<const char *>(txtRecord), txtLen);
  return submit(ref, sdRef);
}

DNSServiceErrorType DNSServiceUpdateRecord(DNSServiceRef sdRef, DNSRecordRef recordRef,
                                           DNSServiceFlags, uint16_t rdlen, const void *rdata,
                                           uint32_t) {
  if (sdRef == nullptr || recordRef != nullptr || (rdlen > 0 && rdata == nullptr))
    return kDNSServiceErr_BadParam;
  if (sdRef->kind != RefKind::registration)
    return kDNSServiceErr_BadReference;
  AvahiStringList *txt = nullptr;
  if (rdlen > 0 && avahi_string_list_parse(rdata, rdlen, &txt) < 0)
    return kDNSServiceErr_BadParam;
  if (s_poll == nullptr) {
    avahi_string_list_free(txt);
    return kDNSServiceErr_ServiceNotRunning;
  }
  PollLock lock;
  // A registration still waiting for its entry group (or for the daemon) starts with it.
  sdRef->txt.assign(static_cast<const char *>(rdata), rdlen);
  int error = AVAHI_OK;
  if (sdRef->binding != nullptr && sdRef->binding->object != nullptr) {
    error = avahi_entry_group_update_service_txt_strlst(
        static_cast<AvahiEntryGroup *>(sdRef->binding->object), avahi_interface(sdRef->interface),
        AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), sdRef->name.c_str(), sdRef->type.c_str(),
        sdRef->domain.empty() ? nullptr : sdRef->domain.c_str(), txt);
  }
  avahi_string_list_free(txt);
  return error == AVAHI_OK ? kDNSServiceErr_NoError : map_avahi_error(error);
}

}  // extern "C"
