/* SPDX-License-Identifier: Apache-2.0 */
/* An application that uses the whole SDK the way the demo does: standalone
 * start, the user-database callbacks, result uploads, service calls, the
 * log. The reference for mqtt_only.c's size. Built, never run. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <tarsio/tarsio_log.h>
#include <tarsio/tarsio_sdk.h>

static int add_user(ovra_user_info_t *user) {
    return user == NULL;
}
static int delete_user(char *face_id) {
    return face_id == NULL;
}
static int delete_all(void) {
    return 0;
}

int main(int argc, char **argv) {
    ovra_tg_config_t config;
    ovra_match_result_t result;
    char *response = NULL;
    int32_t response_len = 0;
    memset(&config, 0, sizeof(config));
    memset(&result, 0, sizeof(result));
    config.mqtt_url = argc > 1 ? argv[1] : (char *)"127.0.0.1";
    config.http2_url = config.mqtt_url;
    register_add_user(add_user);
    register_delete_user(delete_user);
    register_delete_all(delete_all);
    if (singleton_tg_init(&config) != 1) return 1;
    TG_LOGI("started\r\n");
    upload_match_result(&result);
    service_event_handler(4, "sync", 2, "{}", &response, &response_len);
    free(response);
    pelora_deinit();
    ovra_tg_deinit();
    return 0;
}
