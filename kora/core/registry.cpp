// The table of task families (see registry.h for how a family plugs in).
#include "kora/core/registry.h"

#include "kora/core/log.h"
#include "kora/core/task.h"

namespace kora {

namespace {

constexpr RegistryRow::Code kNoTask = {-1, nullptr};
constexpr int kFlag(int code) { return KORA_TASK_FLAG(code); }

// Set up in this order, released in the reverse one.  Face detection with
// landmarks sets itself up on first use and the vehicle family has nothing
// to set up: their rows select no init.
constexpr RegistryRow kRows[] = {
    {&kNetworkFamily,
     kFlag(KORA_TASK_LOAD) | kFlag(KORA_TASK_UNLOAD),
     {{KORA_TASK_LOAD, &kLoadOps}, {KORA_TASK_UNLOAD, &kUnloadOps}},
     "task network init failed."},
    {&kOdFamily,
     kFlag(KORA_TASK_OD) | kFlag(KORA_TASK_FLM) | kFlag(KORA_TASK_FR),
     {{KORA_TASK_OD, &kOdOps}, kNoTask},
     "task od init failed."},
    {&kFlmFamily,
     kFlag(KORA_TASK_FLM),
     {{KORA_TASK_FLM, &kFlmOps}, kNoTask},
     "task flm init failed."},
    {&kFrFamily, kFlag(KORA_TASK_FR), {{KORA_TASK_FR, &kFrOps}, kNoTask}, "task fr init failed."},
    {&kPrFamily, kFlag(KORA_TASK_PR), {{KORA_TASK_PR, &kPrOps}, kNoTask}, "task pr init failed."},
    {&kPcFamily, kFlag(KORA_TASK_PC), {{KORA_TASK_PC, &kPcOps}, kNoTask}, "task pc init failed."},
    {&kFdLmFamily, 0, {{KORA_TASK_FD_LM, &kFdLmOps}, kNoTask}, nullptr},
    {&kVtcFamily, 0, {{KORA_TASK_VTC, &kVtcOps}, kNoTask}, nullptr},
};

}  // namespace

const RegistryRow *registry_rows(size_t *count) {
    *count = sizeof kRows / sizeof kRows[0];
    return kRows;
}

const TaskOps *registry_ops(unsigned type) {
    for (const RegistryRow &r : kRows)
        for (const RegistryRow::Code &c : r.codes)
            if (c.type >= 0 && (unsigned)c.type == type) return c.ops;
    return nullptr;
}

int registry_init(const RegistryRow *rows, size_t n, int flags) {
    for (size_t i = 0; i < n; i++) {
        const RegistryRow &r = rows[i];
        if (!r.family->init || !(flags & r.mask)) continue;
        if (r.family->init() == 0) continue;
        KORA_LOGI_TAG("task_type_init", "%s", r.init_failed);
        registry_release(rows, n);
        KORA_LOGE_TAG("task_type_init", "Kora task type init failed.");
        return -1;
    }
    return 0;
}

void registry_release(const RegistryRow *rows, size_t n) {
    for (size_t i = n; i-- > 0;)
        if (rows[i].family->release) rows[i].family->release();
}

}  // namespace kora
