/* SPDX-License-Identifier: Apache-2.0 */
/* An application that defines its own log_print, linked against the shared
 * SDK: the SDK's calls inside the library must keep reaching the SDK's
 * log_print (they are bound inside the library), the application's calls its
 * own. The SDK's version line (written by ovra_tg_init before it checks the
 * record) shows the SDK's logger ran and names the linked version.
 *   interpose        exit 0 and "interpose ok" on success */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <tarsio/tarsio_log.h>
#include <tarsio/tarsio_sdk.h>

static int own_calls;

int log_print(uint8_t level, const char *color, const char *file, const char *func, int32_t line,
              const char *fmt, ...) {
    (void)level;
    (void)color;
    (void)file;
    (void)func;
    (void)line;
    (void)fmt;
    ++own_calls;
    return 0;
}

int main(void) {
    ovra_tg_config_t config;
    memset(&config, 0, sizeof(config));
    if (ovra_tg_init(&config) != -2) {
        fprintf(stderr, "an empty record was not refused\n");
        return 1;
    }
    if (own_calls != 0) {
        fprintf(stderr, "the SDK's own log calls reached the application's log_print\n");
        return 1;
    }
    TG_LOGI("application line\r\n");
    if (own_calls != 1) {
        fprintf(stderr, "the application's log_print was not called\n");
        return 1;
    }
    fprintf(stderr, "linked version %s\n", tarsio_sdk_version());
    puts("interpose ok");
    return 0;
}
