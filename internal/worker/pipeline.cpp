// The slice pipeline: one piece of slice work turned into one result. Presets for the
// model and nozzle with the bed's settings, one mesh file per printed copy with its
// marks cut, the slicer's run and the checks of what it made, the plate pictures, the
// finished file and its summary, and the overhang review. Every failure is a sentence in
// the result; the job folder goes whatever the outcome.
#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/changer/changer.h"
#include "internal/marks/marks.h"
#include "internal/mesh/support.h"
#include "internal/names/names.h"
#include "internal/slicer/machine.h"
#include "internal/slicer/marks.h"
#include "internal/slicer/placement.h"
#include "internal/slicer/runs.h"
#include "internal/slicer/settings.h"
#include "internal/slicer/sliced.h"
#include "internal/worker/review.h"
#include "internal/worker/worker.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::worker {

namespace fs = std::filesystem;

namespace {

// The reported origin is the middle of the mark, not its corner. With Offset (2, 3), Width 10 and
// Height 4 the middle is 7 along U and 5 along V; for Origin (0, 0, 20), U along x and V along y
// that gives (7, 5, 20).
v1::EngraveMark markOf(const engrave::MarkResult& r) {
  const engrave::Placement& p = r.Placement;
  v1::EngraveMark m;
  m.set_face(p.Note);
  double cx = p.Offset.X + p.Width / 2, cy = p.Offset.Y + p.Height / 2;
  m.set_origin_x(std::fma(cy, p.V.X, std::fma(cx, p.U.X, p.Origin.X)));
  m.set_origin_y(std::fma(cy, p.V.Y, std::fma(cx, p.U.Y, p.Origin.Y)));
  m.set_origin_z(std::fma(cy, p.V.Z, std::fma(cx, p.U.Z, p.Origin.Z)));
  m.set_normal_x(p.Normal.X);
  m.set_normal_y(p.Normal.Y);
  m.set_normal_z(p.Normal.Z);
  m.set_cap_height(p.CapHeight);
  m.set_depth(p.Depth);
  m.set_choices(r.Choices);
  return m;
}

std::string stlBytes(const mesh::Mesh& m) {
  std::string out;
  // The writer never fails.
  (void)mesh::WriteBinary(m, [&](std::string_view b) {
    out.append(b);
    return base::ok();
  });
  return out;
}

// The empty text stands for a kind not handled here. copiesOf turns it into a failure, so such a
// shape is not silently left out of the print.
std::string_view volumeText(v1::VolumeKind k) {
  switch (k) {
    case v1::VOLUME_KIND_SUPPORT_ENFORCER:
      return "support_enforcer";
    case v1::VOLUME_KIND_SUPPORT_BLOCKER:
      return "support_blocker";
    case v1::VOLUME_KIND_MODIFIER:
      return "modifier_part";
    case v1::VOLUME_KIND_NEGATIVE:
      return "negative_part";
    default:
      return "";
  }
}

// The base of a part's mesh file names: its source name without the last extension.
std::string baseName(std::string_view source) {
  // Only the last extension goes: "dir/part.v2.stl" gives "part.v2", which is then made fit for a
  // file name.
  std::string last = fs::path(std::string(source)).filename().string();
  if (auto dot = last.rfind('.'); dot != std::string::npos) last.resize(dot);
  return safeFileName(last);
}

// The working state of one run.
struct Run {
  v1::PrinterModel model;
  slicer::Preset machine, process;
  std::vector<slicer::Preset> slots;
  Plate plate;
  fs::path job;
  std::vector<std::string> inputs;
  // Settings, paints and volumes are keyed by the full input path, as the slicer job takes them.
  // The maps below use the bare file name, because that is what the slicer's objects are looked up
  // by.
  slicer::Overrides settings;
  slicer::Paints paints;
  slicer::Volumes volumes;
  std::map<std::string, int32_t> slotOf;       // by input file name
  std::map<std::string, std::string> sourceOf;  // by input file name
  // Filled for placed parts only. The map finds a footprint by file name once the slicer is done;
  // the list serves the check of all parts together before it starts.
  std::map<std::string, slicer::Footprint> footprints;
  std::vector<slicer::Footprint> footprintList;
  std::map<std::string, ReviewObject> review;
  // One record for each source name among the parts left to the arranger, so that fitError can
  // give their sizes.
  std::vector<PoseRecord> poses;
  std::vector<std::string> warnings;
  // The font is asked for once a slice: a failed fetch is not tried again for each copy.
  std::optional<base::Result<const engrave::Font*>> font;
  // The parts left unmarked for want of the font, named in one warning at the place of
  // the first: the reason is the same for every copy.
  std::vector<std::string> unmarked;
  // The index in warnings of the entry kept for unmarked parts. It means something only while
  // unmarked is not empty.
  size_t unmarkedAt = 0;
};

// Removes the job folder when the run returns.
struct JobFolder {
  fs::path path;
  ~JobFolder() {
    // The path stays empty until the folder has been made, so a run that ends earlier removes
    // nothing. The error code keeps the removal from throwing out of a destructor.
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

LaidPart lieOnPlate(const mesh::Mesh& m, std::string_view name, const Plate& plate, mesh::Quat q, double cx,
                    double cy) {
  // Both poses are tried about the same centre. A bar 340 × 5 mm supplied at 45 degrees covers
  // about 244 × 244 mm, so on a clear 256 × 256 mm plate it fits as supplied though it is too long
  // when squared.
  mesh::Pose squared = m.OnBedPose(q, cx, cy), supplied = m.AsSuppliedPose(q, cx, cy);
  mesh::Mesh a = squared.Apply(m), b = supplied.Apply(m);
  auto [alo, ahi] = a.Bounds();
  auto [blo, bhi] = b.Bounds();
  PoseRecord r{std::string(name), ahi.X - alo.X, ahi.Y - alo.Y, bhi.X - blo.X, bhi.Y - blo.Y, false};
  // Squared is tried first and wins whenever it fits, even if the supplied pose would fit as well.
  if (slicer::FitsAlone(plate.areas, plate.width, plate.depth, r.squaredW, r.squaredD)) {
    return {std::move(a), r, squared};
  }
  if (slicer::FitsAlone(plate.areas, plate.width, plate.depth, r.suppliedW, r.suppliedD)) {
    r.asSupplied = true;
    return {std::move(b), r, supplied};
  }
  // Neither pose fits, yet this is no error here. The squared part goes on to the slicer, and
  // fitError later uses the two sizes in the record to explain the refusal.
  return {std::move(a), r, squared};
}

base::Error fitError(const base::Error& err, const v1::SliceSettings& s, const Plate& plate,
                     const std::vector<PoseRecord>& poses) {
  const std::string& text = err.text();
  // The slicer's failures are told apart by their wording. A conflict is put down to the prime
  // tower only when the bed keeps a corner for one; otherwise the slicer's own text is kept.
  if (text.find("G-code conflicts detected") != std::string::npos && s.has_prime_tower()) {
    return base::Error(
        "a part stands too near the prime tower (a bed in several colors wipes on one, in the corner kept for it): "
        "arrange the bed, or move the parts by that corner away from it");
  }
  if (text.find("no object fully inside") == std::string::npos) return err;
  std::vector<std::string> parts;
  for (const auto& p : poses) {
    // The same two tests as in lieOnPlate, so a part is named only if it fits in neither pose even
    // alone. When each part would fit by itself the list stays empty, and the sentence gives the
    // plate's size without blaming a part.
    if (!slicer::FitsAlone(plate.areas, plate.width, plate.depth, p.squaredW, p.squaredD) &&
        !slicer::FitsAlone(plate.areas, plate.width, plate.depth, p.suppliedW, p.suppliedD)) {
      parts.push_back(fmt::format("{} is {:.1f} × {:.1f} mm squared to the plate's axes and {:.1f} × {:.1f} mm as supplied",
                                  names::Short(p.name), p.squaredW, p.squaredD, p.suppliedW, p.suppliedD));
    }
  }
  // Keep-out areas set by the bed are told apart from those of the printer's preset, because the
  // advice differs: only the first can be avoided by choosing a printer without a plate changer.
  // If the key comes twice, the last one is quoted.
  const v1::PresetSetting* exclude = nullptr;
  for (const auto& m : s.machine()) {
    if (m.key() == "bed_exclude_area") exclude = &m;
  }
  std::string plateWords = fmt::format("the plate is {:.0f} × {:.0f} mm", plate.width, plate.depth);
  if (exclude) {
    plateWords += fmt::format(" outside the areas a plate changer keeps clear ({})", fmt::join(exclude->values(), ", "));
  } else if (!plate.areas.empty()) {
    plateWords += " outside the areas the printer keeps clear";
  }
  std::string head = "the parts do not fit on the plate";
  if (!parts.empty()) head += ": " + fmt::format("{}", fmt::join(parts, "; "));
  std::string out = head + "; " + plateWords + "; each part was tried squared and as supplied, and neither is turned further";
  if (exclude) out += "; split the bed, or print it on a printer without a plate changer";
  return base::Error(out);
}

base::Error leftOff(const std::vector<std::pair<std::string, std::string>>& inputs,
                    const std::vector<std::string>& placedNames, int64_t extra) {
  // Objects are matched to inputs by file name, which therefore has to differ between copies; the
  // counts are then gathered by source.
  std::set<std::string> placed(placedNames.begin(), placedNames.end());
  std::map<std::string, std::pair<int64_t, int64_t>> bySource;  // source -> (left off, all)
  for (const auto& [file, source] : inputs) {
    auto& c = bySource[source];
    ++c.second;
    if (!placed.contains(file)) ++c.first;
  }
  std::vector<std::string> texts;
  int64_t sum = 0;
  for (const auto& [source, c] : bySource) {
    if (c.first == 0) continue;
    texts.push_back(fmt::format("{} ({} of {} copies)", names::Short(source), c.first, c.second));
    sum += c.first;
  }
  std::string arranger;
  // If 2 of 5 copies are left off and extra is 1, the sentence says that 1 went on additional
  // plates and the other 1 was dropped. With extra at 2 or more, all of them count as put on
  // additional plates.
  if (extra >= sum) {
    arranger = "it put all of them on additional plates";
  } else if (extra > 0) {
    arranger = fmt::format("it put {} of them on additional plates and dropped the other {}", extra, sum - extra);
  } else {
    arranger = "it placed none of them anywhere";
  }
  return base::Error(fmt::format("not everything fits on the plate: {} of {} copies; left off: {}; the arranger had no room, {}",
                                 placedNames.size(), inputs.size(), fmt::join(texts, ", "), arranger));
}

namespace {

// The presets of the slice with the bed's settings written in.
base::Status takePresets(const slicer::Install& install, const v1::SliceWork& w, Run& run) {
  const v1::SliceSettings& s = w.settings();
  const slicer::Profiles* profiles = TARVO_TRY(install.profiles());
  v1::PresetCatalog cat = profiles->Catalog();
  // This points into the local catalog, so the model is copied into the run before the function
  // returns.
  const v1::PrinterModel* pm = nullptr;
  for (const auto& m : cat.models()) {
    if (m.model() == s.model()) pm = &m;
  }
  if (!pm) return base::failf("no presets for a {}", s.model());
  run.model = *pm;
  std::string machineName = TARVO_TRY(slicer::MachineFor(*pm, s.nozzle()));
  run.machine = TARVO_TRY(profiles->Load("machine", machineName));
  run.process = TARVO_TRY(profiles->Load("process", s.process()));
  slicer::Preset filament = TARVO_TRY(profiles->Load("filament", s.filament()));
  slicer::applySettings(run.process, s);
  std::vector<std::string> colors;
  // Work that lists no filaments still gets one slot, in the color of the settings. So run.slots
  // is never empty after success, and doSlice can read slots[0] without a check.
  if (w.filaments_size() > 0) {
    for (const auto& f : w.filaments()) colors.push_back(f.color());
  } else {
    colors.push_back(s.color());
  }
  for (const auto& c : colors) {
    // Each slot is a copy of the one filament preset and differs in color alone. An empty color
    // leaves the preset's own.
    slicer::Preset slot = filament;
    if (!c.empty()) {
      slot.put("default_filament_colour", slicer::Json::array({c}));
      slot.put("filament_colour", slicer::Json::array({c}));
    }
    run.slots.push_back(std::move(slot));
  }
  // The tower matters only when there is more than one slot. It is put 4 mm in from the corner
  // kept for it, so x0 = 200 becomes "204.000"; without such a corner it is switched off, as
  // nothing has kept room for it.
  if (run.slots.size() > 1) {
    if (s.has_prime_tower()) {
      run.process.put("wipe_tower_x", slicer::Json::array({fmt::format("{:.3f}", s.prime_tower().x0() + 4)}));
      run.process.put("wipe_tower_y", slicer::Json::array({fmt::format("{:.3f}", s.prime_tower().y0() + 4)}));
    } else {
      run.process.Set("enable_prime_tower", "0");
    }
  }
  // The machine settings must be in before readPlate runs, since that reads the keep-out areas
  // from this preset.
  slicer::ApplyMachine(run.machine, s.machine(), s.plate_changer());
  return {};
}

base::Status readPlate(Run& run) {
  run.plate.width = run.model.bed_x();
  run.plate.depth = run.model.bed_y();
  std::vector<std::string> corners;
  // The value may be one string or a list of strings. Any other shape is passed over and leaves
  // the plate without keep-out areas.
  if (const slicer::Json* v = run.machine.value("bed_exclude_area")) {
    if (v->is_string()) {
      corners.push_back(v->get<std::string>());
    } else if (v->is_array() && std::all_of(v->begin(), v->end(), [](const auto& e) { return e.is_string(); })) {
      for (const auto& e : *v) corners.push_back(e.get<std::string>());
    }
  }
  // Fewer than three corners enclose nothing, so they count as no area. One list of corners may
  // give several polygons.
  if (corners.size() >= 3) {
    auto areas = changer::Areas(corners);
    if (!areas) return base::fail(base::wrapText(areas.error(), "the plate's keep-out areas"));
    for (const auto& a : *areas) {
      slicer::Area poly;
      for (const auto& p : a) poly.push_back({p.X, p.Y});
      run.plate.areas.push_back(std::move(poly));
    }
  }
  return {};
}

}  // namespace

// One object's copies: fetched, posed, its volumes and paint read, and one mesh file per
// copy with its marks cut.
static base::Status copiesOf(Worker& wk, const base::Context& ctx, const v1::SliceWorkObject& o, int number, Run& run,
                             v1::FinishSliceRequest& out) {
  const std::string& source = o.file().name();
  const std::string title = names::Short(source);
  std::string bytes = TARVO_TRY(wk.get(ctx, o.file()));
  auto read = wk.loadMesh(ctx, source, bytes);
  if (!read) return base::fail(base::wrapText(read.error(), title));
  mesh::Quat q;
  if (o.has_rotation()) q = mesh::Quat{o.rotation().x(), o.rotation().y(), o.rotation().z(), o.rotation().w()};
  mesh::Mesh posed;
  mesh::Pose pose;
  std::optional<slicer::Footprint> footprint;
  if (o.has_placement()) {
    // A placement names a single spot, and a second copy would stand in the first.
    if (o.uids_size() > 1) return base::failf("{}: a placed part is one copy", title);
    pose = read->PlacedAtPose(q, o.placement().yaw_degrees(), o.placement().x(), o.placement().y());
    posed = pose.Apply(*read);
    footprint = TARVO_TRY(slicer::MeasureFootprint(source, posed));
  } else {
    // Parts without a placement are all posed at the middle of the plate. They overlap there until
    // the slicer arranges them.
    LaidPart laid = lieOnPlate(*read, source, run.plate, q, run.plate.width / 2, run.plate.depth / 2);
    posed = std::move(laid.mesh);
    pose = laid.pose;
    // A source that comes in several objects is recorded once, with the pose of the first, so that
    // an error does not name it again and again.
    if (std::none_of(run.poses.begin(), run.poses.end(), [&](const PoseRecord& p) { return p.name == source; })) {
      run.poses.push_back(laid.record);
    }
  }
  if (footprint) run.footprintList.push_back(*footprint);

  // Volumes and paint are worked out once for the object, before the copies, because all copies
  // share them.
  std::vector<slicer::Volume> volumes;
  for (const auto& v : o.volumes()) {
    auto kind = volumeText(v.kind());
    if (kind.empty()) {
      return base::failf("{}: a shape of a kind this client does not know ({})", title, v1::VolumeKind_Name(v.kind()));
    }
    auto vb = wk.get(ctx, v.file());
    if (!vb) return base::fail(base::wrapText(vb.error(), title));
    auto vm = mesh::LoadNamed(v.file().name(), *vb);
    if (!vm) return base::failf("{}: {}: {}", title, v.name(), vm.error().text());
    slicer::Volume vol;
    vol.Kind = std::string(kind);
    vol.Name = v.name();
    // The volume takes the very pose given to the part, which keeps it where it was in relation to
    // the part.
    vol.Mesh = pose.Apply(*vm);
    for (const auto& [k, val] : v.settings()) vol.Settings.Set(k, val);
    volumes.push_back(std::move(vol));
  }

  std::optional<std::vector<mesh::Paint>> paint;
  if (o.has_support_paint()) {
    const auto& sp = o.support_paint();
    auto choice = mesh::ChoiceOf({sp.faces().begin(), sp.faces().end()}, {sp.triangles().begin(), sp.triangles().end()},
                                 {sp.blocked().begin(), sp.blocked().end()}, sp.below_mm());
    // Painted after posing, so the choice is applied to the triangles as they lie on the plate.
    auto painted = mesh::Painted(posed, choice);
    if (!painted) return base::fail(base::wrapText(painted.error(), title + ": supports painted"));
    paint = std::move(*painted);
  }

  const std::string base = baseName(source);
  for (int c = 0; c < o.uids_size(); ++c) {
    const std::string& uid = o.uids(c);
    if (!uid.empty() && !uidForm(uid)) return base::failf("{}: the copy uid {} is not of the form the server gives", title, base::quote(uid));
    // The object's number keeps two objects of the same source apart: the third copy of the second
    // object, from bracket.stl, is "bracket-2-3.stl".
    std::string file = fmt::format("{}-{}-{}.stl", base, number, c + 1);
    marks::Source src = slicer::MarksOf(o, uid);
    // Points at the shared mesh until a mark is really cut. The cut mesh is declared out here
    // because copy may point at it until the file is written.
    const mesh::Mesh* copy = &posed;
    mesh::Mesh cut;
    std::optional<std::vector<mesh::Paint>> copyPaint = paint;
    if (src.Any()) {
      if (!run.font) run.font = wk.engraveFont();
      const auto& font = *run.font;
      // A missing font does not fail the slice: the copy is printed unmarked and the result
      // carries a warning.
      if (!font) {
        if (run.unmarked.empty()) {
          // An empty entry is added now and rewritten as further parts join the list, so the
          // warning keeps its place among the others.
          run.unmarkedAt = run.warnings.size();
          run.warnings.emplace_back();
        }
        if (std::find(run.unmarked.begin(), run.unmarked.end(), title) == run.unmarked.end()) {
          run.unmarked.push_back(title);
        }
        run.warnings[run.unmarkedAt] =
            fmt::format("{}: no marks: {}", fmt::join(run.unmarked, ", "), font.error().text());
      } else {
        // Each copy is cut from the uncut posed mesh, so one copy's marks cannot end up in the
        // next.
        auto [made, done] = marks::Cut(posed, *font, pose, src);
        bool anyCut = false;
        for (const auto& d : done) {
          // A mark has three outcomes: cut, refused, which ends the whole slice, or failed in
          // another way, which adds a warning and lets the remaining marks stand.
          if (!d.Result.Err) {
            anyCut = true;
          } else if (engrave::Refused(*d.Result.Err)) {
            return base::failf("{}: {}", title, d.Problem());
          } else {
            run.warnings.push_back(fmt::format("{}: not cut: {}", title, d.Problem()));
          }
        }
        if (anyCut) {
          cut = std::move(made);
          copy = &cut;
          // The paint belongs to the triangles of the uncut mesh, and cutting changes those, so it
          // has to be carried over to the new ones.
          if (paint) copyPaint = mesh::CarryMarks(posed, *paint, cut);
          if (!uid.empty()) {
            // A marked copy is named by its uid. The name must be settled here, before the file is
            // written and the maps below are filled with it.
            file = fmt::format("{}-{}.stl", base, uid);
            // Only the first mark is reported, so the engraved copy is stored and listed only if
            // that one was cut. A failed upload ends the slice before the copy is listed.
            if (!done.empty() && !done.front().Result.Err) {
              auto [sha, st] = wk.put(ctx, file, "slice", stlBytes(cut));
              if (!st) return st;
              auto* e = out.add_copies();
              e->set_uid(uid);
              e->set_engraved_sha256(sha);
              *e->mutable_mark() = markOf(done.front().Result);
            }
          }
        }
      }
    }
    fs::path path = run.job / file;
    TARVO_TRY(base::writeFileAtomic(path, stlBytes(*copy), 0644));
    run.inputs.push_back(path.string());

    // The copy's own settings.
    slicer::Preset own;
    // A protobuf map has no fixed order. Going through a sorted map sets the keys in the same
    // order on each run.
    for (const auto& [k, v] : std::map<std::string, std::string>(o.overrides().begin(), o.overrides().end())) own.Set(k, v);
    auto kind = slicer::supportKindOf(o.supports(), run.process);
    // Set after the overrides, so these values win over them. With tree supports on, paint gives
    // "tree(auto)", or "tree(manual)" when only marked places are wanted. If supports are off,
    // paint still turns them on, but as manual, so that only what is painted counts.
    if (copyPaint) {
      bool automatic = kind.on && !o.supports_only_marked();
      own.Set("enable_support", "1");
      own.Set("support_type", fmt::format("{}({})", kind.tree ? "tree" : "normal", automatic ? "auto" : "manual"));
    } else if (o.supports_only_marked()) {
      own.Set("enable_support", "1");
      own.Set("support_type", fmt::format("{}(manual)", kind.tree ? "tree" : "normal"));
    } else if (o.supports() != v1::SUPPORTS_UNSPECIFIED) {
      slicer::applySupportSettings(own, o.supports());
    }
    // Slot 1 is not written out. With a single slot the number is left off altogether, whatever
    // the object asks for.
    if (run.slots.size() > 1 && o.filament() > 1) own.Set("extruder", fmt::format("{}", o.filament()));
    if (!own.keys().empty()) run.settings[path.string()] = std::move(own);
    if (copyPaint) run.paints[path.string()] = std::move(*copyPaint);
    if (!volumes.empty()) run.volumes[path.string()] = volumes;
    // An unset filament reads as 0 and counts as slot 1.
    run.slotOf[file] = std::max(o.filament(), 1);
    run.sourceOf[file] = source;
    if (footprint) run.footprints[file] = *footprint;
    run.review[file] = ReviewObject{o.item_id(), o.revision_id(), source};
  }
  return {};
}

base::Result<std::vector<std::string>> Worker::prepare(const base::Context& ctx, const v1::SliceWork& w,
                                                       const fs::path& jobDir) {
  Run run;
  run.job = jobDir;
  TARVO_TRY(takePresets(install_, w, run));
  TARVO_TRY(readPlate(run));
  // Filled by copiesOf and then dropped. Marked copies with a uid are still uploaded on the way,
  // so preparing needs a working agent. The folder belongs to the caller and is not removed here.
  v1::FinishSliceRequest out;
  for (int i = 0; i < w.objects_size(); ++i) TARVO_TRY(copiesOf(*this, ctx, w.objects(i), i + 1, run, out));
  return run.inputs;
}

v1::FinishSliceRequest Worker::doSlice(const base::Context& ctx, const v1::SliceWork& w, const Progress& progress) {
  auto say = [&](std::string_view step) {
    if (progress) progress(step);
  };
  say("profiles");
  v1::FinishSliceRequest out;
  out.set_slice_id(w.slice_id());
  // Gives back the result as filled so far, so digests and copies stored before the failure stay
  // in it.
  auto fail = [&](const base::Error& e) {
    if (!ctx.done()) log_.warn("slice failed", "slice", w.slice_id(), "error", e.text());  // a stop is no failure
    out.set_ok(false);
    out.set_error(e.text());
    return out;
  };
  // Checked before the id becomes part of a folder name.
  if (!idForm(w.slice_id())) return fail(base::Error(fmt::format("the slice id {} is not of the form the server gives", base::quote(w.slice_id().substr(0, 80)))));
  Run run;
  if (auto st = takePresets(install_, w, run); !st) return fail(st.error());
  // Declared before the folder is made, so every later return removes it. What is needed from the
  // job folder has to be read or uploaded before then.
  JobFolder folder;
  {
    // Six random bytes add twelve hex digits, so two runs of the same slice get separate folders.
    // mkdir fails on a name that exists instead of sharing it.
    fs::path job = dir_ / "jobs" / fmt::format("slice-{}-{}", w.slice_id(), base::hexEncode(base::randomBytes(6)));
    if (::mkdir(job.c_str(), 0755) != 0) return fail(base::pathError("mkdir", job, errno));
    folder.path = job;
    run.job = job;
  }
  if (auto st = readPlate(run); !st) return fail(st.error());
  // Whether the parts are already arranged is one switch for the whole slicer job, so a mix of
  // placed and unplaced parts cannot be expressed.
  int placed = 0;
  for (const auto& o : w.objects()) placed += o.has_placement() ? 1 : 0;
  if (placed > 0 && placed < w.objects_size()) {
    return fail(base::Error("some parts are placed and some are not: place every one, or none"));
  }
  say("preparing");
  for (int i = 0; i < w.objects_size(); ++i) {
    if (auto st = copiesOf(*this, ctx, w.objects(i), i + 1, run, out); !st) return fail(st.error());
  }
  if (placed > 0) {
    // Checked before the slicer starts, so a bad arrangement is refused without waiting for a run.
    if (auto st = slicer::CheckPlaced(run.plate.areas, run.footprintList, run.plate.width, run.plate.depth); !st) {
      return fail(st.error());
    }
  }
  say("slicing");
  slicer::SliceJob job;
  job.JobDir = run.job;
  job.Inputs = run.inputs;
  job.Prearranged = placed > 0;
  job.Settings = run.settings;
  job.PaintsOf = run.paints;
  job.PartVolumes = run.volumes;
  job.Machine = run.machine;
  job.Process = run.process;
  job.Filaments = run.slots;
  job.PlateType = w.settings().plate_type();
  auto sliced = slicer::Slice(install_, ctx, std::move(job));
  if (!sliced) return fail(fitError(sliced.error(), w.settings(), run.plate, run.poses));
  slicer::SliceResult& r = *sliced;
  // The slicer may succeed and still leave copies off the plate. That counts as a failure, since
  // the result would print fewer than were asked for.
  if (r.Objects.size() < run.inputs.size()) {
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const auto& p : run.inputs) {
      std::string f = fs::path(p).filename().string();
      inputs.emplace_back(f, run.sourceOf[f]);
    }
    std::vector<std::string> names;
    for (const auto& o : r.Objects) names.push_back(o.Name);
    return fail(leftOff(inputs, names, r.Extra));
  }
  for (const auto& o : r.Objects) {
    auto it = run.footprints.find(o.Name);
    if (it == run.footprints.end()) continue;
    const auto& f = it->second;
    // Placed parts must stay where they were put, within 0.2 mm on each axis: a corner asked for
    // at 10.00 may come back at 10.15 but not at 10.25. Arranged parts have no footprint and are
    // passed over.
    if (std::abs(o.MinX - f.MinX) > 0.2 || std::abs(o.MinY - f.MinY) > 0.2) {
      return fail(base::Error(fmt::format("the slicer moved {}: asked for its corner at {:.2f}, {:.2f}, it is at {:.2f}, {:.2f}",
                                          f.Name, f.MinX, f.MinY, o.MinX, o.MinY)));
    }
  }
  if (auto st = checkPrinted(r.Used, run.slots); !st) return fail(st.error());

  say("previews");
  mesh::Color main = mesh::ParseColor(run.slots[0].Get("default_filament_colour"));
  std::vector<mesh::Color> colors;
  // With one slot the list stays empty and the main color does for all. Otherwise it runs in step
  // with r.Objects.
  if (run.slots.size() > 1) {
    for (const auto& o : r.Objects) {
      auto it = run.slotOf.find(o.Name);
      int32_t slot = it == run.slotOf.end() ? 0 : it->second;
      // An object that is not found counts as slot 1, and a number past the end takes the last
      // slot: 5 with three slots becomes 3. This keeps the index below in range.
      slot = std::clamp<int32_t>(slot, 1, static_cast<int32_t>(run.slots.size()));
      colors.push_back(mesh::ParseColor(run.slots[size_t(slot - 1)].Get("default_filament_colour")));
    }
  }
  auto big = mesh::RenderPNG(r.Arranged, 512, main, colors, {}, run.plate.width, run.plate.depth, 0);
  if (!big) return fail(big.error());
  auto small = mesh::RenderPNG(r.Arranged, 128, main, colors, {}, run.plate.width, run.plate.depth, 0);
  if (!small) return fail(small.error());
  // Finish takes the file's path and both pictures, so the file is read back only afterwards; the
  // digest and the upload are then of the finished file.
  if (auto st = slicer::Finish(r.Path, run.model.code(), *big, *small); !st) return fail(st.error());
  auto file = base::readFile(r.Path);
  if (!file) return fail(file.error());
  {
    auto [sha, st] = put(ctx, safeFileName(w.name()) + ".gcode.3mf", "slice", *file);
    out.set_output_sha256(sha);
    if (!st) return fail(st.error());
  }
  {
    auto [sha, st] = put(ctx, "plate.png", "picture", *big);
    out.set_thumbnail_sha256(sha);
    if (!st) return fail(st.error());
  }
  std::string meshSha;
  {
    mesh::Mesh joined;
    for (const auto& m : r.Arranged) joined.Triangles.insert(joined.Triangles.end(), m.Triangles.begin(), m.Triangles.end());
    auto [sha, st] = put(ctx, "plate.stl", "slice", stlBytes(joined));
    meshSha = sha;
    if (!st) return fail(st.error());
  }
  if (!r.Warning.empty()) run.warnings.push_back(r.Warning);
  // Set before the review is done; if its geometry cannot be stored, this is taken back below.
  out.set_ok(true);
  out.set_warning(fmt::format("{}", fmt::join(run.warnings, "; ")));

  v1::SliceSummary* sum = out.mutable_summary();
  sum->set_model(run.model.model());
  sum->set_estimate_seconds(static_cast<int32_t>(r.Seconds));
  sum->set_grams(r.Grams);
  std::string material;
  // The first filament in use that names a type gives the material; the preset is asked only when
  // none does.
  for (const auto& u : r.Used) {
    if (!u.Type.empty()) {
      material = u.Type;
      break;
    }
  }
  sum->set_material(material.empty() ? run.slots[0].Get("filament_type") : material);
  sum->set_color(base::toUpper(run.slots[0].Get("default_filament_colour")));
  sum->set_thumbnail_sha256(out.thumbnail_sha256());
  sum->set_plate(1);
  sum->set_process(w.settings().process());
  sum->set_filament(w.settings().filament());
  sum->set_mesh_sha256(meshSha);
  // Slot k is used filament k + 1, because the sliced file counts from 1. There is a slot for each
  // listed filament, as takePresets made one from each.
  for (int k = 0; k < w.filaments_size(); ++k) {
    *sum->add_filaments() = summaryFilament(w.filaments(k), run.slots[size_t(k)], r.Used, k + 1);
  }

  say("review");
  auto paths = slicer::ReadSupportPaths(r.Path);
  std::vector<std::string> names;
  for (const auto& o : r.Objects) names.push_back(o.Name);
  // One object that asks for tree supports is enough for the whole review to use the tree numbers.
  bool tree = std::any_of(w.objects().begin(), w.objects().end(),
                          [](const auto& o) { return o.supports() == v1::SUPPORTS_TREE; });
  SupportNumbers nums = readSupports(run.process, tree);
  static const std::vector<slicer::SupportPath> none;
  auto [review, geometry] = reviewOverhangs(r.Arranged, names, run.review, paths ? *paths : none, nums);
  // Unreadable support paths do not fail the slice. The review is made with none, then marked
  // incomplete and cleared of its support findings, so that it does not pass for a bed without
  // supports.
  if (!paths) {
    review.set_complete(false);
    review.set_supports_read(false);
    review.clear_item_supports();
    review.set_error("Support paths could not be read: " + paths.error().text());
  }
  // Here the failure comes after the summary has been filled. The review is put into it first, so
  // the failed result still shows what was found.
  if (auto st = keepGeometry(*this, ctx, review, geometry); !st) {
    *sum->mutable_review() = review;
    out.set_ok(false);
    out.set_error(st.error().text());
    if (!ctx.done()) log_.warn("slice failed", "slice", w.slice_id(), "error", st.error().text());
    return out;
  }
  *sum->mutable_review() = std::move(review);
  say("saving");
  log_.info("sliced", "slice", w.slice_id(), "parts", run.inputs.size(), "seconds", r.Seconds, "grams", r.Grams);
  return out;
}

}  // namespace tarvo::worker
