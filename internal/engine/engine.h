// The plate layout engine. One Engine per process (the server, the shell client, the
// demo) reads part meshes through the source it was made with and keeps bounded caches
// of what it computed from them: turned parts, their rasters and turned shapes, best
// faces and cover rasters. Every operation takes a set of beds, works on its own deep
// copy and answers the changed copy with a note for the person, or refuses with a
// Refused error whose text the person sees.
//
// Lengths are millimetres on the plate, X and Y from its origin corner; yaws degrees
// about Z. A part's place is the lower-left corner of the box around its footprint
// hull turned by the yaw.
#pragma once

#include <array>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/engrave/engrave.h"
#include "internal/marks/marks.h"
#include "internal/mesh/mesh.h"
#include "internal/nest/nest.h"

namespace tarvo::engine {

// mesh id → mesh. Called without any engine lock held, from any thread.
using Meshes = std::function<base::Result<mesh::Mesh>(const std::string& id)>;

struct Box {
  double X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  double w() const { return X1 - X0; }
  double h() const { return Y1 - Y0; }
  // Boxes that only touch do not overlap.
  bool Overlaps(const Box& o) const;
  bool operator==(const Box&) const = default;
};

struct Room {
  double W = 0, H = 0;
  double Z = 0;  // the printer's height limit; 0 = none
  std::vector<Box> KeepOut;
  bool Several = false;  // the bed may go to printers of several models
};

struct Place {
  double X = 0, Y = 0, Yaw = 0;
  bool operator==(const Place&) const = default;
};

// Marks cut into a part; kept and shared as they are by layout. Engrave: cut the uid.
struct Marks : marks::Source {
  bool Engrave = false;

  // What to plan from: no uid unless engraved, and the sample uid while it has none yet,
  // so that the mark shows at its final size.
  marks::Source source() const;
};
inline constexpr std::string_view sampleUid = "G4291Y";

// One mark of an item as the engine would cut it, its place in the part's own frame.
struct MarkAt {
  std::string ID;
  bool Uid = false;
  std::string Text;
  std::optional<engrave::Frame> Place;
  double Width = 0, Height = 0;
  std::string Face;
  std::string Problem;
};

struct Item {
  std::string ID;
  std::string Part;  // the library part it is a copy of
  std::string Mesh;
  std::string Name;
  std::optional<mesh::Quat> Rotation;      // none: as modelled
  std::optional<engine::Place> Place;      // none: not placed yet
  std::string Color;                       // empty: the bed's
  std::shared_ptr<engine::Marks> Marks;    // shared by copies of a set
};

struct Bed {
  std::string ID;
  std::string Like;
  engine::Room Room;
  double Gap = 0;  // 0 or less: 3 mm
  double Brim = 0;
  std::string Color;
  bool Held = false;
  std::vector<std::shared_ptr<Item>> Items;

  double gap() const { return Gap > 0 ? Gap : 3; }
  double margin() const { return gap() / 2 + Brim; }
  std::shared_ptr<Bed> made() const;
};

struct Set {
  std::vector<std::shared_ptr<Bed>> Beds;

  std::shared_ptr<Bed> bed(std::string_view id) const;
  // New beds and items; Marks stay shared with this set.
  Set clone() const;
};

struct Laid {
  engine::Set Set;
  std::string Note;
  double Closer = 0;  // the smaller gap with which a plate fewer would do; 0: none
};

// A refusal shown to the person as it is.
struct Refused {
  std::string Why;
};
base::Error refused(std::string why);
bool IsRefused(const base::Error& err);

struct Checked {
  std::map<std::string, std::string> Problems;  // item id → problem
  std::map<std::string, Box> Towers;            // bed id → prime tower
};

// One mesh turned one way: what layout needs of it.
struct lying {
  nest::Hull hull;
  std::shared_ptr<const nest::Base> base;
  double height = 0;
  double square = 0;  // yaw in degrees that squares the part to the axes

