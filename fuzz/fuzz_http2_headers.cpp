// SPDX-License-Identifier: Apache-2.0
// The HTTP/2 response header capture of an upload stream: name/value pairs
// from the fuzz input (name, 0, value, 0, ...), values terminated as the
// HTTP/2 library hands them over.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_sysdep.h"
#include "http2_internal.h"
#include "vuro_http2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::install();
    static const bool once = [] {  // the layer takes its table from the first handle
        void *h2 = vuro_http2_init();
        vuro_http2_deinit(&h2);
        return true;
    }();
    (void)once;
    const long before = fuzz::outstanding();
    vuro_http2_stream_t rec;
    memset(&rec, 0, sizeof(rec));
    size_t pos = 0;
    while (pos < size) {
        const char *name = reinterpret_cast<const char *>(data + pos);
        const void *end = memchr(name, 0, size - pos);
        const size_t name_len =
            end != nullptr ? static_cast<size_t>(static_cast<const char *>(end) - name) : size - pos;
        pos += name_len + 1;
        std::string value;
        if (pos < size) {
            const char *v = reinterpret_cast<const char *>(data + pos);
            const void *vend = memchr(v, 0, size - pos);
            value.assign(
                v, vend != nullptr ? static_cast<size_t>(static_cast<const char *>(vend) - v) : size - pos);
            pos += value.size() + 1;
        }
        http2::stream_capture_header(&rec, reinterpret_cast<const uint8_t *>(name), name_len,
                                     reinterpret_cast<const uint8_t *>(value.c_str()), value.size());
    }
    vuro_sysdep_portfile_t *s = vuro_sysdep_get_portfile();
    for (char *p : {rec.data_stream_id, rec.upload_id, rec.store_id, rec.crc64}) {
        if (p != nullptr) s->core_sysdep_free(p);
    }
    if (fuzz::outstanding() != before) abort();
    return 0;
}
