// Writes what OCCT's reader makes of each STEP file named on the command line: one line
// per solid with its volume, area and bounding box from the exact B-rep (the tight box),
// in millimetres; a file without solids gets one line of its own. The fixture test
// compares our reader with this table.
//
// The volume and area are occt::exact's (the better of OCCT's two integrations). Run by
// hand when the fixtures change:
//
//   build/internal/stepmesh/tarvo_stepmesh_reference internal/stepmesh/testdata/fixtures/*.st*p \
//     > internal/stepmesh/testdata/fixtures/reference.tsv
#include <cstdio>
#include <filesystem>

#include <BRepBndLib.hxx>
#include <Bnd_Box.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_PrinterOStream.hxx>
#include <STEPControl_Controller.hxx>
#include <STEPControl_Reader.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>

#include "internal/stepmesh/occt_models.h"

namespace {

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
      auto [volume, area] = tarvo::stepmesh::occt::exact(solid);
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
