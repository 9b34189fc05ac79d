/*
 * Builds solids with OCCT, writes them as STEP files, and returns for each file the volume, area
 * and counts of solids and shells taken from the shape in memory. The model lists are tables of
 * rows that writeModels builds, writes and measures in turn; writeLarge lays out many copies of a
 * single box instead. Going the other way, Faces reads a STEP file back, meshes it finely and
 * tells how far a point lies from its faces, using a tree of boxes over the triangles. The
 * writer's settings are process-wide state in OCCT, so both writing paths initialise the STEP
 * controller first and then set them afresh.
 */
#include "internal/stepmesh/occt_models.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <functional>
#include <stdexcept>

#include <BRepAlgoAPI_Cut.hxx>
#include <BRepBuilderAPI_Copy.hxx>
#include <BRepMesh_IncrementalMesh.hxx>
#include <BRep_Tool.hxx>
#include <GeomAPI_ProjectPointOnSurf.hxx>
#include <Geom_Surface.hxx>
#include <STEPControl_Reader.hxx>
#include <Poly_Triangulation.hxx>
#include <BRepAlgoAPI_Fuse.hxx>
#include <BRepBuilderAPI_MakeEdge.hxx>
#include <BRepBuilderAPI_MakeFace.hxx>
#include <BRepBuilderAPI_MakePolygon.hxx>
#include <BRepBuilderAPI_MakeWire.hxx>
#include <BRepBuilderAPI_NurbsConvert.hxx>
#include <BRepBuilderAPI_Transform.hxx>
#include <BRepFill_Pipe.hxx>
#include <BRepFilletAPI_MakeChamfer.hxx>
#include <BRepFilletAPI_MakeFillet.hxx>
#include <BRepGProp.hxx>
#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeCone.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <BRepPrimAPI_MakePrism.hxx>
#include <BRepPrimAPI_MakeRevol.hxx>
#include <BRepPrimAPI_MakeSphere.hxx>
#include <BRepPrimAPI_MakeTorus.hxx>
#include <TopLoc_Location.hxx>
#include <BRep_Builder.hxx>
#include <Geom_BSplineCurve.hxx>
#include <Geom_Circle.hxx>
#include <Geom_TrimmedCurve.hxx>
#include <GeomConvert.hxx>
#include <GProp_GProps.hxx>
#include <GeomAPI_Interpolate.hxx>
#include <GeomAPI_PointsToBSpline.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_PrinterOStream.hxx>
#include <Interface_Static.hxx>
#include <STEPControl_Controller.hxx>
#include <STEPControl_Writer.hxx>
#include <TColgp_Array1OfPnt.hxx>
#include <TColgp_HArray1OfPnt.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Compound.hxx>
#include <TopoDS_Edge.hxx>
#include <gp_Ax1.hxx>
#include <gp_Ax2.hxx>
#include <gp_Trsf.hxx>

namespace tarvo::stepmesh::occt {

namespace {

TopoDS_Shape boxWithHoles() {
  TopoDS_Shape box = BRepPrimAPI_MakeBox(gp_Pnt(0, 0, 0), gp_Pnt(40, 30, 10)).Shape();
  // Both drills start at z -1 and are 12 long, so they end at z 11 and stand 1 mm proud of the box
  // on either side. The cut then never has to deal with a drill's end lying in a face of the box.
  TopoDS_Shape h1 = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(10, 15, -1), gp_Dir(0, 0, 1)), 4, 12).Shape();
  TopoDS_Shape h2 = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(28, 12, -1), gp_Dir(0, 0, 1)), 3, 12).Shape();
  TopoDS_Shape s = BRepAlgoAPI_Cut(box, h1).Shape();
  return BRepAlgoAPI_Cut(s, h2).Shape();
}

TopoDS_Shape filleted() {
  TopoDS_Shape box = BRepPrimAPI_MakeBox(30, 20, 10).Shape();
  BRepFilletAPI_MakeFillet f(box);
  // The explorer goes face by face and so meets each of the 12 box edges twice; the second Add
  // only names the same edge with the same radius.
  for (TopExp_Explorer e(box, TopAbs_EDGE); e.More(); e.Next()) f.Add(2, TopoDS::Edge(e.Current()));
  return f.Shape();
}

// An open spline fitted to six points 6 mm apart in x. The first and last have y 0, so the curve
// runs from (0, 0, z) to (30, 0, z), where splineFace attaches its straight edges.
Handle(Geom_BSplineCurve) wave(double z) {
  TColgp_Array1OfPnt pts(1, 6);
  const double ys[6] = {0, 3, -2, 4, -1, 0};
  for (int i = 0; i < 6; ++i) pts.SetValue(i + 1, gp_Pnt(i * 6.0, ys[i], z));
  return GeomAPI_PointsToBSpline(pts).Curve();
}

