// The parts library from the shell: parts, parts check, part PART and its verbs, and
// the Onshape settings of updates.
#include "internal/cli/shell.h"

namespace tarvo::cli {

base::Status partsCmd(Client&, const base::Context&, const Args&) {
  return base::fail("tarvo parts is not in this build of tarvo yet: run tarvo version and update");
}
base::Status partCmd(Client&, const base::Context&, const Args&) {
  return base::fail("tarvo part is not in this build of tarvo yet: run tarvo version and update");
}
base::Status onshapeAuto(Client&, const base::Context&, const Args&) {
  return base::fail("tarvo onshape auto is not in this build of tarvo yet: run tarvo version and update");
}
base::Status onshapeEagerness(Client&, const base::Context&, const Args&) {
  return base::fail("tarvo onshape eagerness is not in this build of tarvo yet: run tarvo version and update");
}

}  // namespace tarvo::cli
