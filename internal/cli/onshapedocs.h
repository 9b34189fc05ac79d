// Onshape addresses on the command line: the document, branch and elements an address
// names, the parts of those elements, and the references that put parts on beds. The
// onshape command, bed new and the browser extension's host read addresses through
// these.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {

// A document read at one branch, and the elements chosen in it.
struct OnshapePlace {
  v1::OnshapeDocument document;
  v1::OnshapeBranch branch;
  std::vector<v1::OnshapeElement> elements;
};

// Whether a word of the command line names an Onshape document: an address ("://") or
// a bare 24-character id; other shapes are names of files or parts.
bool isOnshapeAddress(std::string_view word);
// The document, its branch (--branch, else the one linked, else the default workspace)
// and its elements (--element by name or id, else the one linked, else every part
// studio).
base::Result<OnshapePlace> openDocument(Client& c, const base::Context& ctx, std::string_view address,
                                        const Args& a);
// The parts of the chosen elements, in element order.
base::Result<std::vector<v1::OnshapePart>> listOnshapeParts(Client& c, const base::Context& ctx,
                                                            const OnshapePlace& place);
// The one part meant by an id (exact) or else a name (any case); none when nothing
// matches; an error when the words name several.
base::Result<std::optional<v1::OnshapePart>> pickOnshapePart(const std::vector<v1::OnshapePart>& parts,
                                                             std::string_view words);
// A part's reference: at the branch's state when the moment of bringing it in comes.
base::Result<v1::OnshapeRef> onshapeRef(const OnshapePlace& place, const v1::OnshapePart& part);
// The address and the --branch and --element given with it, as words of a command
// the shell suggests: following it reads the same branch and elements again.
std::string placeWords(std::string_view address, const Args& a);
// One reference per --part value, in order.
base::Result<std::vector<v1::OnshapeRef>> onshapeRefs(Client& c, const base::Context& ctx, std::string_view address,
                                                      const Args& a);

}  // namespace tarvo::cli
