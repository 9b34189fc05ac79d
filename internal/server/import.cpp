// Bambu Studio projects made into beds: one bed per plate, in a folder of their
// own when there are several, every object a library part and an item, and a note
// on each bed of what was kept of the project and what was not. A plate that
// fails undoes the beds and the folder the run made.
#include "internal/server/import.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/names/names.h"
#include "internal/server/beds.h"
#include "internal/server/library.h"
#include "internal/server/server.h"
#include "internal/server/slices.h"
#include "internal/server/tasks.h"
#include "internal/store/store.h"

namespace tarvo::server {

namespace project {

// Volumes with Shape set are left out, so only the normal parts join into an object's mesh, and an
// item left without triangles is dropped. The result holds exactly one plate, numbered 1, so run()
// makes no folder for it. Presets, filaments and settings keep their defaults, which the rest of
// the import takes as nothing to carry over.
base::Result<Imported> readModel(std::string_view bytes) {
  auto items = TARVO_TRY(mesh::Read3MF(bytes));
  Imported im;
  Plate p;
  for (auto& it : items) {
    Object o;
    // An item without a name of its own goes by its object's.
    o.Name = it.Name.empty() ? it.Object : it.Name;
    for (auto& v : it.Volumes) {
      if (v.Shape) continue;
      o.Mesh.Triangles.insert(o.Mesh.Triangles.end(), v.Mesh.Triangles.begin(), v.Mesh.Triangles.end());
    }
    if (!o.Mesh.Triangles.empty()) p.Objects.push_back(std::move(o));
  }
  im.Plates.push_back(std::move(p));
  return im;
}

namespace {
void addOnce(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}
}  // namespace

// A text with no object speaks for the whole plate. With an object, the text is the key and the
// objects gather under it, so the same thing kept on two objects reads as one entry naming both.
// addOnce makes repeated calls harmless.
void Note::kept(const std::string& text, const std::string& object) {
  if (object.empty()) return addOnce(kept_, text);
  addOnce(keptOn_[text], object);
}

void Note::notKept(const std::string& text, const std::string& object) {
  if (object.empty()) return addOnce(notKept_, text);
  addOnce(notKeptOn_[text], object);
}

// Up to three objects are all named. From four on, the first three are named and the rest counted:
// five objects give "a modifier (A, B, C and 2 more)".
std::string onThem(const std::string& text, const std::vector<std::string>& objects) {
  std::vector<std::string> titles;
  for (const auto& o : objects) titles.push_back(names::Short(o));
  if (titles.size() < 4) return fmt::format("{} ({})", text, fmt::join(titles, ", "));
  return fmt::format("{} ({} and {} more)", text, fmt::join(titles.begin(), titles.begin() + 3, ", "),
                     titles.size() - 3);
}

// Plate-wide texts come first in the order they were added, then those tied to objects. A section
// with nothing in it is left out along with its heading.
std::string Note::text() const {
  std::string out = title_ + ".";
  auto items = [](const std::vector<std::string>& plate, const std::map<std::string, std::vector<std::string>>& on) {
    std::vector<std::string> all = plate;
    for (const auto& [text, objects] : on) all.push_back(onThem(text, objects));  // std::map: sorted by text
    return all;
  };
  auto k = items(kept_, keptOn_);
  if (!k.empty()) out += fmt::format("\nKept: {}.", fmt::join(k, "; "));
  auto n = items(notKept_, notKeptOn_);
  // Only the list of things not kept is cut short: 15 entries become the first 12 and "3 more".
  // The remainder is counted before the resize, which would lose it.
  if (n.size() > 12) {
    size_t rest = n.size() - 12;
    n.resize(12);
    n.push_back(fmt::format("{} more", rest));
  }
  if (!n.empty()) out += fmt::format("\nNot kept: {}.", fmt::join(n, "; "));
  return out;
}

}  // namespace project

namespace {

base::Error invalid(std::string text) { return base::Error(base::Code::InvalidArgument, std::move(text)); }

std::string supportsWord(v1::Supports s) {
  return s == v1::SUPPORTS_TREE ? "tree" : s == v1::SUPPORTS_NORMAL ? "normal" : "off";
}

// A preset name without Bambu's " @BBL..." suffix.
std::string withoutBBL(const std::string& name) {
  // "Generic PLA @BBL X1C" becomes "Generic PLA"; a name without the suffix comes back whole.
  auto at = name.find(" @BBL");
  return at == std::string::npos ? name : name.substr(0, at);
}

// Both kinds of slash go, since the result becomes a file name and part() puts it after a "/" in
// the upload's path, where a slash in an object's name would read as one more folder.
std::string dashed(std::string s) {
  std::replace(s.begin(), s.end(), '/', '-');
  std::replace(s.begin(), s.end(), '\\', '-');
  return s;
}

// Ties a project's volume subtype to the kind stored on the item and to the words used for it in a
// note, for one and for several.
struct Noun {
  std::string_view subtype;
  v1::VolumeKind kind;
  std::string_view one, several;
};
constexpr Noun kNouns[] = {
    {"support_enforcer", v1::VOLUME_KIND_SUPPORT_ENFORCER, "a support enforcer", "support enforcers"},
    {"support_blocker", v1::VOLUME_KIND_SUPPORT_BLOCKER, "a support blocker", "support blockers"},
    {"modifier_part", v1::VOLUME_KIND_MODIFIER, "a modifier", "modifiers"},
    {"negative_part", v1::VOLUME_KIND_NEGATIVE, "a negative part", "negative parts"},
};
// The pointer is into the constant table, so it stays valid. For a subtype not in the table it is
// null, and callers must check: volumes() then stores the shape with an unspecified kind.
const Noun* nounOf(std::string_view subtype) {
  for (const auto& n : kNouns) {
    if (n.subtype == subtype) return &n;
  }
  return nullptr;
}

// The filament number most objects use; ties to the lowest, 1 when none.
int mostUsed(const std::vector<project::Object>& objects) {
  std::map<int, int> n;
  for (const auto& o : objects) n[o.Filament]++;
  int best = 1, count = 0;
  // The map is walked from the lowest number up and only a strictly greater count wins, which is
  // what settles ties: filaments 3, 2, 3, 2 give 2.
  for (auto [f, c] : n) {
    if (c > count) best = f, count = c;
  }
  return best;
}

// Supports wanted only where marked count as off for the bed as a whole. item() turns them on
// again for the objects that have marks.
v1::Supports bedSupports(const project::Supports& s) {
  if (!s.On || s.Manual) return v1::SUPPORTS_OFF;
  return s.Tree ? v1::SUPPORTS_TREE : v1::SUPPORTS_NORMAL;
}

// The STL is built whole in memory because part() needs its hash and size as well as its bytes.
std::string stlOf(const mesh::Mesh& m) {
  std::string out;
  (void)mesh::WriteBinary(m, [&](std::string_view b) {
    out.append(b);
    return base::ok();
  });
  return out;
}

// Either both are set or neither is. settings() relies on this: it checks model and then reads
// machine.
struct Model {
  std::optional<v1::PrinterModel> model;
  std::optional<v1::MachinePreset> machine;
};

// Carries out one import. made_ and given_ last across its plates, so a part that appears on
// several plates is uploaded once and file names stay distinct over the whole project. The server
// is held by reference and must outlive the object.
class Importer {
 public:
  Importer(Server& s, const base::Context& ctx, std::string base, project::Imported im, const CallTask& task)
      : s_(s), ctx_(ctx), base_(std::move(base)), im_(std::move(im)), task_(task) {}

