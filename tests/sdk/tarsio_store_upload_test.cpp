// SPDX-License-Identifier: Apache-2.0
// SDK start-up through the real upload worker: every store file of the data
// directory is uploaded to the file store and registered under the id the
// store answers; a store that refuses the upload gets no id.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "h2_test_env.h"
#include "pelora_http2.h"
#include "scoped_test_ca.h"
#include "tarsio_sdk.h"
#include "tarsio_store.h"
#include "test_pki.h"
#include "vuro_dm.h"
#include "vuro_mqtt.h"
#include "vuro_sysdep.h"

namespace {

using h2test::StoreServer;

class StartupUpload : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(tarsio_test::TestPki::get().ok());
        saved_port_ = pelora_http2_get_port();
        char tmpl[] = "/tmp/h2startup.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::memset(&config_, 0, sizeof(config_));
        config_.mqtt_url = const_cast<char *>("127.0.0.1");
        config_.http2_url = const_cast<char *>("127.0.0.1");
        config_.product_key = const_cast<char *>(h2test::kProductKey);
        config_.device_name = const_cast<char *>(h2test::kDeviceName);
        config_.device_secret = const_cast<char *>(h2test::kDeviceSecret);
        config_.data_path = const_cast<char *>(dir_.c_str());
        config_.cfg_log.lvl = 1;
        config_.cfg_log.dst = 0;
        config_.cfg_log.log_path = const_cast<char *>(dir_.c_str());
        config_.cfg_log.max_size_log_mb = 1;
        // No connection handles: start stops after the store scan, with -1.
    }
    void TearDown() override {
        pelora_http2_set_port(saved_port_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void write(const std::string &name, const std::string &content) {
        std::ofstream(dir_ + "/" + name) << content;
    }

    ovra_tg_config_t config_;
    std::string dir_;
    tarsio_test::ScopedTestCa test_ca_{tarsio_test::TestPki::get().ca_cert_pem};
    uint16_t saved_port_ = 0;
};

TEST_F(StartupUpload, StoreFilesAreUploadedAndTheirStoreIdsRegistered) {
    StoreServer server;
    ASSERT_TRUE(server.ok());
    pelora_http2_set_port(server.port());
    const std::string g7 = "{\"success\":[\"face-a\"],\"failed\":[]}";
    const std::string g8 = "{\"success\":[],\"failed\":[\"face-b\"]}";
    write("s_group7", g7);
    write("s_group8", g8);
    write("notes.txt", "not a store file");

    EXPECT_EQ(ovra_tg_init(&config_), -1);  // the missing handles, after the scan

    const std::string id7 = store_table_lookup("group7");
    const std::string id8 = store_table_lookup("group8");
    ASSERT_FALSE(id7.empty());
    ASSERT_FALSE(id8.empty());
    EXPECT_NE(id7, id8);
    EXPECT_EQ(server.stored(id7), g7);
    EXPECT_EQ(server.stored(id8), g8);
    EXPECT_EQ(server.stored_name(id7), "s_group7");
    size_t opens = 0;
    for (const auto &r : server.requests()) {
        opens += r.path.rfind("/stream/open/", 0) == 0 ? 1 : 0;
        EXPECT_NE(r.header("x-file-name"), "notes.txt");
    }
    EXPECT_EQ(opens, 2u);
}

// A file store that refuses the upload does not keep the SDK from starting;
// the store just has no id (its upload is retried in the background).
TEST_F(StartupUpload, RefusedStoreUploadLeavesTheStoreWithoutIdButStarts) {
    StoreServer server("forbid");
    ASSERT_TRUE(server.ok());
    pelora_http2_set_port(server.port());
    write("s_group7", "{\"success\":[\"face-a\"],\"failed\":[]}");
    vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
    void *mqtt = vuro_mqtt_init();  // real handles, never connected
    void *dm = vuro_dm_init();
    config_.mqtt_handle = mqtt;
    config_.dm_handle = dm;
    sem_init(&g_sem_tarsio_loop, 0, 1);  // a connection loop that has ended already
    EXPECT_EQ(ovra_tg_init(&config_), 1);
    EXPECT_STREQ(store_table_lookup("group7"), "");
    ovra_tg_deinit();
    vuro_dm_deinit(&dm);
    vuro_mqtt_deinit(&mqtt);
}

}  // namespace
