// Stand-in for the adapter connection until the MQTT and thing-model layers
// can carry it: start-up fails, loudly, and the demo keeps retrying.
#include "pelora_adapter.h"

#include "tg_log.h"

extern "C" int32_t pelora_init_adapter(ovra_tg_config_t *config) {
  (void)config;
  TG_LOGE("pelora_init_adapter: adapter connection not available in this build\r\n");
  return -1;
}

extern "C" int32_t pelora_destroy_adapter(void) {
  TG_LOGE("pelora_destroy_adapter: adapter connection not available in this build\r\n");
  return -1;
}
