/* Symbol visibility for the public API of liblanpeek. */
#ifndef LANPEEK_EXPORT_H
#define LANPEEK_EXPORT_H

#if defined(LANPEEK_BUILDING)
#define LANPEEK_API __attribute__((visibility("default")))
#else
#define LANPEEK_API
#endif

#ifdef __cplusplus
#define LANPEEK_BEGIN_DECLS extern "C" {
#define LANPEEK_END_DECLS }
#else
#define LANPEEK_BEGIN_DECLS
#define LANPEEK_END_DECLS
#endif

#endif
