// The person re-identification task family: network 29 on the people of a
// frame (unit-length features, truncated persons dropped), on the whole
// frame, or on caller-made thumbnails.
#include "kora/tasks/pr.h"

#include <string.h>

#include "kora/core/log.h"
#include "kora/network/net_table.h"
#include "kora/network/network.h"
#include "kora/tasks/family.h"
#include "kora/tasks/person_step.h"
#include "kora/tasks/pr_rules.h"

namespace {

// Describes people by feature and attribute outputs, from boxes in a frame, from a whole frame or
// from ready-made thumbnails. A record must pass check, which tests just what its mode uses,
// before run picks the path. The box modes use the shared person steps with keep_person as the
// filter, and the whole-frame mode normalises its single result afterwards. Thumbnails bypass
// those steps: attr_proc passes them one by one to task_one_person_attr, which is also callable
// directly and so tests its own arguments.
constexpr unsigned kNetId = kora::net::kPersonReid;
static_assert(KORA_PR_OUTPUT_BYTES == kora::net::output_bytes(kNetId),
              "the table's person re-identification output");
constexpr PersonNet kNet = {kNetId,
                            "pr",
                            KORA_PR_PERSON_SLOT,
                            KORA_PR_RECORD_BYTES,
                            KORA_PR_OUTPUT_BYTES,
                            "task_pr_no_det_proc",
                            "task_pr_one_person",
                            "get person feature failed."};

// After a person's run: the feature normalised; truncated persons dropped.
bool keep_person(float *record) {
    // The score at float 37 lies outside the feature, floats 39 to 550, so normalising first does
    // not change the value tested next.
    pr_normalise(record);
    if (pr_truncated(record[KORA_PR_TRUNCATION_INDEX])) {
        KORA_LOGI_TAG("task_pr_no_det_proc", "truncate person...\n");
        // Returning false leaves k where it was in person_step, so the next person reuses this
        // record and slot.
        return false;
    }
    return true;
}

// Modes 0 and 1: the network's geometry first, so that a network that is
// not there fails the task before anything is written.
int persons(KORA_PR_PARAM *p, bool detect) {
    KORA_IMG_SIZE g;
    if (person_prepare(kNet, p->person_buf, &g) != 0) return -1;
    const PersonJob job = {p->in_buf,      p->img_size,   p->bbox,
                           &p->person_num, p->person_buf, p->feature_buf};
    // The caller's score_thresh matters only here; with given boxes it is not read.
    if (detect && person_detect(job, p->score_thresh, "task_pr_all") != 0) return -1;
    person_step(kNet, g, job, keep_person);
    return 0;
}

int only_proc(KORA_PR_PARAM *p) {
    if (person_whole_frame(kNet, "task_pr_only_proc", p->in_buf, p->img_size, p->feature_buf,
                           "PR forward failed.") != 0)
        return -1;
    // Reached only after a complete run, so the feature is there to normalise. No truncation test
    // follows: the caller gets the result whatever its score.
    pr_normalise((float *)p->feature_buf.va);
    return 0;
}

// Goes through the full person_num, without the limit of five, and stops at the first failure;
// results already made stay in place.
int attr_proc(KORA_PR_PARAM *p) {
    for (unsigned i = 0; i < p->person_num; i++) {
        // The index is widened before multiplying. With thumbnails of 12288 bytes, number 3 starts
        // at 36864.
        const uint8_t *thumb = p->person_thumb + (size_t)i * p->person_thumb_size;
        if (task_one_person_attr(thumb, p->person_thumb_size, &p->attr_result[i]) != 0) {
            KORA_LOGE_TAG("task_attr_proc", "kora do one person attribute recognize failed!");
            return -1;
        }
    }
    return 0;
}

int check(const KORA_PR_PARAM *p, const char *tag) {
    if (!p) {
        KORA_LOGI_TAG(tag, "invalid param.");
        return -1;
    }
    if (p->type > TASK_PR_ATTR) {
        KORA_LOGI_TAG(tag, "invalid pr task type.");
        return -1;
    }
    // Thumbnails need no frame, boxes or feature_buf, so this mode is settled before those are
    // tested.
    if (p->type == TASK_PR_ATTR) {
        if (p->person_num == 0) {
            KORA_LOGI_TAG(tag, "invalid bbox/socres/person_num.");
            return -1;
        }
        if (!p->attr_result) {
            KORA_LOGI_TAG(tag, "attr_result buf is NULL.");
            return -1;
        }
        // All the result buffers are tested before the first run, so a missing one cannot stop the
        // task halfway.
        for (unsigned i = 0; i < p->person_num; i++)
            if (!p->attr_result[i].data || p->attr_result[i].size == 0) {
                KORA_LOGI_TAG(tag, "attr_result buf is NULL.");
                return -1;
            }
        if (!p->person_thumb || p->person_thumb_size == 0) {
            KORA_LOGI_TAG(tag, "person_thumb buf is NULL.");
            return -1;
        }
        return 0;
    }
    if (!p->in_buf.va || !p->feature_buf.va) {
        KORA_LOGI_TAG(tag, "invalid in_buf/feature_buf address.");
        return -1;
    }
    if (person_check_frame(KORA_LOG_INFO, tag, p->in_buf, p->img_size,
                           "invalid pr input image size.") != 0)
        return -1;
    if (p->type == TASK_PR_ONLY) {
        if (p->feature_buf.size < KORA_PR_OUTPUT_BYTES) {
            KORA_LOGI_TAG(tag, "invalid feature buffer len for pr only task.");
            return -1;
        }
        return 0;
    }
    // The size asked for is the output's 6272 bytes per person, not the 6144 between records,
    // because the last run writes its full length. Five persons need 31360 bytes, while the fifth
    // run ends at 4 x 6144 + 6272 = 30848.
    return person_check_persons(KORA_LOG_INFO, tag, kNet, p->bbox, p->person_num, p->person_buf,
                                p->feature_buf, KORA_PR_OUTPUT_BYTES, p->type == TASK_PR_NO_DET);
}

int run(KORA_PR_PARAM *p) {
    switch (p->type) {
    case TASK_PR_ALL: return persons(p, true);
    case TASK_PR_NO_DET: return persons(p, false);
    case TASK_PR_ONLY: return only_proc(p);
    // After check, only mode 3 is left for this case.
    default: return attr_proc(p);
    }
}

}  // namespace

