// SPDX-License-Identifier: Apache-2.0
// Runs the built tarsio_demo program and checks what it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "scratch_io.h"

namespace fs = std::filesystem;

namespace {

struct DemoRun {
    std::string err;
    int status = -1;  // exit code, or -1 when it had to be killed
};

// Starts the demo with `args`; collects stderr until it exits or until
// `stop_at` appears, then sends it `stop_signal` (SIGKILL when the time
// `limit` runs out). Signals go only to the pid started here.
DemoRun run_demo(const char *program, const std::vector<std::string> &args, const std::string &stop_at,
                 std::chrono::seconds limit, int stop_signal = SIGKILL) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDOUT_FILENO);
        close(fds[0]);
        std::vector<char *> argv;
#ifdef TARSIO_DEMO_EMULATOR
        argv.push_back(const_cast<char *>(TARSIO_DEMO_EMULATOR));
#endif
        argv.push_back(const_cast<char *>(program));
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    DemoRun run;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool killed = false;
    bool signalled = false;
    for (;;) {
        if (!signalled && !stop_at.empty() && run.err.find(stop_at) != std::string::npos) {
            kill(pid, stop_signal);
            signalled = true;
            killed = stop_signal == SIGKILL;
        }
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            killed = true;
        }
        struct pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[4096];
            ssize_t n = read(fds[0], buf, sizeof(buf));
            if (n <= 0) break;
            run.err.append(buf, static_cast<size_t>(n));
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(DemoTest, FourArgumentsPrintUsageAtWarnAndExitZero) {
    DemoRun run = run_demo(TARSIO_DEMO_PATH, {"pk", "dn", "secret", "/tmp"}, "", std::chrono::seconds(20));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(scratch::digits_collapsed(run.err),
              "\033[Nm[TG-SDK] N-N-N N:N:N.N <WARN> tarsio_demo.cpp-\b:N please run like this: "
              "./tarsio_demo ProductKey DeviceName DeviceSecret data_path log_path\r\n\033[Nm");
    EXPECT_EQ(run.err.rfind("\033[36m", 0), 0u);  // cyan
}

// The device secret never reaches the console or the log files.
TEST(DemoTest, ArgumentLineMasksTheSecret) {
    fs::path dir = scratch::make_temp_dir("demo");
    DemoRun run = run_demo(TARSIO_DEMO_LOOPBACK_PATH,
                           {"pk1", "dev1", "TopSecretValue", (dir / "data").string(), dir.string()},
                           "adapter mode init", std::chrono::seconds(20));
    std::string want = "args: pk1 dev1 ****** " + (dir / "data").string() + " " + dir.string() + "\r\n";
    EXPECT_NE(run.err.find(want), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("TopSecretValue"), std::string::npos);
    for (const auto &e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) {
            EXPECT_EQ(scratch::read_all(e.path()).find("TopSecretValue"), std::string::npos) << e.path();
        }
    }
    fs::remove_all(dir);
}

// The demo's own lines go through the same sink: a device name with a line
// break and terminal codes cannot forge a line.
TEST(DemoTest, OwnLinesCannotBeForged) {
    fs::path dir = scratch::make_temp_dir("demo");
    DemoRun run =
        run_demo(TARSIO_DEMO_LOOPBACK_PATH,
                 {"pk1", "dev\r\n[TG-SDK] forged\x1b[2J", "s", (dir / "data").string(), dir.string()},
                 "adapter mode init", std::chrono::seconds(20));
    EXPECT_EQ(run.err.find("\n[TG-SDK] forged"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("\x1b[2J"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("args: pk1 dev\\x0d\\x0a[TG-SDK] forged\\x1b[2J ******"), std::string::npos)
        << run.err;
    fs::remove_all(dir);
}

// SIGINT during the start-up retries ends the demo in an orderly way.
TEST(DemoTest, InterruptDuringStartupRetriesExitsZero) {
    fs::path dir = scratch::make_temp_dir("demo");
    DemoRun run =
        run_demo(TARSIO_DEMO_LOOPBACK_PATH, {"pk1", "dev1", "s", (dir / "data").string(), dir.string()},
                 "init failed, retry 3s later", std::chrono::seconds(30), SIGINT);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("catch the signal SIGINT 2\r\n"), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace
