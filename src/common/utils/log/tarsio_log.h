/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The SDK's log for applications: lines written with log_print (or the TG_LOG*
 * macros) carry the SDK's tag, time and source position, go coloured to the
 * standard error stream and, once ovra_tg_init has started file storage
 * (cfg_log.dst 1), also to the SDK's rotating log files.
 */
#ifndef TARSIO_LOG_H
#define TARSIO_LOG_H

#include <stdint.h>

#include "vuro_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels; lines below the configured threshold (cfg_log.lvl) are dropped. */
#define LOG_LEVEL_DEBUG 0
#define LOG_LEVEL_INFO 1
#define LOG_LEVEL_WARN 2
#define LOG_LEVEL_ERROR 3

/* Colour of each level (terminal escape sequences of five characters). */
#define LOG_COLOR_WHITE "\033[37m"
#define LOG_COLOR_GREEN "\033[32m"
#define LOG_COLOR_CYAN "\033[36m"
#define LOG_COLOR_YELLOW "\033[33m"
#define LOG_COLOR_RESET "\033[0m"

/*
 * Writes one line: level, colour, the caller's source file, function and line,
 * then a printf format and its arguments. The format ends with its own line
 * end ("\r\n"); none is added. Thread-safe. The result carries no meaning.
 */
int log_print(uint8_t level, const char *color, const char *file, const char *func, int32_t line,
              const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 6, 7)))
#endif
    ;

/* A state-log callback for vuro_state_set_logcb (vuro_core.h): writes each
 * line of the cloud-connection layers with its state code at INFO. Returns 0. */
int32_t pelora_state_logcb(int32_t code, const char *message);

/* log_print with the level's colour and the caller's position. */
#define TG_LOGD(...) log_print(LOG_LEVEL_DEBUG, LOG_COLOR_WHITE, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define TG_LOGI(...) log_print(LOG_LEVEL_INFO, LOG_COLOR_GREEN, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define TG_LOGW(...) log_print(LOG_LEVEL_WARN, LOG_COLOR_CYAN, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define TG_LOGE(...) log_print(LOG_LEVEL_ERROR, LOG_COLOR_YELLOW, __FILE__, __func__, __LINE__, __VA_ARGS__)

/* Follows a line that logged a failing state code of the cloud-connection
 * layers with that code's meaning, e.g. "state -0x0204: no network connection
 * is open" (vuro_state_str). */
#define TG_LOGE_STATE(code) TG_LOGE("state -0x%04X: %s\r\n", (unsigned)-(code), vuro_state_str(code))

#ifdef __cplusplus
}
#endif

#endif /* TARSIO_LOG_H */
