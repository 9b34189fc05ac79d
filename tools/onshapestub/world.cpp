// The stand-in's documents and their shapes, built with OCCT in millimetres.

#include "tools/onshapestub/world.h"

#include <BRepAlgoAPI_Cut.hxx>
#include <BRepAlgoAPI_Fuse.hxx>
#include <BRepBuilderAPI_Copy.hxx>
#include <BRepBuilderAPI_MakeEdge.hxx>
#include <BRepBuilderAPI_MakeFace.hxx>
#include <BRepBuilderAPI_Transform.hxx>
#include <BRepGProp.hxx>
#include <BRepMesh_IncrementalMesh.hxx>
#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <BRepPrimAPI_MakeSphere.hxx>
#include <BRep_Tool.hxx>
#include <GProp_GProps.hxx>
#include <Poly_Triangulation.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Face.hxx>
#include <gp_Ax2.hxx>
#include <gp_Pln.hxx>
#include <gp_Trsf.hxx>

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <stdexcept>

#include "internal/base/crypto.h"

namespace tarvo::onshapestub {

// Body geometry in millimetres, shared between bodies and handed out as const. The solid flag
// decides whether massOf gives figures. A copy keeps its own moved shape, which massOf measures,
// while meshOf takes its triangles from the original.
struct Geometry {
  TopoDS_Shape shape;
  bool solid = false;
  // A copy made by a pattern: meshed as its original's mesh carried along, the way
  // one body's copies share one tessellation.
  std::shared_ptr<const Geometry> original;
  // Carries the original's millimetre coordinates to this copy's place; read only when original is
  // set.
  gp_Trsf trsf;
  mutable std::mutex mu;
  // Filled by meshOf while it holds mu, keyed by the exact chord (metres) and angle asked for.
  // Mutable because the geometry is reached through pointers to const. A copy's own map stays
  // empty, since its mesh comes from the original's.
  mutable std::map<std::pair<double, double>, Mesh> meshes;
};

// The id is the start of a hash of the name, so the same text gives the same id in every run and
// tests can work ids out for themselves. Prefixes such as "inst/" and "folder/" keep kinds of id
// apart, and letter case matters.
std::string idOf(const std::string& name) { return base::sha256Hex("onshapestub/" + name).substr(0, 24); }

namespace {

std::shared_ptr<const Geometry> geometry(const TopoDS_Shape& s, bool solid) {
  auto g = std::make_shared<Geometry>();
  g->shape = s;
  g->solid = solid;
  return g;
}

TopoDS_Shape box(double x, double y, double z, double dx, double dy, double dz) {
  return BRepPrimAPI_MakeBox(gp_Pnt(x, y, z), dx, dy, dz).Shape();
}

// The last argument makes OCCT copy the geometry, so the result does not share surfaces with the
// shape it came from.
TopoDS_Shape moved(const TopoDS_Shape& s, const gp_Trsf& t) { return BRepBuilderAPI_Transform(s, t, true).Shape(); }

// An L-shaped bracket whose three axes each have a clear skew: a base plate, an
// upright over two thirds of its width, and a hole off the middle.
TopoDS_Shape bracket(bool holes) {
  TopoDS_Shape s = BRepAlgoAPI_Fuse(box(0, 0, 0, 50, 30, 6), box(0, 0, 6, 6, 20, 22)).Shape();
  if (holes) {
    // The cutter runs from z = -1 to z = 7, past both faces of the 6 mm plate, so no cutter face
    // lies in a plate face. It spans x = 31 to 39, well clear of the upright, which ends at x = 6.
    s = BRepAlgoAPI_Cut(s, BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(35, 12, -1), gp_Dir(0, 0, 1)), 4, 8).Shape()).Shape();
  }
  return s;
}

gp_Trsf turnAndMove() {
  gp_Trsf r;
  r.SetRotation(gp_Ax1(gp_Pnt(0, 0, 0), gp_Dir(0.3, 0.5, 0.8)), 1.1);
  gp_Trsf t;
  t.SetTranslation(gp_Vec(80, 10, 5));
  // The right-hand factor acts first: the shape is turned about the origin, then moved. The other
  // order would swing the move round as well.
  return t * r;
}

