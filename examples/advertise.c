/* SPDX-License-Identifier: MIT */
/* advertise: announce a service of this device until the DNS-SD daemon confirms it, keep it
 * announced for a while, then withdraw it.
 *
 *   advertise NAME [TYPE [SECONDS]]   default _kelo-video._tcp, 5 seconds
 *
 * Exits 0 when the daemon confirmed the registration within 10 seconds, else 1.
 */
#include <dns_register.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: advertise NAME [TYPE [SECONDS]]\n");
    return 2;
  }
  const char *name = argv[1];
  const char *type = argc > 2 ? argv[2] : "_kelo-video._tcp";
  int seconds = argc > 3 ? atoi(argv[3]) : 5;
  int confirmed = 0;

  /* Further TXT entries besides "macaddress" and "product"; only read during the call. */
  GHashTable *txt = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(txt, "fw", "1.0");
  g_hash_table_insert(txt, "example", NULL); /* a key without a value */

  /* A locally administered MAC address, the form a demo must use. */
  int result = dns_register_service(name, type, "02:00:5e:10:20:30", "Example Box", txt);
  g_hash_table_destroy(txt);
  if (result != 0) {
    fprintf(stderr, "advertise: the DNS-SD daemon refused %s.%s or is not reachable\n", name, type);
    dns_stop_service(name, type); /* ends the advertisement thread the call started */
    return 1;
  }
  /* 0 only says the daemon took the request; its confirmation comes later. */
  for (int tick = 0; tick < 100 && !confirmed; tick++) {
    confirmed = dns_register_service_done(name, type);
    if (!confirmed)
      g_usleep(G_USEC_PER_SEC / 10);
  }
  if (confirmed) {
    printf("advertise: %s.%s is announced\n", name, type);
    fflush(stdout);
    /* The library keeps it registered meanwhile, across daemon restarts too. */
    g_usleep((gulong)seconds * G_USEC_PER_SEC);
  } else {
    fprintf(stderr, "advertise: no confirmation for %s.%s\n", name, type);
  }
  dns_stop_service(name, type);
  return confirmed ? 0 : 1;
}
