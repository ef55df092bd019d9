/* Linkage and visibility of the toolkit's public names.
 *
 * The library is built with -fvisibility=hidden: a name is visible to the
 * host and to other plugins only when its declaration carries TK_EXPORT.
 * Every public header wraps its declarations in TK_BEGIN_C / TK_END_C so
 * that C and C++ callers see the same unmangled names. */
#ifndef TK_EXPORT_H
#define TK_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define TK_EXPORT __attribute__((visibility("default")))
#else
#define TK_EXPORT
#endif

#ifdef __cplusplus
#define TK_BEGIN_C extern "C" {
#define TK_END_C }
#else
#define TK_BEGIN_C
#define TK_END_C
#endif

#endif
