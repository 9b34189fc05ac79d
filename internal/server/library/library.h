// The library: parts and their revisions, parts readied for beds through the one
// mesh cache, files looked into before a person decides, the faces, engraving
// places and overhangs of a part, the part registry's answers about parts from
// Onshape, the Onshape relay, part import from Onshape, beds of a part and moving
// them onto a new revision, and part update checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/executor.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/base/seal.h"
#include "internal/engrave/engrave.h"
#include "internal/mesh/mesh.h"
#include "internal/server/library/librarymem.h"
#include "internal/server/library/meshcache.h"
#include "internal/server/library/onshapeask.h"

namespace google::protobuf {
template <typename Element>
class RepeatedPtrField;
}
namespace tarvo::v1 {
class AddUploadRequest;
class Bed;
class BedItem;
class BedMoved;
class CheckRegistryResponse;
class ConnectResponse;
class Entry;
class FinishOnshapeRequest;
class ImportProjectRequest;
class ImportProjectResponse;
class ItemVolume;
class MarkPlace;
class NewPart;
class OnshapeBranch;
class OnshapePart;
class OnshapeRef;
class OpenedFile;
class PartFilter;
class PartRegistration;
class PartUpdate;
class RegistrySettings;
class SaveSetsRequest;
class SaveSetsResponse;
class Revision;
class Rotation;
class SupportPaint;
class TessellateResponse;
}  // namespace tarvo::v1
namespace tarvo::store {
struct Blob;
struct LibraryAdd;
class BedsArea;
class LibraryArea;
class NoticesArea;
class SettingsArea;
}  // namespace tarvo::store

namespace tarvo::engine {
class Engine;
}

namespace tarvo::blob {
class Reader;
class Store;
}

namespace tarvo::registry {
struct Asked;
struct Client;
}  // namespace tarvo::registry

namespace tarvo::server {

struct CallTask;
struct Config;
class Events;
struct Inbox;
class OnshapeRelay;
struct Room;
struct Storage;
class TaskBook;

// The bytes of a file did not read as a mesh; the text is the reason.
struct NotAMesh {
  std::string reason;
};
// A file that reads but holds no triangle.
inline const base::Error ErrNoTriangle = base::Error::sentinel("it holds no triangle");

// The sample uid a mark is checked and measured with before its copy has one.
inline constexpr std::string_view kSampleUid = "G4291Y";

// The plates of a Bambu Studio project: 1 for one that does not read or names none.
int32_t projectPlates(std::string_view bytes);

// The base name of a name as a client sends it: "\" as "/", trailing "/" ignored,
// the part after the last "/" ("/" for a name of only slashes).
std::string baseName(std::string_view name);
// Whether text is exactly 64 characters of 0-9 and a-f.
bool isSha256(std::string_view text);

struct Library {
  // What the library works with: the entries, beds, values and questions kept,
  // the byte store and its reader, the inbox, the plate room, the hub, the list of
  // long calls, the server's configuration, the executor, the clock and the log.
  struct Uses {
    store::LibraryArea& entries;
    store::BedsArea& beds;
    store::SettingsArea& values;
    store::NoticesArea& notices;
    Storage& storage;
    blob::Store& blobs;
    Inbox& inbox;
    Room& room;
    Events& events;
    TaskBook& taskBook;
    const Config& config;
    base::Executor& executor;
    const base::Clock& clock;
    const base::Logger& log;
  };
  explicit Library(Uses uses);
  ~Library();

 private:
  Uses u_;

 public:

  // Parsed part meshes by the SHA-256 of their bytes; its own lock.
  MeshCache meshes;
  // The memory that reading zips and previews of outside files may hold at once,
  // over every call; its own lock.
  ByteBudget reading{ByteBudget::kDefault};
  // The preview of each file read for one, by the file's SHA-256.
  OncePerFile previews;
  // Onshape questions go here: the relay once restore made it; tests may put a
  // fake in its place before the server starts.
  std::shared_ptr<OnshapeAsk> onshape;
  // The relay itself (relay.h); none before restore.
  std::shared_ptr<OnshapeRelay> relay;

  // Restore: makes the relay, which sends and picks its agent through the agent
  // link's callbacks, and puts it in onshape unless a test filled that (relay.cpp).
  void makeOnshapeRelay(std::function<base::Status(std::string_view agent, v1::ConnectResponse cmd)> send,
                        std::function<std::string()> pick);
  // What the agent link tells the relay: a registered stream (its name, whether
  // it serves Onshape, the Onshape calls it holds), the end of an Onshape agent's
  // stream, and an agent's answer. Nothing before the relay is made.
  void onshapeJoined(std::string_view agent, bool serves, const std::vector<std::string>& held);
  void onshapeLeft(std::string_view agent);
  void finishOnshape(std::string_view agent, const v1::FinishOnshapeRequest& answer);
  // The agent Onshape calls go to now, as the agent link picks it; empty when none
  // is connected or before the relay is made.
  std::string onshapeAgent() const;

