// SPDX-License-Identifier: Apache-2.0
// The streaming sync job against the in-memory passes it replaced (the test
// oracle): random orders and stores run through both in the same data
// directory, and every callback, picture fetch, log line, upload and byte of
// the data directory must come out the same.
//
// TARSIO_SYNC_DIFF_CASES=N runs N cases (default 250); TARSIO_SYNC_DIFF_SEED
// picks another first seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "scratch_io.h"
#include "sync_oracle.h"
#include "tarsio_internal.h"
#include "tarsio_store.h"
#include "tarsio_sync.h"
#include "tg_log.h"
#include "upload_double.h"

namespace fs = std::filesystem;

namespace {

// ---- what a run does, as seen from outside ------------------------------------

std::vector<std::string> g_events;
uint32_t g_salt;

uint32_t _h(const std::string &s) {
    uint32_t h = 2166136261u ^ g_salt;
    for (unsigned char c : s) {
        h = (h ^ c) * 16777619u;
    }
    return h;
}

int record_add(ovra_user_info_t *u) {
    std::string e = std::string("add|") + u->face_id + "|" + u->user_info + "|" +
                    std::to_string(u->pic_flag) + "|" + std::to_string(u->pic_len) + "|";
    if (u->pic != nullptr) {
        e += std::string((const char *)u->pic, (size_t)u->pic_len) + "|" +
             std::to_string((int)u->pic[u->pic_len]);
    }
    e += u->features == nullptr ? "|nofeatures" : "|features";
    for (int i = 0; i < u->feature_num; i++) {
        e += std::string("|") + u->features[i];
    }
    e += "|" + std::to_string(get_deploy_process());
    g_events.push_back(e);
    const uint32_t h = _h(u->face_id) % 10;
    return h < 6 ? 0 : h < 7 ? -1 : 3;
}

int record_delete(char *face_id) {
    g_events.push_back(std::string("del|") + face_id + "|" + std::to_string(get_deploy_process()));
    return _h(std::string("d") + face_id) % 5 == 0 ? 1 : 0;
}

int record_delete_all(void) {
    g_events.push_back("delall");
    return 0;
}

int fetch(const char *url, download_chunk_t *chunk, int32_t) {
    g_events.push_back(std::string("fetch|") + url);
    if (_h(url) % 5 == 0) {
        return -1;
    }
    const std::string body = std::string("PIC:") + url;
    chunk->memory = (char *)malloc(body.size() + 1);
    memcpy(chunk->memory, body.c_str(), body.size() + 1);
    chunk->size = (int32_t)body.size();
    return 0;
}

struct Outcome {
    int32_t result = 0;
    std::vector<std::string> events;
    std::vector<std::string> log;
    std::map<std::string, std::string> files;
    std::vector<std::string> uploads;
    float progress = 0;
    int32_t status = 0;
};

// The log's lines without colours and without the "[TG-SDK] \b:<line> "
// prefix (line numbers differ between the two sources).
std::vector<std::string> _log_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\x1b') {
            while (i < text.size() && text[i] != 'm') i++;
            continue;
        }
        if (text[i] == '\n') {
            lines.push_back(line);
            line.clear();
            continue;
        }
        line += text[i];
        static const std::string kTag = "[TG-SDK] \b:";
        if (line == kTag) {
            while (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') i++;
            if (i + 1 < text.size() && text[i + 1] == ' ') i++;
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// ---- random documents ---------------------------------------------------------------

class Gen {
   public:
    explicit Gen(uint32_t seed) : rng_(seed) {}
    int pick(int n) { return (int)(rng_() % (uint32_t)n); }
    bool chance(int pct) { return pick(100) < pct; }

    std::string ws() {
        static const char *const w[] = {"", "", "", "", " ", "\n", "\t ", "\x01", " \r\n"};
        return w[pick(9)];
    }
    // A JSON string for s, escaped in one of the ways a writer may choose.
    std::string str(const std::string &s) {
        std::string out = "\"";
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += (char)c;
            } else if (c < 0x20 && chance(50)) {
                out += (char)c; /* raw: cJSON takes it */
            } else if (c < 0x20 || (chance(5) && c < 0x80)) {
                char buf[8];
                snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            } else if (c == '/' && chance(50)) {
                out += "\\/";
            } else {
                out += (char)c;
            }
        }
        return out + "\"";
    }
    std::string number() {
        static const char *const n[] = {"1",  "0",  "-3",  "1.5", "1e2",   "2.0",
                                        "01", "-0", "1E0", "7",   "1e400", "-2.5e-3"};
        return n[pick(12)];
    }
    std::string scalar() {
        switch (pick(5)) {
            case 0:
                return str(text());
            case 1:
                return number();
            case 2:
                return "true";
            case 3:
                return "false";
            default:
                return "null";
        }
    }
    std::string text() {
        static const char *const t[] = {"a",         "",       "caf\xc3\xa9", "x y",
                                        "tab\there", "sl/ash", "q\"uote",     "\xe4\xb8\xad"};
        return t[pick(8)];
    }
    std::string id() {
        static const char *const ids[] = {"f0", "f1", "f2", "f3", "f4", "f5", "F1", ""};
        if (chance(4)) {
            return "long-" + std::string(70, 'x') + std::to_string(pick(2));
        }
        return ids[pick(8)];
    }
    std::string md5() {
        static const char *const m[] = {"m0", "m1", "m2"};
        return m[pick(3)];
    }
    std::string object(std::vector<std::pair<std::string, std::string>> members) {
        for (size_t i = members.size(); i > 1; i--) {
            if (chance(30)) std::swap(members[i - 1], members[(size_t)pick((int)i)]);
        }
        std::string out = "{" + ws();
        for (size_t i = 0; i < members.size(); i++) {
            if (i > 0) out += "," + ws();
            out += str(members[i].first) + ws() + ":" + ws() + members[i].second + ws();
        }
        return out + "}";
    }
    std::string array(const std::vector<std::string> &items) {
        std::string out = "[" + ws();
        for (size_t i = 0; i < items.size(); i++) {
            if (i > 0) out += "," + ws();
            out += items[i] + ws();
        }
        return out + "]";
    }
    // A face as a store list holds it, or something else a list may hold.
    std::string stored_face() {
        if (chance(5)) return scalar();
        std::vector<std::pair<std::string, std::string>> m;
        if (!chance(8)) m.push_back({chance(3) ? "FACEID" : "faceId", chance(5) ? number() : str(id())});
        if (!chance(8)) m.push_back({"faceMd5", chance(5) ? "null" : str(md5())});
        if (chance(70)) m.push_back({"userInfo", str(text())});
        if (chance(50)) m.push_back({"clientTag", str(text())});
        if (chance(50)) m.push_back({"index", number()});
        if (chance(10)) m.push_back({"extra", "[1,{\"y\":null}," + str(text()) + "]"});
        if (chance(5)) m.push_back({"faceId", str(id())}); /* a duplicate: the first counts */
        return object(m);
    }
    std::string add_item() {
        if (chance(4)) return scalar();
        std::vector<std::pair<std::string, std::string>> m;
        if (!chance(6)) m.push_back({"faceId", chance(4) ? number() : str(id())});
        if (!chance(10)) m.push_back({"faceMd5", chance(4) ? number() : str(md5())});
        if (chance(80)) m.push_back({"userInfo", chance(3) ? str(std::string(1100, 'u')) : str(text())});
        if (chance(60)) m.push_back({"clientTag", chance(5) ? "null" : str(text())});
        if (chance(60)) m.push_back({"index", chance(5) ? str("3") : number()});
        int kind = pick(10);
        if (kind < 4) {
            std::vector<std::string> f;
            for (int i = pick(3); i > 0; i--) f.push_back(chance(10) ? number() : str("feat" + text()));
            m.push_back({"features", chance(10) ? str("notalist") : array(f)});
        } else if (kind < 9) {
            m.push_back({"faceUrl", chance(5) ? number() : str("pic://" + std::to_string(pick(12)))});
        }
        return object(m);
    }
    std::string delete_item() {
        if (chance(5)) return scalar();
        std::vector<std::pair<std::string, std::string>> m;
        if (!chance(8)) m.push_back({"faceId", chance(5) ? number() : str(id())});
        if (!chance(10)) m.push_back({"faceMd5", str(md5())});
        return object(m);
    }
    std::vector<std::string> items(std::string (Gen::*make)(), int max) {
        std::vector<std::string> v;
        for (int i = pick(max + 1); i > 0; i--) v.push_back((this->*make)());
        return v;
    }
    std::string store(const std::string &gid) {
        if (chance(3)) return "[" + stored_face() + "]";
        std::vector<std::pair<std::string, std::string>> m;
        auto list = [&]() {
            if (chance(3)) return std::string(chance(50) ? "{}" : "\"x\"");
            return array(items(&Gen::stored_face, 8));
        };
        m.push_back({"failedFaceInfos", list()});
        m.push_back({"addFaceInfos", "[]"});
        m.push_back({"currentFaceInfos", list()});
        m.push_back({"groupId", str(gid)});
        m.push_back({"isCleanAll", "\"\""});
        m.push_back({"isCleanAllGroup", "\"\""});
        if (chance(10)) m.push_back({"other", "{\"n\":" + number() + "}"});
        if (chance(5)) m.push_back({"currentFaceInfos", array(items(&Gen::stored_face, 2))});
        std::string s = object(m);
        return mangle(s);
    }
    std::string order() {
        std::vector<std::pair<std::string, std::string>> m;
        int g = pick(40);
        std::string gid = g < 30   ? "g1"
                          : g < 33 ? "g2"
                          : g < 34 ? "a/b"
                          : g < 35 ? "x.bak"
                          : g < 36 ? ""
                                   : "g1";
        if (g == 36) {
            m.push_back({"groupId", "5"});
        } else if (g == 37) {
            m.push_back({"groupId", "\"g1\\u0000x\""});
        } else if (g != 38) {
            m.push_back({g == 39 ? "GROUPID" : "groupId", str(gid)});
        }
        if (!chance(3))
            m.push_back({"addFaceInfos", chance(3) ? "{\"a\":1}" : array(items(&Gen::add_item, 10))});
        if (!chance(3))
            m.push_back({"deleteFaceInfos", chance(3) ? "\"x\"" : array(items(&Gen::delete_item, 6))});
        if (chance(8)) m.push_back({"isCleanAll", chance(50) ? "1" : chance(50) ? "true" : "\"1\""});
        if (chance(3)) m.push_back({"isCleanAllGroup", chance(50) ? "1" : "1.0"});
        if (chance(10)) m.push_back({"isCleanAll", "0"});
        if (chance(8)) m.push_back({"addFaceInfos", array(items(&Gen::add_item, 2))});
        if (chance(10)) m.push_back({"note", scalar()});
        return mangle(object(m));
    }
    // Now and then a text cJSON refuses, or one it takes with something after it.
    std::string mangle(std::string s) {
        int k = pick(100);
        if (k < 4) return s.substr(0, (size_t)pick((int)s.size()));
        if (k < 6) {
            s.insert((size_t)pick((int)s.size()), 1, "#]}\\,\"\x00"[pick(7)]);
            return s;
        }
        if (k < 8) return s + " trailing";
        if (k < 9) return "\xef\xbb\xbf" + s;
        return s;
    }

   private:
    std::mt19937 rng_;
};

