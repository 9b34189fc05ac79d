// Bambu Studio projects made into beds: one bed per plate, in a folder of their
// own when there are several, every object a library part and an item, and a note
// on each bed of what was kept of the project and what was not. Every plate's
// settings are resolved before anything is made, so a project refused for its
// settings or its size keeps nothing; a plate that fails later undoes the beds and
// the folder the run made.
#include "internal/server/beds/import.h"
#include "internal/base/codes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/names/names.h"
#include "internal/server/beds/beds.h"
#include "internal/server/bedservice.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/library/library.h"
#include "internal/server/room/room.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/server/storage/storage.h"
#include "internal/server/taskbook.h"
#include "internal/slicer/imported.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/zipview/zipview.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

namespace project {

namespace {
// Keeps the order in which texts were first added; a repeat is dropped.
void addOnce(std::vector<std::string>& v, const std::string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}
}  // namespace

// Without an object the text is about the whole plate. With one, objects are gathered under the
// same text, so "supports off" for A and for B becomes one phrase, "supports off (A, B)".
void Note::kept(const std::string& text, const std::string& object) {
  if (object.empty()) return addOnce(kept_, text);
  addOnce(keptOn_[text], object);
}

void Note::notKept(const std::string& text, const std::string& object) {
  if (object.empty()) return addOnce(notKept_, text);
  addOnce(notKeptOn_[text], object);
}

// Names up to three objects in full; five become "text (a, b, c and 2 more)".
std::string onThem(const std::string& text, const std::vector<std::string>& objects) {
  std::vector<std::string> titles;
  for (const auto& o : objects) titles.push_back(names::Short(o));
  if (titles.size() < 4) return fmt::format("{} ({})", text, fmt::join(titles, ", "));
  return fmt::format("{} ({} and {} more)", text, fmt::join(titles.begin(), titles.begin() + 3, ", "),
                     titles.size() - 3);
}

// Phrases about the plate come first in the order added, then those about objects. A list with
// nothing in it gets no line.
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
  // The second list is cut to twelve: with 15 phrases the first 12 stay and "3 more" closes it.
  // The rest is counted before the cut, as the size is gone afterwards.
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

using base::invalid;

// Bounds of a project from a person, checked before it is read, and what reading it
// holds: at first its bytes and about twice its unpacked text in meshes of its parts;
// once the build's triangles are counted, each of them twice (the build's items and
// the objects made of them) with room for the STL kept of each object.
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kProjectMost = 128 * kMiB;    // as stored
constexpr uint64_t kUnpackedMost = 128 * kMiB;  // all its files unpacked
constexpr int64_t kHeldPerUnpacked = 2;
constexpr int64_t kMostTriangles = 3'000'000;
// At the most triangles allowed this comes to 3,000,000 * 200 = 600,000,000 bytes of the reading
// budget.
constexpr int64_t kHeldPerTriangle = 200;
// Given to each reservation of an import separately: for the stored bytes, for the unpacked text
// and for the triangles.
constexpr auto kBudgetWait = std::chrono::seconds(30);
// Counted per plate, not over the whole project.
constexpr size_t kMostObjects = 200;

// The bytes a project unpacks to. Each file is read through once as a stream that
// stops at the size it declares, so the reader that follows can hold no more than
// was reserved for it.
base::Result<int64_t> unpackedSize(const base::Context& ctx, std::string_view bytes, const std::string& base) {
  auto z = zipview::Zip::open(bytes);
  if (!z) return base::fail(invalid(fmt::format("{}: not a 3MF file: {}", base, z.error().text())));
  uint64_t total = 0;
  for (const auto& m : z->members()) {
    total += m.size;
    // The file's own size is tested beside the sum because a huge declared size could make the
    // unsigned sum wrap round to a small number.
    if (m.size > kUnpackedMost || total > kUnpackedMost) {
      return base::fail(invalid(fmt::format("{} is too big to import: tarvo imports projects of at most {} MiB unpacked",
                                            base, kUnpackedMost / static_cast<uint64_t>(kMiB))));
    }
  }
  for (size_t i = 0; i < z->members().size(); ++i) {
    // Asked before each file, so a cancelled call stops between files.
    TARVO_TRY(ctx.err());
    const auto& m = z->members()[i];
    auto st = z->read(i, m.size, [](std::string_view) { return base::ok(); });
    if (!st) {
      // A file that runs past its declared size gets words of its own, since the sum above, and so
      // the reservation made from it, rests on those sizes.
      if (base::as<zipview::TooLarge>(st.error())) {
        return base::fail(invalid(fmt::format("{}: {} holds more than the project says", base, m.name)));
      }
      return base::fail(invalid(fmt::format("{}: {} cannot be read: {}", base, m.name, st.error().text())));
    }
  }
  // Cannot overflow: the loop above refused anything over 128 MiB.
  return static_cast<int64_t>(total);
}

std::string supportsWord(v1::Supports s) {
  return s == v1::SUPPORTS_TREE ? "tree" : s == v1::SUPPORTS_NORMAL ? "normal" : "off";
}

// Turns "lid/left" into "lid-left", so an object's name cannot add a level to the path part()
// builds.
std::string dashed(std::string s) {
  std::replace(s.begin(), s.end(), '/', '-');
  std::replace(s.begin(), s.end(), '\\', '-');
  return s;
}

// Ties a subtype as the project writes it to the kind stored and to its words in a note. volumes()
// uses the table both to look up a kind and to count them, so a new kind needs just a row.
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
// Null for a subtype the table lacks; volumes() then keeps the shape with an unspecified kind.
const Noun* nounOf(std::string_view subtype) {
  for (const auto& n : kNouns) {
    if (n.subtype == subtype) return &n;
  }
  return nullptr;
}

// The filament number most objects use; ties to the lowest, 1 when none.
int mostUsed(const std::vector<slicer::ImportedObject>& objects) {
  std::map<int, int> n;
  for (const auto& o : objects) n[o.Filament]++;
  int best = 1, count = 0;
  for (auto [f, c] : n) {
    // The map runs from the lowest number up and a tie does not replace the best, so objects on 1,
    // 2, 2, 3, 3 give 2.
    if (c > count) best = f, count = c;
  }
  return best;
}

// Painted supports are off for the bed as a whole; item() turns them on again for the objects that
// have paint or an enforcer.
v1::Supports bedSupports(const slicer::ImportedSupports& s) {
  if (!s.On || s.Painted) return v1::SUPPORTS_OFF;
  return s.Tree ? v1::SUPPORTS_TREE : v1::SUPPORTS_NORMAL;
}

std::string stlOf(const mesh::Mesh& m) {
  std::string out;
  // The writer never fails.
  (void)mesh::WriteBinary(m, [&](std::string_view b) {
    out.append(b);
    return base::ok();
  });
  return out;
}

// modelOfProject fills both or neither, so code that has tested model may read machine.
struct Model {
  std::optional<v1::PrinterModel> model;
  std::optional<v1::MachinePreset> machine;
};

// One plate's bed before anything of it is made: its note so far and its settings
// as resolved.
struct Planned {
  // Borrowed from the Imported project, which has to outlive the plan.
  const slicer::ImportedPlate* plate;
  // Started in plan() and added to while the items are made; its text is taken once, when the bed
  // is ready.
  project::Note note;
  Resolved resolved;
  // What the bed was given before resolving; item() stores an object's supports when they differ
  // from this.
  v1::Supports supports;
  // Counted from 1, as the project numbers its filaments.
  int filament;
};

// Makes the beds of one project; an instance serves one run. It keeps references to the beds,
// their uses and the read project, so these must outlive it, while the context and the task are
// its own copies. run() plans each plate first and then makes the beds one by one, with part()
// remembering library parts across plates.
class Importer {
 public:
  Importer(Beds& beds, const Beds::Uses& uses, const base::Context& ctx, std::string base, const slicer::Imported& im,
           const CallTask& task)
      : beds_(beds), u_(uses), ctx_(ctx), base_(std::move(base)), im_(im), task_(task) {}

