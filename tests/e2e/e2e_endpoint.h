/* SPDX-License-Identifier: Apache-2.0 */
/* Endpoints of the e2e builds (tarsio_demo_e2e, the standalone test): the
 * emulator's ports and CA come from the environment at run time, because every
 * test starts its own emulator on free ports. Force-included into those builds
 * only; the shipped demo and library keep their build-time settings. */
#ifndef TARSIO_E2E_ENDPOINT_H
#define TARSIO_E2E_ENDPOINT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* TARSIO_E2E_MQTT_PORT, read at each call; 0 when unset or not a port. */
uint16_t tarsio_e2e_mqtt_port(void);

#ifdef __cplusplus
}
#endif

#endif /* TARSIO_E2E_ENDPOINT_H */
