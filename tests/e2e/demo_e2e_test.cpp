// SPDX-License-Identifier: Apache-2.0
// The real demo program (its e2e build, tarsio_demo_e2e) against the local
// cloud emulator: start-up, a face-library sync order through the demo's
// callbacks to the uploaded store file, the service queries, the eight results
// of an interrupted run with the orderly shutdown, and start-up retries
// against an unreachable endpoint. Every test runs its own emulator.
#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "devcloud_instance.h"
#include "scratch_io.h"
#include "test_pki.h"

namespace fs = std::filesystem;
using tarsio_test::DevcloudInstance;
using tarsio_test::shell_quote;

namespace {

constexpr char kPk[] = "e2eProduct";
constexpr char kDn[] = "door-1";
constexpr uint64_t kHistoryStartMs = 1626871517000ULL;

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
    return n;
}

// The text between a leading prefix and a trailing suffix, "" when it has not both.
std::string between(const std::string &s, const std::string &prefix, const std::string &suffix) {
    if (s.size() <= prefix.size() + suffix.size() || s.rfind(prefix, 0) != 0 ||
        s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return "";
    }
    return s.substr(prefix.size(), s.size() - prefix.size() - suffix.size());
}

uint64_t now_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

// A loopback port that nothing listens on (bound once, then released).
uint16_t closed_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