// A face bounded by a spline on one side and straight lines on the others.
TopoDS_Face splineFace() {
  TopoDS_Edge curve = BRepBuilderAPI_MakeEdge(wave(0));
  gp_Pnt a(0, 0, 0), b(30, 0, 0), c(30, -10, 0), d(0, -10, 0);
  // The edges go in order round the outline, since MakeWire joins each new edge to the wire made
  // so far. The straight side at y -10 lies well below the spline's lowest point, near y -2, so
  // the outline does not cross itself.
  BRepBuilderAPI_MakeWire w(curve, BRepBuilderAPI_MakeEdge(b, c), BRepBuilderAPI_MakeEdge(c, d),
                            BRepBuilderAPI_MakeEdge(d, a));
  return BRepBuilderAPI_MakeFace(w.Wire());
}

TopoDS_Shape extrusion() { return BRepPrimAPI_MakePrism(splineFace(), gp_Vec(0, 0, 12)).Shape(); }

TopoDS_Shape revolution() {
  // A profile in the xz plane: a spline from (4,0,0) to (4,0,20) bulging outwards.
  TColgp_Array1OfPnt pts(1, 5);
  const double rs[5] = {4, 7, 9, 6, 4};
  for (int i = 0; i < 5; ++i) pts.SetValue(i + 1, gp_Pnt(rs[i], 0, i * 5.0));
  Handle(Geom_BSplineCurve) c = GeomAPI_PointsToBSpline(pts).Curve();
  gp_Pnt a(4, 0, 0), b(4, 0, 20), o0(0, 0, 0), o1(0, 0, 20);
  // The profile is closed through the axis: out to (0,0,20), down the axis and back to the
  // spline's start. The edge on the axis sweeps no face, and the two radial edges become the flat
  // end discs.
  BRepBuilderAPI_MakeWire w(BRepBuilderAPI_MakeEdge(c), BRepBuilderAPI_MakeEdge(b, o1), BRepBuilderAPI_MakeEdge(o1, o0),
                            BRepBuilderAPI_MakeEdge(o0, a));
  TopoDS_Face f = BRepBuilderAPI_MakeFace(w.Wire());
  return BRepPrimAPI_MakeRevol(f, gp_Ax1(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 2 * M_PI).Shape();
}

// A bolt: a hexagonal head, a shank filleted under the head and chamfered at its tip.
TopoDS_Shape bolt() {
  BRepBuilderAPI_MakePolygon hex;
  for (int i = 0; i < 6; ++i) hex.Add(gp_Pnt(8 * std::cos(i * M_PI / 3), 8 * std::sin(i * M_PI / 3), 0));
  hex.Close();
  TopoDS_Shape head = BRepPrimAPI_MakePrism(BRepBuilderAPI_MakeFace(hex.Wire()), gp_Vec(0, 0, 5)).Shape();
  // The shank runs from z -30 to z 0.5, half a millimetre into the head, so the two solids overlap
  // and the fuse does not rest on touching faces alone.
  TopoDS_Shape shank = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(0, 0, -30), gp_Dir(0, 0, 1)), 4, 30.5).Shape();
  TopoDS_Shape s = BRepAlgoAPI_Fuse(head, shank).Shape();
  // The circles where the shank meets the head (z 0) and ends (z -30).
  BRepFilletAPI_MakeFillet f(s);
  // Edges have no names after a fuse, so the circle is found by measure: LinearProperties gives
  // the length as mass, and a circle of radius 4 has length 8 pi. The tip's circle has the same
  // length, hence the further test on z.
  for (TopExp_Explorer e(s, TopAbs_EDGE); e.More(); e.Next()) {
    GProp_GProps g;
    BRepGProp::LinearProperties(e.Current(), g);
    double z = g.CentreOfMass().Z();
    if (std::fabs(g.Mass() - 8 * M_PI) > 1e-6) continue;
    if (std::fabs(z) < 1e-6) f.Add(1, TopoDS::Edge(e.Current()));
  }
  s = f.Shape();
  BRepFilletAPI_MakeChamfer tip(s);
  // The search runs over the filleted shape, because the chamfer builder accepts only edges of the
  // shape it was given. The 1 mm fillet leaves another circle of radius 4 at z -1, so length alone
  // would not pick out the tip at z -30.
  for (TopExp_Explorer e(s, TopAbs_EDGE); e.More(); e.Next()) {
    GProp_GProps g;
    BRepGProp::LinearProperties(e.Current(), g);
    if (std::fabs(g.Mass() - 8 * M_PI) < 1e-6 && std::fabs(g.CentreOfMass().Z() + 30) < 1e-6) {
      tip.Add(0.8, TopoDS::Edge(e.Current()));
    }
  }
  return tip.Shape();
}

