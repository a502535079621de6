// Network registry and accelerator runtime on the stand-in: descriptors,
// loading, the shared input buffer, forward passes and clean-up.  The test
// thread plays the engine's worker.
#include <gtest/gtest.h>
#include <string.h>

#include <numeric>
#include <string>
#include <vector>

#include "kora/core/kora.h"
#include "kora/network/net_table.h"
#include "kora/network/model_fixture.h"
#include "support/msg_capture.h"

namespace {

constexpr unsigned kFas = kora::net::kAntiSpoof;       // "/etc/plugins/fas.bin"
constexpr unsigned kFr = kora::net::kFaceRecognition;  // "/etc/plugins/face_recognition.bin"
const char *const kFasPath = kora::net::model_path(kFas);
const char *const kFrPath = kora::net::model_path(kFr);

// True if a captured text starts with prefix. It serves messages that end in a varying part, such
// as a printed pointer, and it ignores the message level.
bool has_prefix(const MsgCapture &cap, const std::string &prefix) {
    for (const auto &t : cap.texts())
        if (t.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// Brackets a test with a memory and open-network balance. SetUp records what is held and starts
// the registry; TearDown stops it and expects the same block and allocation counts and no open
// network, so a test that leaks fails even if its own checks pass.
class Runtime : public ::testing::Test {
protected:
    void SetUp() override {
        npusim_clear_failures();
        // Taken before network_ctx_init, so whatever the registry allocates for itself has to be
        // returned by network_ctx_deinit as well.
        base_ = mem_held();
        ASSERT_EQ(network_ctx_init(), 0);
    }
    void TearDown() override {
        network_ctx_deinit();
        npusim_clear_failures();
        NPUSIM_MEM_HELD now = mem_held();
        EXPECT_EQ(now.blocks, base_.blocks);
        EXPECT_EQ(now.allocs, base_.allocs);
        EXPECT_EQ(npusim_nets_open(), 0u);
    }
    // Constructed before SetUp and destroyed after TearDown, so the model root exists for as long
    // as the registry runs.
    ModelRoot root_;
    NPUSIM_MEM_HELD base_{};
};

// --- Descriptors ---

struct DescCase {
    const char *name;
    std::string json;
    std::vector<std::pair<std::string, int>> messages;  // text (or prefix ending in '*'), level
    bool described;
};

// Builds a complete YOLOV5 descriptor. The extra text lands inside the quotes of the type value,
// so "s_relu" gives the type "YOLOV5s_relu", while the parameter object keeps the plain key
// "yolov5".
std::string yolo5(const std::string &extra) {
    return R"({"input_width": 64, "input_height": 32, "type": "YOLOV5)" + extra +
           R"(", "yolov5": {"bottom_num": 1, "class_num": 2, "nms_threshold": 0.5,
                "confindence_threshold": 0.25}})";
}

// Builds a descriptor with n labels and n ids. A nonzero bad_id replaces the last id:
// with_classes(3, 13) gives labels 0,1,2 and ids 0,1,13. With n = 0 both arrays are empty.
std::string with_classes(int n, int bad_id = 0) {
    std::string labels, ids;
    for (int k = 0; k < n; k++) {
        labels += (k ? "," : "") + std::to_string(k);
        // The ids wrap at 13, so with 14 classes the last id is 0 and still in range. That case
        // can then fail for its count alone, not for an invalid id.
        ids += (k ? "," : "") + std::to_string(k == n - 1 && bad_id ? bad_id : k % 13);
    }
    return R"({"input_width": 64, "input_height": 32, "class_labels": [)" + labels +
           R"(], "class_ids": [)" + ids + "]}";
}

