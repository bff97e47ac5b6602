// SPDX-License-Identifier: Apache-2.0
// Publishing to a local mosquitto with this SDK's MQTT client and with
// libmosquitto, side by side, over TCP and TLS (MQTT 3.1.1):
//   QoS 0      200,000 messages of 64 bytes, then one QoS 1 whose PUBACK stops
//              the clock; the single-threaded broker caps the rate, so the
//              figure compared is the client's CPU time per message;
//   QoS 1      20,000 messages pipelined, the clock stops at the last PUBACK;
//   latency    QoS 1 publish -> PUBACK round trips, p50 and p99.
// Every peer runs as its users tune it: libmosquitto with its threaded loop,
// MOSQ_OPT_TCP_NODELAY and the in-flight window (20, 100 or 1000) that gives
// it the highest QoS 1 rate in this run, and again driven by the
// application's own loop (no loop thread: it writes each publish at once)
// with that window; the broker with
// set_tcp_nodelay. Limit: libmosquitto on the same broker in the same run.
// Prints "FIG" lines for bench/run.sh (ours, libmosquitto) and a summary.
//   usage: mqtt_bench [scale]   (scale < 1 shortens the runs, e.g. 0.1)
//          mqtt_bench scale --profile ours|own|threaded tcp|tls [qos0|qos1|latency]
//              one client only (QoS 0, QoS 1, latency or one of them), for strace / perf
//              attached to this process a second after it started (the
//              broker is then running apart; BENCH_NO_ATTACH_WAIT=1 skips
//              the second); prints its figures as comments, and for each
//              phase the CPU time of the publishing thread, of our receive
//              thread and of the broker (the single-threaded broker bounds
//              the QoS 1 rate: messages/s is about 1 / its CPU per message)
#include <mosquitto.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "mosquitto_fixture.h"
#include "vuro_mqtt.h"
#include "vuro_sysdep.h"

using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double clock_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// User and system CPU time of another process (the broker), from /proc.
double process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) return 0;
    // Fields after the name: state (3) ... utime (14), stime (15).
    size_t pos = name_end + 2;
    double ticks = 0;
    for (int field = 3; field <= 15 && pos < line.size(); field++) {
        const size_t end = line.find(' ', pos);
        if (field >= 14) ticks += std::atof(line.substr(pos, end - pos).c_str());
        pos = end == std::string::npos ? line.size() : end + 1;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Where a profiled phase's CPU went: the publishing (calling) thread, our
// client's receive thread (if any) and the broker.
class PhaseCpu {
   public:
    PhaseCpu(const char *name, pid_t broker, const clockid_t *reader)
        : name_(name), broker_(broker), reader_(reader) {
        main0_ = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
        reader0_ = reader_ != nullptr ? clock_seconds(*reader_) : 0;
        broker0_ = process_cpu_seconds(broker_);
    }
    ~PhaseCpu() {
        const double main = clock_seconds(CLOCK_THREAD_CPUTIME_ID) - main0_;
        const double reader = reader_ != nullptr ? clock_seconds(*reader_) - reader0_ : 0;
        const double broker = process_cpu_seconds(broker_) - broker0_;
        bench::report("#   %s CPU: publishing thread %.1f ms, receive thread %.1f ms, broker %.1f ms\n",
                      name_, main * 1e3, reader * 1e3, broker * 1e3);
    }
    PhaseCpu(const PhaseCpu &) = delete;
    PhaseCpu &operator=(const PhaseCpu &) = delete;

   private:
    const char *name_;
    pid_t broker_;
    const clockid_t *reader_;
    double main0_ = 0;
    double reader0_ = 0;
    double broker0_ = 0;
};

struct Result {
    double wall_s = 0;
    double cpu_s = 0;
    double p50_us = 0;
    double p99_us = 0;
};

// Waits for acknowledgements counted by a callback. The waiter is woken once,
// when the count it waits for is reached, not at every acknowledgement: the
// harness's own wake-ups would otherwise be charged to the client measured.
struct Acks {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<long> count{0};
    std::atomic<long> awaited{0};  // set under mu; 0 while nobody waits
    void add() {
        const long now = count.fetch_add(1) + 1;
        const long want = awaited.load();
        if (want == 0 || now < want) return;
        // Taking the lock orders this with the waiter's check; the waiter
        // woken then finds the lock free (no hand-off).
        { std::lock_guard<std::mutex> g(mu); }
        cv.notify_all();
    }
    bool wait_for(long n) {
        std::unique_lock<std::mutex> g(mu);
        awaited = n;
        const bool ok = cv.wait_for(g, std::chrono::seconds(120), [&] { return count.load() >= n; });
        awaited = 0;
        return ok;
    }
};

// ---- this SDK's client -----------------------------------------------------
class Ours {
   public:
    Ours(uint16_t port, bool tls, const std::string &ca) {
        h_ = vuro_mqtt_init();
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_SERVER_HOST, const_cast<char *>(tls ? "localhost" : "127.0.0.1"));
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_SERVER_PORT, &port);
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_LOGIN_USERNAME, const_cast<char *>("bench"));
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_LOGIN_PASSWORD, const_cast<char *>("bench"));
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_LOGIN_CLIENTID, const_cast<char *>("bench-ours"));
        uint32_t resend = 600000, recv_timeout = 50;  // no resends during a run
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_RESEND_INTERVAL, &resend);
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_RECV_TIMEOUT, &recv_timeout);
        if (tls) {
            cred_.option = VURO_TLS_CRED_X509;
            cred_.max_tls_fragment = 16384;
            cred_.reserved_flag = 1;
            cred_.ca_cert_text = ca.c_str();
            cred_.ca_cert_length = static_cast<uint32_t>(ca.size());
            vuro_mqtt_setopt(h_, VURO_MQTTOPT_NETWORK_CREDENTIAL, &cred_);
        }
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_DEFAULT_RECV_HANDLER, reinterpret_cast<void *>(&Ours::on_packet));
        vuro_mqtt_setopt(h_, VURO_MQTTOPT_USER_CONTEXT, &acks_);
        ok_ = vuro_mqtt_connect(h_) == 0;
        reader_ = std::thread([this] {
            while (!stop_) vuro_mqtt_recv(h_);
        });
        has_reader_clock_ = pthread_getcpuclockid(reader_.native_handle(), &reader_clock_) == 0;
    }
    ~Ours() {
        stop_ = true;
        reader_.join();
        vuro_mqtt_disconnect(h_);
        vuro_mqtt_deinit(&h_);
    }
    bool ok() const { return ok_; }
    bool publish(const uint8_t *p, uint32_t n, uint8_t qos) {
        return vuro_mqtt_pub(h_, "/bench/t", p, n, qos) >= 0;
    }
    Acks &acks() { return acks_; }
    bool wait_acks(long n) { return acks_.wait_for(n); }
    const clockid_t *reader_clock() const { return has_reader_clock_ ? &reader_clock_ : nullptr; }

   private:
    static void on_packet(void *, const vuro_mqtt_packet_t *p, void *ctx) {
        if (p->type == VURO_MQTTPKT_PUBACK) static_cast<Acks *>(ctx)->add();
    }
    void *h_ = nullptr;
    vuro_tls_credential_t cred_{};
    Acks acks_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    clockid_t reader_clock_{};
    bool has_reader_clock_ = false;
    bool ok_ = false;
};

