// SPDX-License-Identifier: Apache-2.0
// Blocking file upload: one HTTP/2 connection per file, a worker thread that
// opens the stream, sends the data and closes it, and the calling thread
// pumping the connection's receive side until the worker disconnects.
#include "pelora_http2.h"

#include <pthread.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "file_utils.h"
#include "http2_crc64.h"
#include "tarsio_internal.h"
#include "tg_log.h"
#include "vuro_core.h"
#include "vuro_http2.h"
#include "vuro_sysdep.h"

namespace {

constexpr size_t kHostBufLen = 100;

const char *or_null(const char *text) {
    return text != nullptr ? text : "(null)";
}

// Bodies from this size on have their CRC-64 summed on a thread of their own.
constexpr uint32_t kCrcThreadMin = 1024 * 1024;
constexpr size_t kCrcThreadStack = size_t{64} * 1024;

// The CRC-64 of the body the upload sends (the caller's buffer, which stays
// unchanged while the upload runs). Large bodies are summed on a thread of
// their own while the upload goes on: the sending thread is busy encrypting,
// and a sum after the last answer would add its whole time to the upload's.
// Without that thread (small body, no thread to be had) it is summed when asked.
class BodyCrc {
   public:
    BodyCrc(const uint8_t *data, uint32_t len) : data_(data), len_(len) {
        if (len < kCrcThreadMin) {
            return;
        }
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) {
            return;
        }
        pthread_attr_setstacksize(&attr, kCrcThreadStack);
        threaded_ = pthread_create(&thread_, &attr, run, this) == 0;
        pthread_attr_destroy(&attr);
    }
    ~BodyCrc() { value(); }
    BodyCrc(const BodyCrc &) = delete;
    BodyCrc &operator=(const BodyCrc &) = delete;

    uint64_t value() {
        if (threaded_) {
            pthread_join(thread_, nullptr);
            threaded_ = false;
            done_ = true;
        }
        if (!done_) {
            crc_ = http2_crc64_update(0, data_, len_);
            done_ = true;
        }
        return crc_;
    }

   private:
    static void *run(void *arg) {
        auto *self = static_cast<BodyCrc *>(arg);
        self->crc_ = http2_crc64_update(0, self->data_, self->len_);
        return nullptr;
    }

    const uint8_t *data_;
    uint32_t len_;
    uint64_t crc_ = 0;
    bool done_ = false;
    bool threaded_ = false;
    pthread_t thread_{};
};

// The server's CRC-64 of the stored file against the bytes this upload sent.
bool crc_matches(const char *server_text, uint64_t sent) {
    uint64_t server = 0;
    return http2_crc64_parse(server_text, &server) && server == sent;
}

// Installs the POSIX table unless it is in force already. Replacing the table
// rewrites the process-wide adapter copy that running connections (another
// upload, the MQTT connection) call through, so it happens only when needed.
void install_posix_table() {
    static std::mutex install_mutex;
    std::lock_guard<std::mutex> lock(install_mutex);
    const vuro_sysdep_portfile_t *cur = vuro_sysdep_get_portfile();
    const vuro_sysdep_portfile_t &posix = g_vuro_sysdep_portfile;
    bool in_force = cur != nullptr && cur->core_sysdep_malloc == posix.core_sysdep_malloc &&
                    cur->core_sysdep_free == posix.core_sysdep_free &&
                    cur->core_sysdep_time == posix.core_sysdep_time &&
                    cur->core_sysdep_sleep == posix.core_sysdep_sleep &&
                    cur->core_sysdep_rand == posix.core_sysdep_rand &&
                    cur->core_sysdep_mutex_init == posix.core_sysdep_mutex_init &&
                    cur->core_sysdep_mutex_lock == posix.core_sysdep_mutex_lock &&
                    cur->core_sysdep_mutex_unlock == posix.core_sysdep_mutex_unlock &&
                    cur->core_sysdep_mutex_deinit == posix.core_sysdep_mutex_deinit;
    if (!in_force) {
        vuro_sysdep_set_portfile(&posix);
    }
}

}  // namespace

extern "C" void http2_event_handler(void *, const vuro_http2_event_t *event, void *) {
    if (event != nullptr && event->type == VURO_H2EVT_DISCONNECT) {
        TG_LOGI("https disconnected\r\n");
    }
}

extern "C" void *http2_fileupload_thread(void *arg) {
    auto *req = static_cast<pelora_http2_upload_req_t *>(arg);
    void *conn = req->http2_handle;
    vuro_http2_stream_t *upload = vuro_http2_fileupload_init(conn);
    if (upload != nullptr) {
        // send_data hands exactly these bytes to the session, or fails.
        BodyCrc sent_crc(req->data, req->data_len);
        uint32_t file_size = req->data_len;
        uint8_t overwrite = 1;
        vuro_http2_fileupload_setopt(upload, VURO_H2FILEOPT_FILE_SIZE, &file_size);
        vuro_http2_fileupload_setopt(upload, VURO_H2FILEOPT_FILE_NAME, req->file_name);
        vuro_http2_fileupload_setopt(upload, VURO_H2FILEOPT_OVERWRITE, &overwrite);

        int32_t res = vuro_http2_fileupload_open_stream(upload);
        if (res < 0) {
            TG_LOGE("vuro_http2_fileupload_open_stream failed, res = -0x%04x\r\n",
                    static_cast<unsigned>(-res));
            TG_LOGE_STATE(res);
        } else if ((res = vuro_http2_fileupload_send_data(upload, req->data, req->data_len)) < 0) {
            TG_LOGE("vuro_http2_fileupload_send_data failed, res = -0x%04x\r\n", static_cast<unsigned>(-res));
            TG_LOGE_STATE(res);
        } else if ((res = vuro_http2_fileupload_close_stream(upload)) < 0) {
            TG_LOGE("vuro_http2_fileupload_close_stream failed, res = -0x%04x\r\n",
                    static_cast<unsigned>(-res));
            TG_LOGE_STATE(res);
        } else if (!crc_matches(upload->crc64, sent_crc.value())) {
            // Stored, but not what was sent (or unproven): no store id, so
            // the caller treats the file as not uploaded.
            TG_LOGE("file upload crc64 mismatch, store_id: %s, server crc64: %s, sent crc64: %" PRIu64 "\r\n",
                    or_null(upload->store_id), or_null(upload->crc64), sent_crc.value());
        } else {
            TG_LOGI("file upload succeed, store_id: %s, crc64: %s\r\n", or_null(upload->store_id),
                    or_null(upload->crc64));
            if (upload->store_id != nullptr) {
                req->store_id = strdup(upload->store_id);
                if (req->store_id != nullptr) {
                    TG_LOGI("file upload succeed, strdup store_id: %s\r\n", req->store_id);
                }
            }
        }
    }
    // Every exit disconnects: that is what ends the caller's pump.
    vuro_http2_disconnect(conn);
    vuro_http2_fileupload_deinit(&upload);
    return nullptr;
}

