// SPDX-License-Identifier: MIT
#include "service_update.h"

#include "engine/engine.h"
#include "internal.h"
#include "registrar.h"

namespace uc = lanpeek::unicast;
using namespace lanpeek_engine;

namespace lanpeek_service_update {

// Runs a service's registration in a unicast domain by wrapping one registrar and relaying its
// states to the service. face_start turns arguments and options into a registrar configuration and
// gives the new Face to the registrar as callback data; on_state then maps each state to the
// public one and hands it to post. Failure text is kept under engine_mutex() until face_failure
// copies it out. face_stop ends the Face, so nothing may use it afterwards.
struct Face {
  lanpeek_service *service = nullptr;
  PostFn post = nullptr;
  uc::Registrar *registrar = nullptr;
  std::string failure;  // guarded by engine_mutex()
};

namespace {

// On the engine thread, without engine_mutex().
void on_state(void *user, uc::RegistrarState state, const std::string &name,
              const std::string &why) {
  auto *face = static_cast<Face *>(user);
  std::lock_guard<std::mutex> lock(engine_mutex());
  switch (state) {
    case uc::RegistrarState::kRegistered:
      face->post(face->service, LANPEEK_SERVICE_REGISTERED, name);
      break;
    case uc::RegistrarState::kRenamed:
      face->post(face->service, LANPEEK_SERVICE_RENAMED, name);
      break;
    case uc::RegistrarState::kConflict:
      face->post(face->service, LANPEEK_SERVICE_CONFLICT, name);
      break;
    case uc::RegistrarState::kDown:
      face->post(face->service, LANPEEK_SERVICE_DAEMON_DOWN, name);
      break;
    case uc::RegistrarState::kFailed:
      // Stored before the post and under the same lock, so whoever handles the failed state finds
      // its reason. Later successes do not clear it.
      face->failure = why;
      face->post(face->service, LANPEEK_SERVICE_FAILED, name);
      break;
  }
}

}  // namespace

// Compares the whole string without regard to case: "LOCAL." gives false, "sub.local" gives true.
bool is_unicast_domain(const std::string &domain) {
  return !domain.empty() && g_ascii_strcasecmp(domain.c_str(), "local.") != 0 &&
         g_ascii_strcasecmp(domain.c_str(), "local") != 0;
}

Face *face_start(lanpeek_service *service, const Args &args, const lanpeek_update_options *update,
                 PostFn post, GError **error) {
  // With no options given, the zeroed struct makes each test below fall through to the registrar's
  // defaults.
  lanpeek_update_options none{};
  const lanpeek_update_options &u = update != nullptr ? *update : none;
  uc::RegistrarConfig config;
  config.name = args.name;
  config.type = args.type;
  config.domain = args.domain;
  config.host = args.host;
  config.interface_name = args.interface_name;
  config.port = args.port;
  config.txt = args.txt;
  config.no_rename = args.no_rename;
  for (const char *const *s = u.servers; s != nullptr && *s != nullptr; ++s) {
    config.servers.emplace_back(*s);
  }
  if (u.lease_seconds != 0) {
    config.lease = u.lease_seconds;
  }
  if (u.ttl_seconds != 0) {
    config.ttl = u.ttl_seconds;
  }
  std::string why;
  // True when exactly one of the two is given; with neither, sign is left alone.
  if ((u.key_name == nullptr) != (u.key_secret == nullptr)) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT,
                "A TSIG key needs both its name and its secret");
    return nullptr;
  }
  if (u.key_name != nullptr) {
    if (!uc::tsig_key_parse(u.key_name, u.key_secret, &config.key, &why)) {
      g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT, "%s", why.c_str());
      return nullptr;
    }
    config.sign = true;
  }
  auto *face = new Face;
  face->service = service;
  face->post = post;
  {
    // Released before registrar_new, because on_state locks this non-recursive mutex itself.
    std::lock_guard<std::mutex> lock(engine_mutex());
    config.context = engine_context();
  }
  face->registrar = uc::registrar_new(config, on_state, face, &why);
  if (face->registrar == nullptr) {
    g_set_error(error, LANPEEK_ERROR, LANPEEK_ERROR_INVALID_ARGUMENT, "%s", why.c_str());
    delete face;
    return nullptr;
  }
  return face;
}

void face_set_txt(Face *face, const std::string &txt) {
  uc::registrar_set_txt(face->registrar, txt);
}

void face_stop(Face *face) {
  // The registrar goes first, since it holds face as its callback argument.
  uc::registrar_free(face->registrar);
  delete face;
}

char *face_failure(Face *face) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  return face->failure.empty() ? nullptr : g_strdup(face->failure.c_str());
}

}  // namespace lanpeek_service_update
