// The Store: the only reader and writer of a server's database "tarvo.db".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/store/beds.h"
#include "internal/store/errors.h"
#include "internal/store/records.h"
#include "internal/store/sql.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::store {

// A schema script built into the program: "schema/014_timelapse.sql" and its text.
struct Script {
  std::string_view name;
  std::string_view text;
};

// The scripts of internal/store/schema, in ascending name order.
std::span<const Script> builtinScripts();

// An API token without its secret.
struct Token {
  std::string ID;
  std::string Name;
  std::string Role;
  int64_t CreatedAt = 0;
  int64_t LastUsedAt = 0;  // 0 when never used
};

// One row of the blob index.
struct Blob {
  std::string SHA256;
  int64_t Size = 0;
  std::string Location;
  int64_t CreatedAt = 0;
  std::string Kind;
};

// The storage one blob kind takes.
struct Use {
  std::string Kind;
  int64_t Files = 0;
  int64_t Bytes = 0;
};

// The blob kinds in their fixed order; "other" takes every kind not known.
inline constexpr std::string_view kBlobKinds[] = {"timelapse", "slice", "part", "onshape", "picture", "other"};

class Store;

// The database handle: each statement waits for the one connection, runs and
// gives it back.
class Db final : public Queryer {
 public:
  explicit Db(Store& s) : s_(s) {}
  base::Result<ExecResult> exec(const base::Context& ctx, std::string_view sql, Args args = {}) override;
  base::Status query(const base::Context& ctx, std::string_view sql, Args args,
                     const std::function<base::Status(const Row&)>& each) override;
  base::Status queryRow(const base::Context& ctx, std::string_view sql, Args args,
                        const std::function<void(const Row&)>& scan) override;

 private:
  Store& s_;
};

// An open transaction; it holds the connection from begin to commit or rollback.
class Tx final : public Queryer {
 public:
  Tx(Conn& c, const base::Context& ctx) : c_(c), ctx_(ctx) {}
  base::Result<ExecResult> exec(const base::Context& ctx, std::string_view sql, Args args = {}) override;
  base::Status query(const base::Context& ctx, std::string_view sql, Args args,
                     const std::function<base::Status(const Row&)>& each) override;
  base::Status queryRow(const base::Context& ctx, std::string_view sql, Args args,
                        const std::function<void(const Row&)>& scan) override;