  // Pass steps; each check runs as one background task at a time.
  void watchPartUpdates(const base::Context& ctx);
  // Every 180 s of the server's clock, unless a sweep still runs: one task that
  // asks the registry about every revision in use. Takes its own lock only.
  void watchRegistry(const base::Context& ctx);

  // ---- entries and revisions (library.cpp)
  // Files an upload as an entry or a new revision of one. Errors are RPC errors.
  base::Result<store::LibraryAdd> addUpload(const base::Context& ctx, const v1::AddUploadRequest& req);

  // ---- parts onto beds and the mesh cache (libraryparts.cpp)
  // The part a NewPart names; Created when a file or Onshape part made its entry now.
  base::Result<store::LibraryAdd> partOf(const base::Context& ctx, const v1::NewPart& p);
  // Waits until the revision's reading ends: at most 180 s, looking every 200 ms.
  base::Result<v1::Revision> awaitRead(const base::Context& ctx, const v1::Entry& e, v1::Revision rev);
  // The SHA-256 and file name of the mesh that stands for a revision, once it reads.
  base::Result<std::pair<std::string, std::string>> meshOf(const base::Context& ctx, const v1::Entry& e,
                                                           const v1::Revision& rev);
  // The one reader of part meshes: the parsed mesh that stands for a revision.
  base::Result<std::shared_ptr<const mesh::Mesh>> partMesh(const base::Context& ctx, const v1::Revision& rev);
  // A mesh by its bytes, through the cache. Fails with NotAMesh, ErrNoTriangle, or
  // the byte store's own error.
  base::Result<std::shared_ptr<const mesh::Mesh>> readMesh(const base::Context& ctx, std::string_view sha,
                                                           std::string_view name);
  // Keeps bytes in the byte store as a blob of kind; their SHA-256.
  base::Result<std::string> keep(const base::Context& ctx, std::string_view bytes, std::string_view kind,
                                 std::string_view name);
  // The same for bytes whose SHA-256 and size are known, read from body.
  base::Result<std::string> keep(const base::Context& ctx, const std::string& sha, int64_t size, blob::Reader& body,
                                 std::string_view kind, std::string_view name);

  // What every bed item saved must pass (InvalidArgument); checkMarks gives text
  // marks without an id one.
  static base::Status checkMarks(v1::BedItem& item);
  static base::Status checkPlace(const v1::MarkPlace& p);
  base::Status checkVolumes(const base::Context& ctx, const google::protobuf::RepeatedPtrField<v1::ItemVolume>& vs);

  // ---- opening and previewing files (libraryopen.cpp)
  // The 3D files of an uploaded zip, each kept as a blob of its own.
  base::Result<std::vector<v1::OpenedFile>> openZip(const base::Context& ctx, const v1::AddUploadRequest& f,
                                                    std::string_view zipName, const store::Blob& row);
  // The preview of a 3MF or OBJ read here: once per file, within the reading budget.
  base::Result<std::string> previewByReading(const base::Context& ctx, const v1::AddUploadRequest& f,
                                             std::string_view name, const store::Blob& row);
  base::Result<std::string> previewByWorker(const base::Context& ctx, const v1::AddUploadRequest& f);

  // ---- faces, engravings and support faces (libraryviews.cpp)
  // The mesh of the revision named, else of the entry's newest revision.
  base::Result<std::shared_ptr<const mesh::Mesh>> revisionMesh(const base::Context& ctx, std::string_view revisionId,
                                                               std::string_view entryId);
  // The engraving font, loaded on first use and kept; a failure keeps nothing.
  base::Result<std::shared_ptr<const engrave::Font>> engraveFont();
  // Where the font comes from; by default fetched into the uploads folder's "font".
  std::function<base::Result<engrave::Font>()> loadFont;
  // The check of a bed item's support paint (InvalidArgument).
  base::Status checkSupportPaint(const base::Context& ctx, std::string_view revisionId, std::string_view entryId,
                                 const v1::Rotation* rotation, const v1::SupportPaint* paint);

