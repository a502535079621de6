// Simulated networks: the call sequence of the network runtime, constant and
// kernel models, the processing id limit and the checks of every parameter.
#include <math.h>
#include <string.h>

#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "npusim.h"
#include "platform/npu/npusim_capture.h"
#include "support/temp_dir.h"
#include "tools/demo/npu_session.h"

namespace {

using test_support::TempDir;

// Drives the simulated accelerator through its public calls and compares return codes, output
// values and logged lines with fixed expectations. The fixture initialises the platform before a
// test; afterwards it shuts the platform down and checks that no simulator memory is still held,
// so a test has to unload its networks and free its buffers. Its builders write small model files
// into a temporary directory, which tests load with npu_net_load, run on a generated frame and
// read back. Platform state outlives a network object, so a test that calls vendor_ai_uninit must
// initialise again before it ends, or TearDown fails.
class Network : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_EQ(npu_platform_init(), 0);
    }
    void TearDown() override {
        // Injected failures are dropped first, so that one a test did not use up cannot disturb
        // the uninit checked next.
        npusim_clear_failures();
        EXPECT_EQ(vendor_ai_uninit(), 0);
        NPUSIM_MEM_HELD held;
        npusim_mem_held(&held);
        EXPECT_EQ(held.blocks + held.allocs + held.mapped, 0u) << "test left memory held";
    }
    // A model of 8x4 input with an int8 and an int16 constant layer.
    std::string constant_model() {
        std::string file = dir.file("const.bin");
        // Each layer lists width, height, channels, batch, element kind, shift and data. The
        // products match the vectors: 4*2*1*1 = 8 int8 values and 3*1*2*1 = 6 int16 values, so a
        // changed shape needs a changed vector as well.
        NPUSIM_LAYER_SPEC layers[] = {
            {4, 2, 1, 1, VENDOR_AI_ELEM_INT8, 3, i8.data()},
            {3, 1, 2, 1, VENDOR_AI_ELEM_INT16, -2, i16.data()},
        };
        NPUSIM_MODEL_SPEC spec{8, 4, nullptr, 2, layers, 0};
        EXPECT_EQ(npusim_model_write(file.c_str(), &spec), NPUSIM_OK);
        return file;
    }
    // Null data pointers together with a kernel name make a model whose outputs are computed at
    // run time. The file is named after the kernel, so two kernels in one test do not overwrite
    // each other's model.
    std::string kernel_model(const char *kernel, uint32_t w = 8, uint32_t h = 4) {
        std::string file = dir.file(std::string(kernel) + ".bin");
        NPUSIM_LAYER_SPEC layers[] = {
            {6, 1, 1, 1, VENDOR_AI_ELEM_INT8, 2, nullptr},
            {2, 2, 1, 1, VENDOR_AI_ELEM_INT16, 8, nullptr},
        };
        NPUSIM_MODEL_SPEC spec{w, h, kernel, 2, layers, 0};
        EXPECT_EQ(npusim_model_write(file.c_str(), &spec), NPUSIM_OK);
        return file;
    }
    // An NV12 frame takes w*h*3/2 bytes, 48 for 8x4. Byte i is seed + 7*i modulo 256, so
    // neighbouring bytes differ, and two seeds that differ modulo 256 give frames that differ in
    // every byte.
    static std::vector<uint8_t> frame(uint32_t w, uint32_t h, uint8_t seed) {
        std::vector<uint8_t> f(w * h * 3 / 2);
        for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
        return f;
    }
    TempDir dir;
    // Holds both int8 extremes and values around zero, so a lost sign or a wrong scale shows up in
    // the converted floats.
    std::vector<int8_t> i8{0, 1, -1, 8, -128, 127, 100, -3};
    std::vector<int16_t> i16{0, 1, -1, 32767, -32768, 1234};
};

