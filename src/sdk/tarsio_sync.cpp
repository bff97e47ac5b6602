// SPDX-License-Identifier: Apache-2.0
#include "tarsio_sync.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "download.h"
#include "file_utils.h"
#include "json_data_processor.h"
#include "json_stream.h"
#include "string_utils.h"
#include "sync_checks.h"
#include "tarsio_internal.h"
#include "tarsio_store.h"
#include "tg_log.h"

using json_stream::Json;
using json_stream::Kind;
using json_stream::Source;
using json_stream::Span;
using json_stream::Watch;

namespace {

const size_t kGroupIdMax = 64;    /* characters of "groupId" kept */
const size_t kStorePathMax = 254; /* characters of a store path */
const size_t kFaceIdMax = 63;
const size_t kUserInfoMax = 1023;
/* Order bytes kept for the "download done" line: more than one log line holds. */
const size_t kOrderHead = size_t{16} * 1024;
/* Bytes of store output gathered before one write. */
const size_t kStoreWriteBlock = size_t{64} * 1024;
/* Bytes of the order read at a time to take its digest. */
const size_t kDigestPiece = size_t{256} * 1024;

const uint32_t kPictureMaxDefault = 8u << 20;
const uint32_t kOrderMaxDefault = 1u << 30;
const uint32_t kOrderReserveDefault = 4u << 20;

std::atomic<uint32_t> g_picture_max{0};
std::atomic<uint32_t> g_order_max{0};
std::atomic<uint32_t> g_order_reserve{0};
std::atomic<sync_picture_fetch_t> g_fetch{nullptr};

uint32_t _or_default(uint32_t v, uint32_t d) {
    return v != 0 ? v : d;
}

/* Body lengths are 32-bit signed in the HTTP client. */
int32_t _as_body_limit(uint64_t v) {
    return v > static_cast<uint64_t>(INT32_MAX - 1) ? INT32_MAX - 1 : static_cast<int32_t>(v);
}

void _copy_cut(char *dst, const char *src, size_t max_chars) {
    size_t n = strlen(src);
    if (n > max_chars) {
        n = max_chars;
    }
    memcpy(dst, src, n);
    dst[n] = '\0';
}

/* 100 % says the sync is done: the store saved and uploaded. Until then the
 * progress of the faces stays below it. */
const float kProgressBeforeEnd = 0.99f;

float _progress(int32_t done, int32_t total) {
    const float p = static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
    return p < kProgressBeforeEnd ? p : kProgressBeforeEnd;
}

/* A group id becomes a file name in the data directory: it must name a
 * plain entry there, and one that no other file of the store takes: names
 * with ".bak" are backups to the start-up scan (and "a.bak" would share the
 * backup of "a"), names with the temporary suffix are removed by it. Control
 * characters would end up in file names and split log lines. */
bool _group_id_is_safe(const char *gid, bool has_nul) {
    for (const char *p = gid; *p; p++) {
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) {
            return false;
        }
    }
    return !has_nul && gid[0] != '\0' && strchr(gid, '/') == nullptr && strcmp(gid, ".") != 0 &&
           strcmp(gid, "..") != 0 && strstr(gid, ".bak") == nullptr &&
           strstr(gid, FILE_TMP_SUFFIX) == nullptr;
}

bool _int_value_is_one(cJSON *item) {
    if (cJSON_IsTrue(item)) {
        return true;
    }
    return cJSON_IsNumber(item) && item->valueint == 1;
}

/* A string member of an item as cJSON_GetObjectItem finds it, or null. */
const char *_text_of(cJSON *item, const char *name) {
    cJSON *v = cJSON_GetObjectItem(item, name);
    return cJSON_IsString(v) ? v->valuestring : nullptr;
}

void _free_user_info(ovra_user_info_t *rec) {
    free(rec->pic);
    rec->pic = nullptr;
    if (rec->features != nullptr) {
        for (int32_t i = 0; i < rec->feature_num; i++) {
            free(rec->features[i]);
        }
        free(rec->features);
        rec->features = nullptr;
    }
}

/* Copies the item's feature texts; a non-string element is handed over as "". */
bool _copy_features(cJSON *features, ovra_user_info_t *rec) {
    int32_t n = cJSON_IsArray(features) ? cJSON_GetArraySize(features) : 0;
    if (n == 0) {
        return true;
    }
    rec->features = static_cast<char **>(calloc(static_cast<size_t>(n), sizeof(char *)));
    if (rec->features == nullptr) {
        return false;
    }
    cJSON *f = nullptr;
    cJSON_ArrayForEach(f, features) {
        const char *text = cJSON_IsString(f) ? f->valuestring : "";
        char *copy = strdup(text);
        if (copy == nullptr) {
            return false;
        }
        rec->features[rec->feature_num++] = copy;
    }
    return true;
}

/* Whether url may be fetched (*fetch: the URL to fetch); a refused URL is a
 * failed download. */
bool _url_allowed(const char *url, std::string *fetch, const char *what) {
    if (!sync_url_allowed(url, fetch)) {
        TG_LOGE("%s url refused: only https:// is allowed\r\n", what);
        return false;
    }
    return true;
}

/* A picture is handed over only when it is the one its item names. */
bool _picture_matches(const ovra_user_info_t *rec, const char *md5_text) {
    if (md5_text == nullptr || sync_md5_matches(rec->pic, static_cast<size_t>(rec->pic_len), md5_text)) {
        return true;
    }
    TG_LOGE("picture does not match its faceMd5: pic_id = %s \r\n", LOG_SAFE(rec->face_id));
    return false;
}

