// Overlapping ovra_system calls from several threads: each ignores SIGINT
// and SIGQUIT while it waits, and the dispositions the process had before
// must be back once the last call has returned.
#include "devutil/util/util.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>
#include <vector>

namespace {

void on_signal(int) {}

TEST(OvraSystemConcurrent, DispositionsSurviveOverlappingCalls) {
    struct sigaction act = {}, old_int = {}, old_quit = {};
    act.sa_handler = on_signal;
    sigemptyset(&act.sa_mask);
    sigaction(SIGINT, &act, &old_int);
    sigaction(SIGQUIT, &act, &old_quit);

    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 40; i++)
                if (ovra_system("exit 0") != 0) failures[t]++;
        });
    for (auto &th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);

    struct sigaction now_int = {}, now_quit = {};
    sigaction(SIGINT, nullptr, &now_int);
    sigaction(SIGQUIT, nullptr, &now_quit);
    EXPECT_EQ(now_int.sa_handler, on_signal);
    EXPECT_EQ(now_quit.sa_handler, on_signal);

    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
}

}  // namespace
