// Diagnostics and failure injection of the accelerator simulator.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <array>

#include "sim.h"

namespace npusim {
namespace {

// emit reads both sink variables without locking, while npusim_set_log_sink changes them under
// lock(), so callers of fail and note should hold the lock to see a matching pair.
npusim_log_sink g_sink = nullptr;
void *g_sink_user = nullptr;
thread_local int t_last_error = 0;

struct Injection {
    bool armed = false;
    uint32_t param_id = 0;
    unsigned skip = 0;
    int code = 0;
};
std::array<Injection, NPUSIM_CALL_COUNT> g_injections;

void emit(int code, const char *function, const char *format, va_list ap, bool with_code) {
    char text[400];
    vsnprintf(text, sizeof text, format, ap);
    char line[512];
    if (with_code)
        snprintf(line, sizeof line, "npusim: %s: %s (%d)", function, text, code);
    else
        snprintf(line, sizeof line, "npusim: %s: %s", function, text);
    // The sink runs on the caller's thread, often with lock() held. The mutex is not recursive, so
    // a sink must not call an entry point that takes it.
    if (g_sink)
        g_sink(code, function, line, g_sink_user);
    else
        fprintf(stderr, "%s\n", line);
}

}  // namespace

std::mutex &lock() {
    static std::mutex m;
    return m;
}

void reset_sink() {
    g_sink = nullptr;
    g_sink_user = nullptr;
}

int fail(int code, const char *function, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    emit(code, function, format, ap, true);
    va_end(ap);
    // Stored after emit, so a sink that asks npusim_last_error still sees the previous code.
    t_last_error = code;
    return code;
}

void note(const char *function, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    emit(0, function, format, ap, false);
    va_end(ap);
}

// One injection per call kind, fired once. Only calls that match the parameter use up skip: with
// skip 2, two matching calls pass, the third fails and disarms it. Needs lock() held, since it
// changes the shared table.
bool injected(NPUSIM_CALL call, uint32_t param_id, const char *function, int *code) {
    Injection &inj = g_injections[call];
    if (!inj.armed) return false;
    if (inj.param_id != NPUSIM_ANY_PARAM && inj.param_id != param_id) return false;
    if (inj.skip > 0) {
        --inj.skip;
        return false;
    }
    inj.armed = false;
    *code = fail(inj.code, function, "injected failure");
    return true;
}

}  // namespace npusim

using namespace npusim;

#pragma GCC visibility push(default)
extern "C" {

void npusim_set_log_sink(npusim_log_sink sink, void *user) {
    std::lock_guard<std::mutex> g(lock());
    g_sink = sink;
    g_sink_user = user;
}

int npusim_last_error(void) { return t_last_error; }

int npusim_inject_failure(NPUSIM_CALL call, uint32_t param_id, unsigned skip, int code) {
    if (static_cast<unsigned>(call) >= NPUSIM_CALL_COUNT) return NPUSIM_ERR_ARG;
    std::lock_guard<std::mutex> g(lock());
    // Replaces whatever was armed for this call, including a partly used skip count.
    g_injections[call] = Injection{true, param_id, skip, code};
    return NPUSIM_OK;
}

void npusim_clear_failures(void) {
    std::lock_guard<std::mutex> g(lock());
    for (auto &inj : g_injections) inj = Injection{};
}

}  // extern "C"
#pragma GCC visibility pop
