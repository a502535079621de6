// Stand-in of the support library: diagnostics to standard error (or a test
// sink) and json-c accessors.  Colours (escape sequences in the text) reach
// standard error only when it is a terminal.
#include "tessa.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

// Guards g_sink and g_sink_user, and is also held while a message is delivered. A sink must
// therefore not call msg_debug or tessa_set_msg_sink itself: both would take this lock again on
// the same thread.
pthread_mutex_t g_sink_lock = PTHREAD_MUTEX_INITIALIZER;
tessa_msg_sink g_sink = nullptr;
void *g_sink_user = nullptr;

// Lowest level written to standard error; 0 until the setting was read.
std::atomic<int> g_level{0};

// Matches the whole value without regard to case, so "WARN" and "2" give the same level; unset or
// empty means warnings and errors. The complaint goes straight to stderr because msg_debug can
// reach this function with g_sink_lock already held.
int level_from_env() {
    const char *v = getenv(TESSA_LOG_LEVEL_ENV);
    if (!v || !*v) return TESSA_LEVEL_WARN;
    static const struct {
        const char *name;
        int level;
    } names[] = {
        {"info", TESSA_LEVEL_INFO}, {"1", TESSA_LEVEL_INFO},    {"warning", TESSA_LEVEL_WARN},
        {"warn", TESSA_LEVEL_WARN}, {"2", TESSA_LEVEL_WARN},    {"error", TESSA_LEVEL_ERROR},
        {"3", TESSA_LEVEL_ERROR},   {"none", TESSA_LEVEL_NONE}, {"4", TESSA_LEVEL_NONE}};
    for (const auto &n : names)
        if (strcasecmp(v, n.name) == 0) return n.level;
    fprintf(stderr,
            "tessa: %s=\"%s\" is not info, warning, error or none; showing warnings and errors\n",
            TESSA_LOG_LEVEL_ENV, v);
    return TESSA_LEVEL_WARN;
}

int current_level() {
    int l = g_level.load(std::memory_order_relaxed);
    if (l == 0) {
        // Two threads may both read the setting first; they store the same.
        l = level_from_env();
        g_level.store(l, std::memory_order_relaxed);
    }
    return l;
}

// The text without its terminal escape sequences (ESC [ parameters final
// byte, as libkora colours its messages): a log file or a pipe gets the
// words, a terminal the colours.
std::string without_escapes(const char *text) {
    // "\033[31mred\033[0m" becomes "red": '3' and '1' lie below 0x40 and are skipped, 'm' ends the
    // sequence, and the loop's own p++ steps over it.
    std::string out;
    for (const char *p = text; *p; p++) {
        if (*p != '\033') {
            out += *p;
            continue;
        }
        if (p[1] != '[') continue;  // a lone ESC: dropped
        p += 2;
        while (*p && !(*p >= 0x40 && *p <= 0x7e)) p++;  // parameters up to the final byte
        // The text ended inside a sequence. Without the break, p++ would move past the terminator.
        if (!*p) break;
    }
    return out;
}

// Strings and booleans are refused here because json-c's getters would convert them quietly
// instead of failing.
bool is_number(json_object *o) {
    return o && (json_object_is_type(o, json_type_int) || json_object_is_type(o, json_type_double));
}

// A double loses its fraction towards zero, so 2.9 gives 2 and -2.9 gives -2. On -1 *value keeps
// what the caller put there.
int number_to_int(json_object *o, int *value) {
    if (!is_number(o) || !value) return -1;
    if (json_object_is_type(o, json_type_int))
        *value = static_cast<int>(json_object_get_int64(o));
    else
        *value = static_cast<int>(json_object_get_double(o));
    return 0;
}

}  // namespace

