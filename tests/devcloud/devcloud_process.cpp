/*
 * Starts the emulator as a child process on a fresh temporary state directory and polls its run
 * file until the ports are known. Commands are separate runs of the same script through a shell,
 * tied to the running emulator by the shared --state directory. The destructor ends the child
 * first and then deletes that directory, so nothing is still using it.
 */
#include "devcloud_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace tarsio_test {
namespace {

const std::string kCli = std::string(TARSIO_SOURCE_DIR) + "/devcloud/bin/devcloud.js";

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The value of "key": N in the run file's "ports" object.
uint16_t port_of(const std::string &json, const std::string &key) {
    // The match covers the key, two quotes and the colon, hence size + 3: for "mqtt" the number is
    // parsed from 7 characters on, and strtoul skips the blank.
    size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return 0;
    return static_cast<uint16_t>(std::strtoul(json.c_str() + at + key.size() + 3, nullptr, 10));
}

std::string quote(const std::string &s) {
    std::string out = "'";
    // A single quote closes the string, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : s) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

Devcloud::Devcloud() {
    char tmpl[] = "/tmp/devcloud-cpp-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    state_dir = tmpl;
    std::vector<std::string> args = {TARSIO_NODE_EXECUTABLE, kCli, "--state", state_dir, "start", "--any-ports", "--quiet"};
    std::vector<char *> argv;
    // These pointers refer to the strings in args, so args must not change before the spawn.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return;
    }
    // Ready once it has written its run file (bounded wait: first start makes certificates).
    const std::string run_file = state_dir + "/run.json";
    // 1200 polls 50 ms apart give about 60 seconds. On timeout the ports stay 0, so running() is
    // false, but pid_ is kept and the destructor still stops the child.
    for (int i = 0; i < 1200; ++i) {
        std::string run = slurp(run_file);
        // The trailing comma keeps pid 12 from matching 123.
        if (run.find("\"pid\": " + std::to_string(pid_) + ",") != std::string::npos) {
            mqtt_port = port_of(run, "mqtt");
            http2_port = port_of(run, "http2");
            files_port = port_of(run, "files");
            http_port = port_of(run, "http");
            ca_cert_pem = slurp(state_dir + "/certs/ca.pem");
            return;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Devcloud::~Devcloud() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // If the loop already reaped the child, this returns -1 and SIGKILL is skipped; 0 means it
        // outlived the 5 seconds.
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (!state_dir.empty()) {
        std::string cmd = "rm -rf " + quote(state_dir);
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", state_dir.c_str());
    }
}

std::string Devcloud::command(const std::vector<std::string> &args, int *status) const {
    std::string cmd = quote(TARSIO_NODE_EXECUTABLE) + " " + quote(kCli) + " --state " + quote(state_dir);
    for (const auto &a : args) cmd += " " + quote(a);
    cmd += " 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

DevcloudDevice Devcloud::add_device(const std::string &product_key, const std::string &device_name) {
    int status = 0;
    std::string out = command({"add-device", product_key, device_name}, &status);
    DevcloudDevice d;
    std::istringstream in(out);
    // On failure all fields stay empty.
    if (status == 0) in >> d.product_key >> d.device_name >> d.secret;
    return d;
}

}  // namespace tarsio_test
