// The Onshape stand-in's documents: part studios made of real shapes (OCCT
// solids, sheets and wires), their versions and microversions, configurations,
// assemblies and a folder tree. Tests read the same world to know what the
// stand-in answers: its meshes at given tolerances, its exact volumes and areas,
// and the placements its assemblies were built from.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::onshapestub {

using Point = std::array<double, 3>;
using Tri = std::array<Point, 3>;

// A 24-hex-digit id made from a name.
std::string idOf(const std::string& name);

struct Geometry;  // an OCCT shape, in millimetres

struct Body {
  std::string partId;
  std::string name;
  std::string bodyType;  // "solid", "sheet", "wire", or another
  bool hidden = false;
  std::optional<std::array<int, 3>> color;
  std::shared_ptr<const Geometry> geom;  // none: no tessellation
  std::vector<Tri> extra;                // facets (metres) added as a face of their own
};

// One face's triangles in metres, as Onshape sends them.
using Mesh = std::vector<std::vector<Tri>>;
// OCCT's mesh of the body at a chord tolerance (metres) and an angle (radians),
// with the extra facets as a last face. Computed once per body and tolerances.
Mesh meshOf(const Body& b, double chordMetres, double angle);
// OCCT's exact volume (m³) and area (m²) of a solid.
std::optional<std::pair<double, double>> massOf(const Body& b);

struct Param {
  std::string btType;  // "BTMConfigurationParameterEnum-105" or "BTMConfigurationParameterBoolean-2550"
  std::string id;
  std::string name;
  std::string def;  // the default value
  std::vector<std::pair<std::string, std::string>> options;  // value, name (lists only)
};

// Configuration values by parameter id ("List_size=M;Bool_holes=false").
using Conf = std::map<std::string, std::string>;
Conf parseConf(const std::string& text);

// An instance of an assembly definition.
struct Instance {
  std::string id;
  std::string type;  // "Part" or "Assembly"
  std::string name;
  std::string documentId, elementId, partId, configuration, documentMicroversion, documentVersion;
  bool suppressed = false;
  bool standard = false;
  // For "Assembly": the definition it places.
  int sub = -1;
  std::array<double, 16> placement{};  // row-major 4x4 within its definition
  bool hidden = false;                 // hidden in the root's occurrences
};
struct Definition {
  std::string documentId, elementId, configuration, documentMicroversion;
  std::vector<Instance> instances;
};
// What the stand-in built: every occurrence of a part (suppressed ones left out)
// with its path and its transform from the root.
struct Placement {
  std::vector<std::string> path;
  std::array<double, 16> transform{};
  bool hidden = false;       // its own mark or one of its leading paths'
  bool ownHidden = false;    // as the occurrence says
  bool suppressed = false;   // the occurrence itself is suppressed
  bool under = false;        // placed through a suppressed instance
  bool isPart = false;       // the last instance is a part
};
struct AssemblyModel {
  Definition root;
  std::vector<Definition> subs;
  std::vector<Placement> occurrences;  // in the order the answer lists them
};

struct Element {
  std::string id;
  std::string name;
  std::string type;  // "PARTSTUDIO", "ASSEMBLY", "DRAWING", "BLOB"
  std::vector<Param> params;
  // Part studios: the bodies at a generation and configuration.
  std::function<std::vector<Body>(int gen, const Conf&)> build;
  // Assemblies: the definition at a microversion of its document.
  std::function<AssemblyModel(const std::string& microversion)> assembly;
  // The generation at which the element last changed, for its microversion.
  std::function<int(int gen)> changedAt;
};

struct Version {
  std::string id;
  std::string name;
  std::string description;
  std::string createdAt;
  int gen = 0;
};

struct Document {
  std::string id;
  std::string name;
  std::string owner = "Kaisa Mäki";
  std::string modifiedAt = "2026-03-02T10:15:30.125Z";
  std::string workspaceId;
  std::string workspaceName = "Main";
  std::string workspaceModifiedAt = "2026-03-02T10:15:30.125Z";
  int gen = 1;  // the workspace's generation
  std::vector<Version> versions;
  std::vector<Element> elements;
  std::string folder;  // "" at the top of the tree

  std::string microversion(int g) const { return idOf(id + "/m/" + std::to_string(g)); }
  const Element* element(const std::string& eid) const;
};

struct Folder {
  std::string id;
  std::string name;
  std::string parent;
  int fillers = 0;  // summaries of documents that exist only in this listing
};

// The machine assembly's ids, for tests.
struct MachineIds {
  std::string plate, pin, wheel, collar;  // part ids in the studio "Pieces"
};

class World {
 public:
  World();

  // Documents by name, for tests.
  const Document& doc(const std::string& name) const;
  Document* byId(const std::string& id);
  const std::vector<Document>& documents() const { return docs_; }
  const std::vector<Folder>& folders() const { return folders_; }
  // The generation a state names ("w", "v" or "m" and its id); nullopt when unknown.
  std::optional<int> genOf(const Document& d, char kind, const std::string& id) const;
  // The bodies of a part studio, built once per generation and configuration.
  std::vector<Body> bodies(const Document& d, const Element& e, int gen, const std::string& configuration);

  // A new workspace generation of a document (a change in Onshape).
  void bump(const std::string& documentId);
  // A new workspace generation in which one part is scaled about the origin by
  // factor (its mass and mesh change with it), or deleted when factor is 0; its
  // part studio's state changes with it.
  void reshape(const std::string& documentId, const std::string& partId, double factor);
  // Documents "Shelf 00", "Shelf 01"... each with one part studio "Boxes" of
  // partsEach boxes whose state moves with every bump. Added before any request.
  void addShelves(int documents, int partsEach);

 private:
  struct Edit {
    int gen;
    std::string partId;
    double factor;
  };
  std::vector<Document> docs_;
  std::vector<Folder> folders_;
  std::mutex mu_;
  std::map<std::string, std::vector<Body>> built_;
  std::map<std::string, std::vector<Edit>> edits_;  // by document id
};

}  // namespace tarvo::onshapestub
