/* The application's log header repeats what the SDK's own log header declares;
 * a differing macro is a redefinition warning (an error here), a differing
 * prototype a conflicting declaration. */
#include <tarsio/tarsio_log.h>

#include "tg_log.h"

int log_headers_agree;