  std::pair<double, double> footprint(double yaw) const;
};
using Lie = std::shared_ptr<const lying>;

// Refuses a bed whose plate, gap, brim, keep-out areas or places are not numbers or
// out of all proportion, before any raster is made for them.
base::Status checkBed(const Bed& bed);

// Computes a lying; refuses meshes whose size or coordinates cannot be laid out.
base::Result<Lie> lie(const mesh::Mesh& m, mesh::Quat q);
double tallRoom(const lying& l);
double tallEdge(const lying& l);
double normalYaw(double y);
double round3(double v);
int64_t cells(double mm);
// Colours in use: an empty colour is the bed's; case is ignored; at least 1.
int Colors(std::string_view bedColor, const std::vector<std::string>& colors);
double towerDepth(int colors);
Box towerAt(const Room& room, int colors, const std::function<bool(const Box&)>& meets);

// An item that keeps its place, and one to place.
struct sitting {
  Lie lie;
  Place at;
};
struct piece {
  std::shared_ptr<Item> item;
  std::shared_ptr<Bed> from;
  Lie lie;
};
struct spot {
  double x = 0, y = 0, yaw = 0;
};

class Engine;

// A sheet with the plane position of its cell (0, 0).
struct sheet {
  nest::Sheet s;
  double ox = 0, oy = 0;
  Engine* e = nullptr;

  void block(const Box& b);
  struct cornerAt {
    int64_t c = 0, d = 0;
    bool grid = true;
  };
  cornerAt corner(const Place& p, const nest::Shape& sh) const;
  void put(const Lie& l, const Place& p, double pad);
  bool clearOf(const Lie& l, const Place& p, double pad);
  bool meets(const Box& b) const;
};

struct filled {
  std::map<size_t, spot> spots;
  std::vector<size_t> left;
};

class Engine {
 public:
  explicit Engine(Meshes meshes);

  // Adds items to a bed and lays out those without a place.
  base::Result<Laid> Put(const Set& set, std::string_view bedID, const std::vector<Item>& items);
  // Lays out a bed again: the named items, or all of it (with the other held beds when
  // allHeld or byPart and the bed is held).
  base::Result<Laid> Arrange(const Set& set, std::string_view bedID, const std::vector<std::string>& ids,
                             bool byPart, bool allHeld);
  // Moves items between beds, at the given places (no test) or laid out around the
  // target's parts.
  base::Result<Laid> Move(const Set& set, std::string_view fromBed, const std::vector<std::string>& ids,
                          std::string_view toBed, const std::vector<Place>& places);
  // Turns items (all when none are named) onto their best faces and lays out again what
  // no longer fits.
  base::Result<Laid> Orient(const Set& set, std::string_view bedID, const std::vector<std::string>& ids);

  // A placed item's box on the plate and its height; zero for an item without a place.
  base::Result<std::pair<Box, double>> Footprint(const Item& item);
  // The problems of placed parts and the towers of the beds.
  base::Result<Checked> Check(const std::vector<std::shared_ptr<Bed>>& beds);
  base::Result<std::optional<Box>> Tower(const Bed& bed);
  // A Refused naming the first part standing in the box.
  base::Status TowerClear(const Bed& bed, const Box& box);
  // The plate's share in use, 0 … 1 in steps of 0.01.
  base::Result<double> Fill(const Bed& bed, std::optional<Box> box);
  // The best rotation of a mesh; none when it has no face to lie on.
  base::Result<std::optional<mesh::Quat>> BestFace(const std::string& meshID);