// Owns a parsed JSON document.
struct Json {
    explicit Json(const std::string &text) : doc(cJSON_Parse(text.c_str())) {}
    ~Json() { cJSON_Delete(doc); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    cJSON *doc;
};

// The item at a path of object keys and array indexes ("params/0/events").
const cJSON *at_path(const cJSON *node, const std::string &path) {
    size_t from = 0;
    while (node != nullptr && from <= path.size()) {
        size_t slash = path.find('/', from);
        std::string key = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        if (cJSON_IsArray(node)) {
            node = cJSON_GetArrayItem(node, std::atoi(key.c_str()));
        } else {
            node = cJSON_GetObjectItemCaseSensitive(node, key.c_str());
        }
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    return node;
}

std::string text_at(const cJSON *node, const std::string &path) {
    const cJSON *item = at_path(node, path);
    return cJSON_IsString(item) ? item->valuestring : "";
}

double number_at(const cJSON *node, const std::string &path) {
    const cJSON *item = at_path(node, path);
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

// tarsio_demo_e2e as a child process with its console output in a file.
class Demo {
   public:
    ~Demo() { kill_now(); }

    bool start(const DevcloudInstance &cloud, const std::string &secret, const fs::path &run_dir,
               uint16_t mqtt_port) {
        out_path_ = run_dir / "console.txt";
        const std::string data = (run_dir / "data").string();
        const std::string logs = (run_dir / "logs").string();
        pid_ = fork();
        if (pid_ == 0) {
            setenv("TARSIO_E2E_MQTT_PORT", std::to_string(mqtt_port).c_str(), 1);
            setenv("TARSIO_E2E_HTTP2_PORT", std::to_string(cloud.http2_port()).c_str(), 1);
            setenv("TARSIO_E2E_CA_FILE", cloud.ca_file().c_str(), 1);
            int fd = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
            execl(TARSIO_DEMO_E2E_PATH, TARSIO_DEMO_E2E_PATH, kPk, kDn, secret.c_str(), data.c_str(),
                  logs.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return pid_ > 0;
    }

    std::string output() const { return scratch::read_all(out_path_); }

    // Waits until `text` has appeared `times` times in the output; false when
    // the demo ends or the time runs out first.
    bool wait_for(const std::string &text, size_t times = 1, int seconds = 30) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (count_of(output(), text) >= times) return true;
            if (!running()) return count_of(output(), text) >= times;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void interrupt() const {
        if (pid_ > 0) kill(pid_, SIGINT);
    }

    // Exit status, or -1 when the demo had to be killed.
    int wait_exit(int seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill_now();
        return -1;
    }

    // Threads of the demo process right now.
    size_t threads() const {
        size_t n = 0;
        DIR *d = opendir(("/proc/" + std::to_string(pid_) + "/task").c_str());
        if (d == nullptr) return 0;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') n++;
        }
        closedir(d);
        return n;
    }

    bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

   private:
    void kill_now() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }

    pid_t pid_ = 0;
    fs::path out_path_;
};

class DemoE2E : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string why = DevcloudInstance::unavailable_reason();
        if (!why.empty()) GTEST_SKIP() << why;
        run_dir_ = scratch::make_temp_dir("tarsio-e2e");
        ASSERT_FALSE(run_dir_.empty());
        fs::create_directories(run_dir_ / "data");
        fs::create_directories(run_dir_ / "logs");
        for (const char *pic : {"match_success.png", "match_failed.png"}) {
            fs::copy_file(pictures_dir() / pic, run_dir_ / "data" / pic);
        }
    }

    void TearDown() override {
        if (HasFailure() && !run_dir_.empty()) {
            std::string out = demo_.output();
            if (out.size() > 20000) out = out.substr(out.size() - 20000);
            ADD_FAILURE() << "demo output (tail):\n" << out << "\nemulator log:\n" << cloud_.log();
        }
        demo_.wait_exit(0);
        cloud_.stop();
        if (!run_dir_.empty()) fs::remove_all(run_dir_);
    }

    static fs::path pictures_dir() { return fs::path(TARSIO_SOURCE_DIR) / "sample" / "pictures"; }

    // Emulator up with the device registered, the demo started against it and
    // the SDK running.
    void start_all() {
        std::string error;
        ASSERT_TRUE(cloud_.start(&error)) << error;
        secret_ = cloud_.add_device(kPk, kDn);
        ASSERT_FALSE(secret_.empty());
        ASSERT_TRUE(demo_.start(cloud_, secret_, run_dir_, cloud_.mqtt_port()));
        ASSERT_TRUE(demo_.wait_for("tarsio sdk init done\r\n")) << demo_.output();
    }

    // A service call as the cloud makes it; the emulator's printout of request and reply.
    std::string call(const std::string &service, const std::string &params = "{}", int timeout_ms = 10000,
                     int *exit_code = nullptr) {
        return cloud_.run(std::string("call ") + kPk + " " + kDn + " " + service + " " + shell_quote(params) +
                              " --timeout " + std::to_string(timeout_ms),
                          exit_code);
    }

    // The messages the emulator recorded from the device, of one kind ("event", "history", "reply").
    std::vector<std::string> uplinks(const std::string &kind) {
        std::vector<std::string> out;
        for (const std::string &m : cloud_.messages()) {
            Json j(m);
            if (text_at(j.doc, "direction") == "up" && text_at(j.doc, "kind") == kind) out.push_back(m);
        }
        return out;
    }

    DevcloudInstance cloud_;
    Demo demo_;
    fs::path run_dir_;
    std::string secret_;
};

// The reply JSON of an emulator "call"/"sync" printout (the line after "reply").
std::string reply_of(const std::string &printout) {
    size_t at = printout.find("\nreply ");
    if (at == std::string::npos) return "";
    at = printout.find('\n', at + 1);
    if (at == std::string::npos) return "";
    size_t brace = printout.find('{', at);
    size_t end = printout.find('\n', brace);
    return brace == std::string::npos ? "" : printout.substr(brace, end - brace);
}

TEST_F(DemoE2E, SyncOrderRunsThroughTheCallbacksAndTheQueriesReportIt) {
    start_all();
    if (HasFatalFailure()) return;
    std::string out = demo_.output();
    EXPECT_NE(out.find("mqtt_event_handler_adapter VURO_MQTTEVT_CONNECT\r\n"), std::string::npos);
    EXPECT_NE(cloud_.log().find(std::string("mqtt: ") + kPk + "/" + kDn + " logged in"), std::string::npos);

    // Slow downloads keep the first job running while the second order arrives.
    int rc = 0;
    cloud_.run("files-mode slow --delay 1000", &rc);
    ASSERT_EQ(rc, 0);
    const std::string gone = "gone_face";
    std::string first = cloud_.run(std::string("sync ") + kPk + " " + kDn + " --group e2e --pictures " +
                                       shell_quote(pictures_dir().string()) + " --delete " + gone +
                                       "=0123456789abcdef0123456789abcdef",
                                   &rc);
    ASSERT_EQ(rc, 0) << first;
    Json first_reply(reply_of(first));
    EXPECT_EQ(number_at(first_reply.doc, "code"), 200) << first;
    EXPECT_EQ(number_at(first_reply.doc, "data/SyncPicStatus"), 0) << first;

    std::string second =
        cloud_.run(std::string("sync ") + kPk + " " + kDn + " --group other --feature f1:abc", &rc);
    ASSERT_EQ(rc, 0) << second;
    Json second_reply(reply_of(second));
    EXPECT_EQ(number_at(second_reply.doc, "data/SyncPicStatus"), 1) << second;
    const size_t order_at = second.find("/orders/");
    ASSERT_NE(order_at, std::string::npos) << second;
    const std::string second_order =
        second.substr(order_at + 8, second.find('/', order_at + 8) - order_at - 8);

    cloud_.run("files-mode normal", &rc);
    ASSERT_TRUE(demo_.wait_for("sync cloud data file done\r\n")) << demo_.output();

    // One job, its callbacks in order: the deletion first, then the two pictures.
    out = demo_.output();
    EXPECT_EQ(count_of(out, "sync cloud pic topic is "), 1u);
    EXPECT_NE(out.find("pre sync cloud pic current is deploying, do nothing..\n"), std::string::npos);
    size_t del = out.find("del person from local database: " + gone + "\r\n");
    size_t add_failed = out.find("add user_info to local database: match_failed\r\n");
    size_t add_success = out.find("add user_info to local database: match_success\r\n");
    ASSERT_NE(del, std::string::npos) << out;
    ASSERT_NE(add_failed, std::string::npos);
    ASSERT_NE(add_success, std::string::npos);
    EXPECT_LT(del, add_failed);
    EXPECT_LT(add_failed, add_success);
    EXPECT_EQ(count_of(out, "add user_info to local database: "), 2u);
    EXPECT_EQ(cloud_.log().find("/orders/" + second_order + "/"), std::string::npos)
        << "second order was fetched";

    // The store file reached the cloud with both faces accepted.
    std::string store_id;
    for (const std::string &f : cloud_.files()) {
        Json j(f);
        if (text_at(j.doc, "name") == "s_e2e") {
            store_id = text_at(j.doc, "storeId");
            Json store(tarsio_test::read_file(cloud_.state_dir() + "/" + text_at(j.doc, "path")));
            EXPECT_EQ(text_at(store.doc, "currentFaceInfos/0/faceId"), "match_failed");
            EXPECT_EQ(text_at(store.doc, "currentFaceInfos/1/faceId"), "match_success");
            EXPECT_EQ(cJSON_GetArraySize(at_path(store.doc, "currentFaceInfos")), 2);
            EXPECT_EQ(cJSON_GetArraySize(at_path(store.doc, "failedFaceInfos")), 0);
            EXPECT_EQ(scratch::read_all(run_dir_ / "data" / "s_e2e"),
                      tarsio_test::read_file(cloud_.state_dir() + "/" + text_at(j.doc, "path")));
        }
    }
    ASSERT_FALSE(store_id.empty()) << "no s_e2e upload";

    // The reply text as the cloud received it, with its six decimals.
    std::string schedule = call("QuerySyncPicSchedule");
    Json schedule_reply(reply_of(schedule));
    EXPECT_EQ(number_at(schedule_reply.doc, "code"), 200) << schedule;
    EXPECT_NE(reply_of(schedule).find("\"data\":{\"Rate\": 100.000000}"), std::string::npos) << schedule;
    EXPECT_NE(demo_.output().find("proc_query_schedule response: {\"Rate\": 100.000000}\n"),
              std::string::npos);

    std::string added = call("QueryAddedUserInfo", "{\"GroupID\":\"e2e\"}");
    Json added_reply(reply_of(added));
    EXPECT_EQ(text_at(added_reply.doc, "data/StoreID"), store_id) << added;
    EXPECT_EQ(number_at(added_reply.doc, "data/Type"), 0);
    EXPECT_EQ(number_at(added_reply.doc, "data/SyncPicStatus"), 0);

    // An unknown service is logged and not answered.
    const size_t replies = uplinks("reply").size();
    std::string unknown = call("RebootTerminal", "{}", 2000, &rc);
    EXPECT_NE(rc, 0) << unknown;
    EXPECT_NE(unknown.find("no reply"), std::string::npos) << unknown;
    EXPECT_EQ(uplinks("reply").size(), replies);
    EXPECT_NE(demo_.output().find("dm_recv_handler_adapter vuro_dm_send failed res: -0x0A05\r\n"),
              std::string::npos);

    demo_.interrupt();
    EXPECT_EQ(demo_.wait_exit(60), 0);
}

// SIGINT in the first 30-second sleep: one report cycle at once, the closing
// cycle, then the connection and the SDK are shut down in order.
TEST_F(DemoE2E, InterruptDuringTheFirstSleepReportsEightResultsAndShutsDown) {
    start_all();
    if (HasFatalFailure()) return;
    const uint64_t started_ms = now_ms();
    demo_.interrupt();
    ASSERT_EQ(demo_.wait_exit(60), 0);
    const uint64_t ended_ms = now_ms();
    const std::string out = demo_.output();
    EXPECT_NE(out.find("catch the signal SIGINT 2\r\n"), std::string::npos);

    // Eight result lines, two cycles in the fixed order, all reported.
    std::vector<std::string> labels;
    for (size_t at = 0, end; (end = out.find("\r\n", at)) != std::string::npos; at = end + 2) {
        const std::string line = out.substr(at, end - at);
        for (const char *label :
             {"realtime_ret", "match_realtime_ret", "none_realtime_ret", "match_none_realtime"}) {
            const std::string key = std::string(" ") + label + " ";
            size_t k = line.find(key);
            if (k != std::string::npos) labels.push_back(label + (" " + line.substr(k + key.size())));
        }
    }
    const std::vector<std::string> cycle = {"realtime_ret 0", "match_realtime_ret 0", "none_realtime_ret 0",
                                            "match_none_realtime 0"};
    std::vector<std::string> want = cycle;
    want.insert(want.end(), cycle.begin(), cycle.end());
    EXPECT_EQ(labels, want);

    // Eight uploads named by kind, device id, user picture id, time and picture name.
    const std::vector<std::pair<std::string, std::string>> name_parts = {
        {"d_device_id_", "_realtime_match_failed.png"},
        {"m_device_id_lhbpbph129q3prod_", "_realtime_match_success.png"},
        {"d_device_id_", "_none_realtime_match_failed.png"},
        {"m_device_id_lhbpbph129q3prod_", "_none_realtime_match_success.png"}};
    std::vector<std::string> store_ids;
    std::vector<std::string> files = cloud_.files();
    ASSERT_EQ(files.size(), 8u);
    for (size_t i = 0; i < files.size(); i++) {
        Json f(files[i]);
        const std::string name = text_at(f.doc, "name");
        const std::string ms_text = between(name, name_parts[i % 4].first, name_parts[i % 4].second);
        ASSERT_FALSE(ms_text.empty()) << name;
        ASSERT_EQ(ms_text.find_first_not_of("0123456789"), std::string::npos) << name;
        const uint64_t ms = std::strtoull(ms_text.c_str(), nullptr, 10);
        EXPECT_GE(ms, started_ms - 1000) << name;
        EXPECT_LE(ms, ended_ms + 1000) << name;
        store_ids.push_back(text_at(f.doc, "storeId"));
    }

    // Realtime results as thing-model events, history results as history
    // posts stamped with the record times, each naming its upload.
    std::vector<std::string> events = uplinks("event");
    std::vector<std::string> history = uplinks("history");
    ASSERT_EQ(events.size(), 4u);
    ASSERT_EQ(history.size(), 4u);
    for (int c = 0; c < 2; c++) {
        SCOPED_TRACE("cycle " + std::to_string(c + 1));
        Json detect(events[2 * c]);
        EXPECT_EQ(text_at(detect.doc, "name"), "OnDetect");
        EXPECT_EQ(text_at(detect.doc, "topic"),
                  std::string("/sys/") + kPk + "/" + kDn + "/thing/event/OnDetect/post");
        EXPECT_EQ(text_at(detect.doc, "payload/params/StoreID"), store_ids[4 * c]);
        Json matched(events[2 * c + 1]);
        EXPECT_EQ(text_at(matched.doc, "name"), "OnMatched");
        EXPECT_EQ(text_at(matched.doc, "payload/params/UserPicID"), "lhbpbph129q3prod");
        EXPECT_EQ(text_at(matched.doc, "payload/params/FaceMatchedPicStorID"), store_ids[4 * c + 1]);

        const double record_ms = static_cast<double>(kHistoryStartMs + 30000ULL * static_cast<uint64_t>(c));
        Json h_detect(history[2 * c]);
        EXPECT_EQ(text_at(h_detect.doc, "topic"),
                  std::string("/sys/") + kPk + "/" + kDn + "/thing/event/property/history/post");
        EXPECT_EQ(text_at(h_detect.doc, "payload/params/0/identity/productKey"), kPk);
        EXPECT_EQ(text_at(h_detect.doc, "payload/params/0/events/0/OnDetect/value/StoreID"),
                  store_ids[4 * c + 2]);
        EXPECT_EQ(number_at(h_detect.doc, "payload/params/0/events/0/OnDetect/time"), record_ms);
        Json h_matched(history[2 * c + 1]);
        EXPECT_EQ(text_at(h_matched.doc, "payload/params/0/events/0/OnMatched/value/FaceMatchedPicStorID"),
                  store_ids[4 * c + 3]);
        EXPECT_EQ(number_at(h_matched.doc, "payload/params/0/events/0/OnMatched/time"), record_ms);
    }

    // Orderly shutdown: the connection ends with a DISCONNECT, then the SDK stops.
    size_t destroy = out.find("adapter mode destroy\r\n");
    size_t disconnect = out.find("MQTT user calls vuro_mqtt_disconnect api, disconnect");
    size_t loop_exit = out.find("tarsio_loop_adapter mqtt client exit\r\n");
    ASSERT_NE(destroy, std::string::npos);
    EXPECT_LT(destroy, disconnect);
    EXPECT_NE(disconnect, std::string::npos);
    EXPECT_NE(loop_exit, std::string::npos);
    for (int i = 0; i < 50 && cloud_.log().find(" disconnected (") == std::string::npos; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_NE(
        cloud_.log().find(std::string("mqtt: ") + kPk + "/" + kDn + " disconnected (DISCONNECT received)"),
        std::string::npos);
}

// Seconds of the day of a console line's time stamp ("[TG-SDK] YY-MM-DD HH:MM:SS.mmm").
double stamp_seconds(const std::string &line) {
    int h = 0, m = 0, sec = 0, ms = 0;
    if (line.rfind("[TG-SDK] ", 0) != 0 || line.size() < 30 ||
        sscanf(line.c_str() + 18, "%2d:%2d:%2d.%3d", &h, &m, &sec, &ms) != 4) {
        return -1;
    }
    return h * 3600.0 + m * 60.0 + sec + ms / 1000.0;
}

// Nothing listens at first: every start fails in the connect step, leaves no
// thread behind and is retried 3 seconds later; once the cloud is there the
// next attempt connects.
TEST_F(DemoE2E, UnreachableEndpointFailsCleanlyAndIsRetriedEvery3Seconds) {
    // The emulator's state (CA, device) exists, but nothing listens yet.
    std::string error;
    ASSERT_TRUE(cloud_.prepare(&error)) << error;
    secret_ = cloud_.add_device(kPk, kDn);
    ASSERT_FALSE(secret_.empty());
    const uint16_t port = closed_port();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(demo_.start(cloud_, secret_, run_dir_, port));

    const std::string retry = "[TG-SDK] init failed, retry 3s later\r\n";
    ASSERT_TRUE(demo_.wait_for(retry, 2, 20)) << demo_.output();
    const size_t threads_after_two = demo_.threads();
    ASSERT_TRUE(demo_.wait_for(retry, 4, 20)) << demo_.output();
    EXPECT_EQ(demo_.threads(), threads_after_two);

    const std::string out = demo_.output();
    std::vector<double> times;
    for (size_t at = out.find(retry); at != std::string::npos; at = out.find(retry, at + 1)) {
        size_t line_start = at > 0 ? out.rfind("[TG-SDK] ", at - 1) : std::string::npos;
        times.push_back(
            line_start == std::string::npos ? -1 : stamp_seconds(out.substr(line_start, at - line_start)));
    }
    ASSERT_GE(times.size(), 4u);
    for (size_t i = 1; i < times.size(); i++) {
        double gap = times[i] - times[i - 1];
        if (gap < 0) gap += 86400;  // past midnight
        EXPECT_GE(gap, 2.9) << "retry " << i;
        EXPECT_LE(gap, 6.0) << "retry " << i;
    }
    EXPECT_NE(out.find("pelora_init_inner vuro_mqtt_connect failed: -0x"), std::string::npos);
    EXPECT_NE(out.find("Pelora init failed\r\n"), std::string::npos);
    EXPECT_EQ(out.find("tarsio sdk init done"), std::string::npos);

    // The cloud comes up on that port: a later attempt gets through.
    ASSERT_TRUE(cloud_.start(&error, port)) << error;
    ASSERT_TRUE(demo_.wait_for("tarsio sdk init done\r\n", 1, 20)) << demo_.output();
    demo_.interrupt();
    EXPECT_EQ(demo_.wait_exit(60), 0);
}

}  // namespace