TEST_F(Runtime, DescriptorCases) {
    ConstModel model(64, 32, 4, 1, 1);
    const DescCase cases[] = {
        {"missing width",
         R"({"input_height": 32})",
         {{"No input width in desc /etc/plugins/fas.bin.dsc.", 3},
          {"load desc for network 25 failed.", 3}},
         false},
        {"missing height",
         R"({"input_width": 64})",
         {{"No input height in desc /etc/plugins/fas.bin.dsc.", 3}},
         false},
        {"defaults",
         R"({"input_width": 64, "input_height": 32})",
         {{"No version in desc /etc/plugins/fas.bin.dsc.", 2},
          {"No quant in desc /etc/plugins/fas.bin.dsc.", 2},
          {"No type in desc /etc/plugins/fas.bin.dsc.", 1},
          {"No framework in desc /etc/plugins/fas.bin.dsc.", 1},
          {"No class label-id map in desc 0x*", 1},
          {"Desc /etc/plugins/fas.bin.dsc load success.", 1},
          {"Width: 64.", 1},
          {"quant 1.", 1}},
         true},
        {"lower-case type",
         R"({"input_width": 64, "input_height": 32, "type": "yolov5"})",
         {{"Unknown network type yolov5.", 1}},
         true},
        {"yolov5 prefix", yolo5("s_relu"), {{"yolo bottom_num: 1.", 1}, {"Type: 3.", 1}}, true},
        {"yolov6 without its object",
         R"({"input_width": 64, "input_height": 32, "type": "YOLOV6", "yolov5": {}})",
         {{"No yolo specific info in network desc.", 3},
          {"load platform specific desc failed.", 3},
          {"load desc for network 25 failed.", 3}},
         false},
        {"yolo key missing",
         R"({"input_width": 64, "input_height": 32, "type": "YOLOV6",
             "yolov6": {"bottom_num": 1, "nms_threshold": 0.5, "confindence_threshold": 0.5}})",
         {{"No class_num.", 3}},
         false},
        {"no classes", with_classes(0), {{"Label and id num not match in desc 0x*", 3}}, false},
        {"13 classes", with_classes(13), {{"Cls_num: 13.", 1}, {"(12, 12)", 1}}, true},
        {"14 classes", with_classes(14), {{"Label and id num not match in desc 0x*", 3}}, false},
        {"class id 13", with_classes(3, 13), {{"Invalid id 13 in desc class_ids.", 3}}, false},
        {"class id -1", with_classes(3, -1), {{"Invalid id -1 in desc class_ids.", 3}}, false},
        {"unequal class arrays",
         R"({"input_width": 64, "input_height": 32, "class_labels": [1, 2], "class_ids": [1]})",
         {{"Label and id num not match in desc 0x*", 3}},
         false},
        {"not json",
         "{ input_width: ",
         {{"Load desc json from file /etc/plugins/fas.bin.dsc failed.", 3}},
         false},
    };
    for (const DescCase &c : cases) {
        SCOPED_TRACE(c.name);
        root_.install(kFasPath, model.spec, nullptr);
        root_.write_desc(kFasPath, c.json);
        MsgCapture cap;
        ASSERT_EQ(network_load(kFas), 0);  // the model loads whatever the descriptor did
        for (const auto &m : c.messages) {
            const std::string &t = m.first;
            if (t.back() == '*')
                EXPECT_TRUE(has_prefix(cap, t.substr(0, t.size() - 1))) << t;
            else
                EXPECT_TRUE(cap.has(t, m.second)) << t;
        }
        KORA_NET_DESC *d = network_get_desc(kFas);
        ASSERT_NE(d, nullptr);
        KORA_IMG_SIZE in = {9, 9, 9};
        ASSERT_EQ(network_get_input_desc(kFas, &in), 0);
        if (c.described) {
            EXPECT_EQ(d->input_width, 64);
            EXPECT_EQ(in.stride, 64u);
            EXPECT_EQ(in.height, 32u);
        } else {
            KORA_NET_DESC zero = {};
            EXPECT_EQ(memcmp(d, &zero, sizeof zero), 0);
            EXPECT_EQ(in.width, 0u);
            EXPECT_EQ(in.stride, 0u);
        }
        network_ctx_deinit();  // frees the entry so the next case reads its descriptor
        ASSERT_EQ(network_ctx_init(), 0);
    }
}

