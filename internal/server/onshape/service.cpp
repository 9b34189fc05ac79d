// OnshapeService: browsing Onshape through the agent that serves it, and bringing
// picked parts into the library. The server adds only the agent's name to the
// status and, to listed parts, what the library and the part registry know.
#include <fmt/format.h>

#include "internal/base/codes.h"
#include "internal/server/library/library.h"
#include "internal/server/onshape/onshape.h"
#include "internal/server/onshapeservice.h"
#include "internal/server/server.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

namespace {

// The procedure's request relayed as it is; the answer is the agent's.
template <class Req, class Res>
base::Result<connect::Response<Res>> relay(Server* s, const base::Context& ctx, std::string_view method,
                                           const Req& req) {
  // A failed ask returns through TARVO_TRY, so a partly filled answer never reaches the caller.
  connect::Response<Res> out;
  TARVO_TRY(s->onshape().ask(ctx, method, req, out.msg));
  return out;
}

}  // namespace

base::Result<connect::Response<v1::OnshapeStatusResponse>> onshapeService::OnshapeStatus(
    const base::Context& ctx, const connect::Request<v1::OnshapeStatusRequest>& req) {
  // An empty name means that no agent serves Onshape at the moment.
  std::string agent = s->onshape().onshapeAgent();
  if (agent.empty()) {
    // Said at once: the status is what a person looks at to learn why.
    connect::Response<v1::OnshapeStatusResponse> out;
    // This goes out as a successful response with the reason in its detail and the agent left
    // empty, not as an error.
    out.msg.set_detail(onshapeAway().text());
    return out;
  }
  // The inner parentheses are needed: without them the preprocessor would take the comma between
  // the two template arguments as one between macro arguments.
  auto out = TARVO_TRY((relay<v1::OnshapeStatusRequest, v1::OnshapeStatusResponse>(s, ctx, "OnshapeStatus", req.msg)));
  out.msg.set_agent(agent);
  return out;
}

base::Result<connect::Response<v1::ListDocumentsResponse>> onshapeService::ListDocuments(
    const base::Context& ctx, const connect::Request<v1::ListDocumentsRequest>& req) {
  return relay<v1::ListDocumentsRequest, v1::ListDocumentsResponse>(s, ctx, "ListDocuments", req.msg);
}

base::Result<connect::Response<v1::ListFolderResponse>> onshapeService::ListFolder(
    const base::Context& ctx, const connect::Request<v1::ListFolderRequest>& req) {
  return relay<v1::ListFolderRequest, v1::ListFolderResponse>(s, ctx, "ListFolder", req.msg);
}

base::Result<connect::Response<v1::GetDocumentResponse>> onshapeService::GetDocument(
    const base::Context& ctx, const connect::Request<v1::GetDocumentRequest>& req) {
  return relay<v1::GetDocumentRequest, v1::GetDocumentResponse>(s, ctx, "GetDocument", req.msg);
}

base::Result<connect::Response<v1::ListElementsResponse>> onshapeService::ListElements(
    const base::Context& ctx, const connect::Request<v1::ListElementsRequest>& req) {
  return relay<v1::ListElementsRequest, v1::ListElementsResponse>(s, ctx, "ListElements", req.msg);
}

base::Result<connect::Response<v1::ThumbnailResponse>> onshapeService::Thumbnail(
    const base::Context& ctx, const connect::Request<v1::ThumbnailRequest>& req) {
  return relay<v1::ThumbnailRequest, v1::ThumbnailResponse>(s, ctx, "Thumbnail", req.msg);
}

base::Result<connect::Response<v1::WarmOnshapeResponse>> onshapeService::WarmOnshape(
    const base::Context& ctx, const connect::Request<v1::WarmOnshapeRequest>& req) {
  // An empty list is refused here, before the agent is asked anything.
  if (req.msg.elements().empty()) return base::fail(base::invalid("say which part studios or assemblies to load ahead"));
  // The agent knows this request as "Warm", which is not the procedure's own name.
  return relay<v1::WarmOnshapeRequest, v1::WarmOnshapeResponse>(s, ctx, "Warm", req.msg);
}

