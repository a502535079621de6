// Model and descriptor files: descriptor keys, the model root, and the
// refusal to write outside a root.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>
#include <json-c/json.h>

#include "npusim.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;

// Writes descriptors and models to temporary directories and reads them back through json-c or
// stat. The path tests show how a model path is placed below a root, taken from the argument or,
// when that is null, from KORA_MODEL_ROOT. That variable is shared by the whole process, so each
// test that sets it also unsets it. The constants here form one small model for the install test.
const int8_t kData[4] = {1, 2, 3, 4};
const NPUSIM_LAYER_SPEC kLayer{4, 1, 1, 1, VENDOR_AI_ELEM_INT8, 0, kData};
const NPUSIM_MODEL_SPEC kModel{16, 8, nullptr, 1, &kLayer, 0};

TEST(Descriptor, WritesTheKeysItIsGivenAndLeavesOutTheRest) {
    TempDir dir;
    const int labels[] = {0, 1, 2}, ids[] = {0, 2, 12}, orders[] = {2, 0, 1};
    NPUSIM_DESC_SPEC d{};
    d.input_width = 640;
    d.input_height = 384;
    d.version = 2.5;
    d.quant = 8;
    d.type = "YOLOV5s";
    d.framework = "TENSORFLOW";
    d.orders = orders;
    d.order_num = 3;
    d.class_labels = labels;
    d.class_label_num = 3;
    d.class_ids = ids;
    d.class_id_num = 3;
    // Names the nested object that holds the detection settings, so they are looked up under
    // "yolov5" below and not at the top level.
    d.yolo_key = "yolov5";
    d.bottom_num = 3;
    d.class_num = 80;
    d.nms_threshold = 0.45;
    d.confindence_threshold = 0.25;
    std::string file = dir.file("full.dsc");
    ASSERT_EQ(npusim_desc_write(file.c_str(), &d), NPUSIM_OK);
    json_object *o = json_object_from_file(file.c_str());
    ASSERT_NE(o, nullptr);
    // Copies the pointer o, so it must not be used once o is released or reassigned for the second
    // file. What it returns is borrowed from o and needs no release of its own.
    auto get = [o](const char *k) {
        json_object *m = nullptr;
        EXPECT_TRUE(json_object_object_get_ex(o, k, &m)) << k;
        return m;
    };
    EXPECT_EQ(json_object_get_int(get("input_width")), 640);
    EXPECT_EQ(json_object_get_int(get("input_height")), 384);
    EXPECT_DOUBLE_EQ(json_object_get_double(get("version")), 2.5);
    EXPECT_EQ(json_object_get_int(get("quant")), 8);
    EXPECT_STREQ(json_object_get_string(get("type")), "YOLOV5s");
    EXPECT_STREQ(json_object_get_string(get("framework")), "TENSORFLOW");
    EXPECT_EQ(json_object_get_int(json_object_array_get_idx(get("parse_output_orders"), 0)), 2);
    EXPECT_EQ(json_object_get_int(json_object_array_get_idx(get("class_ids"), 2)), 12);
    EXPECT_EQ(json_object_array_length(get("class_labels")), 3u);
    json_object *y = get("yolov5"), *m = nullptr;
    // The key is spelled this way in the file, so readers have to look it up with the same
    // spelling.
    ASSERT_TRUE(json_object_object_get_ex(y, "confindence_threshold", &m));
    EXPECT_DOUBLE_EQ(json_object_get_double(m), 0.25);
    ASSERT_TRUE(json_object_object_get_ex(y, "class_num", &m));
    EXPECT_EQ(json_object_get_int(m), 80);
    json_object_put(o);

    NPUSIM_DESC_SPEC bare{};
    bare.input_width = 10;
    // Plain numbers need an omit bit to be left out, as the height does here although it is 0. The
    // null pointers and zero counts drop their keys without one, leaving input_width as the only
    // key.
    bare.omit = NPUSIM_DESC_OMIT_INPUT_HEIGHT | NPUSIM_DESC_OMIT_VERSION | NPUSIM_DESC_OMIT_QUANT;
    file = dir.file("bare.dsc");
    ASSERT_EQ(npusim_desc_write(file.c_str(), &bare), NPUSIM_OK);
    o = json_object_from_file(file.c_str());
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(json_object_object_length(o), 1);
    json_object_put(o);
}

