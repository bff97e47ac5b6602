// HTTP/2 client without a peer: handle lifecycle, options, the checks that
// must fail before any network activity, and the request-path limits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_sysdep.h"
#include "vuro_http2.h"
#include "vuro_sysdep.h"

namespace {

using tarsio_test::FakeSysdep;

// Checks the HTTP/2 client through its public calls with a fake system table in place of the real
// one, so that each refusal can be tied to a count of connections, allocations and mutexes. The
// fixture installs the table before a test and, after it, releases the handle and expects those
// allocations and mutexes to be back at zero. A leak on an error path therefore fails the test
// that took it, even where the body checks only return codes. The tests go from creating a handle
// through options and connecting to uploads and the length limits of requests.
class Http2Unit : public ::testing::Test {
protected:
    // The table has to be in place before vuro_http2_init, which returns null without one.
    void SetUp() override { vuro_sysdep_set_portfile(fake_.table()); }
    void TearDown() override {
        if (handle_ != nullptr) {
            vuro_http2_deinit(&handle_);
        }
        // Counted after the handle is released but before the table is withdrawn. The table goes
        // last, so the library is not left pointing at a fake that dies with the fixture.
        EXPECT_EQ(fake_.outstanding_allocations("http2"), 0u);
        EXPECT_EQ(fake_.outstanding_mutexes(), 0u);
        vuro_sysdep_set_portfile(nullptr);
    }

    // A handle with identity and credential, not connected.
    void *configured(const char *pk = "pk1", const char *dn = "dev1") {
        // Stored in the fixture, so TearDown releases it and the tests that call this need no
        // cleanup of their own. EXPECT is used because ASSERT cannot appear in a function that
        // returns a value.
        handle_ = vuro_http2_init();
        EXPECT_NE(handle_, nullptr);
        vuro_tls_credential_t cred{};
        cred.option = VURO_TLS_CRED_X509;
        cred.max_tls_fragment = 16384;
        EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_CRED, &cred), 0);
        EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_PRODUCT_KEY, const_cast<char *>(pk)), 0);
        EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_DEVICE_NAME, const_cast<char *>(dn)), 0);
        EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_DEVICE_SECRET, const_cast<char *>("secret")), 0);
        return handle_;
    }

    FakeSysdep fake_;
    void *handle_ = nullptr;
};

TEST_F(Http2Unit, InitNeedsAnInstalledTable) {
    // Undoes what SetUp installed, so that init runs with no table at all.
    vuro_sysdep_set_portfile(nullptr);
    EXPECT_EQ(vuro_http2_init(), nullptr);
}

TEST_F(Http2Unit, InitSurvivesEveryAllocationAndMutexFailure) {
    // Fails the nth allocation in turn. Init may still succeed when it makes fewer than nth
    // allocations, so both outcomes are accepted; what must hold in either case is that nothing
    // stays allocated or locked up afterwards.
    for (uint64_t nth = 1; nth <= 6; nth++) {
        fake_.fail_allocation(nth);
        void *h = vuro_http2_init();
        if (h != nullptr) {
            EXPECT_EQ(vuro_http2_deinit(&h), 0);
        }
        // Clears a failure that init may not have reached, so it cannot hit a later call.
        fake_.fail_allocation(0);
        EXPECT_EQ(fake_.outstanding_allocations("http2"), 0u) << "allocation " << nth;
        EXPECT_EQ(fake_.outstanding_mutexes(), 0u) << "allocation " << nth;
    }
    fake_.fail_mutex_init(1);
    EXPECT_EQ(vuro_http2_init(), nullptr);
    EXPECT_EQ(fake_.outstanding_mutexes(), 0u);
}

TEST_F(Http2Unit, SetoptChecksArgumentsAndCopiesTexts) {
    handle_ = vuro_http2_init();
    ASSERT_NE(handle_, nullptr);
    uint32_t value = 1;
    EXPECT_EQ(vuro_http2_setopt(nullptr, VURO_H2OPT_PORT, &value), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_PORT, nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    // One past the last option is the nearest value that must be refused, while the reserved
    // option below is accepted and returns 0.
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_MAX + 1, &value), VURO_STATE_USER_INPUT_OUT_RANGE);
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_RESERVED, &value), 0);

    // A failed copy reports -0x0201 and leaks nothing.
    fake_.fail_allocation(1);
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_HOST, const_cast<char *>("h")), VURO_STATE_SYS_DEPEND_MALLOC_FAILED);
    // Armed again because the credential is copied too, by its own allocation, and has to report
    // the same failure.
    fake_.fail_allocation(1);
    vuro_tls_credential_t cred{};
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_CRED, &cred), VURO_STATE_SYS_DEPEND_MALLOC_FAILED);

    // Texts are copied: the caller's buffer may change afterwards; replacing
    // a text or the credential releases the earlier copy (checked at teardown).
    char host[] = "first.example";
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_HOST, host), 0);
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_HOST, const_cast<char *>("second.example")), 0);
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_CRED, &cred), 0);
    EXPECT_EQ(vuro_http2_setopt(handle_, VURO_H2OPT_CRED, &cred), 0);
}

