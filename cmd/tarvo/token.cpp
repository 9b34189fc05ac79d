#include "cmd/tarvo/modes.h"

namespace tarvo::cmd {

base::Status tokenMode(const Args&) { return base::fail("token is not in this build of tarvo yet: run tarvo version and update"); }

}  // namespace tarvo::cmd
