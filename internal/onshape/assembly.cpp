// Assemblies flattened: every distinct part source once with the number of its
// placements, and every placed part with its transform, visibility and path. All
// sources are pinned to microversions, so what is read of them later can be kept.

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "internal/onshape/internal.h"

namespace tarvo::onshape {

using base::Result;

namespace {

// Folds "default" into the empty string, so both spellings give the same key when definitions are
// looked up and parts are counted.
std::string plainConf(std::string c) { return c == "default" ? "" : c; }

// One instance as its parent assembly lists it. An empty documentId or documentMicroversion is
// tolerated for parts, where assemblyParts fills it from the requested assembly if it can.
struct Inst {
  std::string id, type, name, documentId, elementId, partId, configuration, documentMicroversion, documentVersion;
  bool suppressed = false, standard = false;
};

// One assembly, root or sub, with its direct children only; deeper levels are reached by looking
// up the child's own Def.
struct Def {
  std::string documentId, elementId, configuration, documentMicroversion;
  std::vector<Inst> instances;
};

Def readDef(Val v) {
  Def d{v["documentId"].str(), v["elementId"].str(), plainConf(v["configuration"].str()),
        v["documentMicroversion"].str(), {}};
  for (Val i : v["instances"].list()) {
    d.instances.push_back(Inst{i["id"].str(), i["type"].str(), i["name"].str(), i["documentId"].str(),
                               i["elementId"].str(), i["partId"].str(), plainConf(i["configuration"].str()),
                               i["documentMicroversion"].str(), i["documentVersion"].str(), i["suppressed"].boolean(),
                               i["isStandardContent"].boolean()});
  }
  return d;
}

// The name without a trailing " <digits>" that Onshape adds to repeated instances.
std::string partName(const std::string& name) {
  // For "Bolt <12>", open is 4 and the characters at 6 and 7 are digits, leaving "Bolt". "Bolt <>"
  // has nothing between the brackets and "Bolt <a>" has a non-digit, so both come back whole.
  if (!name.ends_with('>')) return name;
  auto open = name.rfind(" <");
  if (open == std::string::npos || open + 3 > name.size() - 1) return name;
  for (size_t i = open + 2; i + 1 < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return name;
  }
  return name.substr(0, open);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  return fmt::format("{}", fmt::join(parts, sep));
}

}  // namespace

// Walks each occurrence's instance path down from the root definition to the instance it ends at,
// then counts that part under its source key. Parts are finally sorted and the occurrences
// renumbered to match.
Result<Flat> assemblyParts(std::string_view documentId, std::string_view microversion, Val answer) {
  Def root = readDef(answer["rootAssembly"]);
  std::map<std::string, Def> subs;
  for (Val s : answer["subAssemblies"].list()) {
    Def d = readDef(s);
    // The fields and their order must match the key built from an instance in the path walk below,
    // or subassemblies would not resolve.
    std::string key = join({d.documentId, d.documentMicroversion, d.elementId, d.configuration}, "/");
    if (!subs.emplace(key, std::move(d)).second) return base::fail("duplicate subassembly definition");
  }
  struct Occ {
    std::vector<std::string> path;
    std::vector<double> transform;
    bool hidden = false, suppressed = false;
  };
  std::vector<Occ> occs;
  for (Val o : answer["rootAssembly"]["occurrences"].list()) {
    Occ oc;
    for (Val p : o["path"].list()) oc.path.push_back(p.str());
    for (Val t : o["transform"].list()) oc.transform.push_back(t.num());
    oc.hidden = o["hidden"].boolean();
    oc.suppressed = o["suppressed"].boolean();
    occs.push_back(std::move(oc));
  }
  // Gathered before the walk because a part is also hidden when an assembly above it is, and that
  // assembly's occurrence may come later in the list.
  std::set<std::string> hiddenPaths;
  for (const auto& o : occs) {
    if (o.hidden) hiddenPaths.insert(join(o.path, "/"));
  }
  // A root without instances is a valid empty assembly; instances without occurrences mean the
  // placements are lacking.
  if (!root.instances.empty() && occs.empty()) return base::fail("assembly returned no occurrence placements");

  Flat flat;
  std::map<std::string, size_t> index;  // part key to its place in flat.parts
  std::vector<std::string> keys;
  for (const auto& o : occs) {
    if (o.suppressed) continue;
    if (o.path.empty()) return base::fail("assembly occurrence has no instance path");
    const Def* def = &root;
    const Inst* last = nullptr;
    bool left = false;
    for (size_t i = 0; i < o.path.size(); ++i) {
      auto it = std::find_if(def->instances.begin(), def->instances.end(),
                             [&](const Inst& in) { return in.id == o.path[i]; });
      if (it == def->instances.end()) return base::failf("unresolved assembly occurrence {}", join(o.path, "/"));
      // A suppressed instance anywhere on the path drops the whole occurrence. This comes before
      // the type checks, so a suppressed instance of an unsupported type is no error.
      if (it->suppressed) {
        left = true;
        break;
      }
      // Only steps before the last go down a level, so the last instance may be a part or an
      // assembly.
      if (i + 1 < o.path.size()) {
        if (it->type != "Assembly") return base::fail("non-assembly in occurrence path");
        auto sub = subs.find(join({it->documentId, it->documentMicroversion, it->elementId, it->configuration}, "/"));
        if (sub == subs.end()) return base::failf("unresolved subassembly {}", it->name);
        def = &sub->second;
      }
      last = &*it;
    }
    // The order of the tests matters: if the first step was suppressed, last is still null.
    // Assemblies get no entry of their own, since their parts have their own occurrences.
    if (left || last->type == "Assembly") continue;
    if (last->type != "Part") return base::failf("unsupported BOM instance type {}", last->type);
    if (o.transform.size() != 16) return base::fail("part occurrence has invalid placement");
    std::string doc = last->documentId.empty() ? std::string(documentId) : last->documentId;
    std::string mv = last->documentMicroversion;
    // The requested microversion applies only to the requested document. A part from another
    // document that names none is refused below, as its source would not be pinned.
    if (mv.empty() && doc == documentId) mv = std::string(microversion);
    if (mv.empty() || last->elementId.empty() || last->partId.empty()) {
      return base::failf("part {} has incomplete immutable source", last->name);
    }
    std::string key = join({doc, mv, last->elementId, last->partId, last->configuration}, "/");
    auto [at, made] = index.emplace(key, flat.parts.size());
    // Name, version and the other fields come from the first placement found; later ones with the
    // same key only raise the count.
    if (made) {
      auto& p = flat.parts.emplace_back();
      p.set_document_id(doc);
      p.set_element_id(last->elementId);
      p.set_part_id(last->partId);
      p.set_microversion(mv);
      p.set_version_id(last->documentVersion);
      p.set_configuration(last->configuration);
      p.set_standard_content(last->standard);
      p.set_name(partName(last->name));
      p.set_thumbnail(shadedView(fmt::format("/d/{}/m/{}/e/{}", doc, mv, last->elementId), last->partId,
                                 last->configuration));
      keys.push_back(key);
    }
    auto& part = flat.parts[at->second];
    part.set_count(part.count() + 1);
    bool hidden = o.hidden;
    // Tests each leading piece of the path: for a/b/c these are a, a/b and a/b/c. Hidden parts are
    // still counted and listed, just marked.
    for (size_t n = 1; n <= o.path.size() && !hidden; ++n) {
      hidden = hiddenPaths.contains(join(std::vector<std::string>(o.path.begin(), o.path.begin() + n), "/"));
    }
    auto& occ = flat.occurrences.emplace_back();
    occ.set_part(static_cast<int32_t>(at->second));
    for (double t : o.transform) occ.add_transform(t);
    occ.set_hidden(hidden);
    for (const auto& p : o.path) occ.add_path(p);
  }

  // Sorts indices rather than parts, because keys is indexed by the old positions. Keys are
  // distinct, so parts with equal names still get a fixed order.
  std::vector<size_t> order(flat.parts.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (flat.parts[a].name() != flat.parts[b].name()) return flat.parts[a].name() < flat.parts[b].name();
    return keys[a] < keys[b];
  });
  // The inverse of order: with order {2, 0, 1}, placeOf is {1, 2, 0}, so an occurrence of old part
  // 2 now points to part 0.
  std::vector<int32_t> placeOf(order.size());
  std::vector<v1::OnshapePart> sorted;
  sorted.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    placeOf[order[i]] = static_cast<int32_t>(i);
    sorted.push_back(std::move(flat.parts[order[i]]));
  }
  flat.parts = std::move(sorted);
  for (auto& o : flat.occurrences) o.set_part(placeOf[static_cast<size_t>(o.part())]);
  return flat;
}