// A closed spline through six points, the outline of a lobed disc.
Handle(Geom_BSplineCurve) lobes(double z) {
  Handle(TColgp_HArray1OfPnt) pts = new TColgp_HArray1OfPnt(1, 6);
  for (int i = 0; i < 6; ++i) {
    // Odd points stand at radius 14 and even ones at 10, which makes three lobes.
    double a = i * M_PI / 3, r = i % 2 ? 14 : 10;
    pts->SetValue(i + 1, gp_Pnt(r * std::cos(a), r * std::sin(a), z));
  }
  // The true asks for a periodic curve: it closes from the sixth point back to the first by
  // itself, so the first point must not be given again at the end.
  GeomAPI_Interpolate in(pts, true, 1e-7);
  in.Perform();
  return in.Curve();
}

// The lobed disc extruded (a tube whose side is one face round a closed spline, with a
// seam), and turned about an axis beside it (a ring whose face closes both ways).
TopoDS_Shape splinePrism() {
  TopoDS_Wire w = BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(lobes(0)));
  return BRepPrimAPI_MakePrism(BRepBuilderAPI_MakeFace(w), gp_Vec(0, 0, 15)).Shape();
}

TopoDS_Shape splineRing() {
  gp_Trsf turn, move;
  turn.SetRotation(gp_Ax1(gp_Pnt(0, 0, 0), gp_Dir(1, 0, 0)), M_PI / 2);
  move.SetTranslation(gp_Vec(30, 0, 0));
  TopoDS_Wire w = BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(lobes(0)));
  // The quarter turn about x stands the outline up in the xz plane, and the move puts its centre
  // 30 mm from the z axis. Its nearest point, at radius 14, comes to x 16, so the outline stays
  // clear of the axis it is then revolved about.
  TopoDS_Shape f = BRepBuilderAPI_Transform(BRepBuilderAPI_MakeFace(w), move * turn, true).Shape();
  return BRepPrimAPI_MakeRevol(f, gp_Ax1(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 2 * M_PI).Shape();
}

// A ball drilled through along an axis tilted from its poles by the given angle: at 10
// degrees the poles stand just outside the holes, at 5 inside them.
TopoDS_Shape drilledBall(double degrees) {
  TopoDS_Shape ball = BRepPrimAPI_MakeSphere(12).Shape();
  double a = degrees * M_PI / 180;
  gp_Dir d(std::sin(a), 0, std::cos(a));
  // The bore runs from 20 mm before the centre to 20 mm beyond it, past the ball's radius of 12 at
  // both ends. With radius 2 its rim stands asin(2/12), about 9.6 degrees, from its axis, which is
  // why a tilt of 10 leaves the pole on the surface and 5 removes it.
  TopoDS_Shape bore = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(-20 * d.X(), 0, -20 * d.Z()), d), 2, 40).Shape();
  return BRepAlgoAPI_Cut(ball, bore).Shape();
}

// The ball lies wholly inside the box, so the cut opens no hole in the outside: the result is one
// solid with two shells, the outer one and that of the cavity.
TopoDS_Shape withVoid() {
  TopoDS_Shape box = BRepPrimAPI_MakeBox(gp_Pnt(-20, -20, -20), gp_Pnt(20, 20, 20)).Shape();
  TopoDS_Shape ball = BRepPrimAPI_MakeSphere(gp_Pnt(0, 0, 0), 8).Shape();
  return BRepAlgoAPI_Cut(box, ball).Shape();
}

// Turns about z first and then moves, so the move is not itself rotated. Only the location differs
// in the result: it shares its geometry with s, which lets an assembly place one part several
// times. Located sets the location outright rather than adding to one s already has.
TopoDS_Shape located(const TopoDS_Shape& s, gp_Vec move, double turn = 0) {
  gp_Trsf t, r;
  r.SetRotation(gp_Ax1(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), turn);
  t.SetTranslation(move);
  return s.Located(TopLoc_Location(t * r));
}

TopoDS_Shape compound(std::initializer_list<TopoDS_Shape> parts) {
  TopoDS_Compound c;
  BRep_Builder b;
  b.MakeCompound(c);
  for (const auto& p : parts) b.Add(c, p);
  return c;
}

// One solid placed three times.
TopoDS_Shape repeated() {
  TopoDS_Shape cyl = BRepPrimAPI_MakeCylinder(5, 10).Shape();
  return compound({located(cyl, {0, 0, 0}), located(cyl, {20, 0, 0}, 0.5), located(cyl, {0, 20, 5}, 1.0)});
}

// A sub-assembly of two parts, placed twice, beside a loose part.
TopoDS_Shape nested() {
  TopoDS_Shape holes = boxWithHoles();
  TopoDS_Shape ball = BRepPrimAPI_MakeSphere(6).Shape();
  TopoDS_Shape sub = compound({located(holes, {0, 0, 0}), located(ball, {20, 15, 20})});
  return compound({located(sub, {0, 0, 0}), located(sub, {100, 0, 0}, M_PI / 2),
                   located(BRepPrimAPI_MakeTorus(10, 3).Shape(), {0, -50, 0})});
}

