// The model tool writes models the accelerator runs with the values asked
// for, and descriptors with the keys asked for.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "npusim.h"
#include "support/temp_dir.h"
#include "tools/demo/npu_session.h"
#include "tools/model_tool/model_tool.h"

namespace {

using test_support::TempDir;

// Runs the tool inside the test process and hands back its exit status. The vector is taken by
// value so that the program name can be put in front as argv[0], and so that the strings are
// writable, as a char ** needs.
int run_tool(std::vector<std::string> args) {
    args.insert(args.begin(), "model_tool");
    std::vector<char *> argv;
    // These pointers reach into the strings of args, so args must not grow or change from here
    // until the tool returns.
    for (auto &a : args) argv.push_back(&a[0]);
    // The closing null follows the argv convention and is not counted in argc, which comes from
    // args.size().
    argv.push_back(nullptr);
    return model_tool_run(static_cast<int>(args.size()), argv.data());
}

TEST(ModelTool, WritesAModelTheAcceleratorRunsAndItsDescriptor) {
    TempDir dir;
    // A root left in the caller's environment could stand in for --root, so it is cleared first.
    unsetenv("KORA_MODEL_ROOT");
    ASSERT_EQ(
        run_tool({"--root", dir.path(), "--path", "/etc/plugins/fas.bin", "--input", "16x8",
                  "--layer", "5x1x1x1:int8:1", "--layer", "2x1x1x2:int16:-3:fill=-7", "--type",
                  "YOLOV5", "--classes", "0:0,1:2", "--yolo", "yolov5:2,2,0.5,0.25"}),
        0);
    // The descriptor lies beside the model under the model's full name plus ".dsc", and the
    // absolute --path is taken below the root.
    json_object *o = json_object_from_file(dir.file("etc/plugins/fas.bin.dsc").c_str());
    ASSERT_NE(o, nullptr);
    json_object *m;
    ASSERT_TRUE(json_object_object_get_ex(o, "input_width", &m));
    EXPECT_EQ(json_object_get_int(m), 16);
    ASSERT_TRUE(json_object_object_get_ex(o, "class_ids", &m));
    // The second pair of "0:0,1:2" puts class code 2 at index 1.
    EXPECT_EQ(json_object_get_int(json_object_array_get_idx(m, 1)), 2);
    ASSERT_TRUE(json_object_object_get_ex(o, "yolov5", &m));
    // The members fetched into m are borrowed from o, so this one put releases them all and m must
    // not be used afterwards.
    json_object_put(o);

    ASSERT_EQ(npu_platform_init(), 0);
    NpuNet n;
    ASSERT_EQ(npu_net_load(0, dir.file("etc/plugins/fas.bin").c_str(), &n), 0);
    // A black-luma 16x8 frame in 4:2:0 layout: 128 bytes of luma and 64 of chroma, 192 in all.
    std::vector<uint8_t> frame(16 * 8 * 3 / 2, 0);
    ASSERT_EQ(npu_net_run(&n, frame.data(), static_cast<uint32_t>(frame.size())), 0);
    std::vector<float> v;
    ASSERT_EQ(npu_net_output(n, 0, &v), 0);
    // Without a fill the layer holds a ramp 0 to 4, and one fractional bit halves each step: 4 / 2
    // = 2.
    EXPECT_EQ(v, (std::vector<float>{0, 0.5f, 1, 1.5f, 2}));
    ASSERT_EQ(npu_net_output(n, 1, &v), 0);
    // 2x1x1x2 makes four values, and -3 fractional bits multiply by 8: -7 * 8 = -56.
    EXPECT_EQ(v, (std::vector<float>(4, -56.0f)));
    EXPECT_EQ(npu_net_unload(&n), 0);
    EXPECT_EQ(vendor_ai_uninit(), 0);
}

TEST(ModelTool, RefusesBadArgumentsAndAMissingRoot) {
    TempDir dir;
    unsetenv("KORA_MODEL_ROOT");
    const std::vector<std::vector<std::string>> bad = {
        {"--path", "/etc/plugins/a.bin", "--input", "16x8", "--layer",
         "1x1x1x1:int8:0"},  // no root
        {"--root", dir.path(), "--input", "16x8", "--layer", "1x1x1x1:int8:0"},
        {"--root", dir.path(), "--path", "/a.bin", "--input", "16", "--layer", "1x1x1x1:int8:0"},
        {"--root", dir.path(), "--path", "/a.bin", "--input", "16x8", "--layer", "1x1x1:int8:0"},
        {"--root", dir.path(), "--path", "/a.bin", "--input", "16x8", "--layer", "1x1x1x1:float:0"},
        {"--root", dir.path(), "--path", "/a.bin", "--input", "16x8", "--layer",
         "1x1x1x1:int8:0:fill=x"},
        {"--root", dir.path(), "--path", "/a.bin", "--input", "16x8", "--kernel", "k", "--layer",
         "1x1x1x1:int8:0:ramp"},
        {"--root", dir.path(), "--path", "/a.bin", "--input", "16x8", "--layer", "1x1x1x1:int8:0",
         "--yolo", "yolov7:1,1,1,1"},
        // Numbers of --yolo that do not parse, each in its own place.
        {"--root", dir.path(), "--path", "/a.bin", "--input", "16x8", "--layer", "1x1x1x1:int8:0",
         "--yolo", "yolov5:x,1,0.5,0.5"},
        {"--root", dir.path(), "--path", "/a.bin", "--input", "16x8", "--layer", "1x1x1x1:int8:0",
         "--yolo", "yolov5:1,1.5,0.5,0.5"},
        {"--root", dir.path(), "--path", "/a.bin", "--input", "16x8", "--layer", "1x1x1x1:int8:0",
         "--yolo", "yolov5:1,1,,0.5"},
        {"--root", dir.path(), "--path", "/a.bin", "--input", "16x8", "--layer", "1x1x1x1:int8:0",
         "--yolo", "yolov5:1,1,0.5,nan"},
        {"--root", dir.path(), "--path", "/a.bin", "--input", "16x8", "--layer", "1x1x1x1:int8:0",
         "--yolo", "yolov6:1,99999999999,0.5,0.5"},
        {"--root", dir.path(), "--path", "/a.bin", "--input", "16x8", "--layer", "1x1x1x1:int8:0",
         "--work", "-1"},
        {"--root", dir.path(), "--path", "/a.bin", "--input", "16x8", "--layer", "1x1x1x1:int8:0",
         "extra"},
    };
    // Status 2 stands for bad arguments; the last argument is printed to help find the row that
    // failed.
    for (const auto &args : bad) EXPECT_EQ(run_tool(args), 2) << args.back();
    // A refused run writes nothing.
    struct stat st;
    EXPECT_NE(stat(dir.file("a.bin").c_str(), &st), 0);
    // These arguments are well formed, but the path climbs out of the root, so the run fails with
    // 1 instead of 2.
    EXPECT_EQ(run_tool({"--root", dir.path(), "--path", "/../a.bin", "--input", "16x8", "--layer",
                        "1x1x1x1:int8:0"}),
              1);
    EXPECT_NE(stat(dir.file("a.bin").c_str(), &st), 0);
    // With no --root given, the next run can take its root only from the environment.
    setenv("KORA_MODEL_ROOT", dir.path().c_str(), 1);
    EXPECT_EQ(run_tool({"--path", "/config/k.bin", "--input", "16x8", "--kernel", "k", "--no-desc",
                        "--layer", "3x3x1x1:int16:4"}),
              0);
    unsetenv("KORA_MODEL_ROOT");
    EXPECT_EQ(stat(dir.file("config/k.bin").c_str(), &st), 0);
    // --no-desc leaves the model in place and suppresses just its descriptor.
    EXPECT_NE(stat(dir.file("config/k.bin.dsc").c_str(), &st), 0);
}

}  // namespace
