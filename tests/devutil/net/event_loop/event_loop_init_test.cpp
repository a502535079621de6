// Start-up of the event loop: each case runs in a child process of its own,
// since initialisation happens once per process.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "devutil/net/event_loop.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string trigger_path()
{
    return "/tmp/inet_triger_" + std::to_string(getpid());
}

// Inside the child: a failed check prints why and ends the child with 1.
#define CHILD_CHECK(cond)                                                      \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond); \
            cleanup_and_exit(1);                                               \
        }                                                                      \
    } while (0)

void cleanup_and_exit(int code)
{
    const std::string path = trigger_path();
    rmdir(path.c_str());
    unlink(path.c_str());
    fflush(stderr);
    _exit(code);
}

// Standard output of the child, read back through a temporary file.
class ChildStdout {
public:
    ChildStdout() : file_(tmpfile())
    {
        fflush(stdout);
        dup2(fileno(file_), STDOUT_FILENO);
    }
    std::string text()
    {
        fflush(stdout);
        std::string out;
        rewind(file_);
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        return out;
    }

private:
    FILE *file_;
};

void start_loop()
{
    pthread_t th;
    pthread_create(
        &th, nullptr, [](void *) -> void * { inet_start_loop(); }, nullptr);
    pthread_detach(th);
}

std::atomic<int> g_fired{0};
void fire_cb(void *)
{
    ++g_fired;
}

// Milliseconds until a one-shot of delay_ms added now has fired, or -1.
double time_one_shot(uint64_t delay_ms)
{
    const int before = g_fired;
    const auto t0 = Clock::now();
    if (inet_add_high_precision_timer(fire_cb, nullptr, delay_ms, 1) < 0)
        return -1;
    while (g_fired == before) {
        if (Clock::now() - t0 > std::chrono::seconds(3))
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void noop_sock(int) {}

void before_init_calls_fail()
{
    CHILD_CHECK(inet_add_timer(fire_cb, nullptr, 1, 1) == -1);
    CHILD_CHECK(inet_add_high_precision_timer(fire_cb, nullptr, 1, 1) == -1);
    CHILD_CHECK(inet_add_socket(3, noop_sock, nullptr, nullptr) == -1);
    CHILD_CHECK(inet_del_timer(0) == -1);
    CHILD_CHECK(inet_del_socket(0) == -1);
    cleanup_and_exit(0);
}

TEST(EventLoopInit, CallsBeforeInitFail)
{
    EXPECT_EXIT(before_init_calls_fail(), ::testing::ExitedWithCode(0), "");
}

void blocked_trigger()
{
    // Something that is not a socket holds the trigger's path.
    CHILD_CHECK(mkdir(trigger_path().c_str(), 0700) == 0);
    ChildStdout out;
    CHILD_CHECK(inet_init() == -1);
    CHILD_CHECK(out.text() == "udp set bind socket failed!\ninit timer_triger_fd error.\n");
    CHILD_CHECK(inet_init() == 0);
    CHILD_CHECK(
        out.text() ==
        "udp set bind socket failed!\ninit timer_triger_fd error.\ninetd has been initialized.\n");
    // Without the trigger the loop still runs timers; a new one is noticed
    // at the end of the current wait, at most a second late.
    start_loop();
    const double ms = time_one_shot(10);
    CHILD_CHECK(ms >= 10 && ms < 1100);
    cleanup_and_exit(0);
}

TEST(EventLoopInit, TriggerPathTakenLeavesLoopWithoutWakeups)
{
    EXPECT_EXIT(blocked_trigger(), ::testing::ExitedWithCode(0), "");
}

void stale_trigger()
{
    // A socket file left behind by an earlier process with our pid.
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, trigger_path().c_str(), sizeof addr.sun_path - 1);
    CHILD_CHECK(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0);
    close(fd);
    ChildStdout out;
    CHILD_CHECK(inet_init() == 0);
    CHILD_CHECK(out.text().empty());
    start_loop();
    // The loop is in a long wait by now; the trigger cuts it short.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double ms = time_one_shot(10);
    CHILD_CHECK(ms >= 10 && ms < 60);
    cleanup_and_exit(0);
}

TEST(EventLoopInit, StaleTriggerSocketIsReplaced)
{
    EXPECT_EXIT(stale_trigger(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
