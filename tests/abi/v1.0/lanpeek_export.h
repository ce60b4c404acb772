/* SPDX-License-Identifier: MIT */
/**
 * @file lanpeek_export.h
 * @brief Symbol visibility and C linkage for the public headers; included by each of them.
 */
#ifndef LANPEEK_EXPORT_H
#define LANPEEK_EXPORT_H

/** Marks a public call: exported from liblanpeek.so.1, in the version node LANPEEK_1.0. */
#if defined(LANPEEK_BUILDING)
#define LANPEEK_API __attribute__((visibility("default")))
#else
#define LANPEEK_API
#endif

#ifdef __cplusplus
#define LANPEEK_BEGIN_DECLS extern "C" {
#define LANPEEK_END_DECLS }
#else
/** Opens C linkage (extern "C") for a public header's declarations when C++ includes it. */
#define LANPEEK_BEGIN_DECLS
/** Closes what LANPEEK_BEGIN_DECLS opened. */
#define LANPEEK_END_DECLS
#endif

#endif
