// Demo: a YOLOV5 detector made with the accelerator stand-in's model writer
// runs through the network runtime on a generated frame, and the decoded
// detections are printed.  The detector's compute kernel finds bright
// rectangles in the luma plane and writes the tensors a real detector
// would produce for them.
//
// Usage: kora_demo   (the model goes to a temporary directory unless
// KORA_MODEL_ROOT names one; the program runs on one thread and plays the
// engine's worker itself)
#include <algorithm>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kora/core/kora.h"
#include "npusim.h"

namespace {

constexpr unsigned kNetId = 7;  // "/etc/plugins/obj_detection.bin"
constexpr const char *kModelPath = "/etc/plugins/obj_detection.bin";
constexpr int kW = 320, kH = 192, kClasses = 2, kRec = kClasses + 5;
constexpr int kStrides[3] = {8, 16, 32};
constexpr float kAnchors[3][3][2] = {{{10, 13}, {16, 30}, {33, 23}},
                                     {{30, 61}, {62, 45}, {59, 119}},
                                     {{116, 90}, {156, 198}, {373, 326}}};
constexpr uint8_t kBright = 200;

struct Rect {
    int x0, y0, x1, y1;  // inclusive pixels
};

// Bounding boxes of the 4-connected bright regions of a luma plane.
std::vector<Rect> bright_rects(const uint8_t *y, int w, int h, int stride) {
    std::vector<Rect> out;
    std::vector<uint8_t> seen((size_t)w * h, 0);
    std::vector<int> stack;
    for (int r = 0; r < h; r++)
        for (int c = 0; c < w; c++) {
            if (seen[(size_t)r * w + c] || y[(size_t)r * stride + c] < kBright) continue;
            Rect box = {c, r, c, r};
            stack.assign(1, r * w + c);
            seen[(size_t)r * w + c] = 1;
            while (!stack.empty()) {
                int p = stack.back();
                stack.pop_back();
                int pr = p / w, pc = p % w;
                box.x0 = std::min(box.x0, pc), box.x1 = std::max(box.x1, pc);
                box.y0 = std::min(box.y0, pr), box.y1 = std::max(box.y1, pr);
                const int nb[4][2] = {{pr - 1, pc}, {pr + 1, pc}, {pr, pc - 1}, {pr, pc + 1}};
                for (const auto &n : nb) {
                    if (n[0] < 0 || n[0] >= h || n[1] < 0 || n[1] >= w) continue;
                    size_t at = (size_t)n[0] * w + n[1];
                    if (!seen[at] && y[(size_t)n[0] * stride + n[1]] >= kBright) {
                        seen[at] = 1;
                        stack.push_back(n[0] * w + n[1]);
                    }
                }
            }
            out.push_back(box);
        }
    return out;
}

// The kernel: for each bright rectangle, the record of the anchor whose
// shape fits it best, in the grid cell of its centre, with objectness 1
// and class 0 (square-ish) or 1 (wide).
int detector_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *) {
    if (out_num != 3) return -1;
    for (const Rect &r : bright_rects(in->data, (int)in->width, (int)in->height, (int)in->line_ofs)) {
        float bw = (float)(r.x1 - r.x0 + 1), bh = (float)(r.y1 - r.y0 + 1);
        float cx = r.x0 + bw / 2, cy = r.y0 + bh / 2;
        int li = 0, ai = 0;
        float best = 1e9f;
        for (int l = 0; l < 3; l++)
            for (int a = 0; a < 3; a++) {
                float d = fabsf(logf(bw / kAnchors[l][a][0])) + fabsf(logf(bh / kAnchors[l][a][1]));
                if (d < best) best = d, li = l, ai = a;
            }
        const int s = kStrides[li], gw = (int)in->width / s, gh = (int)in->height / s;
        int gx = std::min((int)(cx / s), gw - 1), gy = std::min((int)(cy / s), gh - 1);
        float *rec = out[li].data + ((size_t)(ai * gh + gy) * gw + gx) * kRec;
        // Inverse of the decoder: c = (2 p - 0.5 + cell) s, half = 2 p^2 anchor.
        rec[0] = (cx / s - gx + 0.5f) / 2;
        rec[1] = (cy / s - gy + 0.5f) / 2;
        rec[2] = sqrtf(bw / (4 * kAnchors[li][ai][0]));
        rec[3] = sqrtf(bh / (4 * kAnchors[li][ai][1]));
        rec[4] = 1.0f;
        rec[5 + (bw > 2 * bh ? 1 : 0)] = 0.9f;
    }
    return 0;
}