TEST_F(Runtime, DescriptorFieldsAreStored) {
    ConstModel model(64, 32, 4, 1, 1);
    root_.install(kFasPath, model.spec, nullptr);
    std::string orders;
    for (int k = 0; k < 40; k++) orders += (k ? "," : "") + std::to_string(k % 7);
    root_.write_desc(kFasPath, R"({"input_width": 65600, "input_height": 32, "version": 2.5,
        "quant": 259, "type": "YOLOV5", "framework": "TENSORFLOW_LITE",
        "parse_output_orders": [)" +
                                   orders + R"(], "class_labels": [3, 300], "class_ids": [12, 0],
        "yolov5": {"bottom_num": 1, "class_num": 2, "nms_threshold": 0.45,
                   "confindence_threshold": 0.25}})");
    ASSERT_EQ(network_load(kFas), 0);
    KORA_NET_DESC *d = network_get_desc(kFas);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->input_width, 64);  // low 16 bits of 65600
    EXPECT_EQ(d->version, 25);
    EXPECT_EQ(d->quant, 3);
    EXPECT_EQ(d->type, KORA_NET_YOLOV5);
    EXPECT_EQ(d->framework, 2);
    for (int k = 0; k < 32; k++) EXPECT_EQ(d->parse_output_orders[k], k % 7) << k;
    ASSERT_EQ(d->cls_num, 2u);
    const uint8_t want_map[] = {3, 12, 300 & 0xFF, 0};
    EXPECT_EQ(memcmp(d->cls_map, want_map, 4), 0);
    ASSERT_NE(d->spec, nullptr);
    EXPECT_EQ(d->spec->yolo->bottom_num, 1);
    EXPECT_EQ(d->spec->yolo->class_num, 2);
    EXPECT_FLOAT_EQ(d->spec->yolo->nms_threshold, 0.45f);
    EXPECT_FLOAT_EQ(d->spec->yolo->confindence_threshold, 0.25f);

    // The description outlives an unload; loading again skips the file.
    MsgCapture cap;
    ASSERT_EQ(network_load(kFas), 0);
    EXPECT_TRUE(cap.has("Network 25 desc already loaded.", 1, "network_load_desc"));
    EXPECT_TRUE(cap.has("network 25 is already loaded.", 1, "hw_network_load"));
    ASSERT_EQ(network_unload(kFas), 0);
    EXPECT_EQ(network_get_desc(kFas), nullptr);
    EXPECT_TRUE(cap.has("Network 25 not load.", 3, "network_get_desc"));
    root_.write_desc(kFasPath, "broken");
    cap.clear();
    ASSERT_EQ(network_load(kFas), 0);
    EXPECT_TRUE(cap.has("Network 25 desc already loaded."));
    EXPECT_EQ(network_get_desc(kFas)->version, 25);
}

// Under a model root, the messages that print a device path say where on
// this machine the file was looked for, after their own text; without a
// root they carry no such note.
TEST_F(Runtime, PathMessagesNameTheHostPathUnderAModelRoot) {
    auto find = [](const MsgCapture &cap, const std::string &text) {
        for (const CapturedMsg &m : cap.messages())
            if (m.text == text) return m;
        ADD_FAILURE() << "no message " << text;
        return CapturedMsg{};
    };
    const std::string bin = kFasPath, dsc = bin + ".dsc";
    {
        MsgCapture cap;
        EXPECT_EQ(network_load(kFas), -1);  // neither the model nor its descriptor is there
        const CapturedMsg size = find(cap, "get bin(" + bin + ") size fail");
        EXPECT_EQ(size.host, root_.host(bin));
        EXPECT_NE(size.raw.find("get bin(" + bin +
                                ") size fail (on this machine: " + root_.host(bin) + ")"),
                  std::string::npos)
            << size.raw;
        EXPECT_EQ(find(cap, "Load desc json from file " + dsc + " failed.").host, root_.host(dsc));
    }
    ConstModel model(8, 4, 1, 1, 1);
    root_.install(kFasPath, model.spec, nullptr);
    root_.write_desc(kFasPath, R"({"input_height": 8})");
    {
        MsgCapture cap;
        EXPECT_EQ(network_load(kFas), 0);
        EXPECT_EQ(find(cap, "No input width in desc " + dsc + ".").host, root_.host(dsc));
        EXPECT_EQ(network_unload(kFas), 0);
    }
    unsetenv("KORA_MODEL_ROOT");
    {
        MsgCapture cap;
        EXPECT_EQ(network_load(kFas), -1);
        EXPECT_EQ(find(cap, "get bin(" + bin + ") size fail").host, "");
        for (const CapturedMsg &m : cap.messages())
            EXPECT_EQ(m.raw.find("on this machine"), std::string::npos) << m.raw;
    }
    setenv("KORA_MODEL_ROOT", root_.dir().c_str(), 1);
}

