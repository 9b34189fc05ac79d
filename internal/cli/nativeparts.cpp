// The browser extension's Onshape messages: "parts" lists the parts of the element on
// the page, "bring" takes the picked ones into the library, onto new beds or into the
// queue.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/cli/nativehost.h"
#include "internal/layout/layout.h"
#include "internal/onshape/onshape.h"
#include "tarvo/v1/tarvov1connect/tarvo.library_service.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.onshape_service.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.queue_service.connect.h"

namespace tarvo::cli {

using json = nlohmann::json;

namespace {

// Only what the extension needs: empty values stay out of the answer.
void putText(json& j, const char* key, const std::string& v) {
  // A value left out here reads the same to the extension as one the server never had.
  if (!v.empty()) j[key] = v;
}
// False is left out just like an empty text, so a reader of the answer must take a missing key as
// false.
void putBool(json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

}  // namespace

// Only partId is written even when empty; each other key appears when it has something to tell. A
// solid part with count 3, a name and nothing else gives partId, name, count and solid.
json nativePart(const v1::OnshapePart& p) {
  json j{{"partId", p.part_id()}};
  putText(j, "configuration", p.configuration());
  putText(j, "documentId", p.document_id());
  putText(j, "elementId", p.element_id());
  putText(j, "name", p.name());
  putText(j, "elementName", p.element_name());
  if (p.count() != 0) j["count"] = p.count();
  // Unspecified is what a part holds when the server did not set its body kind. It counts as
  // solid, so only a kind known to be something else loses the key.
  putBool(j, "solid", p.body_kind() == v1::BODY_KIND_SOLID || p.body_kind() == v1::BODY_KIND_UNSPECIFIED);
  putBool(j, "standard", p.standard_content());
  // The registry's keys come as a group. A registration whose state is unknown is treated as none,
  // so the extension never sees half-known values.
  if (p.has_registration() && p.registration().state() != v1::REGISTRY_STATE_UNKNOWN) {
    const auto& r = p.registration();
    // This is the registry's own id of the part, apart from the Onshape id under partId.
    putText(j, "registryId", r.part_id());
    putText(j, "registered", r.name());
    putText(j, "version", r.version_mark());
    putBool(j, "behind", r.behind());
    putText(j, "kind", r.kind());
    if (!r.filters().empty()) j["filters"] = std::vector<std::string>(r.filters().begin(), r.filters().end());
  }
  putText(j, "entryId", p.entry_id());
  return j;
}

// The key and the label are always written, as the extension has nothing to show or match without
// them; the rest follows the rule of leaving empties out.
json nativeFilter(const v1::PartFilter& f) {
  json j{{"key", f.key()}, {"label", f.label()}};
  putText(j, "about", f.about());
  putBool(j, "offer", f.offer());
  putBool(j, "fold", f.fold());
  putBool(j, "standard", f.standard());
  return j;
}

json nativeBed(const v1::Bed& b) {
  // A bed without a title goes by its name, so the answer has the same three keys for every bed.
  return json{{"id", b.id()}, {"title", b.title().empty() ? b.name() : b.title()}, {"link", "tarvo://bed/" + b.id()}};
}

// Finds the place the link names, then asks for the parts of each element found there, one call
// after the other. The first call that fails ends the listing with its error, and what was read
// before it is dropped.
base::Result<NativeListing> listNative(Client& c, const base::Context& ctx, std::string_view link) {
  auto l = onshape::parseLink(link);
  // A link to a whole document parses too, but has no element id. It is refused because
  // openDocument would then choose the elements itself and could read every part studio.
  if (!l || l->elementId.empty()) {
    return base::failf("{} is not an Onshape address of a part studio or an assembly", base::quote(link));
  }
  Args a;
  // The id goes in as the --element flag, the way a user would type it, so openDocument narrows
  // the document to the element on the page.
  a.flags["element"] = {l->elementId};
  NativeListing out;
  out.place = TARVO_TRY(openDocument(c, ctx, link, a));
  for (const auto& e : out.place.elements) {
    v1::ListPartsRequest req;
    req.set_document_id(out.place.document.id());
    *req.mutable_branch() = out.place.branch;
    req.set_element_id(e.id());
    req.set_element_type(e.type());
    auto res = TARVO_TRY(call(ctx, c.onshapeSvc, &tarvov1connect::OnshapeServiceClient::ListParts, req));
    for (auto& p : *res.mutable_parts()) {
      // Only an empty name is filled in from the element asked; a name the server gave stays.
      if (p.element_name().empty()) p.set_element_name(e.name());
      out.parts.push_back(std::move(p));
    }
    for (auto& f : *res.mutable_filters()) out.filters.push_back(std::move(f));
  }
  return out;
}

// Finds the listed part a pick stands for. The same configuration wins, then a part listed without
// one, then the first with the right ids. With configurations A, none and B listed, a pick of B
// gives B and a pick of C gives the one without; if only A and B are listed, C gives A.
std::optional<v1::OnshapePart> matchPicked(const std::vector<v1::OnshapePart>& listed, const NativePart& picked) {
  // An id missing on either side matches anything, since the extension and the server both leave
  // out what they do not know. The part id is compared exactly.
  auto same = [](const std::string& a, const std::string& b) { return a.empty() || b.empty() || a == b; };
  const v1::OnshapePart* first = nullptr;
  const v1::OnshapePart* plain = nullptr;
  for (const auto& p : listed) {
    if (p.part_id() != picked.partId || !same(p.document_id(), picked.documentId) ||
        !same(p.element_id(), picked.elementId)) {
      continue;
    }
    // Only an exact configuration ends the search early; the other matches are remembered until
    // the whole list is read.
    if (p.configuration() == picked.configuration) return p;
    if (!first) first = &p;
    if (p.configuration().empty()) plain = &p;
  }
  if (plain) return *plain;
  // The configuration differs from the one picked here; pickedNewPart puts the picked one back on
  // the reference.
  if (first) return *first;
  return std::nullopt;
}

// Joins two sources: the listed part says where it lives in Onshape, the pick says which
// configuration and how many copies are wanted.
base::Result<v1::NewPart> pickedNewPart(const OnshapePlace& place, const v1::OnshapePart& taken,
                                        const NativePart& picked, int64_t requestCopies) {
  auto ref = TARVO_TRY(onshapeRef(place, taken));
  // A configuration the studio lists no part for is still one Onshape can make.
  if (!picked.configuration.empty() && picked.configuration != "default" &&
      picked.configuration != taken.configuration()) {
    ref.set_configuration(picked.configuration);
  }
  v1::NewPart np;
  *np.mutable_onshape() = std::move(ref);
  // The largest of the three counts wins. They are not multiplied: 3 on the part and 5 on the
  // request give 5, while 0 or a negative count on both gives 1. The cast loses nothing for
  // decoded requests, as readCount refuses counts beyond 32 bits.
  np.set_copies(static_cast<int32_t>(std::max<int64_t>({picked.copies, requestCopies, 1})));
  np.set_orient(true);
  return np;
}

base::Result<json> NativeHost::parts(const base::Context& ctx, const NativeRequest& req) {
  auto l = TARVO_TRY(list(*c_, ctx, req.link));
  json parts = json::array(), filters = json::array();
  for (const auto& p : l.parts) parts.push_back(nativePart(p));
  for (const auto& f : l.filters) filters.push_back(nativeFilter(f));
  // This points into the listing, which has to live until the answer is built. Without elements it
  // is null, and the answer has an empty element name and assembly false.
  const v1::OnshapeElement* first = l.place.elements.empty() ? nullptr : &l.place.elements.front();
  return json{{"document", l.place.document.name()},
              {"branch", l.place.branch.name()},
              {"version", l.place.branch.kind() == v1::BRANCH_KIND_VERSION},
              {"element", first ? first->name() : ""},
              {"assembly", first && first->type() == v1::ELEMENT_TYPE_ASSEMBLY},
              {"parts", std::move(parts)},
              {"filters", std::move(filters)}};
}

// Runs in stages: refuse what needs no call, list the element afresh, match every pick, then
// create. A single pick that matches nothing fails the whole request while nothing has been made
// yet.
base::Result<json> NativeHost::bring(const base::Context& ctx, const Progress& progress, const NativeRequest& req) {
  if (req.parts.empty()) return base::fail("no parts picked");
  // The server would refuse them all the same; the host does not even keep them.
  if (req.overPicked) return base::failf("at most {} parts at once", kNativeMaxPicked);
  progress("Reading the part studio");
  auto l = TARVO_TRY(list(*c_, ctx, req.link));
  std::vector<v1::NewPart> news;
  for (const auto& picked : req.parts) {
    auto taken = matchPicked(l.parts, picked);
    if (!taken) {
      return base::failf("no part {} in {}, {} as it is now: reload the page",
                         picked.name.empty() ? picked.partId : picked.name, l.place.document.name(),
                         l.place.branch.name());
    }
    news.push_back(TARVO_TRY(pickedNewPart(l.place, *taken, picked, req.copies)));
  }
  // Counts the picks, not their copies: two picks of five copies each are told as two parts.
  const std::string count = plural(static_cast<int64_t>(news.size()), "part");

  if (req.to == "library") {
    progress("Bringing in " + count);
    v1::BringPartsRequest breq;
    // The parts are moved out, which leaves them hollow. That is fine only because this branch
    // returns before the bed code below reads them.
    for (auto& np : news) *breq.add_parts() = std::move(np);
    auto res = TARVO_TRY(call(ctx, c_->librarySvc, &tarvov1connect::LibraryServiceClient::BringParts, breq));
    json brought = json::array();
    for (const auto& b : res.parts()) {
      brought.push_back(
          json{{"id", b.entry().id()}, {"name", b.entry().name()}, {"link", "tarvo://part/" + b.entry().id()}});
    }
    return json{{"parts", std::move(brought)}, {"said", "Added " + count + " to the library"}};
  }
  // The library has returned above, so two words are left. The test has to stay ahead of Create,
  // or a word the host does not know would still make beds.
  if (req.to != "bed" && req.to != "queue") {
    return base::failf("bring to {}: queue, bed or library", base::quote(req.to));
  }

  progress("Bringing in " + count + " and laying out the bed");
  auto made = TARVO_TRY(c_->lay->Create(ctx, v1::CreateBedRequest{}, news));
  std::vector<v1::Bed> beds;
  // The layout answers with one bed that may be absent and a list of others. They are joined with
  // the single one first, and this order carries over to the answer and the queue.
  if (made.Bed) beds.push_back(*made.Bed);
  beds.insert(beds.end(), made.Made.begin(), made.Made.end());
  json list = json::array();
  for (const auto& b : beds) list.push_back(nativeBed(b));
  const std::string bedCount = plural(static_cast<int64_t>(beds.size()), "bed");
  if (req.to == "bed") {
    return json{{"beds", std::move(list)}, {"said", "Made " + bedCount + ", held in Beds until queued"}};
  }

  progress("Queuing " + bedCount);
  v1::EnqueueRequest q;
  for (const auto& b : beds) q.add_bed_ids(b.id());
  q.set_count(1);
  // The beds exist by now, so a failure is not just passed on: its text first tells that they were
  // made, so the user does not make them twice.
  auto queued = call(ctx, c_->queueSvc, &tarvov1connect::QueueServiceClient::Enqueue, q);
  if (!queued) return base::fail(base::wrap(std::move(queued.error()), "made {}, but queuing failed", bedCount));
  // The number told comes from the jobs the queue answered with, not from the number of beds.
  const int64_t jobs = queued->jobs_size();
  return json{{"beds", std::move(list)},
              {"queued", jobs},
              {"said", "Queued " + plural(jobs, "print") + ": each starts once a printer is free"}};
}

}  // namespace tarvo::cli