TEST_F(Http2Unit, ConnectRefusesIncompleteSetupWithoutNetworkActivity) {
    // One incomplete setup and the code connect must return for it. A null text means that option
    // is not set at all. The first three rows carry all three texts, so their result can only come
    // from the credential check; the last three have an accepted credential and lack one text
    // each.
    struct Case {
        const char *what;
        bool cred;
        uint32_t cred_option;
        const char *pk, *dn, *secret;
        int32_t expected;
    } cases[] = {
        {"no credential", false, 0, "pk", "dn", "s", VURO_STATE_HTTP2_MISSING_CRED},
        {"pre-shared key", true, VURO_TLS_CRED_PSK, "pk", "dn", "s", VURO_STATE_HTTP2_UNSUPPORT_CRED},
        {"plain", true, VURO_TLS_CRED_NONE, "pk", "dn", "s", VURO_STATE_HTTP2_UNSUPPORT_CRED},
        {"no secret", true, VURO_TLS_CRED_X509, "pk", "dn", nullptr, VURO_STATE_HTTP2_MISSING_CONFIG},
        {"no product key", true, VURO_TLS_CRED_X509, nullptr, "dn", "s", VURO_STATE_HTTP2_MISSING_CONFIG},
        {"no device name", true, VURO_TLS_CRED_X509, "pk", nullptr, "s", VURO_STATE_HTTP2_MISSING_CONFIG},
    };
    EXPECT_EQ(vuro_http2_connect(nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    for (const auto &c : cases) {
        // A new handle for each row keeps the options of one row from completing the next.
        void *h = vuro_http2_init();
        ASSERT_NE(h, nullptr);
        if (c.cred) {
            vuro_tls_credential_t cred{};
            cred.option = c.cred_option;
            cred.max_tls_fragment = 16384;
            vuro_http2_setopt(h, VURO_H2OPT_CRED, &cred);
        }
        if (c.pk) vuro_http2_setopt(h, VURO_H2OPT_PRODUCT_KEY, const_cast<char *>(c.pk));
        if (c.dn) vuro_http2_setopt(h, VURO_H2OPT_DEVICE_NAME, const_cast<char *>(c.dn));
        if (c.secret) vuro_http2_setopt(h, VURO_H2OPT_DEVICE_SECRET, const_cast<char *>(c.secret));
        EXPECT_EQ(vuro_http2_connect(h), c.expected) << c.what;
        // The return code alone would not show whether a connection had been tried first.
        EXPECT_EQ(fake_.connection_count(), 0u) << c.what;
        EXPECT_EQ(vuro_http2_deinit(&h), 0);
        EXPECT_EQ(h, nullptr);
    }
}

TEST_F(Http2Unit, NullArgumentsAndUnconnectedHandle) {
    EXPECT_EQ(vuro_http2_recv(nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http2_disconnect(nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http2_deinit(nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    // Deinit takes the address of the handle, so there are two nulls to refuse: a null address and
    // a valid address holding a null handle.
    void *none = nullptr;
    EXPECT_EQ(vuro_http2_deinit(&none), VURO_STATE_USER_INPUT_NULL_POINTER);

    configured();
    // Without a session, receiving is an error but disconnecting is not: it returns 0 with nothing
    // to close.
    EXPECT_EQ(vuro_http2_recv(handle_), VURO_STATE_HTTP2_RECV_FAILED);
    EXPECT_EQ(vuro_http2_disconnect(handle_), 0);
}

TEST_F(Http2Unit, FileUploadChecksBeforeSending) {
    configured();
    EXPECT_EQ(vuro_http2_fileupload_init(nullptr), nullptr);
    vuro_http2_stream_t *up = vuro_http2_fileupload_init(handle_);
    ASSERT_NE(up, nullptr);
    // The path is filled in by init; the caller sets no option for it.
    EXPECT_STREQ(up->path, "c/iot/sys/thing/file/upload");
    uint8_t byte = 0;
    uint32_t size = 1;

    EXPECT_EQ(vuro_http2_fileupload_setopt(nullptr, VURO_H2FILEOPT_FILE_SIZE, &size), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_FILE_SIZE, nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_MAX + 1, &size), VURO_STATE_USER_INPUT_OUT_RANGE);

    // No file option has been set yet, so open, send and close are all refused for the missing
    // parameters.
    EXPECT_EQ(vuro_http2_fileupload_open_stream(up), VURO_STATE_HTTP2_FILE_PARAM_MISSING);
    EXPECT_EQ(vuro_http2_fileupload_send_data(up, &byte, 1), VURO_STATE_HTTP2_FILE_PARAM_MISSING);
    // The same incomplete record now gives argument errors, which shows that length and pointer
    // are checked before the file parameters.
    EXPECT_EQ(vuro_http2_fileupload_send_data(up, &byte, 0), VURO_STATE_USER_INPUT_OUT_RANGE);
    EXPECT_EQ(vuro_http2_fileupload_send_data(up, nullptr, 1), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(vuro_http2_fileupload_close_stream(up), VURO_STATE_HTTP2_FILE_PARAM_MISSING);
    auto never = [](void *, uint8_t *, uint32_t, void *) -> int32_t { return 0; };
    // With no size set the call is out of range. After the size becomes 1 the same call gets past
    // that check and is refused with the null-pointer code instead.
    EXPECT_EQ(vuro_http2_fileupload_send_data2(up, never, nullptr), VURO_STATE_USER_INPUT_OUT_RANGE);
    EXPECT_EQ(vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_FILE_SIZE, &size), 0);
    EXPECT_EQ(vuro_http2_fileupload_send_data2(up, never, nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
    EXPECT_EQ(fake_.connection_count(), 0u);

    // Options are copies, released with the record (checked at teardown).
    EXPECT_EQ(vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_FILE_NAME, const_cast<char *>("a.bin")), 0);
    EXPECT_EQ(vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_FILE_NAME, const_cast<char *>("b.bin")), 0);
    EXPECT_EQ(vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_UPLOAD_ID, const_cast<char *>("up-1")), 0);
    EXPECT_STREQ(up->file_name, "b.bin");
    // The name is already set here, so this covers a failed copy during a replacement; the record
    // must still be releasable below.
    fake_.fail_allocation(1);
    EXPECT_EQ(vuro_http2_fileupload_setopt(up, VURO_H2FILEOPT_FILE_NAME, const_cast<char *>("c")),
              VURO_STATE_SYS_DEPEND_MALLOC_FAILED);
    EXPECT_EQ(vuro_http2_fileupload_deinit(&up), 0);
    EXPECT_EQ(up, nullptr);
    // The first deinit set the pointer to null, so a repeated call is refused rather than
    // releasing twice.
    EXPECT_EQ(vuro_http2_fileupload_deinit(&up), VURO_STATE_USER_INPUT_NULL_POINTER);
}

// "/stream/open/" + path and "/stream/send/" + path may be 64 characters, not 65;
// "/stream/close/" is one longer. An unconnected handle gets past the length
// checks and only then fails for want of a session.
TEST_F(Http2Unit, RequestPathsOf65CharactersAreRefused) {
    configured();
    const std::string path51(51, 'p'), path52(52, 'p');
    // Filled in by hand instead of by fileupload_init, which allows a path of exact length and
    // leaves nothing to release.
    vuro_http2_stream_t rec{};
    rec.http2_handle = handle_;
    char ds[] = "ds-1";
    rec.data_stream_id = ds;
    uint8_t byte = 1;

    rec.path = path52.c_str();  // 13 + 52 = 65
    // Open reports an overlong path with its own code, whereas send and close report the same
    // limit as out of range.
    EXPECT_EQ(vuro_http2_open_stream(&rec, nullptr), VURO_STATE_HTTP2_PATH_TOO_LONG);
    EXPECT_EQ(vuro_http2_send_data(&rec, &byte, 1, nullptr), VURO_STATE_USER_INPUT_OUT_RANGE);
    rec.path = path51.c_str();  // open/send 64, close 65
    EXPECT_EQ(vuro_http2_close_stream(&rec, nullptr), VURO_STATE_USER_INPUT_OUT_RANGE);
    // The closed-network code is the sign of success here: 13 + 51 = 64 passed the length check
    // and only the session was lacking.
    EXPECT_EQ(vuro_http2_open_stream(&rec, nullptr), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
    EXPECT_EQ(vuro_http2_send_data(&rec, &byte, 1, nullptr), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
    rec.path = "p";
    EXPECT_EQ(vuro_http2_close_stream(&rec, nullptr), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
    EXPECT_EQ(fake_.connection_count(), 0u);
}

TEST_F(Http2Unit, ClientIdLongerThan126CharactersIsRefused) {
    const std::string pk(63, 'k'), dn63(63, 'd'), dn64(64, 'd');
    // The limit applies to product key and device name together: 63 + 64 = 127 is refused with the
    // path code, although the path itself is a single character.
    configured(pk.c_str(), dn64.c_str());  // 127
    vuro_http2_stream_t rec{};
    rec.http2_handle = handle_;
    rec.path = "p";
    EXPECT_EQ(vuro_http2_open_stream(&rec, nullptr), VURO_STATE_HTTP2_PATH_TOO_LONG);
    // Replacing the name on the same handle is enough, so the length is judged at each open and
    // not once at setup.
    vuro_http2_setopt(handle_, VURO_H2OPT_DEVICE_NAME, const_cast<char *>(dn63.c_str()));  // 126
    EXPECT_EQ(vuro_http2_open_stream(&rec, nullptr), VURO_STATE_SYS_DEPEND_NWK_CLOSED);
    // A zeroed record has neither handle nor path.
    vuro_http2_stream_t bare{};
    EXPECT_EQ(vuro_http2_open_stream(&bare, nullptr), VURO_STATE_USER_INPUT_NULL_POINTER);
}

}  // namespace
