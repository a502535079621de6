// The main of every GoogleTest executable.  CTest sees one result per
// executable, so a case that skipped must not hide behind the others'
// passes: when any case skipped and none failed, the executable lists each
// skipped case with its reason on lines that begin "SKIP: " and exits with
// kSkipStatus, which CTest counts as a skip (SKIP_RETURN_CODE).
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// The status CTest takes for a skip (SKIP_RETURN_CODE in ProjectTesting.cmake),
// the one Automake made customary.
constexpr int kSkipStatus = 77;

// The text given to GTEST_SKIP(), on one line.
std::string skip_reason(const testing::TestResult &r) {
    for (int i = 0; i < r.total_part_count(); ++i) {
        const testing::TestPartResult &p = r.GetTestPartResult(i);
        if (!p.skipped()) continue;
        std::string m = p.message();
        if (m.rfind("Skipped\n", 0) == 0) m.erase(0, 8);
        for (char &c : m)
            if (c == '\n') c = ' ';
        return m.empty() ? "no reason given" : m;
    }
    return "no reason given";
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    const testing::UnitTest &u = *testing::UnitTest::GetInstance();
    if (rc != 0 || u.failed_test_count() > 0) return 1;
    if (u.skipped_test_count() == 0) return 0;
    fflush(stdout);
    printf("%d of %d cases skipped:\n", u.skipped_test_count(), u.test_to_run_count());
    for (int s = 0; s < u.total_test_suite_count(); ++s) {
        const testing::TestSuite &suite = *u.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const testing::TestInfo &info = *suite.GetTestInfo(t);
            if (info.should_run() && info.result()->Skipped())
                printf("SKIP: %s.%s: %s\n", suite.name(), info.name(),
                       skip_reason(*info.result()).c_str());
        }
    }
    return kSkipStatus;
}
