// HTTP device client against the local cloud emulator over TLS: token exchange,
// posts to device topics, revoked and expired tokens, connection reuse.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_test_util.h"
#include "test_pki.h"
#include "vuro_core.h"
#include "vuro_http.h"
#include "vuro_sysdep.h"

namespace {

using namespace http_test;

// Runs the vuro HTTP device client over TLS against one emulator process shared by the whole
// suite. Suite setup registers a device, forks the emulator and learns its port and CA
// certificate; whatever goes wrong there is kept as text, and each test then skips with it. Each
// test gets a new client handle, wired to a copy of the platform table that counts connections and
// to the receive and event handlers that record what arrives. Tests must authenticate before they
// post, and they judge the outcome by the reply's code, the recorded order of callbacks and the
// connection count.
constexpr char kPk[] = "pkHttpDev";
constexpr char kDn[] = "gate-3";
constexpr char kDs[] = "Xq7s0mE1dEv1cEs3cr3t";
constexpr char kTopic[] = "/sys/pkHttpDev/gate-3/thing/event/property/post";

// Wraps only and escapes nothing, so the text must not contain a single quote itself.
std::string shell_quote(const std::string &s) {
    return "'" + s + "'";
}

std::string devcloud_dir() {
    return std::string(TARSIO_SOURCE_DIR) + "/devcloud";
}

// Runs a devcloud command with the fixture's own state directory; returns its output.
std::string devcloud(const std::string &state, const std::string &args, int *status = nullptr) {
    std::string cmd = "DEVCLOUD_STATE=" + shell_quote(state) + " node " +
                      shell_quote(devcloud_dir() + "/bin/devcloud.js") + " " + args + " 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr) *status = -1;
        return out;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status != nullptr) *status = rc;
    return out;
}

// The number after "key": in a JSON text, from position from on; 0 when absent.
long json_number(const std::string &json, const std::string &key, size_t from = 0) {
    // The 3 added below covers the two quotes and the colon: for "code":20003 found at 0, parsing
    // starts at 0 + 4 + 3 = 7, the first digit. A start position of npos finds nothing and also
    // yields 0.
    size_t at = json.find("\"" + key + "\":", from);
    if (at == std::string::npos) return 0;
    return std::strtol(json.c_str() + at + key.size() + 3, nullptr, 10);
}

// Counts connections opened through the POSIX table under the TLS adapter.
std::atomic<int> g_establishes{0};
// Hands on to the real function and returns its result, so counting leaves the connection's
// behaviour as it was.
int32_t counting_establish(void *handle) {
    g_establishes++;
    return core_sysdep_network_establish(handle);
}

