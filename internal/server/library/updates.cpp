// Checks of parts from Onshape against Onshape: a workspace part has changed when
// its shape there differs from its newest revision's, a version part when a newer
// version of its document holds it otherwise. A quiet hour costs one question per
// workspace (or document): the seen state skips the masses when nothing moved.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/server/library/library.h"
#include "internal/server/libraryservice.h"
#include "internal/server/server.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using base::invalid;

constexpr int64_t kHourMs = 3600'000;
constexpr int64_t kFirstAfterMs = 2 * 60'000;
// Three minutes: a check that is not forced passes over a document whose parts were all checked
// within this time.
constexpr int64_t kRecentMs = 180'000;
constexpr std::string_view kVolume = "onshape_volume";
constexpr std::string_view kArea = "onshape_area";
// These three are keys in a revision's fields. ensureRecorded fills them in, so later checks can
// compare without asking Onshape about the old state again.
constexpr std::string_view kElementState = "onshape_element_state";

// Empty means not asked yet; a held Result, even a failed one, means the question was already put.
template <class T>
using Asked = std::optional<base::Result<T>>;

// The shortest text that reads back as the same double, in exponent form from
// 10^6 up and below 10^-4.
std::string recorded(double v) {
  char buf[64];
  // The scientific form is made first just to learn the decimal exponent, which decides the form
  // returned.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto e = s.find('e');
  int exp = e == std::string::npos ? 0 : std::stoi(s.substr(e + 1));
  // 1234567 gives 1.234567e+06, exponent 6, and is returned as it is; 0.00012 has exponent -4 and
  // goes on to the fixed form. Zero is written fixed too.
  if (v != 0 && (exp < -4 || exp >= 6)) return s;
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

std::optional<double> number(const v1::Revision& rev, std::string_view key) {
  auto it = rev.fields().find(std::string(key));
  if (it == rev.fields().end()) return std::nullopt;
  double v = 0;
  const auto& t = it->second;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be a number: "12.5 mm" stops short of the end and counts as absent, so
  // measured fails and the masses are asked for again.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

// The revision's measures when it has both and the volume is above 0.
std::optional<std::pair<double, double>> measured(const v1::Revision& rev) {
  auto v = number(rev, kVolume), a = number(rev, kArea);
  if (!v || !a || *v <= 0) return std::nullopt;
  return std::pair{*v, *a};
}

// The tolerance is relative, one part in ten million of the larger value: at 1000000 a difference
// of 0.1 still counts as equal. Two zeros are equal, but zero and a nonzero value are not.
bool near(double a, double b) { return std::abs(a - b) <= 1e-7 * std::max(std::abs(a), std::abs(b)); }
bool same(const v1::PartMass& m, double volume, double area) { return near(m.volume(), volume) && near(m.area(), area); }

// Lets checkDocument compare two updates by what they say, since the time differs from one check
// to the next.
v1::PartUpdate withoutTime(v1::PartUpdate u) {
  u.set_checked_at(0);
  return u;
}

// One entry without a check, or with one older than three minutes, makes the whole document due.
// An age of exactly 180000 ms is still recent. An empty list would count as recent, but checkParts
// builds none.
bool recentlyChecked(const std::vector<v1::Entry>& entries, int64_t now) {
  return std::all_of(entries.begin(), entries.end(), [&](const v1::Entry& e) {
    return e.has_update() && e.update().checked_at() > 0 && now - e.update().checked_at() <= kRecentMs;
  });
}

v1::OnshapeBranch branch(v1::BranchKind kind, const std::string& id) {
  v1::OnshapeBranch b;
  b.set_kind(kind);
  b.set_id(id);
  return b;
}

}  // namespace

// What one check of one document asked, answers and failures alike, so that a
// failed question is not asked again within it.
struct Library::DocCheck {
  Library& lib;
  std::string document;
  std::map<std::string, base::Result<v1::ElementStatesResponse>> states;
  Asked<v1::DocumentVersionsResponse> versions;
  std::map<std::string, base::Result<v1::MassPropertiesResponse>> masses;
  std::map<std::string, base::Result<v1::WorkspaceInfoResponse>> workspaces;

  template <class Req, class Res>
  base::Result<Res> ask(const base::Context& ctx, std::string_view method, const Req& req) {
    Res res;
    TARVO_TRY(askOnshape(lib.onshape, ctx, method, req, res));
    return res;
  }

  base::Result<v1::ElementStatesResponse> elementStates(const base::Context& ctx, const std::string& workspace) {
    // Parts that share a workspace share this answer: five parts cost one question, and if it
    // fails all five get the same error.
    auto it = states.find(workspace);
    if (it != states.end()) return it->second;
    v1::ElementStatesRequest req;
    req.set_document_id(document);
    *req.mutable_branch() = branch(v1::BRANCH_KIND_WORKSPACE, workspace);
    auto got = ask<v1::ElementStatesRequest, v1::ElementStatesResponse>(ctx, "ElementStates", req);
    return states.emplace(workspace, std::move(got)).first->second;
  }

  base::Result<v1::DocumentVersionsResponse> documentVersions(const base::Context& ctx) {
    // The versions belong to the document as a whole, so one slot is enough where the other
    // answers need a map.
    if (!versions) {
      v1::DocumentVersionsRequest req;
      req.set_document_id(document);
      versions = ask<v1::DocumentVersionsRequest, v1::DocumentVersionsResponse>(ctx, "DocumentVersions", req);
    }
    return *versions;
  }

  base::Result<v1::MassPropertiesResponse> mass(const base::Context& ctx, const v1::MassPropertiesRequest& req) {
    // The separator keeps neighbouring fields from running together into the same key. The
    // document is left out because a DocCheck serves just one. The part is left out because one
    // answer holds the masses of the studio's parts, so two parts of one studio in the same
    // configuration ask once.
    std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", static_cast<int>(req.branch().kind()), req.branch().id(),
                                  req.microversion(), req.element_id(), req.configuration());
    auto it = masses.find(key);
    if (it != masses.end()) return it->second;
    auto got = ask<v1::MassPropertiesRequest, v1::MassPropertiesResponse>(ctx, "MassProperties", req);
    return masses.emplace(key, std::move(got)).first->second;
  }

  // The masses of the ref's part studio at a branch, or at the ref's own state.
  base::Result<v1::MassPropertiesResponse> massOf(const base::Context& ctx, const v1::OnshapeRef& ref,
                                                  const std::optional<v1::OnshapeBranch>& at) {
    v1::MassPropertiesRequest req;
    req.set_document_id(ref.document_id());
    if (at) {
      *req.mutable_branch() = *at;
    } else {
      // Without a branch the question is about the microversion the revision was taken at, which
      // gives the old side of the comparison.
      req.set_microversion(ref.microversion());
    }
    req.set_element_id(ref.element_id());
    req.set_configuration(ref.configuration());
    return mass(ctx, req);
  }

  base::Result<v1::WorkspaceInfoResponse> workspace(const base::Context& ctx, const std::string& id) {
    auto it = workspaces.find(id);
    if (it != workspaces.end()) return it->second;
    v1::WorkspaceInfoRequest req;
    req.set_document_id(document);
    req.set_workspace_id(id);
    auto got = ask<v1::WorkspaceInfoRequest, v1::WorkspaceInfoResponse>(ctx, "WorkspaceInfo", req);
    return workspaces.emplace(id, std::move(got)).first->second;
  }

  struct Recorded {
    std::string elementState;
    double volume = 0, area = 0;
  };

  // The revision's element state and measures, asked of Onshape once and then kept
  // in its fields.
  base::Result<Recorded> ensureRecorded(const base::Context& ctx, const v1::Entry& e, v1::Revision& rev,
                                        bool wantState) {
    // Works in two halves, measures first and then the element state. Each is taken from the
    // revision's fields when present and asked of Onshape otherwise, and only what was newly
    // learned is written back.
    const auto& ref = rev.onshape();
    Recorded out;
    std::map<std::string, std::string> keep;
    if (auto m = measured(rev)) {
      std::tie(out.volume, out.area) = *m;
    } else {
      auto got = TARVO_TRY(massOf(ctx, ref, std::nullopt));
      auto part = got.parts().find(ref.part_id());
      // A part missing here is an error and not "gone": this is the state it was taken from, so
      // there is nothing to compare the current shape with.
      if (part == got.parts().end()) {
        return base::fail(fmt::format("Onshape does not measure {} at the state it was taken in", e.name()));
      }
      out.volume = part->second.volume();
      out.area = part->second.area();
      keep[std::string(kVolume)] = recorded(out.volume);
      keep[std::string(kArea)] = recorded(out.area);
    }
    if (auto it = rev.fields().find(std::string(kElementState)); it != rev.fields().end()) out.elementState = it->second;
    // Only workspace parts need the state; versionPart passes false and saves the question.
    if (wantState && out.elementState.empty()) {
      v1::ElementStatesRequest req;
      req.set_document_id(ref.document_id());
      req.set_microversion(ref.microversion());
      auto got = TARVO_TRY((ask<v1::ElementStatesRequest, v1::ElementStatesResponse>(ctx, "ElementStates", req)));
      for (const auto& el : got.elements()) {
        // If the element is not listed the state stays empty and is not kept, so a later check
        // that needs it asks again.
        if (el.element_id() == ref.element_id()) out.elementState = el.microversion();
      }
      if (!out.elementState.empty()) keep[std::string(kElementState)] = out.elementState;
    }
    if (!keep.empty()) {
      // The store is written before the caller's copy of the revision, so a failed write ends the
      // check of this part with rev unchanged.
      TARVO_TRY(lib.u_.entries.SetRevisionFields(ctx, rev.id(), keep));
      for (auto& [k, v] : keep) (*rev.mutable_fields())[k] = v;
    }
    return out;
  }

  using Outcome = std::pair<v1::PartUpdate, std::string>;

  // Goes from the cheap question to the dear one: is the element still there, has its state moved,
  // and only then do the masses differ. The outcome pairs the update with the element state seen,
  // which is the next check's baseline.
  base::Result<Outcome> workspacePart(const base::Context& ctx, const v1::Entry& e, v1::Revision& rev,
                                      const std::optional<store::PartCheck>& prev, int64_t now) {
    const auto& ref = rev.onshape();
    auto states = TARVO_TRY(elementStates(ctx, ref.workspace_id()));
    auto el = std::find_if(states.elements().begin(), states.elements().end(),
                           [&](const v1::ElementState& s) { return s.element_id() == ref.element_id(); });
    Outcome out;
    if (el == states.elements().end()) {
      // The seen state is left empty here, so if the element comes back the next check compares
      // against the revision's own state.
      out.first.set_gone(true);
      return out;
    }
    auto rec = TARVO_TRY(ensureRecorded(ctx, e, rev, true));
    const std::string& current = el->microversion();
    out.second = current;
    // The last state compared wins over the one the revision was taken in. Taken at A and last
    // seen at B, a part still at B needs no masses, and the earlier verdict, changed or not, is
    // repeated.
    std::string baseline = prev && !prev->Seen.empty() ? prev->Seen : rec.elementState;
    if (current == baseline) {
      // Nothing moved since the last comparison.
      if (prev) out.first = prev->Update;
      return out;
    }
    auto got = TARVO_TRY(massOf(ctx, ref, branch(v1::BRANCH_KIND_WORKSPACE, ref.workspace_id())));
    auto part = got.parts().find(ref.part_id());
    // The element is there but the part is not. The seen state is already set, so this verdict
    // stands until the element moves again.
    if (got.missing() || part == got.parts().end()) {
      out.first.set_gone(true);
      return out;
    }
    // The empty update says "unchanged" and also clears an earlier "changed" when the shape has
    // been put back.
    if (same(part->second, rec.volume, rec.area)) return out;  // another part of the studio changed
    out.first.set_changed(true);
    out.first.set_microversion(got.microversion());
    int64_t at = now;
    // The time of the change is a best effort: if the workspace cannot be asked, or gives no time,
    // now is used and the check still succeeds. The cap at now keeps a clock that runs ahead from
    // dating the change in the future.
    if (auto info = workspace(ctx, ref.workspace_id()); info && info->modified_at() > 0) {
      at = std::min(info->modified_at(), now);
    }
    out.first.set_changed_at(at);
    return out;
  }

  // Compares with the newest version only, not those in between. The outcome's second half is the
  // id of the version looked at, so the masses are asked once per new version.
  base::Result<Outcome> versionPart(const base::Context& ctx, const v1::Entry& e, v1::Revision& rev,
                                    const std::optional<store::PartCheck>& prev) {
    const auto& ref = rev.onshape();
    auto list = TARVO_TRY(documentVersions(ctx));
    const v1::OnshapeBranch* newest = nullptr;
    const v1::OnshapeBranch* own = nullptr;
    for (const auto& v : list.versions()) {
      // Both pointers point into list, which must outlive them. Of versions created at the same
      // time, the first listed stays the newest.
      if (!newest || v.created_at() > newest->created_at()) newest = &v;
      if (!own && v.id() == ref.version_id()) own = &v;
    }
    Outcome out;
    // With its own version created at 100 and the newest at 200, the part is compared. An own
    // version missing from the list counts as older; one created at the same time as the newest
    // does not.
    if (newest && newest->id() != ref.version_id() && (!own || own->created_at() < newest->created_at())) {
      out.second = newest->id();
      if (prev && prev->Seen == newest->id()) {
        out.first = prev->Update;
        return out;
      }
      auto rec = TARVO_TRY(ensureRecorded(ctx, e, rev, false));
      auto got = TARVO_TRY(massOf(ctx, ref, branch(v1::BRANCH_KIND_VERSION, newest->id())));
      auto part = got.parts().find(ref.part_id());
      bool gone = got.missing() || part == got.parts().end();
      // A newer version with the same shape is no update, but its id is already noted as seen, so
      // it is not measured next time.
      if (!gone && same(part->second, rec.volume, rec.area)) return out;
      // Exactly one of gone and changed is set, and the version's id, name and time are given in
      // both cases.
      out.first.set_gone(gone);
      out.first.set_changed(!gone);
      out.first.set_version_id(newest->id());
      out.first.set_version_name(newest->name());
      out.first.set_version_at(newest->created_at());
      return out;
    }
    // Nothing newer exists, so the empty update replaces whatever an earlier check said.
    out.second = ref.version_id();
    return out;
  }
};

