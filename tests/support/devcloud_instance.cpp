// SPDX-License-Identifier: Apache-2.0
#include "devcloud_instance.h"

#include <cjson/cJSON.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "test_pki.h"

namespace tarsio_test {

namespace {

std::string devcloud_dir() {
    return std::string(TARSIO_SOURCE_DIR) + "/devcloud";
}
std::string devcloud_script() {
    return devcloud_dir() + "/bin/devcloud.js";
}

// Walks PATH entry by entry, as a shell would, so no process is spawned just to probe for node. An
// unset PATH becomes an empty stream and yields false. Empty entries are skipped: "/usr/bin::/opt"
// tests only /usr/bin/node and /opt/node.
bool node_on_path() {
    const char *path = getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((dir + "/node").c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Returns 0 for a missing, non-numeric or out-of-range port, which start() treats as failure. The
// range check precedes the cast because 65536 would not fit in uint16_t.
uint16_t port_of(const cJSON *ports, const char *name) {
    const cJSON *p = cJSON_GetObjectItemCaseSensitive(ports, name);
    return cJSON_IsNumber(p) && p->valuedouble > 0 && p->valuedouble < 65536
               ? static_cast<uint16_t>(p->valuedouble)
               : 0;
}

// Blank lines are dropped, and a last line without a newline is still returned.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

}  // namespace

// Inside single quotes the shell expands nothing, so only the quote itself needs work: close, add
// an escaped quote, reopen. For example, it's becomes 'it'\''s'.
std::string shell_quote(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

DevcloudInstance::~DevcloudInstance() {
    stop();
}

// An empty string means the emulator can run; otherwise the first missing prerequisite is named.
std::string DevcloudInstance::unavailable_reason() {
    if (!node_on_path()) return "node is not installed";
    if (access(devcloud_script().c_str(), R_OK) != 0) return "the emulator is not in this tree";
    if (access((devcloud_dir() + "/node_modules").c_str(), R_OK) != 0) {
        return "the emulator's npm dependencies are missing (run scripts/setup.sh)";
    }
    return "";
}

// Does its work once per state directory: a non-empty state_ returns at once, so calling it before
// start() is fine. stop() clears state_, after which a new directory is made.
bool DevcloudInstance::prepare(std::string *error) {
    if (!state_.empty()) return true;
    std::string why = unavailable_reason();
    if (!why.empty()) {
        *error = why;
        return false;
    }
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char dir[] = "/tmp/tarsio-devcloud-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        *error = "mkdtemp failed";
        return false;
    }
    state_ = dir;
    int rc = 0;
    std::string out = run("init", &rc);
    if (rc != 0) {
        *error = "devcloud init failed: " + out;
        return false;
    }
    return true;
}

bool DevcloudInstance::start(std::string *error, uint16_t mqtt_port) {
    if (!prepare(error)) return false;
    const std::string fixed_mqtt = std::to_string(mqtt_port);
    const std::string log_path = state_ + "/devcloud.log";
    pid_ = fork();
    if (pid_ == 0) {
        setenv("DEVCLOUD_STATE", state_.c_str(), 1);
        // Both stdout and stderr go to the log file, which log() later quotes in the failure
        // message. _exit skips the atexit handlers and stdio buffers inherited from the test
        // process.
        if (freopen(log_path.c_str(), "w", stdout) == nullptr || dup2(fileno(stdout), 2) < 0) _exit(127);
        const std::string script = devcloud_script();
        execlp("node", "node", script.c_str(), "start", "--any-ports", "--host", "127.0.0.1", "--mqtt-port",
               fixed_mqtt.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid_ < 0) {
        pid_ = 0;
        *error = "fork failed";
        return false;
    }
    // run.json names the ports once everything listens (the first start also
    // makes the certificates, which takes a moment).
    for (int i = 0; i < 300; i++) {
        cJSON *run = cJSON_Parse(read_file(state_ + "/run.json").c_str());
        const cJSON *pid = cJSON_GetObjectItemCaseSensitive(run, "pid");
        // exec keeps the process id, so a match shows that this child wrote the file. A missing or
        // incomplete file parses to null, which the cJSON calls accept, and the loop tries again
        // for up to 300 x 50 ms, about 15 seconds.
        if (cJSON_IsNumber(pid) && static_cast<pid_t>(pid->valuedouble) == pid_) {
            const cJSON *ports = cJSON_GetObjectItemCaseSensitive(run, "ports");
            mqtt_port_ = port_of(ports, "mqtt");
            http2_port_ = port_of(ports, "http2");
            http_port_ = port_of(ports, "http");
            cJSON_Delete(run);
            if (mqtt_port_ != 0 && http2_port_ != 0 && http_port_ != 0) return true;
            break;
        }
        cJSON_Delete(run);
        // The child exited early and is now reaped; zeroing pid_ keeps stop() from signalling an
        // id the system may reuse.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = 0;
            break;
        }
        usleep(50 * 1000);
    }
    *error = "the emulator did not start: " + log();
    return false;
}

// Also deletes the state directory, so read log(), messages() and files() first.
void DevcloudInstance::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int i = 0;
        while (waitpid(pid_, nullptr, WNOHANG) == 0 && i++ < 50) usleep(100 * 1000);
        // i reaches 51 only when all 50 waits of 100 ms ran out, about 5 seconds; a child that
        // exits in time leaves it at 50 or less.
        if (i > 50) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = 0;
    }
    if (!state_.empty()) {
        std::string cmd = "rm -rf " + shell_quote(state_);
        if (std::system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", state_.c_str());
        state_.clear();
    }
}

// args is pasted into the shell command as is, so callers must quote their values. The result
// mixes stdout and stderr, and the exit code is -1 if popen fails or the shell does not exit
// normally.
std::string DevcloudInstance::run(const std::string &args, int *exit_code) const {
    std::string cmd = "DEVCLOUD_STATE=" + shell_quote(state_) + " node " + shell_quote(devcloud_script()) +
                      " " + args + " 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (exit_code != nullptr) *exit_code = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int status = pclose(p);
    if (exit_code != nullptr) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string DevcloudInstance::add_device(const std::string &pk, const std::string &dn,
                                         const std::string &secret) {
    std::string args = "add-device " + shell_quote(pk) + " " + shell_quote(dn);
    if (!secret.empty()) args += " --secret " + shell_quote(secret);
    int rc = 0;
    std::string out = run(args, &rc);
    // Output: "PK DN SECRET".
    std::stringstream words(out);
    std::string p, d, s;
    words >> p >> d >> s;
    // The echoed names must match the request, so an error text is not mistaken for a secret;
    // failure gives an empty string.
    return rc == 0 && p == pk && d == dn ? s : "";
}

std::string DevcloudInstance::ca_pem() const {
    return read_file(ca_file());
}

std::string DevcloudInstance::log() const {
    return read_file(state_ + "/devcloud.log");
}

std::vector<std::string> DevcloudInstance::messages() const {
    return lines_of(read_file(state_ + "/messages.jsonl"));
}

std::vector<std::string> DevcloudInstance::files() const {
    return lines_of(read_file(state_ + "/files.jsonl"));
}

}  // namespace tarsio_test