gp_Trsf mirror() {
  gp_Trsf m;
  // With a gp_Ax2 the mirror is the plane through its point, square to its main direction, here x
  // = -10. A bracket spanning x = 0 to 50 lands on x = -70 to -20. The transform is negative,
  // which meshOf must allow for in its triangle order.
  m.SetMirror(gp_Ax2(gp_Pnt(-10, 0, 0), gp_Dir(1, 0, 0)));
  return m;
}

// The block's height at a generation of its document: the second changes its
// volume by 5e-8 of itself, the third and later by 5e-7 more each.
double blockHeight(int gen) {
  if (gen <= 1) return 20;
  if (gen == 2) return 20 * (1 + 5e-8);
  // Counted from the first height, not from the second generation's: generation 2 gives 20.000001
  // mm, generation 3 gives 20.00001 and generation 4 gives 20.00002.
  return 20 * (1 + 5e-7 * (gen - 2));
}

// Name, colour and the other members carry over from the body copied; the part id and geometry are
// replaced.
Body copyOf(std::string partId, const Body& original, const gp_Trsf& t) {
  Body b = original;
  b.partId = std::move(partId);
  auto g = std::make_shared<Geometry>();
  g->shape = moved(original.geom->shape, t);
  g->solid = original.geom->solid;
  // A copy of a copy is tied to the first body, with both transforms joined and the earlier one
  // acting first. An original therefore has no original of its own, and meshOf needs to step back
  // just once.
  g->original = original.geom->original ? original.geom->original : original.geom;
  g->trsf = original.geom->original ? t * original.geom->trsf : t;
  b.geom = g;
  return b;
}

Body solid(std::string partId, std::string name, const TopoDS_Shape& s, std::array<int, 3> color = {153, 153, 153}) {
  Body b;
  b.partId = std::move(partId);
  b.name = std::move(name);
  b.bodyType = "solid";
  b.color = color;
  b.geom = geometry(s, true);
  return b;
}

// Three slivers at one point (metres): two whose corners meet on the 0.0001 mm grid,
// and one whose corners land on neighbouring grid points and so stays.
std::vector<Tri> slivers() {
  // One grid step is 1e-7 m and p lies on the grid. Offsets of 1e-8 and 4e-8 are 0.1 and 0.4 of a
  // step and round to p's own grid point, so the first two triangles collapse. In the third, 0.4
  // rounds down and 0.6 rounds up, which leaves its corners one step apart.
  Point p{0.005, -0.025, 0.002};
  auto at = [&](double dx, double dy) { return Point{p[0] + dx, p[1] + dy, p[2]}; };
  return {Tri{p, at(1e-8, 0), at(0, 0.005)}, Tri{p, at(4e-8, 0), at(0, 0.005)},
          Tri{at(4e-8, 0), at(6e-8, 0), at(0, 0.005)}};
}

std::vector<Body> brackets(int gen, const Conf& conf) {
  // A missing value acts as the parameter's default: holes are cut unless the text is exactly
  // "false", and a size other than M or L gives the 20 mm block. An empty configuration so builds
  // the same shapes as one that spells out the defaults.
  bool holes = !conf.contains("Bool_holes") || conf.at("Bool_holes") != "false";
  std::string size = conf.contains("List_size") ? conf.at("List_size") : "S";
  double dx = size == "M" ? 25 : size == "L" ? 30 : 20;
  TopoDS_Shape b = bracket(holes);
  std::vector<Body> out;
  out.push_back(solid("JHD", "Bracket", b));
  out.push_back(copyOf("JJD", out[0], turnAndMove()));
  out.push_back(copyOf("JKD", out[0], mirror()));
  out.push_back(solid("JLD", "Ball", BRepPrimAPI_MakeSphere(gp_Pnt(0, 60, 10), 10).Shape(), {200, 30, 30}));
  out.push_back(solid("JMD", "Ball", BRepPrimAPI_MakeSphere(gp_Pnt(40, 60, 10), 10).Shape(), {200, 30, 30}));
  out.push_back(solid("JND", "Block", box(70, 0, 0, dx, 20, blockHeight(gen))));
  Body flake = solid("JPD", "Flake", box(0, -30, 0, 10, 10, 1));
  // These facets belong to the mesh alone: meshOf adds them as a last face, while massOf measures
  // just the box.
  flake.extra = slivers();
  out.push_back(flake);
  Body skin;
  skin.partId = "JQD";
  skin.name = "Skin";
  skin.bodyType = "sheet";
  skin.hidden = true;
  skin.color = std::array<int, 3>{255, 128, 0};
  skin.geom = geometry(BRepBuilderAPI_MakeFace(gp_Pln(gp_Pnt(0, 0, 40), gp_Dir(0, 0, 1)), 0, 20, 0, 20).Shape(), false);
  out.push_back(skin);
  Body path;
  path.partId = "JRD";
  path.name = "Path";
  path.bodyType = "wire";
  path.color = std::array<int, 3>{256, 0, 0};
  // An edge has no faces, so meshOf returns an empty mesh for this body.
  path.geom = geometry(BRepBuilderAPI_MakeEdge(gp_Pnt(0, 0, 50), gp_Pnt(30, 0, 50)).Shape(), false);
  out.push_back(path);
  // No geometry is set here, so meshOf gives no faces and massOf gives nullopt.
  Body group;
  group.partId = "JSD";
  group.name = "Group";
  group.bodyType = "composite";
  out.push_back(group);
  return out;
}