// A 50 mm box with every edge filleted at the given radius, three fillets meeting at
// each corner.
TopoDS_Shape edgeBroken(double radius) {
  TopoDS_Shape box = BRepPrimAPI_MakeBox(50, 50, 50).Shape();
  BRepFilletAPI_MakeFillet f(box);
  for (TopExp_Explorer e(box, TopAbs_EDGE); e.More(); e.Next()) f.Add(radius, TopoDS::Edge(e.Current()));
  return f.Shape();
}

// A half ball turned about its axis from a quarter circle written as a rational spline,
// its flat side a disc: a surface of revolution from its rim up to its pole.
TopoDS_Shape turnedHalfBall(double r) {
  // With the normal along -y and the x direction along +x, the circle's second axis is +z. Its
  // parameter therefore runs from (r,0,0) at 0 to (0,0,r) at pi/2, exactly the rim and pole the
  // straight edges join; a normal along +y would lead to (0,0,-r).
  Handle(Geom_Circle) circle = new Geom_Circle(gp_Ax2(gp_Pnt(0, 0, 0), gp_Dir(0, -1, 0), gp_Dir(1, 0, 0)), r);
  Handle(Geom_BSplineCurve) quarter =
      GeomConvert::CurveToBSplineCurve(new Geom_TrimmedCurve(circle, 0, M_PI / 2), Convert_TgtThetaOver2);
  gp_Pnt rim(r, 0, 0), pole(0, 0, r), o(0, 0, 0);
  BRepBuilderAPI_MakeWire w(BRepBuilderAPI_MakeEdge(quarter), BRepBuilderAPI_MakeEdge(pole, o),
                            BRepBuilderAPI_MakeEdge(o, rim));
  TopoDS_Face f = BRepBuilderAPI_MakeFace(w.Wire());
  return BRepPrimAPI_MakeRevol(f, gp_Ax1(o, gp_Dir(0, 0, 1)), 2 * M_PI).Shape();
}

// A round pipe along a spline that winds through space, length the spline's span and
// its radius a twentieth of that: its wall curves along the spline as well as round it.
TopoDS_Shape splinePipe(double length) {
  // The points are laid out for a span of 40 and scaled by k. A length of 200 gives k 5, so the
  // spline ends at x 200 and the pipe's radius is 2.5.
  const double k = length / 40;
  const double at[6][3] = {{0, 0, 0}, {8, 4, 2}, {16, -3, 5}, {24, 3, 1}, {32, -2, -3}, {40, 0, 0}};
  Handle(TColgp_HArray1OfPnt) pts = new TColgp_HArray1OfPnt(1, 6);
  for (int i = 0; i < 6; ++i) pts->SetValue(i + 1, gp_Pnt(k * at[i][0], k * at[i][1], k * at[i][2]));
  GeomAPI_Interpolate fit(pts, false, 1e-9);
  fit.Perform();
  Handle(Geom_BSplineCurve) spine = fit.Curve();
  gp_Pnt o;
  gp_Vec d;
  // The start point and tangent of the spine place the circle square to the path where the sweep
  // begins. A face is swept, not just its rim, so the pipe comes out as a solid with closed ends.
  spine->D1(spine->FirstParameter(), o, d);
  Handle(Geom_Circle) round = new Geom_Circle(gp_Ax2(o, gp_Dir(d)), 0.5 * k);
  TopoDS_Wire rim = BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(round));
  const TopoDS_Wire path = BRepBuilderAPI_MakeWire(BRepBuilderAPI_MakeEdge(spine));
  const TopoDS_Face disc = BRepBuilderAPI_MakeFace(rim);
  BRepFill_Pipe pipe(path, disc);
  return pipe.Shape();
}

// One row of a model table. The name becomes the file name, so two rows of one list with the same
// name would overwrite each other's file.
struct Model {
  std::string name;
  const char* schema;  // "AP203" or "AP214IS"
  // Also "CM". The unit changes how lengths are written in the file, not the shape: the expected
  // volume and area stay in the shape's own millimetres.
  const char* unit;    // "MM", "M", "INCH"
  std::function<TopoDS_Shape()> make;
  bool assembly = false;
};

// Counts occurrences, not distinct shapes: a part placed three times counts three times. nested()
// gives 5 solids, two for each of the two sub-assemblies and one torus.
int count(const TopoDS_Shape& s, TopAbs_ShapeEnum kind) {
  int n = 0;
  for (TopExp_Explorer e(s, kind); e.More(); e.Next()) ++n;
  return n;
}

}  // namespace

