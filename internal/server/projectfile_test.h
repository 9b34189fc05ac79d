// Bambu Studio projects for tests, laid out as the slicer saves one: every object a
// set of parts (printable ones and shapes), build items placing the objects, plates
// naming the build items they hold, and the project's settings.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/mesh/mesh.h"
#include "internal/mesh/support.h"
#include "internal/slicer/archive.h"
#include "internal/slicer/project.h"

namespace tarvo::server::testing::projects {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// One corner lies at the origin, so the cube is not centred on it.
inline mesh::Mesh cube(double s) { return mesh::Box({0, 0, 0}, {s, s, s}); }

// The writer hands over the file in pieces, which are joined here. A failure is noted with EXPECT
// because ASSERT cannot be used in a function that returns a value.
inline std::string stlOf(const mesh::Mesh& m) {
  std::string out;
  EXPECT_TRUE(mesh::WriteBinary(m, [&](std::string_view b) {
    out.append(b);
    return base::ok();
  }));
  return out;
}

// The defaults make Part{} a printable cube of 10 mm without paint, so a test names only what it
// cares about.
struct Part {
  std::string subtype = "normal_part";
  std::string name = {};
  mesh::Mesh mesh = cube(10);
  Pairs meta = {};
  std::vector<mesh::Paint> paint = {};  // per triangle: 1 supports, 2 none
};
struct Object {
  std::string name;
  std::vector<Part> parts = {Part{}};
  Pairs meta = {};  // its own settings, "extruder", supports
};
// The object is an index into ProjectFile::objects, not an id in the written file. The transform
// is nine numbers of rotation and scale, then the shift in x, y and z; the default leaves the
// object where it is.
struct Item {
  size_t object;
  std::array<double, 12> transform = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
};
struct Plate {
  std::string name;
  std::vector<size_t> items;  // indexes of build items
};

struct ProjectFile {
  nlohmann::json settings;  // null: no settings file
  std::vector<Object> objects;
  std::vector<Item> build;
  std::vector<Plate> plates;
  std::vector<std::pair<std::string, std::string>> extra;  // more files of the archive

  // Writes the model and its settings side by side, because both must name the same ids. Indexes
  // in build and plates are used unchecked, so each must point at an existing entry.
  std::string bytes() const {
    std::string model =
        R"(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources>)";
    std::string config = "<config>";
    std::vector<int64_t> ids;
    // Parts and objects draw from one counter, so no id is used twice. A first object with two
    // parts gives them 1 and 2 and takes 3 itself; the next object's part is 4.
    int64_t next = 1;
    auto metadata = [](const Pairs& p) {
      std::string out;
      for (const auto& [k, v] : p) {
        out += fmt::format(R"(<metadata key="{}" value="{}"/>)", slicer::xmlText(k), slicer::xmlText(v));
      }
      return out;
    };
    for (const auto& o : objects) {
      std::string components, parts;
      for (const auto& p : o.parts) {
        int64_t id = next++;
        // The mesh goes straight into the model text, ahead of the object whose components refer
        // to it. A null paint stands for a part without any.
        slicer::writeMesh(model, id, slicer::xmlText(p.name), p.mesh, p.paint.empty() ? nullptr : &p.paint);
        components += fmt::format(R"(<component objectid="{}"/>)", id);
        // A copy, since bytes() is const and must give the same archive when called again; the
        // name is put before the other settings.
        Pairs meta = p.meta;
        if (!p.name.empty()) meta.insert(meta.begin(), {"name", p.name});
        parts += fmt::format(R"(<part id="{}" subtype="{}">{}</part>)", id, p.subtype, metadata(meta));
      }
      int64_t b = next++;
      model += fmt::format(R"(<object id="{}" type="model" name="{}"><components>{}</components></object>)", b,
                           slicer::xmlText(o.name), components);
      Pairs meta = o.meta;
      meta.insert(meta.begin(), {"name", o.name});
      config += fmt::format(R"(<object id="{}">{}{}</object>)", b, metadata(meta), parts);
      // Kept in the order of objects, so ids[k] is the file id of objects[k].
      ids.push_back(b);
    }
    model += "</resources><build>";
    std::vector<int> instance;
    std::map<size_t, int> seen;
    for (const auto& it : build) {
      model += fmt::format(R"(<item objectid="{}" transform="{}"/>)", ids[it.object], fmt::join(it.transform, " "));
      // Counts the copies of each object from 0: a build of objects 0, 1, 0 gets instances 0, 0,
      // 1.
      instance.push_back(seen[it.object]++);
    }
    model += "</build></model>";
    for (size_t p = 0; p < plates.size(); ++p) {
      config += fmt::format(R"(<plate><metadata key="plater_id" value="{}"/><metadata key="plater_name" value="{}"/>)",
                            p + 1, slicer::xmlText(plates[p].name));
      for (size_t i : plates[p].items) {
        // A plate names an object and which copy of it. In a build of objects 0, 1, 0, item 2 is
        // written as the id of object 0 with instance 1.
        config += fmt::format(
            R"(<model_instance><metadata key="object_id" value="{}"/><metadata key="instance_id" value="{}"/></model_instance>)",
            ids[build[i].object], instance[i]);
      }
      config += "</plate>";
    }
    config += "</config>";
    slicer::ArchiveWriter w;
    EXPECT_TRUE(w.put("3D/3dmodel.model", model, 8));
    EXPECT_TRUE(w.put("Metadata/model_settings.config", config, 8));
    // Only null leaves the file out; an empty JSON object would still be written.
    if (!settings.is_null()) {
      EXPECT_TRUE(w.put("Metadata/project_settings.config", settings.dump(), 8));
    }
    for (const auto& [name, text] : extra) EXPECT_TRUE(w.put(name, text, 8));
    return w.close().value();
  }
};

// A build item moved to x, y.
inline Item at(size_t object, double x, double y) { return {object, {1, 0, 0, 0, 1, 0, 0, 0, 1, x, y, 0}}; }

// A complete project with two filaments, whose values are lists in the same order. Numbers are
// kept as strings. The first entry of different_settings_to_system names the two settings changed
// from the preset, such as the layer height of 0.16 under a preset named 0.20mm. Returned by
// value, so a test can alter its own copy.
inline nlohmann::json x1cSettings() {
  return {{"printer_model", "Bambu Lab X1 Carbon"},
          {"printer_settings_id", "Bambu Lab X1 Carbon 0.4 nozzle"},
          {"print_settings_id", "0.20mm Standard @BBL X1C"},
          {"curr_bed_type", "Textured PEI Plate"},
          {"filament_settings_id", {"Bambu PLA Basic @BBL X1C", "Bambu PETG HF @BBL X1C"}},
          {"filament_type", {"PLA", "PETG"}},
          {"filament_colour", {"#FFFFFF", "#FF0000"}},
          {"sparse_infill_density", "20%"},
          {"wall_loops", "3"},
          {"brim_type", "no_brim"},
          {"enable_support", "0"},
          {"support_type", "normal(auto)"},
          {"layer_height", "0.16"},
          {"printable_area", {"0x0", "256x0", "256x256", "0x256"}},
          {"different_settings_to_system", {"layer_height;wall_loops", "", "", ""}}};
}

}  // namespace tarvo::server::testing::projects