TEST(ModelRoot, StandsInForTheRootDirectory) {
    char out[256];
    // The root ends in a slash and the path begins with one, yet the result has just one between
    // them.
    ASSERT_EQ(npusim_model_path("/tmp/r/", "/etc/plugins/fas.bin", out, sizeof out), NPUSIM_OK);
    EXPECT_STREQ(out, "/tmp/r/etc/plugins/fas.bin");
    setenv("KORA_MODEL_ROOT", "/x", 1);
    ASSERT_EQ(npusim_model_path(nullptr, "/config/a.bin", out, sizeof out), NPUSIM_OK);
    EXPECT_STREQ(out, "/x/config/a.bin");
    unsetenv("KORA_MODEL_ROOT");
    // With neither argument nor variable, the path comes back unchanged.
    ASSERT_EQ(npusim_model_path(nullptr, "/config/a.bin", out, sizeof out), NPUSIM_OK);
    EXPECT_STREQ(out, "/config/a.bin");
    // Refused are a relative path, "." and ".." as components, and a path that ends in a slash and
    // so names no file.
    for (const char *bad : {"etc/a.bin", "/etc/../a.bin", "/etc/./a.bin", "/..", "/etc/"})
        EXPECT_EQ(npusim_model_path("/r", bad, out, sizeof out), NPUSIM_ERR_ARG) << bad;
    // The result "/r/etc/plugins/fas.bin" needs 23 bytes with its terminator, so a size of 10 is
    // an error and not a shortened path.
    EXPECT_EQ(npusim_model_path("/r", "/etc/plugins/fas.bin", out, 10), NPUSIM_ERR_ARG);
}

TEST(ModelRoot, InstallWritesModelAndDescriptorBelowTheRootOnly) {
    TempDir dir;
    // Clears any root inherited from the environment, so the first install has none and must be
    // refused.
    unsetenv("KORA_MODEL_ROOT");
    NPUSIM_DESC_SPEC d{};
    d.input_width = 16;
    d.input_height = 8;
    EXPECT_EQ(npusim_model_install(nullptr, "/etc/plugins/x.bin", &kModel, &d), NPUSIM_ERR_ROOT);
    struct stat st;
    // Confirms that the refused install did not write to the real system directory.
    EXPECT_NE(stat("/etc/plugins/x.bin", &st), 0);
    setenv("KORA_MODEL_ROOT", dir.path().c_str(), 1);
    ASSERT_EQ(npusim_model_install(nullptr, "/etc/plugins/x.bin", &kModel, &d), NPUSIM_OK);
    unsetenv("KORA_MODEL_ROOT");
    ASSERT_EQ(stat(dir.file("etc/plugins/x.bin").c_str(), &st), 0);
    EXPECT_GT(st.st_size, 96);
    // The descriptor goes beside the model, under the model's full name with ".dsc" appended.
    json_object *o = json_object_from_file(dir.file("etc/plugins/x.bin.dsc").c_str());
    ASSERT_NE(o, nullptr);
    json_object_put(o);
    // Joined to the root, this path would climb out of config and then out of the root itself,
    // ending beside the temporary directory.
    EXPECT_EQ(npusim_model_install(dir.path().c_str(), "/config/../../x.bin", &kModel, nullptr),
              NPUSIM_ERR_ARG);
    ASSERT_EQ(npusim_model_install(dir.path().c_str(), "/config/only_model.bin", &kModel, nullptr),
              NPUSIM_OK);
    // A null descriptor means only the model is written.
    EXPECT_NE(stat(dir.file("config/only_model.bin.dsc").c_str(), &st), 0);
}

}  // namespace
