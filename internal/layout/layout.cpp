/*
 * Lays parts out on beds by carrying stored beds to the layout engine and back. A change reads the
 * whole set a bed belongs to, turns it into engine values, lets the engine work, then merges the
 * answer into the beds as read and saves them under the version that was read. If another writer
 * got there first, the read and the change are done again. The engine asks for meshes by hash
 * through a callback, so hashes must be filled in, and the current context stored, before it runs.
 * Checks and mark previews take the same way in but save nothing.
 */
#include "internal/layout/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "internal/base/codes.h"
#include "internal/base/crypto.h"
#include "internal/engrave/engrave.h"
#include "internal/slicer/marks.h"

namespace tarvo::layout {
namespace {

// Twelve lower-case hexadecimal digits, as the store makes ids.
std::string newID() { return base::hexEncode(base::randomBytes(6)); }

std::string parts(size_t n) { return n == 1 ? std::string("1 part") : fmt::format("{} parts", n); }

// The marks a copy carries, gathered as the slicer gathers them, so that what the
// engine shows is what gets cut.
std::shared_ptr<engine::Marks> marksOf(const v1::BedItem& it) {
  auto m = std::make_shared<engine::Marks>();
  // Fills just the marks::Source base of the engine's marks; Engrave lies outside that base, so it
  // is set separately on the next line.
  static_cast<marks::Source&>(*m) = slicer::ItemMarks(&it, it.uid());
  m->Engrave = it.engrave();
  return m;
}

// hasCode() is asked first, so an error without a code counts as not aborted and save() returns it
// instead of trying again.
bool aborted(const base::Error& e) { return e.hasCode() && e.code() == base::Code::Aborted; }

}  // namespace

// The returned function owns its base, token and a share of the client, so it may outlive this
// call. Trailing slashes are dropped first, because the path added later starts with one.
Fetch Blobs(std::string base, std::string token, std::shared_ptr<http::Sender> client) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return [base = std::move(base), token = std::move(token), client = std::move(client)](
             const base::Context& ctx, std::string_view sha) -> base::Result<std::string> {
    http::ClientRequest req;
    req.url = base + "/blobs/" + std::string(sha);
    req.header.set("Authorization", "Bearer " + token);
    auto resp = TARVO_TRY(client->send(ctx, std::move(req)));
    std::string_view shortSha = sha.substr(0, 8);
    if (resp->status != 200) {
      return base::failf("fetching the mesh {}: {} {}", shortSha, resp->status, http::statusText(resp->status));
    }
    // The read is bounded by maxMeshBytes, and the body is then hashed and compared with the name
    // it was asked for by. Damaged or swapped bytes thus end as an error here and never reach the
    // mesh loader.
    std::string body = TARVO_TRY(resp->readAll(maxMeshBytes));
    if (base::sha256Hex(body) != sha) return base::failf("the mesh {} came back as other bytes", shortSha);
    return body;
  };
}

// Mesh is the preview's hash, not the mesh itself, so an item without one must go through
// meshesOf() first. A missing rotation or placement stays unset in the engine's item rather than
// becoming zeros: a part at x 0, y 0 is placed, a part with no placement is not.
engine::Item engineItem(const v1::BedItem& it) {
  engine::Item e;
  e.ID = it.id();
  e.Part = it.entry_id();
  e.Mesh = it.preview_sha256();
  e.Name = it.name();
  e.Color = it.color();
  e.Marks = marksOf(it);
  if (it.has_rotation()) e.Rotation = mesh::Quat{it.rotation().x(), it.rotation().y(), it.rotation().z(), it.rotation().w()};
  if (it.has_placement()) e.Place = engine::Place{it.placement().x(), it.placement().y(), it.placement().yaw_degrees()};
  return e;
}