/* Downloads the picture into rec, which takes the downloaded buffer over. */
bool _fetch_picture(const char *url, ovra_user_info_t *rec, int32_t max_bytes) {
    download_chunk_t chunk = {nullptr, 0};
    std::string fetch;
    if (url == nullptr || !_url_allowed(url, &fetch, "picture") ||
        sync_fetch_picture(fetch.c_str(), &chunk, max_bytes) != 0) {
        free(chunk.memory);
        return false;
    }
    if (chunk.size <= 0 || chunk.memory == nullptr) {
        free(chunk.memory);
        return false;
    }
    rec->pic = reinterpret_cast<uint8_t *>(chunk.memory);
    rec->pic_len = chunk.size;
    return true;
}

/* The store entry an order's add item becomes; fills the record's two texts. */
Json _make_entry(cJSON *item, ovra_user_info_t *rec) {
    Json entry(cJSON_CreateObject());
    if (entry == nullptr) {
        return entry;
    }
    cJSON *e = entry.get();
    cJSON *user_info = cJSON_GetObjectItem(item, "userInfo");
    if (cJSON_IsString(user_info)) {
        cJSON_AddStringToObject(e, "userInfo", user_info->valuestring);
        _copy_cut(rec->user_info, user_info->valuestring, kUserInfoMax);
    }
    cJSON *face_id = cJSON_GetObjectItem(item, "faceId");
    if (cJSON_IsString(face_id)) {
        _copy_cut(rec->face_id, face_id->valuestring, kFaceIdMax);
        cJSON_AddStringToObject(e, "faceId", face_id->valuestring);
    }
    cJSON *client_tag = cJSON_GetObjectItem(item, "clientTag");
    if (cJSON_IsString(client_tag)) {
        cJSON_AddStringToObject(e, "clientTag", client_tag->valuestring);
    }
    cJSON *index = cJSON_GetObjectItem(item, "index");
    if (cJSON_IsNumber(index)) {
        cJSON_AddNumberToObject(e, "index", static_cast<double>(index->valueint));
    }
    const char *md5 = _text_of(item, "faceMd5");
    if (md5 != nullptr) {
        cJSON_AddStringToObject(e, "faceMd5", md5);
    }
    return entry;
}

// ---- Compact index of a job's lists ------------------------------------------

/* Hashes of face texts; a match is always confirmed on the texts themselves
 * (read back from the order or the store), so a collision costs a read and
 * never a wrong decision. The seed varies per process. */
uint64_t _mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}

uint64_t _seed() {
    static const uint64_t seed =
        _mix(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&g_fetch)) ^
             (static_cast<uint64_t>(time(nullptr)) << 20) ^ static_cast<uint64_t>(getpid()));
    return seed;
}

uint64_t _fnv(const char *s, uint64_t h) {
    for (; *s; s++) {
        h ^= static_cast<unsigned char>(*s);
        h *= 0x100000001b3ULL;
    }
    h ^= 0xFF; /* ends the text: ("ab","c") and ("a","bc") differ */
    return h * 0x100000001b3ULL;
}

uint64_t _key_hash(const char *id, const char *md5) {
    return _mix(_fnv(md5, _fnv(id, 0xcbf29ce484222325ULL ^ _seed())));
}

uint64_t _id_hash(const char *id) {
    return _mix(_fnv(id, 0x84222325cbf29ce4ULL ^ _seed()));
}

/* Open-addressing table of element numbers by hash; elements are never taken
 * out (a removed element is flagged by its owner), so probing stays simple. */
class Slots {
   public:
    template <class HashOf>
    void insert(uint32_t idx, uint64_t h, const HashOf &hash_of) {
        if ((used_ + 1) * 2 > slots_.size()) {
            std::vector<uint32_t> old;
            old.swap(slots_);
            slots_.assign(old.empty() ? 64 : old.size() * 2, kEmpty);
            for (uint32_t x : old) {
                if (x != kEmpty) {
                    put(x, hash_of(x));
                }
            }
        }
        put(idx, h);
        used_++;
    }
    /* Calls visit(idx) for each element that may have hash h, until it returns true. */
    template <class Visit>
    void visit(uint64_t h, const Visit &v) const {
        if (slots_.empty()) {
            return;
        }
        const size_t mask = slots_.size() - 1;
        for (size_t i = static_cast<size_t>(h) & mask; slots_[i] != kEmpty; i = (i + 1) & mask) {
            if (v(slots_[i])) {
                return;
            }
        }
    }

   private:
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    void put(uint32_t idx, uint64_t h) {
        const size_t mask = slots_.size() - 1;
        size_t i = static_cast<size_t>(h) & mask;
        while (slots_[i] != kEmpty) {
            i = (i + 1) & mask;
        }
        slots_[i] = idx;
    }
    std::vector<uint32_t> slots_;
    size_t used_ = 0;
};

enum : uint8_t {
    kFromOrder = 1,  /* an entry made from an order's add item (off/len in the order) */
    kRemoved = 2,    /* no longer in the list */
    kKeyed = 4,      /* "faceId" and "faceMd5" are both strings (key is their hash) */
    kIncomplete = 8, /* "faceId" or "faceMd5" is missing */
    kIdString = 16,  /* "faceId" is a string (id is its hash) */
    kPrefix = 32,    /* delete items: before the first item without "faceId" */
};

/* One element of a list: where its text is, and what lookups need of it. */
struct Face {
    uint64_t off;
    uint64_t key;
    uint64_t id;
    uint32_t len;
    uint8_t flags;
};

Face _face_of(cJSON *item, const Span &where, uint8_t origin) {
    Face f = {where.off, 0, 0, where.len, origin};
    const char *id = _text_of(item, "faceId");
    const char *md5 = _text_of(item, "faceMd5");
    if (id != nullptr) {
        f.flags |= kIdString;
        f.id = _id_hash(id);
    }
    if (id != nullptr && md5 != nullptr) {
        f.flags |= kKeyed;
        f.key = _key_hash(id, md5);
    }
    if (cJSON_GetObjectItem(item, "faceId") == nullptr || cJSON_GetObjectItem(item, "faceMd5") == nullptr) {
        f.flags |= kIncomplete;
    }
    return f;
}