void Library::checkDocument(const base::Context& ctx, DocCheck& dc, const std::vector<v1::Entry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.id());
  // Without the earlier checks there is no baseline, so the document is left as it was; checkParts
  // is not told and goes on to the next one.
  auto checks = u_.entries.PartChecks(ctx, ids);
  if (!checks) {
    u_.log.warn("parts: read the last checks", "error", checks.error());
    return;
  }
  for (const auto& e : entries) {
    std::optional<store::PartCheck> prev;
    if (auto it = checks->find(e.id()); it != checks->end()) prev = it->second;
    int64_t now = u_.clock.nowMs();
    // A copy, because ensureRecorded adds fields to it while entries is const.
    v1::Revision rev = e.latest();
    auto got = rev.onshape().workspace_id().empty() ? dc.versionPart(ctx, e, rev, prev)
                                                    : dc.workspacePart(ctx, e, rev, prev, now);
    store::PartCheck next;
    if (got) {
      next.Update = std::move(got->first);
      next.Seen = std::move(got->second);
      // The outcome may be a copy of the previous update, which can still carry the error of a
      // failed check.
      next.Update.clear_error();
    } else {
      // What it said before stands, and the next check asks again.
      if (prev) next = *prev;
      next.Update.set_error(message(got.error()));
      u_.log.info("parts: could not check a part against Onshape", "part", e.name(), "error", got.error());
    }
    // Set after a failure too, so a failed check also counts as recent.
    next.Update.set_checked_at(now);
    if (auto st = u_.entries.PutPartCheck(ctx, e.id(), next); !st) {
      u_.log.warn("parts: keep a check", "part", e.name(), "error", st.error());
    }
    v1::PartUpdate before = prev ? withoutTime(prev->Update) : v1::PartUpdate();
    // A first check that finds nothing compares equal to an empty update, so it is stored but not
    // published.
    if (withoutTime(next.Update).SerializeAsString() != before.SerializeAsString()) {
      u_.events.publishChange(v1::TOPIC_LIBRARY, e.id());
    }
  }
}