TEST_F(Network, ConstantOutputsComeBackThroughTheLayerRecordsAndConverters) {
    NpuNet n;
    ASSERT_EQ(npu_net_load(5, constant_model().c_str(), &n), 0);
    EXPECT_EQ(n.info.out_layer_num, 2u);
    EXPECT_EQ(n.info.in_width, 8u);
    EXPECT_EQ(n.info.in_height, 4u);
    auto f = frame(8, 4, 1);
    ASSERT_EQ(npu_net_run(&n, f.data(), static_cast<uint32_t>(f.size())), 0);

    struct Want {
        uint32_t kind;
        int shift;
        uint32_t w, h, c, elem;
    } want[] = {{0x108, 3, 4, 2, 1, 1}, {0x110, -2, 3, 1, 2, 2}};
    for (size_t i = 0; i < 2; ++i) {
        const VENDOR_AI_BUF &b = n.outs[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(b.sign, VENDOR_AI_BUF_SIGN);
        EXPECT_EQ((b.fmt >> 16) & 0x1FF, want[i].kind);
        EXPECT_EQ(static_cast<int8_t>(b.fmt & 0xFF), want[i].shift);
        EXPECT_EQ(b.width, want[i].w);
        EXPECT_EQ(b.height, want[i].h);
        EXPECT_EQ(b.channels, want[i].c);
        EXPECT_EQ(b.batch, 1u);
        EXPECT_EQ(b.size, want[i].w * want[i].h * want[i].c * want[i].elem);
        EXPECT_EQ(b.line_ofs, want[i].w * want[i].elem);
        // The layer lies inside the work buffer, with matching addresses.
        EXPECT_GE(b.pa, n.work.pa);
        EXPECT_LE(b.pa + b.size, n.work.pa + n.work.size);
        EXPECT_EQ(b.va - n.work.va, b.pa - n.work.pa);
        EXPECT_EQ(static_cast<uint32_t>(n.paths[i]) & 0xFFFF, i);
    }
    EXPECT_EQ(memcmp(reinterpret_cast<void *>(static_cast<uintptr_t>(n.outs[0].va)), i8.data(),
                     i8.size()),
              0);
    EXPECT_EQ(
        memcmp(reinterpret_cast<void *>(static_cast<uintptr_t>(n.outs[1].va)), i16.data(), 12), 0);

    std::vector<float> v;
    ASSERT_EQ(npu_net_output(n, 0, &v), 0);
    ASSERT_EQ(v.size(), 8u);
    const float want8[] = {0, 0.125f, -0.125f, 1, -16, 15.875f, 12.5f, -0.375f};
    for (size_t k = 0; k < 8; ++k) EXPECT_EQ(v[k], want8[k]) << k;
    ASSERT_EQ(npu_net_output(n, 1, &v), 0);
    const float want16[] = {0, 4, -4, 131068, -131072, 4936};
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(v[k], want16[k]) << k;
    EXPECT_EQ(npu_net_unload(&n), 0);
}

// Carries data both ways between a test and record_kernel: bytes and frame hold the latest input,
// while out and result decide what the kernel writes and returns.
struct Seen {
    std::vector<uint8_t> bytes;
    NPUSIM_FRAME frame{};
    std::vector<std::vector<float>> out;  // what the kernel writes
    int result = 0;
};

int record_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *user) {
    auto *s = static_cast<Seen *>(user);
    s->frame = *in;
    s->bytes.assign(in->data, in->data + in->size);
    for (uint32_t i = 0; i < out_num && i < s->out.size(); ++i)
        for (uint32_t k = 0; k < out[i].count && k < s->out[i].size(); ++k)
            out[i].data[k] = s->out[i][k];
    return s->result;
}

TEST_F(Network, KernelSeesTheFrameItWasGivenAndItsOutputsAreQuantised) {
    Seen seen;
    // Chosen to hit the edges of quantising: a tie, overflow on both sides, NaN and a value that
    // rounds to zero. The first list fills the int8 layer with shift 2, the second the int16 layer
    // with shift 8.
    seen.out = {{1.26f, -0.625f, 1000.0f, -1000.0f, NAN, 0.124f}, {0.5f, -200.0f, 127.99f, 3e9f}};
    ASSERT_EQ(npusim_register_kernel("record", record_kernel, &seen), NPUSIM_OK);
    NpuNet n;
    ASSERT_EQ(npu_net_load(0, kernel_model("record").c_str(), &n), 0);
    // The second seed proves that a later run delivers its own frame and not the one before it.
    for (uint8_t seed : {3, 200}) {
        auto f = frame(8, 4, seed);
        ASSERT_EQ(npu_net_run(&n, f.data(), static_cast<uint32_t>(f.size())), 0);
        EXPECT_EQ(seen.bytes, f) << "seed " << int(seed);
    }
    EXPECT_EQ(seen.frame.width, 8u);
    EXPECT_EQ(seen.frame.height, 4u);
    EXPECT_EQ(seen.frame.line_ofs, 8u);
    EXPECT_EQ(seen.frame.fmt, VENDOR_AI_BUF_FMT_NV12);

    std::vector<float> v;
    ASSERT_EQ(npu_net_output(n, 0, &v), 0);
    // shift 2: quarters, rounded half away from zero, saturated to int8.
    const std::vector<float> want0 = {1.25f, -0.75f, 127 / 4.0f, -128 / 4.0f, 0.0f, 0.0f};
    EXPECT_EQ(v, want0);
    ASSERT_EQ(npu_net_output(n, 1, &v), 0);
    // Here the step is 1/256: 127.99 * 256 = 32765.44 becomes 32765, while -200 and 3e9 saturate
    // at -32768 and 32767.
    const std::vector<float> want1 = {0.5f, -128.0f, 32765 / 256.0f, 32767 / 256.0f};
    EXPECT_EQ(v, want1);

    // A failing kernel fails the run, and the network stays usable.
    seen.result = 9;
    NpuCapture cap;
    auto f = frame(8, 4, 0);
    // The caller gets the runtime's own kernel error, not the 9 the kernel returned.
    EXPECT_EQ(npu_net_run(&n, f.data(), static_cast<uint32_t>(f.size())), VENDOR_AI_ERR_KERNEL);
    EXPECT_EQ(cap.lines().size(), 1u);
    seen.result = 0;
    EXPECT_EQ(npu_net_run(&n, f.data(), static_cast<uint32_t>(f.size())), 0);
    EXPECT_EQ(npu_net_unload(&n), 0);
    // The registration refers to the local seen, so it has to go before seen does.
    npusim_register_kernel("record", nullptr, nullptr);
}

