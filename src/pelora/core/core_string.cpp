// SPDX-License-Identifier: Apache-2.0
#include "core_string.h"

#include <cstring>

namespace {

const char kUpperHex[] = "0123456789ABCDEF";
const char kLowerHex[] = "0123456789abcdef";

// Accepts digits only, with no sign or blanks. The output is written after the last digit has
// passed, so "12a" fails and leaves it as it was; an empty input succeeds with 0.
template <typename T>
int32_t _parse_decimal(const char *input, uint32_t input_len, T *output) {
    if (input == nullptr && input_len > 0) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    if (output == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    T value = 0;
    for (uint32_t i = 0; i < input_len; i++) {
        if (input[i] < '0' || input[i] > '9') {
            return VURO_STATE_USER_INPUT_OUT_RANGE;
        }
        value = static_cast<T>(value * 10u + static_cast<T>(input[i] - '0'));
    }
    *output = value;
    return VURO_STATE_SUCCESS;
}

// Writes "-" when negative, then prefix, then the digits of magnitude in base
// 10 or 16 (lower case), most significant first; the count goes to
// output_len when given.
int32_t _write_number(bool negative, uint64_t magnitude, const char *prefix, uint32_t base, char *output,
                      uint8_t *output_len) {
    if (output == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    // Counts what is written to output. No terminator is added, so callers rely on this count or
    // terminate the text themselves.
    uint8_t n = 0;
    if (negative) {
        output[n++] = '-';
    }
    for (; *prefix != '\0'; ++prefix) {
        output[n++] = *prefix;
    }
    // Large enough for the longest case, the 20 decimal digits of 18446744073709551615.
    char tmp[20];
    uint8_t digits = 0;
    // The body runs at least once, so that 0 yields the digit "0" rather than an empty text.
    do {
        tmp[digits++] = kLowerHex[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    // Division delivers the lowest digit first: 305 is collected as 5, 0, 3 and turned round here.
    for (uint8_t i = 0; i < digits; i++) {
        output[n++] = tmp[digits - 1 - i];
    }
    if (output_len != nullptr) {
        *output_len = n;
    }
    return VURO_STATE_SUCCESS;
}

uint64_t _magnitude(int32_t value) {
    // Widened before negating, because the magnitude of the smallest int32_t, 2147483648, does not
    // fit in 32 signed bits.
    return static_cast<uint64_t>(value < 0 ? -static_cast<int64_t>(value) : static_cast<int64_t>(value));
}

int _hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;  // not a hex digit: no caller passes one
}

}  // namespace

extern "C" {

int32_t core_str2uint(const char *input, uint32_t input_len, uint32_t *output) {
    return _parse_decimal(input, input_len, output);
}

int32_t core_str2uint64(const char *input, uint32_t input_len, uint64_t *output) {
    return _parse_decimal(input, input_len, output);
}

int32_t core_uint2str(uint32_t input, char *output, uint8_t *output_len) {
    return _write_number(false, input, "", 10, output, output_len);
}

int32_t core_uint642str(uint64_t input, char *output, uint8_t *output_len) {
    return _write_number(false, input, "", 10, output, output_len);
}

int32_t core_int2str(int32_t input, char *output, uint8_t *output_len) {
    return _write_number(input < 0, _magnitude(input), "", 10, output, output_len);
}

int32_t core_int2hexstr(int32_t input, char *output, uint8_t *output_len) {
    // Sign and magnitude, not the two's complement pattern: -257 gives "-0x101".
    return _write_number(input < 0, _magnitude(input), "0x", 16, output, output_len);
}

int32_t core_hex2str(const uint8_t *input, int32_t input_len, char *output, int32_t lowercase) {
    if (input == nullptr || output == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    const char *digits = (lowercase == 0) ? kUpperHex : kLowerHex;
    for (int32_t i = 0; i < input_len; i++) {
        // Converted to size_t before doubling, so the output index cannot overflow int32_t for a
        // long input. Output takes two characters per byte and no terminator; a zero or negative
        // length writes nothing.
        const size_t at = static_cast<size_t>(i) * 2;
        output[at] = digits[input[i] >> 4];
        output[at + 1] = digits[input[i] & 0x0F];
    }
    return VURO_STATE_SUCCESS;
}

int32_t core_str2hex(const char *input, uint32_t input_len, uint8_t *output) {
    if (input == nullptr || output == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    // An odd length is refused before any byte is written, since digits are consumed in pairs.
    if (input_len % 2 != 0) {
        return VURO_STATE_USER_INPUT_OUT_RANGE;
    }
    for (uint32_t i = 0; i < input_len; i += 2) {
        // The first digit is the high half: "1F" gives 1 * 16 + 15 = 31. Lower-case digits work
        // the same way.
        output[i / 2] = static_cast<uint8_t>((_hex_value(input[i]) << 4) | _hex_value(input[i + 1]));
    }
    return VURO_STATE_SUCCESS;
}

int32_t core_strdup(const vuro_sysdep_portfile_t *sysdep, char **dest, const char *src,
                    const char *module_name) {
    if (sysdep == nullptr || dest == nullptr || src == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    // The old text is released first, so *dest must be null or come from this table's allocator,
    // and src must not point into it. If the allocation then fails, *dest stays null.
    if (*dest != nullptr) {
        sysdep->core_sysdep_free(*dest);
        *dest = nullptr;
    }
    size_t len = std::strlen(src);
    char *copy = static_cast<char *>(sysdep->core_sysdep_malloc(static_cast<uint32_t>(len + 1), module_name));
    if (copy == nullptr) {
        return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    }
    std::memcpy(copy, src, len + 1);
    *dest = copy;
    return VURO_STATE_SUCCESS;
}

int32_t core_sprintf(const vuro_sysdep_portfile_t *sysdep, char **dest, const char *fmt,
                     const char *const src[], uint8_t count, const char *module_name) {
    // Unlike core_strdup, this does not look at or free an old *dest: the caller must release it
    // beforehand. On any error *dest keeps the value it had.
    if (sysdep == nullptr || dest == nullptr || fmt == nullptr || (src == nullptr && count > 0)) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    size_t fmt_len = std::strlen(fmt);
    // Size from the substitutions actually present, so that a template holding
    // more or fewer "%s" than arguments can never overrun the buffer.
    size_t total = 0;
    uint8_t used = 0;
    for (size_t i = 0; i < fmt_len; i++) {
        // Counts what the second pass will write. "%s&%s" with "dev" and "pk" makes 3 + 1 + 2 = 6,
        // and 7 bytes are allocated.
        if (fmt[i] == '%' && i + 1 < fmt_len && fmt[i + 1] == 's') {
            if (used < count) {
                total += (src[used] != nullptr) ? std::strlen(src[used]) : 0;
                used++;
            } else {
                total += 2;  // surplus "%s" stays as it stands
            }
            i++;
        } else {
            total++;
        }
    }

    char *out =
        static_cast<char *>(sysdep->core_sysdep_malloc(static_cast<uint32_t>(total + 1), module_name));
    if (out == nullptr) {
        return VURO_STATE_SYS_DEPEND_MALLOC_FAILED;
    }
    // The zero fill provides the terminator, as the copying below writes exactly total characters.
    std::memset(out, 0, total + 1);
    size_t pos = 0;
    uint8_t arg = 0;
    for (size_t i = 0; i < fmt_len; i++) {
        // Must make the same choices as the sizing pass, or the text would not fit its buffer. A
        // surplus "%s" fails the arg test and is copied as two single characters, matching the 2
        // counted for it; a null argument adds nothing in either pass.
        if (fmt[i] == '%' && i + 1 < fmt_len && fmt[i + 1] == 's' && arg < count) {
            const char *text = src[arg++];
            if (text != nullptr) {
                size_t len = std::strlen(text);
                std::memcpy(out + pos, text, len);
                pos += len;
            }
            i++;
        } else {
            out[pos++] = fmt[i];
        }
    }
    *dest = out;
    return VURO_STATE_SUCCESS;
}

int32_t core_json_value(const char *input, uint32_t input_len, const char *key, uint32_t key_len,
                        const char **value, uint32_t *value_len) {
    if (input == nullptr || key == nullptr || value == nullptr || value_len == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    // The bound keeps the character behind the key, where the closing quote is expected, inside
    // the input, which needs no terminator.
    for (uint32_t p = 0; p < input_len && p + key_len < input_len; p++) {
        // The key must stand between quotes, so "id" does not match inside "uid". In {"id":7} it
        // matches at p = 2, the colon is at 5 and the value starts at 6. Nesting is not tracked: a
        // key in an inner object counts if it comes first.
        if (p == 0 || input[p - 1] != '"' || input[p + key_len] != '"' ||
            std::memcmp(input + p, key, key_len) != 0) {
            continue;
        }
        // First occurrence decides: a mismatch here fails without searching on.
        uint32_t colon = p + key_len + 1;
        uint32_t v = colon + 1;
        // No blanks are skipped, so the input has to be compact JSON with the colon right behind
        // the key and the value right behind the colon.
        if (colon >= input_len || input[colon] != ':' || v >= input_len) {
            return VURO_STATE_USER_INPUT_JSON_VALUE_NOT_FOUND;
        }
        char first = input[v];
        if (first == '"') {
            // A string value is returned without its quotes, as a pointer into input that is valid
            // only as long as input is; "" gives length 0.
            for (uint32_t e = v + 1; e < input_len; e++) {
                if (input[e] == '"') {
                    *value = input + v + 1;
                    *value_len = e - v - 1;
                    return VURO_STATE_SUCCESS;
                }
            }
            return VURO_STATE_USER_INPUT_JSON_VALUE_NOT_FOUND;
        }
        if (first == '{' || first == '[') {
            char close = (first == '{') ? '}' : ']';
            // Counts only brackets of the opening kind, and the value includes both ends: for
            // [1,[2]] the depth goes 1, 2, 1, 0 and the length is 7.
            uint32_t depth = 0;
            for (uint32_t e = v; e < input_len; e++) {
                if (input[e] == first) {
                    depth++;
                } else if (input[e] == close) {
                    depth--;
                    if (depth == 0) {
                        *value = input + v;
                        *value_len = e - v + 1;
                        return VURO_STATE_SUCCESS;
                    }
                }
            }
            return VURO_STATE_USER_INPUT_JSON_VALUE_NOT_FOUND;
        }
        // Numbers, true, false and null run up to the next ',', '}' or ']', which is not included.
        // A value that reaches the end of the input without one is reported as not found.
        for (uint32_t e = v; e < input_len; e++) {
            if (input[e] == ',' || input[e] == '}' || input[e] == ']') {
                *value = input + v;
                *value_len = e - v;
                return VURO_STATE_SUCCESS;
            }
        }
        return VURO_STATE_USER_INPUT_JSON_VALUE_NOT_FOUND;
    }
    return VURO_STATE_USER_INPUT_JSON_VALUE_NOT_FOUND;
}

int32_t core_utc2date(uint64_t input_ms, int8_t zone, core_date_t *output) {
    if (output == nullptr) {
        return VURO_STATE_USER_INPUT_NULL_POINTER;
    }
    static const uint32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    output->msec = static_cast<uint32_t>(input_ms % 1000);
    // The zone is in whole hours. The sum is signed because a negative zone can move an early time
    // before 1970; such a time is clamped to 1970-01-01 00:00:00 on the next line.
    int64_t shifted = static_cast<int64_t>(input_ms / 1000) + 3600 * static_cast<int64_t>(zone);
    uint64_t s = shifted < 0 ? 0 : static_cast<uint64_t>(shifted);
    uint32_t day_secs = static_cast<uint32_t>(s % 86400);
    output->hour = day_secs / 3600;
    output->min = (day_secs % 3600) / 60;
    output->sec = day_secs % 60;
    uint64_t days = s / 86400;

    auto is_leap = [](uint32_t y) { return (y % 400 == 0) || (y % 4 == 0 && y % 100 != 0); };
    uint32_t year = 1970;
    // Takes off whole years until the rest lies within one: 365 days leave 0 in 1971. Afterwards
    // days is the zero-based day of that year.
    for (;;) {
        uint32_t len = is_leap(year) ? 366 : 365;
        if (days < len) break;
        days -= len;
        year++;
    }
    uint32_t mon = 0;
    // Stops at December without testing it, since what the year loop left must fit there. With 59
    // days left in a leap year, January takes 31 and the remaining 28 is below 29, giving 29
    // February; in an ordinary year it becomes 1 March.
    for (; mon < 11; mon++) {
        uint32_t len = kMonthDays[mon] + ((mon == 1 && is_leap(year)) ? 1 : 0);
        if (days < len) break;
        days -= len;
    }
    output->year = year;
    // Both counts are zero-based up to here, while the output starts at 1.
    output->mon = mon + 1;
    output->day = static_cast<uint32_t>(days) + 1;
    return VURO_STATE_SUCCESS;
}

}  // extern "C"