base::Status Library::checkParts(const base::Context& ctx, const std::vector<std::string>& ids, bool force) {
  if (onshapeAgent().empty()) return base::fail(onshapeAway());
  // Checks run one at a time. The entries are read after the lock is taken, so a check that waited
  // sees the times the one before it stored and can skip those documents.
  base::MutexLock running(checkRunning_);
  store::EntryFilter f;
  f.Onshape = true;
  auto entries = u_.entries.Entries(ctx, f);
  if (!entries) return base::fail(connectErr(entries.error()));
  // No ids means every part that came from Onshape.
  std::set<std::string> named(ids.begin(), ids.end());
  std::vector<std::string> order;
  std::map<std::string, std::vector<v1::Entry>> byDocument;
  for (auto& e : *entries) {
    if (!named.empty() && !named.contains(e.id())) continue;
    // A reference the check cannot follow is passed over.
    if (!followable(e.latest().onshape())) continue;
    const auto& doc = e.latest().onshape().document_id();
    if (!byDocument.contains(doc)) order.push_back(doc);
    // doc refers into e; the move takes place inside push_back, after doc has served as the key.
    byDocument[doc].push_back(std::move(e));
  }
  for (const auto& doc : order) {
    // Cancelling takes effect between documents, and those already done keep their stored results.
    if (ctx.done()) return base::fail(ctx.cause());
    const auto& list = byDocument[doc];
    if (!force && recentlyChecked(list, u_.clock.nowMs())) continue;
    DocCheck dc{*this, doc, {}, {}, {}, {}};
    checkDocument(ctx, dc, list);
  }
  if (!onshapeAutoUpdate(ctx)) return base::ok();
  f.Updates = true;
  // Read again because the first list predates the verdicts just stored.
  auto wanted = u_.entries.Entries(ctx, f);
  if (!wanted) return base::fail(connectErr(wanted.error()));
  for (const auto& e : *wanted) {
    // A part fixed to a version never comes in by itself.
    if (!e.update().changed() || !followable(e.latest().onshape()) || e.latest().onshape().workspace_id().empty()) {
      continue;
    }
    if (!named.empty() && !named.contains(e.id())) continue;
    bringUpAutomatically(ctx, e);
  }
  return base::ok();
}

