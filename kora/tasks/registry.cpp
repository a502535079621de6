// The table of task families (see registry.h for how a family plugs in).
#include "kora/tasks/registry.h"

#include <stdint.h>

#include "kora/core/log.h"
#include "kora/core/task.h"
#include "kora/tasks/fd_lm.h"
#include "kora/tasks/flm.h"
#include "kora/tasks/fr.h"
#include "kora/tasks/load.h"
#include "kora/tasks/od.h"
#include "kora/tasks/pc.h"
#include "kora/tasks/pr.h"
#include "kora/tasks/vtc.h"

namespace {

struct TaskRow {
    int type;  // -1: no task in this place
    KoraTaskOps ops;
};

// Places in the init and deinit orders; kOrders marks a family with none.
constexpr uint8_t kOrders = 6;

struct FamilyRow {
    TaskRow tasks[2];
    int mask;               // flag bits that select init; 0 with no init
    int (*init)(void);      // null: the queue initialises nothing
    void (*deinit)(void);   // null: nothing to release
    uint8_t init_order;     // place in the init order
    uint8_t deinit_order;   // place in the deinit order
    const char *init_failed;
};

constexpr TaskRow kNoTask = {-1, {nullptr, nullptr}};

// The families.  Init order: network, object detection, face landmarks,
// face recognition, person re-identification, person classification.
// Deinit order: person re-identification, face recognition, person
// classification, face landmarks, object detection, network.
constexpr FamilyRow kFamilies[] = {
    {{{KORA_TASK_LOAD, {task_load_check, task_load_proc}},
      {KORA_TASK_UNLOAD, {task_unload_check, task_unload_proc}}},
     KORA_TASK_FLAG(KORA_TASK_LOAD) | KORA_TASK_FLAG(KORA_TASK_UNLOAD),
     task_network_init, task_network_deinit, 0, 5, "task network init failed."},
    {{{KORA_TASK_OD, {task_od_check, task_od_proc}}, kNoTask},
     KORA_TASK_FLAG(KORA_TASK_OD) | KORA_TASK_FLAG(KORA_TASK_FLM) | KORA_TASK_FLAG(KORA_TASK_FR),
     task_od_init, [] { task_od_deinit(); }, 1, 4, "task od init failed."},
    {{{KORA_TASK_FLM, {task_flm_check, task_flm_proc}}, kNoTask},
     KORA_TASK_FLAG(KORA_TASK_FLM),
     task_flm_init, [] { task_flm_deinit(); }, 2, 3, "task flm init failed."},
    {{{KORA_TASK_FR, {task_fr_check, task_fr_proc}}, kNoTask},
     KORA_TASK_FLAG(KORA_TASK_FR),
     task_fr_init, task_fr_deinit, 3, 1, "task fr init failed."},
    // Face detection initialises itself on first use, and the engine's
    // shutdown leaves its buffer for a host to release (task_fd_lm_deinit).
    {{{KORA_TASK_FD_LM, {task_fd_lm_check, task_fd_lm_proc}}, kNoTask},
     0, nullptr, nullptr, kOrders, kOrders, nullptr},
    {{{KORA_TASK_PR, {task_pr_check, task_pr_proc}}, kNoTask},
     KORA_TASK_FLAG(KORA_TASK_PR),
     task_pr_init, task_pr_deinit, 4, 0, "task pr init failed."},
    {{{KORA_TASK_PC, {task_pc_check, task_pc_proc}}, kNoTask},
     KORA_TASK_FLAG(KORA_TASK_PC),
     task_pc_init, task_pc_deinit, 5, 2, "task pc init failed."},
    // The vehicle attribute family has no state; the queue leaves it alone.
    {{{KORA_TASK_VTC, {task_vtc_check, task_vtc_proc}}, kNoTask},
     0, nullptr, nullptr, kOrders, kOrders, nullptr},
};

template <typename Fn>
void in_order(uint8_t FamilyRow::*order, Fn fn) {
    for (unsigned place = 0; place < kOrders; place++)
        for (const FamilyRow &f : kFamilies)
            if (f.*order == place) fn(f);
}

}  // namespace

const KoraTaskOps *kora_task_ops(unsigned type) {
    for (const FamilyRow &f : kFamilies)
        for (const TaskRow &t : f.tasks)
            if (t.type >= 0 && (unsigned)t.type == type) return &t.ops;
    return nullptr;
}

int kora_task_families_init(int flags) {
    const FamilyRow *failed = nullptr;
    in_order(&FamilyRow::init_order, [&](const FamilyRow &f) {
        if (failed || !f.init || !(flags & f.mask)) return;
        if (f.init() != 0) failed = &f;
    });
    if (!failed) return 0;
    KORA_LOGI_TAG("task_type_init", "%s", failed->init_failed);
    kora_task_families_deinit();
    KORA_LOGE_TAG("task_type_init", "Kora task type init failed.");
    return -1;
}

void kora_task_families_deinit() {
    in_order(&FamilyRow::deinit_order, [](const FamilyRow &f) {
        if (f.deinit) f.deinit();
    });
}
