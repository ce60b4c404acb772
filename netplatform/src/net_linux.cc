// SPDX-License-Identifier: MIT
// The libnet.h calls over rtnetlink.
//
// Queries (active devices) open a route socket of their own for the length of the call.
// Address-added subscriptions share one "watcher": a route socket bound to the IPv4 and IPv6
// address groups, a table of the addresses it has seen, and an event thread that delivers the
// callbacks. The watcher starts with the first subscription and stops with the last.

#include <libnet.h>

#include <errno.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netlink_parse.h"

struct net_device {
  std::string name;
  int ifindex;
};

namespace {

using namespace lanpeek_netlink;

constexpr size_t kReceiveBufferSize = 64 * 1024;
// Room for a burst of address notifications before the kernel drops some (ENOBUFS).
constexpr int kWatcherSocketBuffer = 1 << 20;
// Dumps that the kernel flags as inconsistent (NLM_F_DUMP_INTR) are retried this often.
constexpr int kDumpAttempts = 3;
constexpr int kRetryPauseMs = 100;

// Closes the descriptor it owns.
struct UniqueFd {
  int fd = -1;
  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() {
    if (fd >= 0) {
      close(fd);
    }
  }
  int release() { return std::exchange(fd, -1); }
};

struct RouteSocket {
  UniqueFd fd;
  uint32_t port_id = 0;
  uint32_t seq = 0;
};

// Opens a route socket subscribed to `groups` (RTMGRP_* bits, 0 for none). Needs no lock.
bool open_route_socket(uint32_t groups, int receive_buffer, RouteSocket *out) {
  UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.fd < 0) {
    return false;
  }
  if (receive_buffer > 0) {
    // Best effort: a smaller buffer only makes a resynchronisation more likely.
    setsockopt(fd.fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (bind(fd.fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
    return false;
  }
  socklen_t length = sizeof local;
  if (getsockname(fd.fd, reinterpret_cast<sockaddr *>(&local), &length) < 0) {
    return false;
  }
  out->fd.fd = fd.release();
  out->port_id = local.nl_pid;
  return true;
}

// Asks for a dump of `type` (RTM_GETLINK, RTM_GETADDR or RTM_GETROUTE) of `family`; returns the
// sequence number its replies carry, 0 on failure. The header that follows nlmsghdr differs per
// type, but each begins with the family byte, so the largest of them zero-filled serves all.
// Needs no lock; the socket is the caller's alone.
uint32_t send_dump_request(RouteSocket *sock, uint16_t type, uint8_t family) {
  struct {
    nlmsghdr header;
    union {
      ifinfomsg link;
      ifaddrmsg address;
      rtmsg route;
    } body;
  } request{};
  size_t body_size = type == RTM_GETLINK   ? sizeof request.body.link
                     : type == RTM_GETADDR ? sizeof request.body.address
                                           : sizeof request.body.route;
  uint32_t seq = ++sock->seq;
  if (seq == 0) {
    seq = ++sock->seq;
  }
  request.header.nlmsg_len = NLMSG_LENGTH(body_size);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body.link.ifi_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(sock->fd.fd, &request, request.header.nlmsg_len, 0,
                  reinterpret_cast<sockaddr *>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(request.header.nlmsg_len) ? seq : 0;
}

enum class Received { kMessages, kOverrun, kFailed };

// Reads one datagram from the kernel into buffer (userspace senders are ignored); *length is
// its size. kOverrun: the kernel dropped notifications for lack of room. Needs no lock.
Received receive(int fd, std::vector<char> *buffer, size_t *length) {
  for (;;) {
    sockaddr_nl sender{};
    iovec iov{buffer->data(), buffer->size()};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    ssize_t n = recvmsg(fd, &message, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno == ENOBUFS ? Received::kOverrun : Received::kFailed;
    }
    if (message.msg_flags & MSG_TRUNC) {
      return Received::kFailed;
    }
    if (sender.nl_pid != 0) {
      continue;
    }
    *length = static_cast<size_t>(n);
    return Received::kMessages;
  }
}

enum class DumpResult { kDone, kInterrupted, kFailed };

// Reads the replies to the dump `seq` until its end, handing each reply, and each notification
// that arrives on the same socket meanwhile, to on_message. *overrun is set when notifications
// were lost meanwhile. Called without s_mutex, which on_message may take.
template <typename OnMessage>
DumpResult read_dump(RouteSocket *sock, uint32_t seq, bool *overrun, OnMessage &&on_message) {
  std::vector<char> buffer(kReceiveBufferSize);
  bool interrupted = false;
  for (;;) {
    size_t length = 0;
    Received received = receive(sock->fd.fd, &buffer, &length);
    if (received == Received::kOverrun) {
      *overrun = true;
      continue;
    }
    if (received == Received::kFailed) {
      return DumpResult::kFailed;
    }
    int remaining = static_cast<int>(length);
    for (auto *header = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      bool reply = header->nlmsg_pid == sock->port_id && header->nlmsg_seq == seq;
      if (reply) {
        if (header->nlmsg_flags & NLM_F_DUMP_INTR) {
          interrupted = true;
        }
        if (header->nlmsg_type == NLMSG_DONE) {
          return interrupted ? DumpResult::kInterrupted : DumpResult::kDone;
        }
        if (header->nlmsg_type == NLMSG_ERROR) {
          return DumpResult::kFailed;
        }
      }
      on_message(header);
    }
  }
}

// Runs a dump with retries while the kernel reports it inconsistent; begin() is called before
// each attempt so that the caller can drop what a torn attempt collected. Called without
// s_mutex.
template <typename Begin, typename OnMessage>
bool dump(RouteSocket *sock, uint16_t type, uint8_t family, bool *overrun, Begin &&begin,
          OnMessage &&on_message) {
  for (int attempt = 0; attempt < kDumpAttempts; ++attempt) {
    uint32_t seq = send_dump_request(sock, type, family);
    if (seq == 0) {
      return false;
    }
    begin();
    DumpResult result = read_dump(sock, seq, overrun, on_message);
    if (result != DumpResult::kInterrupted) {
      return result == DumpResult::kDone;
    }
  }
  // A dump that kept changing under us is still the best view there is.
  return true;
}

// ---- Active devices

// Needs no lock, as the two below.
bool collect_links(RouteSocket *sock, std::vector<LinkInfo> *links) {
  bool overrun = false;
  return dump(
      sock, RTM_GETLINK, AF_UNSPEC, &overrun, [&] { links->clear(); },
      [&](const nlmsghdr *header) {
        LinkInfo link;
        if (parse_link(header, &link)) {
          links->push_back(std::move(link));
        }
      });
}

bool mark_links_with_addresses(RouteSocket *sock, std::vector<LinkInfo> *links) {
  bool overrun = false;
  return dump(
      sock, RTM_GETADDR, AF_UNSPEC, &overrun,
      [&] {
        for (LinkInfo &link : *links) {
          link.has_address = false;
        }
      },
      [&](const nlmsghdr *header) {
        AddressMessage address;
        if (header->nlmsg_type != RTM_NEWADDR || !parse_address(header, &address) ||
            !address_usable(address.flags)) {
          return;
        }
        for (LinkInfo &link : *links) {
          if (link.ifindex == address.key.ifindex) {
            link.has_address = true;
          }
        }
      });
}

bool collect_default_routes(RouteSocket *sock, std::vector<DefaultRoute> *routes) {
  bool overrun = false;
  return dump(
      sock, RTM_GETROUTE, AF_INET, &overrun, [&] { routes->clear(); },
      [&](const nlmsghdr *header) { parse_default_routes(header, routes); });
}

// Needs no lock.
bool link_active(const LinkInfo &link) {
  // IFF_RUNNING: operationally up (carrier), not only administratively.
  return (link.flags & IFF_UP) && (link.flags & IFF_RUNNING) && !(link.flags & IFF_LOOPBACK) &&
         link.has_address;
}

// The active devices, the one with the best IPv4 default route first, the rest by index.
// Called without s_mutex.
bool active_links(std::vector<LinkInfo> *out) {
  RouteSocket sock;
  if (!open_route_socket(0, 0, &sock)) {
    return false;
  }
  std::vector<LinkInfo> links;
  std::vector<DefaultRoute> routes;
  if (!collect_links(&sock, &links) || !mark_links_with_addresses(&sock, &links) ||
      !collect_default_routes(&sock, &routes)) {
    return false;
  }
  std::erase_if(links, [](const LinkInfo &link) { return !link_active(link); });
  std::sort(links.begin(), links.end(),
            [](const LinkInfo &a, const LinkInfo &b) { return a.ifindex < b.ifindex; });
  const DefaultRoute *best = nullptr;
  for (const DefaultRoute &route : routes) {
    bool on_active = std::any_of(links.begin(), links.end(), [&](const LinkInfo &link) {
      return link.ifindex == route.ifindex;
    });
    if (on_active && (!best || route.priority < best->priority)) {
      best = &route;
    }
  }
  if (best) {
    auto first = std::find_if(links.begin(), links.end(),
                              [&](const LinkInfo &link) { return link.ifindex == best->ifindex; });
    std::rotate(links.begin(), first, first + 1);
  }
  *out = std::move(links);
  return true;
}

// ---- Subscriptions and the watcher

struct Subscription {
  net_subscription_t handle;
  int ifindex;
  bool ipv6;
  std::string device_name;
  net_address_event_cb callback;
  void *user_data;
};

struct Watcher {
  RouteSocket sock;
  UniqueFd wake;
  // Touched only by whoever runs the watcher: the subscribing thread before the event thread
  // starts, the event thread afterwards.
  AddressTable addresses;
  // Notifications were lost while the table was first filled: the event thread begins with
  // a dump of its own.
  bool resync_first = false;
  pthread_t thread{};
  bool stopping = false;  // s_mutex
  bool detached = false;  // s_mutex; the event thread then frees the watcher itself
};

struct RunningCallback {
  net_subscription_t handle;
  std::thread::id thread;
};

std::mutex s_mutex;
std::condition_variable s_callback_done;  // signalled when a callback returns
int s_init_count = 0;
std::vector<Subscription> s_subscriptions;
net_subscription_t s_next_handle = 1;
Watcher *s_watcher = nullptr;            // the running watcher, none without subscriptions
std::vector<RunningCallback> s_running;  // callbacks being delivered right now

// Called with s_mutex held.
bool initialised_locked() {
  return s_init_count > 0;
}

// Called with s_mutex held.
Subscription *find_subscription_locked(net_subscription_t handle) {
  for (Subscription &subscription : s_subscriptions) {
    if (subscription.handle == handle) {
      return &subscription;
    }
  }
  return nullptr;
}

// Called without s_mutex; the watcher's thread, if it had one, has been joined.
void destroy_watcher(Watcher *watcher) {
  delete watcher;
}

// Called on the event thread without s_mutex: calls every subscription of that family on
// that device. Each callback is looked up again just before it runs, so an unsubscribe made
// meanwhile (from another callback, say) is honoured.
void deliver(Watcher *watcher, const AddressKey &key) {
  bool ipv6 = key.family == AF_INET6;
  // Callers read the address as a struct in_addr or in6_addr, so it must be aligned as one.
  union {
    in_addr v4;
    in6_addr v6;
  } address;
  memcpy(&address, key.bytes.data(), ipv6 ? sizeof address.v6 : sizeof address.v4);
  std::vector<net_subscription_t> targets;
  {
    std::lock_guard lock(s_mutex);
    for (const Subscription &subscription : s_subscriptions) {
      if (subscription.ifindex == key.ifindex && subscription.ipv6 == ipv6) {
        targets.push_back(subscription.handle);
      }
    }
  }
  std::thread::id self = std::this_thread::get_id();
  for (net_subscription_t handle : targets) {
    net_address_event_cb callback;
    void *user_data;
    std::string name;
    {
      std::lock_guard lock(s_mutex);
      const Subscription *subscription = find_subscription_locked(handle);
      if (watcher->stopping || !subscription) {
        continue;
      }
      callback = subscription->callback;
      user_data = subscription->user_data;
      name = subscription->device_name;
      s_running.push_back({handle, self});
    }
    callback(name.c_str(), &address, user_data);
    {
      std::lock_guard lock(s_mutex);
      auto it = std::find_if(s_running.begin(), s_running.end(), [&](const RunningCallback &r) {
        return r.handle == handle && r.thread == self;
      });
      if (it != s_running.end()) {
        s_running.erase(it);
      }
    }
    s_callback_done.notify_all();
  }
}

// Called without s_mutex by whoever runs the watcher. With deliver_events false (the first
// dump, before any subscriber) addresses are only recorded.
void apply_address_message(Watcher *watcher, const nlmsghdr *header, bool deliver_events) {
  AddressKey added;
  if (apply_address_message(&watcher->addresses, header, &added) && deliver_events) {
    deliver(watcher, added);
  }
}

// Called without s_mutex by whoever runs the watcher: replaces the address table with a fresh
// dump. Used at start (recording only) and after the kernel dropped notifications, when
// addresses that appeared meanwhile are reported and vanished ones forgotten.
bool resynchronise(Watcher *watcher, bool deliver_events, bool *overrun) {
  bool ok = dump(
      &watcher->sock, RTM_GETADDR, AF_UNSPEC, overrun,
      [&] {
        for (auto &entry : watcher->addresses) {
          entry.second.seen = false;
        }
      },
      [&](const nlmsghdr *header) { apply_address_message(watcher, header, deliver_events); });
  if (ok) {
    std::erase_if(watcher->addresses, [](const auto &entry) { return !entry.second.seen; });
  }
  return ok;
}

// Called without s_mutex.
bool watcher_stopping(Watcher *watcher) {
  std::lock_guard lock(s_mutex);
  return watcher->stopping;
}

// Called without s_mutex on the event thread after a failure it cannot name: waits a little
// before trying again, so that a lasting fault costs no busy loop. A stop ends the wait.
void pause_before_retry(Watcher *watcher) {
  pollfd wake = {watcher->wake.fd, POLLIN, 0};
  poll(&wake, 1, kRetryPauseMs);
}

// The event thread. Called without s_mutex. It never gives up while subscriptions remain:
// whatever went wrong, a fresh dump afterwards reports the addresses added meanwhile.
void *run_watcher(void *data) {
  auto *watcher = static_cast<Watcher *>(data);
  pthread_setname_np(pthread_self(), "libnet-events");
  std::vector<char> buffer(kReceiveBufferSize);
  bool resync = watcher->resync_first;
  while (!watcher_stopping(watcher)) {
    if (resync) {
      resync = false;
      if (!resynchronise(watcher, true, &resync)) {
        pause_before_retry(watcher);
        resync = true;
      }
      continue;
    }
    pollfd fds[2] = {{watcher->sock.fd.fd, POLLIN, 0}, {watcher->wake.fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno != EINTR) {
        pause_before_retry(watcher);
      }
      continue;
    }
    if (fds[1].revents) {
      continue;  // only a stop writes there
    }
    // POLLERR on a netlink socket is the overrun that recvmsg then reports as ENOBUFS.
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLNVAL))) {
      continue;
    }
    size_t length = 0;
    Received received = receive(watcher->sock.fd.fd, &buffer, &length);
    if (received != Received::kMessages) {
      if (received == Received::kFailed) {
        pause_before_retry(watcher);
      }
      resync = true;
      continue;
    }
    int remaining = static_cast<int>(length);
    for (auto *header = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      apply_address_message(watcher, header, true);
    }
  }
  bool detached;
  {
    std::lock_guard lock(s_mutex);
    detached = watcher->detached;
  }
  if (detached) {
    destroy_watcher(watcher);
  }
  return nullptr;
}

// Called with s_mutex held, so that the new thread cannot look at watcher->thread before it is
// set. The thread starts with every signal blocked: the host's signals are not ours to take.
bool start_watcher_thread_locked(Watcher *watcher) {
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  int error = pthread_create(&watcher->thread, nullptr, run_watcher, watcher);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return error == 0;
}

// Called without s_mutex: a watcher with its socket bound and its address table filled, not
// yet running; nullptr on failure.
Watcher *create_watcher() {
  auto *watcher = new (std::nothrow) Watcher;
  if (!watcher) {
    return nullptr;
  }
  watcher->wake.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watcher->wake.fd < 0 ||
      !open_route_socket(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR, kWatcherSocketBuffer,
                         &watcher->sock) ||
      !resynchronise(watcher, false, &watcher->resync_first)) {
    destroy_watcher(watcher);
    return nullptr;
  }
  return watcher;
}