// Each quantity is integrated twice, once to a requested tolerance of 1e-9 and once with OCCT's
// default rule. If both pairs agree, the first results stand. If either pair differs, a fine mesh
// acts as referee and picks the closer of the two integrals; the mesh's own figures are never
// returned, as chords make them slightly off.
Exact exact(const TopoDS_Shape& s) {
  GProp_GProps va, vg, aa, ag;
  BRepGProp::VolumeProperties(s, va, 1e-9);
  BRepGProp::VolumeProperties(s, vg);
  BRepGProp::SurfaceProperties(s, aa, 1e-9);
  BRepGProp::SurfaceProperties(s, ag);
  Exact out{va.Mass(), aa.Mass()};
  // Relative to the larger value: 1000 and 1000.4 agree, since 0.5 is allowed, while 1000 and 1001
  // do not. The strict comparison makes two zeros agree.
  auto differ = [](double a, double b) { return std::fabs(a - b) > 5e-4 * std::max(std::fabs(a), std::fabs(b)); };
  if (!differ(va.Mass(), vg.Mass()) && !differ(aa.Mass(), ag.Mass())) return out;
  // OCCT's own triangulation of a copy, 0.001 mm from the faces.
  TopoDS_Shape copy = BRepBuilderAPI_Copy(s).Shape();
  // The mesher stores its triangles in the shape it is given, so meshing the copy leaves the
  // caller's shape without any.
  BRepMesh_IncrementalMesh mesh(copy, 0.001, false, 0.05, false);
  double mv = 0, ma = 0;
  for (TopExp_Explorer f(copy, TopAbs_FACE); f.More(); f.Next()) {
    TopLoc_Location loc;
    Handle(Poly_Triangulation) t = BRep_Tool::Triangulation(TopoDS::Face(f.Current()), loc);
    if (t.IsNull()) continue;
    bool reversed = f.Current().Orientation() == TopAbs_REVERSED;
    for (int i = 1; i <= t->NbTriangles(); ++i) {
      int n1, n2, n3;
      t->Triangle(i).Get(n1, n2, n3);
      // Triangles are wound by the surface's own normal, which a reversed face turns round.
      // Swapping two corners makes them face out of the solid, as the signed volume below needs;
      // the area does not depend on it.
      if (reversed) std::swap(n2, n3);
      gp_XYZ p1 = t->Node(n1).Transformed(loc.Transformation()).XYZ();
      gp_XYZ p2 = t->Node(n2).Transformed(loc.Transformation()).XYZ();
      gp_XYZ p3 = t->Node(n3).Transformed(loc.Transformation()).XYZ();
      // The signed volume of the tetrahedron from the origin to this triangle. Triangles facing
      // away from the origin add and those facing it subtract, so the sum over a closed surface is
      // the volume inside, wherever the origin lies, and the walls of a cavity take theirs away.
      mv += p1.Dot(p2.Crossed(p3)) / 6;
      ma += (p2 - p1).Crossed(p3 - p1).Modulus() / 2;
    }
  }
  // Volume and area are judged separately, and a tie keeps the value from the tighter integration.
  if (std::fabs(vg.Mass() - mv) < std::fabs(va.Mass() - mv)) out.volume = vg.Mass();
  if (std::fabs(ag.Mass() - ma) < std::fabs(aa.Mass() - ma)) out.area = ag.Mass();
  return out;
}

namespace {

using mesh::Vec3;

double distToSegment(Vec3 p, Vec3 a, Vec3 b) {
  Vec3 ab = b.Sub(a);
  double l = ab.Dot(ab);
  // A segment of no length would divide by zero; t 0 then gives the distance to a. Otherwise the
  // clamp keeps the foot of the perpendicular between the ends.
  double t = l > 0 ? std::clamp(p.Sub(a).Dot(ab) / l, 0.0, 1.0) : 0;
  return p.Sub(a.Add(ab.Mul(t))).Len();
}

double distToTriangle(Vec3 p, Vec3 a, Vec3 b, Vec3 c) {
  Vec3 ab = b.Sub(a), ac = c.Sub(a), n = ab.Cross(ac);
  double nn = n.Dot(n);
  if (nn > 0) {
    Vec3 ap = p.Sub(a);
    // u and v are the weights of b and c at the point's projection on the plane. For a (0,0,0), b
    // (2,0,0), c (0,2,0) and p (0.5,0.5,3), n is (0,0,4), both weights are 4/16 = 0.25, and the
    // distance is 12/4 = 3.
    double u = ap.Cross(ac).Dot(n) / nn, v = ab.Cross(ap).Dot(n) / nn;
    if (u >= 0 && v >= 0 && u + v <= 1) return std::fabs(ap.Dot(n)) / std::sqrt(nn);
  }
  // Reached when the projection falls outside the triangle, where the nearest point must be on an
  // edge, and for a triangle without area, which has no normal to project along.
  return std::min({distToSegment(p, a, b), distToSegment(p, b, c), distToSegment(p, c, a)});
}

// Nearest distance from a point to a triangle soup: a tree of boxes split at the median.
class Nearest {
 public:
  // The triangles keep their places and only order_ is rearranged, so the indices handed out are
  // those of the caller's list. An empty list builds no tree, and a query then returns infinity
  // with index 0, which names no triangle.
  explicit Nearest(std::vector<mesh::Triangle> tris) : tris_(std::move(tris)) {
    if (tris_.empty()) return;
    order_.resize(tris_.size());
    for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    build(0, order_.size());
  }