 private:
  Conn& c_;
  base::Context ctx_;
};

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens (creating) "tarvo.db" in dir and applies every pending script.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dir);
  // The same with another set of scripts; for tests of the runner.
  static base::Result<std::unique_ptr<Store>> openWith(const std::string& dir, std::span<const Script> scripts,
                                                       int target = 0);

  base::Status Close();

  // The clock every written time comes from, and the one its users compare
  // those times with: the system clock until set. Set before the store is
  // shared, with a clock that outlives it (the demo's replayed clock, a test's).
  void SetClock(const base::Clock& clock) { clock_ = &clock; }
  const base::Clock& clock() const { return *clock_; }
  // The clock's wall time, milliseconds since the epoch.
  int64_t Now() const { return clock_->nowMs(); }

  // Applies every pending script (target <= 0), or those numbered at most target.
  base::Status migrate();
  base::Status migrateTo(int target);
  base::Status migrateWith(std::span<const Script> scripts, int target);

  // Runs body in one transaction (begun IMMEDIATE: it writes); commits when it
  // succeeds, else rolls back and returns its error unchanged.
  base::Status tx(const base::Context& ctx, const std::function<base::Status(Tx&)>& body);

  // The handle every statement outside a transaction runs on.
  Db& db() { return db_; }
  // How many callers wait for the connection now.
  size_t waiting();
  // How many statements the store has run since it opened.
  uint64_t statements() const;

  // A message as the store keeps it: its canonical JSON on one line; "" for an
  // absent message, one with no field set, or one that cannot be encoded.
  static std::string encode(const google::protobuf::Message* m);
  static std::string encode(const google::protobuf::Message& m) { return encode(&m); }

  // Small maps of text to text as one JSON object ("" when empty), and back.
  static std::string encodeMap(const std::map<std::string, std::string>* m);
  static std::string encodeMap(const std::map<std::string, std::string>& m) { return encodeMap(&m); }
  static std::optional<std::map<std::string, std::string>> decodeMap(std::string_view text);

  // Key-value table: the kept bytes, or "" without an error when absent.
  base::Result<std::string> GetValue(const base::Context& ctx, std::string_view key);
  base::Status PutValue(const base::Context& ctx, std::string_view key, std::string_view value);
  // The value of a key, or none when the key was never written: unlike GetValue,
  // an empty value that was written is told apart from no value.
  base::Result<std::optional<std::string>> FindValue(const base::Context& ctx, std::string_view key);

  // Onshape part studios as tessellated at one exact state.
  base::Result<std::string> OnshapeStudio(const base::Context& ctx, std::string_view key);
  base::Status PutOnshapeStudio(const base::Context& ctx, std::string_view key, std::string_view bodies);

  // API tokens.
  base::Result<std::string> MintToken(const base::Context& ctx, std::string_view name, std::string_view role);
  base::Result<Token> Authenticate(const base::Context& ctx, std::string_view text);
  base::Result<std::vector<Token>> Tokens(const base::Context& ctx);
  base::Status RevokeToken(const base::Context& ctx, std::string_view name);
  static std::string hashSecret(std::string_view secret);

  // Blob index.
  base::Result<Blob> GetBlob(const base::Context& ctx, std::string_view sha256);
  base::Status PutBlob(const base::Context& ctx, const Blob& b);
  base::Status NameBlob(const base::Context& ctx, std::string_view sha256, std::string_view kind);
  base::Result<std::vector<Use>> StorageUse(const base::Context& ctx);
  base::Result<std::vector<std::string>> MissingBlobs(const base::Context& ctx, std::span<const std::string> hashes);

  // Jobs and the print history.
  base::Result<v1::Job> Job(const base::Context& ctx, std::string_view id);
  base::Result<store::ActiveJob> ActiveJob(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<store::ActiveJob>> ActiveJobs(const base::Context& ctx);
  base::Status JobPrinting(const base::Context& ctx, std::string_view id, int64_t startedAt, std::string_view taskID,
                           std::string_view subtask);
  base::Status JobProgress(const base::Context& ctx, std::string_view id, v1::JobState state, int32_t percent,
                           int32_t layer, int32_t totalLayers);
  base::Status EndJob(const base::Context& ctx, std::string_view id, v1::JobState state, std::string_view failure,
                      std::string_view endedBy);
  base::Result<v1::Job> ExternalJob(const base::Context& ctx, std::string_view printerID, std::string_view name,
                                    std::string_view subtask, std::string_view taskID, int64_t startedAt);
  base::Result<v1::Job> MarkFailed(const base::Context& ctx, std::string_view id, std::string_view note);
  base::Status SetJobNote(const base::Context& ctx, std::string_view id, std::string_view note);
  base::Status SetJobTimelapse(const base::Context& ctx, std::string_view id, const v1::Timelapse& t);
  base::Status SetExternalSettings(const base::Context& ctx, std::string_view id,
                                   const std::map<std::string, std::string>& settings);
  base::Result<std::optional<std::map<std::string, std::string>>> ExternalSettings(const base::Context& ctx,
                                                                                   std::string_view id);
  base::Status AddSample(const base::Context& ctx, std::string_view id, const v1::Sample& sample);
  base::Result<std::vector<v1::Sample>> Samples(const base::Context& ctx, std::string_view id);
  // The page of ended prints and the start time to page from (0 when no more).
  base::Result<std::pair<std::vector<v1::Job>, int64_t>> Jobs(const base::Context& ctx, const JobFilter& f);
  base::Result<std::vector<v1::Job>> Attempts(const base::Context& ctx, std::string_view chain);
  base::Result<std::vector<v1::Job>> JobsForUid(const base::Context& ctx, std::string_view uid);

  // The queue.
  base::Result<std::vector<v1::Job>> Enqueue(const base::Context& ctx, const NewJob& nj);
  // The jobs of several beds (no retries) in one transaction: all are queued or none.
  base::Result<std::vector<v1::Job>> EnqueueAll(const base::Context& ctx, const std::vector<NewJob>& all);
  base::Status MoveJob(const base::Context& ctx, std::string_view id, std::string_view before, bool later);
  base::Status CancelQueuedJob(const base::Context& ctx, std::string_view id);
  base::Status StartingJob(const base::Context& ctx, std::string_view id, std::string_view printerID,
                           std::string_view sliceID, std::string_view name, std::string_view fileName,
                           std::string_view subtask, std::string_view plateMarkID,
                           const v1::BuildPlateOn* plate);
  base::Status Requeue(const base::Context& ctx, std::string_view id, std::string_view failure);
  base::Status AdoptJob(const base::Context& ctx, std::string_view id, std::string_view printerID);
  base::Result<std::vector<v1::Job>> Queue(const base::Context& ctx);
  base::Result<v1::JobState> LastEnd(const base::Context& ctx, std::string_view printerID);

  // Tags.
  base::Result<std::map<std::string, std::vector<std::string>>> ChangeTags(const base::Context& ctx,
                                                                          const std::vector<std::string>& bedIDs,
                                                                          const std::vector<std::string>& entryIDs,
                                                                          const std::vector<std::string>& add,
                                                                          const std::vector<std::string>& remove);
  // Every tag, and every who-added name, with their counts.
  base::Result<std::pair<std::vector<TagUse>, std::vector<TagUse>>> Tags(const base::Context& ctx);

  // Bed folders.
  base::Result<std::vector<v1::Folder>> Folders(const base::Context& ctx);
  base::Result<v1::Folder> Folder(const base::Context& ctx, std::string_view id);
  base::Result<v1::Folder> CreateFolder(const base::Context& ctx, std::string_view name, std::string_view parent);
  base::Result<v1::Folder> RenameFolder(const base::Context& ctx, std::string_view id, std::string_view name);
  base::Result<std::vector<std::string>> MoveToFolder(const base::Context& ctx, std::string_view target,
                                                      const std::vector<std::string>& bedIDs,
                                                      const std::vector<std::string>& folderIDs);
  base::Status DeleteFolder(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<BedSpot>> BedSpots(const base::Context& ctx);

  // Copy uids.
  base::Result<std::vector<UidHolder>> UidHolders(const base::Context& ctx, std::string_view uid,
                                                  std::string_view itemID);
  base::Result<bool> RenewUids(const base::Context& ctx, std::string_view bedID, const std::vector<std::string>& uids);
  base::Result<bool> SetUids(const base::Context& ctx, std::string_view bedID,
                             const std::map<std::string, std::string>& uids);
  base::Result<int> ReserveMissingUids(const base::Context& ctx);

  // Beds and their items.
  base::Result<std::string> CreateBed(const base::Context& ctx, const NewBed& nb);
  base::Status DeleteBed(const base::Context& ctx, std::string_view id);
  base::Status MarkBedStale(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<StaleBed>> StaleBeds(const base::Context& ctx, int64_t before);
  base::Status SetBedSlice(const base::Context& ctx, std::string_view id, std::string_view sliceID, int64_t at);

  // Reading beds.
  base::Result<std::vector<v1::Bed>> Beds(const base::Context& ctx, const BedFilter& f);
  base::Result<v1::Bed> Bed(const base::Context& ctx, std::string_view id);
  base::Result<std::string> CopyBed(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<v1::Job>> JobsForBed(const base::Context& ctx, std::string_view id);

  // Bed versions.
  base::Result<std::optional<v1::BedVersion>> RecordVersion(const base::Context& ctx, std::string_view group,
                                                            std::string_view by, int32_t restored,
                                                            const VersionWords& words);
  // Newest first, and the current version number.
  base::Result<std::pair<std::vector<v1::BedVersion>, int32_t>> BedVersions(const base::Context& ctx,
                                                                            std::string_view group);
  base::Result<v1::BedGroupState> VersionState(const base::Context& ctx, std::string_view group, int32_t number);
  base::Result<std::pair<v1::BedGroupState, int32_t>> GroupState(const base::Context& ctx, std::string_view group);
  base::Result<bool> ChangedSince(const base::Context& ctx, std::string_view group, std::string_view bedID,
                                  int32_t number);
  base::Result<std::string> GroupOf(const base::Context& ctx, std::string_view bedID);
  base::Result<std::vector<std::string>> Groups(const base::Context& ctx);
  base::Result<std::vector<std::string>> UnversionedGroups(const base::Context& ctx);

  // Saving groups of beds.
  base::Result<SavedGroups> SaveGroups(const base::Context& ctx, const std::vector<GroupSave>& saves,
                                       const SaveVersions* versions = nullptr);
  base::Result<std::vector<std::string>> RestoreGroup(const base::Context& ctx, std::string_view group,
                                                      const v1::BedGroupState& state,
                                                      const std::set<std::string>& keep);

  // Slices and their copies.
  base::Status CreateSlice(const base::Context& ctx, const v1::Slice& slice, std::span<const std::string> sources,
                           const SliceKey& key);
  // A finished slice comes from the cache, as a copy of its own.
  base::Result<v1::Slice> Slice(const base::Context& ctx, std::string_view id);
  void forgetSlice(std::string_view id);
  base::Result<std::vector<v1::Slice>> SlicesInState(const base::Context& ctx, std::span<const v1::SliceState> states);
  base::Result<std::vector<OffBedSlice>> OffBedSlices(const base::Context& ctx);
  base::Result<std::vector<int64_t>> SliceDurations(const base::Context& ctx, std::string_view bedId, int n,
                                                    std::chrono::nanoseconds longest);
  base::Result<std::vector<FailedSlice>> FailedSlices(const base::Context& ctx, int64_t since);
  base::Status SetSliceState(const base::Context& ctx, std::string_view id, v1::SliceState state);
  base::Result<bool> RequeueSlice(const base::Context& ctx, std::string_view id);
  base::Status FinishSlice(const base::Context& ctx, const v1::FinishSliceRequest& req);
  base::Result<v1::Instance> Instance(const base::Context& ctx, std::string_view uid);
  base::Result<bool> UidTaken(const base::Context& ctx, std::string_view uid);
  base::Result<std::vector<v1::UidMatch>> SearchUids(const base::Context& ctx, std::string_view text, int limit);

  // Slice keys and the beds that asked for a slice.
  base::Result<std::optional<v1::Slice>> SliceByKey(const base::Context& ctx, const SliceKey& key);
  base::Status RetireSlice(const base::Context& ctx, std::string_view id);
  base::Status DropSlice(const base::Context& ctx, std::string_view id);
  base::Status AddAsker(const base::Context& ctx, std::string_view sliceId, std::string_view bedId);
  base::Result<std::vector<std::string>> SliceAskers(const base::Context& ctx, std::string_view sliceId);
  base::Result<std::vector<std::string>> SliceItems(const base::Context& ctx, std::string_view sliceId);
  base::Result<std::vector<v1::Slice>> UnkeyedSlices(const base::Context& ctx);
  base::Status KeySlice(const base::Context& ctx, std::string_view id, std::string_view key);
  base::Status AdoptSlices(const base::Context& ctx, std::string_view slicer);

  // Build plates.
  base::Result<std::vector<v1::BuildPlate>> BuildPlates(const base::Context& ctx);
  base::Result<v1::BuildPlate> BuildPlate(const base::Context& ctx, std::string_view id);
  // Fills the plate's id.
  base::Status AddBuildPlate(const base::Context& ctx, v1::BuildPlate& plate);
  base::Status SaveBuildPlate(const base::Context& ctx, const v1::BuildPlate& plate);
  base::Result<v1::BuildPlate> RemoveBuildPlate(const base::Context& ctx, std::string_view id);
  // An empty plate id takes the printer's plate off.
  base::Result<BuildPlatePut> PutBuildPlate(const base::Context& ctx, std::string_view printerId,
                                            std::string_view plateId, v1::BuildPlateSide side);
  base::Result<std::optional<v1::BuildPlateOn>> PrinterBuildPlate(const base::Context& ctx,
                                                                  std::string_view printerId);
  base::Status SetJobBuildPlate(const base::Context& ctx, std::string_view jobId,
                                const std::optional<v1::BuildPlateOn>& plate);

  // Plate changers.
  base::Status AddChangerKind(const base::Context& ctx, const v1::ChangerKind& kind);
  // Sets the kind's updated_at.
  base::Status SaveChangerKind(const base::Context& ctx, v1::ChangerKind& kind);
  base::Result<std::vector<v1::ChangerKind>> ChangerKinds(const base::Context& ctx);
  base::Result<v1::ChangerKind> ChangerKind(const base::Context& ctx, std::string_view id);
  base::Result<std::optional<store::PrinterChanger>> PrinterChanger(const base::Context& ctx,
                                                                    std::string_view printerId);
  base::Status SetPrinterChanger(const base::Context& ctx, std::string_view printerId, std::string_view kindId,
                                 const std::vector<v1::PresetSetting>& settings);
  // The open load-plates question's id, "" when none.
  base::Result<std::string> RemovePrinterChanger(const base::Context& ctx, std::string_view printerId);
  base::Result<std::string> LoadPlates(const base::Context& ctx, std::string_view printerId, int32_t plates);
  // Plates left and plates loaded after one is used.
  base::Result<std::pair<int32_t, int32_t>> UsePlate(const base::Context& ctx, std::string_view printerId);
  base::Status SetPlatesAsked(const base::Context& ctx, std::string_view printerId, std::string_view notificationId);
  base::Result<std::vector<std::string>> PrintersOfKind(const base::Context& ctx, std::string_view kindId);

  // Printers, plate marks and the printer event log.
  base::Result<std::vector<PrinterRow>> Printers(const base::Context& ctx);
  base::Result<PrinterRow> Printer(const base::Context& ctx, std::string_view id);
  base::Result<PrinterRow> SeePrinter(const base::Context& ctx, std::string_view id, std::string_view name,
                                      std::string_view model, std::string_view agent);
  base::Status RemovePrinter(const base::Context& ctx, std::string_view id);
  base::Status RenamePrinter(const base::Context& ctx, std::string_view id, std::string_view name);
  base::Status SetControlAllowed(const base::Context& ctx, std::string_view id, bool allowed);
  base::Status SetCodesAside(const base::Context& ctx, std::string_view id, const std::vector<std::string>& codes);
  base::Status SetBroken(const base::Context& ctx, std::string_view id, bool broken, std::string_view note,
                         std::string_view by);
  // Fills the mark's id and time.
  base::Status MarkPlate(const base::Context& ctx, std::string_view printerId, v1::PlateMark& mark);
  base::Result<std::optional<v1::PlateMark>> LastPlateMark(const base::Context& ctx, std::string_view printerId);
  base::Status AddPrinterEvent(const base::Context& ctx, const v1::PrinterEvent& ev, std::string_view printerId);
  // The newest events before the time (0: all), and whether more remain.
  base::Result<std::pair<std::vector<v1::PrinterEvent>, bool>> PrinterEvents(const base::Context& ctx,
                                                                             std::string_view printerId,
                                                                             int64_t before, int limit,
                                                                             std::span<const std::string> kinds);

  // Notifications.
  // A taken id writes nothing and gives the stored notification back.
  base::Result<v1::Notification> AddNotification(const base::Context& ctx, const v1::Notification& n);
  base::Result<v1::Notification> Notification(const base::Context& ctx, std::string_view id);
  // Every open notification and the newest `limit` closed ones (negative: all),
  // with the number of open ones not seen.
  base::Result<std::pair<std::vector<v1::Notification>, int>> Notifications(const base::Context& ctx, int64_t limit);
  // Whether this call closed it.
  base::Result<bool> CloseNotification(const base::Context& ctx, std::string_view id, std::string_view state,
                                       std::string_view answer, std::string_view answeredOn);
  base::Status SetNotificationReached(const base::Context& ctx, std::string_view id);
  // No ids: every notification not seen yet.
  base::Status SeeNotifications(const base::Context& ctx, std::span<const std::string> ids);
  base::Result<std::vector<std::string>> ExpireNotifications(const base::Context& ctx);

  // Camera frames and vision checks of prints.
  base::Status AddFrame(const base::Context& ctx, std::string_view jobId, const v1::Frame& f);
  // The n newest (n <= 0: all), oldest first.
  base::Result<std::vector<v1::Frame>> Frames(const base::Context& ctx, std::string_view jobId, int n);
  // Fills the check's id.
  base::Result<std::string> AddCheck(const base::Context& ctx, std::string_view jobId, v1::PrintCheck& c);
  base::Result<std::vector<v1::PrintCheck>> Checks(const base::Context& ctx, std::string_view jobId);
  base::Status SetCheckAlert(const base::Context& ctx, std::string_view checkId, std::string_view alertId);
  base::Status AnswerCheck(const base::Context& ctx, std::string_view checkId, std::string_view answer);
  base::Result<std::vector<OpenAlert>> OpenAlerts(const base::Context& ctx);
  // Dollars spent and looks taken since the time.
  base::Result<std::pair<double, int32_t>> Spent(const base::Context& ctx, int64_t since);

  // Telemetry.
  base::Status AddTelemetry(const base::Context& ctx, std::span<const v1::TelemetryEvent> events);
  base::Result<std::vector<v1::TelemetryEvent>> Telemetry(const base::Context& ctx, int64_t since, int64_t limit);

  // Statistics.
  base::Result<int64_t> FirstEvent(const base::Context& ctx);
  base::Result<std::vector<StatEvent>> StatEventsBefore(const base::Context& ctx, int64_t t);
  base::Result<std::vector<StatEvent>> StatEventsBetween(const base::Context& ctx, int64_t from, int64_t to);
  base::Result<std::vector<StatJob>> StatJobs(const base::Context& ctx, int64_t from, int64_t to);

  // The library.
  base::Result<std::vector<v1::Entry>> Entries(const base::Context& ctx, const EntryFilter& f);
  base::Result<v1::Entry> Entry(const base::Context& ctx, std::string_view id);
  // The entry's own fields (id, folder, path, name, kind, gone, who added it, when)
  // without its latest revision, tags or print summary, whose reading grows with the
  // entry's slices: for a caller that asks only what the entry is, once per bed.
  base::Result<v1::Entry> EntryRow(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<v1::Revision>> Revisions(const base::Context& ctx, std::string_view entryId);
  base::Result<v1::Revision> Revision(const base::Context& ctx, std::string_view id);
  base::Status RemoveEntry(const base::Context& ctx, std::string_view id);
  base::Result<LibraryAdd> AddUpload(const base::Context& ctx, std::string_view fileName, std::string_view sha256,
                                     int64_t size, std::string_view device, std::string_view path);
  base::Result<LibraryAdd> ImportOnshape(const base::Context& ctx, const v1::OnshapeRef& ref,
                                         std::string_view sha256, int64_t size,
                                         const std::map<std::string, std::string>& fields);
  base::Result<std::string> EntryByOnshapeKey(const base::Context& ctx, std::string_view key);
  base::Result<std::string> EntryIDOfRevision(const base::Context& ctx, std::string_view revisionId);
  base::Result<std::vector<DeriveWork>> PendingDerives(const base::Context& ctx, int limit);
  base::Result<std::vector<FailedDerive>> FailedDerives(const base::Context& ctx, int64_t since);
  base::Result<bool> RetryDerive(const base::Context& ctx, std::string_view revisionId);
  base::Status FinishDerive(const base::Context& ctx, const v1::FinishDeriveRequest& req);

  // Part update checks.
  base::Status PutPartCheck(const base::Context& ctx, std::string_view entryId, const std::optional<PartCheck>& check);
  base::Result<int64_t> LastPartCheck(const base::Context& ctx);
  base::Result<std::map<std::string, PartCheck>> PartChecks(const base::Context& ctx,
                                                           std::span<const std::string> entryIds);
  base::Status SetRevisionFields(const base::Context& ctx, std::string_view revisionId,
                                 const std::map<std::string, std::string>& fields);
  base::Result<std::map<std::string, int64_t>> LastPrinted(const base::Context& ctx,
                                                          std::span<const std::string> bedIds);

  // Part registry answers.
  base::Result<std::vector<RegistrationChange>> PutRegistrations(
      const base::Context& ctx, const std::map<std::string, v1::PartRegistration>& answers);
  base::Result<std::vector<v1::Revision>> RevisionsInUse(const base::Context& ctx);
  // Live beds holding the revision that are held or queued, newest first.
  base::Result<std::vector<std::string>> BedsToPrintHolding(const base::Context& ctx, std::string_view revisionId);

 private:
  friend class Db;
  explicit Store(std::unique_ptr<Conn> c);

  // The read behind Slice and SliceItems: each is called with the slice under
  // the cache's lock when it is cached, else with the one just read.
  base::Status withSlice(const base::Context& ctx, std::string_view id,
                         const std::function<void(const v1::Slice&)>& use);
  base::Status finishSlice(Tx& tx, const base::Context& ctx, const v1::FinishSliceRequest& req);
  base::Result<LibraryAdd> readAdd(const base::Context& ctx, const std::string& entryId,
                                   const std::string& revisionId, bool created);

  // The right to use the connection: one holder at a time, handed to the
  // waiters one by one in the order they came (a release wakes only the next);
  // a waiter whose context ends leaves the line. A waiter sleeps until its turn:
  // watching for it would take the CPU from the holder it waits for.
  base::Status acquire(const base::Context& ctx);
  void release();
  // Gives the connection to the next waiter, or frees it; gateMu_ held.
  void passOn();
  struct Hold {
    Store* s;
    ~Hold() { s->release(); }
  };

  std::unique_ptr<Conn> conn_;
  Db db_{*this};
  const base::Clock* clock_ = &base::systemClock();
  // Finished slices by id, a read cache of the slice operations; absent until
  // first used. finishedMu_ guards it alone and is never held over a statement.
  std::mutex finishedMu_;
  std::unique_ptr<std::map<std::string, v1::Slice>> finished_;
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;  // under gateMu_
  };
  std::mutex gateMu_;
  bool busy_ = false;
  std::list<Waiter*> line_;
};

}  // namespace tarvo::store