// The last argument of npu_net_run, false here, leaves out the flush. The run still succeeds, but
// the kernel sees the bytes of the previous frame, which is how a forgotten flush shows itself.
TEST_F(Network, AnInputWrittenButNotFlushedReachesTheAcceleratorStale) {
    Seen seen;
    ASSERT_EQ(npusim_register_kernel("stale", record_kernel, &seen), NPUSIM_OK);
    NpuNet n;
    ASSERT_EQ(npu_net_load(0, kernel_model("stale").c_str(), &n), 0);
    auto first = frame(8, 4, 1), second = frame(8, 4, 99);
    ASSERT_EQ(npu_net_run(&n, first.data(), static_cast<uint32_t>(first.size())), 0);
    ASSERT_EQ(npu_net_run(&n, second.data(), static_cast<uint32_t>(second.size()), false), 0);
    EXPECT_EQ(seen.bytes, first);
    EXPECT_EQ(npu_net_unload(&n), 0);
    npusim_register_kernel("stale", nullptr, nullptr);
}

TEST_F(Network, TheThirtyThirdOpenNetworkIsRefused) {
    std::string file = constant_model();
    std::vector<NpuNet> nets(VENDOR_AI_MAX_NETS);
    for (uint32_t i = 0; i < VENDOR_AI_MAX_NETS; ++i)
        ASSERT_EQ(npu_net_load(i, file.c_str(), &nets[i]), 0) << i;
    EXPECT_EQ(npusim_nets_open(), 32u);
    {
        NpuCapture cap;
        NpuNet extra;
        EXPECT_EQ(npu_net_load(VENDOR_AI_MAX_NETS, file.c_str(), &extra), VENDOR_AI_ERR_PROC_ID);
        ASSERT_EQ(cap.lines().size(), 1u);
        EXPECT_NE(cap.lines()[0].line.find("only 32 networks"), std::string::npos)
            << cap.lines()[0].line;
        // An id in use takes no second model either.
        EXPECT_EQ(vendor_ai_net_set(7, VENDOR_AI_NET_PARAM_CFG_MODEL, &nets[7].model),
                  VENDOR_AI_ERR_STATE);
    }
    EXPECT_EQ(npu_net_unload(&nets[7]), 0);
    EXPECT_EQ(npusim_nets_open(), 31u);
    NpuNet again;
    EXPECT_EQ(npu_net_load(7, file.c_str(), &again), 0);
    EXPECT_EQ(npu_net_unload(&again), 0);
    for (uint32_t i = 0; i < VENDOR_AI_MAX_NETS; ++i) EXPECT_EQ(npu_net_unload(&nets[i]), 0);
    EXPECT_EQ(npusim_nets_open(), 0u);
}

// Writes one element of layer 1 and keeps no state, so several threads can run it at once. The sum
// of 48 bytes is at most 48*255 = 12240; divided by 256 and stored with shift 8, the raw int16 is
// the sum itself and nothing is lost.
int sum_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t, void *) {
    double sum = 0;
    for (uint32_t i = 0; i < in->size; ++i) sum += in->data[i];
    out[1].data[0] = static_cast<float>(sum / 256);
    return 0;
}

