// SPDX-License-Identifier: Apache-2.0
// The result outbox: durable entries, a delivery thread that sends them oldest
// first once the link is up, and removal only after the cloud's PUBACK.
#include "tarsio_outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "datetime_utils.h"
#include "http2_crc64.h"
#include "result_post.h"
#include "tarsio_internal.h"
#include "tarsio_link.h"
#include "tg_log.h"
#include "vuro_mqtt.h"

namespace tarsio {

namespace {

using Clock = std::chrono::steady_clock;

// Has no terminator, so its length must come from sizeof, never from strlen. decode refuses a file
// that begins otherwise.
constexpr char kMagic[8] = {'T', 'R', 'S', 'O', 'B', 'X', '0', '1'};
constexpr const char *kDamagedDir = "damaged";
// Name prefix of an entry being written: renamed to its own name once durable.
constexpr std::string_view kUnfinishedPrefix = ".tmp-";
// A realtime result sent later than this after the call goes out as a
// history post with the time of the call.
constexpr uint64_t kLateAfterMs = 5000;
// A post without PUBACK within this time while the link counts as up marks
// the link dead.
constexpr auto kPubackBound = std::chrono::seconds(10);
constexpr auto kAckPoll = std::chrono::milliseconds(50);
// The delay doubles with each failed try: 1, 2, 4, 8, 16 and then 30 seconds, because 32 is above
// the maximum. A delivery sets it back to 1.
constexpr auto kRetryFirst = std::chrono::seconds(1);
constexpr auto kRetryMax = std::chrono::seconds(30);

// One result as its entry file holds it. The texts and the picture are copies, so a record does
// not depend on the caller's buffers.
struct Record {
    uint64_t id = 0;
    uint64_t recorded_ms = 0;
    uint32_t realtime = 0;
    int32_t matched = 0;
    int32_t similarity = 0;
    std::string device_id, user_pic_id, user_info, pic_name, pic;
};

// Tells run what to do with the entry at the head: kDelivered removes it, kDamaged means deliver
// has already dequeued it, kRetry keeps it and delays the next try, kStopped keeps it for a later
// start.
enum class Outcome { kDelivered, kDamaged, kRetry, kStopped };

// mu guards the fields down to stop. cv wakes the delivery thread for a new entry, a link event or
// the stop; every wait goes back to checking the state, so a needless wake does no harm.
struct Outbox {
    std::mutex mu;
    std::condition_variable cv;
    bool enabled = false;
    std::string dir;
    uint64_t max_bytes = 0;
    uint64_t used_bytes = 0;  // entries, reserved writes and damaged files
    uint64_t last_id = 0;
    std::map<uint64_t, uint64_t> queue;                     // message id -> entry bytes, oldest first
    std::vector<std::pair<std::string, uint64_t>> damaged;  // moved-aside files, oldest first
    uint32_t delivered = 0, dropped = 0, damaged_count = 0;
    std::thread thread;
    bool running = false;
    bool stop = false;
    // Delivery thread only.
    uint64_t uploaded_for = 0;  // entry whose picture is stored as uploaded_store_id
    std::string uploaded_store_id;
    uint64_t attempted = 0;  // entry whose post was published at least once
};

Outbox &ob() {
    static Outbox *o = new Outbox();  // never destroyed: reachable from any thread until exit
    return *o;
}

// Lowest byte first, so the file does not depend on the processor's byte order: 0x01020304 is
// stored as 04 03 02 01. Reader::u32 puts the bytes together the same way.
void put_u32(std::string &b, uint32_t v) {
    for (int i = 0; i < 4; i++) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string &b, uint64_t v) {
    for (int i = 0; i < 8; i++) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// A two-byte length, then the bytes. Longer text is cut at 65535 bytes so that the stored length
// and the stored bytes agree.
void put_text(std::string &b, const std::string &t) {
    uint16_t n = static_cast<uint16_t>(std::min<size_t>(t.size(), 0xFFFF));
    b.push_back(static_cast<char>(n & 0xFF));
    b.push_back(static_cast<char>(n >> 8));
    b.append(t, 0, n);
}

// Reads an entry's fields in the order encode wrote them. Each read checks the bytes left before
// it touches them, so a length from a damaged file cannot lead past the end. It keeps a reference,
// so the string must outlive the reader.
class Reader {
   public:
    explicit Reader(const std::string &b) : b_(b) {}
    bool u64(uint64_t *v) {
        if (left() < 8) return false;
        *v = 0;
        for (int i = 0; i < 8; i++) *v |= static_cast<uint64_t>(byte(pos_ + i)) << (8 * i);
        pos_ += 8;
        return true;
    }
    bool u32(uint32_t *v) {
        if (left() < 4) return false;
        *v = 0;
        for (int i = 0; i < 4; i++) *v |= static_cast<uint32_t>(byte(pos_ + i)) << (8 * i);
        pos_ += 4;
        return true;
    }
    bool bytes(std::string *out, size_t n) {
        if (left() < n) return false;
        out->assign(b_, pos_, n);
        pos_ += n;
        return true;
    }
    bool text(std::string *out) {
        if (left() < 2) return false;
        size_t n = byte(pos_) | (static_cast<size_t>(byte(pos_ + 1)) << 8);
        pos_ += 2;
        return bytes(out, n);
    }
    size_t pos() const { return pos_; }
    size_t left() const { return b_.size() - pos_; }

   private:
    uint8_t byte(size_t i) const { return static_cast<uint8_t>(b_[i]); }
    const std::string &b_;
    size_t pos_ = 0;
};

// The result's text fields are fixed arrays; strnlen stops at the array's end even when no
// terminator is in it.
std::string field(const char *text, size_t capacity) {
    return std::string(text, strnlen(text, capacity));
}

// The fixed parts take 56 bytes: 8 magic, 16 for id and time, 12 for three numbers, 8 for four
// text lengths, 4 for the picture length and 8 for the checksum. Texts and picture come on top.
// decode must read the same fields in the same order.
std::string encode(const Record &r) {
    std::string b(kMagic, sizeof(kMagic));
    put_u64(b, r.id);
    put_u64(b, r.recorded_ms);
    put_u32(b, r.realtime);
    put_u32(b, static_cast<uint32_t>(r.matched));
    put_u32(b, static_cast<uint32_t>(r.similarity));
    put_text(b, r.device_id);
    put_text(b, r.user_pic_id);
    put_text(b, r.user_info);
    put_text(b, r.pic_name);
    put_u32(b, static_cast<uint32_t>(r.pic.size()));
    b += r.pic;
    // The checksum covers everything before it, the magic included. b.data() and b.size() are
    // taken before put_u64 appends to b.
    put_u64(b, http2_crc64_update(0, reinterpret_cast<const uint8_t *>(b.data()), b.size()));
    return b;
}

bool decode(const std::string &b, Record *r) {
    // The size check comes first so that memcmp has eight bytes to compare.
    if (b.size() < sizeof(kMagic) + 8 || std::memcmp(b.data(), kMagic, sizeof(kMagic)) != 0) return false;
    Reader in(b);
    std::string magic;
    uint32_t matched = 0, similarity = 0, pic_len = 0;
    uint64_t crc = 0;
    if (!in.bytes(&magic, sizeof(kMagic)) || !in.u64(&r->id) || !in.u64(&r->recorded_ms) ||
        !in.u32(&r->realtime) || !in.u32(&matched) || !in.u32(&similarity) || !in.text(&r->device_id) ||
        !in.text(&r->user_pic_id) || !in.text(&r->user_info) || !in.text(&r->pic_name) || !in.u32(&pic_len) ||
        !in.bytes(&r->pic, pic_len)) {
        return false;
    }
    size_t body = in.pos();
    // Nothing may follow the checksum; a file with extra bytes is as unreadable as a short one. On
    // any failure *r may be partly filled and must not be used.
    if (!in.u64(&crc) || in.left() != 0) return false;
    r->matched = static_cast<int32_t>(matched);
    r->similarity = static_cast<int32_t>(similarity);
    return crc == http2_crc64_update(0, reinterpret_cast<const uint8_t *>(b.data()), body);
}

// Sixteen hexadecimal digits with leading zeros, so names sort in the order of their ids: id 1000
// becomes "00000000000003e8.res".
std::string entry_name(uint64_t id) {
    char name[32];
    std::snprintf(name, sizeof(name), "%016" PRIx64 ".res", id);
    return name;
}

bool parse_entry_name(const char *name, uint64_t *id) {
    // The length is checked first, so name + 16 is inside the text: 16 digits and 4 characters of
    // suffix.
    if (std::strlen(name) != 20 || std::strcmp(name + 16, ".res") != 0) return false;
    char *end = nullptr;
    errno = 0;
    *id = std::strtoull(name, &end, 16);
    return errno == 0 && end == name + 16;
}

// A rename or an unlink changes the directory, not the file's content; without this sync a power
// loss could undo it although the file itself was synced.
bool fsync_dir(const std::string &dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Writes the bytes to path: temporary file, fsync, rename, directory fsync.
bool write_durably(const std::string &dir, const std::string &tmp, const std::string &path,
                   const std::string &bytes) {
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than offered, so the loop goes on from done. An interrupted
        // call is repeated; any other error, or no progress, ends the loop and shows as done below
        // the size.
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool ok = done == bytes.size() && fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is closed even when an earlier
    // step failed. The rename follows only a complete, synced file, so the final name never stands
    // for half an entry.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0 && fsync_dir(dir);
    if (!ok) unlink(tmp.c_str());
    return ok;
}

bool read_file(const std::string &path, uint64_t limit, std::string *out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out->clear();
    char buf[16384];
    size_t n;
    bool ok = true;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        // Bounds the memory taken: the read fails as soon as the content would pass limit, before
        // the block is appended.
        if (out->size() + n > limit) {
            ok = false;
            break;
        }
        out->append(buf, n);
    }
    ok = ok && !std::ferror(f);
    std::fclose(f);
    return ok;
}

uint64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Moves a file of the outbox into "damaged" (kept for a look, counted).
// Caller holds o.mu.
void move_aside_locked(Outbox &o, const std::string &name) {
    std::string aside = o.dir + "/" + kDamagedDir;
    mkdir(aside.c_str(), 0700);
    std::string from = o.dir + "/" + name;
    std::string to = aside + "/" + name;
    uint64_t size = file_size(from);
    if (rename(from.c_str(), to.c_str()) == 0) {
        fsync_dir(o.dir);
        // used_bytes stays as it is, because the file still takes room in the directory.
        // make_room_locked subtracts the size when it deletes the file.
        o.damaged.emplace_back(to, size);
        TG_LOGW("outbox entry %s unreadable, moved to %s\r\n", name.c_str(), to.c_str());
    } else {
        unlink(from.c_str());
        if (o.used_bytes >= size) o.used_bytes -= size;
        TG_LOGW("outbox entry %s unreadable, removed\r\n", name.c_str());
    }
    o.damaged_count++;
}

// Frees room taken by damaged files, oldest first, until `need` more bytes
// fit. Caller holds o.mu.
bool make_room_locked(Outbox &o, uint64_t need) {
    // Waiting results are never given up for a new one, only damaged files are. With a limit of
    // 1048576, 1000000 used and 100000 needed, removing a damaged file of 60000 bytes leaves
    // 940000 + 100000, which fits. When even that is not enough the result is false, though the
    // damaged files are gone.
    while (o.used_bytes + need > o.max_bytes && !o.damaged.empty()) {
        auto victim = o.damaged.front();
        o.damaged.erase(o.damaged.begin());
        unlink(victim.first.c_str());
        o.used_bytes -= std::min(o.used_bytes, victim.second);
        TG_LOGW("outbox full: removed damaged entry %s\r\n", victim.first.c_str());
    }
    return o.used_bytes + need <= o.max_bytes;
}

// Scans the directory: queued entries, leftovers of unfinished writes (never
// acknowledged, moved aside), and the damaged files kept from before.
bool scan_locked(Outbox &o) {
    DIR *d = opendir(o.dir.c_str());
    if (d == nullptr) return false;
    std::vector<std::string> unfinished;
    while (struct dirent *e = readdir(d)) {
        uint64_t id = 0;
        if (parse_entry_name(e->d_name, &id)) {
            uint64_t size = file_size(o.dir + "/" + e->d_name);
            o.queue[id] = size;
            o.used_bytes += size;
            // Ids given out later start above the highest one found, so a new entry cannot take
            // the name of a waiting one.
            o.last_id = std::max(o.last_id, id);
        } else if (std::string_view(e->d_name).substr(0, kUnfinishedPrefix.size()) == kUnfinishedPrefix) {
            unfinished.emplace_back(e->d_name);
        }
    }
    closedir(d);
    std::string aside = o.dir + "/" + kDamagedDir;
    if ((d = opendir(aside.c_str())) != nullptr) {
        std::vector<std::string> names;
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        closedir(d);
        // readdir returns names in no particular order; sorting the fixed-width names puts the
        // oldest first, the order in which make_room_locked removes them.
        std::sort(names.begin(), names.end());
        for (const auto &n : names) {
            uint64_t size = file_size(aside + "/" + n);
            o.damaged.emplace_back(aside + "/" + n, size);
            o.used_bytes += size;
        }
    }
    // Moved after the directory listing has ended, so the directory does not change under readdir.
    // The size is added first because move_aside_locked expects the file to be counted already.
    for (const auto &n : unfinished) {
        o.used_bytes += file_size(o.dir + "/" + n);
        move_aside_locked(o, n);
    }
    return true;
}

void record_to_result(const Record &r, ovra_match_result_t *out) {
    std::memset(out, 0, sizeof(*out));
    std::snprintf(out->device_id, sizeof(out->device_id), "%s", r.device_id.c_str());
    std::snprintf(out->user_pic_id, sizeof(out->user_pic_id), "%s", r.user_pic_id.c_str());
    std::snprintf(out->user_info, sizeof(out->user_info), "%s", r.user_info.c_str());
    out->time_msec = r.recorded_ms;
    out->is_realtime = r.realtime;
    out->is_matched = r.matched;
    out->similarity = r.similarity;
    // pic and pic_name point into r without a copy, so r must outlive out and stay unchanged. The
    // casts only fit the struct's non-const fields.
    out->pic = reinterpret_cast<uint8_t *>(const_cast<char *>(r.pic.data()));
    out->pic_len = static_cast<uint32_t>(r.pic.size());
    out->pic_name = const_cast<char *>(r.pic_name.c_str());
}

// Waits up to d unless stopping; true when stopping.
bool pause_for(Outbox &o, Clock::duration d) {
    std::unique_lock<std::mutex> lk(o.mu);
    o.cv.wait_for(lk, d, [&] { return o.stop; });
    return o.stop;
}

// Sends one entry: picture, then the post at QoS 1, then waits for its PUBACK.
Outcome deliver(Outbox &o, uint64_t id) {
    std::string path;
    {
        std::lock_guard<std::mutex> lk(o.mu);
        path = o.dir + "/" + entry_name(id);
    }
    std::string bytes;
    Record rec;
    // The id inside the file must match the one in its name, so a file renamed by hand is not sent
    // under a wrong id.
    if (!read_file(path, o.max_bytes, &bytes) || !decode(bytes, &rec) || rec.id != id) {
        // Counted and dequeued in one step, so the stats never show an entry
        // both damaged and still waiting.
        std::lock_guard<std::mutex> lk(o.mu);
        move_aside_locked(o, entry_name(id));
        o.queue.erase(id);
        return Outcome::kDamaged;
    }
    // rec has its own copy of the picture; giving back the raw file here avoids holding the
    // picture twice during the upload.
    bytes.clear();
    bytes.shrink_to_fit();
    ovra_match_result_t result;
    record_to_result(rec, &result);

    // When an earlier try uploaded the picture but the post failed, the store id is reused and the
    // picture is not sent again. This is kept in memory only, so a restarted process uploads once
    // more. The upload runs before any LinkUse is taken, since a teardown would have to wait for
    // it.
    if (o.uploaded_for != id) {
        std::string store_id = upload_result_picture(&result);
        if (store_id.empty()) {
            TG_LOGW("outbox result %" PRIu64 ": picture upload failed, will retry\r\n", id);
            return Outcome::kRetry;
        }
        o.uploaded_for = id;
        o.uploaded_store_id = store_id;
    }
    char *payload = result_payload(&result, o.uploaded_store_id.c_str());
    if (payload == nullptr) return Outcome::kRetry;
    uint64_t now = static_cast<uint64_t>(current_ms_int());
    // A call recorded at 1000000 goes out as an event at 1004000, but as a history post at
    // 1006000, being 6000 ms late. An entry tried before also goes as history. The test now >=
    // recorded_ms comes before the subtraction, which would wrap if the clock had been set back.
    bool on_time = rec.realtime == 1 && o.attempted != id && now >= rec.recorded_ms &&
                   now - rec.recorded_ms <= kLateAfterMs;
    PostForm form = on_time ? PostForm::kEvent : PostForm::kHistory;
    int32_t packet = -1;
    uint32_t generation = 0;
    {
        // The scope ends the use right after the publish, so a detaching link waits for this one
        // call and not for the PUBACK.
        LinkUse link;
        if (link) {
            generation = link.generation();
            packet =
                publish_result(link.mqtt(), form, result_event_id(&result), payload, id, rec.recorded_ms, 1);
        }
    }
    std::free(payload);
    o.attempted = id;
    // At QoS 1 a sent post has a packet identifier above 0. Zero leaves nothing to wait for and is
    // treated like an error; -1 remains when no link was attached.
    if (packet <= 0) {
        TG_LOGW("outbox result %" PRIu64 ": publish failed, res: -0x%04X, will retry\r\n", id,
                static_cast<unsigned>(-packet));
        return Outcome::kRetry;
    }
    TG_LOGI("outbox result %" PRIu64 " sent as %s post, packet %d\r\n", id,
            form == PostForm::kEvent ? "event" : "history", static_cast<int>(packet));

    // The MQTT client writes the packet again until its PUBACK (also after a
    // reconnect); wait for that, and call the link dead when it stays silent.
    Clock::time_point since = Clock::now();
    for (;;) {
        {
            LinkUse link;
            // A packet identifier means something only on the handle that gave it. Once another
            // handle is attached its answer would concern some other packet, so the entry is sent
            // anew.
            if (!link || link.generation() != generation) return Outcome::kRetry;
            int32_t pending = vuro_mqtt_pub_pending(link.mqtt(), static_cast<uint16_t>(packet));
            if (pending == 0) return Outcome::kDelivered;
            if (pending < 0) return Outcome::kRetry;
            if (!link_up()) {
                // Time with the link down does not count: after a reconnect the PUBACK again has
                // the full 10 seconds.
                since = Clock::now();
            } else if (Clock::now() - since >= kPubackBound) {
                TG_LOGW(
                    "outbox result %" PRIu64 ": no PUBACK within %d s, closing the silent link\r\n", id,
                    static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(kPubackBound).count()));
                vuro_mqtt_drop_link(link.mqtt());
                since = Clock::now();
            }
        }
        // Outside the LinkUse scope, so the handles are free during the sleep. On a stop the entry
        // keeps its file and its place in the queue.
        if (pause_for(o, kAckPoll)) return Outcome::kStopped;
    }
}

// The link's listener, which may run on the connection's receive thread, so it only signals. The
// link calls it without holding its own mutex, so taking o.mu here cannot deadlock with
// outbox_start, which sets the listener under o.mu.
void wake_delivery() {
    Outbox &o = ob();
    std::lock_guard<std::mutex> lk(o.mu);
    o.cv.notify_all();
}

// Body of the delivery thread. It holds o.mu while it looks at the state and gives it up for the
// link check and for deliver, so outbox_put is not blocked by an upload or a wait for PUBACK.
void run(Outbox *op) {
    Outbox &o = *op;
    Clock::duration backoff = kRetryFirst;
    Clock::time_point retry_at = Clock::now();
    std::unique_lock<std::mutex> lk(o.mu);
    while (!o.stop) {
        if (o.queue.empty()) {
            o.cv.wait(lk);
            continue;
        }
        // New entries and link events also wake this wait; the loop then checks again and sleeps
        // on until retry_at.
        if (Clock::now() < retry_at) {
            o.cv.wait_until(lk, retry_at);
            continue;
        }
        lk.unlock();
        bool up = link_up();
        lk.lock();
        if (!up) {
            // The link may come up, or a stop be asked for, while the mutex is released above, and
            // that signal would be missed. The limit of one second bounds the delay.
            o.cv.wait_for(lk, std::chrono::seconds(1));
            continue;
        }
        // A copy, since the mutex is released during deliver. The queue cannot be empty here:
        // while the thread runs, entries leave it only through this thread.
        auto head = *o.queue.begin();
        lk.unlock();
        Outcome out = deliver(o, head.first);
        lk.lock();
        switch (out) {
            case Outcome::kDelivered: {
                std::string path = o.dir + "/" + entry_name(head.first);
                // The file goes only after the PUBACK. If the process ends between the two, the
                // next scan finds the entry and it is sent again under the same id, so a result
                // may arrive twice but is not lost here.
                unlink(path.c_str());
                fsync_dir(o.dir);
                o.queue.erase(head.first);
                o.used_bytes -= std::min(o.used_bytes, head.second);
                o.delivered++;
                backoff = kRetryFirst;
                TG_LOGI("outbox result %" PRIu64 " delivered\r\n", head.first);
                break;
            }
            case Outcome::kDamaged:  // already out of the queue
                break;
            case Outcome::kRetry:
                // The failed entry stays at the head, so later results wait behind it and the
                // order is kept.
                retry_at = Clock::now() + backoff;
                backoff = std::min<Clock::duration>(backoff * 2, kRetryMax);
                break;
            case Outcome::kStopped:
                break;
        }
    }
}

}  // namespace

bool outbox_enabled() {
    Outbox &o = ob();
    std::lock_guard<std::mutex> lk(o.mu);
    return o.enabled;
}

// Returns 0 only once the entry is on disk and queued; delivery follows later. The picture is
// copied, so the caller may release its buffers after the return. result itself must not be null.
int32_t outbox_put(const ovra_match_result_t *result) {
    if (result->pic == nullptr || result->pic_name == nullptr) {
        TG_LOGE(
            "upload_match_result after http2 upload cloud_store_id is NULL return -1 please check upload "
            "log\r\n");
        return -1;
    }
    Record r;
    r.realtime = result->is_realtime;
    // A realtime result gets the time of this call, from which deliver judges lateness; any other
    // keeps the time the caller gave.
    r.recorded_ms = result->is_realtime == 1 ? static_cast<uint64_t>(current_ms_int()) : result->time_msec;
    r.matched = result->is_matched;
    r.similarity = result->similarity;
    r.device_id = field(result->device_id, sizeof(result->device_id));
    r.user_pic_id = field(result->user_pic_id, sizeof(result->user_pic_id));
    r.user_info = field(result->user_info, sizeof(result->user_info));
    r.pic_name = result->pic_name;
    r.pic.assign(reinterpret_cast<const char *>(result->pic), result->pic_len);

    Outbox &o = ob();
    std::string dir;
    {
        std::lock_guard<std::mutex> lk(o.mu);
        // The size is known before the id is chosen: the id is fixed-width.
        uint64_t need = encode(r).size();
        if (!make_room_locked(o, need)) {
            o.dropped++;
            TG_LOGW("outbox full (%" PRIu64 " of %" PRIu64
                    " bytes used): result refused, %u refused so far\r\n",
                    o.used_bytes, o.max_bytes, o.dropped);
            return -1;
        }
        // Reserved before the write, under the same lock as the check, so that threads writing at
        // the same time cannot pass the limit together. The write itself runs without the lock.
        o.used_bytes += need;
        uint64_t now = static_cast<uint64_t>(current_ms_int());
        // Ids keep rising even when the clock does not: with last_id 5000, a clock at 7000 gives
        // 7000, but one set back to 4990 gives 5001. The id is also the file name, the queue order
        // and the message id of the post.
        r.id = std::max(now, o.last_id + 1);
        o.last_id = r.id;
        dir = o.dir;
    }
    std::string bytes = encode(r);
    r.pic.clear();
    std::string name = entry_name(r.id);
    // The temporary file is in the same directory, so the rename stays within one file system. Its
    // prefix lets scan_locked tell an interrupted write from an entry.
    bool ok = write_durably(dir, dir + "/" + std::string(kUnfinishedPrefix) + name, dir + "/" + name, bytes);
    std::lock_guard<std::mutex> lk(o.mu);
    if (!ok) {
        o.used_bytes -= std::min<uint64_t>(o.used_bytes, bytes.size());
        TG_LOGE("outbox write of result %" PRIu64 " failed: %s\r\n", r.id, std::strerror(errno));
        return -1;
    }
    // Queued only after the write, so the delivery thread never finds an entry without its
    // complete file.
    o.queue[r.id] = bytes.size();
    o.cv.notify_all();
    TG_LOGI("outbox result %" PRIu64 " queued, %zu in the outbox\r\n", r.id, o.queue.size());
    return 0;
}

void outbox_start() {
    Outbox &o = ob();
    std::lock_guard<std::mutex> lk(o.mu);
    // Does nothing when the outbox is off or the thread runs already; assigning to a std::thread
    // that is still joinable would end the process.
    if (!o.enabled || o.running) return;
    o.stop = false;
    link_set_listener(wake_delivery);
    try {
        o.thread = std::thread(run, &o);
        o.running = true;
    } catch (const std::exception &) {
        TG_LOGE("outbox delivery thread not started\r\n");
    }
}

void outbox_stop() {
    Outbox &o = ob();
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(o.mu);
        if (!o.running) return;
        o.stop = true;
        o.cv.notify_all();
        // The thread object is taken out under the lock, so of two stops at the same time only one
        // joins it.
        t = std::move(o.thread);
        o.running = false;
    }
    // Joined without o.mu, which run needs in order to end. deliver looks at stop only while it
    // waits for the PUBACK, so a picture upload in progress must return first. Must not be called
    // on the delivery thread, which would join itself.
    t.join();
    link_set_listener(nullptr);
}