using M4 = std::array<double, 16>;

M4 identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

M4 times(const M4& a, const M4& b) {
  M4 out{};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      // Accumulates, so out must start at zero. Points are columns, so b acts first and a second,
      // which is why walk puts the parent's transform on the left.
      for (int k = 0; k < 4; ++k) out[4 * r + c] += a[4 * r + k] * b[4 * k + c];
    }
  }
  return out;
}

// A turn about z by quarter turns and a move, in metres.
M4 place(int quarters, double x, double y, double z) {
  // Rounding clears the tiny remainder cos and sin leave at quarter turns, so the matrix holds
  // whole numbers. One quarter gives c = 0 and s = 1, which takes the x axis to the y axis.
  double c = std::round(std::cos(quarters * M_PI / 2)), s = std::round(std::sin(quarters * M_PI / 2));
  return {c, -s, 0, x, s, c, 0, y, 0, 0, 1, z, 0, 0, 0, 1};
}

Instance part(std::string id, std::string name, std::string doc, std::string element, std::string partId, M4 at) {
  Instance i;
  i.id = idOf("inst/" + id);
  i.type = "Part";
  i.name = std::move(name);
  i.documentId = std::move(doc);
  i.elementId = std::move(element);
  i.partId = std::move(partId);
  i.placement = at;
  return i;
}

// Every occurrence below def, in depth-first order, with the transform from the root.
void walk(const AssemblyModel& m, const Definition& def, std::vector<std::string> path, const M4& above,
          bool suppressedAbove, std::vector<Placement>& out, const std::set<std::string>& hidden) {
  // Each instance is listed before what lies below it, and suppressed ones are listed and entered
  // too, marked by under. An "Assembly" instance must have a valid index into m.subs. The callers
  // pass the model's own occurrences as out, which works because only m.subs is read from the
  // model here.
  for (const auto& i : def.instances) {
    auto p = path;
    p.push_back(i.id);
    M4 t = times(above, i.placement);
    Placement pl;
    pl.path = p;
    pl.transform = t;
    std::string joined;
    for (size_t n = 0; n < p.size(); ++n) {
      // joined grows through every leading path, such as "a", "a/b", "a/b/c", and a match at any
      // step hides the occurrence. After the loop it holds the full path, so ownHidden tells a
      // direct mark from one inherited from above.
      joined += (n ? "/" : "") + p[n];
      if (hidden.contains(joined)) pl.hidden = true;
    }
    pl.ownHidden = hidden.contains(joined);
    pl.under = suppressedAbove || i.suppressed;
    pl.isPart = i.type == "Part";
    out.push_back(pl);
    if (i.type == "Assembly") walk(m, m.subs[static_cast<size_t>(i.sub)], p, t, pl.under, out, hidden);
  }
}

