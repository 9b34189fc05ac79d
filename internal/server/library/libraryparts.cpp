// Parts onto beds: BringParts, the one reader of part meshes and its cache, and
// the checks every saved bed item passes.
#include <fmt/format.h>

#include <cmath>
#include <set>

#include "internal/base/codes.h"
#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/blob/blob.h"
#include "internal/engrave/engrave.h"
#include "internal/marks/marks.h"
#include "internal/mesh/formats.h"
#include "internal/server/library/library.h"
#include "internal/server/libraryservice.h"
#include "internal/server/server.h"
#include "internal/server/storage/storage.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using base::invalid;
using base::precondition;

// Resolves each requested part to an entry and revision, waits for converted formats to be read,
// and reports the hash and name of the mesh that stands for the part. BringParts drives this
// through partOf, awaitRead and meshOf. meshOf goes through partMesh to readMesh, which fills the
// mesh cache that the part views also read. The two keep overloads store blobs by hash, and the
// check methods judge a bed item's marks and shapes, giving InvalidArgument refusals that a person
// can read.
constexpr int kMostParts = 200;
// The longest awaitRead stays with one part, so a call bringing several converted parts can wait
// this long for each in turn.
constexpr auto kReadWait = std::chrono::seconds(180);
constexpr auto kReadLook = std::chrono::milliseconds(200);

}  // namespace

// Parts are handled in the order asked and the first failure ends the call, so a response lists
// either all of them or none. Only the failing part's own entry is a candidate for removal.
base::Result<connect::Response<v1::BringPartsResponse>> libraryService::BringParts(
    const base::Context& ctx, const connect::Request<v1::BringPartsRequest>& req) {
  const auto& parts = req.msg.parts();
  if (parts.empty()) return base::fail(invalid("say which parts to bring in"));
  if (parts.size() > kMostParts) return base::fail(invalid(fmt::format("at most {} parts at once", kMostParts)));
  auto& lib = s->library();
  connect::Response<v1::BringPartsResponse> res;
  for (const auto& p : parts) {
    auto add = TARVO_TRY(lib.partOf(ctx, p));
    // The steps sit in a lambda because TARVO_TRY returns from the function around it. Here that
    // only leaves the lambda, so a failure still reaches the removal below. A failure in partOf,
    // above, leaves BringParts at once.
    auto brought = [&]() -> base::Status {
      const v1::Entry& e = add.Entry;
      if (!mesh::IsPart(static_cast<mesh::FileKind>(e.kind()))) {
        return base::fail(invalid(
            e.name() + " is not a part tarvo can put on a bed: it takes STL, OBJ, 3MF, STEP, AMF, glTF and FBX files"));
      }
      // A converted format has no usable mesh until its derivation is done. The finished revision
      // replaces the old one because meshOf needs the preview hash that it carries.
      if (mesh::Converted(e.name())) add.Revision = TARVO_TRY(lib.awaitRead(ctx, e, std::move(add.Revision)));
      auto [sha, name] = TARVO_TRY(lib.meshOf(ctx, e, add.Revision));
      auto* b = res.msg.add_parts();
      *b->mutable_entry() = e;
      *b->mutable_revision() = add.Revision;
      b->set_mesh_sha256(std::move(sha));
      b->set_mesh_name(std::move(name));
      return {};
    }();
    if (brought) continue;
    // A part refused here leaves no entry behind that this call made: the library
    // never shows a part nobody could put on a bed.
    if (add.Created) {
      // The removal gets a detached context because ctx may itself be what ended the wait. If the
      // removal fails, that is only logged, and the caller still gets the reason the part was
      // refused.
      if (auto gone = s->st().RemoveEntry(base::Context::detached(ctx), add.Entry.id()); !gone) {
        s->log().error("remove refused part", "entry", add.Entry.id(), "error", gone.error().text());
      }
    }
    return base::fail(std::move(brought.error()));
  }
  return res;
}

// Turns any of the three sources into an entry, a revision and a Created flag. A part named by
// entry id has Created false, which keeps BringParts from removing an entry that was there before
// the call.
base::Result<store::LibraryAdd> Library::partOf(const base::Context& ctx, const v1::NewPart& p) {
  switch (p.source_case()) {
    case v1::NewPart::kEntryId: {
      auto e = u_.entries.Entry(ctx, p.entry_id());
      if (!e) return base::fail(connectErr(e.error()));
      std::string revId = p.revision_id().empty() ? e->latest().id() : p.revision_id();
      auto rev = u_.entries.Revision(ctx, revId);
      if (!rev) return base::fail(connectErr(rev.error()));
      // The two ids are looked up separately, so without this check an entry could be paired with
      // another part's mesh.
      if (rev->entry_id() != e->id()) return base::fail(invalid("that revision is of another part"));
      return store::LibraryAdd{std::move(*e), std::move(*rev), false};
    }
    case v1::NewPart::kFile: return addUpload(ctx, p.file());
    case v1::NewPart::kOnshape: return importOnshape(ctx, p.onshape());
    default:
      return base::fail(invalid("say which part: one tarvo has, a file, or an Onshape part"));
  }
}

