// SPDX-License-Identifier: MIT
// The dns_sd.h service calls over avahi-client.
//
// One AvahiClient on one AvahiThreadedPoll serves every ref, and only the poll thread talks to
// the daemon: a call hands its ref to the poll thread through a queue and an eventfd and
// returns; so does DNSServiceRefDeallocate. Avahi callbacks run on the poll thread with the
// poll lock held; they only queue replies on their ref and signal its eventfd. User callbacks
// run inside DNSServiceProcessResult on the caller's thread.
//
// Lock order: the poll lock, then s_ops_mutex or a ref's mutex. Callers take the poll lock
// only while there is no client to hand work to (first use, after the bus went away).
// DNSServiceProcessResult takes only the ref's mutex and never holds it across a user
// callback, so callbacks may call any dns_sd.h function.

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <dns_sd.h>
#include <lanpeek_dnssd_ext.h>

#include <arpa/inet.h>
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
#include <unordered_set>
#include <vector>

#include "bus.h"
#include "names.h"
#include "ref.h"
#include "start_queue.h"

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
  AvahiTimeout *retry = nullptr;  // address: the next record browser's start; resolve: deadline
  unsigned retries = 0;
  bool on_bus = false;  // resolve: object is a BusResolver, not an AvahiServiceResolver
};

namespace {

// avahi-daemon allows 1024 objects per client; stay well below so that a burst of a thousand
// peers waits here instead of being refused there. Registrations have room of their own, so
// that discovery, however busy, never holds one back.
constexpr unsigned kDiscoveryObjects = 512;
constexpr unsigned kRegistrationObjects = 64;
// RFC 6762's TTL for host address records; Avahi does not pass TTLs on.
constexpr uint32_t kAddressTtl = 120;
// Every Avahi object but a resolver costs a blocking D-Bus round trip on the poll thread, to
// make and to free; doing a few frees per turn of its loop lets the daemon's events in between.
constexpr unsigned kFreesPerTurn = 32;
// A live daemon's record browser that fails is started again this often, each time a little
// later, before the address query reports the failure.
constexpr unsigned kRecordRetries = 3;
constexpr unsigned kRecordRetryMs = 200;
// A resolver the daemon has not ended this long after its start is ended here.
constexpr unsigned kResolveDeadlineMs = 7000;
// The browse reports an instance once only, so a resolve that gives up loses a peer the daemon
// goes on listing: on a lossy LAN its answers can miss a resolver or two. One more resolver
// after the one for the service alone; an instance that is not there still fails in ~15 s.
constexpr unsigned kResolveRestarts = 1;
// Names tried in a row for one local conflict before it is reported: "name (2)" .. "(101)".
constexpr unsigned kMaxLocalRenames = 100;

std::mutex s_init_mutex;
std::atomic<AvahiThreadedPoll *> s_poll{nullptr};  // set once under s_init_mutex

// Guarded by the poll lock. The containers are never destroyed: the poll thread outlives
// static destruction at exit.
AvahiClient *s_client = nullptr;
bool s_client_failed = false;  // s_client is in AVAHI_CLIENT_FAILURE and must be replaced
std::unordered_set<DNSServiceRef> &s_live = *new std::unordered_set<DNSServiceRef>;
StartQueue &s_starts = *new StartQueue{{}, {0, 0}, {kRegistrationObjects, kDiscoveryObjects}};
std::deque<Binding *> &s_reap = *new std::deque<Binding *>;  // to free outside their callbacks
AvahiTimeout *s_work_timeout = nullptr;                      // starts waiting refs, then reaps
unsigned s_refusals = 0;  // creations the daemon refused for too many objects, then retried

// Copies of the start queue's figures for lanpeek_dnssd_get_stats, which takes no lock.
std::atomic<uint32_t> s_stat_objects{0}, s_stat_peak{0}, s_stat_waiting{0}, s_stat_refusals{0};

// What callers know of the client without the poll lock; written with the poll lock held.
std::atomic<bool> s_have_client{false};  // a client that has not failed exists
std::atomic<bool> s_running{false};      // and the daemon is there

// Work handed to the poll thread. Guarded by s_ops_mutex; s_wake_fd is readable while s_ops
// is not empty.
struct Op {
  DNSServiceRef ref;
  bool free;  // else: start
};
std::mutex s_ops_mutex;
std::vector<Op> &s_ops = *new std::vector<Op>;
int s_wake_fd = -1;  // set once with s_poll

// ---- helpers -----------------------------------------------------------------------------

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
  bus_attach(static_cast<const AvahiPoll *>(api));
  static_cast<const AvahiPoll *>(api)->timeout_free(timeout);
}

