// SPDX-License-Identifier: Apache-2.0
// tarsio_demo: starts the SDK on an adapter-mode connection and reports four
// sample recognition results every 30 seconds until SIGINT.
//   tarsio_demo ProductKey DeviceName DeviceSecret data_path log_path [options]
// Options:
//   --outbox DIR        guaranteed delivery through an outbox in DIR
//   --outbox-mb N       its size limit in MiB (default 16)
//   --report-period S   seconds between report cycles (default 30)
#include <semaphore.h>
#include <tarsio/tarsio_log.h>
#include <tarsio/tarsio_sdk.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pelora_adapter.h"

namespace {

constexpr int kDefaultReportPeriodSec = 30;
constexpr uint32_t kDefaultOutboxMb = 16;
constexpr int kRetrySec = 3;
constexpr uint64_t kHistoryStartMs = 1626871517000ULL;
constexpr uint64_t kHistoryStepMs = 30000ULL;
constexpr size_t kPathBufSize = 128;

volatile sig_atomic_t g_running_flag = 1;
volatile sig_atomic_t g_caught_signal = 0;
// Posted by the signal handler (sem_post is async-signal-safe) so that a wait
// on the main thread ends at once, whichever thread took the signal.
sem_t g_wakeup;

char g_mqtt_host[] = TARSIO_MQTT_HOST;
char g_http2_host[] = TARSIO_HTTP2_HOST;
char g_product_credential[] = TARSIO_PRODUCT_CREDENTIAL;
char g_device_id[] = "device_id";
char g_user_pic_id[] = "lhbpbph129q3prod";
char g_name_rt_failed[] = "realtime_match_failed.png";
char g_name_rt_success[] = "realtime_match_success.png";
char g_name_hist_failed[] = "none_realtime_match_failed.png";
char g_name_hist_success[] = "none_realtime_match_success.png";

int add_user(ovra_user_info_t *user_info) {
    TG_LOGI("add user_info to local database: %s\r\n", user_info->face_id);
    for (int32_t i = 0; i < user_info->feature_num && user_info->features != nullptr; ++i) {
        TG_LOGI("user_info feature: %s\r\n", user_info->features[i]);
    }
    return 0;
}

int del_user(char *face_id) {
    TG_LOGI("del person from local database: %s\r\n", face_id);
    return 0;
}

int del_all_user(void) {
    TG_LOGI("delete all user done\r\n");
    return 0;
}

// Only async-signal-safe work here; the main thread logs the catch.
void sig_handler(int signo) {
    g_caught_signal = signo;
    g_running_flag = 0;
    sem_post(&g_wakeup);
}

void log_caught_signal() {
    if (g_caught_signal != 0) {
        TG_LOGI("catch the signal SIGINT %d\r\n", static_cast<int>(g_caught_signal));
        g_caught_signal = 0;
    }
}

// Sleeps `seconds`, cut short by SIGINT.
void demo_sleep(int seconds) {
    log_caught_signal();
    if (g_running_flag != 1) return;
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    while (sem_timedwait(&g_wakeup, &until) != 0 && errno == EINTR) {
    }
    log_caught_signal();
}

void set_match(ovra_match_result_t *r, uint32_t realtime, int32_t matched, uint64_t time_msec,
               const char *user_pic_id, uint8_t *pic, uint32_t pic_len, char *pic_name) {
    memset(r, 0, sizeof(*r));
    snprintf(r->device_id, sizeof(r->device_id), "%s", g_device_id);
    r->is_realtime = realtime;
    r->is_matched = matched;
    r->time_msec = time_msec;
    snprintf(r->user_pic_id, sizeof(r->user_pic_id), "%s", user_pic_id);
    r->pic = pic;
    r->pic_len = pic_len;
    r->pic_name = pic_name;
}

// Reports the four results, then the outbox's counters when it is on.
void report_cycle(ovra_match_result_t results[4]) {
    static const char *const kNames[4] = {"realtime_ret", "match_realtime_ret", "none_realtime_ret",
                                          "match_none_realtime"};
    for (int i = 0; i < 4; i++) {
        int32_t ret = upload_match_result(&results[i]);
        TG_LOGI("%s %d\r\n", kNames[i], static_cast<int>(ret));
    }
    tarsio_outbox_stats_t stats;
    if (tarsio_outbox_stats(&stats) == 0) {
        TG_LOGI("outbox queued %u delivered %u dropped %u damaged %u\r\n", stats.queued, stats.delivered,
                stats.dropped, stats.damaged);
    }
}

struct DemoOptions {
    const char *outbox_dir = nullptr;
    uint32_t outbox_mb = kDefaultOutboxMb;
    int report_period_sec = kDefaultReportPeriodSec;
};

// Options after the five arguments; false on an unknown option or a bad value.
bool parse_options(int argc, char *argv[], DemoOptions *o) {
    // Options come in pairs: the option, then its value.
    for (int i = 6; i < argc; i += 2) {
        const char *opt = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr) return false;
        char *end = nullptr;
        if (strcmp(opt, "--outbox") == 0) {
            o->outbox_dir = value;
        } else if (strcmp(opt, "--outbox-mb") == 0) {
            unsigned long mb = strtoul(value, &end, 10);
            if (*end != '\0' || mb == 0 || mb > 4096) return false;
            o->outbox_mb = static_cast<uint32_t>(mb);
        } else if (strcmp(opt, "--report-period") == 0) {
            long sec = strtol(value, &end, 10);
            if (*end != '\0' || sec < 1 || sec > 86400) return false;
            o->report_period_sec = static_cast<int>(sec);
        } else {
            return false;
        }
    }
    return true;
}

