// Writes what OCCT's reader makes of each STEP file named on the command line: one line
// per solid with its volume, area and bounding box from the exact B-rep (the tight box),
// in millimetres; a file without solids gets one line of its own. The fixture test
// compares our reader with this table.
//
// OCCT integrates a volume or an area two ways, adaptively and by a fixed Gauss rule, and
// each strays on some faces (the fixed rule on rational splines, the adaptive one on
// some extrusions). Where the two differ by more than 0.05 %, the one nearer OCCT's own
// fine triangulation (0.001 mm) is written. Run by hand when the fixtures change:
//
//   build/internal/stepmesh/tarvo_stepmesh_reference internal/stepmesh/testdata/fixtures/*.st*p \
//     > internal/stepmesh/testdata/fixtures/reference.tsv
#include <cmath>
#include <cstdio>
#include <utility>
#include <filesystem>

#include <BRepBndLib.hxx>
#include <BRepBuilderAPI_Copy.hxx>
#include <BRepMesh_IncrementalMesh.hxx>
#include <BRep_Tool.hxx>
#include <Poly_Triangulation.hxx>
#include <BRepGProp.hxx>
#include <Bnd_Box.hxx>
#include <GProp_GProps.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_PrinterOStream.hxx>
#include <STEPControl_Controller.hxx>
#include <STEPControl_Reader.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>

namespace {

// The volume and area of OCCT's own triangulation of the solid, 0.001 mm from it.
std::pair<double, double> fineMesh(const TopoDS_Shape& solid) {
  TopoDS_Shape copy = BRepBuilderAPI_Copy(solid).Shape();
  BRepMesh_IncrementalMesh mesh(copy, 0.001, false, 0.05, false);
  double v = 0, a = 0;
  for (TopExp_Explorer f(copy, TopAbs_FACE); f.More(); f.Next()) {
    TopLoc_Location loc;
    Handle(Poly_Triangulation) t = BRep_Tool::Triangulation(TopoDS::Face(f.Current()), loc);
    if (t.IsNull()) continue;
    bool reversed = f.Current().Orientation() == TopAbs_REVERSED;
    for (int i = 1; i <= t->NbTriangles(); ++i) {
      int n1, n2, n3;
      t->Triangle(i).Get(n1, n2, n3);
      if (reversed) std::swap(n2, n3);
      gp_XYZ p1 = t->Node(n1).Transformed(loc.Transformation()).XYZ();
      gp_XYZ p2 = t->Node(n2).Transformed(loc.Transformation()).XYZ();
      gp_XYZ p3 = t->Node(n3).Transformed(loc.Transformation()).XYZ();
      v += p1.Dot(p2.Crossed(p3)) / 6;
      a += (p2 - p1).Crossed(p3 - p1).Modulus() / 2;
    }
  }
  return {v, a};
}

int count(const TopoDS_Shape& s, TopAbs_ShapeEnum kind, TopAbs_ShapeEnum outside = TopAbs_SHAPE) {
  int n = 0;
  for (TopExp_Explorer e(s, kind, outside); e.More(); e.Next()) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  STEPControl_Controller::Init();
  Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_PrinterOStream));
  std::printf("# file\tsolid\tsolids\tvolume\tarea\txmin\tymin\tzmin\txmax\tymax\tzmax\n");
  std::printf("# a file without solids: solid -1, then the faces OCCT made outside any solid\n");
  for (int i = 1; i < argc; ++i) {
    std::string name = std::filesystem::path(argv[i]).filename();
    STEPControl_Reader r;
    if (r.ReadFile(argv[i]) != IFSelect_RetDone) {
      std::printf("%s\t-1\t0\tunreadable\n", name.c_str());
      continue;
    }
    r.TransferRoots();
    TopoDS_Shape s = r.OneShape();
    int solids = count(s, TopAbs_SOLID);
    if (solids == 0) {
      std::printf("%s\t-1\t0\tfaces %d\n", name.c_str(), count(s, TopAbs_FACE));
      continue;
    }
    int k = 0;
    for (TopExp_Explorer e(s, TopAbs_SOLID); e.More(); e.Next(), ++k) {
      const TopoDS_Shape& solid = e.Current();
      GProp_GProps va, vg, aa, ag;
      BRepGProp::VolumeProperties(solid, va, 1e-9);
      BRepGProp::VolumeProperties(solid, vg);
      BRepGProp::SurfaceProperties(solid, aa, 1e-9);
      BRepGProp::SurfaceProperties(solid, ag);
      double volume = va.Mass(), area = aa.Mass();
      auto differ = [](double a, double b) { return std::fabs(a - b) > 5e-4 * std::max(std::fabs(a), std::fabs(b)); };
      if (differ(va.Mass(), vg.Mass()) || differ(aa.Mass(), ag.Mass())) {
        auto [mv, ma] = fineMesh(solid);
        if (std::fabs(vg.Mass() - mv) < std::fabs(va.Mass() - mv)) volume = vg.Mass();
        if (std::fabs(ag.Mass() - ma) < std::fabs(aa.Mass() - ma)) area = ag.Mass();
      }
      Bnd_Box box;
      BRepBndLib::AddOptimal(solid, box, false, false);
      double x0, y0, z0, x1, y1, z1;
      box.Get(x0, y0, z0, x1, y1, z1);
      std::printf("%s\t%d\t%d\t%.10g\t%.10g\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\n", name.c_str(), k, solids, volume, area,
                  x0, y0, z0, x1, y1, z1);
    }
    std::fflush(stdout);
  }
}
