// The onshape command: documents, the parts of a document and loading ahead.
#include "internal/base/text.h"
#include "internal/cli/onshapedocs.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

using tarvov1connect::OnshapeServiceClient;

namespace {

// What a.arg names when the argument is missing: "say which document (a link or an id)".
constexpr std::string_view kDocument = "document (a link or an id)";

base::Status docs(Client& c, const base::Context& ctx, const Args& a) {
  v1::ListDocumentsRequest req;
  // The first word is the verb, so the search starts at the second: "docs machine parts" asks for
  // "machine parts", and "docs" alone for an empty query. onshapeCmd has made sure that there is a
  // first word to skip.
  req.set_query(fmt::format("{}", fmt::join(a.words.begin() + 1, a.words.end(), " ")));
  auto res = TARVO_TRY(call(ctx, c.onshapeSvc, &OnshapeServiceClient::ListDocuments, std::move(req)));
  return c.show(res, [&] {
    for (const auto& d : res.documents()) c.p("{}  {}  changed {}", d.id(), cell(d.name(), 50), c.ago(d.modified_at()));
  });
}

// The flags in the arguments choose the branch and the elements inside openDocument;
// listOnshapeParts then reads the parts of the elements it chose.
base::Status parts(Client& c, const base::Context& ctx, const Args& a) {
  const std::string address = TARVO_TRY(a.arg(1, kDocument));
  auto place = TARVO_TRY(openDocument(c, ctx, address, a));
  auto found = TARVO_TRY(listOnshapeParts(c, ctx, place));
  // One answer for every element read, so --json is one message.
  v1::ListPartsResponse res;
  for (auto& p : found) *res.add_parts() = std::move(p);
  // The lambda writes the text for a person; with --json the response itself is printed instead.
  return c.show(res, [&] {
    c.p("{}, {}", place.document.name(), place.branch.name());
    for (const auto& p : res.parts()) {
      // A single part shows no count; three of it show as ×3.
      std::string count = p.count() > 1 ? fmt::format(" ×{}", p.count()) : "";
      std::string library = p.entry_id().empty() ? "" : "  (in the library: " + shortId(p.entry_id()) + ")";
      c.p("  {} {}{}  [{}]{}", pad(p.element_name(), 28), p.name(), count, p.part_id(), library);
    }
    // Without parts there is nothing to put on a bed, so the hint is left out.
    if (res.parts_size() > 0) {
      c.p("Put parts on a bed: tarvo bed new {} --part NAME|ID [--part NAME|ID]...", placeWords(address, a));
    }
  });
}

// Sends the elements openDocument chose along with the branch, so --branch and --element narrow
// the loading just as they narrow a listing.
base::Status warm(Client& c, const base::Context& ctx, const Args& a) {
  const std::string address = TARVO_TRY(a.arg(1, kDocument));
  auto place = TARVO_TRY(openDocument(c, ctx, address, a));
  v1::WarmOnshapeRequest req;
  req.set_document_id(place.document.id());
  *req.mutable_branch() = place.branch;
  for (const auto& e : place.elements) *req.add_elements() = e;
  req.set_no_exports(a.flag("no-exports"));
  req.set_all(a.flag("all"));
  auto res = TARVO_TRY(call(ctx, c.onshapeSvc, &OnshapeServiceClient::WarmOnshape, std::move(req)));
  return c.show(res, [&] {
    c.p("Loading ahead in {}, behind anything else asked of Onshape:", place.document.name());
    for (const auto& s : res.said()) c.p("  {}", s);
    c.line("Opened in tarvo once it is done, it comes at once. tarvo's top bar shows it while it loads.");
  });
}

}  // namespace

// Dispatches on the first word, matched exactly: "Docs" is refused. The auto and eagerness
// handlers get the arguments without the verb, while the three in this file get them whole and
// find the document at index 1.
base::Status onshapeCmd(Client& c, const base::Context& ctx, const Args& a) {
  if (a.words.empty()) return base::fail("onshape docs or parts");
  const std::string& verb = a.words[0];
  if (verb == "auto") return onshapeAuto(c, ctx, a.after(1));
  if (verb == "eagerness") return onshapeEagerness(c, ctx, a.after(1));
  if (verb == "docs") return docs(c, ctx, a);
  if (verb == "parts") return parts(c, ctx, a);
  if (verb == "warm") return warm(c, ctx, a);
  return base::failf("no onshape command {}", base::quote(verb));
}

}  // namespace tarvo::cli
