// SPDX-License-Identifier: MIT
// The host's one engine (host.h): which side this process takes, and an attached process's
// side; the owner's is host_owner.cc, on an abstract Unix socket (one per network namespace,
// as UDP 5353 is). An attached process keeps its refs as they are, in a table, and a thread
// that reads the owner's replies into them. When the owner goes (its socket closes whether it
// exits or is killed), every attached process tries to take the socket's name: the one that
// gets it opens UDP 5353 and puts its refs into an engine of its own, its names and the host
// name as held already; the others attach to it and hand over their refs again, theirs held
// as well.
//
// Lock order: s_mutex, then the engine lock or a ref's mutex.

#include "host.h"

#include <glib.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core.h"
#include "host_internal.h"
#include "host_wire.h"
#include "net.h"

namespace lanpeek_mdns {
namespace {

namespace wire = host_wire;

using host_side::owner_begin;
using host_side::owner_listen;
using host_side::owner_loop;
using host_side::peer_trusted;
using host_side::socket_address;

// How long a dns_sd.h call waits for the owner, and a takeover for a new owner to appear.
constexpr auto kCallWait = std::chrono::seconds(5);
constexpr int64_t kTakeoverWindowMs = 3000;

enum class Mode { none, owner, client, alone };

// Blocking, as a client's socket is (with a send timeout).
bool send_all(int fd, const std::string &data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Used by the threads that outlive static destruction at exit: never destroyed.
std::mutex &s_mutex = *new std::mutex;
std::condition_variable &s_cv = *new std::condition_variable;
Mode s_mode = Mode::none;                 // guarded by s_mutex
bool s_started_ok = false;                // owner or alone: net_start went well

struct Answer {
  bool done = false;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
};

struct Remote {
  DNSServiceRef ref = nullptr;
  std::string held;  // a registration's name once the owner confirmed it
  std::shared_ptr<Answer> answer;  // until its first Result
};

int s_fd = -1;  // guarded by s_mutex; written under s_write_mutex
std::mutex &s_write_mutex = *new std::mutex;
uint32_t s_next_id = 1, s_next_seq = 1;
std::map<uint32_t, Remote> &s_remote = *new std::map<uint32_t, Remote>;  // by id
std::unordered_map<DNSServiceRef, uint32_t> &s_ids = *new std::unordered_map<DNSServiceRef, uint32_t>;
// Requests waiting for their Result: seq -> (id, the waiting update's answer or null).
std::map<uint32_t, std::pair<uint32_t, std::shared_ptr<Answer>>> &s_pending =
    *new std::map<uint32_t, std::pair<uint32_t, std::shared_ptr<Answer>>>;
std::string &s_owner_label = *new std::string;
wire::FrameReader &s_in = *new wire::FrameReader;  // the current connection's
bool s_logged = false;

void log_once(const char *why) {
  if (s_logged)
    return;
  s_logged = true;
  g_log(nullptr, G_LOG_LEVEL_MESSAGE,
        "mDNS: running an engine of this process's own, not the host's: %s", why);
}

bool send_to_owner(int fd, const std::string &frame) {
  if (fd < 0)
    return false;
  std::lock_guard lock(s_write_mutex);
  return send_all(fd, frame);
}

wire::Call make_call(const Remote &r, uint32_t id, uint32_t seq) {
  const DNSServiceRef ref = r.ref;
  wire::Call c;
  c.seq = seq;
  c.id = id;
  c.kind = ref->kind;
  c.interface = ref->interface;
  c.flags = ref->flags;
  c.protocols = ref->protocols;
  c.port = ref->port;
  c.held = !r.held.empty();
  c.name = ref->name;
  c.type = ref->type;
  c.host = ref->host;
  c.label = r.held.empty() ? ref->label : r.held;
  c.txt = ref->txt;
  c.subtypes = ref->subtypes;
  return c;
}

void push_error(DNSServiceRef ref, DNSServiceErrorType error) {
  Reply r;
  r.error = error;
  ref_push(ref, std::move(r), false);
}

enum class Attach { attached, refused, no_owner, retry };

// Connects to the owner and waits for its welcome. Called with s_mutex held.
Attach try_attach(int *out, const char **why) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return Attach::no_owner;
  socklen_t len;
  const sockaddr_un a = socket_address(&len);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&a), len) != 0) {
    const int e = errno;
    close(fd);
    return e == ECONNREFUSED || e == ENOENT ? Attach::no_owner : Attach::retry;
  }
  pid_t pid;
  if (!peer_trusted(fd, &pid)) {
    close(fd);
    *why = "the host's engine runs as another user";
    return Attach::refused;
  }
  const timeval wait{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  s_in = wire::FrameReader();
  if (!send_all(fd, wire::encode(wire::Hello{}))) {
    close(fd);
    return Attach::retry;
  }
  for (;;) {
    std::string payload;
    if (s_in.next(&payload)) {
      wire::Message m;
      auto *w = wire::decode(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), &m)
                    ? std::get_if<wire::Welcome>(&m)
                    : nullptr;
      if (w == nullptr || !w->accepted || w->version != wire::kVersion) {
        close(fd);
        *why = w == nullptr ? "the host's engine speaks another protocol"
               : w->version != wire::kVersion ? "the host's engine speaks another version"
                                              : "the host's engine refused this process";
        return Attach::refused;
      }
      if (!w->host_label.empty())
        s_owner_label = w->host_label;
      break;
    }
    uint8_t buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0 || !s_in.feed(buf, static_cast<size_t>(n))) {
      close(fd);
      return Attach::retry;  // an owner on its way out, or one too slow to answer
    }
  }
  const timeval forever{0, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);
  *out = fd;
  return Attach::attached;
}

