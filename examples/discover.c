/* SPDX-License-Identifier: MIT */
/* discover: print the peers that offer a DNS-SD service type on the LAN.
 *
 *   discover [TYPE [SECONDS]]      default _kelo-video._tcp, 10 seconds
 *
 * Exits 0 once at least one peer has been seen, 1 when none appeared in time.
 */
#include <lanpeek.h>
#include <stdio.h>
#include <stdlib.h>

static void print_peer(gpointer data, gpointer user_data) {
  const lanpeek_delivery_item *peer = data;
  (void)user_data;
  printf("%s  %s  %s  %s\n", peer->name, peer->mac_address, peer->ip_address,
         peer->product ? peer->product : "-");
}

int main(int argc, char **argv) {
  const char *type = argc > 1 ? argv[1] : NULL; /* NULL: the library's default type */
  int seconds = argc > 2 ? atoi(argv[2]) : 10;
  int found = 0;

  /* All interfaces, no product or TXT key filter. This only stores the configuration. */
  if (lanpeek_init(NULL, type, NULL, NULL) != 0) {
    lanpeek_destroy(); /* the call may have started the discovery thread */
    fprintf(stderr, "discover: lanpeek_init failed\n");
    return 1;
  }
  /* Browsing starts with the first snapshot, which is therefore always empty: poll. */
  for (int tick = 0; tick < seconds * 2 && !found; tick++) {
    GList *peers = lanpeek_discover();
    if (peers) {
      g_list_foreach(peers, print_peer, NULL);
      found = 1;
    }
    /* The snapshot is ours: the items and the list cells. */
    g_list_free_full(peers, (GDestroyNotify)lanpeek_delivery_item_free);
    g_usleep(G_USEC_PER_SEC / 2);
  }
  lanpeek_destroy();
  if (!found)
    fprintf(stderr, "discover: no peer within %d seconds\n", seconds);
  return found ? 0 : 1;
}