  base::Result<v1::ImportProjectResponse> run(const std::string& folderId);

 private:
  Model modelOfProject();
  base::Result<Planned> plan(const slicer::ImportedPlate& plate, const Model& m);
  base::Result<v1::Bed> bed(Planned& p, const std::string& folderId);
  std::pair<v1::SliceSettings, v1::Target> settings(const slicer::ImportedPlate& plate, const Model& m,
                                                    project::Note& note);
  base::Result<store::NewBedItem> item(v1::Supports bedSup, int bedFilament, const std::string& bedPreset,
                                       project::Note& note, const slicer::ImportedObject& o);
  base::Status volumes(store::NewBedItem& it, project::Note& note, const slicer::ImportedObject& o);
  base::Result<std::pair<std::string, std::string>> part(const slicer::ImportedObject& o);

  Beds& beds_;
  const Beds::Uses& u_;
  base::Context ctx_;
  std::string base_, title_;
  const slicer::Imported& im_;
  CallTask task_;
  // Lets an object that comes again with the same name and shape, on this plate or another, use
  // the part already added.
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> made_;  // (file, sha) → (entry, revision)
  // Tells part() whether a file name is already taken by another shape.
  std::map<std::string, std::string> given_;  // file name → sha
};

// Looks for the project's exact machine name first, then for its printer model with a 0.4 mm
// nozzle. An empty result is no error: the import goes on without the printer's presets.
Model Importer::modelOfProject() {
  std::optional<v1::PresetCatalog> cat;
  {
    // Held while the catalog is copied out; the search runs on the copy.
    base::MutexLock g(u_.lock.mu());
    cat = u_.bedSettings.presetsLocked();
  }
  if (!cat) return {};
  for (const auto& m : cat->models()) {
    for (const auto& mp : m.machines()) {
      if (!im_.Machine.empty() && mp.name() == im_.Machine) return {m, mp};
    }
  }
  if (im_.Model.empty()) return {};
  for (const auto& m : cat->models()) {
    for (const auto& mp : m.machines()) {
      // A nozzle of 0 counts as 0.4, so such a machine passes the test below, while 0.2 and 0.6
      // are skipped.
      double nozzle = mp.nozzle() == 0 ? 0.4 : mp.nozzle();
      if (std::abs(nozzle - 0.4) >= 0.01) continue;
      // The added space keeps a model "X1" from matching a machine called "X1C 0.4 nozzle".
      if (mp.name().starts_with(im_.Model + " ")) return {m, mp};
      break;  // only the first 0.4 mm machine of a model counts
    }
  }
  return {};
}

base::Result<v1::ImportProjectResponse> Importer::run(const std::string& folderId) {
  // Set before the beds are made, since the folder, a single bed's name and the paths of the parts
  // are taken from it.
  title_ = names::Bare(base_);
  // Everything that can refuse the project is asked before anything is made.
  for (const auto& plate : im_.Plates) {
    if (plate.Objects.size() > kMostObjects) {
      return base::fail(invalid(fmt::format("plate {} holds {} objects, and a bed holds at most {}", plate.Number,
                                            plate.Objects.size(), kMostObjects)));
    }
  }
  auto model = modelOfProject();
  std::vector<Planned> plans;
  for (const auto& plate : im_.Plates) plans.push_back(TARVO_TRY(plan(plate, model)));

  // One plate goes straight into the folder asked for; three plates go into a new folder made
  // inside it.
  std::string into = folderId;
  // Set just when this run made a folder, so that undoing never deletes the one the caller named.
  std::optional<v1::Folder> made;
  if (im_.Plates.size() > 1) {
    auto f = u_.folders.CreateFolder(ctx_, title_, folderId);
    if (!f) return base::fail(connectErr(f.error()));
    made = *f;
    into = f->id();
    u_.events.publishChange(v1::TOPIC_BEDS, f->id());
  }
  v1::ImportProjectResponse res;
  std::vector<std::string> beds;
  int64_t done = 0;
  for (auto& p : plans) {
    auto b = bed(p, into);
    if (!b) {
      // Undo what this run made; the library parts and blobs stay.
      for (const auto& id : beds) {
        // Each deletion is announced if it worked; a failed one does not stop the rest, and the
        // caller still gets the error that began the undoing.
        if (u_.bedRows.DeleteBed(ctx_, id)) u_.events.bedsChanged(id);
      }
      if (made && u_.folders.DeleteFolder(ctx_, made->id())) u_.events.publishChange(v1::TOPIC_BEDS);
      return base::fail(b.error());
    }
    // The id is taken before the bed is moved into the answer.
    beds.push_back(b->id());
    *res.add_beds() = std::move(*b);
    u_.taskBook.moved(task_, ++done, static_cast<int64_t>(im_.Plates.size()));
  }
  if (made) *res.mutable_folder() = *made;
  return res;
}

base::Result<Planned> Importer::plan(const slicer::ImportedPlate& plate, const Model& m) {
  bool several = im_.Plates.size() > 1;
  Planned p{&plate,
            project::Note(several ? fmt::format("Imported from {}, plate {}", base_, plate.Number)
                                  : fmt::format("Imported from {}", base_)),
            {},
            bedSupports(im_.Supports),
            mostUsed(plate.Objects)};
  // Also writes to the note what the settings took over and what they left out.
  auto [st, target] = settings(plate, m, p.note);
  // Settings that cannot be resolved refuse the whole project here, before run() has made a folder
  // or a bed.
  p.resolved = TARVO_TRY(u_.bedSettings.settingsFor(&target, &st));
  return p;
}

// Gathers what a plate asks for from the project. The presets of the printer it was made for
// decide which process, filament and plate type names can be taken over; the target stays any
// printer.
std::pair<v1::SliceSettings, v1::Target> Importer::settings(const slicer::ImportedPlate& plate, const Model& m,
                                                            project::Note& note) {
  v1::SliceSettings st;
  v1::Target target;
  target.set_any(true);
  st.set_infill_percent(im_.Infill);
  st.set_walls(im_.Walls);
  // Unset and off differ: without a value the bed gets none, while false is set and noted as "brim
  // off".
  if (im_.Brim) st.set_brim(*im_.Brim);
  if (m.model) {
    st.set_nozzle(m.machine->nozzle());
    note.kept("made for the " + m.model->model() + "; prints on any printer");
    if (!im_.Process.empty()) {
      // The full preset name is compared, and tailless is applied afterwards for the bed's
      // settings.
      bool has = std::any_of(m.model->processes().begin(), m.model->processes().end(),
                             [&](const v1::ProcessPreset& p) { return p.name() == im_.Process; });
      if (has) {
        st.set_process(tailless(im_.Process));
        note.kept("process " + st.process());
      } else {
        note.notKept("process " + im_.Process + ", which the slicer does not have: the printer's usual");
      }
    }
    const auto& types = m.model->plate_types();
    if (std::find(types.begin(), types.end(), im_.PlateType) != types.end()) st.set_plate_type(im_.PlateType);
  } else if (!im_.Model.empty()) {
    note.kept("made for the " + im_.Model + ", a printer tarvo has no presets for; prints on any printer");
  }
  st.set_supports(bedSupports(im_.Supports));
  note.kept("supports " + supportsWord(st.supports()));
  // Zero is passed on in the settings but not mentioned in the note.
  if (im_.Infill > 0) note.kept(fmt::format("infill {}%", im_.Infill));
  if (im_.Walls > 0) note.kept(fmt::format("{} walls", im_.Walls));
  if (im_.Brim) note.kept(*im_.Brim ? "brim on" : "brim off");
  if (!im_.Overrides.empty()) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : im_.Overrides) {
      (*st.mutable_overrides())[k] = v;
      keys.push_back(k);
    }
    note.kept(fmt::format("settings changed from the preset: {}", fmt::join(keys, ", ")));
  }
  int f = mostUsed(plate.Objects);
  // Filaments are numbered from 1, so 1 reads index 0. A number outside the list leaves filament
  // and color unset.
  if (f >= 1 && f <= static_cast<int>(im_.Filaments.size())) {
    const auto& fil = im_.Filaments[static_cast<size_t>(f - 1)];
    bool has = m.model && std::any_of(m.model->filaments().begin(), m.model->filaments().end(),
                                      [&](const v1::FilamentPreset& p) { return p.name() == fil.Preset; });
    if (has) {
      st.set_filament(tailless(fil.Preset));
      note.kept("filament " + st.filament());
    } else if (!fil.Preset.empty()) {
      note.notKept("filament " + fil.Preset + ", which the slicer does not have: the printer's usual");
    }
    // The color is taken even when the preset was not, so an unknown filament still gives the bed
    // its color.
    st.set_color(fil.Color);
    if (!fil.Color.empty()) note.kept("color " + fil.Color);
  }
  return {st, target};
}