// ---- the two runs --------------------------------------------------------------

class SyncDiff : public ::testing::Test {
   protected:
    void SetUp() override {
        log_init("sync_diff", "/tmp", 0, LOG_LEVEL_DEBUG, 0, 0, 0);
        init_all_lock();
        dir_ = scratch::make_temp_dir("sync-diff");
        orders_ = scratch::make_temp_dir("sync-diff-orders");
        memset(&cfg_, 0, sizeof(cfg_));
        data_ = dir_.string();
        cfg_.data_path = const_cast<char *>(data_.c_str());
        g_ovra_tf_config = &cfg_;
        register_add_user(record_add);
        register_delete_user(record_delete);
        register_delete_all(record_delete_all);
        sync_set_picture_fetch(fetch);
    }
    void TearDown() override {
        sync_set_picture_fetch(nullptr);
        g_ovra_tf_config = nullptr;
        register_add_user(nullptr);
        register_delete_user(nullptr);
        register_delete_all(nullptr);
        log_set_level(LOG_LEVEL_ERROR + 1);
        fs::remove_all(dir_);
        fs::remove_all(orders_);
    }

    void prepare(const std::map<std::string, std::string> &files) {
        for (const auto &e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
        for (const auto &f : files) {
            int fd = open((dir_ / f.first).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ((ssize_t)f.second.size(), write(fd, f.second.data(), f.second.size()));
            close(fd);
        }
        memset(g_tag_file_name, 0, sizeof(g_tag_file_name));
        upload_double::reset();
        g_events.clear();
        set_deploy_process(0.0f);
        set_deploy_status(1);
    }

    Outcome finish(int32_t result, const std::string &log) {
        Outcome o;
        o.result = result;
        o.events = g_events;
        o.log = _log_lines(log);
        for (const auto &e : fs::directory_iterator(dir_)) {
            o.files[e.path().filename().string()] = scratch::read_all(e.path());
        }
        for (const auto &u : upload_double::uploads) o.uploads.push_back(u.path + "=" + u.content);
        o.progress = get_deploy_process();
        o.status = get_deploy_status();
        return o;
    }

    Outcome run_oracle(const std::map<std::string, std::string> &files, const std::string &order) {
        prepare(files);
        scratch::StderrCapture cap;
        int32_t r = sync_oracle_apply_order(order);
        if (r == 0) set_deploy_status(0);
        return finish(r, cap.text());
    }

    Outcome run_stream(const std::map<std::string, std::string> &files, const std::string &order) {
        prepare(files);
        const fs::path p = orders_ / "order";
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ((ssize_t)order.size(), write(fd, order.data(), order.size()));
        scratch::StderrCapture cap;
        int32_t r = sync_apply_order(fd, order.size());
        if (r == 0) set_deploy_status(0);
        std::string log = cap.text();
        close(fd);
        return finish(r, log);
    }

    void same(uint32_t seed, const std::map<std::string, std::string> &files, const std::string &order,
              int32_t force) {
        cfg_.force_resync = force;
        g_salt = seed;
        Outcome a = run_oracle(files, order);
        Outcome b = run_stream(files, order);
        if (getenv("TARSIO_SYNC_DIFF_DUMP") != nullptr && a.log != b.log) {
            FILE *f = fopen(getenv("TARSIO_SYNC_DIFF_DUMP"), "wb");
            if (f != nullptr) {
                fwrite(order.data(), 1, order.size(), f);
                fclose(f);
            }
        }
        std::string where = "seed " + std::to_string(seed) + "\norder: " + order +
                            "\nstore: " + (files.count("s_g1") ? files.at("s_g1") : std::string("(none)"));
        where += "\nlog of the oracle / of the streaming job:\n";
        for (size_t i = 0; i < a.log.size() || i < b.log.size(); i++) {
            const std::string x = i < a.log.size() ? a.log[i] : "", y = i < b.log.size() ? b.log[i] : "";
            where +=
                (x == y ? "  " : "! ") + x.substr(0, 160) + (x == y ? "" : "\n  " + y.substr(0, 160)) + "\n";
        }
        ASSERT_EQ(a.result, b.result) << where;
        ASSERT_EQ(a.events, b.events) << where;
        ASSERT_EQ(a.files, b.files) << where;
        ASSERT_EQ(a.uploads, b.uploads) << where;
        ASSERT_EQ(a.log, b.log) << where;
        ASSERT_EQ(a.progress, b.progress) << where;
        ASSERT_EQ(a.status, b.status) << where;
    }

    fs::path dir_, orders_;
    std::string data_;
    ovra_tg_config_t cfg_;
};

TEST_F(SyncDiff, RandomOrdersAndStoresGiveTheOraclesCallbacksStoreBytesAndLogLines) {
    const char *n = getenv("TARSIO_SYNC_DIFF_CASES");
    const char *s = getenv("TARSIO_SYNC_DIFF_SEED");
    const int cases = n ? atoi(n) : 250;
    const uint32_t first = s ? (uint32_t)strtoul(s, nullptr, 10) : 1;
    for (int i = 0; i < cases; i++) {
        const uint32_t seed = first + (uint32_t)i;
        Gen gen(seed);
        std::map<std::string, std::string> files;
        if (!gen.chance(30)) files["s_g1"] = gen.store("g1");
        if (gen.chance(30)) files["s_g2"] = gen.store("g2");
        if (gen.chance(10)) files["notes.txt"] = "kept";
        const std::string order = gen.order();
        ASSERT_NO_FATAL_FAILURE(same(seed, files, order, gen.chance(20) ? 1 : 0));
    }
}

}  // namespace
