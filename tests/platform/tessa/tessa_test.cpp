// The support-library stand-in: diagnostics and the JSON accessors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/msg_capture.h"
#include "support/temp_dir.h"
#include "tessa.h"

namespace {

// Checks the support library's message output and its JSON accessors. Messages go through
// msg_debug and are read back from captured standard error, a pseudo-terminal or a MsgCapture. The
// log level and its environment variable outlast a test, so tests that change them restore them at
// the end. The JSON tests parse short texts with this helper, which records a failure for bad text
// but still returns the null pointer, and they free the tree themselves.
json_object *parse(const char *text) {
    json_object *o = json_tokener_parse(text);
    EXPECT_NE(o, nullptr) << text;
    return o;
}

TEST(TessaMsg, WritesOneLineWithFunctionAndLineToStderr) {
    // The default level would drop the level 1 message below.
    tessa_set_log_level(TESSA_LEVEL_INFO);
    testing::internal::CaptureStderr();
    // The first text has no line feed and gets one; the second brings its own and gets no other.
    msg_debug(3, "network_load", 42, "load %s %d", "net", 7);
    msg_debug(1, "hw_network_init_spec_desc", 9, "Invalid args\n");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[network_load:42] load net 7\n[hw_network_init_spec_desc:9] Invalid args\n");
    // Zero is not a level of its own: it makes the library take the level from the environment
    // setting again.
    tessa_set_log_level(0);
}

// libkora wraps its messages in colours; a file or a pipe as standard
// error gets the words only, a terminal the colours, a sink the text as
// composed (the sink case is below).
TEST(TessaMsg, ColoursOnlyOnATerminal) {
    tessa_set_log_level(TESSA_LEVEL_INFO);
    const char *wrapped = "\033[0;43m[libkora]\033[0m \033[1;31mget bin(%s) size fail\033[0m";
    testing::internal::CaptureStderr();
    msg_debug(3, "_getsize_model", 201, wrapped, "/etc/plugins/x.bin");
    // Incomplete sequences go as well. The lone escape vanishes between its two spaces, which both
    // stay, and the sequence cut off before its final letter is removed whole.
    msg_debug(3, "f", 2, "lone \033 and cut \033[1;3");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[_getsize_model:201] [libkora] get bin(/etc/plugins/x.bin) size fail\n"
              "[f:2] lone  and cut \n");

    // Standard error is pointed at the slave end, which counts as a terminal, and the master end
    // reads back what was written.
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // Pushes out anything still buffered, so that it goes to the old standard error and not into
    // the text compared below.
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(slave, STDERR_FILENO), STDERR_FILENO);
    msg_debug(3, "_getsize_model", 201, wrapped, "/etc/plugins/x.bin");
    // Has to come before the descriptor is restored, or buffered text would miss the
    // pseudo-terminal.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(slave);
    std::string got;
    char buf[512];
    // Once the text is drained, read returns an error instead of waiting for more, which ends the
    // loop.
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) got.append(buf, (size_t)n);
    close(master);
    // The terminal turns the line feed into CR LF.
    EXPECT_EQ(got,
              "[_getsize_model:201] \033[0;43m[libkora]\033[0m "
              "\033[1;31mget bin(/etc/plugins/x.bin) size fail\033[0m\r\n");
    tessa_set_log_level(0);
}

TEST(TessaMsg, LogLevelFromTheSettingFiltersStderrButNotTheSink) {
    // One row per setting: the level it must select and the exact text on standard error. A
    // message is written when its level is at least the selected one, so level 4 silences all
    // three.
    struct Case {
        const char *value;  // null: unset
        int level;
        const char *written;
    } cases[] = {
        {nullptr, 2, "[w:2] warn\n[e:3] error\n"},
        {"", 2, "[w:2] warn\n[e:3] error\n"},
        {"info", 1, "[i:1] info\n[w:2] warn\n[e:3] error\n"},
        {"1", 1, "[i:1] info\n[w:2] warn\n[e:3] error\n"},
        {"WARNING", 2, "[w:2] warn\n[e:3] error\n"},
        {"warn", 2, "[w:2] warn\n[e:3] error\n"},
        {"error", 3, "[e:3] error\n"},
        {"3", 3, "[e:3] error\n"},
        {"none", 4, ""},
        {"verbose", 2,
         "tessa: TESSA_LOG_LEVEL=\"verbose\" is not info, warning, error or none; showing warnings "
         "and errors\n[w:2] warn\n[e:3] error\n"},
    };
    for (const Case &c : cases) {
        if (c.value)
            setenv(TESSA_LOG_LEVEL_ENV, c.value, 1);
        else
            unsetenv(TESSA_LOG_LEVEL_ENV);
        // Capturing starts before the level is set, because an unknown setting makes that call
        // print a warning of its own, as the "verbose" row expects.
        testing::internal::CaptureStderr();
        tessa_set_log_level(0);
        EXPECT_EQ(tessa_log_level(), c.level) << (c.value ? c.value : "unset");
        msg_debug(1, "i", 1, "info");
        msg_debug(2, "w", 2, "warn");
        msg_debug(3, "e", 3, "error");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written)
            << (c.value ? c.value : "unset");
    }
    // With this setting standard error gets nothing, yet the info message still has to reach the
    // sink.
    setenv(TESSA_LOG_LEVEL_ENV, "none", 1);
    tessa_set_log_level(0);
    {
        MsgCapture cap;
        msg_debug(1, "i", 1, "info");
        EXPECT_TRUE(cap.has("info", 1, "i"));
    }
    // The variable goes first: the next call reads it again, and in the other order "none" would
    // stay in force for later tests.
    unsetenv(TESSA_LOG_LEVEL_ENV);
    tessa_set_log_level(0);
}