struct FaceList {
    std::vector<Face> faces;
    Slots by_key; /* keyed faces */
    bool selected = false;
    Span where; /* the list's value in the store */

    void push(const Face &f) {
        faces.push_back(f);
        if (f.flags & kKeyed) {
            by_key.insert(static_cast<uint32_t>(faces.size() - 1), f.key,
                          [this](uint32_t i) { return faces[i].key; });
        }
    }
    int32_t live() const {
        int32_t n = 0;
        for (const Face &f : faces) {
            n += (f.flags & kRemoved) == 0;
        }
        return n;
    }
};

/* A root member of the store, written back as it is unless it is one of the lists. */
struct Member {
    Span key;
    Span value;
};

// ---- The job --------------------------------------------------------------------

class Job {
   public:
    explicit Job(const Source &order) : order_(order) {}

    bool io_failed = false;

    // -- order
    bool scan_order(Watch *w, size_t n);
    std::vector<Span> adds;
    std::vector<Face> dels; /* flags kRemoved, kIdString, kPrefix; id */
    Slots dels_by_id;       /* prefix items with a string id */
    int32_t dels_live = 0;

    // -- store
    /* 1 read, 0 not a store (does not parse), -1 could not be read. */
    int scan_store(const Source &store);
    FaceList success, failed;
    std::vector<Member> members;

    void delete_pass(int32_t *done, int32_t total);
    void add_pass(int32_t *done, int32_t total);
    void clean_one_group(const char *gid, const char *store_path);
    int write_store(int fd);

   private:
    friend class OrderListener;
    friend class StoreListener;
    const Source &src_of(const Face &f) const { return (f.flags & kFromOrder) ? order_ : store_; }
    Json load(const Source &src, const Span &s) {
        Json j = json_stream::load(src, s);
        if (j == nullptr) {
            io_failed = true;
        }
        return j;
    }
    Json load(const Face &f) { return load(src_of(f), Span{f.off, f.len}); }
    bool contains(const FaceList &l, const char *id, const char *md5);
    void remove_all(FaceList &l, const char *id, const char *md5, size_t incomplete);
    int32_t take_delete(const char *id, bool take);
    bool write_list(int fd, const FaceList &l, std::string &buf);

    const Source &order_;
    Source store_;
};

class OrderListener : public json_stream::Listener {
   public:
    OrderListener(Job &job, size_t add_watch, size_t del_watch)
        : job_(job), add_(add_watch), del_(del_watch) {}
    bool element(size_t watch, const Span &value) override {
        if (watch == add_) {
            job_.adds.push_back(value);
            return true;
        }
        if (watch != del_) {
            return true;
        }
        Json item = json_stream::load(job_.order_, value);
        if (item == nullptr) {
            /* The whole document is checked by the pass itself: an element
             * that cannot be read back is a read error or a short heap. */
            return false;
        }
        Face d = {value.off, 0, 0, value.len, 0};
        cJSON *id = cJSON_GetObjectItem(item.get(), "faceId");
        if (id == nullptr) {
            prefix_ = false;
        }
        if (prefix_) {
            d.flags |= kPrefix;
        }
        if (cJSON_IsString(id)) {
            d.flags |= kIdString;
            d.id = _id_hash(id->valuestring);
        }
        job_.dels.push_back(d);
        if ((d.flags & kPrefix) && (d.flags & kIdString)) {
            job_.dels_by_id.insert(static_cast<uint32_t>(job_.dels.size() - 1), d.id,
                                   [this](uint32_t i) { return job_.dels[i].id; });
        }
        return true;
    }

   private:
    Job &job_;
    size_t add_, del_;
    bool prefix_ = true;
};

class StoreListener : public json_stream::Listener {
   public:
    explicit StoreListener(Job &job) : job_(job) {}
    bool member(const Span &key, const Span &value, Kind) override {
        job_.members.push_back(Member{key, value});
        return true;
    }
    bool element(size_t watch, const Span &value) override {
        Json item = json_stream::load(job_.store_, value);
        if (item == nullptr) {
            return false;
        }
        (watch == 0 ? job_.success : job_.failed).push(_face_of(item.get(), value, 0));
        return true;
    }

   private:
    Job &job_;
};

int Job::scan_store(const Source &store) {
    store_ = store;
    Watch w[2];
    w[0].name = "currentFaceInfos";
    w[0].elements = true;
    w[1].name = "failedFaceInfos";
    w[1].elements = true;
    StoreListener l(*this);
    Kind root = Kind::kNone;
    bool failed_read = false;
    if (!json_stream::scan(store_, w, 2, &l, &root, &failed_read)) {
        return failed_read ? -1 : 0;
    }
    success.selected = w[0].found && w[0].kind == Kind::kArray;
    success.where = w[0].value;
    failed.selected = w[1].found && w[1].kind == Kind::kArray;
    failed.where = w[1].value;
    return 1;
}

bool Job::contains(const FaceList &l, const char *id, const char *md5) {
    if (id == nullptr || md5 == nullptr) {
        return false;
    }
    const uint64_t h = _key_hash(id, md5);
    bool found = false;
    l.by_key.visit(h, [&](uint32_t i) {
        const Face &f = l.faces[i];
        if ((f.flags & kRemoved) || f.key != h) {
            return false;
        }
        Json item = load(f);
        const char *fid = _text_of(item.get(), "faceId");
        const char *fmd5 = _text_of(item.get(), "faceMd5");
        found = fid != nullptr && fmd5 != nullptr && strcmp(fid, id) == 0 && strcmp(fmd5, md5) == 0;
        return found;
    });
    return found;
}

