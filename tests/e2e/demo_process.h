/* SPDX-License-Identifier: Apache-2.0 */
// tarsio_demo_e2e as a child process for the outbox and soak tests: its
// endpoints (ports, CA) and options given at start, console output in a file,
// stopped by its pid. Also the result bookkeeping those tests share: results
// the demo saw acknowledged with 0, and distinct result message ids the
// emulator recorded.
#ifndef TARSIO_TEST_DEMO_PROCESS_H
#define TARSIO_TEST_DEMO_PROCESS_H

#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "devcloud_instance.h"
#include "scratch_io.h"

namespace tarsio_test {

// Test-side control of one demo child process, plus counters that tell how far its results have
// got. DemoProcess forks and execs the demo with its console sent to a file, and its wait methods
// poll that file by rereading it whole and counting text. The free functions measure the same
// results at three points: acknowledged on the console, waiting in the outbox directory, recorded
// by the emulator. A test can therefore compare acknowledged with delivered counts, even after the
// child is gone, as the console file outlives it.
inline size_t count_text(const std::string &text, const std::string &what) {
    size_t n = 0;
    // Matches do not overlap: "aa" is found twice in "aaaa". `what` must not be empty, since the
    // search moves on by its length.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

// Results the demo's report lines show acknowledged with 0.
inline size_t acknowledged_results(const std::string &console) {
    size_t n = 0;
    // The leading space keeps " realtime_ret 0" from also matching inside "match_realtime_ret 0",
    // so no line counts twice. The closing \r\n leaves out a line that is still being written.
    for (const char *label : {" realtime_ret 0\r\n", " match_realtime_ret 0\r\n", " none_realtime_ret 0\r\n",
                              " match_none_realtime 0\r\n"}) {
        n += count_text(console, label);
    }
    return n;
}

// Distinct message ids of the recognition results the emulator recorded
// ("OnMatched"/"OnDetect" event posts and history posts), as decimal text.
inline std::set<std::string> delivered_result_ids(const DevcloudInstance &cloud) {
    std::set<std::string> ids;
    for (const std::string &m : cloud.messages()) {
        cJSON *doc = cJSON_Parse(m.c_str());
        // A message that is not valid JSON gives a null doc; the cJSON lookups, type checks and
        // delete all accept null, so it simply adds no id.
        const cJSON *dir = cJSON_GetObjectItemCaseSensitive(doc, "direction");
        const cJSON *kind = cJSON_GetObjectItemCaseSensitive(doc, "kind");
        const cJSON *name = cJSON_GetObjectItemCaseSensitive(doc, "name");
        const cJSON *payload = cJSON_GetObjectItemCaseSensitive(doc, "payload");
        const cJSON *id = cJSON_GetObjectItemCaseSensitive(payload, "id");
        bool up = cJSON_IsString(dir) && std::string(dir->valuestring) == "up";
        std::string k = cJSON_IsString(kind) ? kind->valuestring : "";
        std::string n = cJSON_IsString(name) ? name->valuestring : "";
        if (up && (k == "history" || (k == "event" && (n == "OnMatched" || n == "OnDetect")))) {
            if (cJSON_IsString(id)) {
                ids.insert(id->valuestring);
            } else if (cJSON_IsNumber(id)) {
                char text[32];
                // Without decimals or exponent, so a numeric 12345 and a string "12345" become the
                // same set entry.
                std::snprintf(text, sizeof(text), "%.0f", id->valuedouble);
                ids.insert(text);
            }
        }
        cJSON_Delete(doc);
    }
    return ids;
}

// Entries waiting in an outbox directory.
inline size_t outbox_entries(const std::filesystem::path &dir) {
    size_t n = 0;
    std::error_code ec;
    // With `ec`, a directory that does not exist yet counts as 0 entries instead of throwing.
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().extension() == ".res") n++;
    }
    return n;
}

class DemoProcess {
   public:
    ~DemoProcess() { kill_now(); }

    // True means only that the fork worked; a failed exec shows later as exit status 127. Stop an
    // earlier child first, as pid_ holds just one.
    bool start(const std::string &pk, const std::string &dn, const std::string &secret,
               const std::filesystem::path &run_dir, const std::string &ca_file, uint16_t mqtt_port,
               uint16_t http2_port, const std::vector<std::string> &options, const std::string &console_name,
               const std::vector<std::pair<std::string, std::string>> &env = {}) {
        out_path_ = run_dir / console_name;
        const std::string data = (run_dir / "data").string();
        const std::string logs = (run_dir / "logs").string();
        std::vector<std::string> args = {TARSIO_DEMO_E2E_PATH, pk, dn, secret, data, logs};
        args.insert(args.end(), options.begin(), options.end());
        pid_ = fork();
        if (pid_ == 0) {
            setenv("TARSIO_E2E_MQTT_PORT", std::to_string(mqtt_port).c_str(), 1);
            setenv("TARSIO_E2E_HTTP2_PORT", std::to_string(http2_port).c_str(), 1);
            setenv("TARSIO_E2E_CA_FILE", ca_file.c_str(), 1);
            // Set last and with overwrite on, so a pair in `env` wins over the three endpoint
            // variables above.
            for (const auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
            // Truncates, so a restart that must keep the earlier run's console needs another
            // console_name.
            int fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // _exit, not exit: the forked copy must not run the test program's exit handlers or
            // flush its inherited stdio buffers.
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
            std::vector<char *> argv;
            for (auto &a : args) argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        return pid_ > 0;
    }

    pid_t pid() const { return pid_; }
    std::string output() const { return scratch::read_all(out_path_); }

    bool wait_for(const std::string &text, size_t times = 1, int seconds = 30) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (count_text(output(), text) >= times) return true;
            // The demo may have written the text between the check above and its end, so the file
            // is read once more.
            if (!running()) return count_text(output(), text) >= times;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Waits until the demo has seen `n` results acknowledged with 0.
    bool wait_acknowledged(size_t n, int seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until && running()) {
            if (acknowledged_results(output()) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Counts again after the loop, for results printed just before the demo ended or time ran
        // out.
        return acknowledged_results(output()) >= n;
    }

    void interrupt() const {
        if (pid_ > 0) kill(pid_, SIGINT);
    }

    // Exit status, or -1 when the demo had to be killed after `seconds`.
    int wait_exit(int seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // Once reaped, the pid can be reused by the system; zero keeps kill_now() and
                // interrupt() from signalling a stranger.
                pid_ = 0;
                // Death by a signal also gives -1.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill_now();
        return -1;
    }

    void kill_now() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            // Blocks until the child is really gone, so its console file no longer grows when this
            // returns.
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }

    // With WNOHANG, waitpid returns 0 only while the child exists and has not ended.
    bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

   private:
    pid_t pid_ = 0;
    std::filesystem::path out_path_;
};

}  // namespace tarsio_test

#endif  // TARSIO_TEST_DEMO_PROCESS_H
