// Output decoding: fixed-point layers to floats, and the YOLOV5 / YOLOV6
// box decoders with sorting and per-class non-maximum suppression.
#include "kora/network/post.h"

#include <string.h>

#include "kora/core/log.h"
#include "kora/core/rules.h"
#include "kora/network/platform.h"

namespace {

// Turns the output layers of a finished forward pass into results in the caller's buffer.
// post_forward is the entry. For the two YOLO types it checks the layers against the descriptor,
// converts them to floats in the network slot, clears the candidate area and calls the matching
// decoder; other types are converted straight into the output. Both decoders collect candidates
// and end in finish_yolo, which sorts, suppresses and writes. That order matters, because
// suppression and the result limit rely on descending scores. On success out->size changes from
// capacity to bytes written.
constexpr int kStrides[3] = {8, 16, 32};
constexpr float kAnchors[3][3][2] = {
    {{10, 13}, {16, 30}, {33, 23}},
    {{30, 61}, {62, 45}, {59, 119}},
    {{116, 90}, {156, 198}, {373, 326}},
};
constexpr int kAnchorsPerCell = 3;
// yolo_swap_box works in 32-bit words, so a 28-byte box is 7 words.
constexpr unsigned kBoxWords = sizeof(YOLO_BOX) / 4;
constexpr uint32_t kResultBytes = sizeof(YOLO_RESULT);
static_assert(sizeof(YOLO_BOX) == 28 && sizeof(YOLO_RESULT) == 24, "decoder record layouts");
static_assert(YOLO_MAX_CANDIDATES * sizeof(YOLO_BOX) == 14000, "candidate area is 14000 bytes");

// Widening the first factor carries the whole product in 64 bits, so the size checks below do not
// compare a wrapped number.
uint64_t layer_elements(const KORA_AI_BUF &b) {
    return (uint64_t)b.width * b.height * b.channel * b.batch;
}

void *buf_va(const KORA_AI_BUF &b) { return (void *)(uintptr_t)b.va; }

// Values per grid cell that the decoder of `type` reads.
uint64_t yolo_cell_values(int type, const YOLO_DESC &y) {
    // With 80 classes a YOLOV5 cell holds 3 * 85 = 255 values (per anchor: four box values,
    // objectness, class scores). YOLOV6 has one record of 84 without objectness.
    return type == KORA_NET_YOLOV5 ? (uint64_t)kAnchorsPerCell * ((uint64_t)y.class_num + 5)
                                   : (uint64_t)y.class_num + 4;
}

// The descriptor decides how much the decoder reads from each layer; a
// model whose layers are smaller than that would be read past their end.
int check_yolo_layers(const KORA_HW_NET &net, const KORA_NET_DESC &desc) {
    const YOLO_DESC &y = *desc.spec->yolo;
    // Three is the length of kStrides and the first dimension of kAnchors, which the decoders
    // index by layer. A negative class_num would spoil the record length.
    if (y.bottom_num < 0 || y.bottom_num > 3 || y.bottom_num > net.out_num || y.class_num < 0) {
        KORA_LOGE_TAG("post_forward", "yolo bottom_num %d / class_num %d do not fit %d layers.",
                      y.bottom_num, y.class_num, net.out_num);
        return -1;
    }
    for (int i = 0; i < y.bottom_num; i++) {
        // This must give the same grid as gh and gw in the decoders, with the same rounding down.
        // A 640 x 640 input at stride 8 has 80 * 80 = 6400 cells, so YOLOV5 with 80 classes needs
        // 6400 * 255 = 1632000 values.
        uint64_t cells =
            (uint64_t)(desc.input_height / kStrides[i]) * (desc.input_width / kStrides[i]);
        uint64_t need = cells * yolo_cell_values(desc.type, y);
        if (layer_elements(net.layer_buffer[i]) < need) {
            KORA_LOGE_TAG(
                "post_forward", "output layer %d holds %llu values, the decoder reads %llu.", i,
                (unsigned long long)layer_elements(net.layer_buffer[i]), (unsigned long long)need);
            return -1;
        }
    }
    return 0;
}

void keep_candidate(YOLO_BOX *cand, int &count, float xmin, float ymin, float xmax, float ymax,
                    float score, int cls) {
    // There is no bounds test here: the caller must have checked count against
    // YOLO_MAX_CANDIDATES. The trailing 0 marks the box as not suppressed.
    cand[count] = YOLO_BOX{xmin, ymin, xmax, ymax, score, cls, 0};
    count++;
}

// Sorting, suppression and output common to both decoders.
int finish_yolo(YOLO_DESC *yolo, YOLO_BOX *cand, int count, KORA_BUFFER *out, float height,
                float width, const char *tag) {
    // With no candidates the upper bound is -1, the sort and the suppression do nothing, and the
    // function succeeds with out->size 0.
    yolo_descending_sort_box(cand, 0, count - 1, kBoxWords);
    yolo_non_maximum_suppression(cand, (unsigned)count, yolo->nms_threshold);
    // Survivors are counted before anything is written, so a buffer that is too small is refused
    // with its contents and size unchanged. Three survivors need 72 bytes, the limit of 50 needs
    // 1200. As the array is sorted, the limit cuts the lowest scores.
    uint32_t n = 0;
    for (int k = 0; k < count && n < YOLO_MAX_RESULTS; k++)
        if (!cand[k].suppressed) n++;
    if ((uint64_t)n * kResultBytes > out->size) {
        KORA_LOGE_TAG(tag, "output buffer of %u bytes cannot hold %u bytes of results.", out->size,
                      n * kResultBytes);
        return -1;
    }
    YOLO_RESULT *res = (YOLO_RESULT *)out->va;
    uint32_t written = 0;
    for (int k = 0; k < count && written < n; k++) {
        const YOLO_BOX &b = cand[k];
        if (b.suppressed) continue;
        res[written++] = YOLO_RESULT{b.xmin / width,  b.ymin / height, b.xmax / width,
                                     b.ymax / height, b.score,         (float)b.cls};
    }
    out->size = written * kResultBytes;
    return 0;
}

}  // namespace

extern "C" {

int vendor_ai_cpu_util_fixed2float(const void *src, uint32_t format, float *dst, unsigned count,
                                   float scale) {
    uint32_t kind = (format >> 16) & 0x1FF;
    // The cast gives the low byte its sign: 0xFE becomes a shift of -2.
    int shift = (int8_t)(format & 0xFF);
    if (kind == 0x108)
        int8tofloat_neon((const int8_t *)src, dst, shift, count, scale);
    else if (kind == 0x110)
        int16tofloat_neon((const int16_t *)src, dst, shift, count, scale);
    else
        KORA_LOGE("vendor_ai_cpu_util_fixed2float: Not support for this input format(%#x)", format);
    return 0;
}

int post_forward(KORA_HW_NET *net, KORA_NET_DESC *desc, [[maybe_unused]] unsigned id,
                 KORA_BUFFER *out) {
    if (desc->type == KORA_NET_YOLOV5 || desc->type == KORA_NET_YOLOV6) {
        // The pointer tests come first because check_yolo_layers dereferences desc.spec->yolo
        // without testing it.
        if (!desc->spec || !desc->spec->yolo || !net->net_spec ||
            check_yolo_layers(*net, *desc) != 0)
            return -1;
        for (int i = 0; i < net->out_num; i++) {
            const KORA_AI_BUF &b = net->layer_buffer[i];
            // The cache call has to precede the conversion, which is where the CPU reads what the
            // accelerator wrote.
            hd_common_mem_flush_cache(buf_va(b), b.size);
            vendor_ai_cpu_util_fixed2float(buf_va(b), b.fmt, net->conf_loc_layer_float[i],
                                           (unsigned)layer_elements(b), 1.0f);
        }
        memset(net->net_spec, 0, YOLO_MAX_CANDIDATES * sizeof(YOLO_BOX));
        auto decode = desc->type == KORA_NET_YOLOV5 ? post_proc_yolov5 : post_proc_yolov6;
        if (decode(desc->spec->yolo, net->conf_loc_layer_float, (YOLO_BOX *)net->net_spec, out,
                   (float)desc->input_height, (float)desc->input_width) != 0) {
            KORA_LOGE("Detection_PrintResult fail!");
            return -1;
        }
        return 0;
    }
    // All layers are measured before the first is converted, so a refusal leaves the output
    // untouched. Layers of 100 and 50 elements need 4 * 150 = 600 bytes.
    uint64_t total = 0;
    for (int i = 0; i < net->out_num; i++) total += 4 * layer_elements(net->layer_buffer[i]);
    if (total > out->size) {
        KORA_LOGE("output buffer of %u bytes cannot hold %llu bytes of output layers.", out->size,
                  (unsigned long long)total);
        return -1;
    }
    uint32_t offset = 0;
    for (int i = 0; i < net->out_num; i++) {
        const KORA_AI_BUF &b = net->layer_buffer[i];
        uint64_t n = layer_elements(b);
        hd_common_mem_flush_cache(buf_va(b), b.size);
        vendor_ai_cpu_util_fixed2float(buf_va(b), b.fmt, (float *)(out->va + offset), (unsigned)n,
                                       1.0f);
        // The sum cannot wrap, since the total has already been found to fit in out->size.
        offset += (uint32_t)(4 * n);
    }
    out->size = offset;
    return 0;
}

// The reported score is the product, not the bare class score: objectness 0.5 with scores 0.2,
// 0.8, 0.8 gives 0.4 and class 1.
int yolo_class_argmax(const float *obj, const float *scores, int class_num, float *score,
                      int *cls) {
    // The definition: best starts at -1 and takes every score that exceeds
    // it, so the first of equal maxima wins.  Computed as the maximum over
    // eight independent lanes (no chain of dependent compares), then the
    // first score equal to it: the same index and value, since NaN never
    // compares greater or equal in either form, and nothing above -1 means
    // index 0 with -1.
    float lane[8] = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
    int k = 0;
    for (; k + 8 <= class_num; k += 8)
        for (int j = 0; j < 8; j++) lane[j] = scores[k + j] > lane[j] ? scores[k + j] : lane[j];
    // The tail shares the lanes with the full blocks. With 10 classes the loop above takes scores
    // 0 to 7, and this one puts 8 and 9 into lanes 0 and 1.
    for (int j = 0; k + j < class_num; j++)
        lane[j] = scores[k + j] > lane[j] ? scores[k + j] : lane[j];
    float max = -1.0f;
    for (float v : lane) max = v > max ? v : max;
    float best = -1.0f;
    int index = 0;
    // The search needs no end test: a max above -1 was copied from scores, so an equal element
    // exists. With no classes the branch is skipped.
    if (max > -1.0f) {
        while (!(scores[index] == max)) index++;
        best = scores[index];
    }
    *score = *obj * best;
    *cls = index;
    return 0;
}

int post_proc_yolov5(YOLO_DESC *yolo, float **layers, YOLO_BOX *cand, KORA_BUFFER *out,
                     float height, float width) {
    const int rec = yolo->class_num + 5;
    int count = 0;
    for (int i = 0; i < yolo->bottom_num && count < YOLO_MAX_CANDIDATES; i++) {
        const int stride = kStrides[i];
        const int gh = (int)height / stride, gw = (int)width / stride;
        const float *p = layers[i];
        // Records lie in memory by anchor, then row, then column, so the loops must keep this
        // nesting. The pointer advances in the loop header, which lets a skipped record still move
        // it on.
        for (int a = 0; a < kAnchorsPerCell; a++) {
            const double aw = kAnchors[i][a][0], ah = kAnchors[i][a][1];
            for (int y = 0; y < gh; y++)
                for (int x = 0; x < gw; x++, p += rec) {
                    float score;
                    int cls;
                    yolo_class_argmax(&p[4], &p[5], yolo->class_num, &score, &cls);
                    // The negated comparison also drops a score that is not a number. Once 500
                    // candidates are held, later records are ignored whatever their score.
                    if (count >= YOLO_MAX_CANDIDATES || !(score > yolo->confindence_threshold))
                        continue;
                    // For p[0] = 0.5 in column 10 at stride 8, cx is (1.0 - 0.5 + 10) * 8 = 84,
                    // the middle of the cell's pixels 80 to 88.
                    float cx = (float)((2.0 * p[0] - 0.5 + x) * stride);
                    float cy = (float)((2.0 * p[1] - 0.5 + y) * stride);
                    // The factor 4 * p * p is 1 at p = 0.5, so an anchor 10 wide then gives a half
                    // width of 5.
                    float hw = (float)(4.0 * p[2] * p[2] * aw) * 0.5f;
                    float hh = (float)(4.0 * p[3] * p[3] * ah) * 0.5f;
                    keep_candidate(cand, count, cx - hw, cy - hh, cx + hw, cy + hh, score, cls);
                }
        }
    }
    return finish_yolo(yolo, cand, count, out, height, width, __func__);
}

int post_proc_yolov6(YOLO_DESC *yolo, float **layers, YOLO_BOX *cand, KORA_BUFFER *out,
                     float height, float width) {
    const int rec = yolo->class_num + 4;
    // These records carry no objectness, so a constant one makes the score equal the best class
    // score.
    const float one = 1.0f;
    int count = 0;
    for (int i = 0; i < yolo->bottom_num && count < YOLO_MAX_CANDIDATES; i++) {
        const int stride = kStrides[i];
        const int gh = (int)height / stride, gw = (int)width / stride;
        const float *p = layers[i];
        for (int y = 0; y < gh; y++)
            for (int x = 0; x < gw; x++, p += rec) {
                float score;
                int cls;
                yolo_class_argmax(&one, &p[4], yolo->class_num, &score, &cls);
                if (count >= YOLO_MAX_CANDIDATES || !(score > yolo->confindence_threshold))
                    continue;
                // The four values are distances from the cell centre to the left, top, right and
                // bottom edges, in strides. In column 10 at stride 8, p[0] = 2 and p[2] = 3 give
                // xmin = 8.5 * 8 = 68 and xmax = 13.5 * 8 = 108.
                float fx = (float)x + 0.5f, fy = (float)y + 0.5f, s = (float)stride;
                keep_candidate(cand, count, (fx - p[0]) * s, (fy - p[1]) * s, (fx + p[2]) * s,
                               (fy + p[3]) * s, score, cls);
            }
    }
    return finish_yolo(yolo, cand, count, out, height, width, __func__);
}

int yolo_swap_box(void *a, void *b, unsigned words) {
    uint32_t *x = (uint32_t *)a, *y = (uint32_t *)b;
    for (unsigned k = 0; k < words; k++) {
        uint32_t t = x[k];
        x[k] = y[k];
        y[k] = t;
    }
    return 0;
}

int yolo_descending_sort_box(YOLO_BOX *boxes, int lo, int hi, unsigned words) {
    // Only ranges of two or more boxes are pushed, and pending ranges are
    // disjoint, so 500 places hold every range of 500 candidates.
    struct Range {
        int lo, hi;
    } stack[YOLO_MAX_CANDIDATES];
    int top = 0;
    if (lo < hi) stack[top++] = {lo, hi};
    while (top > 0) {
        Range r = stack[--top];
        // The first box is the pivot, and swaps move it until i and j meet on its final place.
        // Scores 0.5, 0.9, 0.3 become 0.9, 0.5, 0.3 after one swap. Boxes of equal score may
        // change their order.
        const float p = boxes[r.lo].score;
        int i = r.lo, j = r.hi;
        while (i < j) {
            while (i < j && boxes[j].score < p) j--;
            if (i < j) yolo_swap_box(&boxes[i++], &boxes[j], words);
            while (i < j && boxes[i].score > p) i++;
            if (i < j) yolo_swap_box(&boxes[i], &boxes[j--], words);
        }
        // Both ranges leave out index i, which is settled, so every pass shrinks the work.
        if (i + 1 < r.hi && top < YOLO_MAX_CANDIDATES) stack[top++] = {i + 1, r.hi};
        if (r.lo < i - 1 && top < YOLO_MAX_CANDIDATES) stack[top++] = {r.lo, i - 1};
    }
    return 0;
}

int yolo_non_maximum_suppression(YOLO_BOX *boxes, unsigned n, float threshold) {
    // Needs boxes sorted by descending score. A suppressed box removes no others: if A removes B,
    // and C overlaps B but not A, C stays.
    for (unsigned i = 0; i < n; i++) {
        if (boxes[i].suppressed) continue;
        for (unsigned j = i + 1; j < n; j++)
            if (!boxes[j].suppressed && boxes[j].cls == boxes[i].cls &&
                calc_iou_xyxy(boxes[i], boxes[j]) >= threshold)
                boxes[j].suppressed = 1;
    }
    return 0;
}

float calc_iou_xyxy(YOLO_BOX a, YOLO_BOX b) {
    // The 0 lies below any positive threshold, so with such a threshold an empty box neither
    // suppresses another nor is suppressed.
    if (kora::box_empty(a) || kora::box_empty(b)) {
        KORA_LOGE("Invalid box coordinates.");
        return 0.0f;
    }
    return kora::iou_guarded(a, b);
}

}  // extern "C"
