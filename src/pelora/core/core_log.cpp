// SPDX-License-Identifier: Apache-2.0
// Core log: one bounded line per call, built in a buffer of its own (so any
// thread may log) and handed to the application's state-log hook.
#include "core_log.h"

#include <atomic>
#include <cstring>

#include "core_string.h"

namespace {

// Read without locks from every logging thread; atomics keep that well defined.
std::atomic<vuro_state_logcb_t> g_logcb{nullptr};

// Process-wide settings; the two flags keep their initial values.
const uint8_t g_show_time = 1;
const uint8_t g_show_date = 0;
// Reference-time bookkeeping: concurrent readers may see the elapsed time
// advance in steps, which is acceptable for log time stamps.
std::atomic<uint64_t> g_reference_ms{0};
// Device clock at the previous reading; the difference to the next reading is added to
// g_elapsed_ms.
std::atomic<uint64_t> g_last_ms{0};
std::atomic<uint64_t> g_elapsed_ms{0};

// One line under construction: at most CORE_LOG_MAXLEN characters, then room
// for "\r\n" and the terminator.
struct LogLine {
    // The three extra bytes let finish() put "\r\n" and the terminator behind a line that fills
    // the whole cap.
    char buf[CORE_LOG_MAXLEN + 3];
    uint32_t len = 0;

    LogLine() { std::memset(buf, 0, sizeof(buf)); }
    bool full() const { return len >= CORE_LOG_MAXLEN; }
    void append(const char *text, uint32_t n) {
        if (text == nullptr) {
            return;
        }
        // Cannot wrap below zero: each append is cut to the room left, so len stays at or under
        // CORE_LOG_MAXLEN.
        uint32_t room = CORE_LOG_MAXLEN - len;
        if (n > room) {
            n = room;
        }
        std::memcpy(buf + len, text, n);
        len += n;
    }
    void append(const char *text) {
        if (text != nullptr) {
            append(text, static_cast<uint32_t>(std::strlen(text)));
        }
    }
    void append(char c) { append(&c, 1); }
    // Control characters become "\xNN" before the hook sees the line, whatever
    // path built it, so a text from the network cannot end the line early,
    // forge another or drive a terminal; the line end the message closes with
    // stays. The escaped line keeps the cap (and is then cut like a long one).
    void escape_controls() {
        auto is_control = [](char c) {
            // Through unsigned char, bytes from 0x80 up (UTF-8 text, for instance) do not turn
            // negative and pass unchanged.
            unsigned char u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7F;
        };
        uint32_t end = len;
        // Leaves the whole closing run of CR and LF out of the range to escape: "abc\r\n" gives
        // end = 3, while a line break between other characters stays inside it.
        while (end > 0 && (buf[end - 1] == '\r' || buf[end - 1] == '\n')) {
            end--;
        }
        uint32_t first = 0;
        while (first < end && !is_control(buf[first])) {
            first++;
        }
        // Nothing to escape, the usual case, so the line is kept without a copy.
        if (first == end) {
            return;
        }
        static const char kHex[] = "0123456789abcdef";
        char out[CORE_LOG_MAXLEN];
        uint32_t n = first;
        std::memcpy(out, buf, first);
        // Runs to len rather than end, so the closing line end is copied as well; the test i < end
        // keeps it from being escaped.
        for (uint32_t i = first; i < len; i++) {
            unsigned char c = static_cast<unsigned char>(buf[i]);
            if (i < end && is_control(buf[i])) {
                // An escape is written whole or not at all. With n = 158, four more characters
                // would make 162, so the line stops there instead of ending in half an escape.
                if (n + 4 > CORE_LOG_MAXLEN) {
                    break;
                }
                const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0F]};
                std::memcpy(out + n, esc, 4);
                n += 4;
            } else {
                if (n + 1 > CORE_LOG_MAXLEN) {
                    break;
                }
                out[n++] = static_cast<char>(c);
            }
        }
        std::memcpy(buf, out, n);
        len = n;
    }
    // A full line gets "\r\n" behind it; a shorter one ends where its text ends.
    const char *finish() {
        // Has to come first: escaping can lengthen the line, and the test for a full line must see
        // the final length.
        escape_controls();
        if (full()) {
            buf[CORE_LOG_MAXLEN] = '\r';
            buf[CORE_LOG_MAXLEN + 1] = '\n';
            buf[CORE_LOG_MAXLEN + 2] = '\0';
        } else {
            buf[len] = '\0';
        }
        return buf;
    }
};

void _append_code_tag(LogLine &line, int32_t code) {
    // Codes are negative, so the tag shows the magnitude's low 16 bits: -0x0101 becomes "[QX-0101]
    // ".
    uint16_t value = static_cast<uint16_t>(-code);
    uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
    char digits[4];
    core_hex2str(bytes, 2, digits, 0);
    line.append("[QX-");
    // core_hex2str writes no terminator, hence the explicit length.
    line.append(digits, 4);
    line.append("] ");
}

