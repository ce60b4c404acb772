// SPDX-License-Identifier: MIT
#include "resolver.h"

#include <ares.h>
#include <glib-unix.h>
#include <sys/random.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace lanpeek::unicast {

namespace {

struct Channel;

struct Waiting {
  Name name;
  uint16_t type;
  bool edns;  // with an OPT record: false once the server has said FORMERR to EDNS0
  QueryDone done;
  void *arg;
  std::vector<unsigned char> raw;  // a caller's own message: sent instead of a query
  Prepare prepare = nullptr;
  RawDone raw_done = nullptr;
};

}  // namespace

struct Resolver {
  ResolverConfig config;
  std::vector<std::unique_ptr<Channel>> channels;  // the last one takes new queries
  std::deque<Waiting> waiting;
  size_t in_flight = 0;
  GSource *pump = nullptr;
  GSource *timer = nullptr;
  int depth = 0;     // nesting of our own dispatches
  bool edns = true;  // false once the server has said FORMERR to EDNS0
  bool dying = false;
  void (*finish)(void *) = nullptr;
  void *finish_arg = nullptr;
  ResolverStats stats;
};

namespace {

struct Channel {
  Resolver *r = nullptr;
  ares_channel ch = nullptr;
  unsigned sent = 0;
  size_t in_flight = 0;
  std::set<uint16_t> ids;  // of the queries out
  std::map<ares_socket_t, GSource *> watches;
};

struct Pending {
  Channel *channel;
  uint16_t id;
  Waiting w;  // kept to ask again without EDNS0
  std::vector<unsigned char> query;
};

bool has_opt(const Message &m) {
  for (const Record &rr : m.additionals) {
    if (rr.type == kTypeOpt) {
      return true;
    }
  }
  return false;
}

void after_dispatch(Resolver *r);

gboolean on_socket(gint fd, GIOCondition cond, gpointer data) {
  auto *c = static_cast<Channel *>(data);
  Resolver *r = c->r;
  r->depth++;
  ares_socket_t rfd = (cond & (G_IO_IN | G_IO_HUP | G_IO_ERR)) ? fd : ARES_SOCKET_BAD;
  ares_socket_t wfd = (cond & G_IO_OUT) ? fd : ARES_SOCKET_BAD;
  if (!r->dying) {
    ares_process_fd(c->ch, rfd, wfd);
  }
  r->depth--;
  after_dispatch(r);
  return G_SOURCE_CONTINUE;  // c-ares says through sock_state when a socket is done
}

// Runs inside c-ares calls on the context's thread.
void on_sock_state(void *data, ares_socket_t fd, int readable, int writable) {
  auto *c = static_cast<Channel *>(data);
  auto it = c->watches.find(fd);
  if (it != c->watches.end()) {
    destroy_source(&it->second);
    c->watches.erase(it);
  }
  if (!readable && !writable) {
    return;
  }
  GIOCondition cond = static_cast<GIOCondition>((readable ? G_IO_IN : 0) |
                                                (writable ? G_IO_OUT : 0) | G_IO_HUP | G_IO_ERR);
  GSource *s = g_unix_fd_source_new(fd, cond);
  g_source_set_callback(s, G_SOURCE_FUNC(on_socket), c, nullptr);
  g_source_attach(s, c->r->config.context);
  c->watches[fd] = s;
}

void channel_free(Channel *c) {
  if (c->ch) {
    ares_destroy(c->ch);  // calls back with ARES_EDESTRUCTION for what is left
  }
  for (auto &[fd, s] : c->watches) {
    destroy_source(&s);
  }
  delete c;
}

Channel *channel_new(Resolver *r, std::string *error) {
  auto c = std::make_unique<Channel>();
  c->r = r;
  ares_options opts = {};
  int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB |
             ARES_OPT_EDNSPSZ | ARES_OPT_LOOKUPS;
  // EDNS0, and the TC bit honoured (c-ares repeats a truncated query over TCP by itself).
  // SERVFAIL and REFUSED come back to us as what they are: without NOCHECKRESP c-ares 1.18
  // drops them and reports "could not contact DNS servers", which sends an operator the wrong
  // way; the cost is that such an answer is not tried on the next server until the next retry.
  opts.flags = ARES_FLAG_EDNS | ARES_FLAG_NOSEARCH | ARES_FLAG_NOCHECKRESP;
  opts.timeout = static_cast<int>(r->config.timeout_ms);
  opts.tries = static_cast<int>(r->config.tries);
  opts.sock_state_cb = on_sock_state;
  opts.sock_state_cb_data = c.get();
  opts.ednspsz = kEdnsPayload;
  opts.lookups = const_cast<char *>("b");  // DNS only, never /etc/hosts
  std::string conf = r->config.resolv_conf;
  if (!conf.empty()) {
    mask |= ARES_OPT_RESOLVCONF;
    opts.resolvconf_path = conf.data();
  }
  int rc = ares_init_options(&c->ch, &opts, mask);
  if (rc != ARES_SUCCESS) {
    c->ch = nullptr;
    *error = std::string("cannot set up a DNS resolver: ") + ares_strerror(rc);
    return nullptr;
  }
  if (!r->config.servers.empty()) {
    std::string csv;
    for (const std::string &s : r->config.servers) {
      csv += (csv.empty() ? "" : ",") + s;
    }
    rc = ares_set_servers_ports_csv(c->ch, csv.c_str());
    if (rc != ARES_SUCCESS) {
      *error = "bad DNS server list \"" + csv + "\": " + ares_strerror(rc);
      channel_free(c.release());
      return nullptr;
    }
  }
  r->stats.channels++;
  return c.release();
}

// ares_send hands back any reply as a success; the rcode is ours to read, as ares_query would.
int status_of(const Message &m) {
  switch (m.rcode()) {
    case 0:
      return m.answers.empty() ? ARES_ENODATA : ARES_SUCCESS;
    case 1:
      return ARES_EFORMERR;
    case 2:
      return ARES_ESERVFAIL;
    case 3:
      return ARES_ENOTFOUND;
    case 4:
      return ARES_ENOTIMP;
    case 5:
      return ARES_EREFUSED;
    default:
      return ARES_EBADRESP;
  }
}

// A query ID that no other query of the channel has out: c-ares 1.18's ares_send keeps the ID
// of the buffer it is given, and matches answers by it.
uint16_t fresh_id(Channel *c) {
  for (;;) {
    uint16_t id = 0;
    if (getrandom(&id, sizeof id, 0) != sizeof id) {
      id = static_cast<uint16_t>(g_random_int());
    }
    if (c->ids.insert(id).second) {
      return id;
    }
  }
}

bool channel_has_edns(Channel *c) {
  ares_options opts = {};
  int mask = 0;
  if (ares_save_options(c->ch, &opts, &mask) != ARES_SUCCESS) {
    return true;
  }
  bool edns = (opts.flags & ARES_FLAG_EDNS) != 0;
  ares_destroy_options(&opts);
  return edns;
}

void on_answer(void *arg, int status, int /*timeouts*/, unsigned char *abuf, int alen) {
  auto *p = static_cast<Pending *>(arg);
  Channel *c = p->channel;
  Resolver *r = c->r;
  c->ids.erase(p->id);
  c->in_flight--;
  r->in_flight--;
  if (status != ARES_EDESTRUCTION && !r->dying) {
    Message m;
    bool parsed = abuf && alen > 0 && parse_message(abuf, static_cast<size_t>(alen), &m);
    if (p->w.raw_done) {
      if (status == ARES_SUCCESS && parsed) {
        p->w.raw_done(p->w.arg, status, &m, abuf, static_cast<size_t>(alen));
      } else {
        p->w.raw_done(p->w.arg, status == ARES_SUCCESS ? ARES_EBADRESP : status, nullptr, nullptr,
                      0);
      }
      delete p;
      return;
    }
    if (status == ARES_SUCCESS) {
      status = parsed ? status_of(m) : ARES_EBADRESP;
    }
    // RFC 6891 §7: FORMERR without an OPT record is a server that does not know EDNS0. c-ares
    // 1.18 asks once more without it by itself and turns EDNS0 off for its channel; as each
    // channel carries one query, that is seen here as a reply without OPT from a channel whose
    // EDNS0 flag has gone. Either way the resolver turns it off for all of its own queries, so
    // that the next ones do not each cost a FORMERR first.
    bool refused = status == ARES_EFORMERR && parsed && !has_opt(m) && p->w.edns;
    if ((refused || (parsed && !has_opt(m) && p->w.edns && !channel_has_edns(c))) && r->edns) {
      r->edns = false;
      g_log(nullptr, G_LOG_LEVEL_MESSAGE,
            "unicast: DNS server does not know EDNS0; asking "
            "without it (answers over 512 bytes come over TCP)");
    }
    if (refused) {
      p->w.edns = false;
      r->waiting.push_front(std::move(p->w));
    } else {
      p->w.done(p->w.arg, status, parsed ? &m : nullptr);
    }
  }
  delete p;
}

void arm(Resolver *r);

gboolean on_pump(gpointer data) {
  auto *r = static_cast<Resolver *>(data);
  r->depth++;
  while (!r->dying && !r->waiting.empty() && r->in_flight < kMaxInFlight) {
    if (r->channels.empty() || r->channels.back()->sent >= kQueriesPerChannel) {
      std::string error;
      Channel *c = channel_new(r, &error);
      if (!c) {
        g_log(nullptr, G_LOG_LEVEL_WARNING, "unicast: %s", error.c_str());
        break;  // tried again on the next query or timer
      }
      r->channels.emplace_back(c);
    }
    Channel *c = r->channels.back().get();
    Waiting w = std::move(r->waiting.front());
    r->waiting.pop_front();
    c->sent++;
    c->in_flight++;
    r->in_flight++;
    r->stats.queries++;
    w.edns = w.edns && r->edns;
    std::vector<unsigned char> query =
        w.raw_done ? std::move(w.raw) : build_query(w.name, w.type, w.edns);
    uint16_t id = fresh_id(c);
    query[0] = static_cast<unsigned char>(id >> 8);
    query[1] = static_cast<unsigned char>(id & 0xff);
    if (w.prepare) {
      w.prepare(w.arg, &query);
    }
    auto *p = new Pending{c, id, std::move(w), std::move(query)};
    ares_send(c->ch, p->query.data(), static_cast<int>(p->query.size()), on_answer, p);
  }
  r->depth--;
  g_source_unref(r->pump);
  r->pump = nullptr;
  after_dispatch(r);
  return G_SOURCE_REMOVE;
}

gboolean on_timer(gpointer data) {
  auto *r = static_cast<Resolver *>(data);
  g_source_unref(r->timer);
  r->timer = nullptr;
  r->depth++;
  for (size_t i = 0; i < r->channels.size() && !r->dying; i++) {
    ares_process_fd(r->channels[i]->ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  r->depth--;
  after_dispatch(r);
  return G_SOURCE_REMOVE;
}

void schedule_pump(Resolver *r) {
  if (r->pump || r->dying || r->waiting.empty() || r->in_flight >= kMaxInFlight) {
    return;
  }
  r->pump = g_idle_source_new();
  g_source_set_callback(r->pump, on_pump, r, nullptr);
  g_source_attach(r->pump, r->config.context);
}

// The c-ares timer: the earliest deadline over every channel.
void arm(Resolver *r) {
  destroy_source(&r->timer);
  long best = -1;
  for (auto &c : r->channels) {
    timeval tv;
    if (ares_timeout(c->ch, nullptr, &tv)) {
      long ms = tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000;
      if (best < 0 || ms < best) {
        best = ms;
      }
    }
  }
  if (best < 0) {
    return;
  }
  r->timer = g_timeout_source_new(static_cast<guint>(best));
  g_source_set_callback(r->timer, on_timer, r, nullptr);
  g_source_attach(r->timer, r->config.context);
}

void destroy_now(Resolver *r) {
  destroy_source(&r->pump);
  destroy_source(&r->timer);
  r->dying = true;
  for (auto &c : r->channels) {
    channel_free(c.release());
  }
  void (*finish)(void *) = r->finish;
  void *arg = r->finish_arg;
  delete r;
  if (finish) {
    finish(arg);
  }
}

// After every entry from the loop: retire spent channels, start waiting queries, re-arm the
// timer, or carry out a free asked for from inside a callback.
void after_dispatch(Resolver *r) {
  if (r->depth > 0) {
    return;
  }
  if (r->dying) {
    destroy_now(r);
    return;
  }
  for (size_t i = 0; i + 1 < r->channels.size();) {
    Channel *c = r->channels[i].get();
    if (c->in_flight == 0 && c->sent >= kQueriesPerChannel) {
      channel_free(r->channels[i].release());
      r->channels.erase(r->channels.begin() + static_cast<long>(i));
    } else {
      i++;
    }
  }
  schedule_pump(r);
  arm(r);
}

}  // namespace

Resolver *resolver_new(const ResolverConfig &config, std::string *error) {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  auto *r = new Resolver;
  r->config = config;
  // The first channel now, so that a bad server list or resolv.conf is an error of this call.
  Channel *c = channel_new(r, error);
  if (!c) {
    delete r;
    return nullptr;
  }
  r->channels.emplace_back(c);
  return r;
}

void resolver_free(Resolver *r, void (*finish)(void *), void *arg) {
  if (!r) {
    if (finish) {
      finish(arg);
    }
    return;
  }
  r->finish = finish;
  r->finish_arg = arg;
  r->dying = true;
  if (r->depth == 0) {
    destroy_now(r);
  }
}

bool resolver_query(Resolver *r, std::string_view name, uint16_t type, QueryDone done, void *arg) {
  Waiting w{{}, type, true, done, arg, {}, nullptr, nullptr};
  if (r->dying || !name_labels(name, &w.name)) {
    return false;
  }
  r->waiting.push_back(std::move(w));
  schedule_pump(r);
  return true;
}

void resolver_send(Resolver *r, std::vector<unsigned char> message, Prepare prepare, RawDone done,
                   void *arg) {
  Waiting w{{}, 0, false, nullptr, arg, {}, nullptr, nullptr};
  w.raw = std::move(message);
  w.prepare = prepare;
  w.raw_done = done;
  r->waiting.push_back(std::move(w));
  schedule_pump(r);
}

std::vector<std::string> resolver_search_domains(Resolver *r) {
  std::vector<std::string> out;
  if (r->channels.empty()) {
    return out;
  }
  ares_options opts = {};
  int mask = 0;
  if (ares_save_options(r->channels.back()->ch, &opts, &mask) != ARES_SUCCESS) {
    return out;
  }
  for (int i = 0; i < opts.ndomains; i++) {
    out.emplace_back(opts.domains[i]);
  }
  ares_destroy_options(&opts);
  return out;
}

namespace {

struct CallSync {
  void (*fn)(void *) = nullptr;
  void *arg = nullptr;
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
};

gboolean call_on_loop(gpointer data) {
  auto *s = static_cast<CallSync *>(data);
  void (*fn)(void *);
  void *arg;
  {
    // GLib's hand-over of s is invisible to ThreadSanitizer; this lock is the one it sees.
    std::lock_guard<std::mutex> lock(s->mutex);
    fn = s->fn;
    arg = s->arg;
  }
  fn(arg);
  std::lock_guard<std::mutex> lock(s->mutex);
  s->done = true;
  s->cond.notify_one();  // under the lock: s lives on the waiter's stack
  return G_SOURCE_REMOVE;
}

}  // namespace

void call_on_context(GMainContext *context, void (*fn)(void *), void *arg) {
  if (g_main_context_acquire(context)) {
    fn(arg);
    g_main_context_release(context);
    return;
  }
  CallSync s;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fn = fn;
    s.arg = arg;
  }
  g_main_context_invoke_full(context, G_PRIORITY_HIGH, call_on_loop, &s, nullptr);
  std::unique_lock<std::mutex> lock(s.mutex);
  s.cond.wait(lock, [&] { return s.done; });
}

const char *status_text(int status) {
  switch (status) {
    case ARES_ESERVFAIL:
      return "SERVFAIL";
    case ARES_EREFUSED:
      return "REFUSED";
    case ARES_EFORMERR:
      return "FORMERR";
    case ARES_ENOTIMP:
      return "NOTIMP";
    case ARES_ETIMEOUT:
      return "no answer (timeout)";
    case ARES_ECONNREFUSED:
      return "no server reachable (connection refused)";
    case ARES_EBADRESP:
      return "malformed reply";
    default:
      return ares_strerror(status);
  }
}

ResolverStats resolver_stats(const Resolver *r) {
  return r->stats;
}

}  // namespace lanpeek::unicast
