// SPDX-License-Identifier: Apache-2.0
#include "core_auth.h"

#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <cstring>
#include <string>
#include <vector>

#include "core_string.h"
#include "fake_sysdep.h"

namespace {

using tarsio_test::FakeSysdep;

// Checks SHA-256, HMAC-SHA-256 and the credential texts signed with them against known digests,
// literal strings and a second computation by Mbed TLS. Digests are compared as hex text, and both
// hex helpers go through the converters of core_string, so these tests depend on those converters
// too. The credential builders allocate from a fake system table; take() copies and frees each
// finished text, and the teardown then requires that nothing is left allocated. The last test
// makes chosen allocations fail to check the builders' error paths.
std::vector<uint8_t> unhex(const std::string &hex) {
    std::vector<uint8_t> out(hex.size() / 2);
    core_str2hex(hex.data(), static_cast<uint32_t>(hex.size()), out.data());
    return out;
}

// Writes two characters per byte, in lower case because of the final 1, to match the lower-case
// literals below; reference_sign passes 0 and gets upper case.
std::string hex(const uint8_t *data, size_t n) {
    std::string out(n * 2, '\0');
    core_hex2str(data, static_cast<int32_t>(n), out.data(), 1);
    return out;
}

// The messages differ in how they fill 64-byte blocks. The empty one hashes padding alone, while
// 1000 bytes make 15 full blocks (960 bytes) plus 40, which still leaves room for the padding in
// the last block.
TEST(CoreAuthTest, Sha256KnownDigests) {
    struct Case {
        std::string message;
        const char *digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        // 56 bytes: the length no longer fits the first block's padding.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const auto &c : cases) {
        uint8_t out[32];
        core_sha256(reinterpret_cast<const uint8_t *>(c.message.data()),
                    static_cast<uint32_t>(c.message.size()), out);
        EXPECT_EQ(hex(out, 32), c.digest) << c.message.size();
    }

    // Fed in uneven pieces (crossing block edges) the digest is the same.
    std::string msg(1000, 'a');
    core_sha256_context_t ctx;
    core_sha256_init(&ctx);
    core_sha256_starts(&ctx);
    size_t pos = 0;
    // Running totals are 1, 63, 63, 128, 256 and 259. So the buffer stops one byte short of a
    // block, an empty update must change nothing, 65 bytes complete that block and fill another,
    // 128 arrive with the buffer empty, and 3 leave a partial block again.
    for (uint32_t piece : {1u, 62u, 0u, 65u, 128u, 3u}) {
        core_sha256_update(&ctx, reinterpret_cast<const uint8_t *>(msg.data()) + pos, piece);
        pos += piece;
    }
    // The remaining 741 bytes follow a 3-byte partial block, so the context must top that up
    // before it takes whole blocks.
    core_sha256_update(&ctx, reinterpret_cast<const uint8_t *>(msg.data()) + pos,
                       static_cast<uint32_t>(msg.size() - pos));
    uint8_t out[32];
    core_sha256_finish(&ctx, out);
    core_sha256_free(&ctx);
    EXPECT_EQ(hex(out, 32), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
    // core_sha256_free has to leave the context all zero, so that no hash state or buffered
    // message bytes stay in memory.
    const core_sha256_context_t zero{};
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof(ctx)), 0);
}

// Repeats the hex text, not raw bytes: rep("aa", 20) is 40 characters, which unhex turns into a
// 20-byte key.
std::string rep(const std::string &hex_byte, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += hex_byte;
    return out;
}

