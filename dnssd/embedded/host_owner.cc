// SPDX-License-Identifier: MIT
// The owner's side of the host's one engine (host.h): its "lanpeek-host" thread accepts the
// other processes of the host on the abstract Unix socket, checks each peer's credentials
// (this user or root), runs each ref it is handed as a proxy in the engine, and writes the
// proxy's replies back. Whatever a client sends is outside input: a malformed message ends
// its connection, and a client that does not read its replies is dropped past a bound.
//
// Lock order: the engine lock, then a client's out_mutex.

#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core.h"
#include "host.h"
#include "host_internal.h"
#include "host_wire.h"
#include "interface_check.h"
#include "net.h"

namespace lanpeek_mdns {
namespace {

namespace wire = host_wire;
using host_side::peer_trusted;

constexpr char kSocketName[] = "lanpeek-mdns-host";
// A client that does not read its replies is dropped past this (it attaches again).
constexpr size_t kOutCap = 8u << 20;
constexpr size_t kMaxClients = 64;
constexpr size_t kMaxProxies = 8192;

std::atomic<size_t> s_client_count{0};  // greeted clients

struct Client {
  int fd = -1;
  pid_t pid = 0;
  wire::FrameReader in;
  bool greeted = false;
  bool closing = false;  // refused: closed once its last frame is out
  std::unordered_map<uint32_t, DNSServiceRef> proxies;  // by the client's id; owner thread
  std::mutex out_mutex;
  std::string out;      // guarded by out_mutex
  bool broken = false;  // guarded by out_mutex: over kOutCap
};

int s_listen = -1, s_owner_wake = -1;
std::vector<std::unique_ptr<Client>> &s_clients = *new std::vector<std::unique_ptr<Client>>;
std::string &s_told_label = *new std::string;  // the host name the clients last heard of

void owner_wake() {
  if (s_owner_wake < 0)
    return;
  const uint64_t one = 1;
  ssize_t n;
  do n = write(s_owner_wake, &one, sizeof one);
  while (n < 0 && errno == EINTR);
}

void queue_frames(Client &c, const std::vector<std::string> &frames) {
  std::lock_guard lock(c.out_mutex);
  if (c.broken)
    return;
  size_t total = c.out.size();
  for (const std::string &f : frames) total += f.size();
  if (total > kOutCap) {
    c.broken = true;
    c.out.clear();
    return;
  }
  for (const std::string &f : frames) c.out += f;
}

void queue(Client &c, const wire::Message &m) {
  queue_frames(c, {wire::encode(m)});
}

DNSServiceRef make_proxy(Client &c, const wire::Call &call) {
  auto *ref = new (std::nothrow) _DNSServiceRef_t;
  if (ref == nullptr)
    return nullptr;
  ref->self = ref;
  ref->kind = call.kind;
  ref->interface = call.interface;
  // Replies go back over the socket; sharing a connection is the client's own affair.
  ref->flags = call.flags & ~static_cast<DNSServiceFlags>(kDNSServiceFlagsShareConnection);
  ref->protocols = call.protocols;
  ref->name = call.name;
  ref->label = call.label;
  ref->type = call.type;
  ref->subtypes = call.subtypes;
  ref->host = call.host;
  ref->port = call.port;
  ref->txt = call.txt;
  ref->held = call.held;
  ref->remote = &c;
  ref->remote_id = call.id;
  return ref;
}

DNSServiceErrorType owner_call(Client &c, const wire::Call &call) {
  if (c.proxies.count(call.id) != 0)
    return kDNSServiceErr_BadParam;
  if (c.proxies.size() >= kMaxProxies)
    return kDNSServiceErr_NoMemory;
  if (auto e = lanpeek_dnssd_common::check_interface(call.interface); e != kDNSServiceErr_NoError)
    return e;
  DNSServiceRef ref = make_proxy(c, call);
  if (ref == nullptr)
    return kDNSServiceErr_NoMemory;
  const RefKind kind = ref->kind;
  if (kind != RefKind::registration)
    net_check_port();
  bool fits, ok;
  {
    std::lock_guard lock(core_mutex());
    fits = ref->kind != RefKind::registration || core_txt_fits(ref, ref->txt);
    ok = fits && core_add(ref, now_ms());
  }
  if (!ok) {
    delete ref;
    if (!fits)
      return kDNSServiceErr_BadParam;
    return kind == RefKind::registration ? kDNSServiceErr_NameConflict
                                              : kDNSServiceErr_NoMemory;
  }
  c.proxies[call.id] = ref;
  net_wake();
  return kDNSServiceErr_NoError;
}

void remove_proxy(DNSServiceRef ref) {
  {
    std::lock_guard lock(core_mutex());
    core_remove(ref, now_ms());
  }
  delete ref;
}

// False when the client has broken the protocol.
bool owner_handle(Client &c, wire::Message &&m) {
  if (auto *hello = std::get_if<wire::Hello>(&m)) {
    if (c.greeted)
      return false;
    if (hello->version != wire::kVersion) {
      queue(c, wire::Welcome{wire::kVersion, false, {}});
      c.closing = true;
      return true;
    }
    c.greeted = true;
    ++s_client_count;
    std::string label;
    {
      std::lock_guard lock(core_mutex());
      label = core_host_confirmed();
    }
    queue(c, wire::Welcome{wire::kVersion, true, label});
    return true;
  }
  if (!c.greeted)
    return false;
  if (auto *call = std::get_if<wire::Call>(&m)) {
    queue(c, wire::Result{call->seq, owner_call(c, *call)});
    return true;
  }
  if (auto *update = std::get_if<wire::Update>(&m)) {
    DNSServiceErrorType e = kDNSServiceErr_BadReference;
    auto it = c.proxies.find(update->id);
    if (it != c.proxies.end() && it->second->kind == RefKind::registration) {
      std::lock_guard lock(core_mutex());
      e = core_txt_fits(it->second, update->txt) ? kDNSServiceErr_NoError : kDNSServiceErr_BadParam;
      if (e == kDNSServiceErr_NoError)
        core_update_txt(it->second, std::move(update->txt), now_ms());
    }
    net_wake();
    queue(c, wire::Result{update->seq, e});
    return true;
  }
  if (auto *cancel = std::get_if<wire::Cancel>(&m)) {
    auto it = c.proxies.find(cancel->id);
    if (it != c.proxies.end()) {
      remove_proxy(it->second);
      c.proxies.erase(it);
      net_wake();
    }
    return true;
  }
  return false;  // only the owner sends the others
}

// False when the client has gone or broken the protocol.
bool owner_read(Client &c) {
  uint8_t buf[65536];
  for (int turn = 0; turn < 4; ++turn) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0)
      return false;
    if (n < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (!c.in.feed(buf, static_cast<size_t>(n)))
      return false;
    for (std::string payload; c.in.next(&payload);) {
      wire::Message m;
      if (!wire::decode(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), &m) ||
          !owner_handle(c, std::move(m))) {
        return false;
      }
    }
  }
  return true;
}

