// The person classification task family: network 32 on the people of a
// frame, seven floats each.
#include "kora/tasks/pc.h"

#include "kora/core/log.h"
#include "kora/tasks/person_step.h"

namespace {

constexpr PersonNet kNet = {32,
                            "pc",
                            KORA_PC_PERSON_SLOT,
                            KORA_PC_RESULT_BYTES,
                            KORA_PC_RESULT_BYTES,
                            "task_pc_one_person",
                            "task_pc_one_person",
                            "classify person failed."};

PersonJob job_of(KORA_PC_PARAM *p) {
    return PersonJob{p->in_buf, p->img_size, p->bbox, &p->person_num, p->person_buf,
                     p->feature_buf};
}

// Modes 0 and 1: the network's geometry first, so that a network that is
// not there fails the task before anything is written.
int persons(KORA_PC_PARAM *p, bool detect) {
    KORA_IMG_SIZE g;
    if (person_prepare(kNet, p->person_buf, &g) != 0) return -1;
    const PersonJob job = job_of(p);
    if (detect && person_detect(job, 0.f, "task_pc_all") != 0) return -1;
    person_step(kNet, g, job, nullptr);
    return 0;
}

}  // namespace

extern "C" {

int task_pc_init(void) { return 0; }

void task_pc_deinit(void) {}

int task_pc_check(void *param) {
    auto *p = (const KORA_PC_PARAM *)param;
    if (!p) {
        KORA_LOGE("invalid param.");
        return -1;
    }
    if (p->type > TASK_PC_ONLY) {
        KORA_LOGE("invalid pc task type.");
        return -1;
    }
    if (!p->in_buf.va || !p->feature_buf.va) {
        KORA_LOGE("invalid in_buf/feature_buf address.");
        return -1;
    }
    if (person_check_frame(KORA_LOG_ERROR, __func__, p->in_buf, p->img_size,
                           "invalid pc input image size.") != 0)
        return -1;
    if (p->type == TASK_PC_ONLY) {
        if (p->feature_buf.size < KORA_PC_RESULT_BYTES) {
            KORA_LOGE("invalid feature buffer len for pc only task.");
            return -1;
        }
        return 0;
    }
    return person_check_persons(KORA_LOG_ERROR, __func__, kNet, p->bbox, p->person_num,
                                p->person_buf, p->feature_buf, KORA_PC_RESULT_BYTES,
                                p->type == TASK_PC_ONE_PERSON);
}

int task_pc_proc(void *param) {
    auto *p = (KORA_PC_PARAM *)param;
    if (!p) {
        KORA_LOGI("invalid param.");
        return -1;
    }
    if (p->type > TASK_PC_ONLY) {
        KORA_LOGI("unknow pr task type.");
        return -1;
    }
    // The proc is exported: a record that reaches it without the queue's
    // check is checked here.
    if (task_pc_check(p) != 0) return -1;
    switch (p->type) {
    case TASK_PC_ALL:
        return persons(p, true);
    case TASK_PC_ONE_PERSON:
        return persons(p, false);
    default:
        return person_whole_frame(kNet, "task_pc_only_proc", p->in_buf, p->img_size,
                                  p->feature_buf, "PC forward failed.");
    }
}

}  // extern "C"
