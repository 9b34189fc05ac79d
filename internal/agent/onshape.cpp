// The Onshape side of the agent: following the app's sign-in, taking each relayed
// call once, running it against the app's connection and answering it, the
// uploads tessellation makes, and loading ahead.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/link.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/connect/connect.h"

namespace tarvo::agent {

namespace {

// Runs the Onshape calls the server relays and reports how each one went. A call's id is claimed
// in takeOnshapeCall, then onshapeCall runs doOnshape under a time limit, packs the result or the
// error into one answer, and has tell deliver it with retries before the id is let go. Warm is the
// exception in timing: its answer says what was started, while the loads go on in tasks of their
// own. Two sets guarded by mu_ carry the state between calls: onshapeCalls_ holds the ids now
// running, warming_ the elements now loading. signedIn and awaitLogin ask the app whether it is
// signed in.
constexpr auto kCallLimit = std::chrono::minutes(5);
// The time in which tell may still start another try at delivering an answer. It is apart from
// kCallLimit, which covers only the work.
constexpr auto kAnswerLimit = std::chrono::seconds(120);
// How long one question about the sign-in may take; kLoginRetry below is the pause after a failed
// one.
constexpr auto kLoginLimit = std::chrono::seconds(10);
constexpr auto kLoginRetry = std::chrono::seconds(10);
constexpr auto kWarmLimit = std::chrono::hours(2);

using Message = std::unique_ptr<google::protobuf::Message>;

// An error that did not come from the server's answer, or one that says the
// way there failed: worth another try.
bool failedOnTheWay(const base::Error& err) {
  // An error without a code was not worded by the server, so it says nothing about whether the
  // server would accept the message.
  if (!err.hasCode()) return true;
  auto c = err.code();
  return c == base::Code::Unknown || c == base::Code::DeadlineExceeded || c == base::Code::Unavailable;
}

// The caller picks Req to match the method name, since the bytes carry no type of their own. Bytes
// that do not parse become an error naming the method, which onshapeCall sends back as the answer.
template <class Req>
base::Result<Req> decode(const v1::OnshapeCall& call) {
  Req r;
  if (!r.ParseFromString(call.request())) {
    return base::fail(fmt::format("agent: the {} request does not decode", call.method()));
  }
  return r;
}

// Null stands for a branch the request leaves unset, which a reference to the default message
// could not show. The pointer reaches into the request, so the request must outlive the client
// call it is passed to.
const v1::OnshapeBranch* branchOf(bool has, const v1::OnshapeBranch& b) { return has ? &b : nullptr; }

// The words for the branch of a load ahead.
std::string branchWords(const v1::WarmOnshapeRequest& req) {
  // An unset branch and one without an id read the same. A version named Start gives "version
  // Start", a workspace named Main just "Main".
  if (!req.has_branch() || req.branch().id().empty()) return "the branch";
  if (req.branch().kind() == v1::BRANCH_KIND_VERSION) return "version " + req.branch().name();
  return req.branch().name();
}

}  // namespace

// True only when Onshape is set up and there are neither printers nor a worker to serve.
bool Agent::onshapeOnly() const { return onshape_ && !holdsPrinters() && !worker_; }

// A question that fails or runs past kLoginLimit counts as signed out, so false does not prove
// that the app answered.
bool Agent::signedIn(const base::Context& ctx) const {
  auto [c, cancel] = base::Context::withTimeout(ctx, kLoginLimit);
  auto l = onshape_->client().login(c);
  cancel();
  return l && l->signedIn;
}

// Returns once the app reports a sign-in other than state, or once ctx is done. It does not say
// which, so a caller that cares must look at ctx. An answer with the same state is asked again at
// once; only a failed question is followed by a pause.
void Agent::awaitLogin(const base::Context& ctx, bool state) const {
  while (!ctx.done()) {
    auto l = onshape_->client().loginChange(ctx, state);
    if (l) {
      if (l->signedIn != state) return;
      continue;
    }
    if (!ctx.sleep(kLoginRetry)) return;
  }
}

bool Agent::takeOnshapeCall(const std::string& id) {
  base::MutexLock g(mu_);
  // insert reports false when the id is already in the set, so of two deliveries of one id only
  // the first gets true. Whoever gets true must go on to onshapeCall, because that is where the id
  // is erased.
  return onshapeCalls_.insert(id).second;
}

// Repeats call while its error is one failedOnTheWay accepts, and returns the last status. Any
// other refusal ends it at once, since the same message would be refused again. The limit decides
// whether another try may start; it does not cut short one that is running.
base::Status Agent::tell(const base::Context& ctx, std::string_view what, std::chrono::milliseconds limit,
                         const std::function<base::Status(const base::Context&)>& call) {
  std::chrono::milliseconds wait(1000);
  const auto deadline = steadyNow() + limit;
  for (int attempt = 1;; ++attempt) {
    auto st = call(ctx);
    // The coming wait is counted before sleeping. With a limit of 120 s and calls that fail at
    // once, tries start at 0, 1, 3, 7, 15, 31 and 63 s; the next wait would be 60 s and end at 123
    // s, so the seventh error is returned.
    if (st || !failedOnTheWay(st.error()) || ctx.done() || steadyNow() + wait > deadline) return st;
    log_.warn("telling the server: trying again", "what", what, "try", attempt, "in", base::duration(wait), "error",
              st.error().text());
    if (!ctx.sleep(wait)) return st;
    wait = std::min<std::chrono::milliseconds>(wait * 2, std::chrono::seconds(60));
  }
}

void Agent::onshapeCall(const base::Context& parent, const std::string& id, const v1::OnshapeCall& call) {
  // On every way out the id is let go, so that a later delivery of it runs again.
  struct Release {
    // The guard is declared before everything else in onshapeCall, so it is destroyed last: the id
    // stays claimed until the answer is delivered or given up. It holds a reference to id, which
    // must live as long as the call.
    Agent& a;
    const std::string& id;
    ~Release() {
      base::MutexLock g(a.mu_);
      a.onshapeCalls_.erase(id);
    }
  } release{*this, id};
  v1::FinishOnshapeRequest answer;
  answer.set_command_id(id);
  {
    // The limit is set on a context made for the work alone. A call that uses up its five minutes
    // can therefore still send its error on parent.
    auto [ctx, cancel] = base::Context::withTimeout(parent, kCallLimit);
    auto res = doOnshape(ctx, call);
    cancel();
    if (!res) {
      answer.set_error(res.error().text());
      log_.info("onshape request failed", "method", call.method(), "error", answer.error());
    } else if (std::string bytes; !(*res)->SerializeToString(&bytes)) {
      answer.set_error(fmt::format("agent: the {} answer does not encode", call.method()));
    } else {
      answer.set_ok(true);
      // bytes was filled by the condition above, whose initializer keeps it in scope for this
      // branch as well.
      answer.set_response(std::move(bytes));
    }
  }
  // Every try builds its request from answer again, so answer must not be moved from in here.
  auto st = tell(parent, "onshape answer", kAnswerLimit, [&](const base::Context& c) -> base::Status {
    auto res = rpc_->FinishOnshape(c, connect::Request<v1::FinishOnshapeRequest>(answer));
    if (!res) return base::fail(res.error());
    return {};
  });
  if (!st) log_.warn("finish onshape", "error", st.error().text());
}

// Picks the client call by the method's name and wraps its result in that method's response type.
// TARVO_TRY leaves the function with the error, so a response half filled when a later step fails
// is dropped and the caller gets the error alone.
base::Result<Message> Agent::doOnshape(const base::Context& ctx, const v1::OnshapeCall& call) {
  const onshape::Client client = onshape_->client();
  const std::string& m = call.method();
  if (m == "OnshapeStatus") {
    return Message(std::make_unique<v1::OnshapeStatusResponse>(client.status(ctx)));
  }
  if (m == "ListDocuments") {
    auto req = TARVO_TRY(decode<v1::ListDocumentsRequest>(call));
    auto out = std::make_unique<v1::ListDocumentsResponse>();
    for (auto& d : TARVO_TRY(client.documents(ctx, req.query()))) *out->add_documents() = std::move(d);
    return Message(std::move(out));
  }
  if (m == "ListFolder") {
    auto req = TARVO_TRY(decode<v1::ListFolderRequest>(call));
    auto view = TARVO_TRY(client.folder(ctx, req.folder_id()));
    auto out = std::make_unique<v1::ListFolderResponse>();
    for (auto& f : view.path) *out->add_path() = std::move(f);
    for (auto& f : view.folders) *out->add_folders() = std::move(f);
    for (auto& d : view.documents) *out->add_documents() = std::move(d);
    return Message(std::move(out));
  }
  if (m == "GetDocument") {
    auto req = TARVO_TRY(decode<v1::GetDocumentRequest>(call));
    // The link may name an element and a branch besides the document; the parts it does name are
    // handed back with the document and its branches.
    auto link = onshape::parseLink(req.document());
    if (!link) return base::fail("that is not an Onshape document or link");
    auto out = std::make_unique<v1::GetDocumentResponse>();
    *out->mutable_document() = TARVO_TRY(client.document(ctx, link->documentId));
    for (auto& b : TARVO_TRY(client.branches(ctx, link->documentId))) *out->add_branches() = std::move(b);
    out->set_linked_element_id(link->elementId);
    if (link->branch) {
      bool listed = false;
      // The linked branch is copied from the list, so that it carries what the list says of it and
      // not just what the link held. A workspace missing from the list leaves linked_branch unset.
      for (const auto& b : out->branches()) {
        if (b.id() != link->branch->id()) continue;
        *out->mutable_linked_branch() = b;
        listed = true;
        break;
      }
      // A version the list leaves out is still the one the link names.
      if (!listed && link->branch->kind() == v1::BRANCH_KIND_VERSION) {
        // The version is fetched by its id, appended to the branches and set as the linked one, so
        // that the linked branch can also be found in the list. If fetching it fails, so does the
        // whole call.
        auto v = TARVO_TRY(client.version(ctx, link->documentId, link->branch->id()));
        *out->add_branches() = v;
        *out->mutable_linked_branch() = std::move(v);
      }
    }
    return Message(std::move(out));
  }
  if (m == "ListElements") {
    auto req = TARVO_TRY(decode<v1::ListElementsRequest>(call));
    auto out = std::make_unique<v1::ListElementsResponse>();
    for (auto& e : TARVO_TRY(client.elements(ctx, req.document_id(), req.branch()))) *out->add_elements() = std::move(e);
    return Message(std::move(out));
  }
  if (m == "ListParts") {
    auto req = TARVO_TRY(decode<v1::ListPartsRequest>(call));
    auto parts = TARVO_TRY(
        client.parts(ctx, req.document_id(), req.branch(), req.element_id(), req.element_type(), req.copies()));
    auto out = std::make_unique<v1::ListPartsResponse>();
    for (auto& p : parts) *out->add_parts() = std::move(p);
    return Message(std::move(out));
  }
  if (m == "Thumbnail") {
    auto req = TARVO_TRY(decode<v1::ThumbnailRequest>(call));
    auto out = std::make_unique<v1::ThumbnailResponse>();
    out->set_png(TARVO_TRY(client.thumbnail(ctx, req.href())));
    return Message(std::move(out));
  }
  if (m == "Microversion") {
    auto req = TARVO_TRY(decode<v1::MicroversionRequest>(call));
    auto out = std::make_unique<v1::MicroversionResponse>();
    out->set_microversion(TARVO_TRY(client.microversion(ctx, req.document_id(), req.branch())));
    return Message(std::move(out));
  }
  if (m == "ElementStates") {
    auto req = TARVO_TRY(decode<v1::ElementStatesRequest>(call));
    // The branch goes as a pointer, null when the request has none, beside the microversion.
    auto states = TARVO_TRY(client.elementStates(ctx, req.document_id(), branchOf(req.has_branch(), req.branch()),
                                                 req.microversion()));
    auto out = std::make_unique<v1::ElementStatesResponse>();
    for (auto& e : states) *out->add_elements() = std::move(e);
    return Message(std::move(out));
  }
  if (m == "WorkspaceInfo") {
    auto req = TARVO_TRY(decode<v1::WorkspaceInfoRequest>(call));
    auto out = std::make_unique<v1::WorkspaceInfoResponse>();
    out->set_modified_at(TARVO_TRY(client.workspaceModified(ctx, req.document_id(), req.workspace_id())));
    return Message(std::move(out));
  }
  if (m == "DocumentVersions") {
    auto req = TARVO_TRY(decode<v1::DocumentVersionsRequest>(call));
    auto out = std::make_unique<v1::DocumentVersionsResponse>();
    for (auto& v : TARVO_TRY(client.versions(ctx, req.document_id()))) *out->add_versions() = std::move(v);
    return Message(std::move(out));
  }
  if (m == "MassProperties") {
    auto req = TARVO_TRY(decode<v1::MassPropertiesRequest>(call));
    auto masses = TARVO_TRY(client.massProperties(ctx, req.document_id(), branchOf(req.has_branch(), req.branch()),
                                                  req.microversion(), req.element_id(), req.configuration()));
    auto out = std::make_unique<v1::MassPropertiesResponse>();
    for (const auto& [part, mass] : masses.parts) {
      v1::PartMass pm;
      pm.set_volume(mass.volume);
      pm.set_area(mass.area);
      (*out->mutable_parts())[part] = pm;
    }
    out->set_microversion(masses.microversion);
    out->set_missing(masses.missing);
    return Message(std::move(out));
  }
  if (m == "Assembly") {
    auto req = TARVO_TRY(decode<v1::AssemblyRequest>(call));
    // An empty microversion reads the assembly as the branch has it now; otherwise it is read at
    // that microversion and in the given configuration.
    auto flat = req.microversion().empty()
                    ? client.assembly(ctx, req.document_id(), req.branch(), req.element_id())
                    : client.assemblyAt(ctx, req.document_id(), req.microversion(), req.element_id(),
                                        req.configuration());
    if (!flat) return base::fail(flat.error());
    auto out = std::make_unique<v1::AssemblyResponse>();
    for (auto& p : flat->parts) *out->add_parts() = std::move(p);
    for (auto& o : flat->occurrences) *out->add_occurrences() = std::move(o);
    return Message(std::move(out));
  }
  if (m == "Tessellate") {
    auto req = TARVO_TRY(decode<v1::TessellateRequest>(call));
    const v1::OnshapeRef& ref = req.ref();
    // The mesh comes first because the rest depends on its bytes: the hash is taken from them, the
    // upload is filed under that hash, and the answer names it. The answer carries no mesh, so the
    // upload must have succeeded before it goes out.
    auto stl = TARVO_TRY(client.stl(ctx, ref));
    if (stl.dropped > 0) {
      log_.info("onshape tessellation: collapsed triangles left out", "dropped", stl.dropped, "document",
                ref.document_id(), "element", ref.element_id(), "part", ref.part_id(), "microversion",
                ref.microversion());
    }
    std::string sha = base::sha256Hex(stl.bytes);
    std::string name(base::trim(ref.part_name()));
    // A name of only blanks trims to nothing, so "  \t" is uploaded as "part.stl".
    if (name.empty()) name = "part";
    TARVO_TRY(upload(ctx, sha, name + ".stl", "part", stl.bytes));
    v1::ElementState el = client.elementAt(ctx, ref.document_id(), ref.microversion(), ref.element_id());
    auto out = std::make_unique<v1::TessellateResponse>();
    out->set_sha256(sha);
    out->set_size(static_cast<int64_t>(stl.bytes.size()));
    out->set_element_name(el.name());
    out->set_element_microversion(el.microversion());
    // Measuring is best effort: the part comes in without its figures.
    if (auto mass = client.partMass(ctx, ref); !mass) {
      log_.info("onshape: part not measured", "document", ref.document_id(), "part", ref.part_id(), "error",
                mass.error().text());
    } else if (mass->found) {
      // When the part is not among the measured ones, both figures stay unset and the call still
      // succeeds.
      out->set_volume(mass->mass.volume);
      out->set_area(mass->mass.area);
    }
    return Message(std::move(out));
  }
  if (m == "TessellateStudio") {
    auto req = TARVO_TRY(decode<v1::TessellateStudioRequest>(call));
    auto bodies = TARVO_TRY(
        client.studio(ctx, req.document_id(), req.microversion(), req.element_id(), req.configuration()));
    auto out = std::make_unique<v1::TessellateStudioResponse>();
    for (auto& b : bodies) {
      // A body without a mesh is still listed, but with nothing uploaded and no hash set. One
      // failed upload fails the call, though bodies uploaded before it stay uploaded.
      if (!b.stl.empty()) {
        std::string sha = base::sha256Hex(b.stl);
        TARVO_TRY(upload(ctx, sha, b.body.part().name() + ".stl", "onshape", b.stl));
        b.body.set_mesh_sha256(sha);
      }
      *out->add_bodies() = std::move(b.body);
    }
    return Message(std::move(out));
  }
  if (m == "Warm") {
    auto req = TARVO_TRY(decode<v1::WarmOnshapeRequest>(call));
    auto out = std::make_unique<v1::WarmOnshapeResponse>();
    TARVO_TRY(warm(ctx, client, req, *out));
    return Message(std::move(out));
  }
  return base::fail("no Onshape request " + base::quote(m));
}

// Starts one load for each element not already loading and adds a line to out saying so. The first
// element that cannot be loaded ends the call with an error, while loads started for the elements
// before it go on.
base::Status Agent::warm(const base::Context& ctx, const onshape::Client& client, const v1::WarmOnshapeRequest& req,
                         v1::WarmOnshapeResponse& out) {
  const std::string at = branchWords(req);
  const bool exports = !req.no_exports();
  const std::string tail = exports ? " and each part as a bed brings it in" : "";
  // The loads use a client of their own; the one passed in serves only what has to be read before
  // the call is answered.
  const onshape::Client background = onshape_->client(true);
  for (const auto& el : req.elements()) {
    // Document, branch and element make one load. Whether exports are wanted is not part of the
    // key, so a call without them still finds the running load. A request without a branch gives
    // "doc//element", which is another load.
    std::string key = req.document_id() + "/" + req.branch().id() + "/" + el.id();
    {
      base::MutexLock g(mu_);
      if (warming_.contains(key)) {
        out.add_said(fmt::format("{}: already loading at {}", el.name(), at));
        continue;
      }
    }
    std::function<base::Status(const base::Context&)> load;
    if (el.type() == v1::ELEMENT_TYPE_PART_STUDIO) {
      // Everything is captured by value, because the load outlives the request it came from.
      load = [background, doc = req.document_id(), branch = req.branch(), id = el.id(),
              exports](const base::Context& c) { return background.warmStudio(c, doc, branch, id, exports); };
      out.add_said(fmt::format("{} (part studio) at {}: its parts, their pictures, the studio drawn{}", el.name(), at,
                               tail));
    } else if (el.type() == v1::ELEMENT_TYPE_ASSEMBLY) {
      // The assembly is read within the call, since the words below need its counts of parts and
      // studios. One that cannot be read is then the call's own error, headed by the element's
      // name, as in "Top: ...".
      auto tw = client.assemblyToWarm(ctx, req.document_id(), req.branch(), el.id(), req.all());
      if (!tw) return base::fail(base::wrapText(tw.error(), el.name()));
      out.add_said(fmt::format(
          "{} (assembly) at {}: {} parts from {} part studios, their pictures, each studio drawn{}", el.name(), at,
          tw->parts.size(), tw->studios, tail));
      // tw is moved only here, after the words above have read its counts.
      load = [background, tw = std::move(*tw), exports](const base::Context& c) {
        return background.warmAssembly(c, tw.microversion, tw.parts, exports);
      };
    } else {
      return base::fail(fmt::format("{} is not a part studio or an assembly", el.name()));
    }
    {
      base::MutexLock g(mu_);
      // The key goes in before the task exists. Put in afterwards, it could follow the erase of a
      // quick load, stay for good and have each later call told that the element is already
      // loading.
      warming_.insert(key);
    }
    // Neither the call's end nor the stream's stops a load: it has a context of
    // its own, ended only by its limit or the agent's run.
    bool started = spawn([this, key, name = el.name(), load = std::move(load)](const base::Context& c) {
      auto [lc, cancel] = base::Context::withTimeout(c, kWarmLimit);
      auto began = steadyNow();
      auto st = load(lc);
      cancel();
      auto took = std::chrono::round<std::chrono::seconds>(steadyNow() - began);
      log_.info("onshape: loaded ahead", "element", name, "took", base::duration(took), "error",
                st ? std::string() : st.error().text());
      base::MutexLock g(mu_);
      // Erased whether the load succeeded or failed, so that a failed element can be asked for
      // again.
      warming_.erase(key);
    });
    if (!started) {
      base::MutexLock g(mu_);
      // No task runs that would erase the key, so it is taken back here.
      warming_.erase(key);
    }
  }
  return {};
}

}  // namespace tarvo::agent
