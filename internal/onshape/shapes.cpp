// Onshape's tessellations: read as a stream (a part's facets can fill hundreds of
// megabytes of JSON) and written as binary STL in millimetres on a 0.0001 mm grid.

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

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
  In in;
  std::string_view at;
  int depth = 0;  // for Skip: open containers
};

struct Expect {
  As as = As::Ignore;
  In child = In::Skip;  // the container a list or object opens
  int field = -1;       // Text: 0 id, 1 bodyType; Number: 0 x, 1 y, 2 z
  std::string_view at;
};

class TessReader : public nlohmann::json_sax<json> {
 public:
  std::vector<TessBody> bodies;
  std::optional<WrongKind> wrong;
  std::string syntax;
  size_t syntaxByte = 0;

  TessReader() { expect_ = Expect{As::Object, In::Root, -1, ""}; }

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
  bool key(string_t& k) override {
    if (skipping()) return true;
    const Frame& f = stack_.back();
    auto is = [&](std::string_view name) { return http::equalFold(k, name); };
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
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    syntax = ex.what();
    syntaxByte = pos;
    return false;
  }

 private:
  bool skipping() const { return !stack_.empty() && stack_.back().in == In::Skip; }

  // The expectation of the value now starting, and the one after it in a list.
  Expect next() {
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
    bodies.back().points.back()[static_cast<size_t>(e.field)] = v;
    return true;
  }

  bool open(bool object) {
    if (skipping()) {
      ++stack_.back().depth;
      return true;
    }
    Expect e = next();
    bool fits = (e.as == As::Object && object) || (e.as == As::List && !object);
    if (!fits) {
      if (e.as != As::Ignore) note(object ? "object" : "array", e);
      stack_.push_back(Frame{In::Skip, e.at, 1});
      return true;
    }
    switch (e.child) {
      case In::Body: bodies.emplace_back(); break;
      case In::Facet: facetStart_ = bodies.back().points.size(); break;
      case In::Vertex: bodies.back().points.push_back({0, 0, 0}); break;
      default: break;
    }
    stack_.push_back(Frame{e.child, e.at, 0});
    return true;
  }

  bool close() {
    Frame& f = stack_.back();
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

void putFloat(char*& out, double v) {
  float f = static_cast<float>(v);
  std::memcpy(out, &f, 4);
  out += 4;
}

double grid(double metres) { return std::round(metres * 1000 / 0.0001) * 0.0001; }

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
  if (!json::sax_parse(a.body, &r)) {
    return base::fail(cannotRead(path, syntaxExplanation(r.syntax, r.syntaxByte, a.body.size(), sizeNote(a.body.size(), a.type))));
  }
  if (r.wrong) return base::fail(wrongShape(path, a, *r.wrong));
  return std::move(r.bodies);
}

StlOut writeStl(const TessBody& body) {
  StlOut out;
  for (uint32_t n : body.facetSizes) {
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
  out.bytes.assign(84 + 50 * kept.size(), '\0');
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
    if (len == 0) len = 1;
    for (double x : n) putFloat(w, x / len);
    for (const auto& p : c) {
      for (double x : p) putFloat(w, x);
    }
    w += 2;  // the attribute field, zero
  }
  return out;
}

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
    if (b.id != ref.part_id() || !http::equalFold(b.bodyType, "solid")) continue;
    auto s = writeStl(b);
    if (s.error) return base::fail(*s.error);
    return Stl{std::move(s.bytes), s.dropped};
  }
  return base::fail("Onshape gave no solid for the part");
}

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
  for (const auto& b : tess) byId[b.id] = &b;

  std::vector<StudioBody> out;
  for (const auto& l : listed) {
    v1::BodyKind kind = kindOf(l.type);
    if (kind == v1::BODY_KIND_UNSPECIFIED) continue;
    StudioBody sb;
    sb.body.set_kind(kind);
    sb.body.set_hidden(l.hidden);
    if (l.color) {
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
  std::stable_sort(out.begin(), out.end(),
                   [](const StudioBody& a, const StudioBody& b) { return a.body.kind() < b.body.kind(); });
  return out;
}

}  // namespace tarvo::onshape