  // ---- Marks ----
  // The engraving font, set once by the engine's owner.
  void UseFont(std::shared_ptr<const engrave::Font> font);
  // Where each of the item's marks would be cut, or why not; cached per mesh, turn and marks.
  base::Result<std::shared_ptr<const std::vector<MarkAt>>> MarksOf(const Item& item);
  // The item's free text marks, each without a place given one (the item is not changed).
  base::Result<std::vector<marks::TextMark>> PlaceTexts(const Item& item);
  // The frame of one mark ("codes", "version", else the main mark) put where the person
  // points on the part; point and normal in the part's own frame. Gives the item Marks
  // when it has none.
  base::Result<engrave::Frame> MarkOnFace(Item& item, std::string_view which, mesh::Vec3 point, mesh::Vec3 normal);
  static constexpr size_t maxMarked = 8191;

  // ---- Internal steps, exposed for tests ----------------------------------------------

  base::Result<Lie> lying(const std::string& meshID, mesh::Quat q);
  base::Result<Lie> lieOf(const Item& item);
  base::Result<std::shared_ptr<const nest::Base>> coverOf(const Item& item);
  std::shared_ptr<const nest::Shape> of(const std::shared_ptr<const nest::Base>& base, int64_t pad, double yaw);
  base::Result<sheet> newSheet(const Box& area);
  base::Result<sheet> partsOn(const Room& room, const std::vector<sitting>& sittings, double pad);
  base::Result<filled> fill(const Room& room, const std::vector<sitting>& sittings, const std::vector<piece>& pieces,
                            double margin);
  base::Result<Room> withTower(const Room& room, int colors, const std::vector<sitting>& sittings, double gap);
  base::Result<std::vector<sitting>> placed(const Bed& bed);
  int colors(const Bed& bed, const std::vector<piece>& pieces) const;
  base::Result<bool> fitsOn(const Bed& bed, const std::vector<std::string>& ids);

  // Counters for tests: how often meshes were read.
  int64_t reads() const;

  static constexpr size_t maxLies = 8191, maxShapes = 16383, maxFaces = 8191, maxCovers = 8191;
  static constexpr size_t maxItems = 200;

 private:
  struct note {
    std::string text;
    double closer = 0;
  };
  base::Result<note> layOut(Set& set, const std::shared_ptr<Bed>& bed, std::vector<piece> pieces,
                            const std::vector<std::shared_ptr<Bed>>& held, bool byPart);
  base::Result<note> layOutFitting(Set& set, const std::shared_ptr<Bed>& bed, std::vector<piece> pieces,
                                   const std::vector<std::shared_ptr<Bed>>& held, bool byPart);
  base::Result<std::optional<double>> closer(const Room& room, const std::vector<sitting>& sittings,
                                             const std::vector<piece>& pieces, const Bed& bed);
  base::Result<Laid> arrange(Set set, std::string_view bedID, const std::vector<std::string>& ids, bool byPart,
                             bool allHeld);
  base::Result<mesh::Mesh> read(const std::string& id);
  base::Result<std::shared_ptr<const engrave::Font>> engraveFont() const;
  struct laidPart {
    mesh::Mesh mesh;
    std::shared_ptr<const engrave::Font> font;
    mesh::Pose pose;
  };
  base::Result<laidPart> lyingAs(const Item& item);

  Meshes meshes_;
  mutable std::mutex mu_;
  using lieKey = std::pair<std::string, std::array<double, 4>>;
  std::map<lieKey, Lie> lies_;
  std::map<lieKey, std::shared_future<void>> working_;
  std::map<lieKey, std::shared_ptr<const nest::Base>> covers_;
  std::map<std::string, std::optional<mesh::Quat>> faces_;
  int64_t reads_ = 0;
  std::shared_ptr<const engrave::Font> font_;
  std::map<std::string, std::shared_ptr<const std::vector<MarkAt>>> marked_;

  struct shapeKey {
    std::shared_ptr<const nest::Base> base;  // held, so that its address is not reused
    double yaw;
    int64_t pad;
    bool operator<(const shapeKey& o) const;
  };
  std::mutex shapesMu_;
  std::map<shapeKey, std::shared_ptr<const nest::Shape>> shapes_;
};

std::shared_ptr<Engine> New(Meshes meshes);

}  // namespace tarvo::engine