// Carries over just what the engine works with. Names, groups and targets stay behind, and back()
// recovers them by bed and item id, so the ids must pass through the engine unchanged. Beds keep
// their order; one without a plate keeps the engine's default Room.
engine::Set engineSet(const std::vector<v1::Bed>& beds) {
  engine::Set set;
  for (const auto& b : beds) {
    auto e = std::make_shared<engine::Bed>();
    e->ID = b.id();
    if (b.has_plate()) {
      const auto& p = b.plate();
      e->Room.W = p.width();
      e->Room.H = p.depth();
      for (const auto& k : p.keep_out()) e->Room.KeepOut.push_back({k.x0(), k.y0(), k.x1(), k.y1()});
      // True from two models up: a plate listing one model, or none, gives false.
      e->Room.Several = p.models_size() > 1;
      e->Brim = p.brim();
    }
    if (b.has_settings()) {
      e->Gap = b.settings().part_gap();
      e->Color = b.settings().color();
    }
    e->Held = b.state() == v1::BED_STATE_HELD;
    for (const auto& it : b.items()) e->Items.push_back(std::make_shared<engine::Item>(engineItem(it)));
    set.Beds.push_back(std::move(e));
  }
  return set;
}

// Merges the engine's answer into full copies of the stored messages, so fields the engine knows
// nothing of survive. The lookup covers the items of all the beds read, which lets a part that
// moved from one bed to another be found under its new bed. The maps point into read and newItems,
// so neither may change while this runs.
std::vector<v1::Bed> back(const engine::Set& laid, const std::vector<v1::Bed>& read,
                          const std::vector<v1::BedItem>& newItems) {
  std::map<std::string, const v1::Bed*> beds;
  std::map<std::string, const v1::BedItem*> items;
  for (const auto& b : read) {
    beds[b.id()] = &b;
    for (const auto& it : b.items()) items[it.id()] = &it;
  }
  // New copies are on no stored bed yet; without this they would be unknown below and dropped from
  // the result.
  for (const auto& it : newItems) items[it.id()] = &it;
  std::vector<v1::Bed> out;
  for (const auto& eb : laid.Beds) {
    v1::Bed b;
    if (auto r = beds.find(eb->ID); r != beds.end()) {
      b = *r->second;
    } else {
      // A bed the engine opened: like the bed it names.
      b.set_id(newID());
      if (auto like = beds.find(eb->Like); like != beds.end()) {
        b.set_name(like->second->name());
        if (like->second->has_settings()) *b.mutable_settings() = like->second->settings();
        if (like->second->has_target()) *b.mutable_target() = like->second->target();
        // The group id is what save() sorts beds by, so it puts the new bed in the same set as the
        // bed it is like.
        b.set_group_id(like->second->group_id());
      }
    }
    // The engine's list replaces the old one entirely: an item it left out is gone from this bed,
    // and one it moved here is added, in the engine's order.
    b.clear_items();
    for (const auto& ei : eb->Items) {
      auto src = items.find(ei->ID);
      if (src == items.end()) continue;
      v1::BedItem it = *src->second;
      // Only a place the engine gives is written; otherwise the copy keeps the placement it was
      // read with. Rotation follows the same rule.
      if (ei->Place) {
        it.mutable_placement()->set_x(ei->Place->X);
        it.mutable_placement()->set_y(ei->Place->Y);
        it.mutable_placement()->set_yaw_degrees(ei->Place->Yaw);
      }
      if (ei->Rotation) {
        it.mutable_rotation()->set_x(ei->Rotation->X);
        it.mutable_rotation()->set_y(ei->Rotation->Y);
        it.mutable_rotation()->set_z(ei->Rotation->Z);
        it.mutable_rotation()->set_w(ei->Rotation->W);
      }
      *b.add_items() = std::move(it);
    }
    out.push_back(std::move(b));
  }
  return out;
}

Client::Client(Beds beds, Library library, Fetch fetch)
    : beds_(std::move(beds)), library_(std::move(library)), fetch_(std::move(fetch)) {
  // The callback holds this, so the Client must stay at the same address for as long as the engine
  // may load meshes.
  engine_ = std::make_unique<engine::Engine>([this](const std::string& id) { return mesh(id); });
}

