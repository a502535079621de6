// The person classification task family: network 32 on the people of a
// frame, seven floats each.
#include "kora/tasks/pc.h"

#include "kora/core/log.h"
#include "kora/network/net_table.h"
#include "kora/tasks/family.h"
#include "kora/tasks/person_step.h"

namespace {

// Classifies people by handing the caller's record to the shared person steps with this network's
// settings. A record must pass check before run sees it, because run and the steps below it index
// the buffers without testing them again. By type, run either goes through persons, which
// prepares, optionally detects and then steps over the boxes, or makes one run on the whole frame.
// Results go back only through the record: bbox, person_num and the floats at feature_buf.
static_assert(KORA_PC_RESULT_BYTES == kora::net::output_bytes(kora::net::kPersonClass),
              "the table's person classification output");
// The record pitch equals the output size, so results lie back to back: the third person kept
// starts at byte 56.
constexpr PersonNet kNet = {kora::net::kPersonClass, "pc",
                            KORA_PC_PERSON_SLOT,     KORA_PC_RESULT_BYTES,
                            KORA_PC_RESULT_BYTES,    "task_pc_one_person",
                            "task_pc_one_person",    "classify person failed."};

// The job points at the record's own person_num, so the counts written by detection and by the
// step land in the record, which must outlive the job.
PersonJob job_of(KORA_PC_PARAM *p) {
    return PersonJob{p->in_buf,      p->img_size,   p->bbox,
                     &p->person_num, p->person_buf, p->feature_buf};
}

// Modes 0 and 1: the network's geometry first, so that a network that is
// not there fails the task before anything is written.
int persons(KORA_PC_PARAM *p, bool detect) {
    KORA_IMG_SIZE g;
    if (person_prepare(kNet, p->person_buf, &g) != 0) return -1;
    const PersonJob job = job_of(p);
    // Detection turns person_num from a capacity into a count, which person_step reads next, so it
    // must come first. If it finds nobody, the step does nothing and the task returns 0 with
    // person_num 0.
    if (detect && person_detect(job, 0.f, "task_pc_all") != 0) return -1;
    // With no keep function, a person is dropped only when its crop or run fails.
    person_step(kNet, g, job, nullptr);
    return 0;
}

int check(const KORA_PC_PARAM *p, const char *tag) {
    if (!p) {
        KORA_LOGE_TAG(tag, "invalid param.");
        return -1;
    }
    if (p->type > TASK_PC_ONLY) {
        KORA_LOGE_TAG(tag, "invalid pc task type.");
        return -1;
    }
    if (!p->in_buf.va || !p->feature_buf.va) {
        KORA_LOGE_TAG(tag, "invalid in_buf/feature_buf address.");
        return -1;
    }
    if (person_check_frame(KORA_LOG_ERROR, tag, p->in_buf, p->img_size,
                           "invalid pc input image size.") != 0)
        return -1;
    // This mode returns before the person checks, so bbox, person_num and person_buf may hold
    // anything.
    if (p->type == TASK_PC_ONLY) {
        if (p->feature_buf.size < KORA_PC_RESULT_BYTES) {
            KORA_LOGE_TAG(tag, "invalid feature buffer len for pc only task.");
            return -1;
        }
        return 0;
    }
    // Boxes are tested only in mode 1; in mode 0 bbox is output and its contents on entry do not
    // matter.
    return person_check_persons(KORA_LOG_ERROR, tag, kNet, p->bbox, p->person_num, p->person_buf,
                                p->feature_buf, KORA_PC_RESULT_BYTES,
                                p->type == TASK_PC_ONE_PERSON);
}

int run(KORA_PC_PARAM *p) {
    switch (p->type) {
    case TASK_PC_ALL: return persons(p, true);
    case TASK_PC_ONE_PERSON: return persons(p, false);
    default:
        // check has limited type to 2, so only the whole-frame mode gets here.
        return person_whole_frame(kNet, "task_pc_only_proc", p->in_buf, p->img_size, p->feature_buf,
                                  "PC forward failed.");
    }
}

}  // namespace

// The family keeps no state.
const kora::Family kora::kPcFamily = {"pc", nullptr, nullptr};
const kora::TaskOps kora::kPcOps = kora::task_ops<KORA_PC_PARAM, check, run>("task_pc_check");

extern "C" {

int task_pc_init(void) { return 0; }

void task_pc_deinit(void) {}

int task_pc_check(void *param) { return check((const KORA_PC_PARAM *)param, __func__); }

// Direct callers: the record's check logs under task_pc_check, as the proc
// has always logged it.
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
    if (check(p, "task_pc_check") != 0) return -1;
    return run(p);
}

}  // extern "C"