// Each thread owns the processing id t and feeds seeds t*50 to t*50+49, so no two runs use the
// same frame and an input or output taken from another network would be likely to give a wrong
// sum.
TEST_F(Network, NetworksOnSeveralThreadsKeepTheirOwnInputsAndOutputs) {
    ASSERT_EQ(npusim_register_kernel("sum", sum_kernel, nullptr), NPUSIM_OK);
    std::string file = kernel_model("sum");
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t)
        threads.emplace_back([&file, t] {
            NpuNet n;
            ASSERT_EQ(npu_net_load(t, file.c_str(), &n), 0);
            for (int run = 0; run < 50; ++run) {
                auto f = frame(8, 4, static_cast<uint8_t>(t * 50 + run));
                double sum = 0;
                for (uint8_t b : f) sum += b;
                ASSERT_EQ(npu_net_run(&n, f.data(), static_cast<uint32_t>(f.size())), 0);
                std::vector<float> v;
                ASSERT_EQ(npu_net_output(n, 1, &v), 0);
                // int16 with shift 8: sum / 256 to the nearest 1/256.
                ASSERT_EQ(v[0], std::round(sum) / 256) << "thread " << t << " run " << run;
            }
            EXPECT_EQ(npu_net_unload(&n), 0);
        });
    for (auto &th : threads) th.join();
    // The kernel may go only after the join, because the threads run it until then.
    npusim_register_kernel("sum", nullptr, nullptr);
}

TEST_F(Network, EveryParameterIsChecked) {
    NpuNet n;
    ASSERT_EQ(npu_net_load(1, constant_model().c_str(), &n), 0);
    auto in_record = [&] {
        VENDOR_AI_BUF in{};
        in.sign = VENDOR_AI_BUF_SIGN;
        in.fmt = VENDOR_AI_BUF_FMT_NV12;
        in.width = 8;
        in.height = 4;
        in.channels = 2;
        in.line_ofs = 8;
        in.size = 48;
        return in;
    };
    uint32_t in_pa;
    void *in_va;
    ASSERT_EQ(hd_common_mem_alloc("in", &in_pa, &in_va, 48, 0), 0);
    static uint8_t host[64];
    struct Case {
        const char *what;
        int expected;
        std::function<int()> run;
    };
    const std::vector<Case> cases = {
        {"configuration after init", VENDOR_AI_ERR_STATE,
         [] { return vendor_ai_cfg_set(VENDOR_AI_CFG_ENGINE, host); }},
        {"second init", VENDOR_AI_ERR_STATE, [] { return vendor_ai_init(); }},
        {"job options after open", VENDOR_AI_ERR_STATE,
         [&] {
             VENDOR_AI_NET_CFG_JOB_OPT o{1, 0, 255};
             return vendor_ai_net_set(1, VENDOR_AI_NET_PARAM_CFG_JOB_OPT, &o);
         }},
        {"unknown parameter", VENDOR_AI_ERR_PARAM_ID,
         [&] { return vendor_ai_net_set(1, 99, host); }},
        {"information cannot be set", VENDOR_AI_ERR_PARAM_ID,
         [&] { return vendor_ai_net_set(1, VENDOR_AI_NET_PARAM_INFO, host); }},
        {"second input layer", VENDOR_AI_ERR_PARAM_ID,
         [&] { return vendor_ai_net_set(1, VENDOR_AI_NET_PARAM_IN(1), host); }},
        {"output layer that does not exist", VENDOR_AI_ERR_PARAM_ID,
         [&] {
             VENDOR_AI_BUF b;
             return vendor_ai_net_get(1, VENDOR_AI_NET_PARAM_OUT(2), &b);
         }},
        {"null value", VENDOR_AI_ERR_ARG,
         [&] { return vendor_ai_net_get(1, VENDOR_AI_NET_PARAM_INFO, nullptr); }},
        {"work buffer after start", VENDOR_AI_ERR_STATE,
         [&] { return vendor_ai_net_set(1, VENDOR_AI_NET_PARAM_CFG_WORKBUF, &n.work); }},
        {"proc without input", VENDOR_AI_ERR_STATE, [&] { return vendor_ai_net_proc(1); }},
        {"proc on a free id", VENDOR_AI_ERR_STATE, [&] { return vendor_ai_net_proc(2); }},
        {"close while started", VENDOR_AI_ERR_STATE, [&] { return vendor_ai_net_close(1); }},
        {"input with a bad signature", VENDOR_AI_ERR_VALUE,
         [&] {
             auto in = in_record();
             in.sign = 0;
             in.pa = in_pa, in.va = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in_va));
             return vendor_ai_net_set(1, VENDOR_AI_NET_PARAM_IN(0), &in);
         }},
        {"input of another geometry", VENDOR_AI_ERR_INPUT,
         [&] {
             auto in = in_record();
             in.width = 6, in.line_ofs = 6, in.size = 36;
             in.pa = in_pa, in.va = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in_va));
             return vendor_ai_net_set(1, VENDOR_AI_NET_PARAM_IN(0), &in);
         }},
        {"input in another format", VENDOR_AI_ERR_INPUT,
         [&] {
             auto in = in_record();
             in.fmt = 0x12345678;
             in.pa = in_pa, in.va = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in_va));
             return vendor_ai_net_set(1, VENDOR_AI_NET_PARAM_IN(0), &in);
         }},
        {"input smaller than the network reads", VENDOR_AI_ERR_INPUT,
         [&] {
             auto in = in_record();
             in.size = 47;
             in.pa = in_pa, in.va = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in_va));
             return vendor_ai_net_set(1, VENDOR_AI_NET_PARAM_IN(0), &in);
         }},
        {"input whose pa does not match its va", VENDOR_AI_ERR_MEM,
         [&] {
             auto in = in_record();
             in.pa = in_pa, in.va = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in_va)) + 16;
             return vendor_ai_net_set(1, VENDOR_AI_NET_PARAM_IN(0), &in);
         }},
        {"input larger than its allocation", VENDOR_AI_ERR_MEM,
         [&] {
             auto in = in_record();
             in.size = 64;
             in.pa = in_pa, in.va = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(in_va));
             return vendor_ai_net_set(1, VENDOR_AI_NET_PARAM_IN(0), &in);
         }},
        {"input in ordinary memory", VENDOR_AI_ERR_MEM,
         [&] {
             auto in = in_record();
             in.pa = 0x12345000u, in.va = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host));
             return vendor_ai_net_set(1, VENDOR_AI_NET_PARAM_IN(0), &in);
         }},
        {"processing id 32", VENDOR_AI_ERR_PROC_ID, [&] { return vendor_ai_net_open(32); }},
    };
    for (const auto &c : cases) {
        NpuCapture cap;
        EXPECT_EQ(c.run(), c.expected) << c.what;
        EXPECT_EQ(cap.lines().size(), 1u) << c.what;
    }
    EXPECT_EQ(hd_common_mem_free(in_pa, in_va), 0);
    EXPECT_EQ(npu_net_unload(&n), 0);
}