  // The distance and the index of the nearest triangle.
  std::pair<double, size_t> operator()(Vec3 p) const {
    double best = std::numeric_limits<double>::infinity();
    size_t which = 0;
    if (!nodes_.empty()) search(0, p, best, which);
    return {best, which};
  }

 private:
  // A leaf has a count above 0 and owns that many entries of order_ from first on; an inner node
  // has count 0 and uses left and right, indices into nodes_. The box covers every triangle
  // beneath the node.
  struct Node {
    Vec3 lo, hi;
    size_t first = 0, count = 0, left = 0, right = 0;
  };

  // Builds the subtree over count entries of order_ from first and returns its node's index. The
  // node is added before its children, so the root is always node 0, where queries start.
  size_t build(size_t first, size_t count) {
    Node n;
    // An inside-out box, which the first corner replaces on all three axes.
    n.lo = {1e300, 1e300, 1e300};
    n.hi = {-1e300, -1e300, -1e300};
    for (size_t i = first; i < first + count; ++i) {
      for (const Vec3& q : tris_[order_[i]]) {
        n.lo = {std::min(n.lo.X, q.X), std::min(n.lo.Y, q.Y), std::min(n.lo.Z, q.Z)};
        n.hi = {std::max(n.hi.X, q.X), std::max(n.hi.Y, q.Y), std::max(n.hi.Z, q.Z)};
      }
    }
    // Kept as an index, not a reference: the recursive calls push onto nodes_, which may move its
    // storage.
    size_t at = nodes_.size();
    nodes_.push_back(n);
    if (count <= 8) {
      nodes_[at].first = first;
      nodes_[at].count = count;
      return at;
    }
    Vec3 d = n.hi.Sub(n.lo);
    int axis = d.X >= d.Y && d.X >= d.Z ? 0 : (d.Y >= d.Z ? 1 : 2);
    auto key = [&](size_t i) {
      const auto& t = tris_[i];
      auto c = [&](const Vec3& q) { return axis == 0 ? q.X : (axis == 1 ? q.Y : q.Z); };
      // The sum of the three corners is three times the centroid's coordinate, so it sorts the
      // same without a division.
      return c(t[0]) + c(t[1]) + c(t[2]);
    };
    auto mid = order_.begin() + static_cast<ptrdiff_t>(first + count / 2);
    // Only a partition about the median is needed, not a full sort. The split is by count, so 9
    // triangles become 4 and 5, and even many with equal keys still halve at each level.
    std::nth_element(order_.begin() + static_cast<ptrdiff_t>(first), mid,
                     order_.begin() + static_cast<ptrdiff_t>(first + count),
                     [&](size_t a, size_t b) { return key(a) < key(b); });
    size_t l = build(first, count / 2);
    size_t r = build(first + count / 2, count - count / 2);
    nodes_[at].left = l;
    nodes_[at].right = r;
    return at;
  }

  // Zero inside the box, otherwise the distance to its surface. No triangle in the box can be
  // nearer than this, which is what allows search to skip a whole subtree.
  static double boxDist(const Node& n, Vec3 p) {
    double dx = std::max({n.lo.X - p.X, 0.0, p.X - n.hi.X});
    double dy = std::max({n.lo.Y - p.Y, 0.0, p.Y - n.hi.Y});
    double dz = std::max({n.lo.Z - p.Z, 0.0, p.Z - n.hi.Z});
    return std::sqrt(dx * dx + dy * dy + dz * dz);
  }

  void search(size_t at, Vec3 p, double& best, size_t& which) const {
    const Node& n = nodes_[at];
    // A box no nearer than the best so far cannot improve it. At the first call best is infinity,
    // so the root is searched.
    if (boxDist(n, p) >= best) return;
    if (n.count > 0) {
      for (size_t i = n.first; i < n.first + n.count; ++i) {
        const auto& t = tris_[order_[i]];
        double d = distToTriangle(p, t[0], t[1], t[2]);
        if (d < best) best = d, which = order_[i];
      }
      return;
    }
    size_t a = n.left, b = n.right;
    // The nearer child goes first, so that best has shrunk by the time the other is tested and
    // often rules it out.
    if (boxDist(nodes_[b], p) < boxDist(nodes_[a], p)) std::swap(a, b);
    search(a, p, best, which);
    search(b, p, best, which);
  }

  std::vector<mesh::Triangle> tris_;
  std::vector<size_t> order_;
  std::vector<Node> nodes_;
};

}  // namespace