// Polls the stored revision until it is done or failed, or until kReadWait has passed. A revision
// that is already done returns without a sleep or a look at the store.
base::Result<v1::Revision> Library::awaitRead(const base::Context& ctx, const v1::Entry& e, v1::Revision rev) {
  // The waits run on the server's clock, so that tests drive them.
  auto clocked = base::Context::withClock(ctx, u_.clock);
  const auto until = u_.clock.steadyNow() + kReadWait;
  for (;;) {
    switch (rev.derive_state()) {
      case v1::DERIVE_STATE_DONE:
        return rev;
      case v1::DERIVE_STATE_FAILED:
        return base::fail(precondition(e.name() + " could not be read: " + rev.derive_error()));
      default:
        break;
    }
    auto left = until - u_.clock.steadyNow();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return base::fail(precondition(e.name() + " is still being read: try again in a moment"));
    }
    // The last nap is cut to the time left, so the wait does not overrun: with 50 ms left it
    // sleeps 50 ms, not 200. The type is spelled out because the two durations may differ in type,
    // and std::min needs one.
    auto nap = std::min<std::chrono::nanoseconds>(kReadLook, left);
    TARVO_TRY(clocked.sleep(nap));
    if (u_.clock.steadyNow() >= until) {
      return base::fail(precondition(e.name() + " is still being read: try again in a moment"));
    }
    auto again = u_.entries.Revision(ctx, rev.id());
    if (!again) return base::fail(connectErr(again.error()));
    rev = std::move(*again);
  }
}

// The mesh is read only to prove that it parses and has triangles, and to warm the cache; the
// result is dropped. The pair returned names the same blob that partMesh read, with the name that
// selects its reader.
base::Result<std::pair<std::string, std::string>> Library::meshOf(const base::Context& ctx, const v1::Entry& e,
                                                                  const v1::Revision& rev) {
  TARVO_TRY(partMesh(ctx, rev));
  if (!rev.preview_sha256().empty()) return std::pair{rev.preview_sha256(), std::string("preview.stl")};
  return std::pair{rev.sha256(), e.name()};
}

// The preview comes first when there is one, whatever the derive state says. Without one, the
// uploaded file itself is read, unless its derivation failed or its format has to be converted
// first. Errors that readMesh marks as the mesh's own fault become preconditions; others, such as
// a storage failure, are wrapped and passed on.
base::Result<std::shared_ptr<const mesh::Mesh>> Library::partMesh(const base::Context& ctx, const v1::Revision& rev) {
  base::Result<std::shared_ptr<const mesh::Mesh>> m;
  if (!rev.preview_sha256().empty()) {
    m = readMesh(ctx, rev.preview_sha256(), "preview.stl");
  } else {
    if (rev.derive_state() == v1::DERIVE_STATE_FAILED) {
      return base::fail(precondition(fmt::format("the mesh failed to derive: {}; run tarvo part {} rederive to read it again",
                                                 rev.derive_error(), rev.entry_id())));
    }
    auto e = u_.entries.Entry(ctx, rev.entry_id());
    if (!e) return base::fail(connectErr(e.error()));
    if (mesh::Converted(e->name())) return base::fail(precondition(e->name() + " is still being read"));
    m = readMesh(ctx, rev.sha256(), e->name());
  }
  if (m) return m;
  if (base::is(m.error(), ErrNoTriangle)) return base::fail(precondition("the part's mesh is empty"));
  if (const auto* bad = base::as<NotAMesh>(m.error())) {
    return base::fail(precondition("the part's mesh does not read: " + bad->reason));
  }
  return base::fail(base::wrap(m.error(), "read the part's mesh"));
}

// The cache key is the content hash alone; the name only tells LoadNamed which format to expect.
// Failures and empty meshes are not cached, so the next call reads them again.
base::Result<std::shared_ptr<const mesh::Mesh>> Library::readMesh(const base::Context& ctx, std::string_view sha,
                                                                  std::string_view name) {
  if (auto m = meshes.get(sha)) return m;
  std::shared_ptr<const mesh::Mesh> parsed;
  {
    auto bytes = TARVO_TRY(u_.storage.readBytes(ctx, sha));
    auto m = mesh::LoadNamed(name, bytes);
    if (!m) {
      // The reader's reason, without its package's word: it reaches the person.
      std::string reason = m.error().text();
      // The typed NotAMesh carries the shortened reason that partMesh shows, while the error's own
      // text keeps the prefix.
      if (reason.starts_with("mesh: ")) reason.erase(0, 6);
      return base::fail(base::Error::typed(NotAMesh{reason}, m.error().text()));
    }
    parsed = std::make_shared<const mesh::Mesh>(std::move(*m));
  }  // the bytes go before the mesh is kept
  if (parsed->Triangles.empty()) return base::fail(ErrNoTriangle);
  meshes.put(sha, parsed);
  return parsed;
}

// Hashes and copies the bytes, then hands them to the overload below, which does the storing.
base::Result<std::string> Library::keep(const base::Context& ctx, std::string_view bytes, std::string_view kind,
                                        std::string_view name) {
  blob::StringReader body{std::string(bytes)};
  return keep(ctx, base::sha256Hex(bytes), static_cast<int64_t>(bytes.size()), body, kind, name);
}