// Makes the items first, since item() adds to the note and needs the bed's supports, filament
// number and preset to tell what differs.
base::Result<v1::Bed> Importer::bed(Planned& p, const std::string& folderId) {
  const auto& plate = *p.plate;
  const auto& rs = p.resolved.settings;
  // From the resolved settings, not the project, so that object colors are checked against the
  // filament the bed really got; empty when it takes any.
  const std::string preset = rs.any_filament() ? std::string() : rs.filament();
  store::NewBed nb;
  for (const auto& o : plate.Objects) nb.Items.push_back(TARVO_TRY(item(p.supports, p.filament, preset, p.note, o)));
  bool several = im_.Plates.size() > 1;
  // A single plate is named after the project. Among several, a plate without a name becomes
  // "Plate 2" by its number.
  nb.Name = !several ? title_ : !plate.Name.empty() ? plate.Name : fmt::format("Plate {}", plate.Number);
  for (const auto& u : im_.Unkept) p.note.notKept(u);
  // The note is closed here; anything added later would not reach the bed.
  nb.Note = p.note.text();
  nb.Settings = p.resolved.settings;
  nb.Target = p.resolved.target;
  nb.FolderID = folderId;
  auto id = u_.bedRows.CreateBed(ctx_, nb);
  if (!id) return base::fail(connectErr(id.error()));
  // Neither a failed lookup of the set nor a failed record fails the import, as the bed is already
  // made.
  if (auto g = u_.bedRows.GroupOf(ctx_, *id)) (void)beds_.record(ctx_, *g, 0, "imported");  // logs its own failure
  u_.events.bedsChanged(*id);
  // Read back from the store, so the answer shows the bed as it was saved.
  auto b = u_.bedRows.Bed(ctx_, *id);
  if (!b) return base::fail(connectErr(b.error()));
  beds_.completeBed(ctx_, *b);
  return b;
}