TEST_F(Runtime, LoadRefusals) {
    struct Case {
        unsigned id;
        std::vector<std::string> messages;
    } cases[] = {
        {44, {"Invalid args.", "load desc for network 44 failed.", "invalid network id."}},
        {1,
         {"start load desc of network 1", "Get network 1 path failed.",
          "load desc for network 1 failed.", "load model failed.\n"}},
        {kora::net::kHead, {"head model max_blk_size = -1"}},
        {kora::net::kObjDetection,
         {"max_blk_size = -1"}},  // the detector models share one block size
        {kFas, {"get bin(/etc/plugins/fas.bin) size fail", "load model failed.\n"}},
    };
    for (const Case &c : cases) {
        MsgCapture cap;
        EXPECT_EQ(network_load(c.id), -1) << c.id;
        for (const auto &m : c.messages) EXPECT_TRUE(cap.has(m)) << c.id << ": " << m;
    }
    MsgCapture cap;
    EXPECT_EQ(network_unload(kFas), 0);  // never loaded
    EXPECT_EQ(network_unload(44), -1);
    EXPECT_TRUE(cap.has("invalid net id 44", 1, "hw_network_unload"));
    EXPECT_EQ(network_get_load_status(44), 0);
    EXPECT_TRUE(cap.has("invalid net id.", 3, "hw_network_get_load_status"));
}

TEST_F(Runtime, DetectorModelsShareTheLargestBlock) {
    // Ids 7, 8, 10, 11, 12 and 14 reserve blocks of the largest of their
    // files; missing files do not count.
    ConstModel small(32, 16, 2, 1, 1), big(32, 16, 64, 64, 1);
    NPUSIM_DESC_SPEC desc = plain_desc(32, 16);
    const char *const small_path = kora::net::model_path(kora::net::kObjDetection);
    const char *const big_path = kora::net::model_path(kora::net::kFaceDetection);
    root_.install(small_path, small.spec, &desc);
    root_.install(big_path, big.spec, &desc);
    int big_size = _getsize_model(big_path);
    ASSERT_GT(big_size, _getsize_model(small_path));
    MsgCapture cap;
    ASSERT_EQ(network_load(kora::net::kObjDetection), 0);
    EXPECT_TRUE(
        cap.has("**************** max_blk_size:" + std::to_string(big_size) + " *****************",
                3, "hw_network_load"));
    EXPECT_TRUE(cap.has("p_net->binsize is " + std::to_string(big_size), 1, "network_open"));
}

// Loading succeeds without a descriptor, but the input size stays zero, and a forward pass has to
// be refused because the length of a frame cannot be worked out.
TEST_F(Runtime, NetworkWithoutDescriptorCannotBeFed) {
    ConstModel model(64, 32, 4, 1, 1);
    root_.install(kFasPath, model.spec, nullptr);
    ASSERT_EQ(network_load(kFas), 0);
    KORA_IMG_SIZE size = {1, 1, 1};
    ASSERT_EQ(network_get_input_desc(kFas, &size), 0);
    EXPECT_EQ(size.width, 0u);
    // The frame has the 3072 bytes that a described 64 x 32 network takes, so its length gives no
    // other reason for the refusal.
    std::vector<uint8_t> frame(64 * 32 * 3 / 2);
    float out[4];
    KORA_BUFFER in = {frame.data(), 0, (uint32_t)frame.size()}, o = {(uint8_t *)out, 0, sizeof out};
    MsgCapture cap;
    EXPECT_EQ(network_forward(kFas, &in, &o), -1);
    EXPECT_TRUE(cap.has("network 25 has no input geometry.", 3, "hw_network_forward"));
}