void _append_prefix(LogLine &line, const vuro_sysdep_portfile_t *sysdep, int32_t code) {
    if (sysdep == nullptr) {
        return;  // no table, no prefix: the line is the text alone
    }
    uint64_t now = core_log_get_timestamp(sysdep);
    if (g_show_date == 1) {
        core_date_t date;
        core_utc2date(now, 8, &date);
        // Ten digits are the most a 32-bit value needs; the eleventh byte is for the terminator,
        // which core_uint2str does not write.
        char fields[6][11];
        const uint32_t values[6] = {date.year, date.mon, date.day, date.hour, date.min, date.sec};
        const char *args[6];
        for (int i = 0; i < 6; i++) {
            uint8_t n = 0;
            core_uint2str(values[i], fields[i], &n);
            fields[i][n] = '\0';
            args[i] = fields[i];
        }
        char *text = nullptr;
        if (core_sprintf(sysdep, &text, "%s/%s/%s %s:%s:%s", args, 6, "LOG") == 0) {
            line.append('[');
            line.append(text);
            line.append(']');
            sysdep->core_sysdep_free(text);
        }
    }
    if (g_show_time == 1) {
        char digits[21];
        uint8_t n = 0;
        core_uint642str(now, digits, &n);
        line.append('[');
        // Milliseconds are shown as seconds with a fraction: 1700000000123 prints as
        // "[1700000000.123]". With three digits or fewer there is no seconds part, so a clock of 0
        // prints as "[0]".
        if (n > 3) {
            line.append(digits, n - 3u);
            line.append('.');
            line.append(digits + n - 3, 3);
        } else {
            line.append(digits, n);
        }
        line.append(']');
    }
    _append_code_tag(line, code);
}

void _format_line(const vuro_sysdep_portfile_t *sysdep, int32_t code, const char *fmt,
                  const void *const *params, int count) {
    // The hook is read once and the same pointer is called at the end, so clearing it from another
    // thread meanwhile cannot lead to a null call.
    vuro_state_logcb_t logcb = g_logcb.load(std::memory_order_relaxed);
    if (logcb == nullptr || fmt == nullptr) {
        return;
    }
    LogLine line;
    _append_prefix(line, sysdep, code);
    int next = 0;
    for (const char *p = fmt; *p != '\0' && !line.full(); p++) {
        // Once the parameters are used up, a further '%' is ordinary text.
        if (*p != '%' || next >= count) {
            line.append(*p);
            continue;
        }
        const void *arg = params[next];
        if (p[1] == 's') {
            // A null text adds nothing but still uses up its parameter, so the later conversions
            // stay matched to theirs.
            line.append(static_cast<const char *>(arg));
            next++;
            p++;
        } else if (p[1] == 'd') {
            char digits[11];
            uint8_t n = 0;
            // Read as unsigned, so a pointer to an int32_t of -1 prints 4294967295.
            uint32_t value = (arg != nullptr) ? *static_cast<const uint32_t *>(arg) : 0;
            core_uint2str(value, digits, &n);
            line.append(digits, n);
            next++;
            p++;
        } else if (p[1] == 'x') {
            // The longest result is "-0x80000000", 11 characters.
            char digits[16];
            uint8_t n = 0;
            int32_t value = (arg != nullptr) ? *static_cast<const int32_t *>(arg) : 0;
            core_int2hexstr(value, digits, &n);
            line.append(digits, n);
            next++;
            p++;
        } else if (p[1] == '.' && p[2] == '*' && p[3] == 's' && next + 1 < count) {
            // This form takes two parameters, the length and then the text; with only one left the
            // branch is not entered and the '%' is copied. The character tests run left to right
            // and stop at the first mismatch, so a format ending in "%." is not read past its
            // terminator.
            uint32_t n = (arg != nullptr) ? *static_cast<const uint32_t *>(arg) : 0;
            const char *text = static_cast<const char *>(params[next + 1]);
            if (text != nullptr) {
                // The text needs no terminator, but it must hold n readable bytes, or as many as
                // the line still has room for.
                line.append(text, n);
            }
            next += 2;
            // Together with the loop's own step this passes the four characters of "%.*s".
            p += 3;
        } else {
            // Only the '%' is written and no parameter is used: "%u" comes out as "%u", and its
            // parameter goes to the next known conversion.
            line.append('%');
        }
    }
    // The line lives in this stack frame, so a hook that wants to keep the text must copy it
    // before returning.
    logcb(code, line.finish());
}

}  // namespace