// The whole file in a heap buffer with one extra zero byte; null when the file
// cannot be read or is empty.
char *read_whole_file(const char *path, uint32_t *len) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) return nullptr;
    char *data = nullptr;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) > 0 && size < INT32_MAX &&
        fseek(f, 0, SEEK_SET) == 0) {
        data = static_cast<char *>(malloc(static_cast<size_t>(size) + 1));
        if (data != nullptr && fread(data, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
            free(data);
            data = nullptr;
        }
    }
    fclose(f);
    if (data == nullptr) return nullptr;
    data[size] = '\0';
    *len = static_cast<uint32_t>(size);
    return data;
}

// Reads data_path/name; null (after the log line) when it is missing or empty.
char *read_picture(const char *data_path, const char *name, char *path, uint32_t *len) {
    int n = snprintf(path, kPathBufSize, "%s/%s", data_path, name);
    if (n < 0 || static_cast<size_t>(n) >= kPathBufSize) {
        TG_LOGW("data path too long for the picture paths: %s\r\n", data_path);
        return nullptr;
    }
    char *data = read_whole_file(path, len);
    if (data == nullptr) TG_LOGW("file %s is empty\r\n", path);
    return data;
}

}  // namespace

int main(int argc, char *argv[]) {
    if (argc < 6) {
        TG_LOGW(
            "please run like this: ./tarsio_demo ProductKey DeviceName DeviceSecret data_path "
            "log_path\r\n");
        return 0;
    }
    // The device secret signs the logins; it never goes to the log.
    TG_LOGI("args: %s %s %s %s %s\r\n", argv[1], argv[2], "******", argv[4], argv[5]);
    DemoOptions options;
    if (!parse_options(argc, argv, &options)) {
        TG_LOGW("options: --outbox DIR, --outbox-mb N, --report-period SECONDS\r\n");
        return 1;
    }
    if (options.outbox_dir != nullptr && tarsio_outbox_enable(options.outbox_dir, options.outbox_mb) != 0) {
        TG_LOGE("outbox %s not usable\r\n", options.outbox_dir);
        return 1;
    }

    sem_init(&g_wakeup, 0, 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGINT, &sa, nullptr) != 0) {
        perror("[TG-SDK] signal error\r\n");
        exit(1);
    }

    register_add_user(add_user);
    register_delete_user(del_user);
    register_delete_all(del_all_user);

    ovra_tg_config_t config;
    memset(&config, 0, sizeof(config));
    config.public_instance = 1;
    config.mqtt_url = g_mqtt_host;
    config.http2_url = g_http2_host;
    config.product_key = argv[1];
    config.product_credential = g_product_credential;
    config.device_name = argv[2];
    config.device_secret = argv[3];
    config.data_path = argv[4];
    config.force_resync = 1;
    config.cfg_log.lvl = 1;
    config.cfg_log.dst = 1;
    config.cfg_log.log_path = argv[5];
    config.cfg_log.max_size_log_mb = 10;

    // Start-up failures are retried without limit; only SIGINT ends the retries,
    // otherwise an unreachable cloud would leave the demo impossible to stop.
    for (;;) {
        TG_LOGI("adapter mode init\r\n");
        if (pelora_init_adapter(&config) != 1) {
            TG_LOGE("[TG-SDK] init failed, retry 3s later\r\n");
            demo_sleep(kRetrySec);
            if (g_running_flag != 1) return 0;
            continue;
        }
        if (ovra_tg_init(&config) == 1) break;
        TG_LOGI("init failed, retry 3s later\r\n");
        demo_sleep(kRetrySec);
        pelora_destroy_adapter();
        ovra_tg_deinit();
        if (g_running_flag != 1) return 0;
    }
    TG_LOGI("tarsio sdk init done\r\n");

    char success_path[kPathBufSize] = {0};
    char failed_path[kPathBufSize] = {0};
    uint32_t success_len = 0;
    uint32_t failed_len = 0;
    char *success_pic = read_picture(config.data_path, "match_success.png", success_path, &success_len);
    if (success_pic == nullptr) return 0;
    char *failed_pic = read_picture(config.data_path, "match_failed.png", failed_path, &failed_len);
    if (failed_pic == nullptr) {
        free(success_pic);
        return 0;
    }

    uint8_t *ok_pic = reinterpret_cast<uint8_t *>(success_pic);
    uint8_t *ko_pic = reinterpret_cast<uint8_t *>(failed_pic);
    ovra_match_result_t results[4];
    set_match(&results[0], 1, -1, 0, "", ko_pic, failed_len, g_name_rt_failed);
    set_match(&results[1], 1, 1, 0, g_user_pic_id, ok_pic, success_len, g_name_rt_success);
    set_match(&results[2], 0, -1, kHistoryStartMs, "", ko_pic, failed_len, g_name_hist_failed);
    set_match(&results[3], 0, 1, kHistoryStartMs, g_user_pic_id, ok_pic, success_len, g_name_hist_success);

    while (g_running_flag == 1) {
        demo_sleep(options.report_period_sec);
        report_cycle(results);
        results[2].time_msec += kHistoryStepMs;
        results[3].time_msec += kHistoryStepMs;
    }
    log_caught_signal();
    report_cycle(results);

    TG_LOGI("adapter mode destroy\r\n");
    pelora_destroy_adapter();
    free(success_pic);
    free(failed_pic);
    ovra_tg_deinit();
    sem_destroy(&g_wakeup);
    return 0;
}