// Turns one object into an item, storing supports and color where they differ from the bed's and
// adding each difference to the note under the object's name.
base::Result<store::NewBedItem> Importer::item(v1::Supports bedSup, int bedFilament, const std::string& bedPreset,
                                               project::Note& note, const slicer::ImportedObject& o) {
  store::NewBedItem it;
  auto [entry, revision] = TARVO_TRY(part(o));
  it.EntryID = entry;
  it.RevisionID = revision;
  it.Engrave = true;
  // A rotation equal to the default quaternion is left out of the item.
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
  // An object's own supports take the place of the project's as a whole; the two are not mixed.
  const auto& sup = o.Supports ? *o.Supports : im_.Supports;
  bool enforcer = std::any_of(o.Volumes.begin(), o.Volumes.end(),
                              [](const slicer::Volume& v) { return v.Kind == slicer::kSupportEnforcer; });
  // Painted supports need something marked: paint or an enforcer. Blocked triangles alone do not
  // count.
  bool onlyMarked = sup.On && sup.Painted && (enforcer || !o.Painted.empty());
  // With supports on and not painted, the object gets tree or normal. Painted with an enforcer
  // gives the same, limited to the marked places; painted with nothing marked gives off.
  v1::Supports own = !sup.On || (sup.Painted && !onlyMarked) ? v1::SUPPORTS_OFF
                     : sup.Tree                               ? v1::SUPPORTS_TREE
                                                              : v1::SUPPORTS_NORMAL;
  // In a project with painted tree supports the bed is off, so an object with paint stores "tree"
  // while one without paint stores nothing.
  if (own != bedSup) {
    it.Supports = own;
    note.kept("supports " + supportsWord(own), o.Name);
  }
  it.SupportsOnlyMarked = onlyMarked;
  // The marks are kept whatever the supports above came out as, even off.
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
  // Both numbers are checked, as either may point outside the project's list of filaments.
  if (o.Filament >= 1 && o.Filament <= n && bedFilament >= 1 && bedFilament <= n) {
    const auto& mine = im_.Filaments[static_cast<size_t>(o.Filament - 1)];
    const auto& bed = im_.Filaments[static_cast<size_t>(bedFilament - 1)];
    if (!mine.Color.empty() && mine.Color != bed.Color) {
      // Cleaned against the bed's filament, because the object is printed in that one. A color it
      // refuses fails the bed, and so the import.
      auto [color, code] = TARVO_TRY(u_.bedSettings.cleanColor(bedPreset, mine.Color, ""));
      it.Color = color;
      it.ColorCode = code;
      note.kept("color " + color, o.Name);
    }
    // Compared when both types are known; an empty one says nothing about a difference.
    if (!mine.Type.empty() && !bed.Type.empty() && mine.Type != bed.Type) {
      note.notKept(fmt::format("{} filament, printed in {} as a bed prints in one material", mine.Type, bed.Type),
                   o.Name);
    }
  }
  for (const auto& u : o.Unkept) note.notKept(u, o.Name);
  return it;
}

