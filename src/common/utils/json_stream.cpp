// SPDX-License-Identifier: Apache-2.0
#include "json_stream.h"

#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rapidjson/error/error.h"
#include "rapidjson/reader.h"

namespace json_stream {

Source Source::file(int fd, uint64_t size) {
    Source s;
    s.fd_ = fd;
    s.size_ = size;
    return s;
}

Source Source::text(std::string text) {
    Source s;
    s.size_ = text.size();
    s.text_ = std::make_shared<const std::string>(std::move(text));
    return s;
}

bool Source::read(uint64_t off, size_t len, std::string &out) const {
    out.clear();
    if (off >= size_) {
        return true;
    }
    if (len > size_ - off) {
        len = static_cast<size_t>(size_ - off);
    }
    if (text_) {
        out.assign(*text_, static_cast<size_t>(off), len);
        return true;
    }
    out.resize(len);
    size_t got = 0;
    while (got < len) {
        ssize_t n = pread(fd_, &out[got], len - got, static_cast<off_t>(off + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return true;
}

namespace {

/* Bytes of the source read into the window at a time. */
constexpr size_t kWindow = size_t{64} * 1024;
/* cJSON reads at most this many characters of a number. */
constexpr size_t kNumberMax = 63;

bool _is_hex(int c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned _hex4(const int *h) {
    unsigned v = 0;
    for (int i = 0; i < 4; i++) {
        int c = h[i];
        v <<= 4;
        v |= static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

// The document's bytes as the validating reader is to see them: where cJSON
// is more lenient than standard JSON, the text is rewritten into a standard
// equivalent (a control character inside a string becomes its escape, any
// byte up to 0x20 between tokens a space, a number as cJSON reads it a "0"
// plus a space); what cJSON refuses becomes something the reader refuses too.
// Values are not taken from this stream (each is parsed by cJSON from the
// document itself), only the structure and the member names. Tell() is the
// document offset just after the last byte taken.
class CompatStream {
   public:
    typedef char Ch;

    explicit CompatStream(const Source &src) : src_(src) {}

    Ch Peek() const {
        if (i_ == n_) {
            fill();
        }
        return i_ < n_ ? out_[i_] : '\0';
    }
    Ch Take() {
        Ch c = Peek();
        if (i_ < n_) {
            tell_ = ends_[i_];
            i_++;
        }
        return c;
    }
    size_t Tell() const { return static_cast<size_t>(tell_); }
    /* Document offset just after the next byte, before it is taken. */
    uint64_t peek_end() const {
        Peek();
        return i_ < n_ ? ends_[i_] : tell_;
    }
    uint64_t tell64() const { return tell_; }
    bool io_error() const { return io_error_; }

    Ch *PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    size_t PutEnd(Ch *) { return 0; }

   private:
    // Byte at document offset p, or -1 at the end (a zero byte ends it too).
    int at(uint64_t p) const {
        if (p < win_off_ || p >= win_off_ + win_.size()) {
            if (!src_.read(p, kWindow, win_)) {
                io_error_ = true;
                win_.clear();
            }
            win_off_ = p;
        }
        if (p - win_off_ >= win_.size()) {
            return -1;
        }
        unsigned char c = static_cast<unsigned char>(win_[static_cast<size_t>(p - win_off_)]);
        return c == 0 ? -1 : c;
    }
    void emit(char c, uint64_t end) const {
        out_[n_] = c;
        ends_[n_] = end;
        n_++;
    }
    // An input cJSON refuses: a byte no JSON value or string may hold here.
    void refuse(uint64_t end) const {
        emit('\\', end);
        emit('x', end);
        emit('#', end);
    }
    void fill() const;
    void fill_string(int c) const;
    void scan_string_to(uint64_t upto) const;
    void emit_content(unsigned char c, uint64_t end) const;
    void fill_number() const;

    const Source &src_;
    mutable std::string win_;
    mutable uint64_t win_off_ = 0;
    mutable uint64_t pos_ = 0; /* next document byte to translate */
    mutable bool in_string_ = false;
    /* Scan phase of the string being read: next byte to scan, and its end
     * (the closing quote; UINT64_MAX when there is none) once known. */
    mutable uint64_t scan_ = 0;
    mutable bool end_known_ = false;
    mutable uint64_t end_ = 0;
    mutable bool io_error_ = false;
    mutable char out_[32];
    mutable uint64_t ends_[32];
    mutable size_t n_ = 0, i_ = 0;
    uint64_t tell_ = 0;
};

void CompatStream::fill() const {
    n_ = 0;
    i_ = 0;
    int c = at(pos_);
    if (c < 0) {
        return;
    }
    if (pos_ == 0 && c == 0xEF && at(1) == 0xBB && at(2) == 0xBF) {
        pos_ = 3;
        emit(' ', 3);
        return;
    }
    if (in_string_) {
        fill_string(c);
        return;
    }
    if (c == '"') {
        in_string_ = true;
        end_known_ = false;
        scan_ = ++pos_;
        emit('"', pos_);
    } else if (c <= 0x20) {
        pos_++;
        emit(c == '\t' || c == '\n' || c == '\r' ? static_cast<char>(c) : ' ', pos_);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
        fill_number();
    } else {
        emit(static_cast<char>(c), ++pos_);
    }
}

// Scan phase of a cJSON string: the closing quote is the first '"' not taken
// by a backslash pairing from the opening quote on. Advances the scan until it
// is past `upto` or the end is found.
void CompatStream::scan_string_to(uint64_t upto) const {
    while (!end_known_ && scan_ <= upto) {
        const int c = at(scan_);
        if (c < 0) {
            end_known_ = true; /* no closing quote: the string is refused */
            end_ = UINT64_MAX;
            return;
        }
        if (c == '"') {
            end_known_ = true;
            end_ = scan_;
            return;
        }
        if (c == '\\') {
            if (at(scan_ + 1) < 0) {
                end_known_ = true;
                end_ = UINT64_MAX;
                return;
            }
            scan_ += 2;
        } else {
            scan_ += 1;
        }
    }
}

// One byte of decoded string content, written so that the reader decodes it
// back to the same byte.
void CompatStream::emit_content(unsigned char c, uint64_t end) const {
    static const char kHex[] = "0123456789abcdef";
    if (c < 0x20) {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        for (char e : esc) {
            emit(e, end);
        }
    } else if (c == '"' || c == '\\') {
        emit('\\', end);
        emit(static_cast<char>(c), end);
    } else {
        emit(static_cast<char>(c), end);
    }
}

// A string is decoded as cJSON decodes it (its own leniency included: a "\u"
// escape whose four characters are not all hexadecimal reads as a zero
// character) and handed on as a standard string of the same bytes.
void CompatStream::fill_string(int) const {
    scan_string_to(pos_);
    if (end_known_ && end_ == UINT64_MAX) {
        refuse(++pos_);
        in_string_ = false;
        return;
    }
    if (end_known_ && pos_ >= end_) {
        in_string_ = false;
        pos_ = end_ + 1;
        emit('"', pos_);
        return;
    }
    const int c = at(pos_);
    if (c != '\\') {
        pos_++;
        emit_content(static_cast<unsigned char>(c), pos_);
        return;
    }
    const int e = at(pos_ + 1);
    static const char kSimple[] = "bfnrt\"\\/";
    static const char kValue[] = "\b\f\n\r\t\"\\/";
    const char *k = e > 0 ? strchr(kSimple, e) : nullptr;
    if (k != nullptr) {
        pos_ += 2;
        emit_content(static_cast<unsigned char>(kValue[k - kSimple]), pos_);
        return;
    }
    if (e != 'u') {
        refuse(++pos_);
        in_string_ = false;
        return;
    }
    auto inside = [this](uint64_t upto) {
        scan_string_to(upto);
        return !end_known_ || (end_ != UINT64_MAX && upto <= end_);
    };
    auto hex4 = [this](uint64_t at_pos) {
        int h[4];
        for (int i = 0; i < 4; i++) {
            h[i] = at(at_pos + static_cast<uint64_t>(i));
            if (!_is_hex(h[i])) {
                return 0u;
            }
        }
        return _hex4(h);
    };
    if (!inside(pos_ + 6)) {
        refuse(++pos_);
        in_string_ = false;
        return;
    }
    unsigned code = hex4(pos_ + 2);
    uint64_t len = 6;
    if (code >= 0xDC00 && code <= 0xDFFF) {
        refuse(++pos_);
        in_string_ = false;
        return;
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
        const unsigned low =
            inside(pos_ + 12) && at(pos_ + 6) == '\\' && at(pos_ + 7) == 'u' ? hex4(pos_ + 8) : 0;
        if (low < 0xDC00 || low > 0xDFFF) {
            refuse(++pos_);
            in_string_ = false;
            return;
        }
        code = 0x10000 + (((code & 0x3FF) << 10) | (low & 0x3FF));
        len = 12;
    }
    pos_ += len;
    unsigned char u[4];
    size_t n;
    if (code < 0x80) {
        u[0] = static_cast<unsigned char>(code);
        n = 1;
    } else if (code < 0x800) {
        u[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
        u[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        n = 2;
    } else if (code < 0x10000) {
        u[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
        u[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        u[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        n = 3;
    } else {
        u[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
        u[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
        u[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        u[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        n = 4;
    }
    for (size_t i = 0; i < n; i++) {
        emit_content(u[i], pos_);
    }
}

void CompatStream::fill_number() const {
    char text[kNumberMax + 1];
    const char point = localeconv()->decimal_point[0];
    size_t n = 0;
    for (; n < kNumberMax; n++) {
        int c = at(pos_ + n);
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E') {
            text[n] = static_cast<char>(c);
        } else if (c == '.') {
            text[n] = point;
        } else {
            break;
        }
    }
    text[n] = '\0';
    char *after = nullptr;
    (void)strtod(text, &after);
    const size_t used = static_cast<size_t>(after - text);
    if (used == 0) {
        refuse(++pos_);
        return;
    }
    pos_ += used;
    emit('0', pos_);
    /* Whatever follows the number is read on its own, as cJSON reads it. */
    emit(' ', pos_);
}

bool _name_matches(const char *key, size_t len, const char *name) {
    /* Up to the first zero character, as a cJSON string ends there. */
    size_t i = 0;
    for (; i < len && key[i] != '\0'; i++) {
        if (name[i] == '\0') {
            return false;
        }
        unsigned char a = static_cast<unsigned char>(key[i]), b = static_cast<unsigned char>(name[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
        if (a != b) {
            return false;
        }
    }
    return name[i] == '\0';
}

class Handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
   public:
    Handler(CompatStream &is, Watch *w, size_t nw, Listener *l) : is_(is), w_(w), nw_(nw), l_(l) {}

    Kind root = Kind::kNone;
    bool listener_failed = false;

    bool Null() { return scalar(Kind::kNull, nullptr, 0); }
    bool Bool(bool b) { return scalar(b ? Kind::kTrue : Kind::kFalse, nullptr, 0); }
    bool Int(int) { return scalar(Kind::kNumber, nullptr, 0); }
    bool Uint(unsigned) { return scalar(Kind::kNumber, nullptr, 0); }
    bool Int64(int64_t) { return scalar(Kind::kNumber, nullptr, 0); }
    bool Uint64(uint64_t) { return scalar(Kind::kNumber, nullptr, 0); }
    bool Double(double) { return scalar(Kind::kNumber, nullptr, 0); }
    bool RawNumber(const char *, rapidjson::SizeType, bool) { return scalar(Kind::kNumber, nullptr, 0); }
    bool String(const char *s, rapidjson::SizeType len, bool) { return scalar(Kind::kString, s, len); }

    bool StartObject() { return open(Kind::kObject); }
    bool StartArray() { return open(Kind::kArray); }
    bool EndObject(rapidjson::SizeType n) { return close(n); }
    bool EndArray(rapidjson::SizeType n) { return close(n); }

    bool Key(const char *s, rapidjson::SizeType len, bool) {
        if (depth_ != 1) {
            return true;
        }
        key_ = span(mark_, is_.tell64());
        mark_ = is_.tell64();
        member_watch_ = -1;
        clean_watch_ = -1;
        for (size_t i = 0; i < nw_; i++) {
            if (!_name_matches(s, len, w_[i].name)) {
                continue;
            }
            const bool clean = memchr(s, '\0', len) == nullptr;
            if (!w_[i].found) {
                w_[i].found = true;
                member_watch_ = static_cast<int>(i);
            }
            if (clean && w_[i].capture && !w_[i].clean_found) {
                w_[i].clean_found = true;
                clean_watch_ = static_cast<int>(i);
            }
        }
        return true;
    }

   private:
    bool note(bool ok) {
        listener_failed = listener_failed || !ok;
        return ok;
    }
    static Span span(uint64_t from, uint64_t to) {
        Span s;
        s.off = from;
        s.len = static_cast<uint32_t>(to - from);
        return s;
    }

    // The iterative reader announces a container before it takes its opening
    // bracket, and its end before it takes the closing one: both lie just
    // after the peeked byte. Scalars and names are announced once taken.
    bool open(Kind k) {
        if (++depth_ > CJSON_NESTING_LIMIT) {
            return false;
        }
        if (depth_ == 1) {
            root = k;
            mark_ = is_.peek_end();
        } else if (depth_ == 2) {
            member_kind_ = k;
        }
        if (depth_ == 2 && member_watch_ >= 0) {
            Watch &w = w_[member_watch_];
            if (k == Kind::kArray && w.elements) {
                element_watch_ = member_watch_;
                element_mark_ = is_.peek_end();
            }
        }
        return true;
    }

    bool close(rapidjson::SizeType n) {
        --depth_;
        if (depth_ == 1 && member_watch_ >= 0) {
            w_[member_watch_].children = n;
        }
        if (depth_ == 1) {
            element_watch_ = -1;
        }
        return done(depth_ == 0 ? root : member_kind_, nullptr, 0, is_.peek_end());
    }

    bool scalar(Kind k, const char *s, size_t len) {
        if (depth_ == 0) {
            root = k;
            return true;
        }
        return done(k, s, len, is_.tell64());
    }

    // A value has ended at the current position.
    bool done(Kind k, const char *s, size_t len, uint64_t end) {
        if (depth_ == 2 && element_watch_ >= 0) {
            Span e = span(element_mark_, end);
            element_mark_ = end;
            return l_ == nullptr || note(l_->element(static_cast<size_t>(element_watch_), e));
        }
        if (depth_ != 1 || root != Kind::kObject) {
            return true;
        }
        Span v = span(mark_, end);
        mark_ = end;
        if (member_watch_ >= 0) {
            Watch &w = w_[member_watch_];
            w.kind = k;
            w.value = v;
            if (w.capture && k == Kind::kString) {
                w.value_is_string = true;
                w.value_text.assign(s, len);
            }
        }
        if (clean_watch_ >= 0) {
            Watch &w = w_[clean_watch_];
            if (k == Kind::kString) {
                w.clean_is_string = true;
                w.clean_text.assign(s, len);
            }
        }
        member_watch_ = -1;
        clean_watch_ = -1;
        return l_ == nullptr || note(l_->member(key_, v, k));
    }

    CompatStream &is_;
    Watch *w_;
    size_t nw_;
    Listener *l_;
    int depth_ = 0;
    uint64_t mark_ = 0;
    Span key_;
    int member_watch_ = -1;
    int clean_watch_ = -1;
    int element_watch_ = -1;
    uint64_t element_mark_ = 0;
    /* Kind of the container open at depth 2 (a root member's value). */
    Kind member_kind_ = Kind::kNone;
};

}  // namespace

bool scan(const Source &src, Watch *watches, size_t watch_count, Listener *listener, Kind *root_kind,
          bool *failed) {
    CompatStream is(src);
    Handler h(is, watches, watch_count, listener);
    rapidjson::Reader reader;
    rapidjson::ParseResult r =
        reader.Parse<rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag>(is, h);
    if (root_kind != nullptr) {
        *root_kind = h.root;
    }
    if (failed != nullptr) {
        *failed = is.io_error() || h.listener_failed;
    }
    return !r.IsError() && !is.io_error();
}

bool load_text(const Source &src, const Span &span, std::string &out) {
    if (!src.read(span.off, span.len, out) || out.size() != span.len) {
        return false;
    }
    size_t i = 0;
    while (i < out.size() && (static_cast<unsigned char>(out[i]) <= 0x20 || out[i] == ',' || out[i] == ':')) {
        i++;
    }
    out.erase(0, i);
    return true;
}

Json load(const Source &src, const Span &span) {
    std::string text;
    if (!load_text(src, span, text)) {
        return nullptr;
    }
    return Json(cJSON_ParseWithLength(text.data(), text.size()));
}

}  // namespace json_stream
