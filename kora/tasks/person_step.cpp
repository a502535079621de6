// The steps the person classification and re-identification tasks share
// (see person_step.h).
#include "kora/tasks/person_step.h"

#include <stdio.h>
#include <string.h>

#include "kora/core/log.h"
#include "kora/image/image.h"
#include "kora/network/network.h"
#include "kora/network/net_table.h"
#include "kora/tasks/family.h"
#include "kora/tasks/frame_fit.h"
#include "kora/tasks/od.h"

namespace {

// Carries the people of a frame through one network, with the network id, buffer pitches and log
// texts supplied by a PersonNet. The two check functions only read the record and must come first,
// since the later steps index its buffers without testing them again. person_prepare then yields
// the input geometry, person_detect may fill the boxes and their count, and person_step crops,
// runs and compacts. Those two pass their results on only through the box array and the counter
// that PersonJob points at. person_whole_frame is a separate path of one fit and one run.
constexpr unsigned kDetectorNet = kora::net::kMot;
constexpr uint16_t kDetections = 50;
constexpr int kPersonCode = 0;

constexpr kora::FrameLimits kFrame = {1, UINT32_MAX, 1, UINT32_MAX};

}  // namespace

// The checks log at the family's level: error for person classification,
// info for re-identification.
#define PERSON_LOG(level, tag, ...)          \
    do {                                     \
        if ((level) == KORA_LOG_ERROR)       \
            KORA_LOGE_TAG(tag, __VA_ARGS__); \
        else                                 \
            KORA_LOGI_TAG(tag, __VA_ARGS__); \
    } while (0)

int person_check_frame(int level, const char *tag, const KORA_BUFFER &frame,
                       const KORA_IMG_SIZE &size, const char *what) {
    if (!kora::frame_fits(frame, size, kFrame)) {
        PERSON_LOG(level, tag, "%s", what);
        return -1;
    }
    return 0;
}

int person_check_persons(int level, const char *tag, const PersonNet &net, const KORA_BOX *bbox,
                         uint16_t person_num, const KORA_BUFFER &person_buf,
                         const KORA_BUFFER &feature_buf, uint32_t per_person, bool boxes_in) {
    // In detection modes person_num is the capacity of bbox, so zero would leave no room for a
    // result.
    if (!bbox || person_num == 0) {
        PERSON_LOG(level, tag, "invalid bbox/socres/person_num.");
        return -1;
    }
    // The step touches one slot per person it handles, net.slot_bytes apart.
    if (person_buf.va && person_buf.size < (uint64_t)person_count(person_num) * net.slot_bytes) {
        PERSON_LOG(level, tag, "person buf too small.");
        return -1;
    }
    // The whole person_num counts here, not the five that are handled: seven persons at 28 bytes
    // need 196 bytes, although at most 140 are written.
    if (feature_buf.size < (uint64_t)person_num * per_person) {
        PERSON_LOG(level, tag, "feature buf too small.");
        return -1;
    }
    if (boxes_in) {
        // person_step reads no box past the fifth, so later ones are neither checked nor used.
        for (unsigned i = 0; i < person_count(person_num); i++)
            if (!person_box_ok(bbox[i])) {
                PERSON_LOG(level, tag, "invalid person box %u.", i);
                return -1;
            }
    }
    return 0;
}

// Writes *geometry only on success. It runs before detection and the step so that a network that
// cannot be used fails the task while the caller's boxes and count are still unchanged.
int person_prepare(const PersonNet &net, const KORA_BUFFER &person_buf, KORA_IMG_SIZE *geometry) {
    KORA_IMG_SIZE g;
    // A geometry with a zero side counts as a failure too, since no picture could be made for it.
    if (network_get_input_desc(net.net_id, &g) != 0 || g.width == 0 || g.height == 0) {
        KORA_LOGI_TAG(net.step_tag, "get %s network input desc failed.", net.family);
        return -1;
    }
    const uint64_t need = kora::picture_bytes(g);
    // The place tested is the one person_step will crop into: a slot when the caller gave a person
    // buffer, else the network's own input. Without this test a large geometry would make the crop
    // write past its end.
    if (person_buf.va) {
        if (need > net.slot_bytes) {
            KORA_LOGI_TAG(net.step_tag,
                          "%s network input of %llu bytes does not fit a person slot of %u bytes.",
                          net.family, (unsigned long long)need, net.slot_bytes);
            return -1;
        }
    } else {
        KORA_BUFFER in;
        if (network_get_input(net.net_id, &in) != 0) {
            KORA_LOGI_TAG(net.step_tag, "get %s network input info failed.", net.family);
            return -1;
        }
        // The runtime's input holds width x height x 3 / 2 bytes; a picture
        // of odd height needs the chroma row more.
        if (need > in.size) {
            KORA_LOGI_TAG(net.step_tag,
                          "%s network input of %llu bytes does not fit its buffer of %u bytes.",
                          net.family, (unsigned long long)need, in.size);
            return -1;
        }
    }
    *geometry = g;
    return 0;
}