// Keeps each extra shape of an object as a mesh of its own in the library and refers to it by
// hash, then sums the shapes up in the note by kind.
base::Status Importer::volumes(store::NewBedItem& it, project::Note& note, const slicer::ImportedObject& o) {
  std::map<v1::VolumeKind, int> counts;
  std::vector<std::string> settingTexts;
  int i = 0;
  for (const auto& v : o.Volumes) {
    const auto* noun = nounOf(v.Kind);
    std::string name = dashed(std::string(base::trim(v.Name)));
    // A nameless shape is called by its kind, such as "a modifier", so that the kept file has a
    // name.
    if (name.empty()) name = noun ? std::string(noun->one) : "a shape";
    auto sha = u_.library.keep(ctx_, stlOf(v.Mesh), "part", name + ".stl");
    if (!sha) return base::fail(base::wrap(sha.error(), "keep {} of {}", name, o.Name));
    v1::ItemVolume iv;
    // Numbered from "1" in the project's order, so ids are unique within one item.
    iv.set_id(std::to_string(++i));
    iv.set_kind(noun ? noun->kind : v1::VOLUME_KIND_UNSPECIFIED);
    iv.set_name(name);
    iv.set_mesh_sha256(*sha);
    for (const auto& [k, val] : v.Settings.keys()) {  // keys in sorted order
      std::string text = v.Settings.Get(k);
      (*iv.mutable_settings())[k] = text;
      settingTexts.push_back(k + " " + text);
    }
    it.Volumes.push_back(std::move(iv));
    // A shape of unknown kind is stored but not counted, so the note does not mention it.
    if (noun) counts[noun->kind]++;
  }
  for (const auto& n : kNouns) {
    // A kind that did not occur gives 0 and no phrase; one gives "a modifier", three give "3
    // modifiers".
    int c = counts[n.kind];
    if (c == 1) note.kept(std::string(n.one), o.Name);
    if (c > 1) note.kept(fmt::format("{} {}", c, n.several), o.Name);
  }
  if (!settingTexts.empty()) note.kept(fmt::format("modifier settings {}", fmt::join(settingTexts, ", ")), o.Name);
  return base::ok();
}

