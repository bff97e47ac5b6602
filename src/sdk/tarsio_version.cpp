// SPDX-License-Identifier: Apache-2.0
#include "tarsio_version.h"

// Returns the version text the library itself was built with.
extern "C" const char *tarsio_sdk_version(void) {
    return TARSIO_SDK_VERSION;
}
