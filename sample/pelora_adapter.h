/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Adapter-mode cloud connection of the demo: the application opens the MQTT
 * and thing-model handles itself, runs their threads and the loop thread, and
 * hands both handles to the SDK in the configuration record.
 */
#ifndef PELORA_ADAPTER_H
#define PELORA_ADAPTER_H

#include <stdint.h>
#include <tarsio/tarsio_sdk.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Connects, starts the MQTT threads and the loop thread, and stores the
 * handles in `config`. 1 on success, -1 with nothing left running. */
int32_t pelora_init_adapter(ovra_tg_config_t *config);

/* Stops the connection and its threads; the loop thread then posts its end.
 * 0, or -1 when a step failed. */
int32_t pelora_destroy_adapter(void);

/* Creates, configures and connects the handles and starts the two MQTT
 * threads: 0, or -1 with both handles destroyed. */
int32_t pelora_init_inner(ovra_tg_config_t *config);

#ifdef __cplusplus
}
#endif

#endif /* PELORA_ADAPTER_H */