// Finds or makes the library part of an object and returns its entry and revision. The shape is
// told by the hash of its STL, so equal shapes under different names still become separate parts.
base::Result<std::pair<std::string, std::string>> Importer::part(const slicer::ImportedObject& o) {
  std::string stl = stlOf(o.Mesh);
  std::string sha = base::sha256Hex(stl);
  std::string stem = dashed(names::Bare(base::trim(o.Name)));
  std::string file = stem + ".stl";
  // The number goes up until the name is free or already holds this very shape. A second "clip" of
  // another shape becomes "clip 2.stl"; a later one like the first stops at "clip.stl" again.
  for (int n = 2; given_.contains(file) && given_[file] != sha; ++n) file = fmt::format("{} {}.stl", stem, n);
  if (auto it = made_.find({file, sha}); it != made_.end()) return it->second;
  given_[file] = sha;
  // The bytes are kept before the upload is added, since the upload names them by hash.
  auto kept = u_.library.keep(ctx_, stl, "part", file);
  if (!kept) return base::fail(base::wrap(kept.error(), "keep {}", file));
  v1::AddUploadRequest up;
  up.set_name(file);
  up.set_sha256(sha);
  up.set_size(static_cast<int64_t>(stl.size()));
  up.set_device("Projects");
  // A clip in the project Robot gets the path "Robot/clip.stl".
  up.set_path(title_ + "/" + file);
  auto add = TARVO_TRY(u_.library.addUpload(ctx_, up));
  std::pair<std::string, std::string> ref{add.Entry.id(), add.Revision.id()};
  made_[{file, sha}] = ref;
  return ref;
}

}  // namespace