int person_detect(const PersonJob &job, float score_thresh, const char *tag) {
    KORA_OBJECT objects[kDetections];
    KORA_OD_PARAM od;
    // Fields not set below stay zero, so detection never reads stray stack values.
    memset(&od, 0, sizeof od);
    od.net_id = kDetectorNet;
    od.score_thresh = score_thresh;
    od.objects = objects;
    // Goes in as the room in objects and is read back after the run as the number found.
    od.object_num = kDetections;
    od.in_buf = job.frame;
    od.img_size = job.size;
    // The persons' frame limits are wider than detection's: detection checks
    // the frame itself (under its proc's name, as it always has) before its
    // run.
    if (kora::od::check(&od, "task_od_proc") != 0 || kora::od::run(&od) != 0) {
        KORA_LOGI_TAG(tag, "do object detect failed.");
        return -1;
    }
    // The job is first written here, after detection has succeeded. The old *person_num is the
    // capacity throughout the loop and is replaced only after it. With capacity 2 and valid
    // objects of class 0, 2, 0, the boxes of the first and third are stored and the count becomes
    // 2.
    unsigned k = 0;
    for (unsigned i = 0; i < od.object_num && k < *job.person_num; i++)
        if (objects[i].cls == kPersonCode && objects[i].valid) job.bbox[k++] = objects[i].box;
    *job.person_num = (uint16_t)k;
    return 0;
}

void person_step(const PersonNet &net, const KORA_IMG_SIZE &g, const PersonJob &job,
                 PersonKeep keep) {
    // Fixed before the loop, because *person_num is rewritten at the end. Detection may have
    // stored more than five boxes; those past the fifth are left out and the final count is at
    // most 5.
    const unsigned n = person_count(*job.person_num);
    const KORA_IMAGE frame = {job.frame.va, job.size.stride, job.size.width, job.size.height};
    unsigned k = 0;
    for (unsigned i = 0; i < n; i++) {
        // The picture of person i goes into slot k (or the network's input):
        // a slot is reused when its person was dropped.
        KORA_BUFFER input;
        if (job.person_buf.va) {
            // Slots follow k, not i, so pictures stay in step with the kept boxes. With slots of
            // 12288 bytes, k = 2 starts at 24576.
            const size_t at = (size_t)net.slot_bytes * k;
            // A zero physical address stays zero. Adding the offset to it would make a false
            // address and wrongly select the in-place path below.
            input = {job.person_buf.va + at, job.person_buf.pa ? job.person_buf.pa + at : 0,
                     net.slot_bytes};
        } else if (network_get_input(net.net_id, &input) != 0) {
            KORA_LOGI_TAG(net.run_tag, "%s", net.run_failed);
            continue;
        }
        KORA_IMAGE picture = {input.va, g.stride, g.width, g.height};
        // k never exceeds i, so bbox[i] still holds its original box here even after earlier
        // persons were dropped.
        if (image_crop_and_resize_bl(&frame, &job.bbox[i], &picture) != 0) {
            KORA_LOGI_TAG(net.run_tag, "%s", net.run_failed);
            continue;
        }
        // Memory the accelerator reads in place is flushed; ordinary memory
        // is copied (and flushed) by the runtime.
        if (input.pa) kora_flush_cache(input.va, input.size);
        // A dropped person's output stays here until another run overwrites it, so only the first
        // *person_num records count as results.
        uint8_t *record = job.feature_buf.va + (size_t)net.record_bytes * k;
        KORA_BUFFER out = {record, 0, net.output_bytes};
        // A run that reports any other length is treated as failed, even if the call itself
        // succeeded.
        if (network_forward(net.net_id, &input, &out) != 0 || out.size != net.output_bytes) {
            KORA_LOGI_TAG(net.run_tag, "%s", net.run_failed);
            continue;
        }
        // keep works on the record in place, so what it rewrites is what the caller receives.
        if (keep && !keep((float *)record)) continue;
        // Only here does k advance. If person 1 of 0, 1, 2 fails, bbox[1] takes the box of person
        // 2 and the count ends at 2.
        job.bbox[k++] = job.bbox[i];
    }
    *job.person_num = (uint16_t)k;
}

int person_whole_frame(const PersonNet &net, const char *tag, const KORA_BUFFER &frame,
                       const KORA_IMG_SIZE &size, const KORA_BUFFER &feature_buf,
                       const char *forward_failed) {
    KORA_IMG_SIZE g;
    if (network_get_input_desc(net.net_id, &g) != 0) {
        KORA_LOGI_TAG(tag, "get %s network input desc failed.", net.family);
        return -1;
    }
    // The text is 33 characters with a two-letter family name; snprintf would cut a longer one to
    // fit.
    char no_input[48];
    snprintf(no_input, sizeof no_input, "get %s network input info failed.", net.family);
    const KoraFitRequest fit = {net.net_id, g,   frame,    size,    nullptr,
                                nullptr,    tag, no_input, nullptr, nullptr};
    KORA_BUFFER input;
    // On success input describes what the network is to read, which may be the caller's frame
    // itself.
    if (kora_fit_frame(&fit, &input) != 0) return -1;
    KORA_BUFFER out = {feature_buf.va, 0, net.output_bytes};
    if (network_forward(net.net_id, &input, &out) != 0) {
        KORA_LOGI_TAG(tag, "%s", forward_failed);
        return -1;
    }
    // Unlike in person_step, a wrong length fails the whole task, as there is no other person to
    // go on with.
    if (out.size != net.output_bytes) {
        KORA_LOGI_TAG(tag, "%s network wrote %u bytes, %u expected.", net.family, out.size,
                      net.output_bytes);
        return -1;
    }
    return 0;
}