// Takes effect only before the first call of marking(), which reads these two once.
void Client::fontFrom(std::filesystem::path folder, engrave::FontSource src) {
  fontFolder_ = std::move(folder);
  fontSource_ = std::move(src);
}

// The engine's way to a mesh. Its callback passes only a hash, so the file name comes from what
// know() recorded and the context from what on() stored. A hash nobody recorded, such as one
// already saved on an item, is loaded as preview.stl. The lock ends before the fetch, so a slow
// download doesn't block on() or know().
base::Result<mesh::Mesh> Client::mesh(const std::string& hash) {
  std::string name;
  base::Context ctx = base::Context::background();
  {
    std::lock_guard lock(mu_);
    auto it = kinds_.find(hash);
    name = it != kinds_.end() ? it->second : std::string("preview.stl");
    ctx = ctx_;
  }
  auto bytes = TARVO_TRY(fetch_(ctx, hash));
  return mesh::LoadNamed(name, bytes);
}

// Go through here for engine work that may load a mesh: it stores the caller's context for mesh(),
// so that fetches run under it. The lock covers storing the context, not the use of the engine.
engine::Engine& Client::on(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  ctx_ = ctx;
  return *engine_;
}

void Client::know(const std::string& hash, const std::string& name) {
  std::lock_guard lock(mu_);
  kinds_[hash] = name;
}

// Takes bed ids but returns whole sets: the first call finds a bed's group, the second lists that
// group. Empty ids are skipped, so callers can pass an unused second id. Two beds of one group
// give a single set, which keeps save() from sending the set twice.
base::Result<std::vector<Client::Set>> Client::read(const base::Context& ctx, const std::vector<std::string>& ids) {
  std::vector<Set> sets;
  for (const auto& id : ids) {
    if (id.empty()) continue;
    connect::Request<v1::ListBedsRequest> one;
    one.msg.add_ids(id);
    auto found = TARVO_TRY(beds_->ListBeds(ctx, one));
    if (found.msg.beds_size() == 0) return base::fail(base::notFound("no bed " + id));
    const std::string group = found.msg.beds(0).group_id();
    if (std::any_of(sets.begin(), sets.end(), [&](const Set& s) { return s.group == group; })) continue;
    connect::Request<v1::ListBedsRequest> all;
    all.msg.set_group_id(group);
    auto got = TARVO_TRY(beds_->ListBeds(ctx, all));
    Set s;
    s.group = group;
    s.beds.assign(got.msg.beds().begin(), got.msg.beds().end());
    // Oldest first, with ties left in the order received, so the engine meets the beds in a steady
    // order.
    std::stable_sort(s.beds.begin(), s.beds.end(),
                     [](const v1::Bed& a, const v1::Bed& b) { return a.created_at() < b.created_at(); });
    // The set's version is the highest among its beds: versions 4, 7 and 5 give 7. save() sends it
    // back with the set.
    for (const auto& b : s.beds) s.version = std::max(s.version, b.version());
    sets.push_back(std::move(s));
  }
  return sets;
}