class DevcloudHttp : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        if (access((devcloud_dir() + "/bin/devcloud.js").c_str(), R_OK) != 0) {
            setup_error_ = "the emulator is not in this tree";
            return;
        }
        if (access((devcloud_dir() + "/node_modules").c_str(), R_OK) != 0) {
            setup_error_ = "the emulator's npm dependencies are missing (run scripts/setup.sh)";
            return;
        }
        // A writable array, because mkdtemp replaces the X characters in place. The path is stored
        // only after success, so teardown removes nothing but a directory created here.
        char dir[] = "/tmp/tarsio-http-devcloud-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            setup_error_ = "mkdtemp failed";
            return;
        }
        state_ = dir;
        // The device is registered in the same state directory that the emulator is started with
        // below.
        int rc = 0;
        std::string out =
            devcloud(state_, std::string("add-device ") + kPk + " " + kDn + " --secret " + kDs, &rc);
        if (rc != 0) {
            setup_error_ = "add-device failed: " + out;
            return;
        }
        // The emulator runs in the foreground of a child of ours, on free loopback ports.
        const std::string log = state_ + "/devcloud.log";
        pid_ = fork();
        if (pid_ == 0) {
            setenv("DEVCLOUD_STATE", state_.c_str(), 1);
            // Both output streams go to the log file, whose text becomes the skip reason if
            // startup fails. The child leaves through _exit, so it neither runs the test process's
            // exit handlers nor flushes its copied stdio buffers.
            if (freopen(log.c_str(), "w", stdout) == nullptr || dup2(fileno(stdout), 2) < 0) _exit(127);
            const std::string script = devcloud_dir() + "/bin/devcloud.js";
            execlp("node", "node", script.c_str(), "start", "--any-ports", "--host", "127.0.0.1",
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid_ < 0) {
            pid_ = 0;
            setup_error_ = "fork failed";
            return;
        }
        // Polls up to 150 times at 100 ms, about 15 seconds. The run file counts only once it
        // names our child's pid; while it is absent the number reads as 0 and cannot match.
        for (int i = 0; i < 150 && port_ == 0; i++) {
            std::string run = read_file_text(state_ + "/run.json");
            if (json_number(run, "pid") == pid_) {
                // The search starts at "ports" so that an earlier "http" key is not taken for the
                // port.
                port_ = static_cast<uint16_t>(json_number(run, "http", run.find("\"ports\"")));
            } else if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                // The child has exited and been reaped, so its pid is dropped; teardown must not
                // signal a number the system may reuse.
                pid_ = 0;
                break;
            } else {
                usleep(100 * 1000);
            }
        }
        if (port_ == 0) {
            setup_error_ = "the emulator did not start: " + read_file_text(log);
            return;
        }
        ca_pem_ = read_file_text(state_ + "/certs/ca.pem");
        if (ca_pem_.empty()) setup_error_ = "no CA certificate in " + state_;
    }

    static void TearDownTestSuite() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Allows about 5 seconds for a normal exit. If the child is still there after 50
            // sleeps, the last test of the counter leaves it at 51, so a value above 50 means it
            // has not been reaped and must be killed.
            int i = 0;
            while (waitpid(pid_, nullptr, WNOHANG) == 0 && i++ < 50) usleep(100 * 1000);
            if (i > 50) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
            pid_ = 0;
        }
        if (!state_.empty()) {
            std::system(("rm -rf " + shell_quote(state_)).c_str());
            state_.clear();
        }
    }

    static std::string read_file_text(const std::string &path) { return tarsio_test::read_file(path); }

    void SetUp() override {
        if (!setup_error_.empty()) GTEST_SKIP() << setup_error_;
        // Starts from the full default table and replaces one entry. The table is a member so that
        // it outlives this function and stays valid until TearDown unregisters it.
        table_ = g_vuro_sysdep_portfile;
        table_.core_sysdep_network_establish = counting_establish;
        vuro_sysdep_set_portfile(&table_);
        LogCapture::clear();
        vuro_state_set_logcb(&LogCapture::hook);
        // The counter is global to the process, so it restarts for each test.
        g_establishes = 0;
        handle_ = vuro_http_init();
        ASSERT_NE(handle_, nullptr);
        vuro_tls_credential_t cred{};
        cred.option = VURO_TLS_CRED_X509;
        cred.max_tls_fragment = 16384;
        cred.reserved_flag = 1;
        cred.ca_cert_text = ca_pem_.c_str();
        cred.ca_cert_length = static_cast<uint32_t>(ca_pem_.size());
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_HOST, const_cast<char *>("localhost")), 0);
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_PORT, &port_), 0);
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_NETWORK_CRED, &cred), 0);
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_PRODUCT_KEY, const_cast<char *>(kPk)), 0);
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_DEVICE_NAME, const_cast<char *>(kDn)), 0);
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_DEVICE_SECRET, const_cast<char *>(kDs)), 0);
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_RECV_HANDLER, reinterpret_cast<void *>(&on_recv)),
                  0);
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_EVENT_HANDLER, reinterpret_cast<void *>(&on_event)),
                  0);
        ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_USERDATA, &received_), 0);
    }

    void TearDown() override {
        // The handle is null when SetUp skipped, as TearDown runs even then. The client is
        // destroyed before the log hook and the table are taken away from it.
        if (handle_ != nullptr) {
            EXPECT_EQ(vuro_http_deinit(&handle_), 0);
        }
        vuro_state_set_logcb(nullptr);
        vuro_sysdep_set_portfile(nullptr);
    }

    // Posts one message and reads the reply; returns the reply body.
    std::string post(const std::string &payload) {
        // Drops earlier records so that only this exchange's callbacks remain. The reply is the
        // last record, with its 5-character "body:" prefix cut off; if the last record is
        // something else, the result is empty.
        received_.order.clear();
        int32_t sent = vuro_http_send(handle_, kTopic, reinterpret_cast<const uint8_t *>(payload.data()),
                                      static_cast<uint32_t>(payload.size()));
        EXPECT_GT(sent, 0);
        EXPECT_EQ(vuro_http_recv(handle_), 0);
        if (received_.order.empty() || received_.order.back().rfind("body:", 0) != 0) return "";
        return received_.order.back().substr(5);
    }

    // The emulator keeps its events across the tests of the suite, so callers compare counts taken
    // before and after rather than rely on a total.
    int http_messages_recorded() {
        std::string events = devcloud(state_, std::string("events --json --device ") + kPk + "/" + kDn);
        int n = 0;
        for (size_t at = events.find("\"transport\":\"http\""); at != std::string::npos;
             at = events.find("\"transport\":\"http\"", at + 1)) {
            n++;
        }
        return n;
    }

    // Static because the emulator is started once and used by all tests of the suite. A non-empty
    // error text makes each of them skip.
    static std::string setup_error_;
    static std::string state_;
    static std::string ca_pem_;
    static pid_t pid_;
    static uint16_t port_;

    vuro_sysdep_portfile_t table_{};
    void *handle_ = nullptr;
    Received received_;
};

