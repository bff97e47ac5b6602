/* SPDX-License-Identifier: Apache-2.0 */
// Test helpers: stderr/stdout capture, scratch directories, whole-file reads.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace scratch {

// Redirects a standard stream's descriptor into a temporary file for the
// lifetime of the object (stdio buffers flushed on both ends).
class StreamCapture {
   public:
    StreamCapture(FILE *stream, int fd) : stream_(stream), fd_(fd) {
        fflush(stream_);
        saved_ = dup(fd_);
        tmp_ = tmpfile();
        dup2(fileno(tmp_), fd_);
    }
    ~StreamCapture() {
        restore();
        if (tmp_ != nullptr) fclose(tmp_);
    }
    StreamCapture(const StreamCapture &) = delete;
    StreamCapture &operator=(const StreamCapture &) = delete;
    std::string text() {
        restore();
        std::string out;
        rewind(tmp_);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), tmp_)) > 0) out.append(buf, n);
        return out;
    }

   private:
    void restore() {
        if (saved_ >= 0) {
            fflush(stream_);
            dup2(saved_, fd_);
            close(saved_);
            saved_ = -1;
        }
    }
    FILE *stream_;
    int fd_;
    int saved_ = -1;
    FILE *tmp_ = nullptr;
};

class StderrCapture : public StreamCapture {
   public:
    StderrCapture() : StreamCapture(stderr, STDERR_FILENO) {}
};

class StdoutCapture : public StreamCapture {
   public:
    StdoutCapture() : StreamCapture(stdout, STDOUT_FILENO) {}
};

inline std::filesystem::path make_temp_dir(const char *tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    char *made = mkdtemp(tmpl.data());
    return made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
}

inline std::string read_all(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each run of digits becomes "N", so time stamps and line numbers compare as a shape.
inline std::string digits_collapsed(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] >= '0' && s[i] <= '9') {
            if (i == 0 || s[i - 1] < '0' || s[i - 1] > '9') out += 'N';
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace scratch