// Three things are built side by side: the triangles, the surface of each meshed face, and for
// each triangle the index of its face. If the file cannot be read all stay empty, and distance()
// then answers infinity.
struct Faces::Impl {
  explicit Impl(const std::string& path) : near_({}) {
    STEPControl_Reader r;
    if (r.ReadFile(path.c_str()) != IFSelect_RetDone) return;
    r.TransferRoots();
    TopoDS_Shape s = r.OneShape();
    BRepMesh_IncrementalMesh mesh(s, 0.002, false, 0.1, false);
    std::vector<mesh::Triangle> tris;
    for (TopExp_Explorer e(s, TopAbs_FACE); e.More(); e.Next()) {
      const TopoDS_Face& f = TopoDS::Face(e.Current());
      TopLoc_Location loc;
      auto t = BRep_Tool::Triangulation(f, loc);
      if (t.IsNull()) continue;
      // Called without a location, Surface returns the geometry with the face's placement already
      // applied, so it lies in the same coordinates as the triangle corners transformed below.
      // Faces without triangles are skipped before this, so the last entry belongs to the face
      // being walked.
      surfaces_.push_back(BRep_Tool::Surface(f));
      for (int i = 1; i <= t->NbTriangles(); ++i) {
        int a, b, c;
        t->Triangle(i).Get(a, b, c);
        auto at = [&](int k) {
          gp_XYZ q = t->Node(k).Transformed(loc.Transformation()).XYZ();
          return Vec3{q.X(), q.Y(), q.Z()};
        };
        tris.emplace_back(at(a), at(b), at(c));
        // Pushed together with its triangle, so both lists share one index; distance() relies on
        // this to go from the nearest triangle to its face's surface.
        faceOf_.push_back(surfaces_.size() - 1);
      }
    }
    near_ = Nearest(std::move(tris));
  }

  // Up to 0.012 the distance to the mesh is the answer. Beyond that the point is also projected
  // onto the surface under the nearest triangle, taken whole and not trimmed to the face, and the
  // smaller distance wins. The test for an empty list comes before the index is used; where the
  // projection finds no point, the mesh distance stands.
  double distance(Vec3 p) const {
    auto [d, tri] = near_(p);
    if (!(d > 0.012) || faceOf_.empty()) return d;
    GeomAPI_ProjectPointOnSurf on(gp_Pnt(p.X, p.Y, p.Z), surfaces_[faceOf_[tri]]);
    return on.NbPoints() > 0 ? std::min(d, on.LowerDistance()) : d;
  }

  Nearest near_;
  std::vector<Handle(Geom_Surface)> surfaces_;
  std::vector<size_t> faceOf_;
};

Faces::Faces(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}
// Defined here, where Impl is complete, because a unique_ptr needs the whole type to delete it.
Faces::~Faces() = default;
double Faces::operator()(mesh::Vec3 p) const { return impl_->distance(p); }

namespace {

// Writes the models in order and throws at the first that OCCT cannot transfer or write; files
// written before that stay in the directory.
std::vector<Written> writeModels(const std::string& dir, const std::vector<Model>& models) {
  std::filesystem::create_directories(dir);
  // Comes before the settings below, because it is this call that registers the write.step
  // parameters.
  STEPControl_Controller::Init();
  // OCCT reports every transfer on standard output; the test's own lines are enough.
  Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_PrinterOStream));
  std::vector<Written> out;
  for (const auto& m : models) {
    TopoDS_Shape s = m.make();
    // All three are set for every model, since a value left from the previous row would otherwise
    // carry over, and before the writer is made and the shape transferred.
    Interface_Static::SetCVal("write.step.schema", m.schema);
    Interface_Static::SetCVal("write.step.unit", m.unit);
    Interface_Static::SetIVal("write.step.assembly", m.assembly ? 1 : 0);
    STEPControl_Writer w;
    if (w.Transfer(s, STEPControl_AsIs) != IFSelect_RetDone) throw std::runtime_error("OCCT cannot transfer " + m.name);
    std::string path = dir + "/" + m.name + ".step";
    if (w.Write(path.c_str()) != IFSelect_RetDone) throw std::runtime_error("OCCT cannot write " + path);
    // Measured on the shape as built, not on the file read back, so the figures are a reference
    // independent of any STEP reader.
    Exact e = exact(s);
    out.push_back({m.name, path, e.volume, e.area, count(s, TopAbs_SOLID), count(s, TopAbs_SHELL)});
  }
  return out;
}

}  // namespace

