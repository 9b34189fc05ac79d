// The browser extension's native messaging host.
#include "internal/cli/cli.h"

namespace tarvo::cli {

base::Status nativeHost(const std::string&, const std::string&, std::FILE*) {
  return base::fail("the browser extension's messaging host is not in this build of tarvo yet");
}

}  // namespace tarvo::cli