// Forgets the state in memory; the files stay and a later scan finds them. The delivery thread
// must have ended, because its own fields are reset here too.
void outbox_disable() {
    Outbox &o = ob();
    std::lock_guard<std::mutex> lk(o.mu);
    o.enabled = false;
    o.queue.clear();
    o.damaged.clear();
    o.used_bytes = o.last_id = 0;
    o.delivered = o.dropped = o.damaged_count = 0;
    o.uploaded_for = o.attempted = 0;
}

}  // namespace tarsio

extern "C" int32_t tarsio_outbox_enable(const char *dir, uint32_t max_mb) {
    if (dir == nullptr || dir[0] == '\0' || max_mb == 0) {
        TG_LOGE("tarsio_outbox_enable needs a directory and max_mb above 0\r\n");
        return -1;
    }
    if (g_flag_is_running.load() == 1) {
        TG_LOGE("tarsio_outbox_enable must be called before the SDK starts\r\n");
        return -1;
    }
    // From here on a failure leaves the outbox off, while the refusals above leave an earlier
    // setup as it was. The reset also gives scan_locked empty lists and a zero sum to add to.
    tarsio::outbox_disable();
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        TG_LOGE("tarsio_outbox_enable cannot create %s: %s\r\n", dir, std::strerror(errno));
        return -1;
    }
    tarsio::Outbox &o = tarsio::ob();
    std::lock_guard<std::mutex> lk(o.mu);
    o.dir = dir;
    while (o.dir.size() > 1 && o.dir.back() == '/') o.dir.pop_back();
    // Widened before multiplying: 4096 MB is 4294967296 bytes, one more than 32 bits hold.
    o.max_bytes = static_cast<uint64_t>(max_mb) * 1024 * 1024;
    // Entries found may already exceed a lowered limit. None is deleted for that; new results are
    // refused until enough have been delivered.
    if (access(o.dir.c_str(), W_OK | X_OK) != 0 || !tarsio::scan_locked(o)) {
        TG_LOGE("tarsio_outbox_enable cannot use %s\r\n", dir);
        o.queue.clear();
        o.damaged.clear();
        o.used_bytes = 0;
        return -1;
    }
    o.enabled = true;
    TG_LOGI("outbox enabled in %s, %zu results waiting, %" PRIu64 " of %" PRIu64 " bytes used\r\n",
            o.dir.c_str(), o.queue.size(), o.used_bytes, o.max_bytes);
    return 0;
}

extern "C" int32_t tarsio_outbox_stats(tarsio_outbox_stats_t *out) {
    if (out == nullptr) return -1;
    tarsio::Outbox &o = tarsio::ob();
    std::lock_guard<std::mutex> lk(o.mu);
    if (!o.enabled) return -1;
    // Covers finished entries only; bytes reserved for a running write or held by damaged files
    // are not in queued_bytes. The counters start at zero with each enabling, and damaged then
    // includes the unfinished writes the scan moved aside.
    out->queued = static_cast<uint32_t>(o.queue.size());
    out->queued_bytes = 0;
    for (const auto &e : o.queue) out->queued_bytes += e.second;
    out->delivered = o.delivered;
    out->dropped = o.dropped;
    out->damaged = o.damaged_count;
    return 0;
}