// Generation and configuration are ignored, so these shapes change only through World::reshape.
// Sizes are in millimetres, while the placements that use these parts are in metres.
std::vector<Body> pieces(int, const Conf&) {
  std::vector<Body> out;
  out.push_back(solid("JAD", "Plate", box(0, 0, 0, 100, 60, 5)));
  out.push_back(solid("JBD", "Pin", BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 2, 40).Shape()));
  out.push_back(solid("JCD", "Wheel", BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 15, 6).Shape()));
  out.push_back(solid("JED", "Collar", BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 4, 3).Shape()));
  return out;
}

// Rods whose length is the one list parameter: 30 options, so more than 12 variants.
std::vector<Body> rods(int, const Conf& conf) {
  double length = conf.contains("List_len") ? std::atof(conf.at("List_len").c_str()) : 10;
  std::vector<Body> out;
  out.push_back(solid("JTD", "Rod", BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(1, 0, 0)), 3, length).Shape()));
  out.push_back(solid("JUD", "Cap", BRepPrimAPI_MakeSphere(gp_Pnt(0, 0, 0), 3).Shape()));
  return out;
}

// Many brackets of one name, each turned and moved: copies among many parts.
std::vector<Body> many(int, const Conf&) {
  Body b = solid("K", "Bracket", bracket(true));
  // Copying the body shares its geometry pointer, so plain and mirrored copies all point to one
  // original, and one mesh per pair of tolerances serves all 200.
  Body m = b;
  m.name = "Mirrored bracket";
  std::vector<Body> out;
  for (int i = 0; i < 200; ++i) {
    gp_Trsf r;
    r.SetRotation(gp_Ax1(gp_Pnt(0, 0, 0), gp_Dir(0.2 + i % 3, 1, 0.5 + i % 5)), 0.1 * i);
    gp_Trsf t;
    t.SetTranslation(gp_Vec(100.0 * (i % 20), 100.0 * (i / 20), 0));
    // Every tenth bracket is mirrored first, then turned, then moved. For i = 29 that is a
    // mirrored one in column 9 of row 1, at (900, 100, 0) mm, turned by 2.9 radians.
    out.push_back(copyOf(fmt::format("K{:03d}", i), i % 10 == 9 ? m : b, i % 10 == 9 ? t * r * mirror() : t * r));
  }
  return out;
}

Element element(const std::string& doc, const std::string& name, const std::string& type,
                std::function<std::vector<Body>(int, const Conf&)> build = nullptr) {
  Element e;
  e.id = idOf(doc + "/" + name);
  e.name = name;
  e.type = type;
  e.build = std::move(build);
  // By default an element stays at the state of generation 1 however often its document is bumped.
  // Elements that should follow the document replace this function.
  e.changedAt = [](int) { return 1; };
  return e;
}

Document document(const std::string& name, const std::string& workspace, const std::string& modifiedAt,
                  const std::string& folder) {
  Document d;
  d.name = name;
  d.id = idOf(name);
  d.workspaceId = idOf(workspace);
  d.modifiedAt = modifiedAt;
  d.folder = folder;
  return d;
}

}  // namespace