void Job::remove_all(FaceList &l, const char *id, const char *md5, size_t incomplete) {
    if (id == nullptr || md5 == nullptr) {
        return;
    }
    for (size_t i = 0; i < incomplete; i++) {
        TG_LOGD("stored_pic_id is null or stored_pic_md5 is null for each continue.r\n");
    }
    const uint64_t h = _key_hash(id, md5);
    l.by_key.visit(h, [&](uint32_t i) {
        Face &f = l.faces[i];
        if ((f.flags & kRemoved) || f.key != h) {
            return false;
        }
        Json item = load(f);
        const char *fid = _text_of(item.get(), "faceId");
        const char *fmd5 = _text_of(item.get(), "faceMd5");
        if (fid != nullptr && fmd5 != nullptr && strcmp(fid, id) == 0 && strcmp(fmd5, md5) == 0) {
            f.flags |= kRemoved;
        }
        return false;
    });
}

/* As a walk of the order's delete array by "faceId": -1 found (taken out with
 * `take`), 0 the array is empty, else not found. */
int32_t Job::take_delete(const char *id, bool take) {
    if (dels_live == 0) {
        return 0;
    }
    const uint64_t h = _id_hash(id);
    int32_t r = 1;
    dels_by_id.visit(h, [&](uint32_t i) {
        Face &d = dels[i];
        if ((d.flags & kRemoved) || d.id != h) {
            return false;
        }
        Json item = load(order_, Span{d.off, d.len});
        const char *did = _text_of(item.get(), "faceId");
        if (did == nullptr || strcmp(did, id) != 0) {
            return false;
        }
        if (take) {
            d.flags |= kRemoved;
            dels_live--;
        }
        r = -1;
        return true;
    });
    return r;
}

/* True when some delete item in the walked part may carry this id hash. */
bool _may_hold(const Slots &slots, const std::vector<Face> &dels, uint64_t h) {
    bool any = false;
    slots.visit(h, [&](uint32_t i) {
        any = (dels[i].flags & kRemoved) == 0 && dels[i].id == h;
        return any;
    });
    return any;
}

void Job::delete_pass(int32_t *done, int32_t total) {
    /* 1. Faces the order deletes are not retried: drop them from the failed list. */
    for (Face &f : failed.faces) {
        if (!(f.flags & kIdString)) {
            continue;
        }
        if (dels_live == 0) {
            TG_LOGE("del list is empty, this should not happen!!!.\n");
            break;
        }
        if (!_may_hold(dels_by_id, dels, f.id)) {
            continue;
        }
        Json item = load(f);
        const char *id = _text_of(item.get(), "faceId");
        if (id != nullptr && take_delete(id, false) == -1) {
            TG_LOGE("delete pic_id %s in local faild cache done.\n", LOG_SAFE(id));
            f.flags |= kRemoved;
        }
    }

    /* 2. Ask the application; afterwards only confirmed deletions (and items
     * of the wrong shape) stay in the order's delete list. */
    for (Face &d : dels) {
        if (sync_job_should_stop()) {
            /* Faces not asked about are no confirmed deletions. */
            if (!(d.flags & kRemoved)) {
                d.flags |= kRemoved;
                dels_live--;
            }
            continue;
        }
        (*done)++;
        float progress = _progress(*done, total);
        set_deploy_process(progress);
        Json item = load(order_, Span{d.off, d.len});
        const char *md5 = _text_of(item.get(), "faceMd5");
        cJSON *id = cJSON_GetObjectItem(item.get(), "faceId");
        if (md5 != nullptr && cJSON_IsString(id)) {
            TG_LOGI("delete pic in db, schedule: %f%%, del_pic_id = %s, (%d/%d)\r\n",
                    (double)(progress * 100.0f), LOG_SAFE(id->valuestring), (int)*done, (int)total);
            int32_t r = del_pic_callback(id->valuestring, g_delete_user_info_callback);
            if (r != 0) {
                TG_LOGE("failed to del ovra_user_info_t: %d, del_pic_id: %s\r\n", (int)r,
                        LOG_SAFE(id->valuestring));
                d.flags |= kRemoved;
                dels_live--;
            }
        }
    }
    TG_LOGI("delete pic in db done\r\n");

    /* 3. Confirmed deletions leave the success list, one entry each. */
    for (Face &f : success.faces) {
        if (!(f.flags & kIdString)) {
            continue;
        }
        if (dels_live == 0) {
            TG_LOGI("no more pic in deleted list\r\n");
            return;
        }
        if (!_may_hold(dels_by_id, dels, f.id)) {
            continue;
        }
        Json item = load(f);
        const char *id = _text_of(item.get(), "faceId");
        if (id != nullptr && take_delete(id, true) == -1) {
            TG_LOGI("delete pic_id %s in local success cache done\r\n", LOG_SAFE(id));
            f.flags |= kRemoved;
        }
    }
}

