// The task registry: which task codes have a family, and how the families
// are brought up and released.  Internal to the engine; the queue
// (kora/core/task.cpp) is its user.
//
// Each row is one family (kora/tasks/family.h) with its task codes and the
// flag bits of kora_ctx_init that select its init.  Families are set up in
// the order of the rows and released in the reverse order; every row is
// released at every teardown (release is harmless for a family that was
// never set up), also a row without flag bits, whose family sets itself up
// on first use.  A family without a task code (head detection) has no row.
#ifndef KORA_CORE_REGISTRY_H
#define KORA_CORE_REGISTRY_H

#include <stddef.h>

#include "kora/tasks/family.h"

namespace kora {

struct RegistryRow {
    const Family *family;
    int mask;  // flag bits that select init; 0: the queue sets nothing up
    struct Code {
        int type;  // -1: no task in this place
        const TaskOps *ops;
    } codes[2];
    const char *init_failed;  // logged when init fails
};

// The library's rows.
const RegistryRow *registry_rows(size_t *count);

// The ops of `type`, or null for a code without a family.
const TaskOps *registry_ops(unsigned type);

// Sets up, in row order, each family whose mask meets `flags`.  When one
// fails: logs its init_failed (info, "task_type_init"), releases every row
// in reverse order, logs "Kora task type init failed." and returns -1.
// Otherwise 0.  Worker thread.
int registry_init(const RegistryRow *rows, size_t n, int flags);

// Releases every row, in reverse row order.  Worker thread.
void registry_release(const RegistryRow *rows, size_t n);

}  // namespace kora

#endif
