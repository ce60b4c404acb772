// SPDX-License-Identifier: MIT
#include "responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include "wire.h"

namespace responder {

namespace {

using lanpeek::unicast::name_key;
using lanpeek::unicast::name_labels;

void put16(std::string *s, uint16_t v) {
  s->push_back(static_cast<char>(v >> 8));
  s->push_back(static_cast<char>(v & 0xff));
}
void put32(std::string *s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v >> 16));
  put16(s, static_cast<uint16_t>(v & 0xffff));
}

void put_rr(std::string *out, const Rr &rr) {
  *out += name(rr.owner);
  put16(out, rr.type);
  put16(out, 1);
  put32(out, rr.ttl);
  put16(out, static_cast<uint16_t>(rr.rdata.size()));
  *out += rr.rdata;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string name(const std::string &presentation) {
  std::vector<std::string> labels;
  name_labels(presentation, &labels);
  std::string out;
  for (const std::string &l : labels) {
    out.push_back(static_cast<char>(l.size()));
    out += l;
  }
  out.push_back(0);
  return out;
}

std::string srv(uint16_t port, const std::string &target) {
  std::string out;
  put16(&out, 0);
  put16(&out, 0);
  put16(&out, port);
  return out + name(target);
}

std::string txt(const std::vector<std::string> &strings) {
  std::string out;
  for (const std::string &s : strings) {
    out.push_back(static_cast<char>(s.size()));
    out += s;
  }
  return out;
}

std::string a(const char *dotted) {
  in_addr v;
  inet_pton(AF_INET, dotted, &v);
  return std::string(reinterpret_cast<const char *>(&v), 4);
}

std::string aaaa(const char *text) {
  in6_addr v;
  inet_pton(AF_INET6, text, &v);
  return std::string(reinterpret_cast<const char *>(&v), 16);
}

std::string soa(uint32_t minimum) {
  std::string out = name("ns.test") + name("admin.test");
  for (uint32_t v : {1u, 3600u, 600u, 86400u, minimum}) {
    put32(&out, v);
  }
  return out;
}

Responder::Responder() {
  udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  tcp_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // One port for both: bind UDP to an ephemeral one, then TCP to the same (retry on a clash).
  for (int attempt = 0; attempt < 50; attempt++) {
    sa.sin_port = 0;
    bind(udp_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(udp_, reinterpret_cast<sockaddr *>(&sa), &len);
    int one = 1;
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(tcp_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
      break;
    }
    close(udp_);
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  port_ = ntohs(sa.sin_port);
  listen(tcp_, 16);
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    abort();
  }
  thread_ = std::thread([this] { run(); });
}

Responder::~Responder() {
  char c = 'q';
  (void)!write(wake_[1], &c, 1);
  thread_.join();
  close(udp_);
  close(tcp_);
  close(wake_[0]);
  close(wake_[1]);
}

void Responder::set(const std::string &n, uint16_t type, Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_[{name_key(n), type}] = std::move(answer);
}

void Responder::clear(const std::string &n, uint16_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_.erase({name_key(n), type});
}

void Responder::mutate(const std::string &n, uint16_t type, unsigned seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_[{name_key(n), type}].mutate_seed = seed;
}

void Responder::set_silent(bool silent) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_ = silent;
}

std::vector<Seen> Responder::seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

size_t Responder::count(const std::string &n, uint16_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t c = 0;
  for (const Seen &s : seen_) {
    c += s.qname == name_key(n) && s.qtype == type;
  }
  return c;
}

std::string Responder::reply(const std::string &q, bool tcp, bool *drop, int *delay_ms) {
  *drop = true;
  *delay_ms = 0;
  const auto *p = reinterpret_cast<const unsigned char *>(q.data());
  lanpeek::unicast::Message m;
  if (!lanpeek::unicast::parse_message(p, q.size(), &m) || m.questions.size() != 1) {
    return "";
  }
  const std::string qname = lanpeek::unicast::name_text(m.questions[0].name);
  const bool update = ((p[2] >> 3) & 0xf) == 5;
  const uint16_t qtype = update ? kUpdate : m.questions[0].type;
  std::string question = name(qname);
  put16(&question, m.questions[0].type);
  put16(&question, m.questions[0].klass);
  bool edns = false;
  for (const auto &rr : m.additionals) {
    edns = edns || rr.type == lanpeek::unicast::kTypeOpt;
  }
  Answer ans;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({name_key(qname), qtype, tcp, static_cast<uint16_t>(p[0] << 8 | p[1]), 0});
    auto it = table_.find({name_key(qname), qtype});
    if (silent_) {
      return "";
    }
    if (it != table_.end()) {
      ans = it->second;
    } else {
      ans.rcode = 3;
      ans.authority.push_back({"test", 6, 60, soa(60)});
    }
  }
  if (ans.drop) {
    return "";
  }
  if (ans.formerr_on_edns && edns) {
    ans = Answer{};
    ans.rcode = 1;
  }
  *drop = false;
  *delay_ms = ans.delay_ms;
  auto header = [&](bool tc, size_t an, size_t ns, size_t ar) {
    std::string h = q.substr(0, 2);
    h.push_back(static_cast<char>(0x84 | (tc ? 0x02 : 0) | (p[2] & 0x01)));  // QR AA (TC) RD
    h.push_back(static_cast<char>(ans.rcode));
    put16(&h, 1);
    put16(&h, static_cast<uint16_t>(an));
    put16(&h, static_cast<uint16_t>(ns));
    put16(&h, static_cast<uint16_t>(ar));
    return h + question;
  };
  std::string body;
  for (const Rr &rr : ans.answer) {
    put_rr(&body, rr);
  }
  for (const Rr &rr : ans.authority) {
    put_rr(&body, rr);
  }
  for (const Rr &rr : ans.additional) {
    put_rr(&body, rr);
  }
  std::string full =
      header(false, ans.answer.size(), ans.authority.size(), ans.additional.size()) + body;
  if (ans.mutate_seed) {
    std::mt19937 rng(ans.mutate_seed);
    size_t from = 12 + question.size();
    if (full.size() > from) {
      if (rng() % 4 == 0) {
        full.resize(from + rng() % (full.size() - from));
      } else {
        for (unsigned i = 0, n = 1 + rng() % 4; i < n; i++) {
          full[from + rng() % (full.size() - from)] = static_cast<char>(rng());
        }
      }
    }
  }
  size_t limit = edns ? 1232 : 512;
  if (!tcp && (ans.udp_tc || full.size() > limit)) {
    return header(true, 0, 0, 0);
  }
  return full;
}