TEST(CoreAuthTest, HmacSha256Rfc4231) {
    // The cases whose keys fit in one 64-byte block (keys are not hashed down).
    struct Case {
        std::string key_hex;
        std::string data_hex;
        std::string mac;  // compared on its length (case 5 is truncated to 128 bits)
    } cases[] = {
        {rep("0b", 20), "4869205468657265",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {rep("aa", 20), rep("dd", 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"0102030405060708090a0b0c0d0e0f10111213141516171819", rep("cd", 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {rep("0c", 20), "546573742057697468205472756e636174696f6e", "a3b6167473100ee06e0c796c2955552b"},
    };
    for (const auto &c : cases) {
        // Key and data are given as hex because most of them are not printable; the longest key
        // here is 25 bytes.
        auto key = unhex(c.key_hex);
        auto data = unhex(c.data_hex);
        uint8_t out[32];
        core_hmac_sha256(data.data(), static_cast<uint32_t>(data.size()), key.data(),
                         static_cast<uint32_t>(key.size()), out);
        // Half the length of the expected text gives the number of bytes to compare: 64 characters
        // check all 32 bytes, and the truncated case's 32 characters check the first 16.
        EXPECT_EQ(hex(out, c.mac.size() / 2), c.mac) << c.key_hex;
    }
}

// A refusal is recognised by the output buffer alone: it is filled with 0xEE first, and a refused
// call must leave all 32 bytes as they were.
TEST(CoreAuthTest, HmacRefusesOverlongKeyAndNullArguments) {
    std::vector<uint8_t> key(64, 0x11);
    const uint8_t msg[] = {'m'};
    uint8_t out[32];
    std::memset(out, 0xEE, sizeof(out));
    core_hmac_sha256(msg, 1, key.data(), 64, out);  // 64 bytes is still one block
    // The inputs are fixed, so the first MAC byte is the same on every run, and a value other than
    // 0xEE shows that the buffer was written.
    EXPECT_NE(out[0], 0xEE);

    // One byte more makes the key 65 bytes long, just past the block size.
    key.push_back(0x11);
    std::memset(out, 0xEE, sizeof(out));
    core_hmac_sha256(msg, 1, key.data(), 65, out);
    // Each of these calls has a single fault. The key length 4 is within the limit, so only the
    // null pointer can cause the refusal.
    core_hmac_sha256(nullptr, 1, key.data(), 4, out);
    core_hmac_sha256(msg, 1, nullptr, 4, out);
    for (uint8_t b : out) {
        EXPECT_EQ(b, 0xEE);
    }
}

// Independent reference: Mbed TLS's HMAC, upper-case hex.
std::string reference_sign(const std::string &text, const std::string &secret) {
    uint8_t mac[32];
    mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256),
                    reinterpret_cast<const uint8_t *>(secret.data()), secret.size(),
                    reinterpret_cast<const uint8_t *>(text.data()), text.size(), mac);
    // 32 bytes become 64 characters, in upper case because of the final 0, as the builders write
    // their signatures.
    std::string out(64, '\0');
    core_hex2str(mac, 32, out.data(), 0);
    return out;
}

// Holds one device identity and one fake system table for the credential tests. GoogleTest builds
// a new fixture for every test, so allocation counts start afresh each time.
class CredentialTest : public ::testing::Test {
   protected:
    // Must stay declared before sys, whose initialiser calls fake.table(); members are initialised
    // in declaration order.
    FakeSysdep fake;
    const vuro_sysdep_portfile_t *sys = fake.table();
    const std::string pk = "a1PkTest01";
    const std::string dn = "door-07";
    const std::string ds = "s3cr3tS3cr3tS3cr3tS3cr3tS3cr3t01";

    // Takes over a text returned by a builder: it copies the characters first and then releases
    // the buffer through the table it came from. A null pointer becomes "<null>", which gives a
    // readable mismatch instead of building a std::string from null.
    std::string take(char *text) {
        std::string s = text != nullptr ? text : "<null>";
        sys->core_sysdep_free(text);
        return s;
    }
    // Runs after the test body even when an ASSERT has ended it early, so a text that was never
    // passed to take() is reported here.
    void TearDown() override { EXPECT_EQ(fake.outstanding_allocations(), 0u); }
};

TEST_F(CredentialTest, MqttTexts) {
    char *out = nullptr;
    // The user name puts the device name before the product key; the PSK identity further down has
    // them the other way round.
    ASSERT_EQ(core_auth_mqtt_username(sys, &out, pk.c_str(), dn.c_str(), "MQTT"), 0);
    EXPECT_EQ(take(out), "door-07&a1PkTest01");

    // With flag 0 the text starts with "productKey.deviceName", and a null extension adds nothing
    // after "ext=3,".
    ASSERT_EQ(core_auth_mqtt_clientid(sys, &out, pk.c_str(), dn.c_str(), "2", nullptr, 0, "MQTT"), 0);
    EXPECT_EQ(take(out),
              "a1PkTest01.door-07|timestamp=2524608000000,_ss=1,_v=vad-i-4.1.0,securemode=2,"
              "signmethod=hmacsha256,ext=3,|");
    // Flag 1 drops the identity before the first "|", and the extension goes in just ahead of the
    // closing "|".
    ASSERT_EQ(core_auth_mqtt_clientid(sys, &out, pk.c_str(), dn.c_str(), "3", "_conn=tcp_1f4", 1, "MQTT"), 0);
    EXPECT_EQ(take(out),
              "|timestamp=2524608000000,_ss=1,_v=vad-i-4.1.0,securemode=3,signmethod=hmacsha256,ext=3,"
              "_conn=tcp_1f4|");

    // The signed text joins names and values without separators: clientId, deviceName, productKey,
    // timestamp. The timestamp has to be the one sent in the client ID.
    ASSERT_EQ(core_auth_mqtt_password(sys, &out, pk.c_str(), dn.c_str(), ds.c_str(), 0, "MQTT"), 0);
    EXPECT_EQ(take(out), reference_sign("clientIda1PkTest01.door-07deviceNamedoor-07productKeya1PkTest01"
                                        "timestamp2524608000000",
                                        ds));
    // With flag 1 the clientId value is empty but its name is still signed, so "clientId" runs
    // straight into "deviceName".
    ASSERT_EQ(core_auth_mqtt_password(sys, &out, pk.c_str(), dn.c_str(), ds.c_str(), 1, "MQTT"), 0);
    EXPECT_EQ(take(out),
              reference_sign("clientIddeviceNamedoor-07productKeya1PkTest01timestamp2524608000000", ds));
}

TEST_F(CredentialTest, PskAndHttpTexts) {
    char *id = nullptr;
    // Room for 64 hex digits and the terminator that std::string(key) relies on.
    char key[65] = {0};
    // Only the identity is allocated and needs take(); the key goes into the caller's buffer.
    ASSERT_EQ(core_auth_tls_psk(sys, &id, key, pk.c_str(), dn.c_str(), ds.c_str(), "MQTT"), 0);
    EXPECT_EQ(take(id), "devicename|hmacsha256|a1PkTest01&door-07|2524608000000");
    EXPECT_EQ(std::string(key), reference_sign("ida1PkTest01&door-07timestamp2524608000000", ds));

    char *body = nullptr;
    // The HTTP signature covers the same pairs as the MQTT password except the timestamp, which
    // the body does not carry either.
    ASSERT_EQ(core_auth_http_body(sys, &body, pk.c_str(), dn.c_str(), ds.c_str(), "HTTP"), 0);
    EXPECT_EQ(take(body),
              "{\"clientId\":\"a1PkTest01.door-07\",\"signmethod\":\"hmacsha256\",\"deviceName\":\"door-07\","
              "\"productKey\":\"a1PkTest01\",\"sign\":\"" +
                  reference_sign("clientIda1PkTest01.door-07deviceNamedoor-07productKeya1PkTest01", ds) +
                  "\"}");
}

TEST_F(CredentialTest, MissingSecretAndAllocationFailures) {
    char *out = nullptr;
    char key[65] = {0};
    EXPECT_EQ(core_auth_mqtt_password(sys, &out, pk.c_str(), dn.c_str(), nullptr, 0, "MQTT"),
              VURO_STATE_USER_INPUT_MISSING_DEVICE_SECRET);
    EXPECT_EQ(core_auth_tls_psk(sys, &out, key, pk.c_str(), dn.c_str(), nullptr, "MQTT"),
              VURO_STATE_USER_INPUT_MISSING_DEVICE_SECRET);
    EXPECT_EQ(core_auth_http_body(sys, &out, pk.c_str(), dn.c_str(), nullptr, "HTTP"),
              VURO_STATE_USER_INPUT_MISSING_DEVICE_SECRET);
    EXPECT_EQ(fake.allocation_calls(), 0u);  // refused before anything is built

    // Null identity texts become empty strings.
    ASSERT_EQ(core_auth_mqtt_username(sys, &out, nullptr, nullptr, "MQTT"), 0);
    EXPECT_EQ(take(out), "&");

    // Every allocation of every builder may fail: the error comes back and nothing leaks.
    for (uint64_t nth = 1; nth <= 3; nth++) {
        // Reset so that the null check after a failure cannot be satisfied or spoiled by the
        // pointer left from an earlier round.
        out = nullptr;
        // Armed again before each builder, so that nth counts that builder's own allocations.
        // Failing the first or the second must give the malloc error; the third round just
        // releases the result.
        fake.fail_allocation(nth);
        int32_t res = core_auth_mqtt_password(sys, &out, pk.c_str(), dn.c_str(), ds.c_str(), 0, "MQTT");
        if (nth <= 2) {
            EXPECT_EQ(res, VURO_STATE_SYS_DEPEND_MALLOC_FAILED) << nth;
            EXPECT_EQ(out, nullptr);
        } else {
            sys->core_sysdep_free(out);
        }
        char *id = nullptr;
        fake.fail_allocation(nth);
        res = core_auth_tls_psk(sys, &id, key, pk.c_str(), dn.c_str(), ds.c_str(), "MQTT");
        if (nth <= 2) {
            EXPECT_EQ(res, VURO_STATE_SYS_DEPEND_MALLOC_FAILED) << nth;
            EXPECT_EQ(id, nullptr);
        } else {
            sys->core_sysdep_free(id);
        }
        fake.fail_allocation(nth);
        res = core_auth_http_body(sys, &out, pk.c_str(), dn.c_str(), ds.c_str(), "HTTP");
        if (nth <= 2) {
            EXPECT_EQ(res, VURO_STATE_SYS_DEPEND_MALLOC_FAILED) << nth;
        } else {
            sys->core_sysdep_free(out);
        }
        // Checked in every round, so a leak is reported with the allocation number that caused it.
        // With nth = 2 this shows that the first buffer is released when the second cannot be had.
        EXPECT_EQ(fake.outstanding_allocations(), 0u) << nth;
    }
    fake.fail_allocation(0);
}

}  // namespace