// False when the client has gone, is refused and told so, or reads too little.
bool owner_write(Client &c) {
  std::lock_guard lock(c.out_mutex);
  if (c.broken)
    return false;
  while (!c.out.empty()) {
    const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    c.out.erase(0, static_cast<size_t>(n));
  }
  return !c.closing;
}

void owner_drop(size_t i) {
  Client &c = *s_clients[i];
  for (auto &[id, ref] : c.proxies) remove_proxy(ref);
  net_wake();
  if (c.greeted)
    --s_client_count;
  close(c.fd);
  s_clients.erase(s_clients.begin() + static_cast<std::ptrdiff_t>(i));
}

void owner_accept() {
  for (;;) {
    const int fd = accept4(s_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
      return;
    auto c = std::make_unique<Client>();
    c->fd = fd;
    if (s_clients.size() >= kMaxClients || !peer_trusted(fd, &c->pid)) {
      // Told why, so that it runs on its own rather than waiting.
      const std::string refusal = wire::encode(wire::Welcome{wire::kVersion, false, {}});
      ssize_t ignored = send(fd, refusal.data(), refusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      (void)ignored;
      close(fd);
      continue;
    }
    s_clients.push_back(std::move(c));
  }
}

}  // namespace

namespace host_side {

sockaddr_un socket_address(socklen_t *len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  memcpy(a.sun_path + 1, kSocketName, sizeof kSocketName - 1);  // abstract: sun_path[0] == 0
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof kSocketName - 1);
  return a;
}

bool peer_trusted(int fd, pid_t *pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return false;
  *pid = cred.pid;
  return cred.uid == getuid() || cred.uid == 0;
}

void owner_loop() {
  pthread_setname_np(pthread_self(), "lanpeek-host");
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign({{s_owner_wake, POLLIN, 0}, {s_listen, POLLIN, 0}});
    for (auto &c : s_clients) {
      std::lock_guard lock(c->out_mutex);
      fds.push_back({c->fd, static_cast<short>(POLLIN | (c->out.empty() ? 0 : POLLOUT)), 0});
    }
    // While processes are attached, the host name is looked at now and then: a successor
    // must claim the one held. Alone, the thread sleeps until someone connects.
    if (poll(fds.data(), fds.size(), s_clients.empty() ? -1 : 200) < 0 && errno != EINTR)
      continue;
    if (fds[0].revents) {
      uint64_t v;
      ssize_t ignored = read(s_owner_wake, &v, sizeof v);
      (void)ignored;
    }
    if (fds[1].revents)
      owner_accept();
    // Clients accepted just now are not in fds yet: they are read on the next turn.
    for (size_t i = fds.size() - 2; i-- > 0;) {
      const short ev = fds[i + 2].revents;
      Client &c = *s_clients[i];
      bool ok = true;
      if (ev & (POLLIN | POLLHUP | POLLERR))
        ok = owner_read(c);
      ok = ok && owner_write(c);
      if (!ok)
        owner_drop(i);
    }
    std::string label;
    {
      std::lock_guard lock(core_mutex());
      label = core_host_confirmed();
    }
    if (!label.empty() && label != s_told_label) {
      s_told_label = label;
      for (auto &c : s_clients) {
        if (c->greeted)
          queue(*c, wire::HostName{label});
      }
    }
  }
}

int owner_listen() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return -1;
  socklen_t len;
  const sockaddr_un a = socket_address(&len);
  if (bind(fd, reinterpret_cast<const sockaddr *>(&a), len) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void owner_begin(int fd) {
  s_owner_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s_listen = fd;
}

}  // namespace host_side

void host_forward(DNSServiceRef proxy, std::deque<Reply> &&batch) {
  auto *c = static_cast<Client *>(proxy->remote);
  const std::vector<Reply> replies(std::make_move_iterator(batch.begin()),
                                   std::make_move_iterator(batch.end()));
  queue_frames(*c, wire::encode_replies(proxy->remote_id, replies));
  owner_wake();
}

bool host_has_clients() {
  return s_client_count.load() > 0;
}

void host_serve_bytes(const uint8_t *data, size_t size) {
  Client c;
  bool ok = c.in.feed(data, size);
  for (std::string payload; ok && c.in.next(&payload);) {
    wire::Message m;
    ok = wire::decode(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), &m) &&
         owner_handle(c, std::move(m));
  }
  for (auto &[id, ref] : c.proxies) remove_proxy(ref);
  if (c.greeted)
    --s_client_count;
}

}  // namespace lanpeek_mdns
