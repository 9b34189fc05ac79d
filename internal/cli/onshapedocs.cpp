/*
 * Turns an address typed on the command line into references to single parts of an Onshape
 * document. openDocument asks the service for the document, settles on one branch and gathers
 * elements into an OnshapePlace; listOnshapeParts then queries that place element by element.
 * pickOnshapePart matches the user's words against the list without further requests, and
 * onshapeRef combines the chosen part with the place. onshapeRefs runs these steps in that order
 * for the --part values, listing the parts once and reusing the list.
 */
#include "internal/cli/onshapedocs.h"

#include "internal/base/text.h"
#include "internal/onshape/onshape.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

bool isOnshapeAddress(std::string_view word) {
  if (!onshape::parseLink(word)) return false;
  // Passing parseLink is not enough here: a word also needs "://" or exactly 24 characters once
  // trimmed. openDocument asks only for parseLink, so it can accept a shape that this test turns
  // down.
  return word.find("://") != std::string_view::npos || base::trim(word).size() == 24;
}

base::Result<OnshapePlace> openDocument(Client& c, const base::Context& ctx, std::string_view address,
                                        const Args& a) {
  if (!onshape::parseLink(address)) {
    return base::failf("{} is not an Onshape link or document id", base::quote(address));
  }
  v1::GetDocumentRequest dreq;
  dreq.set_document(std::string(address));
  auto doc = TARVO_TRY(call(ctx, c.onshapeSvc, &tarvov1connect::OnshapeServiceClient::GetDocument, dreq));

  OnshapePlace place;
  place.document = doc.document();
  // Points into doc's own branch list or linked branch, so doc has to stay alive and unchanged
  // until the branch is copied into place below.
  const v1::OnshapeBranch* branch = nullptr;
  // An explicit --branch wins over the branch in the link, and a name that matches nothing is an
  // error rather than a fall back to the default workspace.
  if (a.has("branch")) {
    const std::string want = base::toLower(a.last("branch"));
    for (const auto& b : doc.branches()) {
      if (base::toLower(b.name()) == want) branch = &b;
    }
    if (!branch) return base::failf("no branch or version {}", base::quote(a.last("branch")));
  } else if (doc.has_linked_branch() && !doc.linked_branch().id().empty()) {
    branch = &doc.linked_branch();
  } else {
    for (const auto& b : doc.branches()) {
      if (b.id() == doc.document().default_workspace_id()) {
        branch = &b;
        break;
      }
    }
  }
  if (!branch) return base::fail("the document has no branch to read");
  place.branch = *branch;

  v1::ListElementsRequest ereq;
  ereq.set_document_id(place.document.id());
  *ereq.mutable_branch() = place.branch;
  auto els = TARVO_TRY(call(ctx, c.onshapeSvc, &tarvov1connect::OnshapeServiceClient::ListElements, ereq));
  const std::string element = a.last("element");
  const std::string elementLower = base::toLower(element);
  for (const auto& e : els.elements()) {
    bool take = false;
    if (a.has("element")) {
      // Names compare without regard to case, ids exactly. One name shared by several elements
      // takes them all.
      take = base::toLower(e.name()) == elementLower || e.id() == element;
    } else if (!doc.linked_element_id().empty()) {
      take = e.id() == doc.linked_element_id();
    } else {
      // With neither a flag nor a linked element, only part studios are read; an element of
      // another type has to be named or linked.
      take = e.type() == v1::ELEMENT_TYPE_PART_STUDIO;
    }
    if (take) place.elements.push_back(e);
  }
  if (place.elements.empty()) return base::fail("no part studio or assembly matches");
  return place;
}

base::Result<std::vector<v1::OnshapePart>> listOnshapeParts(Client& c, const base::Context& ctx,
                                                            const OnshapePlace& place) {
  std::vector<v1::OnshapePart> out;
  for (const auto& e : place.elements) {
    v1::ListPartsRequest req;
    req.set_document_id(place.document.id());
    *req.mutable_branch() = place.branch;
    req.set_element_id(e.id());
    req.set_element_type(e.type());
    auto res = TARVO_TRY(call(ctx, c.onshapeSvc, &tarvov1connect::OnshapeServiceClient::ListParts, req));
    for (auto& p : *res.mutable_parts()) {
      // Filled in from the element when the answer leaves it blank, since pickOnshapePart prints
      // this name to tell equal parts apart and onshapeRef stores it.
      if (p.element_name().empty()) p.set_element_name(e.name());
      out.push_back(std::move(p));
    }
  }
  return out;
}