  // ---- the layout engine (libraryengine.cpp)
  // Makes the room's engine, at start before any call is served, reading meshes
  // through revisionMeshes.
  void makeLayoutEngine();
  // The engine's source of meshes: a revision id's mesh, through the mesh cache.
  base::Result<mesh::Mesh> revisionMeshes(const std::string& revisionId);

  // ---- the part registry (registry.cpp); its state has its own lock, never
  // held across a call
  static constexpr size_t kRegistryBatch = 500;
  static constexpr std::chrono::seconds kRegistryEvery{180};
  // Questions asked for a person waiting (an import, a listing) take no longer.
  static constexpr std::chrono::seconds kRegistryWaiting{3};
  struct RegistryCounts {
    int asked = 0;  // revisions asked about
    int known = 0;  // answers that said KNOWN
  };
  // The client of the registry set, or none when no address is set. The key is
  // read from its sealed setting.
  base::Result<std::optional<registry::Client>> registryClient(const base::Context& ctx);
  // Asks about revisions (every revision in use when none are given), 500 to a
  // question, and keeps the answers. No registry: nothing is asked.
  base::Result<RegistryCounts> askRegistry(const base::Context& ctx,
                                           const std::optional<std::vector<v1::Revision>>& revisions);
  // What a revision is asked with: its id, its Onshape reference and its recorded measures.
  static registry::Asked askedOf(const v1::Revision& rev);
  // Stores answers by revision id; publishes the entries and the beds still to
  // print that hold a changed revision, and slices again those whose cut text changed.
  base::Status keepRegistrations(const base::Context& ctx, const std::map<std::string, v1::PartRegistration>& answers);
  // For a revision just imported from Onshape: asks about it (at most 3 s) and
  // sets its registration when the registry answers. Failures are logged only.
  void registerRevision(const base::Context& ctx, v1::Revision& rev);
  // For an Onshape listing: sets each part's registration and gives the
  // registry's filters by position. Nothing is stored; failures are logged only.
  // branch: the branch listed, or nullptr.
  std::vector<v1::PartFilter> markRegistered(const base::Context& ctx, std::string_view documentId,
                                             const v1::OnshapeBranch* branch,
                                             google::protobuf::RepeatedPtrField<v1::OnshapePart>& parts);
  base::Result<v1::RegistrySettings> registrySettings(const base::Context& ctx);
  // Asks the registry about an entry's revisions (every revision in use when
  // entryId is empty) now; what CheckRegistry answers.
  base::Result<v1::CheckRegistryResponse> checkRegistry(const base::Context& ctx, const std::string& entryId);
  // Below SetRegistry: errors are RPC errors.
  base::Result<v1::RegistrySettings> setRegistry(const base::Context& ctx, std::string_view url,
                                                 const std::optional<std::string>& key);
  // Ends a sweep that runs; at the server's end, before the rest goes.
  void stopRegistry();

  // ---- Onshape part import (onshapeimport.cpp); the exports in flight have their
  // own lock, held only around their table
  // One exact state of an Onshape part as a library revision: exported once per
  // state, kept, and filed as an entry of the folder "Onshape". Errors are RPC errors.
  base::Result<store::LibraryAdd> importOnshape(const base::Context& ctx, const v1::OnshapeRef& ref);

  // ---- part beds and moving beds onto a new revision (partbeds.cpp)
  // Saves sets of beds as SaveSets does; registered by the beds feature.
  std::function<base::Result<v1::SaveSetsResponse>(const base::Context&, const v1::SaveSetsRequest&)> saveSets;
  // The entry as stored after bringing in, the revision now newest, whether it is new.
  using BroughtIn = std::tuple<v1::Entry, v1::Revision, bool>;
  // Tests put a fake import of one part state here; unset, importOnshape runs.
  std::function<base::Result<BroughtIn>(const base::Context&, const v1::OnshapeRef&)> importState;
  // Whether the server can follow the reference in Onshape.
  static bool followable(const v1::OnshapeRef& ref);
  // Errors are RPC errors.
  base::Result<BroughtIn> bringInNewState(const base::Context& ctx, const v1::Entry& e);
  // One record per id, in order; fails only when a bed cannot be read.
  base::Result<std::vector<v1::BedMoved>> moveBeds(const base::Context& ctx, const v1::Entry& e,
                                                   const v1::Revision& rev, const std::vector<std::string>& bedIds);
  base::Status moveInSet(const base::Context& ctx, const v1::Entry& e, const v1::Revision& rev,
                         const std::string& setId, const std::vector<v1::BedMoved*>& records);
  struct MovedCopies {
    int32_t copies = 0;
    int32_t replaced = 0;
  };
  base::Result<MovedCopies> moveBedItems(v1::Bed& bed, const v1::Entry& e, const v1::Revision& rev);
  // Live HELD or QUEUED beds (newest first) holding the part below the revision's number.
  base::Result<std::vector<v1::Bed>> bedsBehind(const base::Context& ctx, const v1::Entry& e, const v1::Revision& rev);
  static std::string bedsNamed(const std::vector<v1::Bed>& beds);