Mesh meshOf(const Body& b, double chordMetres, double angle) {
  if (b.geom && b.geom->original) {
    Body o = b;
    o.geom = b.geom->original;
    // The extra facets are cleared for the inner call and added once below, so they are neither
    // doubled nor carried through the transform.
    o.extra.clear();
    Mesh m = meshOf(o, chordMetres, angle);
    const gp_Trsf& t = b.geom->trsf;
    for (auto& face : m) {
      for (auto& tri : face) {
        for (auto& p : tri) {
          // The transform's move is in millimetres and mesh points are in metres, so each point is
          // converted there and back.
          gp_Pnt q(p[0] * 1000, p[1] * 1000, p[2] * 1000);
          q.Transform(t);
          p = Point{q.X() / 1000, q.Y() / 1000, q.Z() / 1000};
        }
        if (t.IsNegative()) std::swap(tri[1], tri[2]);  // a mirror image keeps its faces outward
      }
    }
    if (!b.extra.empty()) m.push_back(b.extra);
    return m;
  }
  Mesh out;
  if (b.geom) {
    // Held while meshing, so two requests for the same tolerances compute the mesh once, while
    // other bodies are not held up. The copy branch above returns without taking a lock, so the
    // recursive call cannot lock the same mutex twice.
    std::lock_guard g(b.geom->mu);
    auto key = std::pair{chordMetres, angle};
    auto it = b.geom->meshes.find(key);
    if (it == b.geom->meshes.end()) {
      // A fresh copy: OCCT keeps a finer mesh it already has instead of the one asked.
      TopoDS_Shape s = BRepBuilderAPI_Copy(b.geom->shape, true, false).Shape();
      // The chord tolerance is an absolute length in millimetres, so 0.0001 m is passed as 0.1;
      // the false after it turns off scaling by edge size.
      BRepMesh_IncrementalMesh mesher(s, chordMetres * 1000, false, angle, false);
      Mesh m;
      for (TopExp_Explorer ex(s, TopAbs_FACE); ex.More(); ex.Next()) {
        const TopoDS_Face& f = TopoDS::Face(ex.Current());
        TopLoc_Location loc;
        Handle(Poly_Triangulation) tri = BRep_Tool::Triangulation(f, loc);
        if (tri.IsNull()) continue;
        gp_Trsf t = loc.Transformation();
        std::vector<Tri> face;
        for (int i = 1; i <= tri->NbTriangles(); ++i) {
          int n1, n2, n3;
          tri->Triangle(i).Get(n1, n2, n3);
          // A reversed face's triangles follow its surface, not the solid's outside, so two
          // corners are swapped to make them face outward.
          if (f.Orientation() == TopAbs_REVERSED) std::swap(n2, n3);
          Tri one;
          int idx[3] = {n1, n2, n3};
          for (int k = 0; k < 3; ++k) {
            gp_Pnt p = tri->Node(idx[k]).Transformed(t);
            one[k] = Point{p.X() / 1000, p.Y() / 1000, p.Z() / 1000};
          }
          face.push_back(one);
        }
        m.push_back(std::move(face));
      }
      it = b.geom->meshes.emplace(key, std::move(m)).first;
    }
    out = it->second;
  }
  // Added to the returned copy and not to the cached mesh, which bodies with other extra facets
  // may share.
  if (!b.extra.empty()) out.push_back(b.extra);
  return out;
}

std::optional<std::pair<double, double>> massOf(const Body& b) {
  if (!b.geom || !b.geom->solid) return std::nullopt;
  GProp_GProps v, a;
  BRepGProp::VolumeProperties(b.geom->shape, v);
  BRepGProp::SurfaceProperties(b.geom->shape, a);
  // Cubic and square millimetres become metres: the 100 x 60 x 5 plate has 30000 mm³ and 13600
  // mm², giving 3e-5 m³ and 0.0136 m².
  return std::pair{v.Mass() * 1e-9, a.Mass() * 1e-6};
}

Conf parseConf(const std::string& text) {
  Conf c;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    // The first "=" splits name from value, pieces without one are dropped, and a repeated name
    // keeps its last value.
    if (auto eq = piece.find('='); eq != std::string::npos) c[piece.substr(0, eq)] = piece.substr(eq + 1);
    start = end + 1;
  }
  return c;
}

const Element* Document::element(const std::string& eid) const {
  for (const auto& e : elements) {
    // Points into the elements vector, so it holds only until that vector changes or its document
    // moves.
    if (e.id == eid) return &e;
  }
  return nullptr;
}