extern "C" {

int32_t vuro_state_set_logcb(vuro_state_logcb_t logcb) {
    g_logcb.store(logcb, std::memory_order_relaxed);
    return VURO_STATE_SUCCESS;
}

void core_log(const vuro_sysdep_portfile_t *sysdep, int32_t code, const char *data) {
    vuro_state_logcb_t logcb = g_logcb.load(std::memory_order_relaxed);
    if (logcb == nullptr || data == nullptr) {
        return;
    }
    LogLine line;
    _append_prefix(line, sysdep, code);
    line.append(data);
    logcb(code, line.finish());
}

void core_log1(const vuro_sysdep_portfile_t *sysdep, int32_t code, const char *fmt, const void *param1) {
    const void *params[1] = {param1};
    _format_line(sysdep, code, fmt, params, 1);
}

void core_log2(const vuro_sysdep_portfile_t *sysdep, int32_t code, const char *fmt, const void *param1,
               const void *param2) {
    const void *params[2] = {param1, param2};
    _format_line(sysdep, code, fmt, params, 2);
}

void core_log3(const vuro_sysdep_portfile_t *sysdep, int32_t code, const char *fmt, const void *param1,
               const void *param2, const void *param3) {
    const void *params[3] = {param1, param2, param3};
    _format_line(sysdep, code, fmt, params, 3);
}

void core_log_hexdump(int32_t code, char prefix, const uint8_t *buffer, uint32_t len) {
    vuro_state_logcb_t logcb = g_logcb.load(std::memory_order_relaxed);
    if (logcb == nullptr || len == 0 || buffer == nullptr) {
        return;
    }
    static const char kHex[] = "0123456789ABCDEF";
    char crlf[] = "\r\n";
    logcb(code, crlf);
    for (uint32_t row = 0; row < len; row += 16) {
        LogLine line;
        _append_code_tag(line, code);
        // Fixed columns: prefix at 0, hex digits from 2 to 49, '|' at 51, printable text from 53
        // to 68, and "\r\n" at 69 and 70. The blanks filled in first keep a short last row
        // aligned.
        char cols[72];
        std::memset(cols, ' ', 71);
        cols[71] = '\0';
        cols[0] = prefix;
        uint32_t n = (len - row < 16) ? len - row : 16;
        for (uint32_t i = 0; i < n; i++) {
            uint8_t b = buffer[row + i];
            // Three columns per byte, with one more blank after the eighth: byte 7 starts at 23,
            // byte 8 at 27 and byte 15 at 48.
            uint32_t col = 2 + i * 3 + (i >= 8 ? 1 : 0);
            cols[col] = kHex[b >> 4];
            cols[col + 1] = kHex[b & 0x0F];
            cols[53 + i] = (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
        }
        cols[51] = '|';
        cols[52] = ' ';
        cols[69] = '\r';
        cols[70] = '\n';
        // The tag's 10 characters and these 71 stay below the cap, so the row is not cut and keeps
        // its own line end.
        line.append(cols, 71);
        logcb(code, line.finish());
    }
    logcb(code, crlf);
}

uint64_t core_log_get_timestamp(const vuro_sysdep_portfile_t *sysdep) {
    if (sysdep == nullptr || sysdep->core_sysdep_time == nullptr) {
        return 0;
    }
    uint64_t now = sysdep->core_sysdep_time();
    uint64_t reference = g_reference_ms.load(std::memory_order_relaxed);
    // A reference of 0 means none was set. A device clock that has reached the reference is used
    // directly.
    if (reference == 0 || now >= reference) {
        return now;
    }
    // The device clock is behind the cloud's: advance from the reference time.
    uint64_t last = g_last_ms.load(std::memory_order_relaxed);
    // Adds the clock's progress since the last reading; if the clock went backwards, its new value
    // counts as the progress. With reference 1000000 set at device time 500, a reading of 700
    // gives 1000200, and a restart followed by a reading of 50 gives 1000250.
    uint64_t elapsed = g_elapsed_ms.load(std::memory_order_relaxed) + ((now >= last) ? (now - last) : now);
    g_elapsed_ms.store(elapsed, std::memory_order_relaxed);
    g_last_ms.store(now, std::memory_order_relaxed);
    return reference + elapsed;
}

void core_log_set_timestamp(const vuro_sysdep_portfile_t *sysdep, uint64_t timestamp) {
    // Passing 0 removes the reference, and the log time is the device clock again.
    g_reference_ms.store(timestamp, std::memory_order_relaxed);
    g_elapsed_ms.store(0, std::memory_order_relaxed);
    // Elapsed time counts from the device clock at this moment. Without a clock the base is 0, so
    // the first later reading counts in full.
    g_last_ms.store(
        (sysdep != nullptr && sysdep->core_sysdep_time != nullptr) ? sysdep->core_sysdep_time() : 0,
        std::memory_order_relaxed);
}

}  // extern "C"