// Walks one id by hand through options, model, open, work buffer and start, with a refused value
// or a call made too early before the accepted one. The memory of the first load is reused
// throughout.
TEST_F(Network, OptionsConfigurationAndWorkBufferValuesAreChecked) {
    std::string file = constant_model();
    NpuNet n;
    ASSERT_EQ(npu_net_load(3, file.c_str(), &n), 0);
    VENDOR_AI_MEM model = n.model;
    ASSERT_EQ(vendor_ai_net_stop(3), 0);
    ASSERT_EQ(vendor_ai_net_close(3), 0);
    // The network was stopped and closed behind the back of npu_net, so its flags are brought into
    // line with that.
    n.started = n.configured = false;
    struct Case {
        const char *what;
        uint32_t param;
        // The option record as consecutive 32-bit words: method, wait and priority for a job,
        // method and region for a buffer.
        std::vector<int32_t> value;
        int expected;
    };
    const std::vector<Case> cases = {
        {"job method 2", VENDOR_AI_NET_PARAM_CFG_JOB_OPT, {2, 0, 255}, VENDOR_AI_ERR_VALUE},
        {"job wait -2", VENDOR_AI_NET_PARAM_CFG_JOB_OPT, {1, -2, 255}, VENDOR_AI_ERR_VALUE},
        {"job priority 256", VENDOR_AI_NET_PARAM_CFG_JOB_OPT, {1, 0, 256}, VENDOR_AI_ERR_VALUE},
        {"job as used", VENDOR_AI_NET_PARAM_CFG_JOB_OPT, {1, 0, 255}, 0},
        {"buffer method 4", VENDOR_AI_NET_PARAM_CFG_BUF_OPT, {4, 0}, VENDOR_AI_ERR_VALUE},
        {"buffer region 1", VENDOR_AI_NET_PARAM_CFG_BUF_OPT, {3, 1}, VENDOR_AI_ERR_VALUE},
        {"buffer as used", VENDOR_AI_NET_PARAM_CFG_BUF_OPT, {3, 0}, 0},
    };
    for (const auto &c : cases) {
        std::vector<int32_t> v = c.value;
        EXPECT_EQ(vendor_ai_net_set(3, c.param, v.data()), c.expected) << c.what;
    }
    // A model that is not one, and a model record whose addresses disagree.
    {
        NpuCapture cap;
        uint8_t *bytes = reinterpret_cast<uint8_t *>(model.va);
        // One flipped bit without a new seal breaks the checksum; the same XOR further down puts
        // the byte back, so the model is accepted later.
        bytes[40] ^= 1;
        EXPECT_EQ(vendor_ai_net_set(3, VENDOR_AI_NET_PARAM_CFG_MODEL, &model), VENDOR_AI_ERR_MODEL);
        EXPECT_TRUE(cap.has("checksum")) << cap.lines().at(0).line;
        bytes[40] ^= 1;
        VENDOR_AI_MEM wrong = model;
        // Only pa moves, so the record no longer names one block of memory.
        wrong.pa += 4096;
        EXPECT_EQ(vendor_ai_net_set(3, VENDOR_AI_NET_PARAM_CFG_MODEL, &wrong), VENDOR_AI_ERR_MEM);
        EXPECT_EQ(cap.lines().size(), 2u);
    }
    // Work buffer: the size the network states, not less.
    ASSERT_EQ(vendor_ai_net_set(3, VENDOR_AI_NET_PARAM_CFG_MODEL, &model), 0);
    // Starting needs an opened network first and then a work buffer; the two error codes tell
    // which step is still to be done.
    EXPECT_EQ(vendor_ai_net_start(3), VENDOR_AI_ERR_STATE);
    ASSERT_EQ(vendor_ai_net_open(3), 0);
    EXPECT_EQ(vendor_ai_net_start(3), VENDOR_AI_ERR_WORKBUF);
    VENDOR_AI_MEM need{};
    ASSERT_EQ(vendor_ai_net_get(3, VENDOR_AI_NET_PARAM_CFG_WORKBUF, &need), 0);
    VENDOR_AI_MEM small = n.work;
    // One byte below the stated need is the largest size that must be refused.
    small.size = need.size - 1;
    EXPECT_EQ(vendor_ai_net_set(3, VENDOR_AI_NET_PARAM_CFG_WORKBUF, &small), VENDOR_AI_ERR_WORKBUF);
    VENDOR_AI_BUF b;
    // Layer records hold addresses inside the work buffer, so they cannot be given before one is
    // set.
    EXPECT_EQ(vendor_ai_net_get(3, VENDOR_AI_NET_PARAM_OUT(0), &b), VENDOR_AI_ERR_WORKBUF);
    EXPECT_EQ(vendor_ai_net_set(3, VENDOR_AI_NET_PARAM_CFG_WORKBUF, &n.work), 0);
    ASSERT_EQ(vendor_ai_net_start(3), 0);
    // The network is running again, and the flags must say so for npu_net_run and the unload at
    // the end.
    n.configured = n.started = true;
    // The work buffer freed under a started network is noticed at the next run.
    ASSERT_EQ(hd_common_mem_free(n.work.pa, reinterpret_cast<void *>(n.work.va)), 0);
    // The block is already freed; clearing the record keeps npu_net_unload from freeing it again.
    n.work = VENDOR_AI_MEM{};
    auto f = frame(8, 4, 0);
    EXPECT_EQ(npu_net_run(&n, f.data(), static_cast<uint32_t>(f.size())), VENDOR_AI_ERR_MEM);
    EXPECT_EQ(npu_net_unload(&n), 0);
}

