/* SPDX-License-Identifier: Apache-2.0 */
/*
 * SDK log front-end: one coloured line per call on standard error, with an
 * uncoloured copy to the rotating log files once file storage is switched on.
 */
#ifndef TG_LOG_H
#define TG_LOG_H

#include <stdint.h>

/* Levels, colours, log_print, the TG_LOG* macros and pelora_state_logcb are
 * the application's too: declared once, in the public header. */
#include "tarsio_log.h"

#ifdef __cplusplus
extern "C" {
#endif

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

/*
 * SHA-256 of len bytes in lower-case hexadecimal: names a body in a log line
 * that must not carry the body itself (faces' user data and features).
 */
std::string log_digest(const void *data, size_t len);

/* log_digest of a body that arrives in pieces (or is read back in pieces). */
class LogDigestStream {
   public:
    LogDigestStream();
    ~LogDigestStream();
    LogDigestStream(const LogDigestStream &) = delete;
    LogDigestStream &operator=(const LogDigestStream &) = delete;
    void update(const void *data, size_t len);
    /* As log_digest of everything given to update. */
    std::string hex();

   private:
    void *ctx_;
    bool ok_;
};
#endif

#endif /* TG_LOG_H */
