/*
 * SDK log front-end: one coloured line per call on standard error, with an
 * uncoloured copy to the rotating log files once file storage is switched on.
 */
#ifndef TG_LOG_H
#define TG_LOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_LEVEL_DEBUG 0
#define LOG_LEVEL_INFO 1
#define LOG_LEVEL_WARN 2
#define LOG_LEVEL_ERROR 3

/* Every call site passes the colour matching its level. Each colour is an
 * escape sequence of exactly five characters; the file copy relies on that. */
#define LOG_COLOR_WHITE "\033[37m"
#define LOG_COLOR_GREEN "\033[32m"
#define LOG_COLOR_CYAN "\033[36m"
#define LOG_COLOR_YELLOW "\033[33m"
#define LOG_COLOR_RESET "\033[0m"

/* Store types of log_init. */
#define LOG_STORE_CONSOLE 0
#define LOG_STORE_FILE 1

/* Process-wide settings: threshold, store type (0 console, 1 also files) and
 * prefix mode (2 full, 1 file and line, 0 line only). Set by log_init; every
 * logging thread reads them, so the logger accesses them atomically. */
extern uint8_t g_log_lvl;
extern int32_t g_store_type;
extern int32_t g_out_mode;

/* Largest line, terminator excluded. */
#define LOG_LINE_MAX 10240

/*
 * Formats one line: colour, prefix (by output mode), message, reset sequence.
 * Written to stderr when level >= threshold, and to the log file as well when
 * file storage is on. `func` is accepted but not printed. Callers end their
 * formats with a line end; none is added. The result carries no meaning.
 */
int log_print(uint8_t level, const char *color, const char *file, const char *func, int32_t line,
              const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 6, 7)))
#endif
    ;

/*
 * Sets threshold, store type and prefix mode, and with store type 1 opens the
 * log files in "<directory>/<name>" (a leading "." resolves beside the running
 * program). Returns 0, 255 for a null name/directory or an empty directory,
 * 254 for an invalid parameter, or the result of log_file_init.
 */
uint8_t log_init(const char *name, const char *directory, int32_t store_type, uint8_t level, int32_t mode,
                 int32_t total_size_mb, int32_t single_size_mb);

/* Replaces the threshold. */
void log_set_level(uint8_t level);

/* Ends file output; console output goes on. */
void log_destroy(void);

/* State-log callback for the cloud-connection layers: logs code and text at
 * INFO. Always returns 0. */
int32_t pelora_state_logcb(int32_t code, const char *message);

/* Convenience wrappers with the conventional level/colour pairing. */
#define TG_LOGD(...) log_print(LOG_LEVEL_DEBUG, LOG_COLOR_WHITE, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define TG_LOGI(...) log_print(LOG_LEVEL_INFO, LOG_COLOR_GREEN, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define TG_LOGW(...) log_print(LOG_LEVEL_WARN, LOG_COLOR_CYAN, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define TG_LOGE(...) log_print(LOG_LEVEL_ERROR, LOG_COLOR_YELLOW, __FILE__, __func__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
}

#include <stddef.h>

#include <string>

/*
 * Copy of a text that came from outside (the cloud, file names derived from
 * it) fit for one log line: control characters (below 0x20, and 0x7F) become
 * "\xNN", so such a text cannot end the line or forge another; every other
 * byte is kept as it is. A null text gives "(null)".
 */
std::string log_escape(const char *text);
std::string log_escape(const char *text, size_t len);

/* For a "%s" argument: valid until the end of the logging statement. */
#define LOG_SAFE(text) (log_escape(text).c_str())
#endif

#endif /* TG_LOG_H */
