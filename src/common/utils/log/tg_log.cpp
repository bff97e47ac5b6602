// SPDX-License-Identifier: Apache-2.0
#include "tg_log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "log_file.h"
#include "mbedtls/sha256.h"
#include "port_trace.h"
#include "vuro_mqtt.h"

// Read by every logging thread while log_init/log_set_level/log_destroy may
// write them: always accessed through load()/store() below.
uint8_t g_log_lvl = LOG_LEVEL_DEBUG;
int32_t g_store_type = LOG_STORE_CONSOLE;
int32_t g_out_mode = 2;

namespace {

/* The level names of the log lines, by level. */
constexpr const char *kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};

// Each setting is read on its own, so relaxed order is enough; what matters is
// that a write never tears or races a read.
template <typename T>
T load(const T &v) {
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <typename T>
void store(T &v, T value) {
    __atomic_store_n(&v, value, __ATOMIC_RELAXED);
}

// Stands where a function name would be, so a terminal erases the "-" before it.
constexpr const char kBackspace[] = "\b";
constexpr const char kTag[] = "[TG-SDK]";
constexpr size_t kBufSize = LOG_LINE_MAX + 1;
// Room always left for "...\n" and the reset sequence.
constexpr size_t kReserve = 10;
constexpr size_t kColorLen = 5;
constexpr size_t kResetLen = 4;
// Colour and prefix never eat into the reserve, whatever the source path.
constexpr size_t kPrefixCap = LOG_LINE_MAX + 1 - kReserve;
// Stack buffer of the common short line.
constexpr size_t kSmallBufSize = 1024;

const char *base_name(const char *path) {
    if (path == nullptr) return kBackspace;
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

const char *level_name(uint8_t level) {
    return level < sizeof(kLevelNames) / sizeof(kLevelNames[0]) ? kLevelNames[level] : "UNKNOWN";
}

void time_stamp(char *out, size_t size) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm tm_local;
    localtime_r(&secs, &tm_local);
    // Two-digit year: "%y-%m-%d %H:%M:%S" followed by milliseconds.
    snprintf(out, size, "%02d-%02d-%02d %02d:%02d:%02d.%03ld", tm_local.tm_year % 100, tm_local.tm_mon + 1,
             tm_local.tm_mday, tm_local.tm_hour, tm_local.tm_min, tm_local.tm_sec,
             static_cast<long>(tv.tv_usec / 1000));
}

// snprintf into buf+len, keeping the text within `cap` bytes including the terminator.
void append(char *buf, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void append(char *buf, size_t cap, const char *fmt, ...) {
    size_t len = strlen(buf);
    if (len + 1 >= cap) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf + len, cap - len, fmt, ap);
    va_end(ap);
}

bool is_control(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

// Every message is escaped here, at the sink, so no caller can forget to:
// control characters become "\xNN" (as log_escape writes them) and cannot end
// the line early, forge another or drive the terminal. The line end the
// message closes with stays. Text escaped before holds no control character,
// so nothing is escaped twice. The escaped message keeps to the room the
// message had; what does not fit is cut, between characters, and marked as a
// message too long for the line is.
// Whether the message holds a control character before its line end.
bool has_control(const char *msg) {
    size_t end = strlen(msg);
    while (end > 0 && (msg[end - 1] == '\n' || msg[end - 1] == '\r')) end--;
    for (size_t i = 0; i < end; i++) {
        if (is_control(msg[i])) return true;
    }
    return false;
}

void escape_message(char *buf, size_t start) {
    size_t len = strlen(buf);
    size_t end = len;
    while (end > start && (buf[end - 1] == '\n' || buf[end - 1] == '\r')) end--;
    size_t first = start;
    while (first < end && !is_control(buf[first])) first++;
    if (first == end) return;
    static const char kHex[] = "0123456789abcdef";
    const std::string line_end(buf + end, len - end);
    const size_t room = LOG_LINE_MAX - kReserve;  // end of the message's room, exclusive
    const size_t limit = room > first + line_end.size() ? room - line_end.size() : first;
    std::string out;
    bool cut = false;
    for (size_t i = first; i < end && !cut; ++i) {
        unsigned char c = static_cast<unsigned char>(buf[i]);
        const size_t need = is_control(buf[i]) ? 4 : 1;
        if (first + out.size() + need > limit) {
            cut = true;
        } else if (need == 4) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    const std::string tail = cut ? std::string("...\n") : line_end;
    memcpy(buf + first, out.data(), out.size());
    memcpy(buf + first + out.size(), tail.data(), tail.size());
    buf[first + out.size() + tail.size()] = '\0';
}

}  // namespace

extern "C" int log_print(uint8_t level, const char *color, const char *file, const char *func, int32_t line,
                         const char *fmt, ...) {
    (void)func;
    // A line below the threshold goes nowhere: nothing to format.
    if (level < load(g_log_lvl)) return 0;
    const char *base = base_name(file);
    // Most lines fit this buffer on the stack; a longer one is formatted again
    // into a heap buffer of the full line size. Either way the text is the one
    // a line of LOG_LINE_MAX would hold.
    char small[kSmallBufSize];
    small[0] = '\0';
    char *buf = small;
    char *big = nullptr;
    const size_t prefix_cap = kSmallBufSize - kReserve;
    if (color != nullptr) append(buf, prefix_cap, "%s", color);

    switch (load(g_out_mode)) {
        case 2: {
            char ts[64];
            time_stamp(ts, sizeof(ts));
            append(buf, prefix_cap, "%s %s <%s> %s-%s:%d ", kTag, ts, level_name(level), base, kBackspace,
                   static_cast<int>(line));
            break;
        }
        case 1:
            append(buf, prefix_cap, "%s %s-%s:%d ", kTag, base, kBackspace, static_cast<int>(line));
            break;
        case 0:
            append(buf, prefix_cap, "%s %s:%d ", kTag, kBackspace, static_cast<int>(line));
            break;
        default:
            break;
    }

    size_t n = strlen(buf);
    if (n + 1 >= prefix_cap) {
        // A prefix this long (a very long source path) is cut where the full
        // buffer cuts it: build it there.
        big = static_cast<char *>(malloc(kBufSize));
        if (big == nullptr) {
            port_trace_puts("failed to malloc memory .");
            return -1;
        }
        big[0] = '\0';
        buf = big;
        if (color != nullptr) append(buf, kPrefixCap, "%s", color);
        switch (load(g_out_mode)) {
            case 2: {
                char ts[64];
                time_stamp(ts, sizeof(ts));
                append(buf, kPrefixCap, "%s %s <%s> %s-%s:%d ", kTag, ts, level_name(level), base, kBackspace,
                       static_cast<int>(line));
                break;
            }
            case 1:
                append(buf, kPrefixCap, "%s %s-%s:%d ", kTag, base, kBackspace, static_cast<int>(line));
                break;
            case 0:
                append(buf, kPrefixCap, "%s %s:%d ", kTag, kBackspace, static_cast<int>(line));
                break;
            default:
                break;
        }
        n = strlen(buf);
    }
    size_t room = n < LOG_LINE_MAX + 1 - kReserve ? LOG_LINE_MAX + 1 - kReserve - n : 0;
    if (fmt != nullptr && room > 0) {
        va_list ap;
        va_start(ap, fmt);
        va_list again;
        va_copy(again, ap);
        const size_t here = buf == small ? kSmallBufSize - kReserve - n : room;
        int want = vsnprintf(buf + n, here < room ? here : room, fmt, ap);
        if (want >= 0 && buf == small && static_cast<size_t>(want) >= here && here < room) {
            big = static_cast<char *>(malloc(kBufSize));
            if (big == nullptr) {
                va_end(again);
                va_end(ap);
                port_trace_puts("failed to malloc memory .");
                return -1;
            }
            memcpy(big, small, n + 1);
            buf = big;
            want = vsnprintf(buf + n, room, fmt, again);
        }
        va_end(again);
        va_end(ap);
        if (want >= 0 && static_cast<size_t>(want) >= room) strcat(buf, "...\n");
        if (buf == small && has_control(buf + n)) {
            // Escaping may make the message up to four times longer: it gets
            // the room a full line has.
            big = static_cast<char *>(malloc(kBufSize));
            if (big == nullptr) {
                port_trace_puts("failed to malloc memory .");
                return -1;
            }
            memcpy(big, small, strlen(small) + 1);
            buf = big;
        }
        escape_message(buf, n);
    }
    if (color != nullptr) strcat(buf, LOG_COLOR_RESET);

    bool emit = level >= load(g_log_lvl);
    if (emit) {
        ssize_t wr = write(STDERR_FILENO, buf, strlen(buf));
        (void)wr;
    }
    const char *text = buf;
    if (color != nullptr) {
        buf[strlen(buf) - kResetLen] = '\0';
        // A colour is always five characters; a shorter one would leave nothing to skip.
        text = strlen(buf) >= kColorLen ? buf + kColorLen : buf + strlen(buf);
    }
    if (load(g_store_type) != LOG_STORE_CONSOLE && emit) log_file_print(level, text);
    free(big);
    return 0;
}

extern "C" uint8_t log_init(const char *name, const char *directory, int32_t store_type, uint8_t level,
                            int32_t mode, int32_t total_size_mb, int32_t single_size_mb) {
    if (name == nullptr || directory == nullptr || directory[0] == '\0') {
        port_trace_puts("log init error: name and directory should not be NULL");
        return 255;
    }
    if (mode > 2 || mode < 0 || store_type > 1 || store_type < 0 ||
        (store_type == 1 && total_size_mb < single_size_mb)) {
        port_trace_puts("log init error: param is invalid.");
        return 254;
    }
    store(g_log_lvl, level);
    store(g_store_type, store_type);
    store(g_out_mode, mode);

    constexpr size_t kPathMax = 4095;
    std::string path(directory, strnlen(directory, kPathMax));
    if (path.back() != '/') path += '/';
    path += name;
    if (path.size() > kPathMax) path.resize(kPathMax);

    if (path[0] == '.') {
        char exe[kPathMax + 1];
        ssize_t got = readlink("/proc/self/exe", exe, kPathMax);
        if (got > 0) {
            exe[got] = '\0';
            char *slash = strrchr(exe, '/');
            if (slash != nullptr) *slash = '\0';
            // "./x" becomes "<exe dir>/x"; any other leading dot ("../x", ".x")
            // is kept whole, so it still names the directory it means.
            std::string rest = path.compare(0, 2, "./") == 0 ? path.substr(2) : path;
            path = std::string(exe) + "/" + rest;
            if (path.size() > kPathMax) path.resize(kPathMax);
        }
    }

    uint8_t ret = 0;
    if (store_type != LOG_STORE_CONSOLE) ret = log_file_init(path.c_str(), total_size_mb, single_size_mb);
    port_trace("log init: module: %s, type: %d, level: %d\n", name, static_cast<int>(store_type),
               static_cast<int>(load(g_log_lvl)));
    return ret;
}

extern "C" void log_set_level(uint8_t level) {
    store(g_log_lvl, level);
}

extern "C" void log_destroy(void) {
    // Later lines still reach the console but no longer the (closed) files.
    if (load(g_store_type) != LOG_STORE_CONSOLE) log_file_destroy();
    store(g_store_type, static_cast<int32_t>(LOG_STORE_CONSOLE));
    port_trace_puts("log destroy done.");
}

extern "C" int32_t pelora_state_logcb(int32_t code, const char *message) {
    const char *text = message != nullptr ? message : "";
    // The layers' lines carry their own line end ("\r\n"); the format's
    // newline only ends a line that has none, so no blank line follows each.
    size_t len = strlen(text);
    bool ended = len > 0 && text[len - 1] == '\n';
    // Payload hex dumps are bulk detail: DEBUG, so that INFO keeps the events.
    uint8_t level = code == VURO_STATE_MQTT_LOG_HEXDUMP ? LOG_LEVEL_DEBUG : LOG_LEVEL_INFO;
    log_print(level, LOG_COLOR_GREEN, __FILE__, __func__, __LINE__,
              ended ? "pelora log info code: %d,message: %s" : "pelora log info code: %d,message: %s\n",
              static_cast<int>(code), text);
    return 0;
}

std::string log_escape(const char *text, size_t len) {
    if (text == nullptr) return "(null)";
    std::string out;
    // Stops at a zero byte, as "%.*s" would, and once past what one line can
    // hold: the rest would be cut from the line anyway.
    for (size_t i = 0; i < len && text[i] != '\0' && out.size() <= LOG_LINE_MAX; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string log_escape(const char *text) {
    return log_escape(text, SIZE_MAX);
}

namespace {
std::string hex_of(const unsigned char *sum, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += kHex[sum[i] >> 4];
        out += kHex[sum[i] & 0xF];
    }
    return out;
}
}  // namespace

LogDigestStream::LogDigestStream() : ctx_(new mbedtls_sha256_context), ok_(true) {
    mbedtls_sha256_init(static_cast<mbedtls_sha256_context *>(ctx_));
    ok_ = mbedtls_sha256_starts_ret(static_cast<mbedtls_sha256_context *>(ctx_), 0) == 0;
}

LogDigestStream::~LogDigestStream() {
    mbedtls_sha256_free(static_cast<mbedtls_sha256_context *>(ctx_));
    delete static_cast<mbedtls_sha256_context *>(ctx_);
}

void LogDigestStream::update(const void *data, size_t len) {
    ok_ = ok_ && mbedtls_sha256_update_ret(static_cast<mbedtls_sha256_context *>(ctx_),
                                           static_cast<const unsigned char *>(data), len) == 0;
}

std::string LogDigestStream::hex() {
    unsigned char sum[32];
    if (!ok_ || mbedtls_sha256_finish_ret(static_cast<mbedtls_sha256_context *>(ctx_), sum) != 0) return "?";
    return hex_of(sum, sizeof(sum));
}

std::string log_digest(const void *data, size_t len) {
    unsigned char sum[32];
    if (mbedtls_sha256_ret(static_cast<const unsigned char *>(data), len, sum, 0) != 0) return "?";
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : sum) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}