World::World() {
  Document b;
  b.name = "Brackets";
  b.id = idOf(b.name);
  b.workspaceId = idOf("Brackets/w/Main");
  // One past the newest version's generation, so the workspace differs from every version: its
  // block is taller than V2's.
  b.gen = 3;
  b.versions = {
      {idOf("Brackets/v/Start"), "Start", "", "2026-01-01T00:00:00Z", 0},
      {idOf("Brackets/v/V1"), "V1", "the first brackets", "2026-02-01T09:00:00.5Z", 1},
      {idOf("Brackets/v/start"), "start", "not the first", "2026-02-01T09:00:00.5Z", 1},
      {idOf("Brackets/v/V2"), "V2", "the block grew a little", "2026-02-20T12:30:00.25Z", 2},
  };
  Element parts;
  parts.id = idOf("Brackets/Parts");
  parts.name = "Parts";
  parts.type = "PARTSTUDIO";
  parts.params = {
      {"BTMConfigurationParameterEnum-105", "List_size", "Size", "S", {{"S", "Small"}, {"M", "Medium"}, {"L", "Large"}}},
      {"BTMConfigurationParameterBoolean-2550", "Bool_holes", "Holes", "true", {}},
  };
  parts.build = brackets;
  parts.changedAt = [](int gen) { return gen; };
  b.elements.push_back(parts);
  b.elements.push_back(element("Brackets", "Drawing", "DRAWING"));
  Element sizes = element("Brackets", "Sizes", "PARTSTUDIO", rods);
  Param len{"BTMConfigurationParameterEnum-105", "List_len", "Length", "10", {}};
  for (int i = 1; i <= 30; ++i) len.options.emplace_back(std::to_string(10 * i), std::to_string(10 * i) + " mm");
  sizes.params = {len};
  b.elements.push_back(sizes);
  docs_.push_back(b);

  Document m = document("Machine", "Machine/w/Main", "2026-03-01T08:00:00Z", idOf("folder/Projects"));
  m.versions = {{idOf("Machine/v/Start"), "Start", "", "2026-01-05T00:00:00Z", 0}};
  Element piecesStudio = element("Machine", "Pieces", "PARTSTUDIO", pieces);
  m.elements.push_back(piecesStudio);
  Element machine = element("Machine", "Machine", "ASSEMBLY");
  // Plain copies of the ids, because the function below captures by value and is called long after
  // these locals are gone.
  std::string mid = m.id, pid = piecesStudio.id, eid = machine.id;
  std::string bracketsDoc = b.id, bracketsStudio = b.elements[0].id, v1 = b.versions[1].id, v1mv = b.microversion(1);
  machine.assembly = [=](const std::string& mv) {
    AssemblyModel am;
    Definition hub{mid, idOf("Machine/Hub"), "", mv, {}};
    hub.instances.push_back(part("k1", "Wheel <1>", mid, pid, "JCD", place(0, 0, 0, 0.01)));
    Definition axle{mid, idOf("Machine/Axle"), "", mv, {}};
    axle.instances.push_back(part("j1", "Pin <1>", "", pid, "JBD", place(0, 0, 0, 0)));
    axle.instances.push_back(part("j2", "Wheel <1>", mid, pid, "JCD", place(1, 0, 0, 0.005)));
    axle.instances.push_back(part("j3", "Wheel <2>", mid, pid, "JCD", place(2, 0, 0, 0.03)));
    Instance hubAt;
    hubAt.id = idOf("inst/j4");
    hubAt.type = "Assembly";
    hubAt.name = "Hub <1>";
    hubAt.documentId = mid;
    hubAt.elementId = hub.elementId;
    hubAt.documentMicroversion = mv;
    // An index into am.subs, whose order is axle then hub. The root's axles use 0, and the "Axle"
    // and "Hub" elements further down count on the same order.
    hubAt.sub = 1;
    hubAt.placement = place(3, 0, 0, 0.02);
    axle.instances.push_back(hubAt);
    Instance gone = part("j5", "Wheel <3>", mid, pid, "JCD", place(0, 0, 0, 0.04));
    gone.suppressed = true;
    axle.instances.push_back(gone);
    am.subs = {axle, hub};

    am.root = Definition{mid, eid, "", mv, {}};
    auto& r = am.root.instances;
    r.push_back(part("i1", "Plate <1>", mid, pid, "JAD", place(0, 0, 0, 0)));
    for (int n : {1, 2}) {
      Instance a;
      a.id = idOf("inst/i" + std::to_string(n + 1));
      a.type = "Assembly";
      a.name = "Axle <" + std::to_string(n) + ">";
      a.documentId = mid;
      a.elementId = axle.elementId;
      a.documentMicroversion = mv;
      a.sub = 0;
      a.placement = place(n, 0.02 * n, 0.03, 0.005);
      r.push_back(a);
    }
    Instance fromV1 = part("i4", "Bracket <1>", bracketsDoc, bracketsStudio, "JHD", place(1, 0.06, 0.01, 0.005));
    fromV1.documentVersion = v1;
    // The version and its microversion both name generation 1, so this bracket stays at that state
    // when the Brackets document moves on.
    fromV1.documentMicroversion = v1mv;
    fromV1.configuration = "List_size=M";
    r.push_back(fromV1);
    Instance fromV1Plain = fromV1;
    fromV1Plain.id = idOf("inst/i5");
    fromV1Plain.name = "Bracket <2>";
    fromV1Plain.configuration = "";
    fromV1Plain.placement = place(3, 0.08, 0.01, 0.005);
    r.push_back(fromV1Plain);
    Instance off = part("i6", "Plate <2>", mid, pid, "JAD", place(0, 0, 0, 0.05));
    off.suppressed = true;
    r.push_back(off);
    // These ids belong to no document in this world, so byId returns null for them.
    Instance bolt = part("i7", "Bolt <1>", idOf("Standard"), idOf("Standard/Bolts"), "JB0", place(0, 0.09, 0.05, 0.005));
    bolt.documentMicroversion = idOf("Standard/m/1");
    bolt.standard = true;
    r.push_back(bolt);
    r.push_back(part("i8", "Wheel <7>", mid, pid, "JCD", place(0, 0.09, 0.09, 0)));
    r.push_back(part("i9", "Collar <a1>", mid, pid, "JED", place(2, 0.01, 0.05, 0.005)));

    // The first entry hides the whole second axle: the pin under it gets hidden but not ownHidden.
    // The second hides one wheel under the first axle and leaves the same wheel under the other
    // axle without a mark of its own.
    std::set<std::string> hidden{idOf("inst/i3"), idOf("inst/i2") + "/" + idOf("inst/j2")};
    walk(am, am.root, {}, identity(), false, am.occurrences, hidden);
    for (auto& o : am.occurrences) {
      // This mark is on the occurrence while its instance stays unsuppressed. The suppressed plate
      // i6 is the opposite case: under is set and suppressed is not.
      if (o.path.size() == 1 && o.path[0] == idOf("inst/i8")) o.suppressed = true;  // suppressed as an occurrence
    }
    return am;
  };
  m.elements.push_back(machine);
  // The subassemblies are assemblies of their own too.
  for (size_t k : {size_t{0}, size_t{1}}) {
    // These names hash to the same element ids the axle and hub definitions carry, so an
    // instance's elementId leads to an element here.
    Element e = element("Machine", k == 0 ? "Axle" : "Hub", "ASSEMBLY");
    auto whole = machine.assembly;
    e.assembly = [whole, k](const std::string& mv) {
      AssemblyModel full = whole(mv);
      AssemblyModel am;
      am.root = full.subs[k];
      // All the definitions are kept, not just the one shown, so the sub indexes stay right. The
      // hidden set is empty because the machine's marks are paths from its own root.
      am.subs = full.subs;
      walk(am, am.root, {}, identity(), false, am.occurrences, {});
      return am;
    };
    m.elements.push_back(e);
  }
  docs_.push_back(m);

  Document g = document("Grid of brackets", "Grid/w/Main", "2026-01-20T08:00:00Z", idOf("folder/Projects"));
  g.elements.push_back(element("Grid", "Many", "PARTSTUDIO", many));
  docs_.push_back(g);

  folders_.push_back({idOf("folder/Projects"), "Projects", "", 120});
  folders_.push_back({idOf("folder/Huge"), "Huge", "", 1100});
  // A folder whose parent is no folder of the person's: its parent id is no Onshape id.
  folders_.push_back({idOf("folder/Shared"), "Shared", "shared:team", 0});
  folders_.push_back({idOf("folder/Inner"), "Inner", idOf("folder/Shared"), 0});
  std::string parent;
  for (int i = 1; i <= 14; ++i) {
    folders_.push_back({idOf("folder/Deep " + std::to_string(i)), "Deep " + std::to_string(i), parent, 0});
    // Each folder becomes the parent of the next, so "Deep 14" lies below thirteen others and
    // "Deep 1" is at the top.
    parent = folders_.back().id;
  }
}