void Library::watchPartUpdates(const base::Context& ctx) {
  if (onshapeAgent().empty() || onshapeEagerness(ctx) <= 1) return;
  int64_t now = u_.clock.nowMs();
  {
    base::MutexLock g(checksMu_);
    if (!lastLoaded_) {
      // Never checked: 2 minutes from now; else an hour after the last check kept.
      lastCheck_ = now - (kHourMs - kFirstAfterMs);
      if (auto last = u_.entries.LastPartCheck(ctx); last && *last > 0) lastCheck_ = *last;
      lastLoaded_ = true;
    }
    if (now - lastCheck_ < kHourMs) return;
    // Set before the check runs, so calls made meanwhile start no second one, and a failed check
    // waits out the hour as well.
    lastCheck_ = now;
  }
  checkTasks_.spawn([this](const base::Context& c) {
    if (auto st = checkParts(c, {}, false); !st) {
      u_.log.info("parts: the hourly check of Onshape's parts", "error", st.error());
    }
  });
}

// Answers 1 to 3. A missing value, "fast", "0" and "4" all give 1, at which watchPartUpdates does
// nothing; blanks around the number are allowed.
int Library::onshapeEagerness(const base::Context& ctx) {
  auto v = u_.values.GetValue(ctx, kEagernessKey);
  if (!v) return 1;
  auto n = base::parseInt(base::trim(*v));
  if (!n || *n < 1 || *n > 3) return 1;
  return static_cast<int>(*n);
}

