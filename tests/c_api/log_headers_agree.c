/* The SDK's own log header builds on the application's one: the two included
 * together, the installed copy first, must compile without a redefinition or
 * a conflicting declaration. */
#include <tarsio/tarsio_log.h>

#include "tg_log.h"

int log_headers_agree;