Result<Flat> Client::assemblyAt(const base::Context& ctx, std::string_view documentId, std::string_view microversion,
                                std::string_view elementId, std::string_view configuration) const {
  TARVO_TRY(check(documentId));
  TARVO_TRY(check(microversion));
  TARVO_TRY(check(elementId));
  std::string path = fmt::format(
      "/api/v9/assemblies/d/{}/m/{}/e/{}?configuration={}&includeMateFeatures=false&includeNonSolids=true", documentId,
      microversion, elementId, http::queryEscape(configuration.empty() ? "default" : configuration));
  auto a = TARVO_TRY(fetch(ctx, path, "application/json"));
  auto j = TARVO_TRY(parseAnswer(path, a));
  std::optional<WrongKind> wrong;
  auto flat = assemblyParts(documentId, microversion, Val(&j, &wrong));
  // Looked at before flat, so an answer of the wrong shape is reported as such and not as some
  // error that followed from it.
  if (wrong) return base::fail(wrongShape(path, a, *wrong));
  if (!flat) return flat;
  // Each document is asked for once, however many parts it holds. A failed lookup is kept as an
  // empty name and does not fail the assembly.
  std::map<std::string, std::string> names;
  for (auto& p : flat->parts) {
    auto it = names.find(p.document_id());
    if (it == names.end()) {
      auto d = document(ctx, p.document_id());
      it = names.emplace(p.document_id(), d ? d->name() : "").first;
    }
    p.set_document_name(it->second);
  }
  return flat;
}

Result<Flat> Client::assembly(const base::Context& ctx, std::string_view documentId, const v1::OnshapeBranch& branch,
                              std::string_view elementId) const {
  // The branch is resolved once, up front, so the assembly is read at one fixed state even if the
  // branch moves on meanwhile.
  std::string mv = TARVO_TRY(microversion(ctx, documentId, branch));
  return assemblyAt(ctx, documentId, mv, elementId, "");
}

}  // namespace tarvo::onshape
