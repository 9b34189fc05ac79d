// Onshape's tessellations: read as a stream (a part's facets can fill hundreds of
// megabytes of JSON) and written as binary STL in millimetres on a 0.0001 mm grid.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <semaphore>
#include <thread>

#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/onshape/internal.h"

namespace tarvo::onshape {

using base::Result;
using nlohmann::json;

namespace {

// What the reader is inside of.
enum class In { Root, Bodies, Body, Faces, Face, Facets, Facet, Vertices, Vertex, Skip };
// What the next value is read as.
enum class As { Object, List, Text, Number, Ignore };

// The answer's shape is fixed, so the dotted paths of its members are too.
struct Frame {
  // Picks which member names key() recognises and what next() hands out for the elements of a
  // list.
  In in;
  // Views a string literal from key() or the constructor, so it stays valid after the key's own
  // text is gone.
  std::string_view at;
  int depth = 0;  // for Skip: open containers
};

// What key() or next() has settled about a value before it arrives. The default, Ignore with Skip,
// is what a member with an unknown name gets.
struct Expect {
  As as = As::Ignore;
  In child = In::Skip;  // the container a list or object opens
  int field = -1;       // Text: 0 id, 1 bodyType; Number: 0 x, 1 y, 2 z
  // Dotted path reported if the value has the wrong kind. Elements of a list report the path of
  // the list itself.
  std::string_view at;
};

// Keeps a stack with one frame for each open container it knows, and a single Skip frame for a
// whole unknown subtree, so memory grows with the points kept and not with the JSON. key() sets
// the expectation, the value handlers consume it through next(), and open() and close() move the
// stack.
class TessReader : public nlohmann::json_sax<json> {
 public:
  std::vector<TessBody> bodies;
  // The first value of an unexpected kind. Later ones do not replace it.
  std::optional<WrongKind> wrong;
  std::string syntax;
  size_t syntaxByte = 0;

  // No key precedes the outermost value, so its expectation has to be set here.
  TessReader() { expect_ = Expect{As::Object, In::Root, -1, ""}; }

  // Null is accepted in place of any value and leaves the defaults: a null list adds nothing, and
  // a null coordinate stays 0.
  bool null() override {
    if (skipping()) return true;
    next();
    return true;
  }
  bool boolean(bool) override { return scalar("bool"); }
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t& s) override {
    if (skipping()) return true;
    Expect e = next();
    if (e.as == As::Ignore) return true;
    if (e.as != As::Text) return note("string", e);
    auto& b = bodies.back();
    (e.field == 0 ? b.id : b.bodyType) = std::move(s);
    return true;
  }
  bool binary(binary_t&) override { return scalar("string"); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  // Members can come in any order, since each key sets its expectation afresh from the innermost
  // frame alone.
  bool key(string_t& k) override {
    if (skipping()) return true;
    const Frame& f = stack_.back();
    auto is = [&](std::string_view name) { return http::equalFold(k, name); };
    // Reset first, or an unknown member would inherit the expectation of the member before it.
    expect_ = Expect{};
    switch (f.in) {
      case In::Root:
        if (is("bodies")) expect_ = Expect{As::List, In::Bodies, -1, "bodies"};
        break;
      case In::Body:
        if (is("id")) expect_ = Expect{As::Text, In::Skip, 0, "bodies.id"};
        if (is("bodyType")) expect_ = Expect{As::Text, In::Skip, 1, "bodies.bodyType"};
        if (is("faces")) expect_ = Expect{As::List, In::Faces, -1, "bodies.faces"};
        break;
      case In::Face:
        if (is("facets")) expect_ = Expect{As::List, In::Facets, -1, "bodies.faces.facets"};
        break;
      case In::Facet:
        if (is("vertices")) expect_ = Expect{As::List, In::Vertices, -1, "bodies.faces.facets.vertices"};
        break;
      case In::Vertex:
        if (is("x")) expect_ = Expect{As::Number, In::Skip, 0, "bodies.faces.facets.vertices.x"};
        if (is("y")) expect_ = Expect{As::Number, In::Skip, 1, "bodies.faces.facets.vertices.y"};
        if (is("z")) expect_ = Expect{As::Number, In::Skip, 2, "bodies.faces.facets.vertices.z"};
        break;
      default:
        break;
    }
    return true;
  }
  // The one handler that returns false, so a false result from sax_parse means broken syntax and
  // never a value of the wrong kind.
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax = ex.what();
    syntaxByte = pos;
    return false;
  }

 private:
  bool skipping() const { return !stack_.empty() && stack_.back().in == In::Skip; }

