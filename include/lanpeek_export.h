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
/** Marks a public call added in 1.1: exported in the version node LANPEEK_1.1, so that a
 *  program that uses one asks the dynamic loader for a library that has it. */
#define LANPEEK_API_1_1 LANPEEK_API
/** Marks a public call added in 1.2: exported in the version node LANPEEK_1.2. */
#define LANPEEK_API_1_2 LANPEEK_API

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
