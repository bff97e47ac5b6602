// SPDX-License-Identifier: Apache-2.0
// The SDK's HTTP/2 upload worker against the emulator's file store: a file is
// stored under its name with a store id and the CRC-64 the store reports; a
// wrong device secret (bad signature) stores nothing.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "devcloud_instance.h"
#include "pelora_http2.h"
#include "scoped_test_ca.h"
#include "vuro_sysdep.h"

using tarsio_test::DevcloudInstance;

namespace {

// A device registered with the emulator. The secret is the one add_device returned; a test that
// wants a bad signature leaves it alone and hands config_for another string.
struct DevcloudDevice {
    std::string product_key;
    std::string device_name;
    std::string secret;
};

// One emulator serves the whole suite through the static members. Tests share its file store, so
// each registers a device name of its own and looks only for that device or its store id.
class DevcloudUpload : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
        cloud_ = new DevcloudInstance();
        // started_ stays false both when the emulator is unavailable and when its start fails;
        // SetUp tells the two apart.
        if (DevcloudInstance::unavailable_reason().empty() && cloud_->start(&error_)) {
            started_ = true;
            // The uploads trust the built-in root CA: here, the emulator's.
            ca_cert_pem_ = cloud_->ca_pem();
            test_ca_.emplace(ca_cert_pem_);
            // The configuration record names only a host, so the port is set separately, once the
            // emulator is up and can tell it.
            pelora_http2_set_port(cloud_->http2_port());
        }
    }
    static void TearDownTestSuite() {
        test_ca_.reset();
        delete cloud_;
        cloud_ = nullptr;
    }
    void SetUp() override {
        std::string why = DevcloudInstance::unavailable_reason();
        // An unavailable emulator skips the test, while one that was available but did not start
        // fails it with the text left in error_.
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(started_) << error_;
    }

    static DevcloudDevice add_device(const std::string &pk, const std::string &dn) {
        return {pk, dn, cloud_->add_device(pk, dn)};
    }

    // The record holds bare pointers into d, secret and host_, so all three must outlive the
    // upload and stay unmodified meanwhile.
    ovra_tg_config_t config_for(DevcloudDevice &d, std::string &secret) {
        ovra_tg_config_t c{};
        c.mqtt_url = host_;
        c.http2_url = host_;
        c.product_key = &d.product_key[0];
        c.device_name = &d.device_name[0];
        c.device_secret = &secret[0];
        return c;
    }

    static DevcloudInstance *cloud_;
    static bool started_;
    static std::string error_;
    static std::string ca_cert_pem_;
    static std::optional<tarsio_test::ScopedTestCa> test_ca_;
    char host_[10] = "127.0.0.1";
};

DevcloudInstance *DevcloudUpload::cloud_ = nullptr;
bool DevcloudUpload::started_ = false;
std::string DevcloudUpload::error_;
std::string DevcloudUpload::ca_cert_pem_;
std::optional<tarsio_test::ScopedTestCa> DevcloudUpload::test_ca_;

TEST_F(DevcloudUpload, StoresTheFileAndReportsItsCrc64) {
    DevcloudDevice d = add_device("pkUp", "cam1");
    ASSERT_FALSE(d.secret.empty());
    ovra_tg_config_t config = config_for(d, d.secret);
    std::string content = "123456789";
    char name[] = "d_device_id_1700000000000_pic.png";
    pelora_http2_upload_req_t req{};
    req.data = reinterpret_cast<uint8_t *>(&content[0]);
    req.data_len = static_cast<uint32_t>(content.size());
    req.file_name = name;

    EXPECT_EQ(pelora_http2_upload(&config, &req), 0);
    // Fatal on null, because the next line builds a string from the pointer.
    ASSERT_NE(req.store_id, nullptr);
    std::string store_id = req.store_id;
    // The caller owns the returned id, so it is copied before it is released.
    std::free(req.store_id);

    // The emulator lists under a header: time, store id, device, size (right-aligned under
    // "bytes"), CRC-64, absolute path.
    int status = -1;
    std::string files = cloud_->run("files", &status);
    ASSERT_EQ(status, 0) << files;
    EXPECT_EQ(files.rfind("time (UTC)", 0), 0u) << files;
    // The entry is cut from the store id to the line's end, which leaves out the varying time in
    // front.
    size_t line = files.find(store_id);
    ASSERT_NE(line, std::string::npos) << files;
    std::string entry = files.substr(line, files.find('\n', line) - line);
    // 11051210869376104954 is the CRC-64/XZ of the nine ASCII digits, and 9 is their count.
    EXPECT_NE(entry.find("pkUp/cam1      9  11051210869376104954  " + cloud_->state_dir() +
                         "/files/pkUp/cam1/" + std::string(name)),
              std::string::npos)
        << entry;
}

TEST_F(DevcloudUpload, WrongSecretStoresNothing) {
    DevcloudDevice d = add_device("pkUp", "cam2");
    ASSERT_FALSE(d.secret.empty());
    // One extra character changes the signing key while the device stays registered under its
    // right names.
    std::string wrong = d.secret + "x";
    ovra_tg_config_t config = config_for(d, wrong);
    std::string content = "picture";
    char name[] = "m_x.png";
    pelora_http2_upload_req_t req{};
    req.data = reinterpret_cast<uint8_t *>(&content[0]);
    req.data_len = static_cast<uint32_t>(content.size());
    req.file_name = name;

    pelora_http2_upload(&config, &req);
    EXPECT_EQ(req.store_id, nullptr);
    int status = -1;
    // A refused upload has no store id to search for, so the device is looked up instead.
    EXPECT_EQ(cloud_->run("files", &status).find("pkUp/cam2"), std::string::npos);
}

}  // namespace
