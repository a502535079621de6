/* Export macro of libkora: every public function and variable is declared with
 * KORA_API; everything else in the library stays hidden. */
#ifndef KORA_CORE_KORA_EXPORT_H
#define KORA_CORE_KORA_EXPORT_H

#if defined(KORA_BUILDING)
#define KORA_API __attribute__((visibility("default")))
#else
#define KORA_API
#endif

#ifdef __cplusplus
#define KORA_EXTERN_C_BEGIN extern "C" {
#define KORA_EXTERN_C_END }
#else
#define KORA_EXTERN_C_BEGIN
#define KORA_EXTERN_C_END
#endif

/* An enumeration whose values callers pass in.  A C caller can pass any int
 * where it is expected; in C++ the type therefore holds every int, so that
 * the library checks the integer it was given instead of reading a value its
 * enumeration cannot hold. */
#ifdef __cplusplus
#define KORA_CALLER_ENUM(name) enum name : int
#else
#define KORA_CALLER_ENUM(name) enum name
#endif

#endif
