// What the person classification and person re-identification tasks share:
// the checks of their frame and person buffers, the detection of the
// persons of a frame, the per-person step that cuts each person out of the
// frame, runs the family's network on it and compacts the persons kept, and
// the whole-frame run.  Internal; the check helpers run on the caller's
// thread, the rest on the worker.
#ifndef KORA_TASKS_PERSON_STEP_H
#define KORA_TASKS_PERSON_STEP_H

#include <stdint.h>

#include "kora/core/records.h"
#include "kora/core/rules.h"

// One family's network, layout and the texts it logs with.
struct PersonNet {
    unsigned net_id;
    const char *family;      // "pc" or "pr", as the messages name it
    uint32_t slot_bytes;     // person_buf slot pitch
    uint32_t record_bytes;   // feature_buf pitch of the kept persons
    uint32_t output_bytes;   // what one run writes (and must write)
    const char *step_tag;    // function tag of the per-person step
    const char *run_tag;     // function tag of one person's run
    const char *run_failed;  // one person's run failed
};

// Decides after a successful run whether the person is kept; may rewrite
// the output (`out`, output_bytes bytes).  Null: every such person is kept.
typedef bool (*PersonKeep)(float *out);

// The caller's record as the per-person step reads and writes it.
struct PersonJob {
    KORA_BUFFER frame;
    KORA_IMG_SIZE size;
    KORA_BOX *bbox;
    uint16_t *person_num;
    KORA_BUFFER person_buf;
    KORA_BUFFER feature_buf;
};

// A box inside the frame with min < max on both axes (NaN fails).
inline bool person_box_ok(const KORA_BOX &b) { return kora::box_in_frame(b); }

// Persons the per-person step handles at most.
constexpr unsigned kPersonMax = 5;
inline unsigned person_count(unsigned n) { return n < kPersonMax ? n : kPersonMax; }

// The frame and person-box checks shared by both families' checks, for
// modes that take a frame.  `what` is the family's frame message ("invalid
// pc input image size.").  0, or -1 after logging at `level` under `tag`.
int person_check_frame(int level, const char *tag, const KORA_BUFFER &frame,
                       const KORA_IMG_SIZE &size, const char *what);
// Modes with persons: bbox and person_num, the person buffer (at least
// min(person_num, 5) slots), the result buffer (person_num x `per_person`
// bytes) and, when `boxes_in`, the boxes themselves.
int person_check_persons(int level, const char *tag, const PersonNet &net, const KORA_BOX *bbox,
                         uint16_t person_num, const KORA_BUFFER &person_buf,
                         const KORA_BUFFER &feature_buf, uint32_t per_person, bool boxes_in);

// The network's input geometry, checked to fit a person slot (with a person
// buffer) and the network's own input buffer.  0, or -1 after an info
// message under net.step_tag: "get %s network input desc failed.", "get %s
// network input info failed.", "%s network input of %llu bytes does not fit
// a person slot of %u bytes." or "%s network input of %llu bytes does not
// fit its buffer of %u bytes." (a geometry of odd height, for which the
// runtime's width x height x 3 / 2 bytes are too few).  Worker thread.
int person_prepare(const PersonNet &net, const KORA_BUFFER &person_buf, KORA_IMG_SIZE *geometry);

// Object detection with network 0 on the job's frame (a zeroed detection
// record but for the network, the threshold, 50 results and the frame),
// then the boxes of the persons (class code 0 and not rejected by the
// pedestrian filter) into bbox, at most *person_num of them, in detection
// order; *person_num becomes their number.  0, or -1 after "do object
// detect failed." (info, under `tag`) with bbox and *person_num as they
// were.  Worker thread.
int person_detect(const PersonJob &job, float score_thresh, const char *tag);

// For each of the first min(*person_num, 5) persons i: bbox[i] cut from the
// frame and scaled (bilinear) to `geometry`, into slot k of the person
// buffer (or the network's own input buffer without one); the network run
// on it with the output at feature_buf + record_bytes x k; the person kept
// when the run wrote output_bytes and `keep` agrees: bbox[k] = bbox[i],
// k + 1.  A person that fails is logged (net.run_failed, info, under
// net.run_tag) and dropped.  *person_num becomes k.  Worker thread.
void person_step(const PersonNet &net, const KORA_IMG_SIZE &geometry, const PersonJob &job,
                 PersonKeep keep);

// One run on the whole frame, fitted to the network's input (the frame
// itself when it has the network's geometry), with output_bytes of output
// at feature_buf.  0, or -1 after an info message under `tag`: "get %s
// network input desc failed.", "get %s network input info failed.",
// "resize frame failed.", `forward_failed`, or "%s network wrote %u bytes,
// %u expected.", or after the error of kora_input_holds (frame_fit.h) for a
// network input of odd height.  Worker thread.
int person_whole_frame(const PersonNet &net, const char *tag, const KORA_BUFFER &frame,
                       const KORA_IMG_SIZE &size, const KORA_BUFFER &feature_buf,
                       const char *forward_failed);

#endif
