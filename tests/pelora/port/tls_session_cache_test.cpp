// SPDX-License-Identifier: Apache-2.0
// The session store both TLS paths share: what a session is filed under, how
// many are kept, and which flush wipes which.
#include "tls_session_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "mbedtls/platform.h"

namespace {

using tls_session_cache::Key;
using tls_session_cache::Owner;
using tls_session_cache::Peer;

// A session as a handshake leaves it, told apart by its id's first byte.
struct TestSession {
    explicit TestSession(uint8_t tag) {
        mbedtls_ssl_session_init(&s);
        s.ciphersuite = MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256;
        s.id_len = sizeof(s.id);
        std::memset(s.id, tag, sizeof(s.id));
        std::memset(s.master, tag, sizeof(s.master));
    }
    ~TestSession() { mbedtls_ssl_session_free(&s); }
    TestSession(const TestSession &) = delete;
    TestSession &operator=(const TestSession &) = delete;
    mbedtls_ssl_session s;
};

// The tag of the session kept under key, or -1 when there is none.
int kept_tag(const Key &key) {
    mbedtls_ssl_session out;
    mbedtls_ssl_session_init(&out);
    const int res = tls_session_cache::find(key, &out);
    const int tag = res == 1 ? out.id[0] : -1;
    mbedtls_ssl_session_free(&out);
    return tag;
}

void keep(const Key &key, uint8_t tag) {
    TestSession session(tag);
    tls_session_cache::keep(key, &session.s);
}

const std::string kCa = "-----BEGIN CERTIFICATE-----ca one";
const std::string kIdentity = "-----BEGIN CERTIFICATE-----device";

Peer base_peer() {
    Peer p = {};
    p.owner = Owner::kCloud;
    p.host = "cloud.example.com";
    p.port = 443;
    p.trust = kCa.data();
    p.trust_len = kCa.size();
    p.identity = kIdentity.data();
    p.identity_len = kIdentity.size();
    p.settings[0] = 1;
    p.settings[1] = 2;
    p.settings[2] = 4096;
    return p;
}

class TlsSessionCache : public ::testing::Test {
   protected:
    void SetUp() override { flush_all(); }
    void TearDown() override { flush_all(); }
    static void flush_all() {
        tls_session_cache::flush(Owner::kCloud);
        tls_session_cache::flush(Owner::kDownload);
    }
};

// A session is found again only under exactly the parts it was kept under: a
// resumed handshake skips verification, so another CA, identity or server
// must never get it.
TEST_F(TlsSessionCache, SessionIsOfferedOnlyUnderTheSameKey) {
    const std::string other_ca = "-----BEGIN CERTIFICATE-----ca two";
    const std::string joined = kCa + kIdentity;
    const struct {
        const char *name;
        std::function<void(Peer &)> change;
    } cases[] = {
        {"other host", [](Peer &p) { p.host = "cloud.example.org"; }},
        {"other port", [](Peer &p) { p.port = 8443; }},
        {"other CA",
         [&](Peer &p) {
             p.trust = other_ca.data();
             p.trust_len = other_ca.size();
         }},
        {"no CA", [](Peer &p) { p.trust_len = 0; }},
        {"no identity", [](Peer &p) { p.identity_len = 0; }},
        {"other identity",
         [](Peer &p) {
             p.identity = "x";
             p.identity_len = 1;
         }},
        {"the same bytes split otherwise between CA and identity",
         [&](Peer &p) {
             p.trust = joined.data();
             p.trust_len = kCa.size() + 1;
             p.identity = joined.data() + kCa.size() + 1;
             p.identity_len = kIdentity.size() - 1;
         }},
        {"other transport", [](Peer &p) { p.settings[0] = 2; }},
        {"other credential kind", [](Peer &p) { p.settings[1] = 1; }},
        {"other fragment size", [](Peer &p) { p.settings[2] = 1024; }},
        {"other path", [](Peer &p) { p.owner = Owner::kDownload; }},
    };
    const Key key = tls_session_cache::make_key(base_peer());
    keep(key, 7);
    EXPECT_EQ(7, kept_tag(tls_session_cache::make_key(base_peer())));
    for (const auto &c : cases) {
        Peer p = base_peer();
        c.change(p);
        EXPECT_EQ(-1, kept_tag(tls_session_cache::make_key(p))) << c.name;
    }
    EXPECT_EQ(7, kept_tag(key));
}

// The store holds kSlots sessions whatever the number of servers; the one used
// longest ago makes room, and keeping under a key again replaces its session.
TEST_F(TlsSessionCache, StoreIsBoundedAndDropsTheSessionUsedLongestAgo) {
    std::vector<std::string> hosts;
    for (size_t i = 0; i <= tls_session_cache::kSlots; i++) {
        hosts.push_back("host" + std::to_string(i));
    }
    auto key_of = [&](size_t i) {
        Peer p = base_peer();
        p.host = hosts[i].c_str();
        return tls_session_cache::make_key(p);
    };
    for (size_t i = 0; i < tls_session_cache::kSlots; i++) {
        keep(key_of(i), static_cast<uint8_t>(i + 1));
    }
    keep(key_of(0), 100);                 // replaced in place: nothing is dropped
    EXPECT_EQ(100, kept_tag(key_of(0)));  // and used: host1 is now the one used longest ago
    keep(key_of(tls_session_cache::kSlots), 50);
    EXPECT_EQ(-1, kept_tag(key_of(1)));
    EXPECT_EQ(100, kept_tag(key_of(0)));
    for (size_t i = 2; i < tls_session_cache::kSlots; i++) {
        EXPECT_EQ(static_cast<int>(i + 1), kept_tag(key_of(i))) << i;
    }
    EXPECT_EQ(50, kept_tag(key_of(tls_session_cache::kSlots)));
}

// A session too large for a slot is not kept, and the older one under its key
// goes too: offering it again would resume what the server has replaced.
TEST_F(TlsSessionCache, SessionLargerThanASlotIsNotKept) {
    const Key key = tls_session_cache::make_key(base_peer());
    keep(key, 3);
    TestSession big(4);
    big.s.ticket = static_cast<unsigned char *>(mbedtls_calloc(1, tls_session_cache::kSlotBytes));
    ASSERT_NE(nullptr, big.s.ticket);
    big.s.ticket_len = tls_session_cache::kSlotBytes;
    tls_session_cache::keep(key, &big.s);
    EXPECT_EQ(-1, kept_tag(key));
}

// Each public flush wipes the sessions of its own path; forget drops one.
TEST_F(TlsSessionCache, FlushWipesItsOwnPathAndForgetOneSession) {
    Peer cloud = base_peer();
    Peer download = base_peer();
    download.owner = Owner::kDownload;
    Peer other = base_peer();
    other.port = 1883;
    const Key cloud_key = tls_session_cache::make_key(cloud);
    const Key download_key = tls_session_cache::make_key(download);
    const Key other_key = tls_session_cache::make_key(other);
    keep(cloud_key, 1);
    keep(download_key, 2);
    keep(other_key, 3);

    tls_session_cache::forget(other_key);
    EXPECT_EQ(-1, kept_tag(other_key));
    tls_session_cache::flush(Owner::kCloud);
    EXPECT_EQ(-1, kept_tag(cloud_key));
    EXPECT_EQ(2, kept_tag(download_key));
    tls_session_cache::flush(Owner::kDownload);
    EXPECT_EQ(-1, kept_tag(download_key));
}

// Connections on several threads keep, find and flush at once (run under
// ThreadSanitizer too); whatever is found is a whole session of its key.
TEST_F(TlsSessionCache, ThreadsShareTheStore) {
    std::vector<std::thread> threads;
    std::vector<int> torn(4, 0);
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &torn] {
            Peer p = base_peer();
            p.port = static_cast<uint32_t>(1000 + t);
            const Key key = tls_session_cache::make_key(p);
            for (int i = 0; i < 200; i++) {
                keep(key, static_cast<uint8_t>(t + 1));
                const int tag = kept_tag(key);
                if (tag != -1 && tag != t + 1) {
                    torn[static_cast<size_t>(t)]++;
                }
                if (i % 50 == 0) {
                    tls_session_cache::flush(t % 2 == 0 ? Owner::kCloud : Owner::kDownload);
                }
            }
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(std::vector<int>(4, 0), torn);
}

}  // namespace