  // The expectation of the value now starting, and the one after it in a list.
  Expect next() {
    // Elements of a list have no key, so their expectation comes from the enclosing frame.
    // Elsewhere key() has just set expect_, or the constructor has for the outermost value.
    if (stack_.empty() || !isList(stack_.back().in)) return expect_;
    const Frame& f = stack_.back();
    switch (f.in) {
      case In::Bodies: return Expect{As::Object, In::Body, -1, f.at};
      case In::Faces: return Expect{As::Object, In::Face, -1, f.at};
      case In::Facets: return Expect{As::Object, In::Facet, -1, f.at};
      default: return Expect{As::Object, In::Vertex, -1, f.at};
    }
  }
  static bool isList(In in) { return in == In::Bodies || in == In::Faces || in == In::Facets || in == In::Vertices; }

  // Returns true so that reading goes on: a syntax error further down must still be found, and
  // readTessellation reports it in preference. Callers filter out As::Ignore first, as it has no
  // wording here.
  bool note(std::string_view got, const Expect& e) {
    if (!wrong) {
      std::string_view want = e.as == As::Object ? "object" : e.as == As::List ? "list"
                              : e.as == As::Text ? "string" : "number";
      wrong = WrongKind{std::string(got), std::string(want), std::string(e.at)};
    }
    return true;
  }

  bool scalar(std::string_view got) {
    if (skipping()) return true;
    Expect e = next();
    if (e.as == As::Ignore) return true;
    return note(got, e);
  }

  bool number(double v) {
    if (skipping()) return true;
    Expect e = next();
    if (e.as == As::Ignore) return true;
    if (e.as != As::Number) return note("number", e);
    // Both back() calls are sound because a Number is expected only inside a Vertex frame, and
    // opening one pushed the point, within a body pushed earlier.
    bodies.back().points.back()[static_cast<size_t>(e.field)] = v;
    return true;
  }

  bool open(bool object) {
    if (skipping()) {
      // Nested containers in a skipped subtree are only counted. With {"a":[{}]} under an unknown
      // key the depth goes 1, 2, 3 and back to 0, and only then is the frame popped.
      ++stack_.back().depth;
      return true;
    }
    Expect e = next();
    bool fits = (e.as == As::Object && object) || (e.as == As::List && !object);
    if (!fits) {
      // An unknown member is skipped silently. A known one that holds the wrong container is
      // noted, then skipped the same way.
      if (e.as != As::Ignore) note(object ? "object" : "array", e);
      stack_.push_back(Frame{In::Skip, e.at, 1});
      return true;
    }
    switch (e.child) {
      case In::Body: bodies.emplace_back(); break;
      // Points of all facets share one flat vector, so the facet's size is found at its close as
      // the growth since this mark. Facets cannot nest, so one mark is enough.
      case In::Facet: facetStart_ = bodies.back().points.size(); break;
      // Pushed before its coordinates are read, so a missing x, y or z stays 0.
      case In::Vertex: bodies.back().points.push_back({0, 0, 0}); break;
      default: break;
    }
    stack_.push_back(Frame{e.child, e.at, 0});
    return true;
  }

