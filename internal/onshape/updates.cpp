// What the part update checks ask: element states, versions, a workspace's
// time of change, and mass properties with their small in-memory cache.

#include <algorithm>

#include <fmt/format.h>

#include "internal/onshape/internal.h"

namespace tarvo::onshape {

using base::Result;

// The value is copied out while the lock is held, so it stays good after another thread evicts the
// key. A hit does not move the key within order_: eviction goes by first insertion, not by last
// use.
std::optional<Masses> MassCache::get(const std::string& key) const {
  base::MutexLock g(mu_);
  auto it = held_.find(key);
  if (it == held_.end()) return std::nullopt;
  return it->second;
}

void MassCache::put(const std::string& key, Masses m) {
  base::MutexLock g(mu_);
  // Only a key not yet held joins order_, so each key stands there once. Storing under a held key
  // replaces the value and leaves its place in the queue as it was.
  if (!held_.contains(key)) {
    order_.push_back(key);
    // The oldest key must leave both containers together, or they would no longer list the same
    // keys. With kKeys held, one new key makes order_ one too long, its front goes, and the new
    // value is stored after that.
    if (order_.size() > kKeys) {
      held_.erase(order_.front());
      order_.erase(order_.begin());
    }
  }
  held_[key] = std::move(m);
}

namespace {

// "/d/DOC/m/MV" (lasting) or "/d/DOC/" and the branch (lasting for a version).
Result<std::pair<std::string, bool>> stateOf(std::string_view documentId, const v1::OnshapeBranch* branch,
                                             std::string_view microversion) {
  TARVO_TRY(check(documentId));
  // A microversion wins over the branch, which is then not looked at. partMass relies on this when
  // it passes a null branch.
  if (!microversion.empty()) {
    TARVO_TRY(check(microversion));
    return std::pair{fmt::format("/d/{}/m/{}", documentId, microversion), true};
  }
  // Without a microversion the branch decides. Only a version counts as lasting, because a
  // workspace's content can change while its path stays the same.
  auto b = TARVO_TRY(wv(branch));
  return std::pair{fmt::format("/d/{}/{}", documentId, b), branch->kind() == v1::BRANCH_KIND_VERSION};
}

v1::OnshapeBranch readVersion(Val v) {
  v1::OnshapeBranch b;
  b.set_kind(v1::BRANCH_KIND_VERSION);
  b.set_id(v["id"].str());
  b.set_name(v["name"].str());
  b.set_description(v["description"].str());
  b.set_created_at(millis(v["createdAt"].str()));
  return b;
}

std::vector<v1::ElementState> readStates(Val v) {
  std::vector<v1::ElementState> out;
  for (Val e : v.list()) {
    auto& s = out.emplace_back();
    s.set_element_id(e["id"].str());
    s.set_name(e["name"].str());
    s.set_microversion(e["microversionId"].str());
  }
  return out;
}

// An empty configuration leaves its parameter out, giving just "massAsGroup=false". The "?" before
// it is written by massesAt.
std::string query(std::string_view configuration) {
  std::string q;
  if (!configuration.empty()) q = "configuration=" + http::queryEscape(configuration) + "&";
  return q + "massAsGroup=false";
}

}  // namespace

Result<std::vector<v1::ElementState>> Client::elementStates(const base::Context& ctx, std::string_view documentId,
                                                            const v1::OnshapeBranch* branch,
                                                            std::string_view microversion) const {
  // Only the path half of the pair is used here; the lasting flag matters to massProperties, which
  // caches by it.
  auto state = TARVO_TRY(stateOf(documentId, branch, microversion));
  return getAs<std::vector<v1::ElementState>>(
      *this, ctx, "/api/v9/documents" + state.first + "/elements", readStates);
}

// Each way out returns a state with the asked-for id. If a check or the request fails, or no entry
// matches, name and microversion stay empty, and the caller cannot tell these cases apart.
v1::ElementState Client::elementAt(const base::Context& ctx, std::string_view documentId,
                                   std::string_view microversion, std::string_view elementId) const {
  v1::ElementState only;
  only.set_element_id(std::string(elementId));
  // Ids from outside never go into a path unchecked: one that is not an id is not asked about.
  if (!check(documentId) || !check(microversion) || !check(elementId)) return only;
  auto all = getAs<std::vector<v1::ElementState>>(
      *this, ctx, fmt::format("/api/v9/documents/d/{}/m/{}/elements?elementId={}", documentId, microversion, elementId),
      readStates);
  if (!all) return only;
  for (auto& s : *all) {
    // The id is compared again although the request already names the element, so an answer that
    // lists others as well cannot give the wrong one.
    if (s.element_id() == elementId) return s;
  }
  return only;
}

Result<std::vector<v1::OnshapeBranch>> Client::versions(const base::Context& ctx, std::string_view documentId) const {
  TARVO_TRY(check(documentId));
  auto all = TARVO_TRY(getAs<std::vector<v1::OnshapeBranch>>(
      *this, ctx, fmt::format("/api/v9/documents/d/{}/versions", documentId), [](Val v) {
        std::vector<v1::OnshapeBranch> out;
        for (Val e : v.list()) out.push_back(readVersion(e));
        return out;
      }));
  // Onshape gives a new document a version called "Start". It is dropped by exact name, whoever
  // made it.
  std::erase_if(all, [](const v1::OnshapeBranch& b) { return b.name() == "Start"; });
  // Newest first. The sort is stable, so versions with the same time keep the service's order:
  // times 5, 9, 5 become 9 and then the two 5s as they were listed.
  std::stable_sort(all.begin(), all.end(),
                   [](const v1::OnshapeBranch& a, const v1::OnshapeBranch& b) { return a.created_at() > b.created_at(); });
  return all;
}

// Unlike versions, this does not filter by name, so "Start" can still be read by its id.
Result<v1::OnshapeBranch> Client::version(const base::Context& ctx, std::string_view documentId,
                                          std::string_view versionId) const {
  TARVO_TRY(check(documentId));
  TARVO_TRY(check(versionId));
  return getAs<v1::OnshapeBranch>(*this, ctx, fmt::format("/api/v9/documents/d/{}/versions/{}", documentId, versionId),
                                  readVersion);
}

Result<int64_t> Client::workspaceModified(const base::Context& ctx, std::string_view documentId,
                                          std::string_view workspaceId) const {
  TARVO_TRY(check(documentId));
  TARVO_TRY(check(workspaceId));
  return getAs<int64_t>(*this, ctx, fmt::format("/api/v9/documents/d/{}/workspaces/{}", documentId, workspaceId),
                        [](Val v) { return millis(v["modifiedAt"].str()); });
}

// path goes into the request as it stands, so its ids must have been checked by the caller, as
// massProperties does.
Result<Masses> Client::massesAt(const base::Context& ctx, std::string_view path,
                                std::string_view configuration) const {
  std::string req = fmt::format("/api/v9/partstudios{}/massproperties?{}", path, query(configuration));
  auto got = getAs<Masses>(*this, ctx, req, [](Val v) {
    Masses m;
    for (auto& [id, body] : v["bodies"].members()) {
      auto vol = body["volume"].list();
      auto per = body["periphery"].list();
      // A body without a volume or a periphery is left out of the table, so a lookup finds no such
      // part instead of a mass of zero.
      if (vol.empty() || per.empty()) continue;
      // The service answers in metres and the table holds millimetres, so the factors are 1000
      // cubed and 1000 squared: a volume of 0.000002 becomes 2000, a periphery of 0.0012 becomes
      // 1200.
      m.parts[id] = Mass{vol[0].num() * 1e9, per[0].num() * 1e6};
    }
    m.microversion = v["microversionId"].str();
    return m;
  });
  if (!got) {
    // A 404 becomes a success with missing set, so callers can tell it from a failed request. The
    // pointer is tested first because the failure may be of another type than Error; other
    // failures pass on unchanged.
    if (auto* e = base::as<Error>(got.error()); e && e->status == 404) {
      Masses none;
      none.missing = true;
      return none;
    }
  }
  return got;
}

// A failure and a missing element both give an empty table, the same as a studio with no measured
// bodies. This calls massesAt directly and so goes past the masses cache.
std::map<std::string, Mass> Client::massTable(const base::Context& ctx, std::string_view base,
                                              std::string_view configuration) const {
  auto m = massesAt(ctx, base, configuration);
  if (!m || m->missing) return {};
  return m->parts;
}

Result<Masses> Client::massProperties(const base::Context& ctx, std::string_view documentId,
                                      const v1::OnshapeBranch* branch, std::string_view microversion,
                                      std::string_view elementId, std::string_view configuration) const {
  auto [state, lastingState] = TARVO_TRY(stateOf(documentId, branch, microversion));
  TARVO_TRY(check(elementId));
  // The configuration is part of the key, so two configurations of one element are kept apart. An
  // empty one still leaves the "?", as in "/d/D/m/M/e/E?".
  std::string key = fmt::format("{}/e/{}?{}", state, elementId, http::queryEscape(configuration));
  // Only a lasting state may use the cache: a workspace keeps its key while its masses change, and
  // a hit would then be stale. The cache itself is optional.
  if (lastingState && masses) {
    if (auto hit = masses->get(key)) return *hit;
  }
  auto m = TARVO_TRY(massesAt(ctx, fmt::format("{}/e/{}", state, elementId), configuration));
  // A missing element is not kept, so the next call asks for it again.
  if (lastingState && !m.missing && masses) masses->put(key, m);
  return m;
}

Result<Client::PartMassAnswer> Client::partMass(const base::Context& ctx, const v1::OnshapeRef& ref) const {
  TARVO_TRY(check(ref.document_id()));
  TARVO_TRY(check(ref.element_id()));
  TARVO_TRY(check(ref.microversion()));
  auto m = massProperties(ctx, ref.document_id(), nullptr, ref.microversion(), ref.element_id(), ref.configuration());
  if (!m) return base::fail(base::wrap(m.error(), "measure {}", ref.part_id()));
  PartMassAnswer out;
  if (auto it = m->parts.find(ref.part_id()); it != m->parts.end()) {
    // found is set only here. A part that is not in the table, or a missing element with its empty
    // table, is still a success and not an error.
    out.found = true;
    out.mass = it->second;
  }
  return out;
}

}  // namespace tarvo::onshape