// Read, change, write, repeated when the write is aborted. change may therefore run several times,
// each time on freshly read beds, and must not rely on results of an earlier run. Errors from
// reading or from change itself end the loop at once, as does an abort on attempt maxAttempts.
base::Result<Result> Client::save(const base::Context& ctx, std::string_view bedID, std::string_view secondID,
                                  std::string_view description, const Change& change) {
  for (int attempt = 1;; ++attempt) {
    auto sets = TARVO_TRY(read(ctx, {std::string(bedID), std::string(secondID)}));
    std::vector<v1::Bed> all;
    // The ids known before the change; a saved bed whose id is not among them was made by it and
    // is reported in Made.
    std::set<std::string> readIDs;
    for (const auto& s : sets) {
      for (const auto& b : s.beds) {
        all.push_back(b);
        readIDs.insert(b.id());
      }
    }
    auto changed = TARVO_TRY(change(std::move(all)));
    connect::Request<v1::SaveSetsRequest> req;
    req.msg.set_what(std::string(description));
    for (const auto& s : sets) {
      auto* state = req.msg.add_sets();
      state->set_group_id(s.group);
      state->set_version(s.version);
      // Beds are sent under the set whose group they carry, including those the change left alone,
      // so the request holds the set as a whole.
      for (const auto& b : changed.beds) {
        if (b.group_id() == s.group) *state->add_beds() = b;
      }
    }
    auto saved = beds_->SaveSets(ctx, req);
    if (!saved) {
      // Another writer saved the set since it was read: read it again and redo the change.
      if (aborted(saved.error()) && attempt < maxAttempts) continue;
      return base::fail(std::move(saved.error()));
    }
    Result r;
    for (const auto& b : saved->msg.beds()) {
      if (b.id() == bedID) {
        r.Bed = b;
      } else if (!readIDs.contains(b.id())) {
        r.Made.push_back(b);
      }
      r.Beds.push_back(b);
    }
    r.Note = std::move(changed.note);
    r.Closer = changed.closer;
    return r;
  }
}

// Fills in the mesh hash of items that lack one, in place, with a single library call for all of
// them, and records the file names for mesh(). Nothing is asked when no hash is missing.
base::Status Client::meshesOf(const base::Context& ctx, std::vector<v1::Bed>& beds) {
  // These point at the items inside beds, so no item may be added or removed until the hashes are
  // written below.
  std::vector<v1::BedItem*> missing;
  for (auto& b : beds) {
    for (auto& it : *b.mutable_items()) {
      if (it.preview_sha256().empty()) missing.push_back(&it);
    }
  }
  if (missing.empty()) return base::ok();
  connect::Request<v1::BringPartsRequest> req;
  for (const auto* it : missing) {
    auto* p = req.msg.add_parts();
    p->set_entry_id(it->entry_id());
    p->set_revision_id(it->revision_id());
  }
  auto got = library_->BringParts(ctx, req);
  if (!got) return base::fail(base::wrapText(got.error(), "read the parts' meshes"));
  // Answers are matched to items by position, so with fewer answers than items the loop below
  // would read past the end.
  if (static_cast<size_t>(got->msg.parts_size()) < missing.size()) {
    return base::failf("read the parts' meshes: the library brought {} of the {} parts asked for",
                       got->msg.parts_size(), missing.size());
  }
  for (size_t i = 0; i < missing.size(); ++i) {
    const auto& p = got->msg.parts(static_cast<int>(i));
    know(p.mesh_sha256(), p.mesh_name());
    missing[i]->set_preview_sha256(p.mesh_sha256());
  }
  return base::ok();
}

// The path shared by the engine's operations. Meshes come first, since engineSet() copies the
// hashes; back() then starts from the same beds, so hashes found here are saved along with the
// layout. op gets a newly built set on each attempt.
base::Result<Result> Client::changeTo(const base::Context& ctx, std::string_view bedID, std::string_view secondID,
                                      std::string_view description, const Op& op,
                                      const std::vector<v1::BedItem>& newItems) {
  return save(ctx, bedID, secondID, description, [&](std::vector<v1::Bed> beds) -> base::Result<Changed> {
    TARVO_TRY(meshesOf(ctx, beds));
    engine::Engine& e = on(ctx);
    auto laid = TARVO_TRY(op(e, engineSet(beds)));
    return Changed{back(laid.Set, beds, newItems), std::move(laid.Note), laid.Closer};
  });
}