// Called with s_mutex held. Hands back the watcher to join and destroy after the lock is
// dropped, or nullptr when the event thread itself is the caller and will free it on its way
// out (it cannot join itself).
Watcher *stop_watcher_locked() {
  Watcher *watcher = std::exchange(s_watcher, nullptr);
  watcher->stopping = true;
  uint64_t one = 1;
  ssize_t ignored = write(watcher->wake.fd, &one, sizeof one);
  (void)ignored;
  if (pthread_equal(watcher->thread, pthread_self())) {
    watcher->detached = true;
    pthread_detach(watcher->thread);
    return nullptr;
  }
  return watcher;
}

// Called without s_mutex.
int subscribe(net_device_t device, int flags, net_address_event_cb callback, void *user_data,
              net_subscription_t *subscription, bool ipv6) {
  if (!device || flags != 0 || !callback || !subscription) {
    return -1;
  }
  Watcher *fresh = nullptr;
  for (;;) {
    std::unique_lock lock(s_mutex);
    if (!initialised_locked()) {
      lock.unlock();
      if (fresh) {
        destroy_watcher(fresh);
      }
      return -1;
    }
    if (!s_watcher && fresh) {
      if (!start_watcher_thread_locked(fresh)) {
        lock.unlock();
        destroy_watcher(fresh);
        return -1;
      }
      s_watcher = std::exchange(fresh, nullptr);
    }
    if (s_watcher) {
      net_subscription_t handle = s_next_handle++;
      s_subscriptions.push_back({handle, device->ifindex, ipv6, device->name, callback, user_data});
      // Written under the lock that deliveries take, so a callback that reads the handle
      // through its user data sees it even when it runs before this call returns.
      *subscription = handle;
      lock.unlock();
      // Another thread started a watcher while we built ours.
      if (fresh) {
        destroy_watcher(fresh);
      }
      return 0;
    }
    // Socket set-up and the first dump are done without the lock, which the event thread
    // takes for every delivery.
    lock.unlock();
    fresh = create_watcher();
    if (!fresh) {
      return -1;
    }
  }
}

