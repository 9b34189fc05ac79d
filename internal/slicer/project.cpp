/*
 * Packs mesh files into one 3MF archive, with settings, painted supports and extra volumes per
 * input. writeObjects builds two XML texts side by side, the model with its meshes and the
 * settings that refer to them, and both must use the same object ids. It then adds the fixed
 * package entries and writes the finished bytes in one go. The functions at the end check preset
 * keys and names against rules about what they may hold, and don't depend on the writing.
 */
#include "internal/slicer/project.h"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <tuple>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/slicer/archive.h"

namespace tarvo::slicer {

namespace {

constexpr std::string_view decl = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// The characters XML 1.0 allows. Most control characters, surrogates, U+FFFE and U+FFFF are out,
// and escaping can't make them legal, so xmlText has to replace them.
bool xmlChar(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

// Escapes for attribute values as well as text. The loop moves on by the decoded width, so it
// relies on decodeRune consuming at least one byte of a non-empty input.
std::string xmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::Rune r = base::decodeRune(s);
    std::string_view raw = s.substr(0, r.width);
    s.remove_prefix(r.width);
    // decodeRune gives U+FFFD for malformed bytes, but the text may also hold a real one, encoded
    // as EF BF BD. U+FFFD is a legal character, so without this test the malformed bytes would be
    // copied through as they are.
    bool bad = r.r == 0xFFFD && raw != "\xEF\xBF\xBD";
    if (bad || !xmlChar(r.r)) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (r.r) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Tab and line ends become references because an XML parser turns the raw characters into
      // spaces inside an attribute value.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += raw;
    }
  }
  return out;
}

// Nine significant digits are enough to identify any single-precision float: 0.1 stays "0.1", and
// a third becomes "0.333333333".
std::string g9(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// Get supplies the values, so a list gives its first string, and a value that isn't a string is
// written as an empty one.
std::string metadata(const Preset* p) {
  if (!p) return "";
  std::string out;
  for (const auto& [key, value] : p->keys()) {
    out += fmt::format(R"(<metadata key="{}" value="{}"/>)", xmlText(key), xmlText(p->Get(key)));
  }
  return out;
}

// Appends one mesh object. The name goes in as it is, so the caller must escape it, and paint,
// when given, must have one entry per triangle because it is indexed without a check.
void writeMesh(std::string& buf, int64_t id, std::string_view name, const mesh::Mesh& m,
               const std::vector<mesh::Paint>* paint) {
  buf += fmt::format(R"(<object id="{}" type="model" name="{}"><mesh><vertices>)", id, name);
  std::map<std::tuple<double, double, double>, int64_t> index;
  // All vertices must come before the first triangle in the output, so the triangles' vertex
  // numbers are kept here until the vertex list is complete.
  std::vector<std::array<int64_t, 3>> tris;
  tris.reserve(m.Triangles.size());
  for (const auto& t : m.Triangles) {
    std::array<int64_t, 3> ids{};
    for (size_t c = 0; c < 3; c++) {
      // The map's size before insertion is the next free number, counting from 0. Corners with
      // equal coordinates share a vertex: two triangles with a common edge have six corners but
      // write four vertices.
      auto [it, fresh] = index.try_emplace({t[c].X, t[c].Y, t[c].Z}, int64_t(index.size()));
      if (fresh) buf += fmt::format(R"(<vertex x="{}" y="{}" z="{}"/>)", g9(t[c].X), g9(t[c].Y), g9(t[c].Z));
      ids[c] = it->second;
    }
    tris.push_back(ids);
  }
  buf += "</vertices><triangles>";
  for (size_t i = 0; i < tris.size(); i++) {
    mesh::Paint p = paint ? (*paint)[i] : 0;
    // An unpainted triangle gets no paint attribute at all.
    if (p == 0) {
      buf += fmt::format(R"(<triangle v1="{}" v2="{}" v3="{}"/>)", tris[i][0], tris[i][1], tris[i][2]);
    } else {
      buf += fmt::format(R"(<triangle v1="{}" v2="{}" v3="{}" paint_supports="{}"/>)", tris[i][0], tris[i][1],
                         tris[i][2], p == 1 ? "4" : "8");
    }
  }
  buf += "</triangles></mesh></object>";
}

// Overrides, paint and volumes are looked up by the input string exactly as it was passed. Any
// failure returns before the final write, so nothing is written to path by then.
base::Status writeObjects(const std::filesystem::path& path, const std::vector<std::string>& inputs,
                          const Overrides& overrides, const Paints& paint, const Volumes& volumes, bool placed) {
  std::string model = fmt::format(
      R"({}<model unit="millimeter" xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02"><resources>)",
      decl);
  std::string build, settings = fmt::format("{}<config>", decl);
  std::vector<int64_t> items;
  // One counter numbers meshes, volumes and assemblies, so no id is used twice, even when an input
  // is listed twice.
  int64_t next = 1;
  for (const auto& input : inputs) {
    std::string bytes = TARVO_TRY(base::readFile(input));
    mesh::Mesh m = TARVO_TRY(mesh::LoadNamed(input, bytes));
    std::string file = std::filesystem::path(input).filename().string();
    const std::vector<mesh::Paint>* p = nullptr;
    if (auto it = paint.find(input); it != paint.end()) {
      p = &it->second;
      // writeMesh trusts this length, so the check has to come before it.
      if (p->size() != m.Triangles.size()) {
        return base::failf("slicer: {} has {} triangles and supports painted on {}", file, m.Triangles.size(),
                           p->size());
      }
    }
    std::string name = xmlText(file);
    int64_t n = next++;
    writeMesh(model, n, name, m, p);
    const std::vector<Volume>* vols = nullptr;
    // An empty volume list counts as none, so the input stays a plain mesh object.
    if (auto it = volumes.find(input); it != volumes.end() && !it->second.empty()) vols = &it->second;
    std::string parts = fmt::format(R"(<part id="{}" subtype="normal_part"><metadata key="name" value="{}"/></part>)",
                                    n, name);
    // b is the id that gets placed: the mesh itself or, with volumes, an assembly of them. A first
    // input with two volumes has mesh 1, volumes 2 and 3 and assembly 4; the next input starts at
    // 5.
    int64_t b = n;
    if (vols) {
      std::string components = fmt::format(R"(<component objectid="{}"/>)", n);
      for (const Volume& v : *vols) {
        int64_t id = next++;
        writeMesh(model, id, xmlText(v.Name), v.Mesh, nullptr);
        components += fmt::format(R"(<component objectid="{}"/>)", id);
        parts += fmt::format(R"(<part id="{}" subtype="{}"><metadata key="name" value="{}"/>{}</part>)", id, v.Kind,
                             xmlText(v.Name), metadata(&v.Settings));
      }
      // The assembly is numbered and written after its parts, because a 3MF object may only refer
      // to objects defined before it.
      b = next++;
      model += fmt::format(R"(<object id="{}" type="model" name="{}"><components>{}</components></object>)", b, name,
                           components);
    }
    build += fmt::format(R"(<item objectid="{}"/>)", b);
    items.push_back(b);
    auto o = overrides.find(input);
    // The settings entry has the id of the placed object, while the parts inside it have the ids
    // of their meshes.
    settings += fmt::format(R"(<object id="{}"><metadata key="name" value="{}"/>{}{}</object>)", b, name,
                            metadata(o == overrides.end() ? nullptr : &o->second), parts);
  }
  model += "</resources><build>" + build + "</build></model>";
  // Puts every object on plate 1; without placed, the file says nothing about plates.
  if (placed) {
    settings += R"(<plate><metadata key="plater_id" value="1"/><metadata key="plater_name" value=""/>)"
                R"(<metadata key="locked" value="false"/>)";
    for (int64_t b : items) {
      settings += fmt::format(
          R"(<model_instance><metadata key="object_id" value="{}"/><metadata key="instance_id" value="0"/></model_instance>)",
          b);
    }
    settings += "</plate>";
  }
  settings += "</config>";

  ArchiveWriter w;
  // Every extension used in the package needs a type here, so an entry with a new extension needs
  // another Default.
  TARVO_TRY(w.put("[Content_Types].xml",
                  fmt::format(
                      R"({}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
                      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
                      R"(<Default Extension="model" ContentType="application/vnd.ms-package.3dmanufacturing-3dmodel+xml"/>)"
                      R"(<Default Extension="config" ContentType="application/xml"/></Types>)",
                      decl),
                  8));
  // The Target has to match the name under which the model is stored below.
  TARVO_TRY(w.put("_rels/.rels",
                  fmt::format(R"({}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                              R"(<Relationship Target="/3D/3dmodel.model" Id="rel0" )"
                              R"(Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>)",
                              decl),
                  8));
  TARVO_TRY(w.put("3D/3dmodel.model", model, 8));
  TARVO_TRY(w.put("Metadata/model_settings.config", settings, 8));
  std::string bytes = TARVO_TRY(w.close());
  return base::writeFileAtomic(path, bytes, 0644);
}