TEST_F(Network, ConfigurationIsCheckedAndNeededBeforeInit) {
    // SetUp has already initialised the platform, so the test must first go back to the state
    // without an engine.
    ASSERT_EQ(vendor_ai_uninit(), 0);
    EXPECT_EQ(vendor_ai_init(), VENDOR_AI_ERR_STATE) << "no engine configured";
    int other = 0;
    EXPECT_EQ(vendor_ai_cfg_set(VENDOR_AI_CFG_ENGINE, &other), VENDOR_AI_ERR_VALUE);
    uint32_t schedule = 7;
    EXPECT_EQ(vendor_ai_cfg_set(VENDOR_AI_CFG_SCHEDULE, &schedule), VENDOR_AI_ERR_VALUE);
    EXPECT_EQ(vendor_ai_cfg_set(2, &schedule), VENDOR_AI_ERR_PARAM_ID);
    EXPECT_EQ(vendor_ai_net_open(0), VENDOR_AI_ERR_STATE) << "not initialised";
    EXPECT_EQ(vendor_ai_uninit(), VENDOR_AI_ERR_STATE);
    ASSERT_EQ(npu_platform_init(), 0);
}

// The model file itself is valid; the missing kernel is what stops the load. The failed load must
// close the id, and TearDown checks that its memory is gone too.
TEST_F(Network, KernelMustBeRegisteredWhenTheNetworkOpens) {
    NpuCapture cap;
    NpuNet n;
    EXPECT_EQ(npu_net_load(0, kernel_model("nobody").c_str(), &n), VENDOR_AI_ERR_KERNEL);
    EXPECT_TRUE(cap.has("kernel \"nobody\" is not registered"));
    EXPECT_EQ(npusim_nets_open(), 0u);
}

