/* SPDX-License-Identifier: Apache-2.0 */
/* Built as C99 with warnings as errors against the public headers only, and
 * linked with the public library: calls the entry sequence of the demo that a
 * C application would use, and checks the version and state-text entries. */
#include <stdio.h>
#include <string.h>

#include "all_public_headers.h"

static int add_user(ovra_user_info_t *user_info) {
    return user_info != NULL ? 0 : -1;
}
static int del_user(char *face_id) {
    return face_id != NULL ? 0 : -1;
}
static int del_all(void) {
    return 0;
}

#define CHECK(cond)                                       \
    do {                                                  \
        if (!(cond)) {                                    \
            fprintf(stderr, "check failed: %s\n", #cond); \
            failed = 1;                                   \
        }                                                 \
    } while (0)

struct state_code {
    int32_t code;
    const char *name;
};

static const struct state_code state_codes[] = {
#include "state_codes.h"
};

static const struct state_code state_code_aliases[] = {
#include "state_code_aliases.h"
};

int main(void) {
    int failed = 0;
    ovra_tg_config_t config;
    ovra_match_result_t result;
    size_t i;
    size_t j;
    char version[32];

    CHECK(kor_tg_ca_cert != NULL && strlen(kor_tg_ca_cert) > 0);
    register_add_user(add_user);
    register_delete_user(del_user);
    register_delete_all(del_all);

    memset(&config, 0, sizeof(config));
    CHECK(ovra_tg_init(&config) == -2); /* no endpoints: rejected before anything starts */

    memset(&result, 0, sizeof(result));
    result.is_realtime = 2;
    CHECK(upload_match_result(&result) == -1);
    CHECK(upload_match_result(NULL) == -1);
    {
        tarsio_outbox_stats_t stats;
        CHECK(tarsio_outbox_stats(&stats) == -1); /* not enabled */
        CHECK(tarsio_outbox_enable(NULL, 1) == -1);
    }

    /* One version: macros, text and the linked library agree. */
    snprintf(version, sizeof(version), "%d.%d.%d", TARSIO_SDK_VERSION_MAJOR, TARSIO_SDK_VERSION_MINOR,
             TARSIO_SDK_VERSION_PATCH);
    CHECK(strcmp(version, TARSIO_SDK_VERSION) == 0);
    CHECK(strcmp(tarsio_sdk_version(), TARSIO_SDK_VERSION) == 0);

    /* Every state code a public header defines has its own text. */
    for (i = 0; i < sizeof(state_codes) / sizeof(state_codes[0]); ++i) {
        const char *text = vuro_state_str(state_codes[i].code);
        if (text == NULL || strcmp(text, "unknown state code") == 0) {
            fprintf(stderr, "no text for %s (-0x%04X)\n", state_codes[i].name,
                    (unsigned)-state_codes[i].code);
            failed = 1;
        }
    }
    /* Each value is defined under one name only; other names are aliases of it. */
    for (i = 0; i < sizeof(state_codes) / sizeof(state_codes[0]); ++i) {
        for (j = i + 1; j < sizeof(state_codes) / sizeof(state_codes[0]); ++j) {
            if (state_codes[i].code == state_codes[j].code) {
                fprintf(stderr, "-0x%04X defined twice: %s and %s\n", (unsigned)-state_codes[i].code,
                        state_codes[i].name, state_codes[j].name);
                failed = 1;
            }
        }
    }
    for (i = 0; i < sizeof(state_code_aliases) / sizeof(state_code_aliases[0]); ++i) {
        const char *text = vuro_state_str(state_code_aliases[i].code);
        if (state_code_aliases[i].code >= 0 || strcmp(text, "unknown state code") == 0) {
            fprintf(stderr, "alias %s names no state code\n", state_code_aliases[i].name);
            failed = 1;
        }
    }
    CHECK(sizeof(state_code_aliases) / sizeof(state_code_aliases[0]) > 0);
    CHECK(VURO_MQTT_ERR_CONNACK_BAD_LOGIN == VURO_STATE_MQTT_CONNACK_BAD_LOGIN);
    CHECK(STATE_HTTP_NEED_AUTH == VURO_STATE_HTTP_NEED_AUTH);
    CHECK(VURO_DM_ERR_NO_DATA == VURO_STATE_DM_NO_DATA);
    CHECK(VURO_MQTT_LOG_TIMEOUT == VURO_STATE_PORT_NETWORK_CONNECT_TIMEOUT);
    CHECK(strcmp(vuro_state_str(VURO_STATE_PORT_NETWORK_RECV_CLOSED), "peer closed the connection") == 0);
    CHECK(strcmp(vuro_state_str(VURO_MQTT_ERR_CONNACK_BAD_LOGIN),
                 "MQTT connection refused: bad user name or password") == 0);
    CHECK(strcmp(vuro_state_str(0), "success") == 0);
    CHECK(strcmp(vuro_state_str(12), "success (count)") == 0);
    CHECK(strcmp(vuro_state_str(-0x7777), "unknown state code") == 0);

    /* Linked, not run: needs a connection whose loop thread posts its end. */
    if (config.public_instance == 99) {
        pelora_init_adapter(&config);
        sem_post(&g_sem_tarsio_loop);
        pelora_destroy_adapter();
        ovra_tg_deinit();
    }
    if (failed) return 1;
    puts("c api ok");
    return 0;
}
