// Demo: object detection through the engine.  A YOLOV5 detector made with
// the accelerator stand-in's model writer is loaded by the load task and
// run by the object detection task (kora_proc_task) on a generated frame;
// the objects are printed with their class codes.  The detector's compute
// kernel finds bright rectangles in the luma plane it is given and writes
// the tensors a real detector would produce for them: tall ones as model
// class 0, wide ones as 1, the others as 2, which the descriptor's class
// map turns into the class codes 0 (pedestrian), 1 and 2 (face).
//
// Usage: kora_demo   (the model goes to a temporary directory unless
// KORA_MODEL_ROOT names one; TESSA_LOG_LEVEL=info shows every library
// message, the default only warnings and errors)
#include <algorithm>
#include <ftw.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "npusim.h"
#include "tessa.h"

namespace {

constexpr unsigned kNetId = kora::net::kObjDetection;
constexpr const char *kModelPath = kora::net::model_path(kNetId);
constexpr int kW = 320, kH = 192, kClasses = 3, kRec = kClasses + 5;  // detector input
constexpr int kFrameW = 640, kFrameH = 360;                           // camera frame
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
// and class 0 (tall), 1 (wide) or 2 (the others).
int detector_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *) {
    if (out_num != 3) return -1;
    for (const Rect &r :
         bright_rects(in->data, (int)in->width, (int)in->height, (int)in->line_ofs)) {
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
        rec[5 + (bh > 1.5f * bw ? 0 : bw > 2 * bh ? 1 : 2)] = 0.9f;
    }
    return 0;
}

void fill_rect(std::vector<uint8_t> &nv12, int x0, int y0, int w, int h, uint8_t v) {
    for (int r = y0; r < y0 + h; r++) memset(&nv12[(size_t)r * kFrameW + x0], v, (size_t)w);
}

// Removes the demo's model root and everything in it, depth first and
// without following links out of it (no shell: the path comes from TMPDIR).
int remove_tree(const std::string &dir) {
    return nftw(
        dir.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

const char *class_name(int code) {
    switch (code) {
    case 0: return "(pedestrian)";
    case 2: return "(face)";
    default: return "";
    }
}

}  // namespace

int main() {
    // The library logs routine loads, and the detector-family model files
    // this demo does not install, at error level; a person running the demo
    // wants its results.  TESSA_LOG_LEVEL, when set, still decides.
    if (!getenv(TESSA_LOG_LEVEL_ENV)) {
        tessa_set_log_level(TESSA_LEVEL_NONE);
        printf("kora_demo: library messages hidden (TESSA_LOG_LEVEL=info shows them)\n");
    }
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
    const int labels[] = {0, 1, 2}, ids[] = {0, 1, 2};
    NPUSIM_DESC_SPEC desc = {};
    desc.input_width = kW;
    desc.input_height = kH;
    desc.version = 1.0;
    desc.quant = 1;
    desc.type = "YOLOV5";
    desc.framework = "CAFFE";
    desc.class_labels = labels;
    desc.class_label_num = 3;
    desc.class_ids = ids;
    desc.class_id_num = 3;
    desc.yolo_key = "yolov5";
    desc.bottom_num = 3;
    desc.class_num = kClasses;
    desc.nms_threshold = 0.45;
    desc.confindence_threshold = 0.5;
    if (npusim_model_install(nullptr, kModelPath, &model, &desc) != 0) {
        fprintf(stderr, "kora_demo: cannot write the demo model\n");
        return 1;
    }

    // A dark camera frame with three bright rectangles (a tall, a wide and
    // a square one); the chroma plane is grey.  The detector's input is
    // smaller, so the task resizes the frame first.
    std::vector<uint8_t> frame((size_t)kFrameW * kFrameH * 3 / 2, 128);
    memset(frame.data(), 16, (size_t)kFrameW * kFrameH);
    fill_rect(frame, 80, 120, 60, 150, 235);
    fill_rect(frame, 300, 60, 200, 60, 235);
    fill_rect(frame, 400, 220, 90, 90, 235);

    int rc = 1;
    if (kora_ctx_init(KORA_TASK_FLAG(KORA_TASK_LOAD) | KORA_TASK_FLAG(KORA_TASK_OD)) == 0) {
        KORA_LOAD_PARAM load = {kNetId, 0, 0};
        if (kora_proc_task(KORA_TASK_LOAD, &load) == 0) {
            printf("kora_demo: detector loaded as network %u, input %ux%u\n", kNetId,
                   (unsigned)load.width, (unsigned)load.height);
            KORA_OBJECT objects[16];
            KORA_OD_PARAM od = {};
            od.net_id = kNetId;
            od.score_thresh = 0.5f;
            od.objects = objects;
            od.object_num = 16;
            od.in_buf = {frame.data(), 0, (uint32_t)frame.size()};
            od.img_size = {kFrameW, kFrameW, kFrameH};
            od.ped_rotate = KORA_ROTATE_NONE;
            if (kora_proc_task(KORA_TASK_OD, &od) == 0) {
                printf("kora_demo: %u objects in a %dx%d frame:\n", (unsigned)od.object_num,
                       kFrameW, kFrameH);
                for (unsigned k = 0; k < od.object_num; k++) {
                    const KORA_OBJECT &o = objects[k];
                    printf("  class %d %-12s score %.2f  x %3.0f..%3.0f  y %3.0f..%3.0f px\n",
                           o.cls, class_name(o.cls), o.score, o.box.xmin * kFrameW,
                           o.box.xmax * kFrameW, o.box.ymin * kFrameH, o.box.ymax * kFrameH);
                }
                rc = od.object_num == 3 ? 0 : 1;
            }
            kora_proc_task(KORA_TASK_UNLOAD, &load);
        }
        kora_ctx_deinit();
    }
    if (npusim_leak_report() != 0) rc = 1;  // everything went back to the platform
    if (!root.empty() && remove_tree(root) != 0) rc = 1;
    printf("kora_demo: %s\n", rc == 0 ? "done" : "failed");
    return rc;
}