// The family keeps no state.
const kora::Family kora::kPrFamily = {"pr", nullptr, nullptr};
const kora::TaskOps kora::kPrOps = kora::task_ops<KORA_PR_PARAM, check, run>("task_pr_check");

extern "C" {

int task_pr_init(void) { return 0; }

void task_pr_deinit(void) {}

int task_pr_check(void *param) { return check((const KORA_PR_PARAM *)param, __func__); }

// Direct callers: the record's check logs under task_pr_check, as the proc
// has always logged it.
int task_pr_proc(void *param) {
    auto *p = (KORA_PR_PARAM *)param;
    if (!p) {
        KORA_LOGI("invalid param.");
        return -1;
    }
    if (p->type > TASK_PR_ATTR) {
        KORA_LOGI("unknow pr task type.");
        return -1;
    }
    // Null records and unknown types have already been answered above with their own messages, so
    // check's texts for them do not appear from here.
    if (check(p, "task_pr_check") != 0) return -1;
    return run(p);
}

int task_one_person_attr(const uint8_t *thumb, uint32_t size, KORA_ATTR_RESULT *result) {
    if (!thumb || size == 0 || !result || !result->data) {
        KORA_LOGE("Invalid args.");
        return -1;
    }
    KORA_IMG_SIZE g;
    if (network_get_input_desc(kNetId, &g) != 0) {
        KORA_LOGE("get pr network input desc failed.");
        return -1;
    }
    KORA_BUFFER in;
    if (network_get_input(kNetId, &in) != 0) {
        KORA_LOGE("get pr network input failed.");
        return -1;
    }
    // Bounds the copy below; a thumbnail of exactly the input's length passes.
    if (size > in.size) {
        KORA_LOGE("person thumb of %u bytes is larger than the pr network input of %u bytes.", size,
                  in.size);
        return -1;
    }
    memcpy(in.va, thumb, size);
    // The whole buffer is flushed, not just size bytes, because the network's input also includes
    // the part a short thumbnail leaves unchanged.
    kora_flush_cache(in.va, in.size);
    KORA_BUFFER out = {result->data, 0, result->size};
    if (network_forward(kNetId, &in, &out) != 0) return -1;
    // The run works on a local descriptor, so after a failure result->size still holds the
    // capacity and the caller can use the same result again.
    result->size = out.size;
    return 0;
}

}  // extern "C"