void Job::add_pass(int32_t *done, int32_t total) {
    const int32_t current_count = success.live();
    const int32_t force_resync = g_ovra_tf_config ? g_ovra_tf_config->force_resync : 0;
    const int32_t picture_max = _as_body_limit(_or_default(g_picture_max, kPictureMaxDefault));
    /* Elements of the failed list without both texts: each removal logs them. */
    size_t incomplete = 0;
    for (const Face &f : failed.faces) {
        incomplete += (f.flags & (kRemoved | kIncomplete)) == kIncomplete;
    }
    for (const Span &where : adds) {
        if (sync_job_should_stop()) {
            break;
        }
        (*done)++;
        float progress = _progress(*done, total);
        set_deploy_process(progress);

        Json item = load(order_, where);
        ovra_user_info_t rec;
        memset(&rec, 0, sizeof(rec));
        Json entry = _make_entry(item.get(), &rec);
        if (entry == nullptr) {
            continue;
        }
        const Face face = _face_of(entry.get(), where, kFromOrder);
        cJSON *face_id = cJSON_GetObjectItem(item.get(), "faceId");
        /* Lists are matched on the whole face id, not on the record's
         * 63-character copy. */
        const char *match_id = cJSON_IsString(face_id) ? face_id->valuestring : rec.face_id;

        TG_LOGI("add pic to db, schedule: %f%%, pic_id = %s, (%d/%d)\r\n", (double)(progress * 100.0f),
                LOG_SAFE(rec.face_id), (int)*done, (int)total);

        const char *md5_text = _text_of(item.get(), "faceMd5");
        if (md5_text != nullptr && force_resync == 0 && current_count > 0 &&
            contains(success, match_id, md5_text)) {
            TG_LOGW("pass this pic, because this one is already in succeed list: pic_id = %s\r\n",
                    LOG_SAFE(rec.face_id));
            continue;
        }

        rec.pic_flag = 1;
        cJSON *features = cJSON_GetObjectItem(item.get(), "features");
        bool ready;
        if (features != nullptr) {
            ready = _copy_features(features, &rec);
            if (!ready) {
                TG_LOGE("copy features failed: pic_id = %s \r\n", LOG_SAFE(rec.face_id));
            }
        } else {
            cJSON *url = cJSON_GetObjectItem(item.get(), "faceUrl");
            ready = url != nullptr &&
                    _fetch_picture(cJSON_IsString(url) ? url->valuestring : nullptr, &rec, picture_max);
            if (!ready && url != nullptr) {
                TG_LOGE("download failed: pic_id = %s \r\n", LOG_SAFE(rec.face_id));
            }
            ready = ready && _picture_matches(&rec, md5_text);
        }
        if (!ready) {
            failed.push(face);
            incomplete += (face.flags & kIncomplete) != 0;
            _free_user_info(&rec);
            continue;
        }

        int32_t r = add_pic_callback(&rec, g_add_user_info_callback);
        if (r == 0 || r == -1) {
            if (md5_text != nullptr && !contains(success, match_id, md5_text)) {
                success.push(face);
                TG_LOGI("add pic to local success cache, pic_id: %s\r\n", LOG_SAFE(rec.face_id));
            } else {
                TG_LOGI("filter this pic_id: %s, do not update local cache\r\n", LOG_SAFE(rec.face_id));
            }
            if (md5_text != nullptr && contains(failed, match_id, md5_text)) {
                TG_LOGI("pic_id = %s in list_failed retry download success remove from list_failed.\r\n",
                        LOG_SAFE(rec.face_id));
                remove_all(failed, match_id, md5_text, incomplete);
            }
        } else if (md5_text == nullptr || !contains(failed, match_id, md5_text)) {
            failed.push(face);
            incomplete += (face.flags & kIncomplete) != 0;
            TG_LOGE("add pic_id failed! errcode {%d}, %s\r\n", (int)r, LOG_SAFE(rec.face_id));
        }
        _free_user_info(&rec);
    }
}

void Job::clean_one_group(const char *gid, const char *store_path) {
    store_table_forget(gid);
    const int32_t n = static_cast<int32_t>(success.faces.size());
    int32_t i = 0;
    for (const Face &f : success.faces) {
        if (sync_job_should_stop()) {
            break; /* the store is still emptied: a face left in the application is added again */
        }
        i++;
        if (!(f.flags & kIdString)) {
            continue;
        }
        Json item = load(f);
        cJSON *id = cJSON_GetObjectItem(item.get(), "faceId");
        if (!cJSON_IsString(id)) {
            continue;
        }
        del_pic_callback(id->valuestring, g_delete_user_info_callback);
        set_deploy_process(_progress(i, n));
    }
    const int32_t cleaned = clean_group_data(gid, store_path);
    if (cleaned != 0) {
        /* Like the other store failures: logged, progress left where it is
         * (until a retried upload of the written store succeeds). */
        if (cleaned == -2 && !sync_job_should_stop()) {
            store_sync_completes_with_upload(gid);
        }
        quit_sync(nullptr, nullptr);
        return;
    }
    quit_sync(nullptr, nullptr);
    set_deploy_process(1.0f);
    TG_LOGI("\u6e05\u7a7a\u6307\u5b9a\u5206\u7ec4\u672c\u5730\u6570\u636e\u5b8c\u6210\r\n");
}

// ---- Writing the new store -------------------------------------------------------

