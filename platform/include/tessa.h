/* Support library of the camera software (stand-in): diagnostic messages and
 * accessors of parsed JSON objects.  A board build links the real library;
 * the functions marked "stand-in only" exist only here, for tests. */
#ifndef PLATFORM_TESSA_H
#define PLATFORM_TESSA_H

#include <json-c/json.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message levels. */
#define TESSA_LEVEL_INFO 1
#define TESSA_LEVEL_WARN 2
#define TESSA_LEVEL_ERROR 3

/* Writes one diagnostic line "[function:line] text" to standard error, or
 * hands it to the installed sink.  Thread-safe.  Stand-in: lines below the
 * log level (tessa_log_level) are not written to standard error; a sink
 * receives every message.  Terminal escape sequences in the text (colours)
 * are written only when standard error is a terminal; a sink always gets
 * the text as composed. */
void msg_debug(int level, const char *function, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* Stand-in only: a process-wide sink that receives every message instead of
 * standard error (null restores standard error).  `text` is the formatted
 * message exactly as the caller composed it; it is valid during the call. */
typedef void (*tessa_msg_sink)(int level, const char *function, int line, const char *text,
                               void *user);
void tessa_set_msg_sink(tessa_msg_sink sink, void *user);

/* Stand-in only: the lowest level written to standard error.  It comes
 * from the setting TESSA_LOG_LEVEL, read at the first message: "info" (or
 * 1), "warning" (or "warn", 2), "error" (3) or "none" (4); unset, empty or
 * anything else gives warnings and errors (2), the last after one line that
 * says so. */
#define TESSA_LOG_LEVEL_ENV "TESSA_LOG_LEVEL"
#define TESSA_LEVEL_NONE 4
int tessa_log_level(void);
/* Sets it (1..4), or with 0 reads TESSA_LOG_LEVEL again. */
void tessa_set_log_level(int level);

/* JSON accessors over json-c objects.  None of them takes ownership of its
 * argument; returned members belong to their parent object. */

/* The member `key` of object `obj`, or null (also for a null or non-object). */
struct json_object *jso_obj_get(struct json_object *obj, const char *key);
/* Stores member `key` as an int (an integer member, or a number truncated
 * toward zero) and returns 0; -1 when it is missing or not a number. */
int jso_obj_get_int(struct json_object *obj, const char *key, int *value);
/* Stores member `key` as a double (an integer or floating-point member) and
 * returns 0; -1 when it is missing or not a number. */
int jso_obj_get_double(struct json_object *obj, const char *key, double *value);
/* The text of string member `key`, owned by the object; null when it is
 * missing or not a string. */
const char *jso_obj_get_string_origin(struct json_object *obj, const char *key);
/* 1 when `obj` is an array, else 0. */
int jso_is_array(struct json_object *obj);
/* Number of elements of an array; 0 for anything else. */
int jso_array_length(struct json_object *obj);
/* Element `idx` of an array, or null when out of range or not an array. */
struct json_object *jso_array_get_idx(struct json_object *obj, int idx);
/* Stores an integer (or a number truncated toward zero) and returns 0; -1
 * for anything else. */
int jso_get_int(struct json_object *obj, int *value);
/* Releases an object returned by json_object_from_file (null is ignored). */
void jso_free_obj(struct json_object *obj);

#ifdef __cplusplus
}
#endif

#endif
