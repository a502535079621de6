// The task registry: which task codes have a family, and how the families
// are brought up and torn down.  Internal; the queue (kora/core/task.cpp) is
// its only user.
//
// How a task family plugs in:
//   - kora/tasks/<family>.cpp defines task_<family>_init and _deinit and,
//     for each of its task codes, task_<task>_check and _proc (extern "C",
//     KORA_API; see the family contract in kora/core/task.h);
//   - kora/tasks/<family>.h declares them with the family's parameter
//     record, and kora/core/kora.h includes it;
//   - tests/exports/kora/<family>.syms lists the exported names;
//   - tests/kora/tasks/<family>_test.cpp tests it through kora_proc_task;
//   - one row of kFamilies in registry.cpp: its task codes with their check
//     and proc, its flag mask, init and deinit, and its places in the init
//     and deinit orders.  A family without a task code (head detection) is
//     called by its users directly and has no row.
// The rows name the functions themselves, so a misspelt or missing function
// fails the build; libkora binds its own functions locally
// (-Bsymbolic-functions), so no definition outside the library can stand in
// for a family.
#ifndef KORA_TASKS_REGISTRY_H
#define KORA_TASKS_REGISTRY_H

// Check and proc of one task code.
struct KoraTaskOps {
    int (*check)(void *param);
    int (*proc)(void *param);
};

// The check and proc of `type`, or null for a code without a family.
const KoraTaskOps *kora_task_ops(unsigned type);

// Initialises, in the init order, each family whose mask meets `flags`.
// When one fails: logs its failure (info, "task_type_init"), calls every
// family's deinit in the deinit order, logs "Kora task type init failed."
// and returns -1.  Otherwise 0.  Worker thread.
int kora_task_families_init(int flags);

// Calls every family's deinit in the deinit order; each is harmless for a
// family that was never initialised.  Worker thread.
void kora_task_families_deinit();

#endif