base::Result<std::optional<v1::OnshapePart>> pickOnshapePart(const std::vector<v1::OnshapePart>& parts,
                                                             std::string_view words) {
  std::vector<const v1::OnshapePart*> found;
  for (const auto& p : parts) {
    if (p.part_id() == words) found.push_back(&p);
  }
  // Names are tried only when no id matched, so a part whose id equals the words wins even if
  // another part bears them as its name.
  if (found.empty()) {
    const std::string lower = base::toLower(words);
    for (const auto& p : parts) {
      if (base::toLower(p.name()) == lower) found.push_back(&p);
    }
  }
  if (found.empty()) return std::optional<v1::OnshapePart>();
  // The error lists each candidate as "element [part id]", which gives the user the id that makes
  // a second try unambiguous.
  if (found.size() > 1) {
    std::vector<std::string> each;
    for (const auto* p : found) each.push_back(fmt::format("{} [{}]", p->element_name(), p->part_id()));
    return base::failf("{} is {} parts ({}): name one by its Onshape part id, or its part studio with --element",
                       base::quote(words), found.size(), fmt::join(each, ", "));
  }
  return std::optional<v1::OnshapePart>(*found[0]);
}

base::Result<v1::OnshapeRef> onshapeRef(const OnshapePlace& place, const v1::OnshapePart& part) {
  v1::OnshapeRef ref;
  // A part that carries its own document id or name keeps it; blank fields mean it belongs to the
  // opened document.
  ref.set_document_id(part.document_id().empty() ? place.document.id() : part.document_id());
  ref.set_document_name(part.document_name().empty() ? place.document.name() : part.document_name());
  ref.set_element_id(part.element_id());
  ref.set_element_name(part.element_name());
  ref.set_part_id(part.part_id());
  ref.set_part_name(part.name());
  ref.set_configuration(part.configuration());
  const bool elsewhere = !part.document_id().empty() && part.document_id() != place.document.id();
  // A part from another document, or one with a microversion, is pinned to that microversion. This
  // path returns before the branch fields are set, because the opened branch does not describe
  // such a part's state.
  if (elsewhere || !part.microversion().empty()) {
    // A part of a derived document is only known at the state the studio names.
    if (part.microversion().empty()) {
      return base::failf("{} comes from another document, whose version is not known", part.name());
    }
    ref.set_microversion(part.microversion());
    ref.set_version_id(part.version_id());
    return ref;
  }
  // Either the version pair or the workspace pair is filled, not both: a version branch gives
  // version_id, any other kind gives workspace_id.
  if (place.branch.kind() == v1::BRANCH_KIND_VERSION) {
    ref.set_version_id(place.branch.id());
    ref.set_version_name(place.branch.name());
  } else {
    ref.set_workspace_id(place.branch.id());
    ref.set_workspace_name(place.branch.name());
  }
  return ref;
}

// Each value goes through shellWord, so --element "Part Studio 1" comes back as --element 'Part
// Studio 1' and stays one word when pasted.
std::string placeWords(std::string_view address, const Args& a) {
  std::string out = shellWord(address);
  for (std::string_view flag : {"branch", "element"}) {
    if (a.has(flag)) out += fmt::format(" --{} {}", flag, shellWord(a.last(flag)));
  }
  return out;
}

base::Result<std::vector<v1::OnshapeRef>> onshapeRefs(Client& c, const base::Context& ctx, std::string_view address,
                                                      const Args& a) {
  // Checked before openDocument so that a command lacking --part fails without a request to the
  // service.
  if (!a.has("part")) {
    return base::failf(
        "say which parts of {} to put on the bed: --part NAME|ID, once for each (tarvo onshape parts {} lists them)",
        address, placeWords(address, a));
  }
  auto place = TARVO_TRY(openDocument(c, ctx, address, a));
  auto parts = TARVO_TRY(listOnshapeParts(c, ctx, place));
  std::vector<v1::OnshapeRef> out;
  // One value that matches nothing or several parts fails the whole call, so the caller gets
  // references for all the values or an error.
  for (const auto& want : a.all("part")) {
    auto part = TARVO_TRY(pickOnshapePart(parts, want));
    if (!part) {
      return base::failf("no part {} in {}, {}: tarvo onshape parts {} lists them", base::quote(want),
                         place.document.name(), place.branch.name(), placeWords(address, a));
    }
    out.push_back(TARVO_TRY(onshapeRef(place, *part)));
  }
  return out;
}

}  // namespace tarvo::cli
