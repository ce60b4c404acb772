// SPDX-License-Identifier: MIT
// A registration's sources run on the face's context and take the face's lock. The owner may
// be freed while a callback waits for that lock, so a callback reaches the lock through a
// ticket of its own source, which GLib keeps until the callback has returned; only then, with
// the source known live, is the registration itself read.

#include "engine/registration.h"

#include <arpa/inet.h>
#include <lanpeek_dnssd_ext.h>

#include <utility>

#include "service_type.h"

namespace lanpeek_engine {

namespace {

struct Ticket {
  std::mutex *lock;
  Registration *reg;
};

void ticket_free(gpointer data) {
  delete static_cast<Ticket *>(data);
}

// Called with the face's lock held. Takes the source over; returns its id on reg's context.
guint attach(GSource *source, Registration *reg, GSourceFunc fn) {
  g_source_set_callback(source, fn, new Ticket{reg->face->lock, reg}, ticket_free);
  const guint id = g_source_attach(source, reg->context);
  g_source_unref(source);
  return id;
}

const char *or_null(const std::string &text) {
  return text.empty() ? nullptr : text.c_str();
}

DNSServiceErrorType start(Registration *reg, bool first);

// Runs on the context's thread; takes the face's lock.
gboolean retry_event(gpointer data) {
  auto *ticket = static_cast<Ticket *>(data);
  std::lock_guard<std::mutex> lock(*ticket->lock);
  if (source_is_stale())
    return G_SOURCE_REMOVE;
  Registration *reg = ticket->reg;
  reg->retry_source = 0;
  start(reg, false);  // arms the next wait itself when it fails
  return G_SOURCE_REMOVE;
}

// Called with the face's lock held. Unless one waits already, arms the next retry.
void arm_retry(Registration *reg) {
  if (reg->retry_source != 0)
    return;
  reg->backoff = backoff_next(reg->backoff, reg->face->retry_first, reg->face->retry_max);
  reg->retry_source = attach(g_timeout_source_new_seconds(reg->backoff), reg, retry_event);
}

// Called with the face's lock held.
void stop(Registration *reg) {
  request_close(&reg->request);
  reg->registered = false;
}

// Called with the face's lock held. reset_backoff: the daemon's return starts the waits over.
void mark_down(Registration *reg, bool reset_backoff) {
  if (reg->down)
    return;
  reg->down = true;
  if (reset_backoff)
    reg->backoff = 0;
  if (reg->face->daemon_down != nullptr)
    reg->face->daemon_down(reg);
}

// Called with the face's lock held: the registration is gone; it comes back by itself.
void lose(Registration *reg, RegistrationLoss loss, DNSServiceErrorType error,
          GIOCondition condition, const char *name, const char *type) {
  if (reg->face->lost != nullptr)
    reg->face->lost(reg, loss, error, condition, name, type);
  stop(reg);
  if (error == kDNSServiceErr_ServiceNotRunning)
    mark_down(reg, true);
  arm_retry(reg);
}

// Runs inside DNSServiceProcessResult in socket_event, with the face's lock held.
void DNSSD_API reply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char *name,
                     const char *type, const char *, void *context) {
  auto *reg = static_cast<Registration *>(context);
  const RegistrationFace *face = reg->face;
  if (error == kDNSServiceErr_NameConflict && face->renames) {
    stop(reg);
    if (reg->no_rename || ++reg->renames > face->max_renames) {
      if (face->conflict != nullptr)
        face->conflict(reg);
      return;
    }
    reg->name = dnswire::next_instance_name(reg->name);
    if (face->renaming != nullptr)
      face->renaming(reg);
    start(reg, false);
    return;
  }
  if (error != kDNSServiceErr_NoError) {
    lose(reg, RegistrationLoss::Refused, error, static_cast<GIOCondition>(0), name, type);
    return;
  }
  const std::string previous = std::exchange(
      reg->confirmed, name != nullptr && *name != '\0' ? std::string(name) : reg->name);
  const bool was_registered = std::exchange(reg->registered, true);
  if (face->keeps_taken_name)
    reg->name = reg->confirmed;
  reg->down = false;
  reg->backoff = 0;
  if (face->registered != nullptr)
    face->registered(reg, previous, was_registered);
}

// Runs on the context's thread; takes the face's lock.
gboolean socket_event(GIOChannel *, GIOCondition condition, gpointer data) {
  auto *ticket = static_cast<Ticket *>(data);
  std::lock_guard<std::mutex> lock(*ticket->lock);
  if (source_is_stale())
    return G_SOURCE_REMOVE;
  Registration *reg = ticket->reg;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  switch (request_process(reg->request.ref, condition, &error)) {
    case Activity::Replied:
      // An error reply has already stopped the registration, this watch with it.
      return source_is_stale() ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
    case Activity::Broken:
      lose(reg, RegistrationLoss::Broken, kDNSServiceErr_ServiceNotRunning, condition, nullptr,
           nullptr);
      break;
    case Activity::Failed:
      lose(reg, RegistrationLoss::Failed, error, condition, nullptr, nullptr);
      break;
  }
  return G_SOURCE_REMOVE;  // lose() has ended this watch
}

// Called with the face's lock held and nothing running. first: the caller hears a refusal;
// otherwise a refusal waits for the next retry.
DNSServiceErrorType start(Registration *reg, bool first) {
  DNSServiceRef ref = nullptr;
  const DNSServiceFlags flags =
      (reg->no_rename || reg->client_keeps_name ? kDNSServiceFlagsNoAutoRename : 0) | reg->route;
  const auto txt_length = static_cast<uint16_t>(reg->txt.size());
  const lanpeek_dnssd_register_extra extra{or_null(reg->address), reg->ttl};
  const DNSServiceErrorType error = lanpeek_dnssd_register_more_if_known(
      &ref, flags, reg->interface_index, reg->name.c_str(), reg->regtype.c_str(),
      or_null(reg->domain), or_null(reg->host), htons(reg->port), txt_length, reg->txt.data(),
      &extra, reply, reg);
  if (error != kDNSServiceErr_NoError) {
    if (reg->face->start_failed != nullptr)
      reg->face->start_failed(reg, error);
    if (first)
      return error;
    if (error == kDNSServiceErr_ServiceNotRunning)
      mark_down(reg, false);
    arm_retry(reg);
    return error;
  }
  Request &request = reg->request;
  request.ref = ref;
  request.context = reg->context;
  request.channel = g_io_channel_unix_new(DNSServiceRefSockFD(ref));
  request.watch = attach(g_io_create_watch(request.channel, kRequestConditions), reg,
                         G_SOURCE_FUNC(socket_event));
  return error;
}

}  // namespace

DNSServiceErrorType registration_begin(Registration *reg) {
  return start(reg, true);
}

void registration_end(Registration *reg) {
  stop(reg);
  source_remove(reg->context, &reg->retry_source);
}

void registration_retry_later(Registration *reg) {
  registration_end(reg);
  arm_retry(reg);
}

void registration_restart(Registration *reg) {
  registration_end(reg);
  start(reg, false);
}

void registration_daemon_back(Registration *reg) {
  if (retry_cut_short(reg->context, &reg->retry_source))
    start(reg, false);
}

DNSServiceErrorType registration_set_txt(Registration *reg, std::string txt) {
  if (reg->request.ref != nullptr) {
    const DNSServiceErrorType error =
        DNSServiceUpdateRecord(reg->request.ref, nullptr, 0, static_cast<uint16_t>(txt.size()),
                               txt.data(), 0);
    if (error != kDNSServiceErr_NoError && error != kDNSServiceErr_ServiceNotRunning)
      return error;
  }
  reg->txt = std::move(txt);
  return kDNSServiceErr_NoError;
}

}  // namespace lanpeek_engine