bool Library::onshapeAutoUpdate(const base::Context& ctx) {
  auto v = u_.values.GetValue(ctx, kAutoUpdateKey);
  return v && *v == "1";
}

void Library::stopChecks() { checkTasks_.stop(); }

base::Result<connect::Response<v1::CheckPartUpdatesResponse>> libraryService::CheckPartUpdates(
    const base::Context& ctx, const connect::Request<v1::CheckPartUpdatesRequest>& req) {
  auto& lib = s->library();
  std::vector<std::string> ids(req.msg.entry_ids().begin(), req.msg.entry_ids().end());
  // Every named id is looked up before the check starts, so one unknown or unfollowable part
  // refuses the whole request.
  for (const auto& id : ids) {
    auto e = s->st().Entry(ctx, id);
    if (!e) return base::fail(connectErr(e.error()));
    if (!Library::followable(e->latest().onshape())) {
      return base::fail(invalid(e->name() + " did not come from Onshape, or from a workspace or version tarvo can follow"));
    }
  }
  TARVO_TRY(lib.checkParts(ctx, ids, true));
  store::EntryFilter f;
  f.Onshape = true;
  // Read after the check so that the answer carries its results.
  auto entries = s->st().Entries(ctx, f);
  if (!entries) return base::fail(connectErr(entries.error()));
  std::set<std::string> named(ids.begin(), ids.end());
  auto checks = s->st().PartChecks(ctx, [&] {
    std::vector<std::string> all;
    for (const auto& e : *entries) all.push_back(e.id());
    return all;
  }());
  if (!checks) return base::fail(connectErr(checks.error()));
  connect::Response<v1::CheckPartUpdatesResponse> res;
  for (auto& e : *entries) {
    if (!named.empty() && !named.contains(e.id())) continue;
    // Parts with no stored check, such as those checkParts passes over, are left out of the
    // answer.
    if (!checks->contains(e.id())) continue;
    *res.msg.add_entries() = std::move(e);
  }
  return res;
}

}  // namespace tarvo::server