// Checks the choice of a processing id from a mask of used ones, then the same thing through real
// loads with as many networks open as the registry has model files for.
TEST_F(Runtime, ProcessingIds) {
    EXPECT_EQ(get_valid_proc_id(0), 0u);
    // The result is the lowest clear bit: 0xB is binary 1011, so bit 2 is free. With 31 low bits
    // set it is 31, and 32 means that no id is left.
    EXPECT_EQ(get_valid_proc_id(0xBu), 2u);
    EXPECT_EQ(get_valid_proc_id(0x7FFFFFFFu), 31u);
    EXPECT_EQ(get_valid_proc_id(0xFFFFFFFFu), 32u);
    // Every id with a model file loads at once, each on its own
    // processing id; unloading frees the id for the next load.
    ConstModel model(32, 16, 2, 1, 1);
    NPUSIM_DESC_SPEC desc = plain_desc(32, 16);
    std::vector<unsigned> ids;
    // Ids without a model path are passed over, since loading them would fail.
    for (unsigned id = 0; id < KORA_NET_NUM; id++)
        if (hw_network_model_path(id)) {
            if (id == 10 || id == 14) continue;  // share their file with 8 and 12
            root_.install(hw_network_model_path(id), model.spec, &desc);
            ids.push_back(id);
        }
    // Added after the loop because their files are already installed through 8 and 12. They still
    // count as networks of their own with a processing id each.
    ids.push_back(10);
    ids.push_back(14);
    for (unsigned id : ids) ASSERT_EQ(network_load(id), 0) << id;
    EXPECT_EQ(npusim_nets_open(), (unsigned)ids.size());
    ASSERT_EQ(network_unload(kFas), 0);
    ASSERT_EQ(network_unload(kFr), 0);
    EXPECT_EQ(npusim_nets_open(), (unsigned)ids.size() - 2);
    // The two come back in the opposite order from the unloads, so neither may depend on getting
    // its old processing id again.
    ASSERT_EQ(network_load(kFr), 0);
    ASSERT_EQ(network_load(kFas), 0);
    EXPECT_EQ(npusim_nets_open(), (unsigned)ids.size());
}

// Follows the one input buffer that the loaded networks share: allocated at the first request,
// replaced when a network needs more, kept when one needs less, and freed when the last network is
// unloaded.
TEST_F(Runtime, SharedInputBufferGrowsAndIsReleasedWithTheLastNetwork) {
    ConstModel small(64, 32, 4, 1, 1), big(128, 64, 4, 1, 1);
    NPUSIM_DESC_SPEC ds = plain_desc(64, 32), db = plain_desc(128, 64);
    root_.install(kFasPath, small.spec, &ds);
    root_.install(kFrPath, big.spec, &db);
    ASSERT_EQ(network_load(kFas), 0);
    ASSERT_EQ(network_load(kFr), 0);
    // Counted after both loads, so the work buffers of the two networks are already included and
    // the differences below concern the input buffer.
    const uint32_t allocs = mem_held().allocs;

    MsgCapture cap;
    KORA_BUFFER a = {}, b = {}, c = {};
    ASSERT_EQ(network_get_input(kFas, &a), 0);
    EXPECT_EQ(a.size, 64u * 32 * 3 / 2);
    EXPECT_NE(a.pa, 0u);
    EXPECT_TRUE(cap.has("alloc ai_in_buf size:3072", 1));
    ASSERT_EQ(network_get_input(kFr, &b), 0);
    EXPECT_EQ(b.size, 128u * 64 * 3 / 2);
    EXPECT_TRUE(cap.has("alloc ai_in_buf size:12288", 1));
    ASSERT_EQ(network_get_input(kFas, &c), 0);  // no shrinking: the same memory
    EXPECT_EQ(c.va, b.va);
    // The size reported is what this network needs, 64 * 32 * 3 / 2 = 3072, not the 12288 bytes
    // that the shared memory holds.
    EXPECT_EQ(c.size, 3072u);
    // One allocation more, although two were made: the 3072-byte buffer must have been freed when
    // the 12288-byte one replaced it.
    EXPECT_EQ(mem_held().allocs, allocs + 1);

    ASSERT_EQ(network_unload(kFas), 0);  // its work buffer goes, the input buffer stays
    // Minus one for the work buffer of the unloaded network, plus one for the input buffer that
    // the other network still needs.
    EXPECT_EQ(mem_held().allocs, allocs - 1 + 1);
    cap.clear();
    ASSERT_EQ(network_unload(kFr), 0);
    EXPECT_TRUE(cap.has("free network input buffer of size 12288.", 1, "hw_network_unload"));
    ASSERT_EQ(network_load(kFas), 0);
    cap.clear();
    // The new buffer is 3072 bytes again, so the size of the freed one must not have been
    // remembered.
    ASSERT_EQ(network_get_input(kFas, &a), 0);
    EXPECT_TRUE(cap.has("alloc ai_in_buf size:3072", 1));

    KORA_BUFFER none = {};
    EXPECT_EQ(network_get_input(kFr, &none), -1);
    EXPECT_TRUE(cap.has("network 26 not load.", 3, "hw_network_get_input"));
    EXPECT_EQ(network_get_input(kFas, nullptr), -1);
    EXPECT_TRUE(cap.has("invalid args.", 3, "hw_network_get_input"));
}

