/* SPDX-License-Identifier: Apache-2.0 */
// Test double of the HTTP/2 upload worker: records what would be uploaded and
// answers with store ids chosen by the test.
#ifndef TARSIO_SYNC_UPLOAD_DOUBLE_H
#define TARSIO_SYNC_UPLOAD_DOUBLE_H

#include <functional>
#include <string>
#include <vector>

namespace upload_double {

struct Upload {
    std::string path;
    std::string content;  // the file as it was at upload time
};

extern std::vector<Upload> uploads;
// Store id for an upload of path; "" makes the upload fail (result untouched).
// Default: "id-<n>-<base name>" with n counting uploads from 1.
extern std::function<std::string(const std::string &path)> next_id;

void reset();

}  // namespace upload_double

#endif
