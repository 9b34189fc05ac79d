// The onshape command: documents, the parts of a document and loading ahead.
#include "internal/cli/onshapedocs.h"
#include "internal/cli/shell.h"

namespace tarvo::cli {

base::Status onshapeCmd(Client& c, const base::Context& ctx, const Args& a) {
  if (a.words.empty()) return base::fail("onshape docs or parts");
  if (a.words[0] == "auto") return onshapeAuto(c, ctx, a.after(1));
  if (a.words[0] == "eagerness") return onshapeEagerness(c, ctx, a.after(1));
  return base::fail("tarvo onshape is not in this build of tarvo yet: run tarvo version and update");
}

}  // namespace tarvo::cli