// --- Forward passes ---

// A kernel that reports what the accelerator read: the frame's size and a
// checksum of its bytes.
struct Seen {
    uint32_t size = 0;
    uint64_t sum = 0;
};

// Records the input in the Seen that user points to, then fills each output layer with 0, 0.25,
// 0.5, 0.75, 1.0, repeating. The count restarts at 0 in each layer, so a test can tell where the
// second layer begins in the joined output.
int seen_kernel(const NPUSIM_FRAME *in, NPUSIM_TENSOR *out, uint32_t out_num, void *user) {
    auto *s = (Seen *)user;
    s->size = in->size;
    s->sum = std::accumulate(in->data, in->data + in->size, uint64_t{0});
    for (uint32_t i = 0; i < out_num; i++)
        for (uint32_t k = 0; k < out[i].count; k++) out[i].data[k] = (float)(k % 5) * 0.25f;
    return 0;
}

// Adds a loaded two-layer network to Runtime. Its kernel writes to seen_, so after network_forward
// a test can compare what the accelerator read with what it passed in.
class Forward : public Runtime {
protected:
    void SetUp() override {
        Runtime::SetUp();
        // Registered before the load, because the model refers to its kernel by the name "seen".
        ASSERT_EQ(npusim_register_kernel("seen", seen_kernel, &seen_), 0);
        // The layers hold 4 * 2 = 8 and 3 values in different element types, so the float output
        // is 11 values or 44 bytes, and both integer conversions are exercised.
        layers_[0] = NPUSIM_LAYER_SPEC{4, 2, 1, 1, VENDOR_AI_ELEM_INT8, 2, nullptr};
        layers_[1] = NPUSIM_LAYER_SPEC{3, 1, 1, 1, VENDOR_AI_ELEM_INT16, 8, nullptr};
        NPUSIM_MODEL_SPEC m = {64, 32, "seen", 2, layers_, 0};
        NPUSIM_DESC_SPEC d = plain_desc(64, 32);
        root_.install(kFasPath, m, &d);
        ASSERT_EQ(network_load(kFas), 0);
    }
    void TearDown() override {
        // The network is closed first. The kernel holds a pointer to seen_, which dies with the
        // fixture, so it is then unregistered before the next test.
        Runtime::TearDown();
        npusim_register_kernel("seen", nullptr, nullptr);
    }
    Seen seen_;
    NPUSIM_LAYER_SPEC layers_[2];
    static constexpr uint32_t kInLen = 64 * 32 * 3 / 2;
};

// An input with pa equal to 0 is ordinary memory and is copied to the shared input buffer. The
// frame is 100 bytes longer than needed, and the recorded size and sum must cover the first 3072
// bytes alone.
TEST_F(Forward, OrdinaryInputIsCopiedInLenBytes) {
    std::vector<uint8_t> frame(kInLen + 100);
    for (size_t k = 0; k < frame.size(); k++) frame[k] = (uint8_t)(k * 7 + 1);
    // Room for 32 floats, filled with a value the kernel does not produce, so a write past the 11
    // expected results shows at out[11].
    std::vector<float> out(32, -9.0f);
    KORA_BUFFER in = {frame.data(), 0, (uint32_t)frame.size()};
    KORA_BUFFER o = {(uint8_t *)out.data(), 0, (uint32_t)(out.size() * 4)};
    const uint32_t allocs = mem_held().allocs;
    ASSERT_EQ(network_forward(kFas, &in, &o), 0);
    EXPECT_EQ(mem_held().allocs, allocs + 1);  // the shared input buffer
    EXPECT_EQ(seen_.size, kInLen);
    EXPECT_EQ(seen_.sum, std::accumulate(frame.begin(), frame.begin() + kInLen, uint64_t{0}));
    // Raw layers end to end as floats: 8 values of layer 0, 3 of layer 1.
    ASSERT_EQ(o.size, (8u + 3u) * 4);
    for (uint32_t k = 0; k < 8; k++) EXPECT_FLOAT_EQ(out[k], (float)(k % 5) * 0.25f) << k;
    for (uint32_t k = 0; k < 3; k++) EXPECT_FLOAT_EQ(out[8 + k], (float)(k % 5) * 0.25f) << k;
    EXPECT_EQ(out[11], -9.0f);

    // A shorter ordinary input would be read past its end: refused.
    MsgCapture cap;
    in.size = kInLen - 1;
    // The size of the output buffer goes in as capacity and comes back as bytes written. The first
    // pass turned 128 into 44, so the capacity is set again.
    o.size = (uint32_t)(out.size() * 4);
    EXPECT_EQ(network_forward(kFas, &in, &o), -1);
    EXPECT_TRUE(has_prefix(cap, "input of 3071 bytes does not fit network 25"));
}