bool _write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            if (w == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

/* Output buffered in buf and written out in blocks. */
bool _put(int fd, std::string &buf, const char *text, size_t n) {
    buf.append(text, n);
    if (buf.size() < kStoreWriteBlock) {
        return true;
    }
    bool ok = _write_all(fd, buf.data(), buf.size());
    buf.clear();
    return ok;
}

bool _put_json(int fd, std::string &buf, cJSON *item) {
    char *text = item != nullptr ? cJSON_PrintUnformatted(item) : nullptr;
    if (text == nullptr) {
        errno = ENOMEM;
        return false;
    }
    bool ok = _put(fd, buf, text, strlen(text));
    cJSON_free(text);
    return ok;
}

bool Job::write_list(int fd, const FaceList &l, std::string &buf) {
    bool first = true;
    if (!_put(fd, buf, "[", 1)) {
        return false;
    }
    for (const Face &f : l.faces) {
        if (f.flags & kRemoved) {
            continue;
        }
        if (!first && !_put(fd, buf, ",", 1)) {
            return false;
        }
        first = false;
        Json item = load(f);
        if (item == nullptr) {
            errno = EIO;
            return false;
        }
        if (f.flags & kFromOrder) {
            ovra_user_info_t rec;
            memset(&rec, 0, sizeof(rec));
            item = _make_entry(item.get(), &rec);
        }
        if (!_put_json(fd, buf, item.get())) {
            return false;
        }
    }
    return _put(fd, buf, "]", 1);
}

/* The store document as cJSON would print it after the passes: every root
 * member as it was, the two lists as the passes left them. */
int Job::write_store(int fd) {
    std::string buf;
    buf.reserve(kStoreWriteBlock);
    bool ok = _put(fd, buf, "{", 1);
    bool first = true;
    for (const Member &m : members) {
        if (!ok) {
            break;
        }
        std::string key_text;
        Json key = load(store_, m.key);
        ok = key != nullptr && (first || _put(fd, buf, ",", 1)) && _put_json(fd, buf, key.get()) &&
             _put(fd, buf, ":", 1);
        first = false;
        if (!ok) {
            break;
        }
        if (success.selected && m.value.off == success.where.off) {
            ok = write_list(fd, success, buf);
        } else if (failed.selected && m.value.off == failed.where.off) {
            ok = write_list(fd, failed, buf);
        } else {
            Json value = load(store_, m.value);
            ok = _put_json(fd, buf, value.get());
        }
    }
    ok = ok && _put(fd, buf, "}", 1) && _write_all(fd, buf.data(), buf.size());
    if (io_failed && ok) {
        errno = EIO;
        ok = false;
    }
    return ok ? 0 : -1;
}

int _produce_store(int fd, void *arg) {
    return static_cast<Job *>(arg)->write_store(fd);
}

// ---- The order file ---------------------------------------------------------------

/* An unnamed file in the data directory: it takes no name another pass could
 * see, and goes with its descriptor, whatever ends the job. */
int _open_order_file(const char *data_path) {
    std::string templ = std::string(data_path) + "/.order_XXXXXX";
    int fd = mkostemp(&templ[0], O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    unlink(templ.c_str());
    return fd;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// What a sync job holds. Each member is released at every way out of the job,
// and then the job ends: the deploy status goes back to 0 (unless a clear pass
// ended it), and memory freed by the job goes back to the system.
class JobEnd {
   public:
    JobEnd() = default;
    ~JobEnd() {
        if (!handed_over_) {
            set_deploy_status(0);
        }
#ifdef __GLIBC__
        malloc_trim(0);
#endif
    }
    /* The clean pass ends the job. */
    void hand_over() {
        handed_over_ = true;
    }
    JobEnd(const JobEnd &) = delete;
    JobEnd &operator=(const JobEnd &) = delete;

   private:
    bool handed_over_ = false;
};

struct FreeText {
    void operator()(char *p) const { free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

int32_t _apply_order(int fd, uint64_t size) {
    const Source order = Source::file(fd, size);
    {
        /* The order holds every face's user data and features: INFO names it
         * by size and digest, the body itself is shown at DEBUG only. */
        LogDigestStream digest;
        std::string part;
        for (uint64_t off = 0; off < size; off += part.size()) {
            if (!order.read(off, kDigestPiece, part) || part.empty()) {
                break;
            }
            digest.update(part.data(), part.size());
        }
        TG_LOGI("sync cloud pic download done. file_size: %d sha256: %s\r\n", (int)size,
                digest.hex().c_str());
        std::string head;
        if (!order.read(0, kOrderHead, head)) {
            head.clear();
        }
        TG_LOGD("sync cloud pic download done. file_size: %d file_buff %s\r\n", (int)size,
                log_escape(head.c_str(), strnlen(head.c_str(), head.size())).c_str());
    }
    Job job(order);
    enum { kCleanAllGroup, kGroupId, kAdd, kDelete, kCleanAll, kWatches };
    Watch w[kWatches];
    w[kCleanAllGroup].name = "isCleanAllGroup";
    w[kGroupId].name = "groupId";
    w[kGroupId].capture = true;
    w[kAdd].name = "addFaceInfos";
    w[kAdd].elements = true;
    w[kDelete].name = "deleteFaceInfos";
    w[kDelete].elements = true;
    w[kCleanAll].name = "isCleanAll";
    OrderListener ol(job, kAdd, kDelete);
    Kind root = Kind::kNone;
    if (!json_stream::scan(order, w, kWatches, &ol, &root)) {
        TG_LOGE("sync cloud pic cJSON_Parse jsonroot is NULL\r\n");
        return 0;
    }
    job.dels_live = static_cast<int32_t>(job.dels.size());

    /* Only true and numbers can read as one; nothing else is read back. */
    auto is_one = [&](const Watch &x) {
        if (!x.found || (x.kind != Kind::kTrue && x.kind != Kind::kNumber)) {
            return false;
        }
        Json v = json_stream::load(order, x.value);
        return _int_value_is_one(v.get());
    };
    if (is_one(w[kCleanAllGroup])) {
        clean_all_group_file(nullptr);
        return 1;
    }

    const Watch &g = w[kGroupId];
    if (!g.found || g.kind != Kind::kString) {
        TG_LOGE("sync cloud pic jsonroot format error: cannot find groupId\r\n");
        return 0;
    }
    /* cJSON ends a text at a "\u0000" escape, so a group id carrying one would
     * silently name another group. As text, the id is what cJSON reads; the
     * check is whether it reads the same with every zero character kept. */
    const std::string gid_text = g.value_text.substr(0, strlen(g.value_text.c_str()));
    std::string clean = g.clean_text;
    for (char &c : clean) {
        if (c == '\0') {
            c = '\1';
        }
    }
    const bool gid_has_nul = !g.clean_is_string || gid_text != clean;
    if (!_group_id_is_safe(gid_text.c_str(), gid_has_nul)) {
        TG_LOGE("sync cloud pic groupId refused: not a plain file name\r\n");
        TG_LOGE("sync cloud pic jsonroot format error: cannot find groupId\r\n");
        return 0;
    }
    char gid[kGroupIdMax + 1];
    _copy_cut(gid, gid_text.c_str(), kGroupIdMax);
    const char *data_path =
        g_ovra_tf_config && g_ovra_tf_config->data_path ? g_ovra_tf_config->data_path : "";
    const std::string store_path = std::string(data_path) + "/s_" + gid;
    if (store_path.size() > kStorePathMax) {
        /* A cut path would read and overwrite another group's store. */
        TG_LOGE("sync cloud pic store path longer than %d characters: %s\r\n", (int)kStorePathMax,
                LOG_SAFE(store_path.c_str()));
        return 0;
    }
    TG_LOGI("sync cloud pic groupId=%s, groupIdPath=%s \r\n", LOG_SAFE(gid), LOG_SAFE(store_path.c_str()));

    Fd store_fd;
    store_fd.fd = open(store_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (store_fd.fd < 0 && errno != ENOENT) {
        /* Only a store that does not exist starts empty: one that cannot be
         * opened now (no descriptors left, an I/O error) still holds the
         * group's faces and must not be replaced by an empty list. */
        TG_LOGE("sync cloud pic cannot open store %s: %s\r\n", LOG_SAFE(store_path.c_str()), strerror(errno));
        return 0;
    }
    int store_read;
    if (store_fd.fd < 0) {
        Json empty(create_empty_json(gid));
        char *text = empty ? cJSON_PrintUnformatted(empty.get()) : nullptr;
        store_read = text != nullptr ? job.scan_store(Source::text(text)) : 0;
        cJSON_free(text);
    } else {
        struct stat st;
        if (fstat(store_fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
            TG_LOGE("read_file_content dir is empty: %s\n", store_path.c_str());
            TG_LOGE("sync cloud pic read_file_content error\r\n");
            return 0;
        }
        TG_LOGI("sync cloud pic read_file_content done file_content_size=%d\r\n", (int)st.st_size);
        store_read = job.scan_store(Source::file(store_fd.fd, static_cast<uint64_t>(st.st_size)));
    }
    if (store_read < 0) {
        /* A store that could not be read may still be whole: kept. */
        TG_LOGE("sync cloud pic cannot read store %s\r\n", LOG_SAFE(store_path.c_str()));
        return 0;
    }
    if (store_read == 0) {
        TG_LOGE("sync cloud pic file root format is wrong\r\n");
        delete_file(store_path.c_str());
        return 0;
    }
    if (!w[kAdd].found || !w[kDelete].found) {
        TG_LOGE("sync cloud pic json root format is wrong\r\n");
        return 0;
    }
    /* Lists that are not arrays could not keep what the passes add. */
    if (!job.success.selected || !job.failed.selected) {
        TG_LOGE("sync cloud pic file root format is wrong\r\n");
        delete_file(store_path.c_str());
        return 0;
    }

    if (is_one(w[kCleanAll])) {
        job.clean_one_group(gid, store_path.c_str());
        return 1;
    }

    const int32_t add_count = static_cast<int32_t>(w[kAdd].children);
    const int32_t del_count = static_cast<int32_t>(w[kDelete].children);
    const int32_t total = add_count + del_count;
    int32_t done = 0;
    TG_LOGI("sync cloud pic itemaddedinfos.size=%d,itemdeleteinfos.size=%d,total_task_num=%d \r\n",
            (int)add_count, (int)del_count, (int)total);
    TG_LOGI("sync cloud pic del starting...\r\n");
    if (del_count >= 1 && w[kDelete].kind == Kind::kArray) {
        job.delete_pass(&done, total);
    }
    TG_LOGI("sync cloud pic del done...\r\n");
    TG_LOGI("sync cloud pic add starting...\r\n");
    if (add_count >= 1 && w[kAdd].kind == Kind::kArray) {
        job.add_pass(&done, total);
    }
    TG_LOGI("sync cloud pic add done...\r\n");
    if (save_local_file_with(store_path.c_str(), _produce_store, &job) != 0) {
        /* Like the other store failures: the previous store and its id stay,
         * the progress stays where it is, nothing is uploaded. */
        TG_LOGE("sync cloud pic save store file failed\r\n");
        return 0;
    }
    TG_LOGI("sync cloud pic uploading done... (%d/%d)\r\n", (int)total, (int)total);
    TG_LOGI("sync cloud data file uploading start...\r\n");
    /* A stopped job keeps what it did in the store (the next start uploads
     * it); 100 % only once the cloud holds the store. */
    if (upload_local_file_by_http2(gid, store_path.c_str()) == 0) {
        set_deploy_process(1.0f);
    } else if (!sync_job_should_stop()) {
        store_sync_completes_with_upload(gid);
    }
    TG_LOGI("sync cloud data file done\r\n");
    return 0;
}

}  // namespace

extern "C" void ovra_tg_set_limits(const ovra_tg_limits_t *limits) {
    if (limits == nullptr) {
        return;
    }
    g_picture_max = limits->picture_max_bytes;
    g_order_max = limits->order_max_bytes;
    g_order_reserve = limits->order_reserve_bytes;
}

extern "C" void ovra_tg_get_limits(ovra_tg_limits_t *limits) {
    if (limits == nullptr) {
        return;
    }
    limits->picture_max_bytes = _or_default(g_picture_max, kPictureMaxDefault);
    limits->order_max_bytes = _or_default(g_order_max, kOrderMaxDefault);
    limits->order_reserve_bytes = _or_default(g_order_reserve, kOrderReserveDefault);
}

extern "C" void sync_set_picture_fetch(sync_picture_fetch_t fetch) {
    g_fetch = fetch;
}

extern "C" int sync_fetch_picture(const char *url, download_chunk_t *chunk, int32_t max_bytes) {
    sync_picture_fetch_t f = g_fetch;
    return f != nullptr ? f(url, chunk, max_bytes) : http_download_max(url, chunk, max_bytes);
}

extern "C" int32_t add_pic_callback(ovra_user_info_t *user_info, ovra_add_user_cb_t callback) {
    if (callback == nullptr) {
        TG_LOGE("add_pic_callback callback is NULL return -1.\n");
        return -1;
    }
    int32_t r = callback(user_info);
    TG_LOGI("add_pic_callback callback call_result: %d\n", (int)r);
    return r;
}

extern "C" int32_t del_pic_callback(char *face_id, ovra_delete_user_cb_t callback) {
    if (callback == nullptr) {
        TG_LOGE("del_pic_callback callback is NULL return -1.\n");
        return -1;
    }
    int32_t r = callback(face_id);
    TG_LOGI("del_pic_callback callback call_result: %d\n", (int)r);
    return r;
}

extern "C" int32_t del_all_callback(ovra_delete_all_cb_t callback) {
    if (callback == nullptr) {
        TG_LOGE("del_all_callback callback is NULL return -1.\n");
        return -1;
    }
    int32_t r = callback();
    TG_LOGI("del_all_callback callback call_result: %d\n", (int)r);
    return r;
}

extern "C" void quit_sync(cJSON *store_root, cJSON *order_root) {
    cJSON_Delete(order_root);
    cJSON_Delete(store_root);
    set_deploy_status(0);
}

extern "C" void clean_all_group_file(cJSON *order_root) {
    store_table_clear();
    del_all_callback(g_delete_all_callback);
    const char *data_path = g_ovra_tf_config ? g_ovra_tf_config->data_path : nullptr;
    DIR *dir = data_path ? opendir(data_path) : nullptr;
    if (dir == nullptr) {
        TG_LOGE("clean_all_group_file open dir failed\r\n");
    } else {
        int cleared = 0;
        struct dirent *ent;
        while ((ent = readdir(dir)) != nullptr) {
            TG_LOGI("clean_all_group_file filename%d = %s, filetype = %d\r\n", cleared, LOG_SAFE(ent->d_name),
                    (int)ent->d_type);
            if (!store_entry_is_regular(data_path, ent)) {
                continue;
            }
            const std::string path = std::string(data_path) + "/" + ent->d_name;
            if (start_with("s_", ent->d_name)) {
                cleared++;
                char gid[64];
                _copy_cut(gid, ent->d_name + 2, 63);
                clean_group_data(gid, path.c_str());
            } else {
                TG_LOGI("clean_all_group_file skip none diff file group_path=%s\r\n", LOG_SAFE(path.c_str()));
            }
        }
        closedir(dir);
    }
    quit_sync(nullptr, order_root);
    TG_LOGI("\u6e05\u7a7a\u6240\u6709\u5206\u7ec4\u672c\u5730\u6570\u636e\u5b8c\u6210\r\n");
}

extern "C" int32_t sync_apply_order(int fd, uint64_t size) {
    try {
        return _apply_order(fd, size);
    } catch (const std::bad_alloc &) {
        /* The index of a very large order did not fit: the store is untouched. */
        TG_LOGE("sync cloud pic out of memory, order not run\r\n");
        return 0;
    }
}

extern "C" void *proc_sync_cloud_data(void *params) {
    JobEnd end;
    Text param_text((char *)params);
    store_sync_begins();
    set_deploy_process(0.0f);

    Json param_root(param_text ? cJSON_Parse(param_text.get()) : nullptr);
    if (param_root == nullptr) {
        TG_LOGE("sync cloud pic cjson error root is NULL\r\n");
        return nullptr;
    }
    cJSON *node_url = cJSON_GetObjectItem(param_root.get(), "FacePicFeaturesURL");
    if (!cJSON_IsString(node_url)) {
        node_url = cJSON_GetObjectItem(param_root.get(), "FacePicURL");
    }
    if (!cJSON_IsString(node_url)) {
        TG_LOGE("sync cloud pic cjson error node_url is NULL or valuestring is NULL\r\n");
        return nullptr;
    }
    Text url(strdup(node_url->valuestring));
    if (url == nullptr) {
        TG_LOGE("sync cloud pic strdup error cloud_pic_url is NULL\r\n");
        return nullptr;
    }
    TG_LOGI("sync cloud pic topic is %s\r\n", LOG_SAFE(url.get()));
    param_text.reset();
    param_root.reset();
    TG_LOGI("sync cloud pic downloading...\r\n");
    std::string fetch;
    if (!_url_allowed(url.get(), &fetch, "sync cloud pic order")) {
        TG_LOGE("sync cloud pic http_download cloud_pic_url err return -1\r\n");
        return nullptr;
    }

    /* The order is kept on disk, not in memory: its size is bounded by the
     * setting and by the free space of the data directory. */
    const char *data_path =
        g_ovra_tf_config && g_ovra_tf_config->data_path ? g_ovra_tf_config->data_path : "";
    const uint64_t order_max = _or_default(g_order_max, kOrderMaxDefault);
    const uint64_t reserve = _or_default(g_order_reserve, kOrderReserveDefault);
    struct statvfs vfs;
    uint64_t room = order_max;
    if (statvfs(data_path, &vfs) == 0) {
        const uint64_t avail = (uint64_t)vfs.f_bavail * (uint64_t)vfs.f_frsize;
        const uint64_t usable = avail > reserve ? avail - reserve : 0;
        room = usable < room ? usable : room;
    }
    Fd order;
    order.fd = room > 0 ? _open_order_file(data_path) : -1;
    if (order.fd < 0) {
        TG_LOGE("sync cloud pic no room for the order in %s (%llu bytes usable): %s\r\n", LOG_SAFE(data_path),
                (unsigned long long)room, room > 0 ? strerror(errno) : "data directory full");
        TG_LOGE("sync cloud pic http_download cloud_pic_url err return -1\r\n");
        return nullptr;
    }
    std::string head(kOrderHead, '\0');
    int32_t size = 0;
    if (http_download_to_fd(fetch.c_str(), order.fd, _as_body_limit(room), &size, &head[0], head.size()) !=
        0) {
        TG_LOGE("sync cloud pic http_download cloud_pic_url err return -1\r\n");
        return nullptr;
    }
    std::string().swap(head);
    if (size == 0) {
        TG_LOGE("sync cloud pic http_download chunk.size=0 or chunk.memory is null\r\n");
        return nullptr;
    }
    url.reset();
    if (sync_apply_order(order.fd, (uint64_t)size) == 1) {
        end.hand_over();
    }
    return nullptr;
}