// Puts every handed-over ref into this process's engine, now running (net_start). `hold`:
// what the owner had confirmed is announced as it stands. Called with s_mutex held.
void adopt_refs(bool hold) {
  {
    std::lock_guard lock(core_mutex());
    if (hold && !s_owner_label.empty())
      core_hold_host_label(s_owner_label);
    for (auto &[id, r] : s_remote) {
      DNSServiceRef ref = r.ref;
      if (hold && !r.held.empty()) {
        ref->label = r.held;
        ref->held = true;
      }
      const bool fits = ref->kind != RefKind::registration || core_txt_fits(ref, ref->txt);
      const bool ok = fits && core_add(ref, now_ms());
      const DNSServiceErrorType e = ok     ? kDNSServiceErr_NoError
                                    : !fits ? kDNSServiceErr_BadParam
                                    : ref->kind == RefKind::registration
                                        ? kDNSServiceErr_NameConflict
                                        : kDNSServiceErr_NoMemory;
      if (r.answer) {
        r.answer->done = true;
        r.answer->error = e;
      } else if (!ok) {
        push_error(ref, e);
      }
    }
  }
  for (auto &[seq, p] : s_pending) {
    if (p.second)
      p.second->done = true;
  }
  s_pending.clear();
  s_remote.clear();
  s_ids.clear();
  s_cv.notify_all();
  net_wake();
}

// The frames that hand every ref over to a new owner. Called with s_mutex held.
std::vector<std::string> rehand_frames() {
  std::vector<std::string> frames;
  for (auto &[id, r] : s_remote) {
    const uint32_t seq = s_next_seq++;
    s_pending[seq] = {id, nullptr};
    frames.push_back(wire::encode(make_call(r, id, seq)));
  }
  return frames;
}

void client_result(const wire::Result &res) {
  auto p = s_pending.find(res.seq);
  if (p == s_pending.end())
    return;
  const auto [id, update] = p->second;
  s_pending.erase(p);
  if (update) {
    update->done = true;
    update->error = res.error;
    s_cv.notify_all();
    return;
  }
  auto it = s_remote.find(id);
  if (it == s_remote.end())
    return;
  Remote &r = it->second;
  if (r.answer) {
    r.answer->done = true;
    r.answer->error = res.error;
    r.answer.reset();
    s_cv.notify_all();
  } else if (res.error != kDNSServiceErr_NoError) {
    // Handed over again to a new owner, which could not take it: the caller hears of it.
    push_error(r.ref, res.error);
  }
}

