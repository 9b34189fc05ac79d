// Projects as slice inputs: each input's one printable object is carried into the one
// project Bambu Studio reads, with its resource ids renumbered into one run, its other
// model files moved into a folder of its own and its UUIDs made unique, so that several
// inputs (the same project twice among them) can stand side by side.
#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <fcntl.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/slicer/archive.h"
#include "internal/slicer/project.h"
#include "internal/slicer/xmltree.h"

namespace tarvo::slicer {

namespace fs = std::filesystem;

namespace {

using IdMap = std::map<std::string, int64_t, std::less<>>;

// Replaces every match of re in text with what fn makes of its groups (group 0 the
// whole match).
template <class F>
std::string replaceEach(std::string_view text, const re2::RE2& re, F&& fn, int limit = -1) {
  // One slot more than the capturing groups, since RE2 puts the whole match in slot 0 and fn reads
  // its groups from g[1] on.
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(n));
  std::vector<std::string_view> groups(static_cast<size_t>(n));
  std::string out;
  size_t at = 0;
  int done = 0;
  // The bound is <= so that a pattern able to match nothing still gets its try at the very end of
  // the text. A negative limit means no limit.
  while (at <= text.size() && (limit < 0 || done < limit)) {
    if (!re.Match(text, at, text.size(), re2::RE2::UNANCHORED, pieces.data(), n)) break;
    for (size_t k = 0; k < pieces.size(); ++k) groups[k] = std::string_view(pieces[k].data(), pieces[k].size());
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    out.append(text.substr(at, start - at));
    out += fn(groups);
    at = start + groups[0].size();
    // An empty match does not move the position, so one character is copied and stepped over by
    // hand; without this the loop would find the same match for ever. At the end of the text at
    // becomes size + 1, which ends the loop and skips the tail copy below.
    if (groups[0].empty()) {
      if (at < text.size()) out += text[at];
      ++at;
    }
    ++done;
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

// Matches both definitions (id) and references (objectid, pid). The word boundary keeps names such
// as object_id out, as the underscore counts as a word character, and only values made wholly of
// digits match.
const re2::RE2& idAttrs() {
  static const re2::RE2 re(R"re(\b(id|objectid|pid)="([0-9]+)")re");
  return re;
}
// Matches definitions alone: there is no word boundary inside objectid or pid, so a reference
// never gets a number of its own in numberIds.
const re2::RE2& plainIds() {
  static const re2::RE2 re(R"re(\bid="([0-9]+)")re");
  return re;
}
// Group 1 is the attribute name, written back as found, and group 2 the value. Both spellings are
// covered because models use p:UUID and settings may use uuid.
const re2::RE2& uuidAttrs() {
  static const re2::RE2 re(R"re((p:UUID|\buuid)="([^"]*)")re");
  return re;
}
// Group 2 is the path, taken from a component's p:path or from a relationship's Target.
const re2::RE2& pathAttrs() {
  static const re2::RE2 re(R"re((p:path|\bTarget)="([^"]*)")re");
  return re;
}

// All ids change in a single pass whose output is not scanned again, so a map of 1 to 2 and 2 to 3
// turns "1" into "2" and leaves it there. Replacing id by id would carry it on to 3. An id the map
// does not hold stays as it is.
std::string renumber(std::string_view text, const IdMap& ids) {
  return replaceEach(text, idAttrs(), [&](const std::vector<std::string_view>& g) {
    auto it = ids.find(g[2]);
    if (it == ids.end()) return std::string(g[0]);
    return fmt::format(R"({}="{}")", g[1], it->second);
  });
}

// Keeps the first 24 characters (three groups and the fourth with its dash) and replaces the last
// 12 with the start of a hash over input index and old UUID. The same UUID within one input thus
// gets the same new value wherever it appears, while a second copy of the project gets another.
// Values not 36 characters long are left alone.
std::string uniqueUuids(std::string_view text, size_t input) {
  return replaceEach(text, uuidAttrs(), [&](const std::vector<std::string_view>& g) {
    if (g[2].size() != 36) return std::string(g[0]);
    std::string h = base::sha256Hex(fmt::format("{}:{}", input, g[2]));
    return fmt::format(R"({}="{}{}")", g[1], g[2].substr(0, 24), h.substr(0, 12));
  });
}

// Turns "/3D/Objects/part.model" of input 1 into "/3D/prepared_1/3D/Objects/part.model", the name
// under which writePreparedObjects stores that entry; the two formats must change together. Paths
// without a leading slash stay as they are.
std::string movedPaths(std::string_view text, size_t input) {
  return replaceEach(text, pathAttrs(), [&](const std::vector<std::string_view>& g) {
    if (g[2].empty() || g[2][0] != '/') return std::string(g[0]);
    return fmt::format(R"({}="/3D/prepared_{}/{}")", g[1], input, g[2].substr(1));
  });
}

// The limit of 1 confines the change to the first name in the object's text, so names of parts
// that follow it survive. An object without such an element comes back unchanged, and the file
// name is escaped because it becomes an attribute value.
std::string renamed(std::string_view object, std::string_view file) {
  static const re2::RE2 re(R"re(<metadata\s+key="name"\s+value="[^"]*"\s*/>)re");
  return replaceEach(
      object, re, [&](const std::vector<std::string_view>&) { return fmt::format(R"(<metadata key="name" value="{}"/>)", xmlText(file)); },
      1);
}

// The inner text of the first element named tag: from the end of its start tag to the
// first end tag of that name.
std::optional<std::string_view> inner(std::string_view text, std::string_view tag) {
  // The tag name must be followed by white space or ">", so a longer element name is not taken for
  // this one. "<build/>" therefore does not match at all, and "<build />" matches but is turned
  // away by the slash test below. The view returned points into text, which must outlive it.
  const re2::RE2 start(fmt::format(R"(<{}(\s[^>]*)?>)", tag));
  re2::StringPiece whole;
  if (!start.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &whole, 1)) return std::nullopt;
  if (whole.size() >= 2 && whole[whole.size() - 2] == '/') return std::nullopt;  // self-closed
  size_t from = static_cast<size_t>(whole.data() - text.data()) + whole.size();
  size_t end = text.find(fmt::format("</{}>", tag), from);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(from, end - from);
}

// Assigns the next resource id to every plain id attribute of text, in order.
base::Status numberIds(std::string_view text, IdMap& own, int64_t& next, IdMap* joined, std::string_view inputPath) {
  // With joined null the ids belong to the main model and must be unique there. With joined set
  // they belong to one external model and must be unique over all external models of the input,
  // because object settings name a part by its id alone, without saying which file it is in.
  re2::StringPiece rest(text.data(), text.size()), digits;
  while (re2::RE2::FindAndConsume(&rest, plainIds(), &digits)) {
    std::string key(digits.data(), digits.size());
    if (joined) {
      if (joined->contains(key)) return base::failf("slicer: ambiguous external part id {} in {}", key, inputPath);
      own[key] = next;
      (*joined)[key] = next;
    } else {
      if (own.contains(key)) return base::failf("slicer: duplicate resource id {}", key);
      own[key] = next;
    }
    // The counter belongs to the caller and runs on from model to model and from input to input,
    // which is what keeps the ids of different inputs from meeting.
    ++next;
  }
  return {};
}

// A preset value may be a text or a list with one text per filament; of a list the first entry
// counts. Numbers, empty lists and other kinds give an empty text.
std::string textOf(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array() && !v.empty() && v[0].is_string()) return v[0].get<std::string>();
  return "";
}

}  // namespace

// Writes the project's support and raft settings into the object itself, since the joined file
// carries no project settings of its inputs. A key the object already sets is left out, so the
// object's own choice wins. Text that does not parse is returned untouched.
std::string preparedSupports(std::string_view object, const Preset& project) {
  auto root = parseXml(object);
  if (!root) return std::string(object);
  std::set<std::string, std::less<>> named;
  // Looks at direct children only: a key set on a part inside the object does not stop the
  // project's value from being added to the object.
  for (const Node& c : root->children) {
    if (c.name == "metadata") named.emplace(c.attr("key"));
  }
  std::vector<std::string> keys;
  for (const auto& [key, _] : project.keys()) {
    if (key == "enable_support" || key == "bridge_no_support" || key.starts_with("support_") ||
        key.starts_with("raft_")) {
      keys.push_back(key);
    }
  }
  size_t gt = object.find('>');
  if (gt == std::string_view::npos) return std::string(object);
  std::string out(object);
  for (const auto& key : keys) {
    if (named.contains(key)) continue;
    const Json* v = project.value(key);
    // Each element goes in directly behind the start tag, ahead of those inserted before it, so
    // the keys end up in reverse order and in front of the object's own metadata.
    out.insert(gt + 1, fmt::format(R"(<metadata key="{}" value="{}"/>)", xmlText(key), xmlText(v ? textOf(*v) : "")));
  }
  return out;
}

// Brings every input to 3MF bytes, checks it, rewrites its text and collects the pieces, then
// writes one archive at the end. The overrides, paint and volumes reach only inputs that are not
// 3MF, through writeObjects; a project brings its own settings. With placed set, the objects are
// also listed on a plate.
base::Status writePreparedObjects(const fs::path& path, const std::vector<std::string>& inputs,
                                  const Overrides& overrides, const Paints& paint, const Volumes& volumes,
                                  bool placed) {
  int64_t next = 1;
  // The core namespace is entered beforehand, so an input whose default namespace is a different
  // one fails the conflict check below.
  std::map<std::string, std::string, std::less<>> namespaces{
      {"xmlns", R"(xmlns="http://schemas.microsoft.com/3dmanufacturing/core/2015/02")"}};
  std::string resources, build, objects;
  std::map<std::string, std::string, std::less<>> outputs;
  static const re2::RE2 xmlnsDecl(R"re((xmlns(?::[A-Za-z0-9_]+)?)="([^"]+)")re");
  // Counting all item starts and the self-closed items separately lets oneItem refuse both a
  // second item and an item written with an end tag, which the later searches for self-closed
  // items would miss.
  static const re2::RE2 itemTag(R"re(<item\b)re");
  static const re2::RE2 closedItem(R"re(<item\b[^>]*/>)re");
  static const re2::RE2 externalComponent(R"re(<component\b[^>]*/>)re");
  static const re2::RE2 firstPath(R"re((?:p:path|\bTarget)="([^"]*)")re");
  static const re2::RE2 objectIds(R"re(\bobjectid="([0-9]+)")re");

  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string& input = inputs[i];
    std::string file = fs::path(input).filename().string();
    std::string bytes = TARVO_TRY(base::readFile(input));
    std::string lower = base::toLower(input);
    if (!lower.ends_with(".3mf")) {
      // A plain mesh is first written as a 3MF of its own next to the output, so the rest of the
      // loop has one format to deal with. The input index in the name keeps several meshes apart.
      fs::path plain = path.parent_path() / fmt::format("plain-{}.3mf", i);
      auto st = writeObjects(plain, {input}, overrides, paint, volumes, false);
      if (!st) return st;
      // The read result is kept unchecked until the temporary file is gone, so that a failed read
      // does not leave it behind.
      auto back = base::readFile(plain);
      std::error_code ec;
      fs::remove(plain, ec);
      bytes = TARVO_TRY(std::move(back));
    }
    Archive a = TARVO_TRY(Archive::open(bytes));
    std::string model = entry(a, "3D/3dmodel.model").value_or("");
    // The parsed tree is dropped: this only makes sure the XML is well formed before the text is
    // cut and edited with patterns.
    if (auto ok = parseXml(model); !ok) return base::fail(base::wrapText(ok.error(), "slicer: malformed model"));
    std::optional<std::string> settings = entry(a, "Metadata/model_settings.config");
    if (settings) {
      if (auto ok = parseXml(*settings); !ok) {
        return base::fail(base::wrapText(ok.error(), "slicer: malformed object settings"));
      }
    }
    auto res = inner(model, "resources");
    auto bld = inner(model, "build");
    auto oneItem = [&](std::string_view b) {
      re2::StringPiece rest(b.data(), b.size());
      int all = 0, closed = 0;
      while (re2::RE2::FindAndConsume(&rest, itemTag)) ++all;
      rest = re2::StringPiece(b.data(), b.size());
      while (re2::RE2::FindAndConsume(&rest, closedItem)) ++closed;
      return all == 1 && closed == 1;
    };
    if (!res || !bld || !oneItem(*bld)) {
      return base::failf("slicer: {} must contain exactly one printable build item to pack with other parts", file);
    }
    size_t mp = model.find("<model");
    if (mp == std::string::npos) return base::failf("slicer: no model in {}", input);
    size_t gt = model.find('>', mp);
    if (gt == std::string::npos) return base::failf("slicer: malformed model in {}", input);
    std::string_view start = std::string_view(model).substr(mp, gt - mp);
    // A model that names no unit passes, as millimeters are the default in 3MF.
    if (start.find("unit=\"") != std::string_view::npos && start.find(R"(unit="millimeter")") == std::string_view::npos) {
      return base::failf("slicer: {} must use millimeters", input);
    }
    Preset project;
    if (auto ps = entry(a, "Metadata/project_settings.config")) {
      auto j = Json::parse(*ps, nullptr, false);
      if (j.is_discarded() || !j.is_object()) {
        return base::fail("slicer: project settings: the file is no JSON object");
      }
      Keys keys;
      for (auto& [k, v] : j.items()) keys[k] = std::make_shared<const Json>(v);
      project = Preset(std::move(keys));
      // Counts the texts in the list, so ["A","B"] gives 2 and is refused; a single text counts as
      // 1 unless it is empty.
      int count = 0;
      if (const Json* f = project.value("filament_settings_id")) {
        if (f->is_array()) {
          for (const auto& e : *f) count += e.is_string() ? 1 : 0;
        } else if (f->is_string() && !f->get<std::string>().empty()) {
          count = 1;
        }
      }
      if (count > 1) return base::failf("slicer: {} must use one filament to pack with other parts", input);
    }
    {
      re2::StringPiece rest(start.data(), start.size()), name, value;
      while (re2::RE2::FindAndConsume(&rest, xmlnsDecl, &name, &value)) {
        std::string attr(name.data(), name.size());
        std::string whole = fmt::format(R"({}="{}")", attr, std::string_view(value.data(), value.size()));
        // All inputs end up under one root element, where a prefix can have one meaning only. The
        // same prefix with the same address is shared; with another address the input is refused.
        auto [it, fresh] = namespaces.try_emplace(attr, whole);
        if (!fresh && it->second != whole) return base::failf("slicer: conflicting XML namespace {}", attr);
      }
    }
    // The main model is numbered first, then the external models in archive order. For a project
    // that follows one mesh with id 1, main object 2 stays 2 and part 1 of its external model
    // becomes 3.
    IdMap mainIds, joined;
    TARVO_TRY(numberIds(*res, mainIds, next, nullptr, input));
    std::map<std::string, IdMap, std::less<>> entryIds;
    std::vector<std::string> modelEntries;
    for (size_t e = 0; e < a.names().size(); ++e) {
      const std::string& n = a.names()[e];
      if (!n.ends_with(".model") || n == "3D/3dmodel.model") continue;
      std::string text = TARVO_TRY(a.readAll(e));
      auto r = inner(text, "resources");
      if (!r) return base::failf("slicer: malformed resources in {}", n);
      TARVO_TRY(numberIds(*r, entryIds[n], next, &joined, input));
      modelEntries.push_back(n);
    }
    // A component with a p:path carries an id of another file, which mainIds would map wrongly.
    // Such components are replaced by markers while the main resources are renumbered, then put
    // back after renumbering with the map of the file they point to.
    std::vector<std::string> aside;
    std::string mainRes = replaceEach(*res, externalComponent, [&](const std::vector<std::string_view>& g) {
      if (g[0].find("p:path=") == std::string_view::npos) return std::string(g[0]);
      aside.emplace_back(g[0]);
      return fmt::format("PREPARED_COMPONENT_{}_END", aside.size() - 1);
    });
    // With external components, the settings step below maps every id inside an object through
    // joined, so a part that lives in the main model would be missed. Hence the main model may
    // hold just the one object that gathers the components.
    if (!aside.empty() && mainIds.size() > 1) {
      return base::failf(
          "slicer: {} mixes local and external resources; save its printable part as a single external object before "
          "packing",
          file);
    }
    mainRes = renumber(mainRes, mainIds);
    for (size_t c = 0; c < aside.size(); ++c) {
      re2::StringPiece target;
      if (!re2::RE2::PartialMatch(aside[c], firstPath, &target)) return base::fail("slicer: missing component path");
      std::string_view t(target.data(), target.size());
      // Package paths start with a slash, archive entry names do not.
      std::string_view bare = t.starts_with("/") ? t.substr(1) : t;
      std::string made;
      if (bare == "3D/3dmodel.model") {
        made = renumber(aside[c], mainIds);
      } else if (auto it = entryIds.find(bare); it != entryIds.end()) {
        made = renumber(aside[c], it->second);
      } else {
        return base::failf("slicer: missing external model {}", t);
      }
      // The closing _END keeps marker 1 from being found inside marker 10.
      std::string holder = fmt::format("PREPARED_COMPONENT_{}_END", c);
      if (auto at = mainRes.find(holder); at != std::string::npos) mainRes.replace(at, holder.size(), made);
    }
    // Paths move last, because the lookup in entryIds above needs the names the input itself uses.
    resources += movedPaths(uniqueUuids(mainRes, i), i);
    std::string builtHere = uniqueUuids(renumber(*bld, mainIds), i);
    build += builtHere;

    bool anyObject = false;
    if (settings) {
      size_t at = 0;
      while (true) {
        // "<object" at a word boundary, up to the first "</object>"
        size_t s = std::string_view(*settings).find("<object", at);
        while (s != std::string::npos) {
          // Position s + 7 is the character behind "<object"; a letter, digit or underscore there
          // means a longer element name, and the search goes on.
          char after = s + 7 < settings->size() ? (*settings)[s + 7] : '\0';
          if (!(std::isalnum(static_cast<unsigned char>(after)) || after == '_')) break;
          s = settings->find("<object", s + 7);
        }
        if (s == std::string::npos) break;
        size_t e = settings->find("</object>", s);
        if (e == std::string::npos) break;
        std::string obj = settings->substr(s, e + 9 - s);
        at = e + 9;
        anyObject = true;
        // The id in the start tag is that of the main model's object, whereas the ids in the body
        // name parts in the external models. So object 2 with part 1 is mapped through two
        // different maps. Without external components both come from the main model.
        if (!aside.empty()) {
          size_t g = obj.find('>');
          obj = renumber(obj.substr(0, g + 1), mainIds) + renumber(obj.substr(g + 1), joined);
        } else {
          obj = renumber(obj, mainIds);
        }
        obj = renamed(obj, file);
        if (obj.find(R"(key="mesh_shared")") != std::string::npos) {
          return base::fail("slicer: shared-mesh metadata must be made independent before packing");
        }
        obj = uniqueUuids(preparedSupports(obj, project), i);
        objects += obj;
      }
    }
    // An input without object settings gets one entry for its build item. The ids are read from
    // the text already renumbered, so they must not go through the map again.
    if (!anyObject) {
      re2::StringPiece rest(builtHere.data(), builtHere.size()), id;
      while (re2::RE2::FindAndConsume(&rest, objectIds, &id)) {
        std::string obj = fmt::format(R"(<object id="{}"><metadata key="name" value="{}"/></object>)",
                                      std::string_view(id.data(), id.size()), xmlText(file));
        objects += preparedSupports(obj, project);
      }
    }
    for (size_t e = 0; e < a.names().size(); ++e) {
      const std::string& n = a.names()[e];
      // Only entries below 3D/ are carried over; thumbnails and settings under Metadata/ stay
      // behind. The main model and its relationships are left out because they are built anew for
      // all inputs below.
      if (!n.starts_with("3D/") || n == "3D/3dmodel.model" || n == "3D/_rels/3dmodel.model.rels") continue;
      std::string body = TARVO_TRY(a.readAll(e));
      if (n.ends_with(".model") || n.ends_with(".rels")) {
        if (auto it = entryIds.find(n); it != entryIds.end()) {
          // A component inside an external model would carry the id of yet another file, which
          // this entry's own map cannot translate.
          if (body.find("p:path=") != std::string::npos) {
            return base::fail("slicer: nested external models are not supported for packing");
          }
          body = renumber(body, it->second);
        }
        body = movedPaths(uniqueUuids(body, i), i);
      }
      outputs[fmt::format("3D/prepared_{}/{}", i, n)] = std::move(body);
    }
  }

  std::vector<std::string> decls;
  for (const auto& [_, d] : namespaces) decls.push_back(d);
  // Sorted by the whole declaration rather than the prefix: ":" comes before "=", so xmlns:p
  // stands ahead of the plain xmlns.
  std::sort(decls.begin(), decls.end());
  outputs["3D/3dmodel.model"] = fmt::format(
      R"(<?xml version="1.0" encoding="UTF-8"?><model unit="millimeter" {}><metadata name="BambuStudio:3mfVersion">1</metadata><resources>{}</resources><build>{}</build></model>)",
      fmt::join(decls, " "), resources, build);
  std::string config = "<config>" + objects;
  // Lists each build item's object as instance 0 of plate 1. One instance is enough because every
  // input was held to a single item, and build already carries the new ids.
  if (placed) {
    config += R"(<plate><metadata key="plater_id" value="1"/>)";
    re2::StringPiece rest(build.data(), build.size()), item;
    static const re2::RE2 items(R"re((<item\b[^>]*/>))re");
    while (re2::RE2::FindAndConsume(&rest, items, &item)) {
      re2::StringPiece ir(item), id;
      while (re2::RE2::FindAndConsume(&ir, objectIds, &id)) {
        config += fmt::format(
            R"(<model_instance><metadata key="object_id" value="{}"/><metadata key="instance_id" value="0"/></model_instance>)",
            std::string_view(id.data(), id.size()));
      }
    }
    config += "</plate>";
  }
  config += "</config>";
  outputs["Metadata/model_settings.config"] = std::move(config);
  constexpr std::string_view shortDecl = R"(<?xml version="1.0"?>)";
  outputs["[Content_Types].xml"] = fmt::format(
      R"({}<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="model" ContentType="application/vnd.ms-package.3dmanufacturing-3dmodel+xml"/>)"
      R"(<Default Extension="config" ContentType="application/xml"/></Types>)",
      shortDecl);
  outputs["_rels/.rels"] =
      fmt::format(R"({}<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                  R"(<Relationship Target="/3D/3dmodel.model" Id="rel0" )"
                  R"(Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/></Relationships>)",
                  shortDecl);
  std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  {
    // One relationship for each path left in the joined resources, numbered from rel0. The paths
    // were moved already, so they point at the stored entries; a path used twice gets two
    // relationships with different ids.
    re2::StringPiece rest(resources.data(), resources.size()), target;
    int n = 0;
    while (re2::RE2::FindAndConsume(&rest, pathAttrs(), static_cast<void*>(nullptr), &target)) {
      rels += fmt::format(
          R"(<Relationship Target="{}" Id="rel{}" Type="http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel"/>)",
          xmlText(std::string_view(target.data(), target.size())), n++);
    }
  }
  rels += "</Relationships>";
  outputs["3D/_rels/3dmodel.model.rels"] = std::move(rels);

  ArchiveWriter w;
  for (const auto& [name, body] : outputs) TARVO_TRY(w.put(name, body, 8));
  std::string zipped = TARVO_TRY(w.close());
  // The output is opened only now, with the whole archive in memory, so an input refused above
  // neither creates nor truncates the file. O_NOFOLLOW makes the open fail if the last part of the
  // path is a symbolic link.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (fd.get() < 0) return base::fail(base::pathError("open", path, errno));
  if (!base::writeAll(fd.get(), zipped)) return base::fail(base::pathError("write", path, errno));
  return {};
}

}  // namespace tarvo::slicer