std::string DevcloudHttp::setup_error_;
std::string DevcloudHttp::state_;
std::string DevcloudHttp::ca_pem_;
pid_t DevcloudHttp::pid_ = 0;
uint16_t DevcloudHttp::port_ = 0;

TEST_F(DevcloudHttp, AuthThenPostsReuseOneConnection) {
    const int before = http_messages_recorded();
    ASSERT_EQ(vuro_http_auth(handle_), 0);
    for (int i = 0; i < 3; i++) {
        std::string reply =
            post("{\"id\":\"" + std::to_string(i) + "\",\"params\":{\"n\":" + std::to_string(i) + "}}");
        EXPECT_EQ(json_number(reply, "code"), 0) << reply;
        EXPECT_NE(reply.find("\"messageId\":"), std::string::npos) << reply;
    }
    // The auth and the three posts are four requests, yet one connection is opened. The emulator's
    // count rises by 3, so the auth is not among the recorded messages.
    EXPECT_EQ(g_establishes.load(), 1);
    EXPECT_NE(LogCapture::all().find("success to establish mbedtls connection"), std::string::npos);
    EXPECT_EQ(http_messages_recorded() - before, 3);
    // The token the cloud issued never shows in the log.
    EXPECT_NE(LogCapture::all().find("\"token\":\"*"), std::string::npos);
}

// The cloud stops accepting the token: the application hears of it before it sees the
// reply, and a new auth lets it post again.
TEST_F(DevcloudHttp, InvalidatedTokenRaisesTheEventAndANewAuthWorks) {
    // Each command makes the current token unusable in its own way, and the reply code tells
    // which: 20003 after revoking, 20001 after expiring.
    struct Case {
        const char *command;
        long code;
    } cases[] = {{"revoke-token", 20003}, {"expire-token", 20001}};
    // The emulator's command line may take longer than the server's keep-alive time on a
    // loaded machine; fresh connections keep the idle close out of this test.
    uint8_t long_connection = 0;
    ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_LONG_CONNECTION, &long_connection), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(vuro_http_auth(handle_), 0);
        EXPECT_EQ(json_number(post("{\"n\":1}"), "code"), 0);
        int rc = 0;
        std::string out = devcloud(state_, std::string(c.command) + " " + kPk + " " + kDn, &rc);
        ASSERT_EQ(rc, 0) << out;

        std::string reply = post("{\"n\":2}");
        EXPECT_EQ(json_number(reply, "code"), c.code) << reply;
        // The reply body is the last record, so the event must be the one just before it. The size
        // check keeps that index in range.
        ASSERT_GE(received_.order.size(), 2u);
        EXPECT_EQ(received_.order[received_.order.size() - 2], "event:0");

        // The same handle recovers with a new auth alone; it need not be created again.
        ASSERT_EQ(vuro_http_auth(handle_), 0);
        EXPECT_EQ(json_number(post("{\"n\":3}"), "code"), 0);
    }
}

TEST_F(DevcloudHttp, WithoutLongConnectionEveryRequestOpensAFreshConnection) {
    uint8_t long_connection = 0;
    ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_LONG_CONNECTION, &long_connection), 0);
    ASSERT_EQ(vuro_http_auth(handle_), 0);
    EXPECT_EQ(json_number(post("{\"n\":1}"), "code"), 0);
    EXPECT_EQ(json_number(post("{\"n\":2}"), "code"), 0);
    // One connection for the auth and one for each of the two posts makes 3.
    EXPECT_EQ(g_establishes.load(), 3);
}

TEST_F(DevcloudHttp, WrongSecretIsRefused) {
    // Replaces the right secret that SetUp had set. The handle is new in each test and so holds no
    // token from an earlier one; after the refused auth, the send is turned down with the
    // need-auth code.
    ASSERT_EQ(vuro_http_setopt(handle_, VURO_HTTPOPT_DEVICE_SECRET, const_cast<char *>("not-the-secret")), 0);
    EXPECT_EQ(vuro_http_auth(handle_), STATE_HTTP_AUTH_CODE_FAILED);
    const uint8_t payload[] = {'x'};
    EXPECT_EQ(vuro_http_send(handle_, kTopic, payload, 1), STATE_HTTP_NEED_AUTH);
}

}  // namespace