void client_replies(wire::Replies &&rs) {
  auto it = s_remote.find(rs.id);
  if (it == s_remote.end())
    return;  // cancelled meanwhile
  Remote &r = it->second;
  for (const Reply &reply : rs.replies) {
    if (r.ref->kind == RefKind::registration && reply.error == kDNSServiceErr_NoError &&
        (reply.flags & kDNSServiceFlagsAdd) != 0) {
      r.held = reply.name;
    }
  }
  ref_push(r.ref, std::deque<Reply>(std::make_move_iterator(rs.replies.begin()),
                                    std::make_move_iterator(rs.replies.end())));
}

// The owner has gone: take its place, or attach to whoever did. True when this process is
// now the owner. Called on the reader thread with no lock held.
bool client_lost() {
  std::vector<std::string> frames;
  int fd = -1;
  {
    std::unique_lock lock(s_mutex);
    close(s_fd);
    s_fd = -1;
    // An update the owner took with it: whoever takes over is handed the record as it was.
    for (auto &[seq, p] : s_pending) {
      if (p.second) {
        p.second->done = true;
        p.second->error = kDNSServiceErr_ServiceNotRunning;
      }
    }
    s_pending.clear();
    s_cv.notify_all();
    const char *why = "no engine answered after the host's owner went";
    const int64_t until = now_ms() + kTakeoverWindowMs;
    while (now_ms() < until) {
      if (const int l = owner_listen(); l >= 0) {
        s_started_ok = net_start();
        s_mode = s_started_ok ? Mode::owner : Mode::alone;
        if (s_started_ok)
          owner_begin(l);
        else
          close(l);
        adopt_refs(true);
        return s_started_ok;
      }
      const Attach a = try_attach(&fd, &why);
      if (a == Attach::attached) {
        s_fd = fd;
        frames = rehand_frames();
        break;
      }
      if (a == Attach::refused)
        break;
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lock.lock();
    }
    if (s_fd < 0) {
      log_once(why);
      s_mode = Mode::alone;
      s_started_ok = net_start();
      adopt_refs(false);
      return false;
    }
  }
  for (const std::string &f : frames) {
    if (!send_to_owner(fd, f))
      break;  // gone too: the reader finds out
  }
  return false;
}

// The attached process's thread: the owner's replies into their refs.
void client_loop() {
  pthread_setname_np(pthread_self(), "lanpeek-host");
  uint8_t buf[65536];
  for (;;) {
    int fd;
    {
      std::lock_guard lock(s_mutex);
      if (s_mode != Mode::client)
        return;
      fd = s_fd;
    }
    bool lost = fd < 0;
    // Frames the welcome brought along first.
    for (std::string payload; !lost;) {
      std::unique_lock lock(s_mutex);
      if (!s_in.next(&payload))
        break;
      wire::Message m;
      if (!wire::decode(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), &m)) {
        lost = true;
      } else if (auto *res = std::get_if<wire::Result>(&m)) {
        client_result(*res);
      } else if (auto *rs = std::get_if<wire::Replies>(&m)) {
        client_replies(std::move(*rs));
      } else if (auto *h = std::get_if<wire::HostName>(&m)) {
        s_owner_label = h->label;
      } else {
        lost = true;
      }
    }
    if (!lost) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR)
        continue;
      std::lock_guard lock(s_mutex);
      lost = n <= 0 || !s_in.feed(buf, static_cast<size_t>(n));
    }
    if (lost && client_lost()) {
      owner_loop();
      return;
    }
    std::lock_guard lock(s_mutex);
    if (s_mode != Mode::client)
      return;
  }
}

}  // namespace

