/* SPDX-License-Identifier: Apache-2.0 */
/* A firmware application's view of the installed SDK: public headers under
 * <tarsio/...>, the static library, plain C. It defines functions of its own
 * whose names the SDK also uses inside (log_init, copy_file, http_get); both
 * must keep working: the application's calls reach its own functions, the
 * SDK's internal calls reach the SDK's.
 *   consumer DATA_DIR LOG_DIR
 * DATA_DIR holds an empty file "x_note" and "x_note.bak" with text: starting
 * the SDK repairs the file from its copy (the SDK's copy_file) and opens its
 * log files under LOG_DIR/log (the SDK's log_init). */
#include <stdio.h>
#include <string.h>
#include <tarsio/tarsio_log.h>
#include <tarsio/tarsio_sdk.h>
#include <tarsio/vuro_core.h>
#include <tarsio/vuro_mqtt.h>
#include <tarsio/vuro_sysdep.h>

static int app_calls;

/* Same names as SDK internals, other signatures and meanings. */
int log_init(void) {
    ++app_calls;
    return 42;
}
int copy_file(int from, int to) {
    ++app_calls;
    return from + to;
}
const char *http_get(void) {
    ++app_calls;
    return "app";
}

static int failed;
#define CHECK(cond)                                       \
    do {                                                  \
        if (!(cond)) {                                    \
            fprintf(stderr, "check failed: %s\n", #cond); \
            failed = 1;                                   \
        }                                                 \
    } while (0)

int main(int argc, char **argv) {
    ovra_tg_config_t config;
    ovra_match_result_t result;
    char path[512];
    char text[64] = {0};
    FILE *f;
    void *mqtt;

    if (argc != 3) {
        fprintf(stderr, "usage: consumer DATA_DIR LOG_DIR\n");
        return 2;
    }
    CHECK(strcmp(tarsio_sdk_version(), TARSIO_SDK_VERSION) == 0);
    CHECK(strcmp(vuro_state_str(VURO_STATE_PORT_NETWORK_RECV_CLOSED), "peer closed the connection") == 0);

    vuro_sysdep_set_portfile(&g_vuro_sysdep_portfile);
    mqtt = vuro_mqtt_init();
    CHECK(mqtt != NULL);
    CHECK(vuro_mqtt_deinit(&mqtt) == 0 && mqtt == NULL);

    memset(&result, 0, sizeof(result));
    CHECK(upload_match_result(NULL) == -1);

    /* Valid record without connection handles: the SDK prepares its log and
     * its store directory, then refuses the missing handles. */
    memset(&config, 0, sizeof(config));
    config.mqtt_url = (char *)"127.0.0.1";
    config.http2_url = (char *)"127.0.0.1";
    config.product_key = (char *)"pk";
    config.product_credential = (char *)"0123456789ABCDEF";
    config.device_name = (char *)"dn";
    config.device_secret = (char *)"secret";
    config.data_path = argv[1];
    config.cfg_log.lvl = LOG_LEVEL_INFO;
    config.cfg_log.dst = 1;
    config.cfg_log.log_path = argv[2];
    config.cfg_log.max_size_log_mb = 4;
    CHECK(ovra_tg_init(&config) == -1);
    TG_LOGI("consumer: line in the SDK log\r\n");

    snprintf(path, sizeof(path), "%s/x_note", argv[1]);
    f = fopen(path, "r");
    CHECK(f != NULL);
    if (f != NULL) {
        CHECK(fgets(text, sizeof(text), f) != NULL);
        fclose(f);
    }
    CHECK(strcmp(text, "repaired from its copy\n") == 0);
    snprintf(path, sizeof(path), "%s/log/log.INFO", argv[2]);
    f = fopen(path, "r");
    CHECK(f != NULL);
    if (f != NULL) fclose(f);
    CHECK(app_calls == 0);

    /* The application's own functions. */
    CHECK(log_init() == 42 && copy_file(2, 3) == 5 && strcmp(http_get(), "app") == 0);
    CHECK(app_calls == 3);

    if (failed) return 1;
    puts("consumer ok");
    return 0;
}
