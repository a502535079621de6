// The interface of a task family, as the registry (kora/core/registry.cpp)
// and the other families use it.  Internal to libkora.
//
// A family has two layers:
//   check  the record as a caller gives it, inspected once: 0, or -1 after
//          logging why under `tag` (the name of the exported function the
//          caller came through).  It touches neither the accelerator nor the
//          family's buffers, so it runs on the caller's thread;
//   run    the task on a record that check accepted, on the worker thread;
//          returns the task's result.  A family that nothing set up sets
//          itself up first (its buffers in kora/tasks/state.h).
// and a lifecycle: init sets the family's part of the context up, release
// gives it back (harmless when nothing was set up).
//
// The exported task_<family>_* functions are shims over these, with their
// documented messages and results: task_x_check is check under its own
// name; task_x_proc, for callers that come without the queue, checks the
// record as its documentation says and then runs it.  A family that needs
// another calls that family's run on a record it has made and checked,
// never the other's exported proc.
#ifndef KORA_TASKS_FAMILY_H
#define KORA_TASKS_FAMILY_H

#include "kora/tasks/flm.h"
#include "kora/tasks/od.h"

namespace kora {

// Check and run of one task code, for the queue (the record as void *).
struct TaskOps {
    int (*check)(const void *param, const char *tag);
    int (*run)(void *param);
    const char *check_name;  // the exported check, whose name the queue's check logs under
};

// The TaskOps of a family's typed check and run: the one place where the
// queue's void * becomes the family's record.
template <typename Param, int (*Check)(const Param *, const char *), int (*Run)(Param *)>
constexpr TaskOps task_ops(const char *check_name) {
    return {
        [](const void *p, const char *tag) { return Check(static_cast<const Param *>(p), tag); },
        [](void *p) { return Run(static_cast<Param *>(p)); }, check_name};
}

struct Family {
    const char *name;
    int (*init)();      // null: nothing to set up
    void (*release)();  // null: nothing to release
};

// The families of the queue, in the registry's order.
extern const Family kNetworkFamily, kOdFamily, kFlmFamily, kFrFamily, kPrFamily, kPcFamily,
    kFdLmFamily, kVtcFamily;
extern const TaskOps kLoadOps, kUnloadOps, kOdOps, kFlmOps, kFrOps, kPrOps, kPcOps, kFdLmOps,
    kVtcOps;

// What other families call.
namespace od {
int check(const KORA_OD_PARAM *p, const char *tag);
int run(KORA_OD_PARAM *p);
}  // namespace od
namespace flm {
int run(KORA_FLM_PARAM *p);
}  // namespace flm

}  // namespace kora

#endif