// The bed is made first because Add() needs its id. If adding fails, the bed is deleted again, so
// the caller isn't left with an empty bed from a call that reported an error.
base::Result<Result> Client::Create(const base::Context& ctx, const v1::CreateBedRequest& req,
                                    const std::vector<v1::NewPart>& partsIn) {
  auto made = TARVO_TRY(beds_->CreateBed(ctx, connect::Request<v1::CreateBedRequest>(req)));
  const v1::Bed& bed = made.msg.bed();
  if (partsIn.empty()) {
    Result r;
    r.Bed = bed;
    r.Beds.push_back(bed);
    return r;
  }
  auto added = Add(ctx, bed.id(), partsIn);
  if (!added) {
    connect::Request<v1::DeleteBedRequest> del;
    del.msg.set_id(bed.id());
    (void)beds_->DeleteBed(ctx, del);  // the failure to add is what the caller hears
    return base::fail(std::move(added.error()));
  }
  return added;
}

base::Result<Result> Client::Add(const base::Context& ctx, std::string_view bedID,
                                 const std::vector<v1::NewPart>& partsIn) {
  if (partsIn.empty()) return base::fail("say which parts to put on the bed");
  // The copies are counted before any is made: a count from outside may be as large
  // as an int32 holds, and making that many items first took the machine's memory.
  size_t copiesAsked = 0;
  for (const auto& p : partsIn) {
    // Copies are cloned with their placement, so several copies of a placed part would all lie on
    // the same spot.
    if (p.has_placement() && p.copies() > 1) {
      return base::fail(
          engine::refused("a part given a place is one copy, at a position in mm on the plate and a yaw in degrees"));
    }
    // A count of zero or below means one copy, here and in the loop that makes them, so both must
    // use the same rule. Counts of 0, 1 and 5 ask for 7 copies.
    copiesAsked += static_cast<size_t>(std::max(1, p.copies()));
  }
  if (copiesAsked > engine::Engine::maxItems) {
    return base::fail(engine::refused(fmt::format("a bed holds at most {} parts", engine::Engine::maxItems)));
  }
  connect::Request<v1::BringPartsRequest> bring;
  for (const auto& p : partsIn) *bring.msg.add_parts() = p;
  auto brought = TARVO_TRY(library_->BringParts(ctx, bring));
  // Parts are paired with their answers by position: a short answer would put the
  // wrong meshes on the wrong parts, or silently leave some out.
  if (static_cast<size_t>(brought.msg.parts_size()) != partsIn.size()) {
    return base::failf("the library brought {} of the {} parts asked for", brought.msg.parts_size(), partsIn.size());
  }
  std::vector<v1::BedItem> copies;
  std::vector<std::string> added;
  for (size_t i = 0; i < partsIn.size(); ++i) {
    const auto& p = partsIn[i];
    const auto& b = brought.msg.parts(static_cast<int>(i));
    // Recorded before BestFace() or Put() can ask for the mesh, so that it loads under its own
    // file name.
    know(b.mesh_sha256(), b.mesh_name());
    v1::BedItem it;
    it.set_entry_id(b.entry().id());
    it.set_name(b.entry().name());
    it.set_revision_id(b.revision().id());
    if (b.revision().has_registration()) *it.mutable_registration() = b.revision().registration();
    it.set_preview_sha256(b.mesh_sha256());
    if (p.has_rotation()) *it.mutable_rotation() = p.rotation();
    it.set_supports(p.supports());
    it.set_color(p.color());
    it.set_color_code(p.color_code());
    if (p.has_placement()) *it.mutable_placement() = p.placement();
    *it.mutable_volumes() = p.volumes();
    *it.mutable_overrides() = p.overrides();
    it.set_supports_only_marked(p.supports_only_marked());
    it.set_engrave_text(p.engrave_text());
    if (p.has_engrave_place()) *it.mutable_engrave_place() = p.engrave_place();
    *it.mutable_text_marks() = p.text_marks();
    if (p.has_version_mark()) *it.mutable_version_mark() = p.version_mark();
    if (p.has_code_mark()) *it.mutable_code_mark() = p.code_mark();
    // Engraving is on unless the request says otherwise; reading the field alone could not tell
    // unset from false.
    it.set_engrave(p.has_engrave() ? p.engrave() : true);
    // A face found here overrides the rotation in the request; when none is found, that rotation
    // stays. It is worked out once per part, before the copies are cloned.
    if (p.orient()) {
      auto face = TARVO_TRY(on(ctx).BestFace(b.mesh_sha256()));
      if (face) {
        it.mutable_rotation()->set_x(face->X);
        it.mutable_rotation()->set_y(face->Y);
        it.mutable_rotation()->set_z(face->Z);
        it.mutable_rotation()->set_w(face->W);
      }
    }
    for (int c = 0; c < std::max(1, p.copies()); ++c) {
      v1::BedItem copy = it;
      copy.set_id(newID());
      // Ids from the request are dropped, since cloning would otherwise repeat the same text mark
      // id in each copy.
      for (auto& t : *copy.mutable_text_marks()) t.clear_id();
      added.push_back(copy.id());
      copies.push_back(std::move(copy));
    }
  }
  std::vector<engine::Item> items;
  for (const auto& c : copies) items.push_back(engineItem(c));
  const std::string bed(bedID);
  // copies goes along as newItems because the engine's items lack most fields, such as supports
  // and volumes; back() takes those from here by id. The ids were made outside the retried part,
  // so those in Added still hold after a second attempt.
  auto r = TARVO_TRY(changeTo(
      ctx, bedID, "", "",
      [&](engine::Engine& e, const engine::Set& set) { return e.Put(set, bed, items); }, copies));
  r.Added = std::move(added);
  return r;
}