  base::Result<v1::ImportProjectResponse> run(const std::string& folderId);

 private:
  Model modelOfProject();
  base::Result<v1::Bed> bed(const project::Plate& plate, const Model& m, const std::string& title,
                            const std::string& folderId);
  std::pair<v1::SliceSettings, v1::Target> settings(const project::Plate& plate, const Model& m, project::Note& note);
  base::Result<store::NewBedItem> item(v1::Supports bedSup, int bedFilament, project::Note& note,
                                       const project::Object& o);
  base::Status volumes(store::NewBedItem& it, project::Note& note, const project::Object& o);
  base::Result<std::pair<std::string, std::string>> part(const project::Object& o);

  Server& s_;
  base::Context ctx_;
  std::string base_, title_;
  project::Imported im_;
  CallTask task_;
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> made_;  // (file, sha) → (entry, revision)
  std::map<std::string, std::string> given_;  // file name → sha
};

// Looks first for the project's exact printer preset in any model, and only then for a 0.4 mm
// machine of the named printer model. An empty result is no error: the bed is then made without
// presets.
Model Importer::modelOfProject() {
  std::optional<v1::PresetCatalog> cat;
  {
    // The lock covers just the copying of the catalogue; the search below runs on the copy without
    // holding up the server.
    std::lock_guard<std::mutex> g(s_.mu());
    cat = s_.slices().presets;
  }
  if (!cat) return {};
  for (const auto& m : cat->models()) {
    for (const auto& mp : m.machines()) {
      if (!im_.PrinterPreset.empty() && mp.name() == im_.PrinterPreset) return {m, mp};
    }
  }
  if (im_.PrinterModel.empty()) return {};
  for (const auto& m : cat->models()) {
    for (const auto& mp : m.machines()) {
      // A machine that states no nozzle counts as 0.4 mm. The comparison allows 0.01 because the
      // sizes are floating point.
      double nozzle = mp.nozzle() == 0 ? 0.4 : mp.nozzle();
      if (std::abs(nozzle - 0.4) > 0.01) continue;
      // The added space makes the model name end there: without it "P1" would also match "P1S 0.4
      // nozzle".
      if (mp.name().starts_with(im_.PrinterModel + " ")) return {m, mp};
      break;  // only the first 0.4 mm machine of a model counts
    }
  }
  return {};
}

// Plates become beds one after another, and the first failure takes back the beds already made and
// then the folder. title_ has to be set before any bed is made, as part() builds upload paths from
// it.
base::Result<v1::ImportProjectResponse> Importer::run(const std::string& folderId) {
  title_ = names::Bare(base_);
  std::string into = folderId;
  std::optional<v1::Folder> made;
  // A single plate goes straight into the folder the caller chose; several get a new folder inside
  // it, named after the project.
  if (im_.Plates.size() > 1) {
    auto f = s_.st().CreateFolder(ctx_, title_, folderId);
    if (!f) return base::fail(connectErr(f.error()));
    made = *f;
    into = f->id();
    s_.publishChange(v1::TOPIC_BEDS, f->id());
  }
  auto model = modelOfProject();
  v1::ImportProjectResponse res;
  std::vector<std::string> beds;
  int64_t done = 0;
  for (const auto& plate : im_.Plates) {
    auto b = bed(plate, model, title_, into);
    if (!b) {
      // Undo what this run made; the library parts and blobs stay.
      for (const auto& id : beds) {
        // A change is announced only for a bed that was really deleted.
        if (s_.st().DeleteBed(ctx_, id)) bedsChanged(s_, id);
      }
      if (made && s_.st().DeleteFolder(ctx_, made->id())) s_.publishChange(v1::TOPIC_BEDS);
      return base::fail(b.error());
    }
    // The id is noted before the bed is moved into the response, so that a later plate's failure
    // can still undo this one.
    beds.push_back(b->id());
    *res.add_beds() = std::move(*b);
    // Progress counts whole plates: with three, it goes 1, 2, 3 of 3, after the 0 of 3 that
    // importProject() reported.
    s_.tasks().moved(task_, ++done, static_cast<int64_t>(im_.Plates.size()));
  }
  if (made) *res.mutable_folder() = *made;
  return res;
}

// Fills the bed-wide settings and, alongside, writes in the note what became of each. The target
// is any printer even when the project's own model is known; the model only serves to check which
// presets exist.
std::pair<v1::SliceSettings, v1::Target> Importer::settings(const project::Plate& plate, const Model& m,
                                                            project::Note& note) {
  v1::SliceSettings st;
  v1::Target target;
  target.set_any(true);
  st.set_infill_percent(im_.Infill);
  st.set_walls(im_.Walls);
  // Brim has three states: on, off and not said. When it is not said the setting stays unset and
  // the note is silent.
  if (im_.Brim) st.set_brim(*im_.Brim);
  if (m.model) {
    st.set_nozzle(m.machine->nozzle());
    note.kept("made for the " + m.model->model() + "; prints on any printer");
    if (!im_.Process.empty()) {
      // The match is on the full preset name, suffix included; the suffix is cut only for the
      // stored setting.
      bool has = std::any_of(m.model->processes().begin(), m.model->processes().end(),
                             [&](const v1::ProcessPreset& p) { return p.name() == im_.Process; });
      if (has) {
        st.set_process(withoutBBL(im_.Process));
        note.kept("process " + st.process());
      } else {
        note.notKept("process " + im_.Process + ", which the slicer does not have: the printer's usual");
      }
    }
    const auto& types = m.model->plate_types();
    // A plate type is passed on only if the model lists it.
    if (std::find(types.begin(), types.end(), im_.BedType) != types.end()) st.set_plate_type(im_.BedType);
  } else if (!im_.PrinterModel.empty()) {
    note.kept("made for the " + im_.PrinterModel + ", a printer tarvo has no presets for; prints on any printer");
  }
  st.set_supports(bedSupports(im_.Supports));
  note.kept("supports " + supportsWord(st.supports()));
  if (im_.Infill > 0) note.kept(fmt::format("infill {}%", im_.Infill));
  if (im_.Walls > 0) note.kept(fmt::format("{} walls", im_.Walls));
  if (im_.Brim) note.kept(*im_.Brim ? "brim on" : "brim off");
  if (!im_.Changed.empty()) {
    std::vector<std::string> keys;
    // Changed is a sorted map, so the note names the keys in alphabetical order.
    for (const auto& [k, v] : im_.Changed) {
      (*st.mutable_overrides())[k] = v;
      keys.push_back(k);
    }
    note.kept(fmt::format("settings changed from the preset: {}", fmt::join(keys, ", ")));
  }
  int f = mostUsed(plate.Objects);
  // Filament numbers start at 1, hence the index f - 1: with three filaments, 3 reads the last and
  // 4 is skipped. A project that lists no filaments, as from readModel(), skips the whole block.
  if (f >= 1 && f <= static_cast<int>(im_.Filaments.size())) {
    const auto& fil = im_.Filaments[static_cast<size_t>(f - 1)];
    // Without a known model no preset can match, so a named filament is noted as not kept. Its
    // color is carried over either way.
    bool has = m.model && std::any_of(m.model->filaments().begin(), m.model->filaments().end(),
                                      [&](const v1::FilamentPreset& p) { return p.name() == fil.Preset; });
    if (has) {
      st.set_filament(withoutBBL(fil.Preset));
      note.kept("filament " + st.filament());
    } else if (!fil.Preset.empty()) {
      note.notKept("filament " + fil.Preset + ", which the slicer does not have: the printer's usual");
    }
    st.set_color(fil.Color);
    if (!fil.Color.empty()) note.kept("color " + fil.Color);
  }
  return {st, target};
}

// Makes one plate into a stored bed. The items are prepared first, so a part that fails leaves no
// bed behind for this plate.
base::Result<v1::Bed> Importer::bed(const project::Plate& plate, const Model& m, const std::string& title,
                                    const std::string& folderId) {
  constexpr size_t kMostObjects = 200;
  // 200 objects pass and 201 are refused, before any part is kept.
  if (plate.Objects.size() > kMostObjects) {
    return base::fail(invalid(fmt::format("plate {} holds {} objects, and a bed holds at most {}", plate.Number,
                                          plate.Objects.size(), kMostObjects)));
  }
  bool several = im_.Plates.size() > 1;
  project::Note note(several ? fmt::format("Imported from {}, plate {}", base_, plate.Number)
                             : fmt::format("Imported from {}", base_));
  auto [st, target] = settings(plate, m, note);
  v1::Supports sup = bedSupports(im_.Supports);
  int filament = mostUsed(plate.Objects);
  store::NewBed nb;
  for (const auto& o : plate.Objects) nb.Items.push_back(TARVO_TRY(item(sup, filament, note, o)));
  // A lone plate takes the project's title even if it has a name. Among several, each uses its own
  // name, or "Plate 3" and the like when it has none.
  nb.Name = !several ? title : !plate.Name.empty() ? plate.Name : fmt::format("Plate {}", plate.Number);
  // These belong to the project as a whole, so each of its beds repeats them.
  for (const auto& u : im_.Unkept) note.notKept(u);
  // The text must be taken last: settings(), every item() and the loop above all add to the note.
  nb.Note = note.text();
  nb.Settings = st;
  nb.Target = target;
  nb.FolderID = folderId;
  auto id = s_.st().CreateBed(ctx_, nb);
  if (!id) return base::fail(connectErr(id.error()));
  // The record is an extra: if the group is not found or recording fails, the import still goes
  // on.
  if (auto g = s_.st().GroupOf(ctx_, *id)) (void)record(s_, ctx_, *g, 0, "imported");
  bedsChanged(s_, *id);
  auto b = s_.st().Bed(ctx_, *id);
  if (!b) return base::fail(connectErr(b.error()));
  return b;
}

// Stores on the item what sets the object apart from its bed, and leaves a field unset where it
// would only repeat the bed's value or a default.
base::Result<store::NewBedItem> Importer::item(v1::Supports bedSup, int bedFilament, project::Note& note,
                                               const project::Object& o) {
  store::NewBedItem it;
  auto [entry, revision] = TARVO_TRY(part(o));
  it.EntryID = entry;
  it.RevisionID = revision;
  it.Engrave = true;
  if (!(o.Rotation == mesh::Quat{})) {
    v1::Rotation r;
    r.set_x(o.Rotation.X);
    r.set_y(o.Rotation.Y);
    r.set_z(o.Rotation.Z);
    r.set_w(o.Rotation.W);
    it.Rotation = r;
  }
  if (o.Placed) {
    v1::Placement p;
    p.set_x(o.X);
    p.set_y(o.Y);
    p.set_yaw_degrees(o.Yaw);
    it.Placement = p;
  }
  // An object's own supports replace the project's entirely; the two are not merged.
  const auto& sup = o.OwnSupports ? *o.OwnSupports : im_.Supports;
  bool enforcer = std::any_of(o.Volumes.begin(), o.Volumes.end(),
                              [](const project::Shape& v) { return v.Kind == "support_enforcer"; });
  // Manual supports need something that marks a place, an enforcer volume or painted triangles.
  // Blocked triangles alone do not count, and with no marks the object gets no supports.
  bool onlyMarked = sup.On && sup.Manual && (enforcer || !o.Painted.empty());
  v1::Supports own = !sup.On || (sup.Manual && !onlyMarked) ? v1::SUPPORTS_OFF
                     : sup.Tree                              ? v1::SUPPORTS_TREE
                                                             : v1::SUPPORTS_NORMAL;
  // Say the project has manual tree supports. The bed is then off, an object with an enforcer gets
  // tree with only-marked set, and one without marks comes out off, equal to the bed, and stores
  // nothing.
  if (own != bedSup) {
    it.Supports = own;
    note.kept("supports " + supportsWord(own), o.Name);
  }
  it.SupportsOnlyMarked = onlyMarked;
  if (!o.Painted.empty() || !o.Blocked.empty()) {
    v1::SupportPaint paint;
    for (int t : o.Painted) paint.add_triangles(t);
    for (int t : o.Blocked) paint.add_blocked(t);
    it.SupportPaint = paint;
    if (!o.Painted.empty()) note.kept("supports painted by hand", o.Name);
    if (!o.Blocked.empty()) note.kept("supports kept off by hand", o.Name);
  }
  TARVO_TRY(volumes(it, note, o));
  for (const auto& [k, v] : o.Overrides) {
    it.Overrides[k] = v;
    note.kept(k + " " + v, o.Name);
  }
  auto n = static_cast<int>(im_.Filaments.size());
  // Both numbers are checked because both become indexes below; if either is out of range, color
  // and material are not compared.
  if (o.Filament >= 1 && o.Filament <= n && bedFilament >= 1 && bedFilament <= n) {
    const auto& mine = im_.Filaments[static_cast<size_t>(o.Filament - 1)];
    const auto& bed = im_.Filaments[static_cast<size_t>(bedFilament - 1)];
    // Case is ignored, so "#ff0000" on a "#FF0000" bed is no difference. A color that does differ
    // is stored in upper case.
    if (!mine.Color.empty() && base::toLower(mine.Color) != base::toLower(bed.Color)) {
      it.Color = base::toUpper(mine.Color);
      note.kept("color " + it.Color, o.Name);
    }
    // A different material cannot be carried over, so it changes nothing on the item and is only
    // told in the note.
    if (!mine.Material.empty() && !bed.Material.empty() && mine.Material != bed.Material) {
      note.notKept(fmt::format("{} filament, printed in {} as a bed prints in one material", mine.Material, bed.Material),
                   o.Name);
    }
  }
  for (const auto& u : o.Unkept) note.notKept(u, o.Name);
  return it;
}

// Keeps each volume's mesh as an STL of its own and refers to it from the item by hash. Ids are
// "1", "2" and so on in the object's order. The first mesh that cannot be kept ends the item, and
// with it the import.
base::Status Importer::volumes(store::NewBedItem& it, project::Note& note, const project::Object& o) {
  std::map<v1::VolumeKind, int> counts;
  std::vector<std::string> settingTexts;
  int i = 0;
  for (const auto& v : o.Volumes) {
    const auto* noun = nounOf(v.Kind);
    std::string name = dashed(std::string(base::trim(v.Name)));
    // A volume without a name is called after its kind, such as "a modifier", or "a shape" when
    // the kind is unknown.
    if (name.empty()) name = noun ? std::string(noun->one) : "a shape";
    auto sha = s_.library().keep(ctx_, stlOf(v.Mesh), "part", name + ".stl");
    if (!sha) return base::fail(base::wrap(sha.error(), "keep {} of {}", name, o.Name));
    v1::ItemVolume iv;
    iv.set_id(std::to_string(++i));
    iv.set_kind(noun ? noun->kind : v1::VOLUME_KIND_UNSPECIFIED);
    iv.set_name(name);
    iv.set_mesh_sha256(*sha);
    for (const auto& [k, val] : v.Settings) {
      (*iv.mutable_settings())[k] = val;
      // The settings of all volumes are gathered into one entry for the object, without saying
      // which volume each came from.
      settingTexts.push_back(k + " " + val);
    }
    it.Volumes.push_back(std::move(iv));
    if (noun) counts[noun->kind]++;
  }
  for (const auto& n : kNouns) {
    // One modifier is noted as "a modifier", three as "3 modifiers", and a kind that did not occur
    // is passed over.
    int c = counts[n.kind];
    if (c == 1) note.kept(std::string(n.one), o.Name);
    if (c > 1) note.kept(fmt::format("{} {}", c, n.several), o.Name);
  }
  if (!settingTexts.empty()) note.kept(fmt::format("modifier settings {}", fmt::join(settingTexts, ", ")), o.Name);
  return base::ok();
}

// Returns the ids of the library entry and revision for an object's mesh, making them the first
// time and reusing them after that.
base::Result<std::pair<std::string, std::string>> Importer::part(const project::Object& o) {
  std::string stl = stlOf(o.Mesh);
  std::string sha = base::sha256Hex(stl);
  std::string stem = dashed(names::Bare(base::trim(o.Name)));
  std::string file = stem + ".stl";
  // Different meshes with the same name get numbered files: "Clip.stl", "Clip 2.stl", "Clip
  // 3.stl". The loop also stops at a name already given to this very mesh, which is how a repeated
  // object finds its first upload. Asking contains() first keeps the subscript from adding an
  // empty entry.
  for (int n = 2; given_.contains(file) && given_[file] != sha; ++n) file = fmt::format("{} {}.stl", stem, n);
  // The key needs both file and hash: the same mesh under another name is uploaded as a part of
  // its own.
  if (auto it = made_.find({file, sha}); it != made_.end()) return it->second;
  given_[file] = sha;
  // The bytes are kept before the upload is added, since the upload refers to them only by hash.
  auto kept = s_.library().keep(ctx_, stl, "part", file);
  if (!kept) return base::fail(base::wrap(kept.error(), "keep {}", file));
  v1::AddUploadRequest up;
  up.set_name(file);
  up.set_sha256(sha);
  up.set_size(static_cast<int64_t>(stl.size()));
  up.set_device("Projects");
  up.set_path(title_ + "/" + file);
  auto add = TARVO_TRY(s_.library().addUpload(ctx_, up));
  std::pair<std::string, std::string> ref{add.Entry.id(), add.Revision.id()};
  made_[{file, sha}] = ref;
  return ref;
}

}  // namespace

// The request and file name are checked before the task begins, so a refused call never shows up
// as a task. Once begun, the task is ended on success and failure alike before the result goes
// back.
base::Result<connect::Response<v1::ImportProjectResponse>> bedService::ImportProject(
    const base::Context& ctx, const connect::Request<v1::ImportProjectRequest>& req) {
  const auto& m = req.msg;
  if (!m.has_file() || !isSha256(m.file().sha256())) {
    return base::fail(invalid("say which file: its name, sha256 and size, its bytes uploaded first"));
  }
  std::string base = baseName(m.file().name());
  std::string lower = base::toLower(base);
  // A sliced file also ends in ".3mf" and needs its own check. Comparing in lower case lets
  // "Cube.3MF" through.
  if (!lower.ends_with(".3mf") || lower.ends_with(".gcode.3mf")) {
    return base::fail(invalid(base +
                              " is not a project: a Bambu Studio project is a .3mf (a sliced .gcode.3mf is printed, "
                              "not made into beds)"));
  }
  auto task = s->tasks().begin(v1::TASK_KIND_IMPORT_PROJECT, base);
  auto res = s->library().importProject(ctx, m, base, task);
  s->tasks().end(task, res ? std::nullopt : std::optional<base::Error>(res.error()));
  if (!res) return base::fail(res.error());
  return connect::Response<v1::ImportProjectResponse>(std::move(*res));
}

// Checks what is cheap first, the folder and then the blob's record, before reading the project
// into memory. The record also gives the size to reserve from the reading budget.
base::Result<v1::ImportProjectResponse> Library::importProject(const base::Context& ctx,
                                                               const v1::ImportProjectRequest& m,
                                                               const std::string& base, const CallTask& task) {
  if (!m.folder_id().empty()) {
    if (auto f = s.st().Folder(ctx, m.folder_id()); !f) return base::fail(connectErr(f.error()));
  }
  auto row = s.st().GetBlob(ctx, m.file().sha256());
  if (!row) {
    // Bytes that were never uploaded are something the caller can put right, so they get an answer
    // of their own; other store errors pass through connectErr().
    if (base::is(row.error(), store::ErrNotFound)) {
      return base::fail(base::Error(base::Code::FailedPrecondition, "upload the file's bytes first"));
    }
    return base::fail(connectErr(row.error()));
  }
  // A project is outside input: its bytes come out of the reading budget.
  auto share = TARVO_TRY(reading.reserve(ctx, row->Size, std::chrono::seconds(30)));
  auto bytes = s.readBlob(ctx, m.file().sha256());
  if (!bytes) return base::fail(base::wrap(bytes.error(), "read the project"));
  // A reader plugged into the library takes precedence; readModel() is the fallback.
  auto im = (readProject ? readProject : project::readModel)(*bytes);
  // Whatever the reader reports is answered as an invalid argument, with the file's name in front.
  if (!im) return base::fail(invalid(fmt::format("{}: {}", base, im.error().text())));
  bytes->clear();
  // clear() by itself keeps the string's capacity, so the memory is asked back here, before the
  // share returns to the budget. The parsed project owns its data and no longer needs the bytes.
  bytes->shrink_to_fit();
  share.reset();
  // The number of plates is known only once the project is read, so the total is first reported
  // here.
  s.tasks().moved(task, 0, static_cast<int64_t>(im->Plates.size()));
  Importer run(s, ctx, base, std::move(*im), task);
  return run.run(m.folder_id());
}

}  // namespace tarvo::server