// ---- Avahi objects and the wait queue ------------------------------------------------------

void client_callback(AvahiClient *client, AvahiClientState state, void *);

Lane lane_of(RefKind kind) {
  return kind == RefKind::registration ? Lane::registration : Lane::discovery;
}

// Called with the poll lock held.
void free_binding(Binding *b) {
  if (b->object != nullptr)
    start_queue_freed(s_starts, lane_of(b->kind));
  switch (b->kind) {
    case RefKind::browse:
      avahi_service_browser_free(static_cast<AvahiServiceBrowser *>(b->object));
      break;
    case RefKind::resolve:
      if (b->retry != nullptr)
        avahi_threaded_poll_get(s_poll)->timeout_free(b->retry);
      if (b->object == nullptr)
        break;
      if (b->on_bus)
        bus_resolver_free(static_cast<BusResolver *>(b->object));
      else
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

void publish_client_state();

// Frees up to limit objects; all of them when the client has failed, as they die with it.
// Called with the poll lock held.
void reap_now(size_t limit = SIZE_MAX) {
  if (s_client_failed)
    limit = SIZE_MAX;
  while (limit-- > 0 && !s_reap.empty()) {
    Binding *b = s_reap.front();
    s_reap.pop_front();
    free_binding(b);
  }
  if (s_client_failed && s_client != nullptr) {
    // Objects die with their client; every ref has been told already.
    avahi_client_free(s_client);
    s_client = nullptr;
    s_client_failed = false;
    // A new client waits for the daemon by itself; without a bus, the next call retries.
    int error = 0;
    s_client = avahi_client_new(avahi_threaded_poll_get(s_poll), AVAHI_CLIENT_NO_FAIL,
                                client_callback, nullptr, &error);
    publish_client_state();
  }
}

void pump();
void schedule_work();

// Called with the poll lock held.
void publish_stats() {
  s_stat_objects = s_starts.objects[0] + s_starts.objects[1];
  s_stat_peak = s_starts.peak;
  s_stat_waiting = static_cast<uint32_t>(s_starts.waiting[0].size() + s_starts.waiting[1].size());
  s_stat_refusals = s_refusals;
}

// On the poll thread, with the poll lock held.
void work_timeout(AvahiTimeout *, void *) {
  // Starts first: a caller waits for them, nobody waits for a free. The frees then make the
  // room that the next turn's starts take.
  pump();
  reap_now(kFreesPerTurn);
  // With every reply slot taken, the next turn waits for a reply (which schedules it): a
  // timeout due at once would keep the poll from ever reading the replies.
  if (!s_reap.empty() || (start_queue_can_start(s_starts) && bus_pending() < kBusMaxPending))
    schedule_work();
  publish_stats();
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
  schedule_work();
}

// Queues the terminal error of a ref and ends its Avahi side.
// Called with the poll lock held.
void fail_ref(DNSServiceRef ref, DNSServiceErrorType error) {
  if (ref->failed)
    return;
  ref->failed = true;
  if (ref->waiting) {
    start_queue_remove(s_starts, lane_of(ref->kind), ref);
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
  reply.type = reported_type(type);
  reply.domain = with_dot(domain);
  ref_push(ref, std::move(reply), false);
}

// Called with the poll lock held, inside the resolver's callback or its deadline.
void resolve_failed(DNSServiceRef ref, int error) {
  const bool timed_out = client_usable() && (error == AVAHI_OK || error == AVAHI_ERR_TIMEOUT);
  if (ref->answered) {
    // A resolver that answered was watching the service's records: they are gone now.
    fail_ref(ref, timed_out ? kDNSServiceErr_Timeout : failure_of(error));
    return;
  }
  if (timed_out && !ref->without_address) {
    // The daemon's resolver waits for an address as long as for the service: a host with
    // none (not even IPv6) is asked again for the service alone, so that it is still
    // reported and its caller can query the address when one appears.
    ref->without_address = true;
    drop_object(ref);
    ref->waiting = true;
    start_queue_push(s_starts, Lane::discovery, ref, true);
    return;
  }
  if (timed_out && ref->resolve_restarts < kResolveRestarts) {
    ++ref->resolve_restarts;
    drop_object(ref);
    ref->waiting = true;
    start_queue_push(s_starts, Lane::discovery, ref, true);
    return;
  }
  fail_ref(ref, timed_out ? kDNSServiceErr_Timeout : failure_of(error));
}

// The daemon ends a resolver it cannot finish after 5 s; one that it never ends must not hold
// its place in the budget for ever. On the poll thread, with the poll lock held.
void resolve_deadline(AvahiTimeout *timeout, void *userdata) {
  auto *b = static_cast<Binding *>(userdata);
  avahi_threaded_poll_get(s_poll)->timeout_free(timeout);
  b->retry = nullptr;
  if (b->ref != nullptr)
    resolve_failed(b->ref, AVAHI_ERR_TIMEOUT);
}

// The one answer of a resolve; txt is in dns_sd.h's wire form.
// Called with the poll lock held, inside the resolver's callback.
void resolve_found(DNSServiceRef ref, AvahiIfIndex interface, const char *name, const char *type,
                   const char *domain, const char *host, const AvahiAddress *address, uint16_t port,
                   std::string txt) {
  Reply reply;
  reply.interface = reply_interface(interface);
  char full[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(full, sizeof full, name, type, domain) == 0) {
    reply.name = with_dot(full);
  }
  reply.type = with_dot(host);
  reply.port = htons(port);
  // The resolver takes the first address it sees, IPv4 or IPv6; only IPv4 is handed on.
  if (address != nullptr && address->proto == AVAHI_PROTO_INET) {
    reply.address.sin_family = AF_INET;
    reply.address.sin_addr.s_addr = address->data.ipv4.address;
    reply.ttl = kAddressTtl;
  }
  reply.txt = std::move(txt);
  ref_push(ref, std::move(reply), false);
  // As dns_sd.h has it, a resolve answers again whenever the SRV or TXT record changes, until
  // it is deallocated: the resolver stays, and only the first answer had a deadline.
  if (!ref->answered) {
    ref->answered = true;
    if (Binding *b = ref->binding; b != nullptr && b->retry != nullptr) {
      avahi_threaded_poll_get(s_poll)->timeout_free(b->retry);
      b->retry = nullptr;
    }
  }
}

// On the poll thread, with the poll lock held.
void resolve_callback(AvahiServiceResolver *, AvahiIfIndex interface, AvahiProtocol,
                      AvahiResolverEvent event, const char *name, const char *type,
                      const char *domain, const char *host, const AvahiAddress *address,
                      uint16_t port, AvahiStringList *txt, AvahiLookupResultFlags, void *userdata) {
  auto *b = static_cast<Binding *>(userdata);
  DNSServiceRef ref = b->ref;
  if (ref == nullptr)
    return;
  if (event != AVAHI_RESOLVER_FOUND) {
    resolve_failed(ref, avahi_client_errno(s_client));
    return;
  }
  // Avahi keeps TXT items in reverse; the wire order is what callers expect.
  std::string wire;
  AvahiStringList *items = avahi_string_list_reverse(avahi_string_list_copy(txt));
  const size_t len = avahi_string_list_serialize(items, nullptr, 0);
  if (len > 0 && len <= 0xFFFF) {
    wire.resize(len);
    avahi_string_list_serialize(items, wire.data(), len);
  }
  avahi_string_list_free(items);
  resolve_found(ref, interface, name, type, domain, host, address, port, std::move(wire));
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
  if (b->object == nullptr) {
    fail_ref(ref, failure_of(avahi_client_errno(s_client)));
    return;
  }
  start_queue_created(s_starts, Lane::discovery);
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

int register_service(DNSServiceRef ref, AvahiEntryGroup *group);

// Called with the poll lock held.
void take_alternative_name(DNSServiceRef ref) {
  ref->name = alternative_service_name(ref->name);
}

// On the poll thread, with the poll lock held.
void group_callback(AvahiEntryGroup *group, AvahiEntryGroupState state, void *userdata) {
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
    case AVAHI_ENTRY_GROUP_COLLISION: {
      // Someone on the LAN has the name: as dns_sd.h does without NoAutoRename, the service
      // takes the next alternative name, which the reply reports once it is established.
      if (ref->no_auto_rename) {
        fail_ref(ref, kDNSServiceErr_NameConflict);
        break;
      }
      take_alternative_name(ref);
      avahi_entry_group_reset(group);
      const int error = register_service(ref, group);
      if (error != AVAHI_OK)
        fail_ref(ref, failure_of(error));
      break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      fail_ref(ref, failure_of(avahi_client_errno(s_client)));
      break;
    default:
      break;
  }
}

// On the poll thread, with the poll lock held.
void client_callback(AvahiClient *client, AvahiClientState state, void *) {
  if (client == s_client)
    publish_client_state();
  if (state != AVAHI_CLIENT_CONNECTING && state != AVAHI_CLIENT_FAILURE) {
    // Back: what waited for the daemon can start.
    schedule_work();
    return;
  }
  // The daemon or the bus went away: every live ref hears of it once.
  for (DNSServiceRef ref : std::vector<DNSServiceRef>(s_live.begin(), s_live.end())) {
    fail_ref(ref, kDNSServiceErr_ServiceNotRunning);
  }
  if (state == AVAHI_CLIENT_FAILURE && client == s_client) {
    s_client_failed = true;
    publish_client_state();
    schedule_work();
  }
}

// ---- starting Avahi objects ------------------------------------------------------------------

// Adds the ref's service to its entry group and commits it. Called with the poll lock held.
int add_registration(DNSServiceRef ref, AvahiEntryGroup *group) {
  AvahiStringList *txt = nullptr;
  if (!ref->txt.empty() && avahi_string_list_parse(ref->txt.data(), ref->txt.size(), &txt) < 0)
    return AVAHI_ERR_INVALID_RECORD;
  int error = avahi_entry_group_add_service_strlst(
      group, avahi_interface(ref->interface), AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
      ref->name.c_str(), ref->type.c_str(), ref->domain.empty() ? nullptr : ref->domain.c_str(),
      ref->host.empty() ? nullptr : ref->host.c_str(), ref->port, txt);
  avahi_string_list_free(txt);
  if (error == AVAHI_OK)
    error = avahi_entry_group_commit(group);
  return error;
}

// Adds the service, taking alternative names while this daemon has the name already.
// Called with the poll lock held.
int register_service(DNSServiceRef ref, AvahiEntryGroup *group) {
  int error = add_registration(ref, group);
  for (unsigned renames = 0;
       error == AVAHI_ERR_COLLISION && !ref->no_auto_rename && renames < kMaxLocalRenames;
       ++renames) {
    take_alternative_name(ref);
    avahi_entry_group_reset(group);
    error = add_registration(ref, group);
  }
  return error;
}

// Creates the Avahi object of a ref; returns Avahi's error code.
// Called with the poll lock held and the client usable.
int start_object(DNSServiceRef ref) {
  auto *b = new Binding{ref, ref->kind, nullptr, {}};
  const AvahiIfIndex interface = avahi_interface(ref->interface);
  const char *domain = ref->domain.empty() ? nullptr : ref->domain.c_str();
  switch (ref->kind) {
    case RefKind::browse:
      b->object =
          avahi_service_browser_new(s_client, interface, AVAHI_PROTO_UNSPEC, ref->type.c_str(),
                                    domain, AvahiLookupFlags(0), browse_callback, b);
      break;
    case RefKind::resolve: {
      const AvahiLookupFlags flags =
          ref->without_address ? AVAHI_LOOKUP_NO_ADDRESS : AvahiLookupFlags(0);
      b->object =
          bus_resolver_new(b, interface, ref->name.c_str(), ref->type.c_str(), domain, flags);
      b->on_bus = b->object != nullptr;
      if (!b->on_bus) {
        b->object = avahi_service_resolver_new(s_client, interface, AVAHI_PROTO_UNSPEC,
                                               ref->name.c_str(), ref->type.c_str(), domain,
                                               AVAHI_PROTO_UNSPEC, flags, resolve_callback, b);
      }
      if (b->object != nullptr) {
        const AvahiPoll *api = avahi_threaded_poll_get(s_poll);
        struct timeval when;
        avahi_elapse_time(&when, kResolveDeadlineMs, 0);
        b->retry = api->timeout_new(api, &when, resolve_deadline, b);
      }
      break;
    }
    case RefKind::address:
      b->object = new_record_browser(ref, b);
      break;
    case RefKind::registration: {
      auto *group = avahi_entry_group_new(s_client, group_callback, b);
      if (group == nullptr)
        break;
      const int error = register_service(ref, group);
      if (error != AVAHI_OK) {
        avahi_entry_group_free(group);
        delete b;
        return error;
      }
      b->object = group;
      break;
    }
  }
  if (b->object == nullptr) {
    delete b;
    const int error = avahi_client_errno(s_client);
    return error == AVAHI_OK ? AVAHI_ERR_FAILURE : error;
  }
  ref->binding = b;
  return AVAHI_OK;
}

// Starts waiting refs while there is room, a few per turn of the loop.
// On the poll thread, with the poll lock held.
void pump() {
  // A turn starts as many as the connection can await replies for: most of them are
  // resolvers, whose creation does not block.
  const unsigned room = kBusMaxPending - bus_pending();
  if (!client_usable() || room == 0)
    return;
  start_queue_pump(
      s_starts, room,
      [](DNSServiceRef ref) {
        ref->waiting = false;
        const int error = start_object(ref);
        if (error == AVAHI_OK)
          return StartResult::started;
        if (error == AVAHI_ERR_TOO_MANY_OBJECTS) {
          ++s_refusals;
          ref->waiting = true;
          return StartResult::refused;
        }
        fail_ref(ref, failure_of(error));
        return StartResult::failed;
      },
      [](DNSServiceRef ref) {
        ref->waiting = false;
        fail_ref(ref, kDNSServiceErr_NoMemory);
      });
}

// Takes the poll thread's part of a call. On the poll thread, with the poll lock held.
void take_start(DNSServiceRef ref) {
  if (ref->freeing)
    return;  // deallocated before it could start: its free follows in the same batch
  ref->live = true;
  s_live.insert(ref);
  if (!client_usable()) {
    // The daemon went away after the call: the ref hears of it as any live ref does.
    fail_ref(ref, kDNSServiceErr_ServiceNotRunning);
    return;
  }
  ref->waiting = true;
  start_queue_push(s_starts, lane_of(ref->kind), ref);
}

// Takes the poll thread's part of a deallocation. On the poll thread, with the poll lock held.
void take_free(DNSServiceRef ref) {
  if (ref->waiting) {
    start_queue_remove(s_starts, lane_of(ref->kind), ref);
    ref->waiting = false;
  }
  if (ref->live) {
    s_live.erase(ref);
    ref->live = false;
  }
  drop_object(ref);
  ref_release_from_poll(ref);
}

// On the poll thread, with the poll lock held, when s_wake_fd is readable.
void ops_ready(AvahiWatch *, int fd, AvahiWatchEvent, void *) {
  uint64_t value;
  while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
  std::vector<Op> ops;
  {
    std::lock_guard lock(s_ops_mutex);
    ops.swap(s_ops);
  }
  // A ref made and deallocated within one batch never costs the daemon anything.
  for (const Op &op : ops) {
    if (op.free)
      op.ref->freeing = true;
  }
  for (const Op &op : ops) {
    if (!op.free)
      take_start(op.ref);
  }
  for (const Op &op : ops) {
    if (op.free)
      take_free(op.ref);
  }
  schedule_work();
}

// Called with no lock held.
void post(DNSServiceRef ref, bool free) {
  bool wake;
  {
    std::lock_guard lock(s_ops_mutex);
    wake = s_ops.empty();
    s_ops.push_back({ref, free});
  }
  if (wake) {
    const uint64_t one = 1;
    while (write(s_wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

// Creates the poll thread on first use. Called with no lock held.
bool ensure_poll() {
  std::lock_guard lock(s_init_mutex);
  if (s_poll != nullptr)
    return true;
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0)
    return false;
  AvahiThreadedPoll *poll = avahi_threaded_poll_new();
  if (poll == nullptr) {
    close(wake);
    return false;
  }
  const AvahiPoll *api = avahi_threaded_poll_get(poll);
  struct timeval now = {0, 0};
  api->timeout_new(api, &now, name_poll_thread, const_cast<AvahiPoll *>(api));
  if (api->watch_new(api, wake, AVAHI_WATCH_IN, ops_ready, nullptr) == nullptr ||
      avahi_threaded_poll_start(poll) < 0) {
    avahi_threaded_poll_free(poll);
    close(wake);
    return false;
  }
  s_wake_fd = wake;
  s_poll = poll;
  return true;
}

// Called with the poll lock held.
void publish_client_state() {
  s_have_client = s_client != nullptr && !s_client_failed;
  s_running = client_usable();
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
  publish_client_state();
}

// RAII holder of the poll lock.
struct PollLock {
  PollLock() { avahi_threaded_poll_lock(s_poll); }
  ~PollLock() { avahi_threaded_poll_unlock(s_poll); }
  PollLock(const PollLock &) = delete;
  PollLock &operator=(const PollLock &) = delete;
};

// Makes sure a client exists, or that one is being looked for. Only without one does the
// caller wait for the poll lock. Called with no lock held.
bool client_known() {
  if (!ensure_poll())
    return false;
  if (!s_have_client) {
    PollLock lock;
    ensure_client();
  }
  return true;
}

// Hands a fully checked ref to the poll thread, which makes its Avahi object when there is
// room; a creation's failure comes as the ref's one error reply. On failure the ref is
// destroyed and *out stays untouched. Called with no lock held.
DNSServiceErrorType submit(DNSServiceRef ref, DNSServiceRef *out) {
  if (!client_known() || !s_running) {
    ref_destroy(ref);
    return kDNSServiceErr_ServiceNotRunning;
  }
  ref_hand_to_poll(ref);
  post(ref, false);
  *out = ref;
  return kDNSServiceErr_NoError;
}

// Called with no lock held.
DNSServiceRef new_ref_or_null(RefKind kind, void *callback, void *context, uint32_t interface) {
  DNSServiceRef ref = ref_new(kind, callback, context);
  if (ref == nullptr) {
    out_of_resources(errno);
    return nullptr;
  }
  ref->interface = interface;
  return ref;
}

}  // namespace

// On the poll thread, with the poll lock held, inside bus_dispatch.
void bus_resolver_created(Binding *b, int error) {
  if (error == AVAHI_OK) {
    schedule_work();  // room for the next creation
    return;
  }
  b->object = nullptr;
  start_queue_freed(s_starts, Lane::discovery);
  DNSServiceRef ref = b->ref;
  if (ref == nullptr)
    return;
  if (error != AVAHI_ERR_TOO_MANY_OBJECTS) {
    resolve_failed(ref, error);
    return;
  }
  // The daemon has no room for it now: it waits, first in line, for one of ours to go. With
  // none of ours held, none will.
  ++s_refusals;
  drop_object(ref);
  if (s_starts.objects[0] + s_starts.objects[1] == 0) {
    fail_ref(ref, kDNSServiceErr_NoMemory);
    return;
  }
  ref->waiting = true;
  start_queue_push(s_starts, Lane::discovery, ref, true);
  s_starts.daemon_full = true;
}

// On the poll thread, with the poll lock held, inside bus_dispatch.
void bus_resolver_found(Binding *b, int interface, const char *name, const char *type,
                        const char *domain, const char *host, const AvahiAddress *address,
                        uint16_t port, std::string txt) {
  if (b->ref != nullptr)
    resolve_found(b->ref, interface, name, type, domain, host, address, port, std::move(txt));
}

// On the poll thread, with the poll lock held, inside bus_dispatch.
void bus_resolver_failed(Binding *b, int error) {
  if (b->ref != nullptr)
    resolve_failed(b->ref, error);
}

}  // namespace lanpeek_dnssd

using namespace lanpeek_dnssd;

extern "C" {

int lanpeek_dnssd_get_stats(struct lanpeek_dnssd_stats *stats) {
  if (stats == nullptr || s_poll == nullptr)
    return 0;
  stats->objects = s_stat_objects;
  stats->peak_objects = s_stat_peak;
  stats->budget = kDiscoveryObjects + kRegistrationObjects;
  stats->waiting = s_stat_waiting;
  stats->refusals = s_stat_refusals;
  return 1;
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef) {
  if (sdRef == nullptr)
    return;
  if (ref_deallocate(sdRef))
    post(sdRef, true);
}

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef *sdRef, DNSServiceFlags, uint32_t interfaceIndex,
                                     const char *regtype, const char *domain,
                                     DNSServiceBrowseReply callBack, void *context) {
  if (sdRef == nullptr || callBack == nullptr || regtype == nullptr)
    return kDNSServiceErr_BadParam;
  std::string type, dom;
  if (!browse_type(regtype, &type) || !normalise_domain(domain, &dom))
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

DNSServiceErrorType DNSServiceRegister(DNSServiceRef *sdRef, DNSServiceFlags flags,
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
  if (!client_known())
    return kDNSServiceErr_ServiceNotRunning;
  std::string instance;
  if (name != nullptr && *name != '\0') {
    instance = name;
  } else {
    // The default name is the host's, which only a running daemon knows.
    PollLock lock;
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
  ref->no_auto_rename = (flags & kDNSServiceFlagsNoAutoRename) != 0;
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