base::Result<Result> Client::Arrange(const base::Context& ctx, std::string_view bedID,
                                     const std::vector<std::string>& ids, bool byPart, bool allHeld) {
  // Named parts win over byPart in the description: three ids give "arranged 3 parts" whether or
  // not byPart is set.
  std::string what = !ids.empty() ? "arranged " + parts(ids.size()) : byPart ? "arranged by part" : "arranged";
  const std::string bed(bedID);
  return changeTo(
      ctx, bedID, "", what,
      [&](engine::Engine& e, const engine::Set& set) { return e.Arrange(set, bed, ids, byPart, allHeld); }, {});
}

base::Result<Result> Client::Orient(const base::Context& ctx, std::string_view bedID,
                                    const std::vector<std::string>& ids) {
  std::string what = ids.empty() ? std::string("oriented every part") : "oriented " + parts(ids.size());
  const std::string bed(bedID);
  return changeTo(
      ctx, bedID, "", what, [&](engine::Engine& e, const engine::Set& set) { return e.Orient(set, bed, ids); }, {});
}

// The target bed is passed as the second id, so when it belongs to another set, that set is read
// and saved in the same request. places becomes the engine's list in the order given.
base::Result<Result> Client::Move(const base::Context& ctx, std::string_view bedID,
                                  const std::vector<std::string>& ids, std::string_view toBed,
                                  const std::vector<v1::Placement>& places) {
  std::vector<engine::Place> at;
  for (const auto& p : places) at.push_back({p.x(), p.y(), p.yaw_degrees()});
  const std::string from(bedID), to(toBed);
  return changeTo(
      ctx, bedID, toBed, "",
      [&](engine::Engine& e, const engine::Set& set) { return e.Move(set, from, ids, to, at); }, {});
}

// Changes the stored beds directly, without a layout step. edit may run again after an aborted
// save, so it must give the right result on newly read beds. Afterwards, text marks without a
// place get one from the engine, so only items with such a mark need a mesh or the font.
base::Result<Result> Client::Edit(const base::Context& ctx, std::string_view bedID, std::string_view description,
                                  const EditFn& edit) {
  return save(ctx, bedID, "", description, [&](std::vector<v1::Bed> beds) -> base::Result<Changed> {
    TARVO_TRY(edit(beds));
    for (auto& b : beds) {
      for (auto& it : *b.mutable_items()) {
        bool unplaced = std::any_of(it.text_marks().begin(), it.text_marks().end(),
                                    [](const v1::TextMark& t) { return !t.has_place(); });
        if (!unplaced) continue;
        auto placed = TARVO_TRY(placeTexts(ctx, it));
        // The item's whole list is replaced by the engine's answer, not just the marks that lacked
        // a place.
        it.clear_text_marks();
        for (auto& t : placed) *it.add_text_marks() = std::move(t);
      }
    }
    return Changed{std::move(beds), "", 0};
  });
}