// A buffer with a nonzero pa can be read by the accelerator directly. The unchanged allocation
// count is the evidence that no copy was made.
TEST_F(Forward, PhysicalInputIsUsedInPlace) {
    KORA_BUFFER frame = {nullptr, 0, kInLen};
    ASSERT_EQ(kora_alloc_buffer(&frame), 0);
    ASSERT_NE(frame.pa, 0u);
    for (uint32_t k = 0; k < kInLen; k++) frame.va[k] = (uint8_t)(k * 3);
    // Counted after the frame itself was allocated, so any increase would come from the forward
    // pass.
    const uint32_t allocs = mem_held().allocs;
    std::vector<float> out(11);
    KORA_BUFFER o = {(uint8_t *)out.data(), 0, 44};
    ASSERT_EQ(network_forward(kFas, &frame, &o), 0);
    EXPECT_EQ(seen_.size, kInLen);
    EXPECT_EQ(seen_.sum, std::accumulate(frame.va, frame.va + kInLen, uint64_t{0}));
    EXPECT_EQ(mem_held().allocs, allocs);  // the shared input buffer was not needed
    // Must happen before TearDown, which counts this buffer as held memory too.
    kora_free_buffer(&frame);
}

// The capacity is 43 bytes, one short of the 44 needed. The size is checked after the network has
// run but before the first float is written, so the output must be untouched.
TEST_F(Forward, OutputsThatDoNotFitAreRefused) {
    std::vector<uint8_t> frame(kInLen, 1);
    std::vector<float> out(11, -3.0f);
    KORA_BUFFER in = {frame.data(), 0, kInLen};
    KORA_BUFFER o = {(uint8_t *)out.data(), 0, 43};
    MsgCapture cap;
    EXPECT_EQ(network_forward(kFas, &in, &o), -1);
    EXPECT_TRUE(cap.has("output buffer of 43 bytes cannot hold 44 bytes of output layers.", 3,
                        "post_forward"));
    EXPECT_TRUE(cap.has("proc_id(0) do net post_process fail !! ret is -1\n", 3));
    for (float v : out) EXPECT_EQ(v, -3.0f);
    // The network stays usable.
    o.size = 44;
    EXPECT_EQ(network_forward(kFas, &in, &o), 0);
}

TEST_F(Forward, Refusals) {
    std::vector<uint8_t> frame(kInLen, 1);
    std::vector<float> out(11);
    KORA_BUFFER in = {frame.data(), 0, kInLen};
    KORA_BUFFER o = {(uint8_t *)out.data(), 0, 44};
    KORA_BUFFER null_va = {nullptr, 0, 44};
    MsgCapture cap;
    EXPECT_EQ(network_forward(44, &in, &o), -1);
    EXPECT_EQ(network_forward(kFas, nullptr, &o), -1);
    EXPECT_EQ(network_forward(kFas, &in, &null_va), -1);
    // One for the id out of range, one for the null input and one for the output without memory.
    // The network that is valid but not loaded has its own message.
    EXPECT_EQ(cap.count("invalid args.", 3, "hw_network_forward"), 3);
    EXPECT_EQ(network_forward(kFr, &in, &o), -1);
    EXPECT_TRUE(cap.has("network 26 not load.", 3, "hw_network_forward"));
    // Makes the accelerator call itself fail. The code -77 appears in the message, while the
    // caller of network_forward gets -1.
    ASSERT_EQ(npusim_inject_failure(NPUSIM_CALL_NET_PROC, NPUSIM_ANY_PARAM, 0, -77), 0);
    EXPECT_EQ(network_forward(kFas, &in, &o), -1);
    EXPECT_TRUE(cap.has("proc_id(0) do net proc fail !! ret is -77\n", 3));
    // The injected failure was used up by the call before, so this pass succeeds without
    // npusim_clear_failures.
    EXPECT_EQ(network_forward(kFas, &in, &o), 0);
}