  // ---- questions about moving beds (partasks.cpp)
  void bringUpAutomatically(const base::Context& ctx, const v1::Entry& e);
  void askAboutBeds(const base::Context& ctx, const v1::Entry& e, const v1::Revision& rev,
                    const std::vector<v1::Bed>& beds);
  void awaitUpdateAnswer(const base::Context& ctx, const std::string& id);
  void withdrawUpdateAsks(const base::Context& ctx, std::string_view entryId);
  // At start: the open questions waited on again.
  void resumeUpdateAsks(const base::Context& ctx);

  // ---- part update checks (updates.cpp)
  // The kept Onshape settings, read where they are used (the settings feature
  // writes them): the eagerness's number, QUIET's (1) when unset or unreadable,
  // and whether changed parts come in by themselves.
  static constexpr std::string_view kEagernessKey = "onshape.eagerness";
  static constexpr std::string_view kAutoUpdateKey = "onshape.auto_update";
  int onshapeEagerness(const base::Context& ctx);
  bool onshapeAutoUpdate(const base::Context& ctx);
  // Checks the named entries (every Onshape entry when none); fails only without
  // an Onshape agent, on a store failure, or when the context ends.
  base::Status checkParts(const base::Context& ctx, const std::vector<std::string>& ids, bool force);
  // Ends the hourly check that runs; at the server's end.
  void stopChecks();
  // Ends the Onshape exports in flight; at the server's end, before the agents go.
  void stopExports();

 private:
  base::Result<std::string> readPreview(const base::Context& ctx, const v1::AddUploadRequest& f, std::string_view name,
                                        const store::Blob& row);
  base::Mutex fontMu_;  // held while the font is fetched and loaded, so that happens once
  std::shared_ptr<const engrave::Font> font_ GUARDED_BY(fontMu_);

  // The state of asking the registry.
  // A sweep that asked nothing leaves the state as it was: only an answer clears
  // an error or counts as answered.
  void endSweep(const std::optional<base::Error>& err, bool asked);
  base::Mutex registryMu_;
  int sweeps_ GUARDED_BY(registryMu_) = 0;  // sweeps running
  bool looping_ GUARDED_BY(registryMu_) = false;  // the loop's sweep task has not ended
  std::optional<base::SteadyTime> lastSweep_ GUARDED_BY(registryMu_);  // when the loop last started one
  int64_t answeredAt_ GUARDED_BY(registryMu_) = 0;  // ms; the end of the last sweep that worked
  std::string registryErr_ GUARDED_BY(registryMu_);  // why the last sweep or address try failed
  base::TaskGroup registryTasks_;  // the loop's sweep

  // The registry key is kept sealed with a key of its own, in a file of the
  // server's data folder; made on first need and held once read.
  base::Result<base::Sealer> keySealer();
  base::Result<std::string> registryKey(const base::Context& ctx);
  base::Mutex sealMu_;
  std::optional<base::Sealer> sealer_ GUARDED_BY(sealMu_);

  // The agent link's pick of the Onshape agent, handed over with the relay.
  std::function<std::string()> pickOnshape_;

  // Exports of Onshape part states in flight, by export key; each runs on a task
  // of its own that outlives its callers.
  struct OnshapeExport;
  base::Result<v1::TessellateResponse> exportOnshape(const base::Context& ctx, const std::string& key,
                                                     const v1::OnshapeRef& ref);
  base::Mutex exportMu_;
  std::map<std::string, std::shared_ptr<OnshapeExport>> exports_ GUARDED_BY(exportMu_);
  base::TaskGroup exportTasks_;

  // Part update checks: the hourly timer (ms of the server's clock) and the one
  // check that runs at a time.
  struct DocCheck;
  void checkDocument(const base::Context& ctx, DocCheck& dc, const std::vector<v1::Entry>& entries);
  base::Mutex checksMu_;
  int64_t lastCheck_ GUARDED_BY(checksMu_) = 0;
  bool lastLoaded_ GUARDED_BY(checksMu_) = false;
  base::Mutex checkRunning_;
  // Last: their tasks end before the rest of the library goes.
  base::TaskGroup checkTasks_;

};

}  // namespace tarvo::server
