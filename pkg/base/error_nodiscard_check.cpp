// Compiled, never run, by the error_nodiscard tests: a build with -Werror
// must stop at a dropped Status or Result, and let "(void)" through.
#include "pkg/base/error.h"

namespace {

tessavox::base::Status doStatus() { return {}; }
tessavox::base::Result<int> doResult() { return 1; }

}  // namespace

int main() {
#if defined(DROP_STATUS)
  doStatus();
#elif defined(DROP_RESULT)
  doResult();
#else
  (void)doStatus();
  (void)doResult();
#endif
  return 0;
}
