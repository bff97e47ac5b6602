/* Built as C99 with -Wall -Werror: includes every public header and calls the
 * entry sequence of the demo that a C application would use. */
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
            return 1;                                     \
        }                                                 \
    } while (0)

int main(void) {
    ovra_tg_config_t config;
    ovra_match_result_t result;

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

    /* Linked, not run: needs a connection whose loop thread posts its end. */
    if (config.public_instance == 99) {
        pelora_init_adapter(&config);
        pelora_destroy_adapter();
        ovra_tg_deinit();
    }
    puts("c api ok");
    return 0;
}