// Matching is by exact name or by prefix and suffix, and is case-sensitive. The patterns go
// further than the list: "printhost_port" is in no list but matches by its prefix.
bool unsafeKey(std::string_view key) {
  // Post-processing runs programs; file name formats choose where output goes; hosts
  // and print-host settings send files elsewhere.
  static constexpr std::string_view exact[] = {"post_process", "filename_format", "print_host", "printhost_apikey",
                                               "printhost_cafile", "host_type", "upload_host", "output_filename_format"};
  for (auto e : exact) {
    if (key == e) return true;
  }
  return key.starts_with("post_process") || key.starts_with("printhost_") || key.starts_with("print_host") ||
         key.ends_with("_script") || key.ends_with("filename_format");
}

// Returns the first match in byte order, so a preset with "print_host" and "filename_format"
// reports "filename_format"; an empty string means none.
std::string unsafeKeyIn(const Preset& p) {
  for (const auto& [key, value] : p.keys()) {
    if (unsafeKey(key)) return key;
  }
  return "";
}

Preset withoutUnsafeKeys(const Preset& p) {
  Preset out = p;
  // Walks p while erasing from the copy, since erasing from the map being walked would invalidate
  // the loop's iterator.
  for (const auto& [key, value] : p.keys()) {
    if (unsafeKey(key)) out.erase(key);
  }
  return out;
}

// An empty name passes; what is used only to word the error.
base::Status plainName(std::string_view what, std::string_view name) {
  if (name.find_first_of("\r\n;") != std::string_view::npos) {
    return base::failf("slicer: the {} {} may not hold line ends or \";\"", what, base::quote(name));
  }
  return base::ok();
}

}  // namespace tarvo::slicer