bool host_start() {
  std::lock_guard lock(s_mutex);
  if (s_mode == Mode::client)
    return true;
  if (s_mode != Mode::none)
    return s_started_ok;
  const char *why = "the host's engine did not answer";
  // An owner that accepts but never answers (stopped, say) costs a call this long, once.
  const int64_t until = now_ms() + kTakeoverWindowMs;
  while (now_ms() < until) {
    int fd = -1;
    const Attach a = try_attach(&fd, &why);
    if (a == Attach::attached) {
      s_fd = fd;
      s_mode = Mode::client;
      std::thread(client_loop).detach();
      return true;
    }
    if (a == Attach::refused)
      break;
    if (a == Attach::no_owner) {
      if (const int l = owner_listen(); l >= 0) {
        s_started_ok = net_start();
        if (!s_started_ok) {
          close(l);
          return false;  // tried again by the next call
        }
        owner_begin(l);
        s_mode = Mode::owner;
        // The thread outlives static destruction at exit; what it touches is never destroyed.
        std::thread(owner_loop).detach();
        return true;
      }
    }
    // Another process is becoming the owner this moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log_once(why);
  s_mode = Mode::alone;
  s_started_ok = net_start();
  return s_started_ok;
}

bool host_submit(DNSServiceRef ref, DNSServiceErrorType *error) {
  std::unique_lock lock(s_mutex);
  if (s_mode != Mode::client)
    return false;
  const uint32_t id = s_next_id++, seq = s_next_seq++;
  auto answer = std::make_shared<Answer>();
  Remote &r = s_remote[id];
  r.ref = ref;
  r.answer = answer;
  s_ids[ref] = id;
  s_pending[seq] = {id, nullptr};
  const std::string frame = wire::encode(make_call(r, id, seq));
  const int fd = s_fd;
  lock.unlock();
  // Not sent while the owner is changing: the new one is handed every ref in the table.
  send_to_owner(fd, frame);
  lock.lock();
  s_cv.wait_for(lock, kCallWait, [&] { return answer->done; });
  if (!answer->done) {
    answer->error = kDNSServiceErr_Timeout;
  }
  if (answer->error != kDNSServiceErr_NoError && s_ids.count(ref) != 0) {
    s_remote.erase(id);
    s_ids.erase(ref);
    const int now_fd = s_fd;
    lock.unlock();
    send_to_owner(now_fd, wire::encode(wire::Cancel{id}));
    lock.lock();
  } else if (answer->error != kDNSServiceErr_NoError) {
    // Taken over meanwhile: the engine is ours now, and refused it.
    std::lock_guard core_lock(core_mutex());
    core_remove(ref, now_ms());
  }
  *error = answer->error;
  return true;
}

bool host_cancel(DNSServiceRef ref) {
  std::unique_lock lock(s_mutex);
  auto it = s_ids.find(ref);
  if (it == s_ids.end())
    return false;
  const uint32_t id = it->second;
  s_ids.erase(it);
  s_remote.erase(id);
  const int fd = s_fd;
  lock.unlock();
  send_to_owner(fd, wire::encode(wire::Cancel{id}));
  return true;
}

bool host_update(DNSServiceRef ref, const std::string &txt, DNSServiceErrorType *error) {
  std::unique_lock lock(s_mutex);
  auto it = s_ids.find(ref);
  if (it == s_ids.end())
    return false;
  const uint32_t id = it->second, seq = s_next_seq++;
  auto answer = std::make_shared<Answer>();
  s_pending[seq] = {id, answer};
  const int fd = s_fd;
  lock.unlock();
  send_to_owner(fd, wire::encode(wire::Update{seq, id, txt}));
  lock.lock();
  s_cv.wait_for(lock, kCallWait, [&] { return answer->done; });
  *error = answer->done ? answer->error : kDNSServiceErr_Timeout;
  if (*error == kDNSServiceErr_NoError)
    ref->txt = txt;  // what a new owner is handed
  s_pending.erase(seq);
  return true;
}

}  // namespace lanpeek_mdns