TEST(Convert, FormatWords) {
    const int8_t q8[4] = {-128, -1, 3, 127};
    const int16_t q16[3] = {-32768, 5, 32767};
    float f[4] = {9, 9, 9, 9};
    EXPECT_EQ(vendor_ai_cpu_util_fixed2float(q8, VENDOR_AI_BUF_FMT_FIXED(0x108, 1), f, 4, 1.0f), 0);
    EXPECT_FLOAT_EQ(f[0], -64.0f);
    EXPECT_FLOAT_EQ(f[2], 1.5f);
    EXPECT_EQ(vendor_ai_cpu_util_fixed2float(q16, VENDOR_AI_BUF_FMT_FIXED(0x110, -2), f, 3, 1.0f),
              0);
    EXPECT_FLOAT_EQ(f[1], 20.0f);
    MsgCapture cap;
    float keep[2] = {4, 5};
    EXPECT_EQ(vendor_ai_cpu_util_fixed2float(q8, 0x20200003u, keep, 2, 1.0f), 0);
    EXPECT_TRUE(cap.has(
        "vendor_ai_cpu_util_fixed2float: Not support for this input format(0x20200003)", 3));
    EXPECT_EQ(keep[0], 4.0f);
    EXPECT_EQ(keep[1], 5.0f);
}

// --- Clean-up of failed loads ---

TEST_F(Runtime, FailedLoadsReturnEverything) {
    ConstModel model(64, 32, 4, 1, 1);
    NPUSIM_DESC_SPEC desc = plain_desc(64, 32);
    root_.install(kFasPath, model.spec, &desc);
    struct Case {
        NPUSIM_CALL call;
        uint32_t param;
        unsigned skip;
        const char *message;
    } cases[] = {
        {NPUSIM_CALL_NET_SET, VENDOR_AI_NET_PARAM_CFG_MODEL, 0, "vendor_ai_net_set model fail!!!"},
        {NPUSIM_CALL_NET_SET, VENDOR_AI_NET_PARAM_CFG_JOB_OPT, 0,
         "vendor_ai_net_set job opt fail!!!"},
        {NPUSIM_CALL_NET_OPEN, NPUSIM_ANY_PARAM, 0, "vendor_ai_net_open fail!!!ret is -99"},
        {NPUSIM_CALL_MEM_ALLOC, NPUSIM_ANY_PARAM, 0, "proc_id(0) alloc ai_io_buf fail"},
        {NPUSIM_CALL_NET_SET, VENDOR_AI_NET_PARAM_CFG_WORKBUF, 0,
         "proc_id(0) set VENDOR_AI_NET_PARAM_CFG_WORKBUF fail"},
        {NPUSIM_CALL_NET_START, NPUSIM_ANY_PARAM, 0, "vendor_ai_net_start failed. error: -99\n"},
        {NPUSIM_CALL_NET_GET, VENDOR_AI_NET_PARAM_INFO, 0, "proc_id(0) get info fail !!"},
        {NPUSIM_CALL_MEM_MMAP, NPUSIM_ANY_PARAM, 0, "open model failed.\n"},
    };
    for (int round = 0; round < 2; round++)
        for (const Case &c : cases) {
            SCOPED_TRACE(c.message);
            ASSERT_EQ(npusim_inject_failure(c.call, c.param, c.skip, -99), 0);
            MsgCapture cap;
            EXPECT_EQ(network_load(kFas), -1);
            EXPECT_TRUE(cap.has(c.message)) << cap.texts().size();
            npusim_clear_failures();
            NPUSIM_MEM_HELD now = mem_held();
            EXPECT_EQ(now.blocks, base_.blocks);
            EXPECT_EQ(now.mapped, base_.mapped);
            EXPECT_EQ(now.allocs, base_.allocs);
            EXPECT_EQ(npusim_nets_open(), 0u);
            EXPECT_EQ(network_get_load_status(kFas), 0);
        }
    // After all that the network loads and runs.
    EXPECT_EQ(network_load(kFas), 0);
}

}  // namespace
