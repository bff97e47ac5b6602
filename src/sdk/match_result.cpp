// Stand-in for result reporting until the upload path exists: it reports
// nothing and says so, so a caller never takes it for a delivered result.
#include "tarsio_sdk.h"
#include "tg_log.h"

extern "C" int32_t upload_match_result(ovra_match_result_t *result) {
  (void)result;
  TG_LOGE("upload_match_result not available in this build, result not reported\r\n");
  return -1;
}