base::Result<std::map<std::string, std::string>> Client::Problems(const base::Context& ctx, const v1::Bed& bed) {
  // Without its plate's size a bed has nothing to be measured against.
  if (!bed.has_plate() || bed.plate().width() <= 0 || bed.plate().depth() <= 0) return std::map<std::string, std::string>{};
  // Works on a copy, so hashes filled in for the check don't reach the caller's bed.
  std::vector<v1::Bed> one{bed};
  TARVO_TRY(meshesOf(ctx, one));
  auto checked = TARVO_TRY(on(ctx).Check(engineSet(one).Beds));
  return std::move(checked.Problems);
}

// Gives the engine ready to work on marks, with its font loaded. The font is sought once per
// Client, and a failure is kept: later calls return the same error without trying again. The
// context is stored on each call, not only the first.
base::Result<engine::Engine*> Client::marking(const base::Context& ctx) {
  std::call_once(fontOnce_, [&] {
    const engrave::FontSource& src = fontSource_ ? *fontSource_ : engrave::defaultFontSource();
    auto path = engrave::FetchFont(fontFolder_, src);
    if (!path) {
      // Where a copy was looked for and the way out, not the download's own words.
      auto folder = fontFolder_.empty() ? engrave::defaultFontFolder() : base::Result<std::filesystem::path>(fontFolder_);
      fontErr_ = folder ? engrave::NoFont(*folder, src, path.error()) : std::move(path.error());
      return;
    }
    auto font = engrave::LoadFont(*path);
    if (!font) {
      fontErr_ = base::wrap(std::move(font.error()), "the engraver's font");
      return;
    }
    engine_->UseFont(std::make_shared<const engrave::Font>(std::move(*font)));
  });
  if (fontErr_) return base::fail(*fontErr_);
  return &on(ctx);
}

base::Result<std::vector<engine::MarkAt>> Client::Marks(const base::Context& ctx, const v1::BedItem& itemIn) {
  v1::BedItem item = itemIn;
  // meshesOf() takes beds, so the item is wrapped in a bed of its own and read back with its hash
  // filled in.
  std::vector<v1::Bed> one(1);
  *one[0].add_items() = item;
  TARVO_TRY(meshesOf(ctx, one));
  item = one[0].items(0);
  auto* e = TARVO_TRY(marking(ctx));
  auto at = TARVO_TRY(e->MarksOf(engineItem(item)));
  return *at;
}

// Asks the engine where an item's texts go and turns the answer into messages. The hash found on
// the way stays in the local copy; the caller gets only the marks.
base::Result<std::vector<v1::TextMark>> Client::placeTexts(const base::Context& ctx, const v1::BedItem& itemIn) {
  v1::BedItem item = itemIn;
  std::vector<v1::Bed> one(1);
  *one[0].add_items() = item;
  TARVO_TRY(meshesOf(ctx, one));
  item = one[0].items(0);
  auto* e = TARVO_TRY(marking(ctx));
  auto placed = TARVO_TRY(e->PlaceTexts(engineItem(item)));
  std::vector<v1::TextMark> out;
  for (const auto& t : placed) {
    v1::TextMark m;
    m.set_id(t.ID);
    m.set_text(t.Text);
    // A text the engine found no place for is returned without one, so has_place() still tells the
    // two apart.
    if (t.Place) *m.mutable_place() = slicer::PlaceOf(*t.Place);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace tarvo::layout