// ---- libmosquitto ---------------------------------------------------------------
// With own_loop, no loop thread: the application's own loop drives the
// client (libmosquitto then writes each publish at once, and the loop reads
// the acknowledgements), as single-threaded applications run it.
class Theirs {
   public:
    Theirs(uint16_t port, bool tls, const std::string &ca_path, int max_inflight, bool own_loop = false)
        : own_loop_(own_loop) {
        m_ = mosquitto_new("bench-theirs", true, &acks_);
        mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_max_inflight_messages_set(m_, static_cast<unsigned>(max_inflight));
        mosquitto_publish_callback_set(
            m_, [](struct mosquitto *, void *ctx, int) { static_cast<Acks *>(ctx)->add(); });
        if (tls) mosquitto_tls_set(m_, ca_path.c_str(), nullptr, nullptr, nullptr, nullptr);
        ok_ = mosquitto_connect(m_, tls ? "localhost" : "127.0.0.1", port, 600) == MOSQ_ERR_SUCCESS &&
              (own_loop || mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS);
        // The CONNACK, before the first publish.
        for (int i = 0; own_loop && ok_ && i < 20; i++) mosquitto_loop(m_, 5, 1);
    }
    ~Theirs() {
        mosquitto_disconnect(m_);
        if (!own_loop_) mosquitto_loop_stop(m_, false);
        mosquitto_destroy(m_);
    }
    bool ok() const { return ok_; }
    bool publish(const uint8_t *p, uint32_t n, uint8_t qos) {
        bool ok = mosquitto_publish(m_, nullptr, "/bench/t", static_cast<int>(n), p, qos, false) ==
                  MOSQ_ERR_SUCCESS;
        // A turn of the loop every few messages, without waiting:
        // acknowledgements in, messages queued beyond the in-flight window
        // out (a turn per message costs it a poll per message).
        if (own_loop_ && ++published_ % kMessagesPerTurn == 0) mosquitto_loop(m_, 0, 1);
        return ok;
    }
    // libmosquitto reports every QoS 0 message as "published" too.
    Acks &acks() { return acks_; }
    // libmosquitto's loop thread is not ours to time (its CPU is in the total).
    const clockid_t *reader_clock() const { return nullptr; }
    bool wait_acks(long n) {
        if (!own_loop_) return acks_.wait_for(n);
        const auto until = Clock::now() + std::chrono::seconds(120);
        while (acks_.count < n && Clock::now() < until) mosquitto_loop(m_, 10, 1);
        return acks_.count >= n;
    }

