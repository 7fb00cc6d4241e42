// The digest of the one supported default.xbe, set when the product is
// configured (KESTREL_SUPPORTED_XBE_SHA1). It lives alone in this file so that
// an executable can carry another digest by linking its own definition first:
// the test executable does that for the synthetic test title.
#include "app/loading/GameFiles.h"

namespace app {

const char SupportedXbeSha1[41] = KESTREL_SUPPORTED_XBE_SHA1;

}  // namespace app