void fill_rect(std::vector<uint8_t> &nv12, int x0, int y0, int w, int h, uint8_t v) {
    for (int r = y0; r < y0 + h; r++) memset(&nv12[(size_t)r * kW + x0], v, (size_t)w);
}

}  // namespace

int main() {
    std::string root;
    if (!getenv("KORA_MODEL_ROOT")) {
        const char *tmp = getenv("TMPDIR");
        root = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/kora_demo_XXXXXX";
        if (!mkdtemp(&root[0])) return perror("kora_demo: mkdtemp"), 1;
        setenv("KORA_MODEL_ROOT", root.c_str(), 1);
    }
    npusim_register_kernel("bright_rects", detector_kernel, nullptr);
    std::vector<NPUSIM_LAYER_SPEC> layers;
    for (int s : kStrides)
        layers.push_back(NPUSIM_LAYER_SPEC{kRec, (uint32_t)((kW / s) * (kH / s)), 3, 1,
                                           VENDOR_AI_ELEM_INT16, 10, nullptr});
    NPUSIM_MODEL_SPEC model = {kW, kH, "bright_rects", 3, layers.data(), 0};
    const int labels[] = {0, 1}, ids[] = {0, 1};
    NPUSIM_DESC_SPEC desc = {};
    desc.input_width = kW;
    desc.input_height = kH;
    desc.version = 1.0;
    desc.quant = 1;
    desc.type = "YOLOV5";
    desc.framework = "CAFFE";
    desc.class_labels = labels;
    desc.class_label_num = 2;
    desc.class_ids = ids;
    desc.class_id_num = 2;
    desc.yolo_key = "yolov5";
    desc.bottom_num = 3;
    desc.class_num = kClasses;
    desc.nms_threshold = 0.45;
    desc.confindence_threshold = 0.5;
    if (npusim_model_install(nullptr, kModelPath, &model, &desc) != 0) {
        fprintf(stderr, "cannot write the demo model\n");
        return 1;
    }

    // A dark frame with three bright rectangles; the chroma plane is grey.
    std::vector<uint8_t> frame((size_t)kW * kH * 3 / 2, 128);
    memset(frame.data(), 16, (size_t)kW * kH);
    fill_rect(frame, 24, 40, 40, 48, 235);
    fill_rect(frame, 150, 20, 120, 40, 235);
    fill_rect(frame, 100, 110, 64, 64, 235);

    int rc = 1;
    if (network_ctx_init() == 0 && network_load(kNetId) == 0) {
        YOLO_RESULT res[YOLO_MAX_RESULTS];
        KORA_BUFFER in = {frame.data(), 0, (uint32_t)frame.size()};
        KORA_BUFFER out = {(uint8_t *)res, 0, sizeof res};
        if (network_forward(kNetId, &in, &out) == 0) {
            unsigned n = out.size / sizeof(YOLO_RESULT);
            printf("%u detections on a %dx%d frame:\n", n, kW, kH);
            for (unsigned k = 0; k < n; k++)
                printf("  class %d score %.3f box x %.1f..%.1f y %.1f..%.1f px\n", (int)res[k].cls,
                       res[k].score, res[k].xmin * kW, res[k].xmax * kW, res[k].ymin * kH,
                       res[k].ymax * kH);
            rc = n == 3 ? 0 : 1;
        }
        network_unload(kNetId);
    }
    network_ctx_deinit();
    if (npusim_leak_report() != 0) rc = 1;  // everything went back to the platform
    if (!root.empty() && system(("rm -rf '" + root + "'").c_str()) != 0) rc = 1;
    printf("kora_demo: %s\n", rc == 0 ? "done" : "failed");
    return rc;
}