const Document& World::doc(const std::string& name) const {
  for (const auto& d : docs_) {
    if (d.name == name) return d;
  }
  throw std::out_of_range("no document " + name);
}

Document* World::byId(const std::string& id) {
  for (auto& d : docs_) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

std::optional<int> World::genOf(const Document& d, char kind, const std::string& id) const {
  if (kind == 'w') return id == d.workspaceId ? std::optional<int>(d.gen) : std::nullopt;
  if (kind == 'v') {
    for (const auto& v : d.versions) {
      if (v.id == id) return v.gen;
    }
    return std::nullopt;
  }
  // A microversion id is a hash and cannot be turned back into a number, so each generation up to
  // the current one is hashed and compared. A generation not yet reached is unknown. Any kind
  // other than 'w' and 'v' ends up here.
  for (int g = 0; g <= d.gen; ++g) {
    if (d.microversion(g) == id) return g;
  }
  return std::nullopt;
}

std::vector<Body> World::bodies(const Document& d, const Element& e, int gen, const std::string& configuration) {
  if (!e.build) return {};
  // The configuration text is used as written, so an empty one and one naming the defaults are
  // built and kept separately.
  std::string key = d.id + "/" + e.id + "/" + std::to_string(gen) + "?" + configuration;
  std::lock_guard g(mu_);
  auto it = built_.find(key);
  if (it == built_.end()) {
    auto out = e.build(gen, parseConf(configuration));
    for (const auto& ed : edits_[d.id]) {
      // Edits are replayed in the order they were made, and older states stay as they were. A part
      // reshaped while the workspace is at generation 3 is recorded at 4, so 3 still gives the old
      // shape and 4 onward the new one.
      if (ed.gen > gen) continue;
      if (ed.factor == 0) {
        std::erase_if(out, [&](const Body& b) { return b.partId == ed.partId; });
        continue;
      }
      for (auto& b : out) {
        if (b.partId != ed.partId || !b.geom) continue;
        gp_Trsf t;
        t.SetScale(gp_Pnt(0, 0, 0), ed.factor);
        // A fresh geometry replaces the shared one, leaving other bodies that use it unchanged. It
        // has no original, so a scaled copy is meshed from its own shape.
        b.geom = geometry(moved(b.geom->shape, t), b.geom->solid);
        for (auto& tri : b.extra) {
          for (auto& p : tri) {
            for (auto& c : p) c *= ed.factor;
          }
        }
      }
    }
    it = built_.emplace(key, std::move(out)).first;
  }
  return it->second;
}

void World::bump(const std::string& documentId) {
  if (auto* d = byId(documentId)) ++d->gen;
}

void World::reshape(const std::string& documentId, const std::string& partId, double factor) {
  Document* d = byId(documentId);
  if (!d) return;
  int gen = d->gen + 1;
  for (auto& e : d->elements) {
    // Looks at the current generation with the default configuration, so a part that exists only
    // under other values is not found. bodies locks mu_ itself, so the lock must not be held here.
    auto before = bodies(*d, e, d->gen, "");
    if (std::none_of(before.begin(), before.end(), [&](const Body& b) { return b.partId == partId; })) continue;
    // The studio that holds the part changes state at the new generation.
    e.changedAt = [was = e.changedAt, gen](int g) {
      int c = was ? was(g) : 1;
      // For a studio fixed at 1 and reshaped into generation 2, the answer is 1 for g = 1 and 2
      // from then on. Taking the larger value keeps later changes of an element that follows its
      // document.
      return g >= gen ? std::max(c, gen) : c;
    };
  }
  {
    std::lock_guard g(mu_);
    // Recorded before the generation moves on: bodies keeps what it builds and does not apply
    // later edits to it, so the new state must not be built without this one.
    edits_[documentId].push_back({gen, partId, factor});
  }
  d->gen = gen;
}

void World::addShelves(int documents, int partsEach) {
  for (int n = 0; n < documents; ++n) {
    std::string name = fmt::format("Shelf {:02d}", n);
    Document d = document(name, name + "/w/Main", "2026-03-03T08:00:00Z", "");
    Element e = element(name, "Boxes", "PARTSTUDIO", [partsEach](int, const Conf&) {
      std::vector<Body> out;
      for (int i = 0; i < partsEach; ++i) {
        out.push_back(solid(fmt::format("B{:02d}", i), fmt::format("Box {}", i), box(20.0 * i, 0, 0, 10 + i, 10, 5)));
      }
      return out;
    });
    e.changedAt = [](int gen) { return gen; };
    d.elements.push_back(std::move(e));
    // Growing docs_ can move the documents, so pointers from byId and references from doc may no
    // longer hold afterwards.
    docs_.push_back(std::move(d));
  }
}

}  // namespace tarvo::onshapestub
