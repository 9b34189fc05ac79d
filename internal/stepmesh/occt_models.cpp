#include "internal/stepmesh/occt_models.h"

#include <filesystem>
#include <functional>
#include <stdexcept>

#include <BRepAlgoAPI_Cut.hxx>
#include <BRepBuilderAPI_MakeEdge.hxx>
#include <BRepBuilderAPI_MakeFace.hxx>
#include <BRepBuilderAPI_MakePolygon.hxx>
#include <BRepBuilderAPI_MakeWire.hxx>
#include <BRepBuilderAPI_NurbsConvert.hxx>
#include <BRepBuilderAPI_Transform.hxx>
#include <BRepFilletAPI_MakeFillet.hxx>
#include <BRepGProp.hxx>
#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeCone.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <BRepPrimAPI_MakePrism.hxx>
#include <BRepPrimAPI_MakeRevol.hxx>
#include <BRepPrimAPI_MakeSphere.hxx>
#include <BRepPrimAPI_MakeTorus.hxx>
#include <BRep_Builder.hxx>
#include <Geom_BSplineCurve.hxx>
#include <GProp_GProps.hxx>
#include <GeomAPI_PointsToBSpline.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_PrinterOStream.hxx>
#include <Interface_Static.hxx>
#include <STEPControl_Controller.hxx>
#include <STEPControl_Writer.hxx>
#include <TColgp_Array1OfPnt.hxx>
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
  TopoDS_Shape h1 = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(10, 15, -1), gp_Dir(0, 0, 1)), 4, 12).Shape();
  TopoDS_Shape h2 = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(28, 12, -1), gp_Dir(0, 0, 1)), 3, 12).Shape();
  TopoDS_Shape s = BRepAlgoAPI_Cut(box, h1).Shape();
  return BRepAlgoAPI_Cut(s, h2).Shape();
}

TopoDS_Shape filleted() {
  TopoDS_Shape box = BRepPrimAPI_MakeBox(30, 20, 10).Shape();
  BRepFilletAPI_MakeFillet f(box);
  for (TopExp_Explorer e(box, TopAbs_EDGE); e.More(); e.Next()) f.Add(2, TopoDS::Edge(e.Current()));
  return f.Shape();
}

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
  BRepBuilderAPI_MakeWire w(BRepBuilderAPI_MakeEdge(c), BRepBuilderAPI_MakeEdge(b, o1), BRepBuilderAPI_MakeEdge(o1, o0),
                            BRepBuilderAPI_MakeEdge(o0, a));
  TopoDS_Face f = BRepBuilderAPI_MakeFace(w.Wire());
  return BRepPrimAPI_MakeRevol(f, gp_Ax1(gp_Pnt(0, 0, 0), gp_Dir(0, 0, 1)), 2 * M_PI).Shape();
}

TopoDS_Shape withVoid() {
  TopoDS_Shape box = BRepPrimAPI_MakeBox(gp_Pnt(-20, -20, -20), gp_Pnt(20, 20, 20)).Shape();
  TopoDS_Shape ball = BRepPrimAPI_MakeSphere(gp_Pnt(0, 0, 0), 8).Shape();
  return BRepAlgoAPI_Cut(box, ball).Shape();
}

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

struct Model {
  std::string name;
  const char* schema;  // "AP203" or "AP214IS"
  const char* unit;    // "MM", "M", "INCH"
  std::function<TopoDS_Shape()> make;
  bool assembly = false;
};

int count(const TopoDS_Shape& s, TopAbs_ShapeEnum kind) {
  int n = 0;
  for (TopExp_Explorer e(s, kind); e.More(); e.Next()) ++n;
  return n;
}

}  // namespace

std::vector<Written> writeAll(const std::string& dir) {
  std::filesystem::create_directories(dir);
  STEPControl_Controller::Init();
  // OCCT reports every transfer on standard output; the test's own lines are enough.
  Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_PrinterOStream));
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
      {"assembly_repeated", "AP214IS", "MM", repeated, true},
      {"assembly_nested", "AP203", "MM", nested, true},
      {"assembly_nested_cm", "AP214IS", "CM", nested, true},
  };
  std::vector<Written> out;
  for (const auto& m : models) {
    TopoDS_Shape s = m.make();
    Interface_Static::SetCVal("write.step.schema", m.schema);
    Interface_Static::SetCVal("write.step.unit", m.unit);
    Interface_Static::SetIVal("write.step.assembly", m.assembly ? 1 : 0);
    STEPControl_Writer w;
    if (w.Transfer(s, STEPControl_AsIs) != IFSelect_RetDone) throw std::runtime_error("OCCT cannot transfer " + m.name);
    std::string path = dir + "/" + m.name + ".step";
    if (w.Write(path.c_str()) != IFSelect_RetDone) throw std::runtime_error("OCCT cannot write " + path);
    // The volume by the adaptive integration: the fixed Gauss rule strays on rational
    // B-spline faces (a converted cylinder's volume comes out 0.9 % high). The area
    // keeps the fixed rule, which the adaptive one is less steady than on extrusions.
    GProp_GProps vp, ap;
    BRepGProp::VolumeProperties(s, vp, 1e-9);
    BRepGProp::SurfaceProperties(s, ap);
    out.push_back({m.name, path, vp.Mass(), ap.Mass(), count(s, TopAbs_SOLID), count(s, TopAbs_SHELL)});
  }
  return out;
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
    t.SetTranslation(gp_Vec(40.0 * (i % 40), 30.0 * (i / 40), 0));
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
  GProp_GProps vp, ap;
  BRepGProp::VolumeProperties(c, vp, 1e-9);
  BRepGProp::SurfaceProperties(c, ap);
  return {name, path, vp.Mass(), ap.Mass(), count(c, TopAbs_SOLID), count(c, TopAbs_SHELL)};
}

}  // namespace tarvo::stepmesh::occt
