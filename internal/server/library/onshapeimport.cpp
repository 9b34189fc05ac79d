// Onshape parts into the library: one exact part state exported once, kept under
// its export key for good, and filed as a revision that a worker then reads.
#include <fmt/format.h>

#include <condition_variable>

#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"
#include "internal/server/taskbook.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

namespace {

using base::invalid;

// An export may take this long, whoever waits for it.
constexpr auto kExportLimit = std::chrono::minutes(5);

std::string exportKey(const v1::OnshapeRef& r) {
  return fmt::format("onshape-export/{}/{}/{}/{}/{}", r.document_id(), r.microversion(), r.element_id(), r.part_id(),
                     r.configuration());
}

// The revision fields an export's answer gives: the measures only when both are
// known, the element's state when the agent named it.
std::map<std::string, std::string> exportFields(const v1::TessellateResponse& t) {
  std::map<std::string, std::string> f;
  if (t.volume() > 0 && t.area() > 0) {
    f["onshape_volume"] = base::gfmt(t.volume());
    f["onshape_area"] = base::gfmt(t.area());
  }
  if (!t.element_microversion().empty()) f["onshape_element_state"] = t.element_microversion();
  return f;
}

std::string taskName(const v1::OnshapeRef& r) {
  for (const std::string* n : {&r.part_name(), &r.element_name(), &r.document_name()}) {
    if (!n->empty()) return *n;
  }
  return "an Onshape part";
}

}  // namespace

struct Library::OnshapeExport {
  base::Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  v1::TessellateResponse resp GUARDED_BY(mu);
  std::optional<base::Error> err GUARDED_BY(mu);
};

base::Result<store::LibraryAdd> Library::importOnshape(const base::Context& ctx, const v1::OnshapeRef& asked) {
  if (asked.document_id().empty() || asked.element_id().empty() || asked.part_id().empty()) {
    return base::fail(invalid("an Onshape part needs its document, element and part"));
  }
  v1::OnshapeRef ref = asked;
  if (ref.microversion().empty()) {
    v1::MicroversionRequest q;
    q.set_document_id(ref.document_id());
    auto* b = q.mutable_branch();
    if (!ref.workspace_id().empty()) {
      b->set_kind(v1::BRANCH_KIND_WORKSPACE);
      b->set_id(ref.workspace_id());
      b->set_name(ref.workspace_name());
    } else if (!ref.version_id().empty()) {
      b->set_kind(v1::BRANCH_KIND_VERSION);
      b->set_id(ref.version_id());
      b->set_name(ref.version_name());
    } else {
      return base::fail(invalid("say the part's branch or version"));
    }
    v1::MicroversionResponse mv;
    TARVO_TRY(askOnshape(onshape, ctx, "Microversion", q, mv));
    ref.set_microversion(mv.microversion());
  }

  const std::string key = exportKey(ref);
  v1::TessellateResponse got;
  auto kept = u_.values.GetValue(ctx, key);
  // A value that no longer reads counts as no export: the next one overwrites it.
  if (!kept || kept->empty() || !got.ParseFromString(*kept) || got.sha256().empty()) {
    got = TARVO_TRY(exportOnshape(ctx, key, ref));
  }
  if (!got.element_name().empty()) ref.set_element_name(got.element_name());

  auto add = u_.entries.ImportOnshape(ctx, ref, got.sha256(), got.size(), exportFields(got));
  if (!add) return base::fail(invalid(add.error().text()));
  if (add->Created) {
    u_.events.publishChange(v1::TOPIC_LIBRARY, add->Entry.id());
    u_.events.nudge();
  }
  if (!add->Revision.has_registration()) {
    registerRevision(ctx, add->Revision);
    if (add->Revision.has_registration() && add->Entry.latest().id() == add->Revision.id()) {
      *add->Entry.mutable_latest()->mutable_registration() = add->Revision.registration();
    }
  }
  return std::move(*add);
}

base::Result<v1::TessellateResponse> Library::exportOnshape(const base::Context& ctx, const std::string& key,
                                                            const v1::OnshapeRef& ref) {
  std::shared_ptr<OnshapeExport> ex;
  bool start = false;
  {
    base::MutexLock g(exportMu_);
    auto& slot = exports_[key];
    if (!slot) {
      slot = std::make_shared<OnshapeExport>();
      start = true;
    }
    ex = slot;
  }
  if (start) {
    CallTask task = u_.taskBook.begin(v1::TASK_KIND_EXPORT_ONSHAPE, taskName(ref));
    // Out of the table first, so a caller after a failure starts a new export.
    auto conclude = [this, ex, key, task](v1::TessellateResponse resp, std::optional<base::Error> err) {
      {
        base::MutexLock g(exportMu_);
        exports_.erase(key);
      }
      u_.taskBook.end(task, err);
      {
        base::MutexLock g(ex->mu);
        ex->resp = std::move(resp);
        ex->err = std::move(err);
        ex->done = true;
      }
      ex->cv.notify_all();
    };
    // The export belongs to no caller: it runs on until it ends, or the server does.
    const base::Context values = base::Context::detached(ctx);
    bool spawned = exportTasks_.spawn([this, key, ref, values, conclude](const base::Context& group) {
      // Not a structured binding: the hook below captures the cancel.
      auto made = base::Context::withTimeout(values, kExportLimit);
      const base::Context& limited = made.first;
      const base::CancelFunc cancel = made.second;
      base::DoneHook stop = group.onDone([cancel] { cancel(); });
      if (group.done()) cancel();
      v1::TessellateRequest q;
      *q.mutable_ref() = ref;
      v1::TessellateResponse resp;
      std::optional<base::Error> err;
      if (auto r = askOnshape(onshape, limited, "Tessellate", q, resp); !r) {
        err = r.error();
      } else if (auto put = u_.values.PutValue(limited, key, resp.SerializeAsString()); !put) {
        // Not kept: the next import of this state exports it again.
        u_.log.info("parts: keep an Onshape export", "part", taskName(ref), "error", put.error());
      }
      stop.reset();
      cancel();
      conclude(std::move(resp), std::move(err));
    });
    if (!spawned) conclude({}, base::Error(base::Code::Unavailable, "the server is stopping"));
  }
  base::UniqueLock l(ex->mu);
  if (!ctx.waitFor(l, ex->cv, [&]() REQUIRES(ex->mu) { return ex->done; })) {
    return base::fail(base::Error(base::Code::DeadlineExceeded, "Onshape did not answer in time"));
  }
  if (ex->err) return base::fail(*ex->err);
  return ex->resp;
}

void Library::stopExports() { exportTasks_.stop(); }

}  // namespace tarvo::server
