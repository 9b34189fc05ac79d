// The placed solids of a STEP file: shape representations, the links between them
// (relationships with or without a transformation, mapped items) and the walk from
// every top down, which places a component once for every path that reaches it.
//
// The tops are the shape representations of the products that the product structure
// makes roots (no NEXT_ASSEMBLY_USAGE_OCCURRENCE above them); representations that hang
// off a shape aspect, a validation property or a presentation are not placed. A plain
// relationship without a transformation that no assembly usage names joins two
// representations of one product as one, whichever way round it is written. A file
// without product structure falls back to taking every representation that no link
// places as a top.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/stepmesh/builder.h"

namespace tarvo::stepmesh {

inline constexpr int kMaxAssemblyDepth = 64;
// A component placed twice on each of many nested levels doubles with each level; the
// walk stops at this many placed solids.
inline constexpr size_t kMaxInstancesPlaced = 1'000'000;

struct Instance {
  int64_t solid = 0;
  int64_t rep = 0;  // 0: held by no representation
  Xform xf;
};

struct Rep {
  int64_t id = 0;
  int64_t ctx = 0;
  std::vector<int64_t> solids;
  std::vector<int64_t> mapped;
  std::set<int64_t> items;  // every item it lists
  Builder* b = nullptr;
};

struct Link {
  int64_t child = 0, parent = 0;
  Xform xf;  // child's coordinates to the parent's
  bool identity = false;
  // A relationship without a transformation that no assembly usage names: the two
  // representations are one, and the walk reaches either from the other.
  bool joins = false;
};

bool isRepType(std::string_view name);
bool isSolidType(std::string_view name);

class Assembly {
 public:
  explicit Assembly(File& f) : f_(f) {}

  void readReps();
  void readLinks();
  std::vector<Instance> instances();
  Builder& builderFor(int64_t ctx);

  std::map<int64_t, int64_t> productReps();
  std::map<int64_t, std::pair<int64_t, int64_t>> usages();
  // The shape representations of each root product, ascending, the products in the
  // order of their numbers; empty when the file has no product structure that names a
  // representation.
  std::vector<std::vector<int64_t>> rootReps();
  Xform axisFrame(int64_t rep, const Value& v);
  // Whether the value names one of the representation's items.
  bool holds(int64_t rep, const Value& item) const;

  const std::map<int64_t, Rep>& reps() const { return reps_; }
  const std::vector<Link>& links() const { return links_; }

 private:
  // The representations joined as one, each group named by its least member.
  struct Groups {
    std::map<int64_t, int64_t> of;                        // representation to group
    std::map<int64_t, std::vector<int64_t>> members;      // group to its members, ascending
    std::multimap<int64_t, size_t> byParent;              // group to the links placing into it
    std::set<int64_t> placed;                             // groups that some link places
  };
  Groups groups() const;
  // Places the solids of the groups (the representations of one product) at x, each
  // solid once, and walks down every link placing something in them.
  void walk(const Groups& g, const std::vector<int64_t>& groups, int depth, const Xform& x,
            std::vector<Instance>& out);

  File& f_;
  std::map<int64_t, Rep> reps_;  // ascending by number
  std::vector<Link> links_;
  std::unordered_map<int64_t, std::unique_ptr<Builder>> builders_;
  size_t visits_ = 0;
};

}  // namespace tarvo::stepmesh