extern "C" int32_t pelora_http2_upload(ovra_tg_config_t *config, pelora_http2_upload_req_t *req) {
    if (config == nullptr || req == nullptr) {
        return -1;
    }
    if (pelora_http2_uploads_aborted() != 0) {
        TG_LOGW("upload of %s not started: the SDK is stopping\r\n", or_null(req->file_name));
        return -1;
    }
    install_posix_table();
    vuro_state_set_logcb(pelora_state_logcb);

    void *conn = vuro_http2_init();
    if (conn == nullptr) {
        TG_LOGE("vuro_http2_init failed\n");
        return -1;
    }

    char host[kHostBufLen];
    std::memset(host, 0, sizeof(host));
    if (config->http2_url != nullptr) {
        std::strncpy(host, config->http2_url, sizeof(host) - 1);
    }
    uint16_t port = pelora_http2_get_port();
    vuro_tls_credential_t cred = tarsio_builtin_credential();
    uint8_t ping_enabled = 0;

    vuro_http2_setopt(conn, VURO_H2OPT_HOST, host);
    vuro_http2_setopt(conn, VURO_H2OPT_PORT, &port);
    vuro_http2_setopt(conn, VURO_H2OPT_PRODUCT_KEY, config->product_key);
    vuro_http2_setopt(conn, VURO_H2OPT_DEVICE_NAME, config->device_name);
    vuro_http2_setopt(conn, VURO_H2OPT_DEVICE_SECRET, config->device_secret);
    vuro_http2_setopt(conn, VURO_H2OPT_CRED, &cred);
    vuro_http2_setopt(conn, VURO_H2OPT_EVENT_HANDLER, reinterpret_cast<void *>(http2_event_handler));
    vuro_http2_setopt(conn, VURO_H2OPT_PING_ENABLED, &ping_enabled);

    int32_t res = vuro_http2_connect(conn);
    if (res < 0) {
        vuro_http2_deinit(&conn);
        TG_LOGE("vuro_http2_connect failed: -0x%04X\r\n", static_cast<unsigned>(-res));
        TG_LOGE_STATE(res);
        return -1;
    }

    req->http2_handle = conn;
    pthread_t worker;
    if (pthread_create(&worker, nullptr, http2_fileupload_thread, req) != 0) {
        vuro_http2_deinit(&conn);
        req->http2_handle = nullptr;
        return -1;
    }

    // The worker's disconnect makes the receive fail, which ends the pump. A
    // stop disconnects from here: the worker's wait then ends at once.
    bool aborted = false;
    do {
        res = vuro_http2_recv(conn);
        TG_LOGI("vuro_http2_recv res = -0x%04x \r\n", static_cast<unsigned>(-res));
        if (res >= 0 && !aborted && pelora_http2_uploads_aborted() != 0) {
            TG_LOGW("upload of %s cut short: the SDK is stopping\r\n", or_null(req->file_name));
            vuro_http2_disconnect(conn);
            aborted = true;
        }
    } while (res >= 0);

    pthread_join(worker, nullptr);
    req->http2_handle = nullptr;
    res = vuro_http2_deinit(&conn);
    if (res < 0) {
        TG_LOGE("vuro_http2_deinit failed: -0x%04X\r\n", static_cast<unsigned>(-res));
        TG_LOGE_STATE(res);
        return -1;
    }
    return 0;
}

extern "C" int32_t pelora_http2_upload_by_path(ovra_tg_config_t *config, const char *path, char *result) {
    const char *file_name = get_file_name_by_path(path);
    if (file_name == nullptr) {
        TG_LOGE("file_name is null return -1\r\n");
        return -1;
    }
    uint32_t size = 0;
    char *content = read_file_content(path, &size, "r");
    if (content == nullptr) {
        TG_LOGE("file_content is null return -1\r\n");
        return -1;
    }
    pelora_http2_upload_req_t req;
    std::memset(&req, 0, sizeof(req));
    req.data = reinterpret_cast<uint8_t *>(content);
    req.file_name = const_cast<char *>(file_name);
    req.data_len = size;
    int32_t res = pelora_http2_upload(config, &req);
    if (req.store_id != nullptr) {
        if (result != nullptr) {
            std::strncpy(result, req.store_id, PELORA_HTTP2_STORE_ID_BUF_LEN - 1);
            result[PELORA_HTTP2_STORE_ID_BUF_LEN - 1] = '\0';
        }
        std::free(req.store_id);
    }
    std::free(content);
    return res;
}
