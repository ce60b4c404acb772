/* SPDX-License-Identifier: MIT */
/* A program of the options ABI, built twice: against the frozen 1.0 headers in v1.0/ (as a
 * program built before the options grew), and against the current ones. Either runs against
 * the current library, whose options have fields the 1.0 struct lacks. Every case fails before
 * the daemon is contacted, so no daemon is needed; the ASan build sees any byte the library
 * reads or writes past the program's struct. */
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lanpeek_browser.h"

static int failures;

#define CHECK(cond, ...)                   \
  do {                                     \
    if (!(cond)) {                         \
      fprintf(stderr, "FAIL %s:%d: ", __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);        \
      fputc('\n', stderr);                 \
      ++failures;                          \
    }                                      \
  } while (0)

static void on_browser(lanpeek_browser *b, lanpeek_event e, const lanpeek_peer *p, void *d) {
  (void)b, (void)e, (void)p, (void)d;
}

static void on_service(lanpeek_service *s, lanpeek_service_state st, const char *n, void *d) {
  (void)s, (void)st, (void)n, (void)d;
}

/* An interface that no host has: the library must say so (INTERFACE_UNKNOWN). Had it taken
 * the bytes past the program's struct as a later field (an interface index), it would refuse
 * the pair as INVALID_ARGUMENT instead. */
#define NO_SUCH_INTERFACE "lpk-none0"

static void expect_error(GError *error, int code, const char *what) {
  CHECK(error != NULL, "%s: no error", what);
  if (error == NULL)
    return;
  CHECK(error->domain == LANPEEK_ERROR && error->code == code, "%s: error %d (%s), not %d", what,
        error->code, error->message, code);
  g_error_free(error);
}

int main(void) {
  const size_t size = sizeof(lanpeek_browser_options);
  enum { kTail = 64 };

  /* Init writes the program's struct and not one byte more. */
  unsigned char *buffer = malloc(size + kTail);
  memset(buffer, 0xA5, size + kTail);
  lanpeek_browser_options_init((lanpeek_browser_options *)buffer);
  for (size_t i = 0; i < size; ++i) CHECK(buffer[i] == 0, "init left byte %zu at %#x", i, buffer[i]);
  for (size_t i = size; i < size + kTail; ++i)
    CHECK(buffer[i] == 0xA5, "init wrote byte %zu, past the struct of %zu bytes", i, size);

  /* New reads the program's struct and nothing behind it, which here is all ones. */
  lanpeek_browser_options *options = (lanpeek_browser_options *)buffer;
  options->type = "_lpk-abi._tcp";
  options->interface_name = NO_SUCH_INTERFACE;
  GError *error = NULL;
  lanpeek_browser *browser = lanpeek_browser_new(options, NULL, on_browser, NULL, &error);
  CHECK(browser == NULL, "browser started on a missing interface");
  expect_error(error, LANPEEK_ERROR_INTERFACE_UNKNOWN, "browser, ones behind the struct");
  free(buffer);

  /* The same from a struct of exactly its size on the heap: ASan reports any read past it. */
  options = malloc(size);
  lanpeek_browser_options_init(options);
  options->type = "_lpk-abi._tcp";
  options->interface_name = NO_SUCH_INTERFACE;
  error = NULL;
  browser = lanpeek_browser_new(options, NULL, on_browser, NULL, &error);
  CHECK(browser == NULL, "browser started on a missing interface");
  expect_error(error, LANPEEK_ERROR_INTERFACE_UNKNOWN, "browser, struct of its own size");
  free(options);

  /* Service options are the caller's own, often on the stack with its padding unset: all ones
   * here in the padding, and in whatever lies behind the struct. */
  const size_t service_size = sizeof(lanpeek_service_options);
  unsigned char *service_buffer = malloc(service_size + kTail);
  memset(service_buffer, 0xFF, service_size + kTail);
  lanpeek_service_options *service_options = (lanpeek_service_options *)service_buffer;
  service_options->domain = NULL;
  service_options->host = NULL;
  service_options->interface_name = NO_SUCH_INTERFACE;
  service_options->no_rename = 0;
#ifdef LANPEEK_ABI_CURRENT
  service_options->interface_index = 0;
  service_options->subtypes = NULL;
  service_options->address = NULL;
  service_options->ttl = 0;
  service_options->interfaces = NULL;
  service_options->exclude_interfaces = NULL;
#endif
  error = NULL;
  lanpeek_service *service = lanpeek_service_new("abi", "_lpk-abi._tcp", 80, NULL,
                                                 service_options, NULL, on_service, NULL, &error);
  CHECK(service == NULL, "service started on a missing interface");
  expect_error(error, LANPEEK_ERROR_INTERFACE_UNKNOWN, "service, ones in the padding");
  free(service_buffer);

#ifdef LANPEEK_ABI_CURRENT
  /* What the 1.1 fields do, and the sizes that no header ever had. */
  lanpeek_browser_options current;
  lanpeek_browser_options_init(&current);
  current.type = "_lpk-abi._tcp";
  current.interface_name = NO_SUCH_INTERFACE;
  current.interface_index = 1;
  error = NULL;
  CHECK(lanpeek_browser_new(&current, NULL, on_browser, NULL, &error) == NULL, "both started");
  expect_error(error, LANPEEK_ERROR_INVALID_ARGUMENT, "browser, name and index");
  current.interface_name = NULL;
  current.interface_index = 0x7FFFFFF0u;
  error = NULL;
  CHECK(lanpeek_browser_new(&current, NULL, on_browser, NULL, &error) == NULL, "index started");
  expect_error(error, LANPEEK_ERROR_INTERFACE_UNKNOWN, "browser, missing index");
  error = NULL;
  CHECK(lanpeek_browser_new_sized(&current, 8, NULL, on_browser, NULL, &error) == NULL,
        "a struct of 8 bytes started");
  expect_error(error, LANPEEK_ERROR_INVALID_ARGUMENT, "browser, 8 bytes");

  lanpeek_service_options service_current = {0};
  service_current.interface_index = 0x7FFFFFF0u;
  error = NULL;
  CHECK(lanpeek_service_new("abi", "_lpk-abi._tcp", 80, NULL, &service_current, NULL, on_service,
                            NULL, &error) == NULL,
        "service on a missing index started");
  expect_error(error, LANPEEK_ERROR_INTERFACE_UNKNOWN, "service, missing index");
  service_current.interface_index = 1;
  service_current.interface_name = "lo";
  error = NULL;
  CHECK(lanpeek_service_new("abi", "_lpk-abi._tcp", 80, NULL, &service_current, NULL, on_service,
                            NULL, &error) == NULL,
        "service with name and index started");
  expect_error(error, LANPEEK_ERROR_INVALID_ARGUMENT, "service, name and index");
  error = NULL;
  CHECK(lanpeek_service_new_sized("abi", "_lpk-abi._tcp", 80, NULL, &service_current, 4, NULL,
                                  on_service, NULL, &error) == NULL,
        "service options of 4 bytes started");
  expect_error(error, LANPEEK_ERROR_INVALID_ARGUMENT, "service, 4 bytes");
#endif

  printf("%s: %d failed\n", failures == 0 ? "options ABI OK" : "options ABI", failures);
  return failures == 0 ? 0 : 1;
}