base::Result<connect::Response<v1::ListPartsResponse>> onshapeService::ListParts(
    const base::Context& ctx, const connect::Request<v1::ListPartsRequest>& req) {
  auto out = TARVO_TRY((relay<v1::ListPartsRequest, v1::ListPartsResponse>(s, ctx, "ListParts", req.msg)));
  for (auto& p : *out.msg.mutable_parts()) {
    // The key is document, element, part and configuration, in the order that Onshape::entryOf
    // uses too. It holds no microversion, so a part finds its entry whatever state of the document
    // is listed. With an empty configuration the key simply ends in a slash, as in "d1/e1/p1/".
    auto id = s->st().EntryByOnshapeKey(
        ctx, fmt::format("{}/{}/{}/{}", p.document_id(), p.element_id(), p.part_id(), p.configuration()));
    // A lookup that fails leaves the part as the agent gave it.
    if (id && !id->empty()) p.set_entry_id(*id);
  }
  // Runs after the loop, on parts that already carry their entry ids, and may change them in
  // place. A request without a branch is passed on as a null pointer, not as an empty branch.
  auto filters = s->library().markRegistered(ctx, req.msg.document_id(),
                                             req.msg.has_branch() ? &req.msg.branch() : nullptr,
                                             *out.msg.mutable_parts());
  // Added behind any filters the agent's answer already held.
  for (auto& f : filters) *out.msg.add_filters() = std::move(f);
  return out;
}

base::Result<connect::Response<v1::ImportPartsResponse>> onshapeService::ImportParts(
    const base::Context& ctx, const connect::Request<v1::ImportPartsRequest>& req) {
  const auto& m = req.msg;
  // The branch is needed twice: it fixes the microversion for the whole request, and it is written
  // into the reference of each part taken from it.
  if (!m.has_branch() || m.branch().id().empty()) {
    return base::fail(base::invalid("say which branch or version to bring the parts in from"));
  }
  v1::MicroversionRequest mq;
  mq.set_document_id(m.document_id());
  *mq.mutable_branch() = m.branch();
  v1::MicroversionResponse mv;
  // Asked once, ahead of the loop, so the parts taken from the branch all share one state even if
  // the document is edited while they are brought in. A failure here ends the whole call, unlike a
  // failure of a single part below.
  TARVO_TRY(s->onshape().ask(ctx, "Microversion", mq, mv));

  connect::Response<v1::ImportPartsResponse> out;
  for (const auto& p : m.parts()) {
    // One result for each requested part, in the order of the request. Id and name are set before
    // anything can fail, so an error can still be matched to its part.
    auto* res = out.msg.add_results();
    res->set_part_id(p.part_id());
    res->set_name(p.name());
    v1::OnshapeRef ref;
    // A part that names no document belongs to the one in the request.
    ref.set_document_id(p.document_id().empty() ? m.document_id() : p.document_id());
    ref.set_document_name(p.document_name());
    ref.set_element_id(p.element_id());
    ref.set_element_name(p.element_name());
    ref.set_part_id(p.part_id());
    ref.set_part_name(p.name());
    ref.set_configuration(p.configuration());
    // The branch's state is the default; the first case below replaces it.
    ref.set_microversion(mv.microversion());
    // A part of another document, or at a state of its own, is taken at that state.
    if (ref.document_id() != m.document_id() || (!p.microversion().empty() && p.microversion() != mv.microversion())) {
      // Say the request is for d1, now at m5. A part of d1 at m3 is taken at m3, and a part of d2
      // at m9 is taken at m9. A part of d2 with no microversion gets an empty one here, not m5,
      // which is a state of d1 only, and is then turned down by the check below.
      ref.set_microversion(p.microversion());
      ref.set_version_id(p.version_id());
    } else if (m.branch().kind() == v1::BRANCH_KIND_VERSION) {
      ref.set_version_id(m.branch().id());
      ref.set_version_name(m.branch().name());
    } else {
      // Any kind of branch other than a version is recorded as a workspace.
      ref.set_workspace_id(m.branch().id());
      ref.set_workspace_name(m.branch().name());
    }
    if (ref.microversion().empty()) {
      res->set_error("its document's version is not known");
      continue;
    }
    // Parts are imported one after another, and a failure is noted on its own result while the
    // loop goes on. Parts brought in before it stay in the library and the call still succeeds, so
    // callers have to look at the error of each result.
    auto add = s->library().importOnshape(ctx, ref);
    if (!add) {
      res->set_error(add.error().text());
      continue;
    }
    *res->mutable_entry() = std::move(add->Entry);
    *res->mutable_revision() = std::move(add->Revision);
    res->set_created(add->Created);
  }
  return out;
}

base::Result<connect::Response<v1::PartStudioViewResponse>> onshapeService::PartStudioView(
    const base::Context& ctx, const connect::Request<v1::PartStudioViewRequest>& req) {
  // Not a plain relay: Onshape puts the view together from studios it holds, has stored or loads
  // from the agent.
  return connect::Response<v1::PartStudioViewResponse>(TARVO_TRY(s->onshape().partStudioView(ctx, req.msg)));
}

base::Result<connect::Response<v1::AssemblyViewResponse>> onshapeService::AssemblyView(
    const base::Context& ctx, const connect::Request<v1::AssemblyViewRequest>& req) {
  return connect::Response<v1::AssemblyViewResponse>(TARVO_TRY(s->onshape().assemblyView(ctx, req.msg)));
}

}  // namespace tarvo::server
