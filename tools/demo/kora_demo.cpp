// The main job at this stage: makes two models with the model tool in a
// temporary directory (one with constant outputs, one computed by a kernel
// registered here), loads them into the accelerator through the platform
// calls, runs them on a generated NV12 frame and prints the decoded output
// layers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "npu_session.h"
#include "npusim.h"

namespace {

constexpr uint32_t kWidth = 64, kHeight = 32;

// Mean luma of the four quadrants (layer 0) and mean chroma U, V around 128
// scaled to -1..1 (layer 1).
int luma_stats(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *) {
    if (out_num != 2 || out[0].count != 4 || out[1].count != 2) return 1;
    const uint8_t *y = in->data;
    for (uint32_t qy = 0; qy < 2; ++qy)
        for (uint32_t qx = 0; qx < 2; ++qx) {
            double sum = 0;
            for (uint32_t r = qy * in->height / 2; r < (qy + 1) * in->height / 2; ++r)
                for (uint32_t c = qx * in->width / 2; c < (qx + 1) * in->width / 2; ++c) sum += y[r * in->line_ofs + c];
            out[0].data[qy * 2 + qx] = static_cast<float>(sum / (in->width / 2 * in->height / 2));
        }
    const uint8_t *uv = in->data + in->line_ofs * in->height;
    double u = 0, v = 0;
    for (uint32_t r = 0; r < in->height / 2; ++r)
        for (uint32_t c = 0; c < in->width / 2; ++c) {
            u += uv[r * in->line_ofs + 2 * c];
            v += uv[r * in->line_ofs + 2 * c + 1];
        }
    double n = in->width / 2 * in->height / 2;
    out[1].data[0] = static_cast<float>((u / n - 128) / 128);
    out[1].data[1] = static_cast<float>((v / n - 128) / 128);
    return 0;
}

std::vector<uint8_t> make_frame() {
    std::vector<uint8_t> f(kWidth * kHeight * 3 / 2);
    for (uint32_t r = 0; r < kHeight; ++r)
        for (uint32_t c = 0; c < kWidth; ++c) f[r * kWidth + c] = static_cast<uint8_t>(c * 4 + r);
    for (uint32_t r = 0; r < kHeight / 2; ++r)
        for (uint32_t c = 0; c < kWidth / 2; ++c) {
            f[kWidth * kHeight + r * kWidth + 2 * c] = 160;      // U
            f[kWidth * kHeight + r * kWidth + 2 * c + 1] = 96;   // V
        }
    return f;
}

const char *kind_name(uint32_t fmt) {
    switch (VENDOR_AI_BUF_FMT_KIND(fmt)) {
    case VENDOR_AI_ELEM_INT8: return "int8";
    case VENDOR_AI_ELEM_INT16: return "int16";
    default: return "?";
    }
}

int run_model(uint32_t proc_id, const std::string &file, const char *title, const std::vector<uint8_t> &frame) {
    NpuNet n;
    int r = npu_net_load(proc_id, file.c_str(), &n);
    if (r != 0) {
        fprintf(stderr, "kora_demo: loading %s failed (%d)\n", file.c_str(), r);
        return r;
    }
    printf("%s: %ux%u NV12 input, %u output layers, work buffer %u bytes\n", title, n.info.in_width,
           n.info.in_height, n.info.out_layer_num, n.work.size);
    r = npu_net_run(&n, frame.data(), static_cast<uint32_t>(frame.size()));
    for (size_t i = 0; r == 0 && i < n.outs.size(); ++i) {
        const VENDOR_AI_BUF &b = n.outs[i];
        std::vector<float> v;
        if ((r = npu_net_output(n, i, &v)) != 0) break;
        printf("  layer %zu (path %#x): %ux%ux%ux%u %s, shift %d:", i, static_cast<unsigned>(n.paths[i]), b.width,
               b.height, b.channels, b.batch, kind_name(b.fmt), VENDOR_AI_BUF_FMT_SHIFT(b.fmt));
        for (float x : v) printf(" %g", x);
        printf("\n");
    }
    if (r != 0) fprintf(stderr, "kora_demo: running %s failed (%d)\n", file.c_str(), r);
    int u = npu_net_unload(&n);
    return r != 0 ? r : u;
}

}  // namespace

int main() {
    const char *tmp = getenv("TMPDIR");
    std::string root = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/kora_demo_XXXXXX";
    if (!mkdtemp(&root[0])) {
        perror("kora_demo: mkdtemp");
        return 1;
    }
    // Constant model: an int8 layer with shift 4 and an int16 layer with shift -1.
    const int8_t scores[6] = {16, 8, -4, 127, -128, 1};
    const int16_t boxes[4] = {100, -250, 32767, 3};
    NPUSIM_LAYER_SPEC cl[] = {{3, 2, 1, 1, VENDOR_AI_ELEM_INT8, 4, scores}, {2, 2, 1, 1, VENDOR_AI_ELEM_INT16, -1, boxes}};
    NPUSIM_MODEL_SPEC constant{kWidth, kHeight, nullptr, 2, cl, 0};
    NPUSIM_LAYER_SPEC kl[] = {{2, 2, 1, 1, VENDOR_AI_ELEM_INT16, 4, nullptr}, {2, 1, 1, 1, VENDOR_AI_ELEM_INT8, 7, nullptr}};
    NPUSIM_MODEL_SPEC computed{kWidth, kHeight, "luma_stats", 2, kl, 0};
    NPUSIM_DESC_SPEC desc{};
    desc.input_width = kWidth;
    desc.input_height = kHeight;
    desc.version = 1.0;
    desc.quant = 8;
    desc.type = "MOVENET";
    int status = 1;
    if (npusim_model_install(root.c_str(), "/etc/plugins/fcls.bin", &constant, &desc) != 0 ||
        npusim_model_install(root.c_str(), "/etc/plugins/face_landmark.bin", &computed, &desc) != 0) {
        fprintf(stderr, "kora_demo: writing the models below %s failed\n", root.c_str());
    } else if (npusim_register_kernel("luma_stats", luma_stats, nullptr) != 0 || npu_platform_init() != 0) {
        fprintf(stderr, "kora_demo: starting the accelerator failed\n");
    } else {
        printf("models written below %s\n", root.c_str());
        std::vector<uint8_t> frame = make_frame();
        status = run_model(0, root + "/etc/plugins/fcls.bin", "constant model", frame) != 0 ||
                 run_model(1, root + "/etc/plugins/face_landmark.bin", "kernel model \"luma_stats\"", frame) != 0;
        if (vendor_ai_uninit() != 0) status = 1;
        if (npusim_leak_report() != 0) status = 1;
    }
    std::string rm = "rm -rf '" + root + "'";
    if (system(rm.c_str()) != 0) status = 1;
    printf("kora_demo: %s\n", status == 0 ? "done" : "failed");
    return status;
}
