/* SPDX-License-Identifier: MIT */
// Helpers shared by the units; not part of the API.
#ifndef LANPEEK_INTERNAL_H
#define LANPEEK_INTERNAL_H

#include <glib.h>

// g_assert with the plain function name: G_STRFUNC is the whole C++ signature.
#define LANPEEK_ASSERT(expr)                                                       \
  do {                                                                             \
    if (G_LIKELY(expr)) {                                                          \
    } else {                                                                       \
      g_assertion_message_expr(G_LOG_DOMAIN, __FILE__, __LINE__, __func__, #expr); \
    }                                                                              \
  } while (0)

// g_return_val_if_fail naming the exported C function rather than its C++ signature.
#define LANPEEK_RETURN_VAL_IF_FAIL(function_name, expr, val)        \
  do {                                                              \
    if (G_LIKELY(expr)) {                                           \
    } else {                                                        \
      g_return_if_fail_warning(G_LOG_DOMAIN, function_name, #expr); \
      return (val);                                                 \
    }                                                               \
  } while (0)

// The first user-defined GLib log level, used for failures seen off the caller's thread.
constexpr GLogLevelFlags LANPEEK_LOG_LEVEL_USER =
    static_cast<GLogLevelFlags>(1 << G_LOG_LEVEL_USER_SHIFT);

#endif