base::Result<connect::Response<v1::ImportProjectResponse>> bedService::ImportProject(
    const base::Context& ctx, const connect::Request<v1::ImportProjectRequest>& req) {
  const auto& m = req.msg;
  if (!m.has_file() || !isSha256(m.file().sha256())) {
    return base::fail(invalid("say which file: its name, sha256 and size, its bytes uploaded first"));
  }
  std::string base = baseName(m.file().name());
  std::string lower = base::toLower(base);
  // A sliced file also ends in .3mf, so it needs the second test. The lower-case copy is for this
  // test; messages and titles keep the name as given.
  if (!lower.ends_with(".3mf") || lower.ends_with(".gcode.3mf")) {
    return base::fail(invalid(base +
                              " is not a project: a Bambu Studio project is a .3mf (a sliced .gcode.3mf is printed, "
                              "not made into beds)"));
  }
  // Begun after the quick refusals, so a request with a wrong file leaves no task behind.
  auto task = s->taskBook().begin(v1::TASK_KIND_IMPORT_PROJECT, base);
  auto res = s->beds().importProject(ctx, m, base, task);
  // Ended on success and failure alike, with the error if there was one, before the result is
  // returned.
  s->taskBook().end(task, res ? std::nullopt : std::optional<base::Error>(res.error()));
  if (!res) return base::fail(res.error());
  return connect::Response<v1::ImportProjectResponse>(std::move(*res));
}

// Goes from cheap checks to costly ones: the folder, the stored size, a share of the budget, the
// bytes, the unpacked size and then the meshes. Each reservation is made before the memory it
// stands for is used.
base::Result<v1::ImportProjectResponse> Beds::importProject(const base::Context& ctx,
                                                               const v1::ImportProjectRequest& m,
                                                               const std::string& base, const CallTask& task) {
  // An empty folder id is passed on as it is; a named one must exist before any reading starts.
  if (!m.folder_id().empty()) {
    if (auto f = u_.folders.Folder(ctx, m.folder_id()); !f) return base::fail(connectErr(f.error()));
  }
  auto row = u_.values.GetBlob(ctx, m.file().sha256());
  if (!row) {
    if (base::is(row.error(), store::ErrNotFound)) {
      return base::fail(base::precondition("upload the file's bytes first"));
    }
    return base::fail(connectErr(row.error()));
  }
  if (row->Size > kProjectMost) {
    return base::fail(invalid(
        fmt::format("{} is too big to import: tarvo imports projects of at most {} MiB", base, kProjectMost / kMiB)));
  }
  // A project is outside input: its bytes and what reading it makes come out of the
  // reading budget; the share for its triangles is held while the run holds them.
  auto share = TARVO_TRY(u_.library.reading.reserve(ctx, row->Size, kBudgetWait));
  auto bytes = u_.storage.readBytes(ctx, m.file().sha256());
  if (!bytes) return base::fail(base::wrap(bytes.error(), "read the project"));
  // Reads the archive through once before the real reading, so the reservation below rests on
  // sizes that have been checked. 10 MiB unpacked reserves 20 MiB.
  int64_t unpacked = TARVO_TRY(unpackedSize(ctx, *bytes, base));
  auto parts = TARVO_TRY(u_.library.reading.reserve(ctx, kHeldPerUnpacked * unpacked, kBudgetWait));
  ByteBudget::Share built;
  // Set aside by the callback below so that its error goes back as it is; otherwise a budget that
  // ran out would be reported as a bad file.
  std::optional<base::Error> refused;
  // The callback gets the triangle count and may stop the reading, which is where the limit is
  // tested and the third share is taken.
  auto im = slicer::ReadBeds(*bytes, [&](int64_t triangles) -> base::Status {
    if (triangles > kMostTriangles) {
      refused = invalid(fmt::format("{} is too big to import: its objects make {} triangles, and tarvo imports at most {}",
                                    base, triangles, kMostTriangles));
      return base::fail(*refused);
    }
    auto b = u_.library.reading.reserve(ctx, kHeldPerTriangle * triangles, kBudgetWait);
    if (!b) {
      refused = b.error();
      return base::fail(b.error());
    }
    // Moved out of the callback so that the share lasts until this function returns, as the meshes
    // do.
    built = std::move(*b);
    return base::ok();
  });
  // Tested before the result, since a refusal in the callback also makes the reading fail.
  if (refused) return base::fail(*refused);
  if (!im) return base::fail(invalid(fmt::format("{}: {}", base, im.error().text())));
  // The file's bytes are let go before their share is given back, so the budget does not count as
  // free what is still held. From here on just the share for the triangles remains.
  bytes->clear();
  bytes->shrink_to_fit();
  share.reset();
  parts.reset();
  u_.taskBook.moved(task, 0, static_cast<int64_t>(im->Plates.size()));
  // Uses the read project by reference, which holds as both live until this function returns.
  Importer run(*this, u_, ctx, base, *im, task);
  return run.run(m.folder_id());
}

}  // namespace tarvo::server