TEST(TessaMsg, SinkReceivesLevelTagAndTextInsteadOfStderr) {
    std::string longtext(2000, 'x');
    // Encloses the sink's whole lifetime, so a message that also went to standard error shows up
    // in the last check.
    testing::internal::CaptureStderr();
    {
        MsgCapture cap;
        // In the captured record the label and the escapes are gone from the text, and the colour
        // is 33, from the sequence around the words and not from the label's 43.
        msg_debug(2, "f", 1, "\033[0;43m[libkora]\033[0m \033[1;33mNo quant in desc %s.\033[0m",
                  "/a.dsc");
        msg_debug(1, "g", 2, "%s", longtext.c_str());
        auto msgs = cap.messages();
        // Stops the test here on a wrong count, since the lines below index both entries.
        ASSERT_EQ(msgs.size(), 2u);
        EXPECT_EQ(msgs[0].level, 2);
        EXPECT_EQ(msgs[0].function, "f");
        EXPECT_EQ(msgs[0].colour, "33");
        EXPECT_EQ(msgs[0].text, "No quant in desc /a.dsc.");
        EXPECT_EQ(msgs[1].text, longtext);  // longer than the formatting buffer
        EXPECT_EQ(msgs[1].colour, "");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TessaJson, NumbersStringsAndMissingMembers) {
    json_object *o =
        parse(R"({"w": 640, "v": 2.5, "neg": -1, "s": "YOLOV5s", "b": true, "n": null})");
    int i = 0;
    double d = 0;
    EXPECT_EQ(jso_obj_get_int(o, "w", &i), 0);
    EXPECT_EQ(i, 640);
    EXPECT_EQ(jso_obj_get_int(o, "v", &i), 0);  // a number is truncated toward zero
    EXPECT_EQ(i, 2);
    EXPECT_EQ(jso_obj_get_int(o, "neg", &i), 0);
    EXPECT_EQ(i, -1);
    EXPECT_EQ(jso_obj_get_double(o, "v", &d), 0);
    EXPECT_DOUBLE_EQ(d, 2.5);
    EXPECT_EQ(jso_obj_get_double(o, "w", &d), 0);
    EXPECT_DOUBLE_EQ(d, 640.0);

    // A marker none of the calls should replace. A missing member, a string, a boolean and a null
    // are all refused; true is not read as 1.
    i = 99;
    for (const char *key : {"missing", "s", "b", "n"}) {
        EXPECT_EQ(jso_obj_get_int(o, key, &i), -1) << key;
        EXPECT_EQ(jso_obj_get_double(o, key, &d), -1) << key;
    }
    EXPECT_EQ(i, 99);  // failures leave the output alone

    EXPECT_STREQ(jso_obj_get_string_origin(o, "s"), "YOLOV5s");
    // A number is not converted to text.
    EXPECT_EQ(jso_obj_get_string_origin(o, "w"), nullptr);
    EXPECT_EQ(jso_obj_get_string_origin(o, "missing"), nullptr);
    EXPECT_TRUE(json_object_object_get_ex(o, "n", nullptr));  // a null member exists
    EXPECT_EQ(jso_obj_get(o, "missing"), nullptr);
    EXPECT_EQ(jso_obj_get(nullptr, "w"), nullptr);
    jso_free_obj(o);
    jso_free_obj(nullptr);
}

TEST(TessaJson, Arrays) {
    json_object *o = parse(R"({"a": [3, 1.9, "x"], "o": {"k": 1}})");
    json_object *a = jso_obj_get(o, "a");
    EXPECT_EQ(jso_is_array(a), 1);
    EXPECT_EQ(jso_is_array(jso_obj_get(o, "o")), 0);
    EXPECT_EQ(jso_is_array(nullptr), 0);
    EXPECT_EQ(jso_array_length(a), 3);
    EXPECT_EQ(jso_array_length(jso_obj_get(o, "o")), 0);
    int v = 0;
    EXPECT_EQ(jso_get_int(jso_array_get_idx(a, 0), &v), 0);
    EXPECT_EQ(v, 3);
    // 1.9 gives 1, so array elements are truncated like members, not rounded.
    EXPECT_EQ(jso_get_int(jso_array_get_idx(a, 1), &v), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(jso_get_int(jso_array_get_idx(a, 2), &v), -1);
    // Valid indexes are 0 to 2. One past the end, a negative index and a value that is not an
    // array all give null.
    EXPECT_EQ(jso_array_get_idx(a, 3), nullptr);
    EXPECT_EQ(jso_array_get_idx(a, -1), nullptr);
    EXPECT_EQ(jso_array_get_idx(jso_obj_get(o, "o"), 0), nullptr);
    // Only the root is freed; the array and its elements belong to it.
    jso_free_obj(o);
}

TEST(TessaJson, FileParseFailureIsReported) {
    test_support::TempDir dir("tessa_test");
    const std::string path = dir.file("broken.json");
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The text stops where the value should follow, so the object is never completed.
    fputs("{ \"input_width\": ", f);
    // Closing writes the buffered text to disk; before that the parser could find an empty file
    // and fail for another reason.
    fclose(f);
    EXPECT_EQ(json_object_from_file(path.c_str()), nullptr);
}

}  // namespace
