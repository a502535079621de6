// The buffer encoders build their tables on first use: a process that never
// calls the init functions still gets real codes, also when several threads
// encode at once for the first time.
#include "devutil/audio/g711.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace {

// The qemu-user release of the armhf test runs crashes in pthread_create;
// find out in a child process whether threads can be started here.
bool threads_work() {
    pid_t pid = fork();
    if (pid == 0) {
        pthread_t t;
        if (pthread_create(&t, nullptr, [](void *) -> void * { return nullptr; }, nullptr) != 0)
            _exit(1);
        pthread_join(t, nullptr);
        _exit(0);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

TEST(G711FirstUse, EncodersWorkWithoutInit) {
    const std::vector<int16_t> pcm = {0, 1000, -1000, 32767, -32768};
    const int n = static_cast<int>(pcm.size());
    const int workers = threads_work() ? 4 : 1;
    if (workers == 1) std::printf("threads cannot be started here: first use checked on one thread\n");
    std::vector<std::vector<uint8_t>> alaw(workers, std::vector<uint8_t>(pcm.size()));
    std::vector<std::vector<uint8_t>> ulaw(workers, std::vector<uint8_t>(pcm.size()));
    auto encode = [&](int t) {
        pcm_to_alaw(pcm.data(), alaw[t].data(), n);
        pcm_to_ulaw(pcm.data(), ulaw[t].data(), n);
    };
    if (workers == 1) {
        encode(0);
    } else {
        std::vector<std::thread> threads;
        for (int t = 0; t < workers; ++t) threads.emplace_back(encode, t);
        for (auto &th : threads) th.join();
    }
    for (int t = 0; t < workers; ++t) {
        EXPECT_EQ(alaw[t], std::vector<uint8_t>({0xD5, 0xFA, 0x7A, 0xAA, 0x2A})) << t;
        EXPECT_EQ(ulaw[t], std::vector<uint8_t>({0xFF, 0xCE, 0x4E, 0x80, 0x00})) << t;
    }
}

}  // namespace
