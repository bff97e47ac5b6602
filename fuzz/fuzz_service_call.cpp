// SPDX-License-Identifier: Apache-2.0
// A cloud service call through service_event_handler: input is
// "<service id>\n<params JSON>". The sync services meet a job already
// marked as running, so they answer busy and start no thread.
#include <cstdlib>
#include <cstring>

#include "tarsio_internal.h"
#include "tarsio_sdk.h"
#include "tarsio_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool once = [] {  // one registered store so the store-id query has something to find
        store_table_name("g1", g_tag_file_name[0].tag_name);
        strcpy(g_tag_file_name[0].file_name, "cloud\"name\\1");
        return true;
    }();
    (void)once;
    const char *text = reinterpret_cast<const char *>(data);
    const void *nl = memchr(text, '\n', size);
    const size_t id_len = nl != nullptr ? static_cast<size_t>(static_cast<const char *>(nl) - text) : size;
    const char *request = text + (nl != nullptr ? id_len + 1 : size);
    const size_t request_len = size - (request - text);
    const bool sync = (id_len == 16 && (memcmp(text, "SyncFacePictures", 16) == 0 ||
                                        memcmp(text, "SyncFaceFeatures", 16) == 0));
    set_deploy_status(sync || (size > 0 && (data[size - 1] & 1)) ? 1 : 0);
    char *response = nullptr;
    int32_t response_len = 0;
    service_event_handler(static_cast<int32_t>(id_len), text, static_cast<int32_t>(request_len), request,
                          &response, &response_len);
    if (response != nullptr) {
        if (static_cast<size_t>(response_len) != strlen(response)) abort();
        free(response);
    }
    if (get_deploy_status() != (sync || (size > 0 && (data[size - 1] & 1)) ? 1 : 0))
        abort();  // no job started
    return 0;
}