   private:
    static constexpr long kMessagesPerTurn = 32;
    struct mosquitto *m_ = nullptr;
    Acks acks_;
    bool own_loop_;
    long published_ = 0;
    bool ok_ = false;
};

template <class Client>
Result run_qos0(Client &c, long n) {
    uint8_t payload[64];
    std::fill(std::begin(payload), std::end(payload), 'q');
    const long before = c.acks().count;
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (long i = 0; i < n; i++) c.publish(payload, sizeof(payload), 0);
    c.publish(payload, sizeof(payload), 1);
    // Ours counts only the one PUBACK; libmosquitto also reports each QoS 0 message.
    const long expected = std::is_same<Client, Theirs>::value ? before + n + 1 : before + 1;
    c.wait_acks(expected);
    Result r;
    r.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu_s = cpu_seconds() - cpu0;
    return r;
}

template <class Client>
Result run_qos1(Client &c, long n) {
    uint8_t payload[64];
    std::fill(std::begin(payload), std::end(payload), 'p');
    const long before = c.acks().count;
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    for (long i = 0; i < n; i++) c.publish(payload, sizeof(payload), 1);
    c.wait_acks(before + n);
    Result r;
    r.wall_s = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu_s = cpu_seconds() - cpu0;
    return r;
}

template <class Client>
Result run_latency(Client &c, int n) {
    uint8_t payload[64] = {0};
    std::vector<double> us;
    for (int i = 0; i < n; i++) {
        const long before = c.acks().count;
        const auto t0 = Clock::now();
        c.publish(payload, sizeof(payload), 1);
        c.wait_acks(before + 1);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    if (std::getenv("BENCH_PERCENTILES") != nullptr) {
        for (int q : {50, 90, 95, 98, 99, 100})
            bench::report("#   p%d %.1f us\n", q, us[std::min(us.size() - 1, us.size() * q / 100)]);
    }
    Result r;
    r.p50_us = us[us.size() / 2];
    r.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return r;
}

const char *g_transport = "";

void line(const char *what, double ours, double theirs, const char *unit, const char *target,
          const char *peer = "threaded loop") {
    bench::report("#   %-40s ours %12.3f  libmosquitto %12.3f %-8s ratio %.2f (%s)\n", what, ours, theirs,
                  unit, theirs > 0 ? ours / theirs : 0.0, peer);
    const std::string suffix = std::string(peer) == "threaded loop" ? "" : std::string(", vs ") + peer;
    bench::report("FIG\tMQTT %s %s%s\t%.6g\t%.6g\t%s\tlibmosquitto, tuned, %s (%s)\n", g_transport, what,
                  suffix.c_str(), ours, theirs, unit, peer, target);
}

}  // namespace

// One client's runs alone, so that a tracer or profiler attached to this
// process sees that client's threads only (apart from the broker's start).
template <class Client>
int profile(Client &c, pid_t broker, const std::string &phase, long n0, long n1, int nl) {
    if (!c.ok()) return 1;
    const bool all = phase.empty() || phase == "all";
    Result r0, r1, rl;
    if (all || phase == "qos0") {
        PhaseCpu cpu("QoS 0", broker, c.reader_clock());
        r0 = run_qos0(c, n0);
    }
    if (all || phase == "qos1") {
        PhaseCpu cpu("QoS 1", broker, c.reader_clock());
        r1 = run_qos1(c, n1);
    }
    if (all || phase == "latency") {
        PhaseCpu cpu("round trips", broker, c.reader_clock());
        rl = run_latency(c, nl);
    }
    bench::report(
        "# QoS 0: %.3f us CPU per message; QoS 1: %.0f msg/s, %.3f us CPU per message; "
        "round trip p50 %.1f us, p99 %.1f us\n",
        r0.cpu_s / n0 * 1e6, n1 / r1.wall_s, r1.cpu_s / n1 * 1e6, rl.p50_us, rl.p99_us);
    return 0;
}

