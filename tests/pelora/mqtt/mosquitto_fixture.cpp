// SPDX-License-Identifier: Apache-2.0
#include "mosquitto_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "test_pki.h"

namespace mqtt_test {

// Runs a real mosquitto process for tests and supplies a port table that counts live heap blocks.
// Broker::start picks two loopback ports, writes a config file in a temporary directory, forks the
// broker and polls until both listeners accept; stop reaps the child, and the destructor then
// removes the files. Directory, ports and CA text survive a stop, so a restarted broker comes back
// on the same ports. The counting table is a copy of the global one whose malloc and free go
// through one shared atomic counter.
uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

static bool port_open(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

std::string Broker::ca_path() {
    return tarsio_test::TestPki::get().ca_cert;
}

bool Broker::start() {
    const tarsio_test::TestPki &pki = tarsio_test::TestPki::get();
    if (!pki.ok()) return false;
    if (ca_pem_.empty()) ca_pem_ = pki.ca_cert_pem;  // credentials in use point at it
    // Done on the first start only: a later start keeps the directory and both ports, so existing
    // clients can reconnect.
    if (dir_.empty()) {
        char tmpl[] = "/tmp/tarsio-mosquitto-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return false;
        dir_ = tmpl;
        port_ = free_port();
        tls_port_ = free_port();
    }
    const std::string conf = dir_ + "/mosquitto.conf";
    {
        std::ofstream f(conf);
        // Run as root, the broker would switch to its own user and lose access to our files.
        if (geteuid() == 0) f << "user root\n";
        f << "per_listener_settings false\n"
          << "allow_anonymous true\n"
          << "persistence false\n"
          << (log_ ? "log_dest file " + dir_ + "/broker.log\n" : std::string("log_dest none\n")) << tuning_
          << "listener " << port_ << " 127.0.0.1\n"
          << "listener " << tls_port_ << " 127.0.0.1\n"
          << "cafile " << pki.ca_cert << "\n"
          << "certfile " << pki.server_cert << "\n"
          << "keyfile " << pki.server_key << "\n";
    }
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
        }
        execl(MOSQUITTO_BROKER, "mosquitto", "-c", conf.c_str(), static_cast<char *>(nullptr));
        // _exit skips the exit handlers and stream buffers inherited from the test process; the
        // parent sees the exit through waitpid and start returns false.
        _exit(127);
    }
    pid_ = pid;
    // 200 rounds with 25 ms pauses wait about 5 seconds; a broker that exits early ends the wait
    // at once.
    for (int i = 0; i < 200; i++) {
        if (port_open(port_) && port_open(tls_port_)) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped, so its pid may be reused: -1 keeps stop from signalling a
            // stranger.
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    stop();
    return false;
}

Broker::~Broker() {
    stop();
    if (!dir_.empty()) {
        // rmdir removes only an empty directory, so both files go first; a missing log is
        // harmless.
        unlink((dir_ + "/mosquitto.conf").c_str());
        unlink((dir_ + "/broker.log").c_str());
        rmdir(dir_.c_str());
    }
}

void Broker::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // SIGTERM gets about 2 seconds (200 times 10 ms). SIGKILL cannot be caught, so the wait after
    // it may block.
    for (int i = 0; i < 200; i++) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::atomic<long> CountingPosix::outstanding{0};

namespace {
vuro_sysdep_portfile_t g_counting;

void *counting_malloc(uint32_t size, const char *name) {
    void *p = g_vuro_sysdep_portfile.core_sysdep_malloc(size, name);
    // A failed allocation is not counted, just as freeing null is not, so the counter stays
    // balanced.
    if (p != nullptr) CountingPosix::outstanding++;
    return p;
}

void counting_free(void *p) {
    if (p != nullptr) CountingPosix::outstanding--;
    g_vuro_sysdep_portfile.core_sysdep_free(p);
}
}  // namespace

vuro_sysdep_portfile_t *CountingPosix::table() {
    // Copied afresh on each call, then the two allocator entries are replaced; callers share this
    // one static table.
    g_counting = g_vuro_sysdep_portfile;
    g_counting.core_sysdep_malloc = counting_malloc;
    g_counting.core_sysdep_free = counting_free;
    return &g_counting;
}

}  // namespace mqtt_test