  bool close() {
    Frame& f = stack_.back();
    // The decrement happens only for Skip frames; other frames hold depth 0 and are popped at
    // their first close.
    if (f.in == In::Skip && --f.depth > 0) return true;
    if (f.in == In::Facet) {
      auto& b = bodies.back();
      b.facetSizes.push_back(static_cast<uint32_t>(b.points.size() - facetStart_));
    }
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  Expect expect_;
  size_t facetStart_ = 0;
};

// Writes four bytes in the machine's own order, which is STL's order on a little-endian machine,
// and moves the caller's cursor past them.
void putFloat(char*& out, double v) {
  float f = static_cast<float>(v);
  std::memcpy(out, &f, 4);
  out += 4;
}

// Metres to millimetres, rounded to a whole number of 0.0001 mm steps: 0.00100004 m is 1.00004 mm,
// or 10000.4 steps, and becomes 1.0 mm. Points that round to the same step come out exactly equal,
// which writeStl's comparison of corners depends on.
double grid(double metres) { return std::round(metres * 1000 / 0.0001) * 0.0001; }

// Ignores case. Types other than these three come back unspecified, and studio() leaves such
// bodies out.
v1::BodyKind kindOf(std::string_view bodyType) {
  std::string t = base::toLower(bodyType);
  if (t == "solid") return v1::BODY_KIND_SOLID;
  if (t == "sheet") return v1::BODY_KIND_SURFACE;
  if (t == "wire") return v1::BODY_KIND_CURVE;
  return v1::BODY_KIND_UNSPECIFIED;
}

}  // namespace

Result<std::vector<TessBody>> readTessellation(std::string_view path, const Answer& a) {
  TARVO_TRY(precheck(path, a));
  TessReader r;
  // Checked before r.wrong: if the text itself is broken, a mismatch seen on the way matters less.
  if (!json::sax_parse(a.body, &r)) {
    return base::fail(cannotRead(path, syntaxExplanation(r.syntax, r.syntaxByte, a.body.size(), sizeNote(a.body.size(), a.type))));
  }
  if (r.wrong) return base::fail(wrongShape(path, a, *r.wrong));
  // The move is needed, since returning a member of a local would otherwise copy all the points.
  return std::move(r.bodies);
}

// Works in two passes because the triangle count precedes the triangles: first snap the corners
// and drop collapsed facets, then size the buffer exactly and fill it. The caller must look at
// out.error before using the bytes.
StlOut writeStl(const TessBody& body) {
  StlOut out;
  for (uint32_t n : body.facetSizes) {
    // Refusing the whole body here is what allows the indexing by 3 * t + k below, which holds
    // only if each facet has three points.
    if (n != 3) {
      out.error = base::Error("Onshape gave a facet that is not a triangle");
      return out;
    }
  }
  std::vector<std::array<Vec3, 3>> kept;
  kept.reserve(body.facetSizes.size());
  for (size_t t = 0; t < body.facetSizes.size(); ++t) {
    std::array<Vec3, 3> c;
    for (size_t k = 0; k < 3; ++k) {
      const auto& p = body.points[3 * t + k];
      c[k] = {grid(p[0]), grid(p[1]), grid(p[2])};
    }
    // Snapping can merge the corners of a sliver. Such a facet has no area left, so it is dropped
    // and counted.
    if (c[0] == c[1] || c[1] == c[2] || c[0] == c[2]) {
      ++out.dropped;
      continue;
    }
    kept.push_back(c);
  }
  if (kept.empty()) {
    out.error = base::Error("Onshape gave no faces for the body");
    return out;
  }
  // 80 bytes of header, 4 of count, then 50 for each triangle: twelve floats and a two-byte field.
  // Two triangles make 184 bytes. The zero fill also supplies the header's padding and the
  // attribute fields.
  out.bytes.assign(84 + 50 * kept.size(), '\0');
  // Must stay within 80 bytes and must not begin with "solid", which readers take as the mark of a
  // text STL.
  constexpr std::string_view head = "tarvo: Onshape tessellation, millimetres";
  std::memcpy(out.bytes.data(), head.data(), head.size());
  uint32_t count = static_cast<uint32_t>(kept.size());
  std::memcpy(out.bytes.data() + 80, &count, 4);
  char* w = out.bytes.data() + 84;
  for (const auto& c : kept) {
    Vec3 u{c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
    Vec3 v{c[2][0] - c[0][0], c[2][1] - c[0][1], c[2][2] - c[0][2]};
    Vec3 n{u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
    double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // Three distinct corners can still lie on one line. Dividing by 1 then writes a zero normal
    // instead of NaN.
    if (len == 0) len = 1;
    for (double x : n) putFloat(w, x / len);
    for (const auto& p : c) {
      for (double x : p) putFloat(w, x);
    }
    w += 2;  // the attribute field, zero
  }
  return out;
}

// Checks the ids before they go into the path, fetches the one part and writes the first solid
// that carries its id. The tolerances are the finest of the three requests made here, as this mesh
// is the exported one.
Result<Stl> Client::stl(const base::Context& ctx, const v1::OnshapeRef& ref) const {
  TARVO_TRY(check(ref.document_id()));
  TARVO_TRY(check(ref.element_id()));
  TARVO_TRY(check(ref.microversion()));
  std::string q = "angleTolerance=0.05&chordTolerance=0.00001";
  if (!ref.configuration().empty()) q += "&configuration=" + http::queryEscape(ref.configuration());
  q += "&partId=" + http::queryEscape(ref.part_id());
  std::string path = fmt::format("/api/v9/partstudios/d/{}/m/{}/e/{}/tessellatedfaces?{}", ref.document_id(),
                                 ref.microversion(), ref.element_id(), q);
  auto a = TARVO_TRY(fetch(ctx, path, "application/json"));
  auto bodies = TARVO_TRY(readTessellation(path, a));
  for (const auto& b : bodies) {
    // A part id is not enough: the body must also be a solid, so a sheet or wire under the same id
    // is passed over.
    if (b.id != ref.part_id() || !http::equalFold(b.bodyType, "solid")) continue;
    auto s = writeStl(b);
    if (s.error) return base::fail(*s.error);
    return Stl{std::move(s.bytes), s.dropped};
  }
  return base::fail("Onshape gave no solid for the part");
}

// Joins two answers by part id: the parts list gives names, kinds and colours, the tessellation
// gives the facets. If either request fails, the whole call fails, while a body whose mesh cannot
// be written is still returned, only without one.
Result<std::vector<StudioBody>> Client::studio(const base::Context& ctx, std::string_view documentId,
                                               std::string_view microversion, std::string_view elementId,
                                               std::string_view configuration) const {
  TARVO_TRY(check(documentId));
  TARVO_TRY(check(microversion));
  TARVO_TRY(check(elementId));
  std::string base = fmt::format("/d/{}/m/{}/e/{}", documentId, microversion, elementId);
  std::string conf = configuration.empty() ? "" : "configuration=" + http::queryEscape(configuration);

  struct Listed {
    std::string id, name, type;
    bool hidden = false;
    std::optional<std::array<int64_t, 3>> color;
  };
  std::string partsPath = "/api/v9/parts" + base + (conf.empty() ? "" : "?" + conf);
  auto pa = TARVO_TRY(fetch(ctx, partsPath, "application/json"));
  auto listed = TARVO_TRY(decode<std::vector<Listed>>(partsPath, pa, [](Val v) {
    std::vector<Listed> out;
    for (Val p : v.list()) {
      Listed l{p["partId"].str(), p["name"].str(), p["bodyType"].str(), p["isHidden"].boolean(), std::nullopt};
      Val c = p["appearance"]["color"];
      if (!c.isNull()) l.color = std::array<int64_t, 3>{c["red"].integer(), c["green"].integer(), c["blue"].integer()};
      out.push_back(std::move(l));
    }
    return out;
  }));

  std::string tessPath = "/api/v9/partstudios" + base + "/tessellatedfaces?angleTolerance=0.1&chordTolerance=0.0001" +
                         (conf.empty() ? "" : "&" + conf) + "&outputFacetNormals=false";
  auto ta = TARVO_TRY(fetch(ctx, tessPath, "application/json"));
  auto tess = TARVO_TRY(readTessellation(tessPath, ta));
  std::map<std::string, const TessBody*> byId;
  // Points into tess, which must therefore stay alive and unchanged until the loop below is done.
  // If an id occurs twice, the later body wins.
  for (const auto& b : tess) byId[b.id] = &b;

  std::vector<StudioBody> out;
  for (const auto& l : listed) {
    v1::BodyKind kind = kindOf(l.type);
    if (kind == v1::BODY_KIND_UNSPECIFIED) continue;
    StudioBody sb;
    sb.body.set_kind(kind);
    sb.body.set_hidden(l.hidden);
    if (l.color) {
      // Wraps modulo 256 so that each channel prints as exactly two hex digits: 256 gives 00 and
      // -1 gives ff.
      auto byte = [](int64_t c) { return static_cast<unsigned>(((c % 256) + 256) % 256); };
      sb.body.set_color(fmt::format("#{:02x}{:02x}{:02x}", byte((*l.color)[0]), byte((*l.color)[1]), byte((*l.color)[2])));
    }
    auto* p = sb.body.mutable_part();
    p->set_document_id(std::string(documentId));
    p->set_element_id(std::string(elementId));
    p->set_part_id(l.id);
    p->set_name(l.name);
    p->set_count(1);
    p->set_configuration(std::string(configuration));
    if (auto it = byId.find(l.id); it != byId.end() && kind != v1::BODY_KIND_CURVE) {
      auto s = writeStl(*it->second);
      if (!s.error) sb.stl = std::move(s.bytes);
    }
    out.push_back(std::move(sb));
  }
  // Groups the bodies by the numeric order of their kinds. Being stable, the sort keeps Onshape's
  // order within a kind.
  std::stable_sort(out.begin(), out.end(),
                   [](const StudioBody& a, const StudioBody& b) { return a.body.kind() < b.body.kind(); });
  return out;
}

// ---- copies of one shape ----

void eigen(const Mat3& input, Vec3& values, std::array<Vec3, 3>& vectors) {
  // Jacobi's method for a symmetric matrix: each round turns the plane of the largest off-diagonal
  // element so that it becomes zero, and v gathers the turns. What remains on the diagonal are the
  // eigenvalues, and the columns of v are their vectors. Only elements above the diagonal are
  // searched, so the input must be symmetric.
  Mat3 m = input;
  Mat3 v{};
  for (int i = 0; i < 3; ++i) v[i][i] = 1;
  const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
  for (int iter = 0; iter < 50; ++iter) {
    int p = 0, q = 1;
    double largest = std::abs(m[0][1]);
    for (const auto& pq : pairs) {
      if (std::abs(m[pq[0]][pq[1]]) > largest) {
        largest = std::abs(m[pq[0]][pq[1]]);
        p = pq[0];
        q = pq[1];
      }
    }
    // Also keeps the division below from meeting a zero m[p][q].
    if (largest < 1e-12) break;
    double theta = (m[q][q] - m[p][p]) / (2 * m[p][q]);
    // The tangent of the smaller of the two angles that clear m[p][q], which keeps the iteration
    // stable. For the block 2 1 / 1 2, theta is 0, t is 1 and the turn is 45 degrees, leaving 1
    // and 3 on the diagonal.
    double t = 1 / (std::abs(theta) + std::sqrt(theta * theta + 1));
    if (std::signbit(theta)) t = -t;
    double c = 1 / std::sqrt(t * t + 1);
    double sn = t * c;
    for (int k = 0; k < 3; ++k) {
      double kp = m[k][p], kq = m[k][q];
      m[k][p] = c * kp - sn * kq;
      m[k][q] = sn * kp + c * kq;
    }
    // The rows must be turned after the columns and from their updated values; only both steps
    // together keep the matrix symmetric and its eigenvalues unchanged.
    for (int k = 0; k < 3; ++k) {
      double pk = m[p][k], qk = m[q][k];
      m[p][k] = c * pk - sn * qk;
      m[q][k] = sn * pk + c * qk;
    }
    for (int k = 0; k < 3; ++k) {
      double kp = v[k][p], kq = v[k][q];
      v[k][p] = c * kp - sn * kq;
      v[k][q] = sn * kp + c * kq;
    }
  }
  std::array<int, 3> order{0, 1, 2};
  // Largest first. shapeOf relies on this order when it compares neighbouring values.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return m[a][a] > m[b][b]; });
  for (int i = 0; i < 3; ++i) {
    values[i] = m[order[i]][order[i]];
    for (int k = 0; k < 3; ++k) vectors[i][k] = v[k][order[i]];
  }
}

namespace {

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
Vec3 mix(double x, const Vec3& a, double y, const Vec3& b, double z, const Vec3& d) {
  return {x * a[0] + y * b[0] + z * d[0], x * a[1] + y * b[1] + z * d[1], x * a[2] + y * b[2] + z * d[2]};
}

// A point relative to the centroid, and the area it stands for.
struct Sample {
  Vec3 g;
  double a;
};

}  // namespace

// Describes a surface independently of where it lies and how it is turned: everything is measured
// from the area centroid, along the principal axes of the area's spread. Histograms hold shares of
// the total area, so they hardly depend on how finely the surface was cut into triangles.
std::optional<Shape> shapeOf(const std::vector<Triangle>& tris) {
  double total = 0;
  Vec3 sum{};
  for (const auto& t : tris) {
    double area = norm(cross(sub(t.p1, t.p0), sub(t.p2, t.p0))) / 2;
    total += area;
    for (int k = 0; k < 3; ++k) sum[k] += area * (t.p0[k] + t.p1[k] + t.p2[k]) / 3;
  }
  // No triangles, or only collapsed ones: there is no centroid to divide out.
  if (total <= 0) return std::nullopt;
  Vec3 c{sum[0] / total, sum[1] / total, sum[2] / total};
  Mat3 m{};
  std::vector<Sample> skew, hist;
  std::vector<Vec3> corners;
  skew.reserve(4 * tris.size());
  hist.reserve(4 * tris.size());
  corners.reserve(3 * tris.size());
  for (const auto& t : tris) {
    double area = norm(cross(sub(t.p1, t.p0), sub(t.p2, t.p0))) / 2;
    // Without area a triangle adds nothing to the sums, but its corners would still stretch the
    // extents.
    if (!(area > 0)) continue;
    Vec3 a = sub(t.p0, c), b = sub(t.p1, c), d = sub(t.p2, c);
    Vec3 s{a[0] + b[0] + d[0], a[1] + b[1] + d[1], a[2] + b[2] + d[2]};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        // The exact integral of x_i * x_j over a triangle, from its corners and their sum, so
        // large triangles cost no accuracy.
        m[i][j] += (area / 12) * (a[i] * a[j] + b[i] * b[j] + d[i] * d[j] + s[i] * s[j]) / total;
      }
    }
    // A four-point rule that is exact for cubics, as the third moment below needs. The weights are
    // -27/48 and three times 25/48, adding up to the triangle's area.
    skew.push_back({mix(1.0 / 3, a, 1.0 / 3, b, 1.0 / 3, d), -0.5625 * area});
    skew.push_back({mix(0.6, a, 0.2, b, 0.2, d), 0.5208333333333334 * area});
    skew.push_back({mix(0.2, a, 0.6, b, 0.2, d), 0.5208333333333334 * area});
    skew.push_back({mix(0.2, a, 0.2, b, 0.6, d), 0.5208333333333334 * area});
    // A separate set with positive weights only, since the negative weight above would put
    // negative area into a histogram slot. Each point carries a quarter of the triangle.
    hist.push_back({mix(2.0 / 3, a, 1.0 / 6, b, 1.0 / 6, d), area / 4});
    hist.push_back({mix(1.0 / 6, a, 2.0 / 3, b, 1.0 / 6, d), area / 4});
    hist.push_back({mix(1.0 / 6, a, 1.0 / 6, b, 2.0 / 3, d), area / 4});
    hist.push_back({mix(1.0 / 3, a, 1.0 / 3, b, 1.0 / 3, d), area / 4});
    corners.push_back(a);
    corners.push_back(b);
    corners.push_back(d);
  }
  Vec3 e;
  std::array<Vec3, 3> u;
  eigen(m, e, u);
  Shape out;
  // The axes are determined only if neighbouring spreads differ by more than 3 percent; otherwise
  // they could turn freely within a plane. Spreads of 100, 98 and 50 fail, as 3 is not below 2. A
  // flat shape, with no spread along its last axis, is not clear either.
  out.clear = e[2] > 0 && 0.03 * e[0] < e[0] - e[1] && 0.03 * e[1] < e[1] - e[2];
  for (int j = 0; j < 3; ++j) {
    double t = 0;
    for (const auto& smp : skew) {
      double x = dot(smp.g, u[j]);
      t += smp.a * x * x * x;
    }
    // An eigenvector's sign is arbitrary, so each axis is pointed to the side with the positive
    // third moment.
    if (t < 0) u[j] = {-u[j][0], -u[j][1], -u[j][2]};
    // The skew counts only if it stands out against the spread, scaled by e^1.5 to be free of
    // units. Below that the shape is nearly symmetric along the axis and its direction means
    // nothing.
    out.signed_[j] = std::abs(t) / total > 0.02 * std::pow(e[j], 1.5);
  }
  out.det = 1;
  // Negative for a left-handed frame. An axis without a meaningful direction can be flipped to
  // mend that; if all three are signed, det stays -1, and this is what separates a part from its
  // mirror image.
  if (dot(u[2], cross(u[0], u[1])) < 0) {
    out.det = -1;
    for (int j = 2; j >= 0; --j) {
      if (!out.signed_[j]) {
        u[j] = {-u[j][0], -u[j][1], -u[j][2]};
        out.det = 1;
        break;
      }
    }
  }
  Vec3 lo, hi;
  lo.fill(std::numeric_limits<double>::infinity());
  hi.fill(-std::numeric_limits<double>::infinity());
  double r = 0;
  // Taken from the corners, because the histogram samples lie inside the triangles and would not
  // reach the ends.
  for (const auto& p : corners) {
    for (int j = 0; j < 3; ++j) {
      double x = dot(p, u[j]);
      lo[j] = std::min(lo[j], x);
      hi[j] = std::max(hi[j], x);
    }
    r = std::max(r, norm(p));
  }
  for (int j = 0; j < 3; ++j) out.extent[j] = hi[j] - lo[j];
  // Sixteen slots, clamped so that a value at the very end, or just outside by rounding, still
  // lands in one. An offset of 3.2 in an extent of 10 gives 5.12, so slot 5.
  auto slot = [](double x) { return static_cast<size_t>(std::clamp(std::floor(x), 0.0, 15.0)); };
  for (const auto& smp : hist) {
    for (int j = 0; j < 3; ++j) {
      size_t k = out.extent[j] <= 0 ? 0 : slot(16 * (dot(smp.g, u[j]) - lo[j]) / out.extent[j]);
      out.along[j][k] += smp.a / total;
    }
    size_t k = r <= 0 ? 0 : slot(16 * norm(smp.g) / r);
    out.radial[k] += smp.a / total;
  }
  return out;
}

// Returns an empty string if the shapes agree, otherwise the reason they do not. Tests go from
// cheap to costly: sizes, area by distance from the centroid, then area along the axes in each
// turn that could map one frame onto the other.
std::string unlike(const Shape& a, const Shape& b) {
  Vec3 ea = a.extent, eb = b.extent;
  std::sort(ea.begin(), ea.end());
  std::sort(eb.begin(), eb.end());
  for (int i = 0; i < 3; ++i) {
    double larger = std::max(ea[i], eb[i]);
    // The absolute limit governs up to a size of 40, the half percent above it: 10 and 10.3
    // differ, 100 and 100.4 do not.
    if (std::abs(ea[i] - eb[i]) > std::max(0.2, 0.005 * larger)) return fmt::format("sizes {:.2f} and {:.2f}", ea[i], eb[i]);
  }
  double r = 0;
  for (int k = 0; k < 16; ++k) r += std::abs(a.radial[k] - b.radial[k]);
  // Area that moves to another slot counts twice, once where it is missing and once where it is
  // added, so 0.06 stands for 3 percent of the surface.
  if (r > 0.06) return fmt::format("from the middle {:.3f} apart", r);
  if (a.clear && b.clear) {
    double bestDist = std::numeric_limits<double>::infinity();
    // Each bit of way reverses one axis. A reversal changes handedness, so with equal det only an
    // even number of them is a real turn: way 3 is a half turn, way 1 a mirroring and is skipped.
    // With opposite det it is the odd numbers that count.
    for (int way = 0; way < 8; ++way) {
      bool allowed = true;
      int turning = a.det * b.det;
      for (int j = 0; j < 3; ++j) {
        if (way & (1 << j)) {
          // Both shapes have a definite direction along this axis, so reversing it cannot bring
          // them together.
          if (a.signed_[j] && b.signed_[j]) allowed = false;
          turning = -turning;
        }
      }
      if (!allowed || turning != 1) continue;
      double dist = 0;
      for (int j = 0; j < 3; ++j) {
        bool back = way & (1 << j);
        double d = 0;
        for (int k = 0; k < 16; ++k) d += std::abs(a.along[j][k] - b.along[j][back ? 15 - k : k]);
        // A turn is only as good as its worst axis.
        dist = std::max(dist, d);
      }
      bestDist = std::min(bestDist, dist);
    }
    if (bestDist <= 0.06) return "";
    auto words = [](const std::array<bool, 3>& s) {
      return fmt::format("[{} {} {}]", s[0] ? "true" : "false", s[1] ? "true" : "false", s[2] ? "true" : "false");
    };
    // As %.3f writes it: an infinite distance (no turn allowed at all) is "+Inf".
    std::string dist = std::isinf(bestDist) ? "+Inf" : fmt::format("{:.3f}", bestDist);
    return fmt::format("no turn brings one onto the other ({} apart; signed {} {}, turning {} {})", dist,
                       words(a.signed_), words(b.signed_), a.det, b.det);
  }
  // If neither is clear, the axes cannot be compared, and agreement in sizes and radial spread is
  // accepted as enough.
  if (a.clear != b.clear) return "axes clear in one only";
  return "";
}

namespace {

// Fetches in batches of 40 ids, each on its own thread: 95 ids make batches of 40, 40 and 15. A
// batch that fails is logged and its ids are missing from the result, so callers must expect gaps.
std::map<std::string, Shape> shapesOf(const Client& c, const base::Context& ctx, const std::string& base,
                                      const std::vector<std::string>& ids) {
  std::map<std::string, Shape> out;
  base::Mutex mu;  // guards out
  // At most four requests run at once. Declared before batches, like mu and out, so that it
  // outlives the threads using it.
  std::counting_semaphore<4> open(4);
  std::vector<std::jthread> batches;
  for (size_t start = 0; start < ids.size(); start += 40) {
    std::vector<std::string> batch(ids.begin() + start, ids.begin() + std::min(ids.size(), start + 40));
    batches.emplace_back([&, batch = std::move(batch)] {
      std::string path = "/api/v9/partstudios" + base +
                         "/tessellatedfaces?angleTolerance=0.3&chordTolerance=0.0005&outputFacetNormals=false";
      for (const auto& id : batch) path += "&partId=" + http::queryEscape(id);
      open.acquire();
      auto a = c.fetch(ctx, path, "application/json");
      // Released before parsing, so that a slow parse does not hold up the next request.
      open.release();
      auto bodies = a ? readTessellation(path, *a) : base::Result<std::vector<TessBody>>(base::fail(a.error()));
      if (!bodies) {
        if (c.log) c.log->warn("onshape: parts not drawn to compare", "parts", batch.size(), "error", bodies.error());
        return;
      }
      for (const auto& b : *bodies) {
        std::vector<Triangle> tris;
        size_t at = 0;
        for (uint32_t n : b.facetSizes) {
          if (n == 3) {
            auto mm = [&](size_t i) {
              const auto& p = b.points[at + i];
              return Vec3{p[0] * 1000, p[1] * 1000, p[2] * 1000};
            };
            tris.push_back(Triangle{mm(0), mm(1), mm(2)});
          }
          // Advances for skipped facets too, or the points of all later ones would be read from
          // the wrong place.
          at += n;
        }
        if (auto s = shapeOf(tris)) {
          base::MutexLock g(mu);
          out[b.id] = *s;
        }
      }
    });
  }
  // Must come before the return: until the threads have ended they may still write to out.
  batches.clear();  // joins
  return out;
}

// Within 0.2 percent of the larger value: 1000 and 1001.5 pass, 1000 and 1003 do not.
bool near2(double a, double b) { return std::abs(a - b) <= 0.002 * std::max(std::abs(a), std::abs(b)); }

}  // namespace

// Sorts parts with the same name and configuration into kinds and points each at the first part of
// its kind. Mass figures alone cannot do this, since a mirrored part has the same volume and area,
// so the drawn shapes are compared as well.
void Client::markCopies(const base::Context& ctx, std::string_view base, std::vector<v1::OnshapePart>& parts,
                        const std::map<std::string, Mass>& masses) const {
  auto began = ctx.clock().steadyNow();
  // Set for all parts up front, so one that is never compared, or could not be drawn, counts as
  // its own original.
  for (auto& p : parts) p.set_same_as(p.part_id());
  // Keeps the groups in order of first appearance, which the map alone would lose.
  std::vector<std::string> keys;
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto m = masses.find(parts[i].part_id());
    // Written as a negation so that a NaN volume is left out too.
    if (m == masses.end() || !(m->second.volume > 0)) continue;
    // The zero byte keeps name and configuration apart: without it "ab" with "c" and "a" with "bc"
    // would share a key.
    std::string key = parts[i].name() + std::string(1, '\0') + parts[i].configuration();
    if (!groups.contains(key)) keys.push_back(key);
    groups[key].push_back(i);
  }
  std::vector<std::string> ids;
  for (const auto& k : keys) {
    // A part alone in its group has nothing to be a copy of, so its shape is not requested.
    if (groups[k].size() < 2) continue;
    for (size_t i : groups[k]) ids.push_back(parts[i].part_id());
  }
  if (ids.empty()) return;
  auto shapes = shapesOf(*this, ctx, std::string(base), ids);
  for (const auto& k : keys) {
    const auto& group = groups[k];
    if (group.size() < 2) continue;
    std::vector<size_t> kinds;
    int drawn = 0;
    for (size_t i : group) {
      auto s = shapes.find(parts[i].part_id());
      if (s == shapes.end()) continue;
      ++drawn;
      const Mass& mine = masses.at(parts[i].part_id());
      bool matched = false;
      // Compares with the first part of each kind only, so small differences cannot add up along a
      // chain of copies. The lookups with at() cannot fail: grouped parts have a mass, and only
      // drawn parts become a kind.
      for (size_t kind : kinds) {
        const Mass& theirs = masses.at(parts[kind].part_id());
        if (near2(mine.volume, theirs.volume) && near2(mine.area, theirs.area) &&
            unlike(shapes.at(parts[kind].part_id()), s->second).empty()) {
          parts[i].set_same_as(parts[kind].part_id());
          matched = true;
          break;
        }
      }
      if (!matched) kinds.push_back(i);
    }
    if (log) {
      auto firstShape = shapes.find(parts[group[0]].part_id());
      bool clear = false;
      int turning = 0;
      std::string extent;
      if (firstShape != shapes.end()) {
        const Shape& f = firstShape->second;
        clear = f.clear;
        turning = f.det;
        extent = fmt::format("{:.1f}×{:.1f}×{:.1f}", f.extent[0], f.extent[1], f.extent[2]);
      }
      // Explains the first two kinds only, and is empty if volume or area alone set them apart.
      std::string apart = kinds.size() >= 2 ? unlike(shapes.at(parts[kinds[0]].part_id()),
                                                     shapes.at(parts[kinds[1]].part_id()))
                                            : "";
      log->info("onshape: parts named alike", "name", parts[group[0]].name(), "parts", group.size(), "shapes", drawn,
                "kinds", kinds.size(), "clear", clear, "turning", turning, "extent", extent, "apart", apart);
    }
  }
  if (log) {
    auto took = std::chrono::round<std::chrono::milliseconds>(ctx.clock().steadyNow() - began);
    log->info("onshape: copies told apart", "parts", ids.size(), "shapes", shapes.size(), "took", took);
  }
}

}  // namespace tarvo::onshape
