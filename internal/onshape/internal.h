// Inside the Onshape client: reading JSON answers with the client's worded
// errors, the tessellation answer, STL writing, shape signatures and the
// flattening of assemblies. Shared by the package's files, its tests and benchmark.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/hop/hop.h"
#include "internal/onshape/onshape.h"

namespace tarvo::onshape {

// The path up to its first "?".
std::string_view pathOnly(std::string_view path);
// "%d bytes, %s" with the content type, or "no type given".
std::string sizeNote(size_t n, std::string_view type);

// The first value of a wrong kind met while reading an answer.
struct WrongKind {
  std::string got;   // a JSON value's kind: "string", "number", "bool", "array", "object"
  std::string want;  // "boolean", "list", "object", "string", "number"
  std::string at;    // the member names from the top, dotted
};

// One JSON value being read, at a dotted path. Member names match without regard
// to case (an exact match first); a member that is absent or null reads as the
// zero value; a value of another kind reads as the zero value and is noted once.
class Val {
 public:
  Val(const nlohmann::json* j, std::optional<WrongKind>* wrong, std::string at = "")
      : j_(j), wrong_(wrong), at_(std::move(at)) {}

  Val operator[](std::string_view name) const;
  std::vector<Val> list() const;
  // Members of an object in order, as name and value.
  std::vector<std::pair<std::string, Val>> members() const;
  std::string str() const;
  double num() const;
  int64_t integer() const;
  bool boolean() const;
  bool isNull() const { return !j_ || j_->is_null(); }
  const nlohmann::json* raw() const { return j_; }

 private:
  bool kind(bool ok, std::string_view want) const;
  const nlohmann::json* j_;
  std::optional<WrongKind>* wrong_;
  std::string at_;
};

// "Onshape answered something tarvo cannot read for PATH: WHY".
base::Error cannotRead(std::string_view path, std::string_view explanation);
// The same for an answer holding a value of the wrong kind.
base::Error wrongShape(std::string_view path, const Answer& a, const WrongKind& w);

// Parses an answer (after checking its type and nesting) and reads it with f; the
// worded error of an answer that is not JSON or not of f's shape.
template <class T>
base::Result<T> decode(std::string_view path, const Answer& a, const std::function<T(Val)>& f);
base::Result<nlohmann::json> parseAnswer(std::string_view path, const Answer& a);
// The refusals due before an answer is parsed: a type that is not JSON, a text that
// is not UTF-8 or nests too deep (worded by its syntax error when it has one).
base::Status precheck(std::string_view path, const Answer& a);
// "it was cut short (NOTE)" or "it stops being JSON at byte N (NOTE)".
std::string syntaxExplanation(std::string_view what, size_t byte, size_t size, const std::string& note);

// One body of a tessellation answer, facets flattened in face order.
struct TessBody {
  std::string id;
  std::string bodyType;
  std::vector<std::array<double, 3>> points;  // metres, as sent
  std::vector<uint32_t> facetSizes;           // vertices of each facet in turn
};
// Reads {"bodies": [{"id", "bodyType", "faces": [{"facets": [{"vertices": [{x,y,z}]}]}]}]}
// as a stream, without building the whole document; the same errors as decode.
base::Result<std::vector<TessBody>> readTessellation(std::string_view path, const Answer& a);

// A body written as binary STL on the 0.0001 mm grid; error set when it has no
// faces left or a facet is not a triangle.
struct StlOut {
  std::string bytes;
  int dropped = 0;
  std::optional<base::Error> error;
};
StlOut writeStl(const TessBody& body);

// ---- shape signatures ----
using Vec3 = std::array<double, 3>;
using Mat3 = std::array<std::array<double, 3>, 3>;

struct Shape {
  Vec3 extent{};
  std::array<std::array<double, 16>, 3> along{};
  std::array<double, 16> radial{};
  bool clear = false;
  std::array<bool, 3> signed_{};
  int det = 1;
};
struct Triangle {
  Vec3 p0, p1, p2;
};
std::optional<Shape> shapeOf(const std::vector<Triangle>& tris);
std::string unlike(const Shape& a, const Shape& b);
// Eigenvalues largest first and their unit eigenvectors.
void eigen(const Mat3& m, Vec3& values, std::array<Vec3, 3>& vectors);

// ---- configurations ----
struct Variant {
  std::string param;
  std::string configuration;
  std::string label;
  std::string defaultLabel;
};
std::vector<Variant> readVariants(Val answer);

// ---- assemblies ----
base::Result<Flat> assemblyParts(std::string_view documentId, std::string_view microversion, Val answer);
std::string shadedView(std::string_view base, std::string_view partId, std::string_view configuration);

// ---- pictures ----
std::string best(Val sizes);

// The hops of the client's sentences.
inline constexpr const hop::Hop& kApp = hop::kOnshapeAgent;
inline constexpr const hop::Hop& kOnshapeHop = hop::kOnshape;

template <class T>
base::Result<T> decode(std::string_view path, const Answer& a, const std::function<T(Val)>& f) {
  auto j = TARVO_TRY(parseAnswer(path, a));
  std::optional<WrongKind> wrong;
  T out = f(Val(&j, &wrong));
  if (wrong) return base::fail(wrongShape(path, a, *wrong));
  return out;
}

// get of the client: fetched as "application/json" and read with f.
template <class T>
base::Result<T> getAs(const Client& c, const base::Context& ctx, const std::string& path, std::function<T(Val)> f) {
  auto a = TARVO_TRY(c.fetch(ctx, path, "application/json"));
  return decode<T>(path, a, f);
}

}  // namespace tarvo::onshape
