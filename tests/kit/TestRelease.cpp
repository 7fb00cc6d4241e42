// The test executable's release digest: that of the synthetic test title. The
// linker takes this definition and never pulls the product's from the library.
#include "KitTestDigest.h"
#include "app/loading/GameFiles.h"

namespace app {

const char SupportedXbeSha1[41] = KIT_TEST_XBE_SHA1;

}  // namespace app