void Responder::run() {
  struct Conn {
    int fd;
    std::string in;
  };
  struct Later {
    int64_t at;
    std::string bytes;
    sockaddr_in to;
    int tcp_fd;  // -1 for UDP
  };
  std::vector<Conn> conns;
  std::vector<Later> later;
  auto deliver = [&](const Later &l) {
    if (l.tcp_fd < 0) {
      sendto(udp_, l.bytes.data(), l.bytes.size(), 0, reinterpret_cast<const sockaddr *>(&l.to),
             sizeof l.to);
    } else {
      std::string framed;
      put16(&framed, static_cast<uint16_t>(l.bytes.size()));
      framed += l.bytes;
      (void)!::send(l.tcp_fd, framed.data(), framed.size(), MSG_NOSIGNAL);
    }
  };
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    for (const Conn &c : conns) {
      fds.push_back({c.fd, POLLIN, 0});
    }
    int timeout = -1;
    int64_t now = now_ms();
    for (const Later &l : later) {
      int wait = static_cast<int>(std::max<int64_t>(0, l.at - now));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    poll(fds.data(), fds.size(), timeout);
    if (fds[0].revents) {
      break;
    }
    now = now_ms();
    for (size_t i = 0; i < later.size();) {
      if (later[i].at <= now) {
        deliver(later[i]);
        later.erase(later.begin() + static_cast<long>(i));
      } else {
        i++;
      }
    }
    auto answer = [&](const std::string &q, bool tcp, sockaddr_in from, int fd) {
      bool drop = false;
      int delay = 0;
      std::string r = reply(q, tcp, &drop, &delay);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!seen_.empty()) {
          seen_.back().port = ntohs(from.sin_port);
        }
      }
      if (!drop) {
        later.push_back({now + delay, r, from, fd});
        if (delay == 0) {
          deliver(later.back());
          later.pop_back();
        }
      }
    };
    if (fds[1].revents & POLLIN) {
      char buf[65536];
      sockaddr_in from = {};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n > 0) {
        answer(std::string(buf, static_cast<size_t>(n)), false, from, -1);
      }
    }
    if (fds[2].revents & POLLIN) {
      sockaddr_in from = {};
      socklen_t len = sizeof from;
      int fd = accept4(tcp_, reinterpret_cast<sockaddr *>(&from), &len, SOCK_CLOEXEC);
      if (fd >= 0) {
        conns.push_back({fd, ""});
      }
    }
    // Only the connections that were polled: an accept above may have added one.
    for (size_t i = 0; i + 3 < fds.size(); i++) {
      if (!(fds[3 + i].revents & (POLLIN | POLLHUP | POLLERR))) {
        continue;
      }
      char buf[65536];
      ssize_t n = recv(conns[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        for (Later &l : later) {
          if (l.tcp_fd == conns[i].fd) {
            l.tcp_fd = -2;
          }
        }
        close(conns[i].fd);
        conns[i].fd = -1;
        continue;
      }
      conns[i].in.append(buf, static_cast<size_t>(n));
      while (conns[i].in.size() >= 2) {
        size_t len = static_cast<unsigned char>(conns[i].in[0]) << 8 |
                     static_cast<unsigned char>(conns[i].in[1]);
        if (conns[i].in.size() < 2 + len) {
          break;
        }
        sockaddr_in from = {};
        socklen_t flen = sizeof from;
        getpeername(conns[i].fd, reinterpret_cast<sockaddr *>(&from), &flen);
        answer(conns[i].in.substr(2, len), true, from, conns[i].fd);
        conns[i].in.erase(0, 2 + len);
      }
    }
    for (size_t i = 0; i < later.size();) {
      if (later[i].tcp_fd == -2) {
        later.erase(later.begin() + static_cast<long>(i));
      } else {
        i++;
      }
    }
    for (size_t i = 0; i < conns.size();) {
      if (conns[i].fd < 0) {
        conns.erase(conns.begin() + static_cast<long>(i));
      } else {
        i++;
      }
    }
  }
  for (const Conn &c : conns) {
    close(c.fd);
  }
}

}  // namespace responder