int main(int argc, char **argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::string only = argc > 4 && std::string(argv[2]) == "--profile" ? argv[3] : "";
    const std::string phase = argc > 5 ? argv[5] : "";
    const long n0 = static_cast<long>(200000 * scale), n1 = static_cast<long>(20000 * scale);
    const int nl = std::max(50, static_cast<int>(2000 * scale));
    bench::quiet_sdk_console();
    mosquitto_lib_init();
    vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
    // The broker tuned as its users run it for throughput: TCP_NODELAY on its
    // sockets, no limits on messages in flight or queued, no log.
    mqtt_test::Broker broker("set_tcp_nodelay true\nmax_inflight_messages 0\nmax_queued_messages 0\n", false);
    if (!broker.start()) {
        bench::report("# mosquitto could not be started\n");
        return 1;
    }
    const std::string ca_path = mqtt_test::Broker::ca_path();
    if (!only.empty()) {
        const bool tls = std::string(argv[4]) == "tls";
        const uint16_t port = tls ? broker.tls_port() : broker.port();
        // A second for a counter to attach to this process (perf stat -p)
        // after the broker was started.
        if (std::getenv("BENCH_NO_ATTACH_WAIT") == nullptr)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        int res = 2;
        if (only == "ours") {
            Ours c(port, tls, broker.ca_pem());
            res = profile(c, broker.pid(), phase, n0, n1, nl);
        } else if (only == "own" || only == "threaded") {
            Theirs c(port, tls, ca_path, 1000, only == "own");
            res = profile(c, broker.pid(), phase, n0, n1, nl);
        }
        mosquitto_lib_cleanup();
        return res;
    }
    for (bool tls : {false, true}) {
        const uint16_t port = tls ? broker.tls_port() : broker.port();
        g_transport = tls ? "TLS" : "TCP";
        bench::report("# %s, MQTT 3.1.1, 64-byte payloads\n", g_transport);
        Result o0, t0, o1, t1, ol, tl;
        {
            Ours ours(port, tls, broker.ca_pem());
            if (!ours.ok()) return 1;
            o0 = run_qos0(ours, n0);
            o1 = run_qos1(ours, n1);
            ol = run_latency(ours, nl);
        }
        {
            Theirs theirs(port, tls, ca_path, 20);
            if (!theirs.ok()) return 1;
            t0 = run_qos0(theirs, n0);
            tl = run_latency(theirs, nl);
        }
        // The in-flight window that serves libmosquitto best: unlimited makes
        // every PUBACK search a queue of thousands (about 12,000 msg/s here),
        // its default of 20 keeps the queue short.
        int best_inflight = 0;
        for (int inflight : {20, 100, 1000}) {
            Theirs theirs(port, tls, ca_path, inflight);
            if (!theirs.ok()) return 1;
            Result r = run_qos1(theirs, n1);
            if (best_inflight == 0 || r.wall_s < t1.wall_s) {
                t1 = r;
                best_inflight = inflight;
            }
        }
        bench::report("#   libmosquitto QoS 1 at its best with at most %d messages in flight\n",
                      best_inflight);
        line("QoS 0: client CPU per message", o0.cpu_s / n0 * 1e6, t0.cpu_s / n0 * 1e6, "us", "target <= 1");
        line("QoS 1 pipelined: messages per second", n1 / o1.wall_s, n1 / t1.wall_s, "msg/s", "target >= 1");
        line("QoS 1 pipelined: client CPU per message", o1.cpu_s / n1 * 1e6, t1.cpu_s / n1 * 1e6, "us",
             "target <= 1");
        line("QoS 1 round trip p50", ol.p50_us, tl.p50_us, "us", "target <= 1");
        line("QoS 1 round trip p99", ol.p99_us, tl.p99_us, "us", "target <= 1");
        // libmosquitto driven by the application's own loop, with the
        // in-flight window that served its threaded loop best.
        Result a0, a1, al;
        {
            Theirs own(port, tls, ca_path, best_inflight, true);
            if (!own.ok()) return 1;
            a0 = run_qos0(own, n0);
            a1 = run_qos1(own, n1);
            al = run_latency(own, nl);
        }
        const char *own_loop = "application's own loop";
        line("QoS 0: client CPU per message", o0.cpu_s / n0 * 1e6, a0.cpu_s / n0 * 1e6, "us", "target <= 1",
             own_loop);
        line("QoS 1 pipelined: messages per second", n1 / o1.wall_s, n1 / a1.wall_s, "msg/s", "target >= 1",
             own_loop);
        line("QoS 1 pipelined: client CPU per message", o1.cpu_s / n1 * 1e6, a1.cpu_s / n1 * 1e6, "us",
             "target <= 1", own_loop);
        line("QoS 1 round trip p99", ol.p99_us, al.p99_us, "us", "target <= 1", own_loop);
    }
    mosquitto_lib_cleanup();
    return 0;
}