TEST_F(Network, UninitClosesWhatIsLeftOpen) {
    NpuNet n;
    ASSERT_EQ(npu_net_load(4, constant_model().c_str(), &n), 0);
    {
        NpuCapture cap;
        ASSERT_EQ(vendor_ai_uninit(), 0);
        EXPECT_TRUE(cap.has("proc_id 4 was left started; closed"));
    }
    EXPECT_EQ(npusim_nets_open(), 0u);
    // Uninit has closed the network already, so with both flags cleared the unload only has to
    // give back the memory.
    n.configured = n.started = false;
    EXPECT_EQ(npu_net_unload(&n), 0);
    ASSERT_EQ(npu_platform_init(), 0);
}

TEST_F(Network, InjectedFailuresHitTheNamedParameter) {
    // The failure is tied to reading output layer 1, so the load gets through its earlier steps
    // and has to undo them. The code -77 must come back unchanged, and the second load shows that
    // the failure is used up.
    ASSERT_EQ(npusim_inject_failure(NPUSIM_CALL_NET_GET, VENDOR_AI_NET_PARAM_OUT(1), 0, -77), 0);
    NpuNet n;
    EXPECT_EQ(npu_net_load(0, constant_model().c_str(), &n), -77);
    EXPECT_EQ(npusim_nets_open(), 0u);
    EXPECT_EQ(npu_net_load(0, constant_model().c_str(), &n), 0);
    EXPECT_EQ(npu_net_unload(&n), 0);
}

// Returns at most 65536 bytes, and an empty vector when the file cannot be opened, which the size
// assertion of the caller then reports.
std::vector<uint8_t> read_all(const std::string &file) {
    FILE *f = fopen(file.c_str(), "rb");
    std::vector<uint8_t> bytes(1 << 16);
    bytes.resize(f ? fread(bytes.data(), 1, bytes.size(), f) : 0);
    if (f) fclose(f);
    return bytes;
}