extern "C" {

// A sink receives messages of any level; the level setting filters only what goes to stderr. The
// text is formatted before the lock is taken, which keeps the locked part short.
void msg_debug(int level, const char *function, int line, const char *format, ...) {
    char stack[512];
    va_list ap;
    va_start(ap, format);
    va_list again;
    // The first vsnprintf uses up ap, so a second pass over the arguments needs its own copy.
    va_copy(again, ap);
    stack[0] = '\0';
    int n = format ? vsnprintf(stack, sizeof stack, format, ap) : 0;
    va_end(ap);
    std::string heap;
    const char *text = stack;
    // n excludes the terminator: 511 characters still fit the 512 bytes, 512 do not and are
    // formatted again on the heap.
    if (n >= static_cast<int>(sizeof stack)) {
        heap.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&heap[0], heap.size(), format, again);
        heap.resize(static_cast<size_t>(n));
        text = heap.c_str();
    }
    va_end(again);
    if (n < 0) text = "";

    pthread_mutex_lock(&g_sink_lock);
    if (g_sink) {
        // text points into this call's locals, so a sink that wants to keep it must copy it.
        g_sink(level, function ? function : "", line, text, g_sink_user);
    } else if (level >= current_level()) {
        std::string plain;
        if (strchr(text, '\033') && !isatty(STDERR_FILENO)) {
            plain = without_escapes(text);
            text = plain.c_str();
        }
        size_t len = strlen(text);
        // Testing len first keeps an empty text from reading text[-1]; it still gets its newline.
        const char *nl = (len > 0 && text[len - 1] == '\n') ? "" : "\n";
        fprintf(stderr, "[%s:%d] %s%s", function ? function : "?", line, text, nl);
    }
    pthread_mutex_unlock(&g_sink_lock);
}

int tessa_log_level(void) { return current_level(); }

void tessa_set_log_level(int level) {
    // An out-of-range level goes back to the environment's setting, which is read afresh.
    if (level < TESSA_LEVEL_INFO || level > TESSA_LEVEL_NONE) level = level_from_env();
    g_level.store(level, std::memory_order_relaxed);
}

// Function and user pointer change together under the lock. Once this returns, the previous sink
// is no longer running and its user data can be released.
void tessa_set_msg_sink(tessa_msg_sink sink, void *user) {
    pthread_mutex_lock(&g_sink_lock);
    g_sink = sink;
    g_sink_user = user;
    pthread_mutex_unlock(&g_sink_lock);
}

// The result is borrowed from obj and must not be released by the caller. A member holding JSON
// null also comes back as nullptr, just like a missing key, since json-c represents null that way.
json_object *jso_obj_get(json_object *obj, const char *key) {
    json_object *member = nullptr;
    if (!obj || !key || !json_object_is_type(obj, json_type_object)) return nullptr;
    if (!json_object_object_get_ex(obj, key, &member)) return nullptr;
    return member;
}

int jso_obj_get_int(json_object *obj, const char *key, int *value) {
    return number_to_int(jso_obj_get(obj, key), value);
}

int jso_obj_get_double(json_object *obj, const char *key, double *value) {
    json_object *m = jso_obj_get(obj, key);
    if (!is_number(m) || !value) return -1;
    *value = json_object_get_double(m);
    return 0;
}

// The characters belong to the JSON object and live no longer than it does.
const char *jso_obj_get_string_origin(json_object *obj, const char *key) {
    json_object *m = jso_obj_get(obj, key);
    if (!m || !json_object_is_type(m, json_type_string)) return nullptr;
    return json_object_get_string(m);
}

int jso_is_array(json_object *obj) {
    return obj && json_object_is_type(obj, json_type_array) ? 1 : 0;
}

int jso_array_length(json_object *obj) {
    if (!jso_is_array(obj)) return 0;
    return static_cast<int>(json_object_array_length(obj));
}

// Borrowed from the array, like the result of jso_obj_get.
json_object *jso_array_get_idx(json_object *obj, int idx) {
    if (!jso_is_array(obj) || idx < 0 || idx >= jso_array_length(obj)) return nullptr;
    return json_object_array_get_idx(obj, static_cast<size_t>(idx));
}

int jso_get_int(json_object *obj, int *value) { return number_to_int(obj, value); }

// Drops one reference; json-c frees the object when the last one goes.
void jso_free_obj(json_object *obj) {
    if (obj) json_object_put(obj);
}

}  // extern "C"
