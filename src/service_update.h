// SPDX-License-Identifier: MIT
// The service handle's unicast face: a service in a domain other than local. is registered
// by the unicast registrar (src/unicast/registrar.h) on the engine thread, its states told
// through the service's own dispatcher like the mDNS face's.
#ifndef LANPEEK_SERVICE_UPDATE_H
#define LANPEEK_SERVICE_UPDATE_H

#include <glib.h>

#include <string>

#include "lanpeek_update.h"

namespace lanpeek_service_update {

struct Face;

// Needs no lock. True for a domain that is not mDNS's ("" and "local." are).
bool is_unicast_domain(const std::string &domain);

// How a state reaches the caller; called with engine_mutex() held, so it may only queue.
using PostFn = void (*)(lanpeek_service *service, lanpeek_service_state state,
                        const std::string &name);

struct Args {
  std::string name, type, domain, host, interface_name, txt;
  uint16_t port = 0;
  bool no_rename = false;
};

// Called with no library lock held, between engine_acquire and engine_release. Null with
// *error set when the options cannot work.
Face *face_start(lanpeek_service *service, const Args &args, const lanpeek_update_options *update,
                 PostFn post, GError **error);
// Called with no library lock held.
void face_set_txt(Face *face, const std::string &txt);
// Called with no library lock held: withdraws (waiting a little for the server) and frees.
void face_stop(Face *face);
// Takes engine_mutex(). What the last failure said, or NULL; newly allocated.
char *face_failure(Face *face);

}  // namespace lanpeek_service_update

#endif