// Stores v with the lowest byte first, whatever the host order: put32(b, 8, 2) writes 2, 0, 0, 0
// to bytes 8 to 11. The vector must already reach at + 4.
void put32(std::vector<uint8_t> *b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST_F(Network, EveryFieldOfAModelFileIsChecked) {
    const std::vector<uint8_t> good = read_all(constant_model());
    ASSERT_GT(good.size(), 96u + 2 * 48);
    const size_t l0 = 96, l1 = 96 + 48;  // layer records
    struct Case {
        const char *reason;
        std::function<void(std::vector<uint8_t> *)> edit;
        bool seal;
    };
    const std::vector<Case> cases = {
        {"checksum mismatch", [](std::vector<uint8_t> *b) { (*b)[200] ^= 1; }, false},
        {"magic", [](std::vector<uint8_t> *b) { (*b)[0] = 'X'; }, true},
        {"container version", [](std::vector<uint8_t> *b) { put32(b, 8, 2); }, true},
        {"beyond the",
         [](std::vector<uint8_t> *b) { put32(b, 16, static_cast<uint32_t>(b->size() + 1)); },
         false},
        {"input geometry", [](std::vector<uint8_t> *b) { put32(b, 24, 7); }, true},
        {"input geometry", [](std::vector<uint8_t> *b) { put32(b, 28, 0); }, true},
        {"not NV12", [](std::vector<uint8_t> *b) { put32(b, 32, 0x12345678); }, true},
        {"work size", [](std::vector<uint8_t> *b) { put32(b, 40, 0); }, true},
        {"output layer count", [](std::vector<uint8_t> *b) { put32(b, 44, 33); }, true},
        {"unknown flags", [](std::vector<uint8_t> *b) { put32(b, 48, 2); }, true},
        {"bad kernel name", [](std::vector<uint8_t> *b) { put32(b, 48, 1); }, true},
        {"kernel name in a constant model", [](std::vector<uint8_t> *b) { (*b)[56] = 'k'; }, true},
        {"bad data offset", [](std::vector<uint8_t> *b) { put32(b, 92, 100); }, true},
        {"zero dimension", [=](std::vector<uint8_t> *b) { put32(b, l0 + 8, 0); }, true},
        {"too many elements", [=](std::vector<uint8_t> *b) { put32(b, l0 + 4, 1u << 30); }, true},
        {"element kind", [=](std::vector<uint8_t> *b) { put32(b, l1 + 16, 0x120); }, true},
        {"shift out of range",
         [=](std::vector<uint8_t> *b) { put32(b, l1 + 20, static_cast<uint32_t>(-32)); }, true},
        {"size does not match", [=](std::vector<uint8_t> *b) { put32(b, l0 + 28, 9); }, true},
        {"not inside the work buffer", [=](std::vector<uint8_t> *b) { put32(b, l1 + 24, 4096); },
         true},
        {"overlaps another layer", [=](std::vector<uint8_t> *b) { put32(b, l1 + 24, 0); }, true},
        {"constant tensor outside the file", [=](std::vector<uint8_t> *b) { put32(b, l1 + 32, 8); },
         true},
        {"reserved fields", [=](std::vector<uint8_t> *b) { put32(b, l0 + 40, 1); }, true},
        {"shorter than a model header", [](std::vector<uint8_t> *b) { b->resize(60); }, false},
    };
    uint32_t pa;
    void *va;
    ASSERT_EQ(hd_common_mem_alloc("model", &pa, &va, static_cast<uint32_t>(good.size()), 0), 0);
    for (const auto &c : cases) {
        std::vector<uint8_t> bytes = good;
        c.edit(&bytes);
        if (c.seal) {
            ASSERT_EQ(npusim_model_seal(bytes.data(), bytes.size()), 0) << c.reason;
        }
        memcpy(va, bytes.data(), bytes.size());
        VENDOR_AI_MEM m{pa, reinterpret_cast<uintptr_t>(va), static_cast<uint32_t>(bytes.size())};
        NpuCapture cap;
        EXPECT_EQ(vendor_ai_net_set(0, VENDOR_AI_NET_PARAM_CFG_MODEL, &m), VENDOR_AI_ERR_MODEL)
            << c.reason;
        ASSERT_EQ(cap.lines().size(), 1u) << c.reason;
        EXPECT_NE(cap.lines()[0].line.find(c.reason), std::string::npos) << cap.lines()[0].line;
    }
    memcpy(va, good.data(), good.size());
    VENDOR_AI_MEM m{pa, reinterpret_cast<uintptr_t>(va), static_cast<uint32_t>(good.size())};
    EXPECT_EQ(vendor_ai_net_set(0, VENDOR_AI_NET_PARAM_CFG_MODEL, &m), 0);
    EXPECT_EQ(vendor_ai_net_close(0), 0);
    EXPECT_EQ(hd_common_mem_free(pa, va), 0);
}

TEST(ModelWriter, RefusesDescriptionsTheSimulatorCouldNotRun) {
    TempDir dir;
    int8_t data[16] = {};
    struct Case {
        const char *what;
        uint32_t w, h;
        NPUSIM_LAYER_SPEC layer;
        const char *kernel;
    } cases[] = {
        {"odd input", 7, 4, {4, 1, 1, 1, VENDOR_AI_ELEM_INT8, 0, data}, nullptr},
        {"no input", 0, 0, {4, 1, 1, 1, VENDOR_AI_ELEM_INT8, 0, data}, nullptr},
        {"32-bit elements", 8, 4, {4, 1, 1, 1, 0x120, 0, data}, nullptr},
        {"shift 40", 8, 4, {4, 1, 1, 1, VENDOR_AI_ELEM_INT8, 40, data}, nullptr},
        {"zero dimension", 8, 4, {4, 0, 1, 1, VENDOR_AI_ELEM_INT8, 0, data}, nullptr},
        {"constant without data", 8, 4, {4, 1, 1, 1, VENDOR_AI_ELEM_INT8, 0, nullptr}, nullptr},
        {"kernel name too long",
         8,
         4,
         {4, 1, 1, 1, VENDOR_AI_ELEM_INT8, 0, nullptr},
         "a_kernel_name_of_more_than_31_chars"},
        {"kernel name with a blank",
         8,
         4,
         {4, 1, 1, 1, VENDOR_AI_ELEM_INT8, 0, nullptr},
         "two words"},
    };
    for (const auto &c : cases) {
        NPUSIM_MODEL_SPEC spec{c.w, c.h, c.kernel, 1, &c.layer, 0};
        EXPECT_EQ(npusim_model_write(dir.file("m.bin").c_str(), &spec), NPUSIM_ERR_ARG) << c.what;
    }
    NPUSIM_LAYER_SPEC ok{4, 1, 1, 1, VENDOR_AI_ELEM_INT8, 0, data};
    NPUSIM_MODEL_SPEC small_work{8, 4, nullptr, 1, &ok, 3};
    EXPECT_EQ(npusim_model_write(dir.file("m.bin").c_str(), &small_work), NPUSIM_ERR_ARG);
    NPUSIM_MODEL_SPEC spec{8, 4, nullptr, 1, &ok, 0};
    EXPECT_EQ(npusim_model_write(dir.file("no/such/dir.bin").c_str(), &spec), NPUSIM_ERR_IO);
    EXPECT_EQ(npusim_model_write(dir.file("m.bin").c_str(), &spec), NPUSIM_OK);
}

}  // namespace