std::vector<Written> writeAll(const std::string& dir) {
  // Several rows share a shape and differ in how it is written: cylinder and cylinder_metre hold
  // the same solid in two units, and the bspline rows turn the plain faces of known solids into
  // spline surfaces. The last three are the rows written as assemblies.
  const std::vector<Model> models = {
      {"box_holes", "AP214IS", "MM", boxWithHoles},
      {"box_holes_inch", "AP203", "INCH", boxWithHoles},
      {"cylinder", "AP203", "MM", [] { return BRepPrimAPI_MakeCylinder(10, 20).Shape(); }},
      {"cylinder_metre", "AP214IS", "M", [] { return BRepPrimAPI_MakeCylinder(10, 20).Shape(); }},
      {"cone", "AP214IS", "MM", [] { return BRepPrimAPI_MakeCone(10, 4, 15).Shape(); }},
      {"cone_apex", "AP203", "MM", [] { return BRepPrimAPI_MakeCone(8, 0, 12).Shape(); }},
      {"sphere", "AP214IS", "MM", [] { return BRepPrimAPI_MakeSphere(12).Shape(); }},
      {"torus", "AP203", "MM", [] { return BRepPrimAPI_MakeTorus(20, 5).Shape(); }},
      {"fillet", "AP214IS", "MM", filleted},
      {"extrusion", "AP214IS", "MM", extrusion},
      {"revolution", "AP203", "MM", revolution},
      {"bspline_cylinder", "AP214IS", "MM",
       [] { return BRepBuilderAPI_NurbsConvert(BRepPrimAPI_MakeCylinder(10, 20).Shape()).Shape(); }},
      {"bspline_fillet", "AP203", "MM", [] { return BRepBuilderAPI_NurbsConvert(filleted()).Shape(); }},
      {"void", "AP214IS", "MM", withVoid},
      {"bolt", "AP214IS", "MM", bolt},
      {"spline_prism", "AP214IS", "MM", splinePrism},
      {"spline_ring", "AP203", "MM", splineRing},
      {"ball_bored_10", "AP214IS", "MM", [] { return drilledBall(10); }},
      {"ball_bored_5", "AP214IS", "MM", [] { return drilledBall(5); }},
      {"assembly_repeated", "AP214IS", "MM", repeated, true},
      {"assembly_nested", "AP203", "MM", nested, true},
      {"assembly_nested_cm", "AP214IS", "CM", nested, true},
  };
  return writeModels(dir, models);
}

std::vector<Written> writeSmall(const std::string& dir) {
  // Tiny features at both ends of the scale: on a 50 mm box, fillets of 0.05 leave flats 49.9 mm
  // wide, while the half ball is itself only 0.1 in radius.
  return writeModels(dir, {
                              {"fillet_0.05", "AP214IS", "MM", [] { return edgeBroken(0.05); }},
                              {"fillet_0.1", "AP214IS", "MM", [] { return edgeBroken(0.1); }},
                              {"half_ball_0.1", "AP214IS", "MM", [] { return turnedHalfBall(0.1); }},
                          });
}

std::vector<Written> writePipes(const std::string& dir) {
  // One form at two sizes, with radii of 2.5 and 25 mm.
  return writeModels(dir, {
                              {"pipe_200mm", "AP214IS", "MM", [] { return splinePipe(200); }},
                              {"pipe_2m", "AP214IS", "MM", [] { return splinePipe(2000); }},
                          });
}

Written writeLarge(const std::string& dir, int n) {
  std::filesystem::create_directories(dir);
  STEPControl_Controller::Init();
  Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_PrinterOStream));
  TopoDS_Shape one = filleted();
  TopoDS_Compound c;
  BRep_Builder b;
  b.MakeCompound(c);
  for (int i = 0; i < n; ++i) {
    gp_Trsf t;
    // Rows of 40, spaced 40 by 30 mm, leave 10 mm between boxes of 30 by 20. Copy 999 falls in
    // column 39 of row 24, at (1560, 720).
    t.SetTranslation(gp_Vec(40.0 * (i % 40), 30.0 * (i / 40), 0));
    // The true copies the geometry instead of adding a location, so every box is a solid in its
    // own right and the file grows with n.
    b.Add(c, BRepBuilderAPI_Transform(one, t, true).Shape());
  }
  Interface_Static::SetCVal("write.step.schema", "AP214IS");
  Interface_Static::SetCVal("write.step.unit", "MM");
  Interface_Static::SetIVal("write.step.assembly", 0);
  STEPControl_Writer w;
  std::string name = "large_" + std::to_string(n);
  std::string path = dir + "/" + name + ".step";
  if (w.Transfer(c, STEPControl_AsIs) != IFSelect_RetDone || w.Write(path.c_str()) != IFSelect_RetDone) {
    throw std::runtime_error("OCCT cannot write " + path);
  }
  // The copies are moved, not changed: one box's figures n times over, without
  // integrating a thousand solids.
  Exact e = exact(one);
  return {name, path, n * e.volume, n * e.area, count(c, TopAbs_SOLID), count(c, TopAbs_SHELL)};
}

}  // namespace tarvo::stepmesh::occt