// A blob that already has a row is not stored again, and body is then left unread. Only a
// not-found answer leads on to storing; any other look-up error is returned. The upload is passed
// to KeepBlob as a callback that refers to body, so body must outlive the call.
base::Result<std::string> Library::keep(const base::Context& ctx, const std::string& sha, int64_t size,
                                        blob::Reader& body, std::string_view kind, std::string_view name) {
  if (auto row = u_.values.GetBlob(ctx, sha)) return sha;
  else if (!base::is(row.error(), store::ErrNotFound)) return base::fail(row.error());
  TARVO_TRY(u_.values.KeepBlob(ctx, store::Blob{sha, size, "", 0, std::string(kind)},
                               [&] { return u_.blobs.Put(ctx, sha, size, name, body); }));
  return sha;
}

// Checks the numbers alone, not whether the place lies on the part. Text running along (1, 0, 0)
// on a face pointing along (0, 0, 1) passes: both lengths are 1 and the dot product is 0.
base::Status Library::checkPlace(const v1::MarkPlace& p) {
  const double nums[] = {p.x(),        p.y(),        p.z(),        p.u_x(),        p.u_y(),
                         p.u_z(),      p.normal_x(), p.normal_y(), p.normal_z(), p.cap_height()};
  // This has to come before the geometry: comparisons with NaN are false, so a NaN would slip
  // through the tolerances below.
  for (double v : nums) {
    if (!std::isfinite(v)) return base::fail(invalid("a mark's place is numbers in mm"));
  }
  double ul = std::sqrt(p.u_x() * p.u_x() + p.u_y() * p.u_y() + p.u_z() * p.u_z());
  double nl = std::sqrt(p.normal_x() * p.normal_x() + p.normal_y() * p.normal_y() + p.normal_z() * p.normal_z());
  double dot = p.u_x() * p.normal_x() + p.u_y() * p.normal_y() + p.u_z() * p.normal_z();
  // The tolerances leave room for rounding. A dot product of 0.02 is about 1.1 degrees off a right
  // angle, so (1, 0, 0) with (0.05, 0, 1) is refused although both lengths pass.
  if (std::abs(ul - 1) > 0.01 || std::abs(nl - 1) > 0.01 || std::abs(dot) > 0.02) {
    return base::fail(invalid(
        "a mark's directions are two unit vectors at right angles: the way the text runs, and the way its face points"));
  }
  if (auto st = engrave::CheckSize(p.cap_height()); !st) return base::fail(invalid(st.error().text()));
  return base::ok();
}

// Also changes the item: text marks without an id are given one, so the caller has to save this
// same item. After a refusal, earlier marks may already have theirs.
base::Status Library::checkMarks(v1::BedItem& item) {
  if (!base::trim(item.engrave_text()).empty()) {
    // The text is checked in the form it takes with a uid in it, using the sample uid. Blank text
    // skips the check.
    auto text = marks::UidText(kSampleUid, base::trim(item.engrave_text()), {});
    if (auto st = engrave::CheckText(text); !st) return base::fail(invalid("the uid's mark: " + st.error().text()));
  }
  if (item.has_engrave_place()) TARVO_TRY(checkPlace(item.engrave_place()));
  if (item.has_version_mark() && item.version_mark().has_place()) TARVO_TRY(checkPlace(item.version_mark().place()));
  if (item.has_code_mark() && item.code_mark().has_place()) TARVO_TRY(checkPlace(item.code_mark().place()));
  constexpr int kMostTextMarks = 8;
  if (item.text_marks_size() > kMostTextMarks) {
    return base::fail(invalid(fmt::format("a part takes at most {} text marks", kMostTextMarks)));
  }
  for (auto& tm : *item.mutable_text_marks()) {
    if (auto st = engrave::CheckText(tm.text()); !st) return base::fail(invalid(st.error().text()));
    if (tm.has_place()) TARVO_TRY(checkPlace(tm.place()));
    if (tm.id().empty()) tm.set_id(uid::ID().substr(0, 6));
  }
  return base::ok();
}

// Ids need to be unique only within the one list passed in.
base::Status Library::checkVolumes(const base::Context& ctx,
                                   const google::protobuf::RepeatedPtrField<v1::ItemVolume>& vs) {
  std::set<std::string> ids;
  for (const auto& v : vs) {
    // The insert comes last, so only a shape with a kind and an id enters the set. For the ids a,
    // b, a the third insert reports false and the list is refused.
    if (v.kind() == v1::VOLUME_KIND_UNSPECIFIED || v.id().empty() || !ids.insert(v.id()).second) {
      return base::fail(invalid("a shape of a part has a kind and an id of its own"));
    }
    if (!u_.values.GetBlob(ctx, v.mesh_sha256())) {
      return base::fail(invalid("the mesh of shape " + v.id() + " is not one this account keeps"));
    }
  }
  return base::ok();
}

}  // namespace tarvo::server
