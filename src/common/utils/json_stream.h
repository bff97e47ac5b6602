/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Reading large JSON documents (sync orders, group store files) without
 * building them in memory: one streaming pass validates the whole text and
 * reports where the members of the root object and the elements of chosen
 * arrays lie in it; each element is then read back on its own and parsed with
 * cJSON as the small document it is.
 *
 * The pass accepts exactly the texts cJSON_Parse accepts (whitespace of any
 * byte up to 0x20, raw control characters inside strings, numbers as strtod
 * reads them, a byte-order mark, anything after the root value, the end at a
 * zero byte, at most CJSON_NESTING_LIMIT nested containers), so that whether
 * a document is refused does not depend on which reader looked at it.
 */
#ifndef JSON_STREAM_H
#define JSON_STREAM_H

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace json_stream {

/* Random-access bytes: a file (by descriptor, not owned) or a text in memory. */
class Source {
   public:
    static Source file(int fd, uint64_t size);
    static Source text(std::string text);
    uint64_t size() const { return size_; }
    /* len bytes at off into out (fewer at the end); false on a read error. */
    bool read(uint64_t off, size_t len, std::string &out) const;

   private:
    int fd_ = -1;
    std::shared_ptr<const std::string> text_;
    uint64_t size_ = 0;
};

/* Where a value lies: its text, possibly preceded by the separators (white
 * space, ',' or ':') that came before it. */
struct Span {
    uint64_t off = 0;
    uint32_t len = 0;
};

enum class Kind : uint8_t { kNone, kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

/* A root member looked for by name, found as cJSON_GetObjectItem finds it:
 * the first member whose name (up to a zero character) equals it ignoring
 * ASCII case. */
struct Watch {
    const char *name = nullptr;
    /* Report each element of the member's value when it is an array. */
    bool elements = false;
    /* Keep the member's string value (see value/clean_value). */
    bool capture = false;

    bool found = false;
    Kind kind = Kind::kNone;
    Span value;
    uint64_t children = 0; /* elements or members when a container, else 0 */
    /* With capture: the found member's string value as decoded (zero
     * characters included), and the same of the first member whose name
     * matches and holds no zero character. */
    bool value_is_string = false;
    std::string value_text;
    bool clean_found = false;
    bool clean_is_string = false;
    std::string clean_text;
};

/* What the caller hears while a pass runs; any false stops it as a failure. */
class Listener {
   public:
    virtual ~Listener() = default;
    /* Each member of a root object, in order. */
    virtual bool member(const Span &key, const Span &value, Kind kind) {
        (void)key;
        (void)value;
        (void)kind;
        return true;
    }
    /* Each element of a watched array, in order. */
    virtual bool element(size_t watch, const Span &value) {
        (void)watch;
        (void)value;
        return true;
    }
};

/* Validates the whole document and fills the watches. Returns true when
 * cJSON_Parse would accept the text and every listener call returned true.
 * *failed (when given) tells a false that came from a read error or a
 * listener from one that came from the text. */
bool scan(const Source &src, Watch *watches, size_t watch_count, Listener *listener, Kind *root_kind,
          bool *failed = nullptr);

/* Deleter for the owners below. */
struct CjsonDelete {
    void operator()(cJSON *p) const { cJSON_Delete(p); }
};
using Json = std::unique_ptr<cJSON, CjsonDelete>;

/* Reads a span back and parses it with cJSON: null on a read error, when
 * memory is short, or when the span is not one value. */
Json load(const Source &src, const Span &span);

/* The span's text without the separators in front of it. */
bool load_text(const Source &src, const Span &span, std::string &out);

}  // namespace json_stream

#endif /* JSON_STREAM_H */
