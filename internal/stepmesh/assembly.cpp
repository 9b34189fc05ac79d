/*
 * Finds where each solid of a STEP file stands by following the file's assembly structure.
 * readReps collects the representations with their solids, and readLinks, which needs them, turns
 * relationships and mapped items into links from child to parent. groups merges representations
 * that are one shape written in several pieces. instances then walks from the root products down
 * the links and gives each solid with its representation and its transform to the top.
 */
#include "internal/stepmesh/assembly.h"

#include <algorithm>
#include <set>

#include "internal/stepmesh/problem.h"

namespace tarvo::stepmesh {

// Accepts names such as ADVANCED_BREP_SHAPE_REPRESENTATION but not
// CONTEXT_DEPENDENT_SHAPE_REPRESENTATION, which ends the same way yet describes a placement.
bool isRepType(std::string_view name) {
  return (name == "REPRESENTATION" || name.ends_with("SHAPE_REPRESENTATION")) &&
         name.find("DEFINITION") == std::string_view::npos && name.find("DEPENDENT") == std::string_view::npos;
}

bool isSolidType(std::string_view name) {
  return name == "MANIFOLD_SOLID_BREP" || name == "BREP_WITH_VOIDS" || name == "FACETED_BREP";
}

// Makes one Builder per context on first use, with that context's units. Representations keep a
// pointer to it, which stays valid because the map holds it by unique_ptr.
Builder& Assembly::builderFor(int64_t ctx) {
  auto& b = builders_[ctx];
  if (!b) b = std::make_unique<Builder>(f_, contextUnits(f_, ctx));
  return *b;
}

void Assembly::readReps() {
  // An entity made of several parts may be listed under more than one type name; the set makes
  // sure that it is read once.
  std::set<int64_t> ids;
  for (const auto& name : f_.typeNames()) {
    if (!isRepType(name)) continue;
    for (int64_t id : f_.byType(name)) ids.insert(id);
  }
  for (int64_t id : ids) {
    const Entity& e = f_.entity(id);
    // In an entity of several parts the attributes stand in the REPRESENTATION part; a simple
    // entity has them in its only part. They are the name, the items and the context, hence the
    // three arguments.
    const Part* p = e.part("REPRESENTATION");
    if (p == nullptr) p = &e.parts.at(0);
    if (p->args.size() < 3 || p->args[1].k != Kind::List) continue;
    Rep r;
    r.id = id;
    if (p->args[2].k == Kind::Reference) r.ctx = static_cast<int64_t>(p->args[2].num);
    r.b = &builderFor(r.ctx);
    for (const auto& item : p->args[1].list) {
      if (item.k != Kind::Reference) continue;
      auto ref = static_cast<int64_t>(item.num);
      // Every referenced item is remembered, not only solids, because holds() later asks which
      // representation owns a placement.
      r.items.insert(ref);
      std::string name = upper(f_.typeOf(ref));
      if (isSolidType(name)) {
        r.solids.push_back(ref);
      } else if (name == "MAPPED_ITEM") {
        r.mapped.push_back(ref);
      }
    }
    reps_.emplace(id, std::move(r));
  }
}

namespace {

// The part of that name with at least n arguments, or none.
const Part* partWith(const Entity& e, std::string_view name, size_t n) {
  const Part* p = e.part(name);
  return p != nullptr && p->args.size() >= n ? p : nullptr;
}

bool isRef(const Value& v) { return v.k == Kind::Reference; }
int64_t refOf(const Value& v) { return static_cast<int64_t>(v.num); }

}  // namespace

// Maps whatever a PRODUCT_DEFINITION_SHAPE describes to its representation. If one has several,
// the last one read stays.
std::map<int64_t, int64_t> Assembly::productReps() {
  std::map<int64_t, int64_t> out;
  for (int64_t id : f_.byType("SHAPE_DEFINITION_REPRESENTATION")) {
    const Part* p = partWith(f_.entity(id), "SHAPE_DEFINITION_REPRESENTATION", 2);
    if (p == nullptr || !isRef(p->args[0]) || !isRef(p->args[1])) continue;
    int64_t pds = refOf(p->args[0]);
    if (!f_.has(pds) || upper(f_.typeOf(pds)) != "PRODUCT_DEFINITION_SHAPE") continue;
    const Part* q = partWith(f_.entity(pds), "PRODUCT_DEFINITION_SHAPE", 3);
    if (q == nullptr || !isRef(q->args[2])) continue;
    out[refOf(q->args[2])] = refOf(p->args[1]);
  }
  return out;
}

// Maps a relationship's id to the representations of the parent and the child product. If
// relationship #40 belongs to a usage whose arguments 3 and 4 are products #10 and #20, and these
// have representations #100 and #200, the entry is 40 to {100, 200}.
std::map<int64_t, std::pair<int64_t, int64_t>> Assembly::usages() {
  auto reps = productReps();
  std::map<int64_t, std::pair<int64_t, int64_t>> out;
  for (int64_t id : f_.byType("CONTEXT_DEPENDENT_SHAPE_REPRESENTATION")) {
    const Part* p = partWith(f_.entity(id), "CONTEXT_DEPENDENT_SHAPE_REPRESENTATION", 2);
    if (p == nullptr || !isRef(p->args[0]) || !isRef(p->args[1])) continue;
    int64_t pds = refOf(p->args[1]);
    if (!f_.has(pds) || upper(f_.typeOf(pds)) != "PRODUCT_DEFINITION_SHAPE") continue;
    const Part* q = partWith(f_.entity(pds), "PRODUCT_DEFINITION_SHAPE", 3);
    if (q == nullptr || !isRef(q->args[2]) || !f_.has(refOf(q->args[2]))) continue;
    const Entity& rel = f_.entity(refOf(q->args[2]));
    if (rel.parts.empty()) continue;
    const Part& r = rel.parts.front();
    if (r.args.size() < 5 || !isRef(r.args[3]) || !isRef(r.args[4])) continue;
    auto a = reps.find(refOf(r.args[3])), c = reps.find(refOf(r.args[4]));
    if (a == reps.end() || c == reps.end()) continue;
    out[refOf(p->args[0])] = {a->second, c->second};
  }
  return out;
}

// The representation must be a known one, as at() throws otherwise; readLinks checks both before
// it asks.
bool Assembly::holds(int64_t rep, const Value& item) const {
  return isRef(item) && reps_.at(rep).items.contains(refOf(item));
}

Xform Assembly::axisFrame(int64_t rep, const Value& v) {
  if (!isRef(v)) fail("an assembly places a part by something other than a 3D placement");
  return fromPlacement(reps_.at(rep).b->placement(refOf(v)));
}

void Assembly::readLinks() {
  auto use = usages();
  // An entity of several parts can turn up under more than one of the types below, so seen lets it
  // through once. identities drops repeated links without a transform, which would place the same
  // parts twice.
  std::set<int64_t> seen;
  std::set<std::pair<int64_t, int64_t>> identities;
  for (std::string_view type :
       {"REPRESENTATION_RELATIONSHIP_WITH_TRANSFORMATION", "SHAPE_REPRESENTATION_RELATIONSHIP",
        "REPRESENTATION_RELATIONSHIP"}) {
    std::vector<int64_t> ids = f_.byType(type);
    std::sort(ids.begin(), ids.end());
    for (int64_t id : ids) {
      if (!seen.insert(id).second) continue;
      const Entity& e = f_.entity(id);
      const Part* rp = partWith(e, "REPRESENTATION_RELATIONSHIP", 4);
      // The two representations are taken from the general part when the entity has one, else from
      // the part of the type being read.
      if (rp == nullptr || !isRef(rp->args[2]) || !isRef(rp->args[3])) rp = partWith(e, type, 4);
      if (rp == nullptr || !isRef(rp->args[2]) || !isRef(rp->args[3])) continue;
      int64_t rep1 = refOf(rp->args[2]), rep2 = refOf(rp->args[3]);
      if (!reps_.contains(rep1) || !reps_.contains(rep2)) continue;
      // Where the product structure knows this relationship, it decides who is the child.
      // Otherwise the first representation is the child and the second the parent.
      auto u = use.find(id);
      bool byProduct = u != use.end();
      int64_t child = byProduct ? u->second.second : rep1;
      int64_t parent = byProduct ? u->second.first : rep2;
      Link l{child, parent, {}, true};
      if (const Part* tp = e.part("REPRESENTATION_RELATIONSHIP_WITH_TRANSFORMATION")) {
        const Value* op = nullptr;
        // As a part of its own, the transformation carries just the operator. Written as a simple
        // entity, it has the four inherited arguments before it, so the operator is the fifth.
        if (tp->args.size() == 1) {
          op = &tp->args[0];
        } else if (tp->args.size() >= 5) {
          op = &tp->args[4];
        }
        if (op == nullptr || !isRef(*op)) continue;
        int64_t opId = refOf(*op);
        const Entity& oe = f_.entity(opId);
        const Part* idt = partWith(oe, "ITEM_DEFINED_TRANSFORMATION", 4);
        if (idt == nullptr) fail("an assembly places a part with a {}, which tarvo cannot read yet", oe.head());
        // The two placements belong to the two representations; writers list them in
        // either order, so each is read where it is an item, and the transform is turned
        // to take the child's coordinates to the parent's.
        const Value &item1 = idt->args[2], &item2 = idt->args[3];
        // Example: rep1 is #100, rep2 is #200, and item1 is listed only in #200. Then swapped is
        // true, from is 200 and to is 100, and x leads from #200 to #100. If the child is #100, x
        // is inverted to lead from the child to the parent.
        bool swapped = (holds(rep2, item1) && !holds(rep1, item1)) || (holds(rep1, item2) && !holds(rep2, item2));
        int64_t from = swapped ? rep2 : rep1, to = swapped ? rep1 : rep2;
        Xform x = then(axisFrame(from, item1).inverse(), axisFrame(to, item2));
        if (from != child) x = x.inverse();
        l.xf = x;
        l.identity = false;
      } else if (byProduct) {
        if (!identities.insert({child, parent}).second) continue;
      } else {
        // Written either way round, the pair is one representation.
        l.joins = true;
        if (!identities.insert({std::min(child, parent), std::max(child, parent)}).second) continue;
      }
      links_.push_back(l);
    }
  }
  // A mapped item places another representation inside the one that lists it. Undoing the map's
  // origin and then applying the item's target takes the mapped coordinates to the parent's; each
  // of the two frames is read with the units of its own representation.
  for (const auto& [id, rep] : reps_) {
    for (int64_t m : rep.mapped) {
      const Part* mp = partWith(f_.entity(m), "MAPPED_ITEM", 3);
      if (mp == nullptr || !isRef(mp->args[1]) || !isRef(mp->args[2])) continue;
      const Part* map = partWith(f_.entity(refOf(mp->args[1])), "REPRESENTATION_MAP", 2);
      if (map == nullptr || !isRef(map->args[1])) fail("a mapped item names something that is not a representation map");
      int64_t mapped = refOf(map->args[1]);
      if (!reps_.contains(mapped)) fail("a mapped item maps a representation tarvo cannot find (#{})", mapped);
      Xform o = axisFrame(mapped, map->args[0]);
      Xform t = axisFrame(id, mp->args[2]);
      links_.push_back({mapped, id, then(o.inverse(), t), false, false});
    }
  }
}

// Merges joined representations with a union-find whose root is always the least id. With joins
// 5-9 and 9-3, first 9 points to 5, then 5 to 3, so all three form group 3.
Assembly::Groups Assembly::groups() const {
  Groups g;
  for (const auto& [id, rep] : reps_) g.of[id] = id;
  auto find = [&](int64_t r) {
    while (g.of[r] != r) r = g.of[r] = g.of[g.of[r]];
    return r;
  };
  for (const Link& l : links_) {
    if (!l.joins) continue;
    int64_t a = find(l.child), b = find(l.parent);
    if (a != b) g.of[std::max(a, b)] = std::min(a, b);
  }
  for (const auto& [id, rep] : reps_) g.members[find(id)].push_back(id);
  // Points each representation straight at its root, so that later lookups need a single step.
  for (auto& [id, grp] : g.of) grp = find(id);
  for (size_t i = 0; i < links_.size(); ++i) {
    if (links_[i].joins) continue;
    // From here on links run between groups: byParent finds the links below a group, and placed
    // marks the groups that some link puts somewhere.
    g.byParent.emplace(g.of.at(links_[i].parent), i);
    g.placed.insert(g.of.at(links_[i].child));
  }
  return g;
}

namespace {

// A product definition itself, not one of the entities named after it.
bool isProductDefinition(std::string_view name) {
  // A longer name such as PRODUCT_DEFINITION_WITH_ASSOCIATED_DOCUMENTS passes, while
  // PRODUCT_DEFINITION_SHAPE does not.
  if (!name.starts_with("PRODUCT_DEFINITION")) return false;
  for (std::string_view w : {"SHAPE", "RELATIONSHIP", "USAGE", "CONTEXT", "FORMATION", "OCCURRENCE", "EFFECTIVITY"}) {
    if (name.find(w) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

// Lists the representations of each product definition that no assembly usage names as its
// component. Unlike productReps, it keeps all representations of a product.
std::vector<std::vector<int64_t>> Assembly::rootReps() {
  std::multimap<int64_t, int64_t> shapes;  // product definition to its representations
  for (int64_t id : f_.byType("SHAPE_DEFINITION_REPRESENTATION")) {
    const Part* p = partWith(f_.entity(id), "SHAPE_DEFINITION_REPRESENTATION", 2);
    if (p == nullptr || !isRef(p->args[0]) || !isRef(p->args[1]) || !reps_.contains(refOf(p->args[1]))) continue;
    int64_t pds = refOf(p->args[0]);
    if (!f_.has(pds) || upper(f_.typeOf(pds)) != "PRODUCT_DEFINITION_SHAPE") continue;
    const Part* q = partWith(f_.entity(pds), "PRODUCT_DEFINITION_SHAPE", 3);
    if (q == nullptr || !isRef(q->args[2]) || !f_.has(refOf(q->args[2]))) continue;
    if (!isProductDefinition(upper(f_.typeOf(refOf(q->args[2]))))) continue;
    shapes.emplace(refOf(q->args[2]), refOf(p->args[1]));
  }
  std::set<int64_t> components;
  for (int64_t id : f_.byType("NEXT_ASSEMBLY_USAGE_OCCURRENCE")) {
    const Part* p = partWith(f_.entity(id), "NEXT_ASSEMBLY_USAGE_OCCURRENCE", 5);
    // The fifth argument is the product being used, the one before it the assembly that uses it.
    if (p != nullptr && isRef(p->args[4])) components.insert(refOf(p->args[4]));
  }
  std::map<int64_t, std::set<int64_t>> roots;
  for (const auto& [pd, rep] : shapes) {
    if (!components.contains(pd)) roots[pd].insert(rep);
  }
  std::vector<std::vector<int64_t>> out;
  for (const auto& [pd, reps] : roots) out.emplace_back(reps.begin(), reps.end());
  return out;
}

void Assembly::walk(const Groups& g, const std::vector<int64_t>& groups, int depth, const Xform& x,
                    std::vector<Instance>& out) {
  // No record of the path is kept; a cycle shows itself by going deeper until it passes the limit.
  if (depth > kMaxAssemblyDepth) fail("the assembly contains itself");
  // Paths through representations without solids count too, or a deep doubling
  // structure with nothing in it would be walked for ever.
  if (++visits_ > kMaxInstancesPlaced) {
    fail("the assembly places more than {} parts, more than tarvo reads", kMaxInstancesPlaced);
  }
  // The representations of one product at one place are one shape: a solid that
  // several of them list (a nominal shape beside the brep) is placed once.
  std::set<int64_t> seen;
  for (int64_t group : groups) {
    for (int64_t rep : g.members.at(group)) {
      for (int64_t s : reps_.at(rep).solids) {
        if (!seen.insert(s).second) continue;
        if (out.size() >= kMaxInstancesPlaced) {
          fail("the assembly places more than {} parts, more than tarvo reads", kMaxInstancesPlaced);
        }
        out.push_back({s, rep, x});
      }
    }
  }
  for (int64_t group : groups) {
    auto [lo, hi] = g.byParent.equal_range(group);
    for (auto it = lo; it != hi; ++it) {
      const Link& l = links_[it->second];
      // The link's transform comes first and the parent's after it, so a point goes from child to
      // parent to top. Since seen belongs to one call, a part that two links place appears twice,
      // as it should.
      walk(g, {g.of.at(l.child)}, depth + 1, then(l.xf, x), out);
    }
  }
}

std::vector<Instance> Assembly::instances() {
  const Groups g = groups();
  std::vector<Instance> out;
  // Each root product's representations are walked together, each group of them once,
  // in the order of their least group.
  std::set<int64_t> walked;
  std::vector<std::vector<int64_t>> tops;
  for (const auto& reps : rootReps()) {
    std::set<int64_t> own;
    for (int64_t rep : reps) {
      // A group that two root products share goes to the first of them and is not placed again for
      // the second.
      if (walked.insert(g.of.at(rep)).second) own.insert(g.of.at(rep));
    }
    if (!own.empty()) tops.emplace_back(own.begin(), own.end());
  }
  std::sort(tops.begin(), tops.end());
  for (const auto& top : tops) walk(g, top, 0, Xform{}, out);
  if (!out.empty()) return out;
  // No product structure, or none that reaches a solid: every group that no link
  // places is a top.
  for (const auto& [group, members] : g.members) {
    if (!g.placed.contains(group)) walk(g, {group}, 0, Xform{}, out);
  }
  // With links present, solids but no result mean that every group is placed by another, as in a
  // closed loop. A file without any solids passes and gives an empty list.
  if (!links_.empty() && out.empty()) {
    for (const auto& [id, rep] : reps_) {
      if (!rep.solids.empty()) fail("the assembly's parts cannot be placed: its structure has no top");
    }
  }
  return out;
}

}  // namespace tarvo::stepmesh