// Called without s_mutex; may be called from a callback on the event thread.
int unsubscribe(net_subscription_t handle, bool ipv6) {
  Watcher *to_join = nullptr;
  {
    std::unique_lock lock(s_mutex);
    Subscription *subscription = find_subscription_locked(handle);
    if (handle == 0 || !subscription || subscription->ipv6 != ipv6) {
      return -1;
    }
    s_subscriptions.erase(s_subscriptions.begin() + (subscription - s_subscriptions.data()));
    // A callback of this subscription running on another thread must finish first; one
    // running on this thread is our caller, which waiting would deadlock.
    std::thread::id self = std::this_thread::get_id();
    s_callback_done.wait(lock, [&] {
      return std::none_of(s_running.begin(), s_running.end(), [&](const RunningCallback &r) {
        return r.handle == handle && r.thread != self;
      });
    });
    if (s_subscriptions.empty() && s_watcher) {
      to_join = stop_watcher_locked();
    }
  }
  if (to_join) {
    pthread_join(to_join->thread, nullptr);
    destroy_watcher(to_join);
  }
  return 0;
}

}  // namespace

extern "C" {

int net_init(void) {
  std::lock_guard lock(s_mutex);
  if (s_init_count == 0) {
    // Fail here, not in a later call, when rtnetlink is out of reach.
    RouteSocket probe;
    if (!open_route_socket(0, 0, &probe)) {
      return -1;
    }
  }
  ++s_init_count;
  return 0;
}

int net_deinit(void) {
  std::lock_guard lock(s_mutex);
  if (s_init_count == 0) {
    return -1;
  }
  --s_init_count;
  return 0;
}

int net_device_switching_get_active_devices(net_device_t **devices) {
  if (!devices) {
    return -1;
  }
  *devices = nullptr;
  {
    std::lock_guard lock(s_mutex);
    if (!initialised_locked()) {
      return -1;
    }
  }
  std::vector<LinkInfo> links;
  if (!active_links(&links)) {
    return -1;
  }
  auto *array = static_cast<net_device_t *>(calloc(links.size() + 1, sizeof(net_device_t)));
  if (!array) {
    return -1;
  }
  for (size_t i = 0; i < links.size(); ++i) {
    array[i] = new (std::nothrow) net_device{std::move(links[i].name), links[i].ifindex};
    if (!array[i]) {
      net_device_array_free(array);
      return -1;
    }
  }
  *devices = array;
  return 0;
}

void net_device_array_free(net_device_t *devices) {
  if (!devices) {
    return;
  }
  for (net_device_t *device = devices; *device; ++device) {
    delete *device;
  }
  free(devices);
}

int net_device_get_name(net_device_t device, const char **name) {
  if (!device || !name) {
    return -1;
  }
  *name = device->name.c_str();
  return 0;
}

int net_get_device_by_name(const char *name, net_device_t *device) {
  if (!name || !device) {
    return -1;
  }
  *device = nullptr;
  {
    std::lock_guard lock(s_mutex);
    if (!initialised_locked()) {
      return -1;
    }
  }
  if (strnlen(name, IFNAMSIZ) >= IFNAMSIZ) {
    return -1;
  }
  unsigned ifindex = if_nametoindex(name);
  if (ifindex == 0) {
    return -1;
  }
  *device = new (std::nothrow) net_device{name, static_cast<int>(ifindex)};
  return *device ? 0 : -1;
}

void net_device_free(net_device_t device) {
  delete device;
}

int net_device_ipv4_event_address_subscribe(net_device_t device, int flags,
                                            net_address_event_cb callback, void *user_data,
                                            net_subscription_t *subscription) {
  return subscribe(device, flags, callback, user_data, subscription, false);
}

int net_device_ipv6_event_address_subscribe(net_device_t device, int flags,
                                            net_address_event_cb callback, void *user_data,
                                            net_subscription_t *subscription) {
  return subscribe(device, flags, callback, user_data, subscription, true);
}

int net_device_ipv4_event_address_unsubscribe(net_subscription_t subscription) {
  return unsubscribe(subscription, false);
}

int net_device_ipv6_event_address_unsubscribe(net_subscription_t subscription) {
  return unsubscribe(subscription, true);
}

}  // extern "C"
