// The head detection family: called directly, not queued.
#include "kora/tasks/head.h"

#include <string.h>

#include "kora/core/log.h"
#include "kora/core/rules.h"
#include "kora/network/net_table.h"
#include "kora/network/network.h"
#include "kora/network/post.h"

namespace {

// The output is read from an area of 400 records; the network is told a
// capacity of 100 (the decoder writes at most 50), and the rest stays zero.
constexpr unsigned kAreaRecords = 400;
constexpr uint32_t kOutCapacity = 2400;
static_assert(kOutCapacity == kora::net::output_bytes(kora::net::kHead), "the table's head output");
constexpr double kOverlap = 0.4;

const char *param_error(const KORA_HEAD_PARAM *p) {
    if (!p->in_buf.va) return "invalid in_buf.";
    if (!kora::frame_fits(p->in_buf, p->img_size, kora::kAnyFrame))
        return "invalid hd input image size.";
    if (!p->head_detection_result) return "head_detection_result is NULL.";
    return nullptr;
}

// Whether the intersection of two records covers 40 % of either's area.
bool overlaps(const YOLO_RESULT &k, const YOLO_RESULT &j) {
    float inter;
    if (!kora::box_intersection(k, j, &inter)) return false;
    return (double)(inter / kora::box_area(k)) >= kOverlap ||
           (double)(inter / kora::box_area(j)) >= kOverlap;
}

}  // namespace

extern "C" {

int task_head_init(void) { return 0; }

void task_head_deinit(void) {}

int task_head_check(void *param) {
    auto *p = (const KORA_HEAD_PARAM *)param;
    const char *why = p ? param_error(p) : "invalid param.";
    if (why) {
        KORA_LOGE("%s", why);
        return -1;
    }
    return 0;
}

int task_head_proc(void *param) {
    auto *p = (KORA_HEAD_PARAM *)param;
    // Callers may come without the check; what it refuses is refused here.
    const char *why = p ? param_error(p) : "invalid param.";
    if (why) {
        KORA_LOGE("%s", why);
        return -1;
    }
    KORA_IMG_SIZE g;
    if (network_get_input_desc(p->net_id, &g) != 0) {
        KORA_LOGE("get hd network input desc failed.");
        return -1;
    }
    if (!kora::same_geometry(p->img_size, g)) {
        KORA_LOGE("head_net in_img resolution is wrong");
        return -1;
    }
    KORA_BUFFER shared;
    if (network_get_input(p->net_id, &shared) != 0) {
        KORA_LOGE("get hd network input failed.");
        return -1;
    }
    // The frame itself is the input.  Memory the accelerator reads in place
    // is flushed; ordinary memory is copied (and flushed) by the forward.
    if (p->in_buf.pa) kora_flush_cache(p->in_buf.va, p->in_buf.size);
    YOLO_RESULT rec[kAreaRecords];
    memset(rec, 0, sizeof rec);
    KORA_BUFFER out = {(uint8_t *)rec, 0, kOutCapacity};
    if (network_forward(p->net_id, &p->in_buf, &out) != 0) return -1;

    unsigned n = 0;
    for (unsigned k = 0; k < kAreaRecords && n < KORA_HEAD_MAX; k++) {
        if (!(rec[k].score > p->score_thresh)) break;
        bool dropped = false;
        for (unsigned j = 0; j < k && !dropped; j++) dropped = overlaps(rec[k], rec[j]);
        if (dropped) continue;
        KORA_OBJECT &o = p->head_detection_result[n++];
        o.box = {kora::clamp01(rec[k].xmin), kora::clamp01(rec[k].ymin), kora::clamp01(rec[k].xmax),
                 kora::clamp01(rec[k].ymax)};
        o.score = rec[k].score;
    }
    p->head_num = (uint16_t)n;
    return 0;
}

}  // extern "C"
