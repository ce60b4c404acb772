/* SPDX-License-Identifier: MIT */
/* A host program that defines functions of the same names as liblanpeek's DNS-SD client and
 * network library, and exports them (-rdynamic), as programs with plugins do. The library must
 * keep using its own: discovery starts, a service registers, and a peer on the LAN is found.
 *
 *   interpose PEER_NAME [SECONDS]
 */
#include <dns_register.h>
#include <lanpeek.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static volatile int s_ours_called;

/* Not the library's signatures: these must never be reached from inside it. */
int net_init(void) {
  s_ours_called++;
  return -1;
}
int DNSServiceBrowse(void) {
  s_ours_called++;
  return -65537;
}
void TXTRecordCreate(void) {
  s_ours_called++;
}

static int has_peer(const char *name) {
  GList *peers = lanpeek_discover();
  int found = 0;
  for (GList *l = peers; l; l = l->next) {
    const lanpeek_delivery_item *peer = l->data;
    found = found || strcmp(peer->name, name) == 0;
  }
  g_list_free_full(peers, (GDestroyNotify)lanpeek_delivery_item_free);
  return found;
}

int main(int argc, char **argv) {
  if (argc < 2)
    return 2;
  int seconds = argc > 2 ? atoi(argv[2]) : 20;
  int found = 0, confirmed = 0;

  if (lanpeek_init(NULL, NULL, NULL, NULL) != 0) {
    fprintf(stderr, "interpose: lanpeek_init failed\n");
    return 1;
  }
  if (dns_register_service("interpose-check", "_kelo-video._tcp", "02:00:5e:00:53:01", "Check",
                           NULL) != 0) {
    fprintf(stderr, "interpose: dns_register_service failed\n");
  }
  for (int tick = 0; tick < seconds * 10 && !(found && confirmed); tick++) {
    found = found || has_peer(argv[1]);
    confirmed = confirmed || dns_register_service_done("interpose-check", "_kelo-video._tcp");
    g_usleep(G_USEC_PER_SEC / 10);
  }
  dns_stop_service("interpose-check", "_kelo-video._tcp");
  lanpeek_destroy();
  printf("interpose: peer %s, registration %s, own functions called %d times\n",
         found ? "found" : "missing", confirmed ? "confirmed" : "unconfirmed", s_ours_called);
  return found && confirmed && s_ours_called == 0 ? 0 : 1;
}
