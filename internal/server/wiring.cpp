// The wiring of the Server: it makes every feature in the order of their tiers
// (internal/server/tiers), ends them, and lists New's restore steps and a pass's
// steps, each once, in the order they run. The only file of the core, with the
// routes, that includes the features.
#include <algorithm>

#include "internal/hostupdate/hostupdate.h"
#include "internal/longcall/longcall.h"
#include "internal/server/agents/agents.h"
#include "internal/server/beds/beds.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/camera/camera.h"
#include "internal/server/changers/changers.h"
#include "internal/server/dispatch/dispatch.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/library/library.h"
#include "internal/server/loop.h"
#include "internal/server/onshape/onshape.h"
#include "internal/server/printers/printers.h"
#include "internal/server/room/room.h"
#include "internal/server/server.h"
#include "internal/server/settings/settings.h"
#include "internal/server/slices/slices.h"
#include "internal/server/storage/storage.h"
#include "internal/server/supervision/supervision.h"
#include "internal/server/taskbook.h"
#include "internal/server/tasks/tasks.h"
#include "internal/server/telemetry/telemetry.h"
#include "internal/server/tracking/tracking.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

// Members initialise in the order the class declares them, not the order listed here, so cfg_ has
// to be declared ahead of st_, blobs_, clock_ and work_, which read it after the move. clock_
// tests the store because it dereferences it at once. The body dereferences st_ without a test,
// which is why New refuses a null store before it gets here. Loading the saved state is left to
// restore, which New calls next.
Server::Server(Config cfg)
    : cfg_(std::move(cfg)),
      st_(cfg_.Store),
      blobs_(cfg_.Blobs),
      clock_(cfg_.Store ? &cfg_.Store->clock() : &base::systemClock()),
      work_(cfg_.HostUpdate) {
  // Read before the next line fills Temp in: afterwards a directory named by the caller and the
  // system's shared one look alike. With Temp "/data/tmp" the flag is true; with an empty Temp it
  // is false and the system's temporary directory is used. Storage gets both the path and the
  // flag.
  const bool ownUploads = !cfg_.Temp.empty();
  if (!ownUploads) cfg_.Temp = std::filesystem::temp_directory_path();
  // The caller's logger is borrowed: log_ is a plain pointer, so that logger must outlive the
  // server. Without one, ownLog_ keeps a logger alive and log_ points at it. Either way log_ is
  // set before the first *log_ below, which is not tested.
  if (cfg_.Log) {
    log_ = cfg_.Log;
  } else {
    ownLog_ = std::make_unique<base::Logger>();
    log_ = ownLog_.get();
  }
  // The same choice as for the logger: the caller's executor must outlive the server, and the
  // server's own lives in ownExecutor_. Inbox, Library, Dispatch, Supervision and Onshape all
  // share this one executor.
  if (cfg_.Executor) {
    executor_ = cfg_.Executor;
  } else {
    ownExecutor_ = std::make_unique<base::ThreadExecutor>();
    executor_ = ownExecutor_.get();
  }
  // The one store fills both store parameters. Live, the event log and the task book come before
  // the features because the blocks below dereference them.
  live_ = std::make_unique<Live>(lock_, *st_, *st_, events_);
  eventLog_ = std::make_unique<EventLog>(*st_, *log_);
  // The callback captures this, so the book must not call it once the server is being taken apart.
  // It turns a task's id into a change on the tasks topic.
  taskBook_ = std::make_unique<TaskBook>(*clock_, [this](const std::string& id) { publishChange(v1::TOPIC_TASKS, id); });
  // Made in the order of their tiers (internal/server/tiers), lowest first: a
  // feature registers its callbacks with the features below it as it is made.
  storage_ = std::make_unique<Storage>(
      Storage::Uses{
          .rows = *st_, .blobs = blobs_, .events = events_, .log = *log_, .clock = *clock_, .uploads = cfg_.Temp, .computer = cfg_.Name},
      ownUploads);
  // Takes the store, log and clock but no other feature. Its writer is not started here: that is
  // the last step of restore.
  telemetry_ = std::make_unique<Telemetry>(*st_, *log_, *clock_);
  // Each Uses dereferences features made earlier; here *storage_ needs the Storage made above. A
  // block moved ahead of one it names would dereference an empty unique_ptr. The fields must also
  // stay in the order the struct declares them, as C++20 demands of designated initialisers.
  inbox_ = std::make_unique<Inbox>(Inbox::Uses{.rows = *st_,
                                               .lock = lock_,
                                               .events = events_,
                                               .storage = *storage_,
                                               .log = *log_,
                                               .clock = *clock_,
                                               .executor = *executor_});
  // Needs no other feature, while Changers, Room, Slices, Beds, Agents, Dispatch and Supervision
  // all take it, so it has to come before the lot.
  bedSettings_ = std::make_unique<BedSettings>(BedSettings::Uses{.lock = lock_, .live = *live_, .events = events_});
  // kinds and plates are both the store. Many of the Uses below name the store several times in
  // this way, one field for each kind of rows the feature works with.
  changers_ = std::make_unique<Changers>(Changers::Uses{.kinds = *st_,
                                                       .plates = *st_,
                                                       .lock = lock_,
                                                       .live = *live_,
                                                       .bedSettings = *bedSettings_,
                                                       .eventLog = *eventLog_,
                                                       .log = *log_});
  // slices and beds are the store here, not the features of those names, which do not exist yet at
  // this point.
  room_ = std::make_unique<Room>(Room::Uses{.values = *st_,
                                             .slices = *st_,
                                             .beds = *st_,
                                             .lock = lock_,
                                             .bedSettings = *bedSettings_,
                                             .changers = *changers_,
                                             .events = events_,
                                             .log = *log_});
  // blobs_ is dereferenced here, while Storage was given the pointer as it is, so a null byte
  // store has to be refused before the constructor runs. cfg_ is passed on with Temp already
  // filled in.
  library_ = std::make_unique<Library>(Library::Uses{.entries = *st_,
                                                   .beds = *st_,
                                                   .values = *st_,
                                                   .notices = *st_,
                                                   .storage = *storage_,
                                                   .blobs = *blobs_,
                                                   .inbox = *inbox_,
                                                   .room = *room_,
                                                   .events = events_,
                                                   .taskBook = *taskBook_,
                                                   .config = cfg_,
                                                   .executor = *executor_,
                                                   .clock = *clock_,
                                                   .log = *log_});
  // work_ is the gate that a host update's installation closes. Slices, Agents, Dispatch and
  // Settings must be given the same object: a gate of their own would keep nothing apart. The
  // library field is the store, although the Library feature exists by now.
  slices_ = std::make_unique<Slices>(Slices::Uses{.lock = lock_,
                                                   .live = *live_,
                                                   .events = events_,
                                                   .work = work_,
                                                   .bedSettings = *bedSettings_,
                                                   .changers = *changers_,
                                                   .room = *room_,
                                                   .slices = *st_,
                                                   .beds = *st_,
                                                   .library = *st_,
                                                   .clock = *clock_,
                                                   .log = *log_});
  // Here library and slices are the features, and the store goes by bedRows, folders, sliceRows,
  // jobs and values. In the block above, library and slices are the store, so a field's name alone
  // does not tell which one is passed.
  beds_ = std::make_unique<Beds>(Beds::Uses{.lock = lock_,
                                             .events = events_,
                                             .bedSettings = *bedSettings_,
                                             .room = *room_,
                                             .library = *library_,
                                             .slices = *slices_,
                                             .storage = *storage_,
                                             .taskBook = *taskBook_,
                                             .bedRows = *st_,
                                             .folders = *st_,
                                             .sliceRows = *st_,
                                             .jobs = *st_,
                                             .values = *st_,
                                             .log = *log_});
  // Every feature made after this one takes *agents_, so none of them can move above it. It takes
  // *beds_ in turn, which keeps it below Beds and everything Beds needs.
  agents_ = std::make_unique<Agents>(Agents::Uses{.lock = lock_,
                                                 .live = *live_,
                                                 .events = events_,
                                                 .eventLog = *eventLog_,
                                                 .work = work_,
                                                 .inbox = *inbox_,
                                                 .bedSettings = *bedSettings_,
                                                 .room = *room_,
                                                 .library = *library_,
                                                 .slices = *slices_,
                                                 .beds = *beds_,
                                                 .taskBook = *taskBook_,
                                                 .jobs = *st_,
                                                 .printers = *st_,
                                                 .sliceRows = *st_,
                                                 .entries = *st_,
                                                 .values = *st_,
                                                 .config = cfg_,
                                                 .clock = *clock_,
                                                 .log = *log_});
  // PrintControl, Dispatch and Supervision are each given this one, so it comes between Agents,
  // which it takes, and those three.
  tracking_ = std::make_unique<Tracking>(Tracking::Uses{.lock = lock_,
                                                       .live = *live_,
                                                       .events = events_,
                                                       .eventLog = *eventLog_,
                                                       .agents = *agents_,
                                                       .changers = *changers_,
                                                       .jobs = *st_,
                                                       .printers = *st_,
                                                       .clock = *clock_,
                                                       .log = *log_});
  // Needs Agents and Tracking. Dispatch and Supervision both take *control_, so it has to exist
  // before either.
  control_ = std::make_unique<PrintControl>(PrintControl::Uses{.lock = lock_,
                                                               .live = *live_,
                                                               .agents = *agents_,
                                                               .tracking = *tracking_,
                                                               .jobs = *st_,
                                                               .printers = *st_,
                                                               .eventLog = *eventLog_,
                                                               .clock = *clock_,
                                                               .log = *log_});
  // Takes no log and no rows. Its place is bounded by Agents, which it needs, and Supervision,
  // which needs it.
  camera_ = std::make_unique<Camera>(Camera::Uses{
      .lock = lock_, .live = *live_, .agents = *agents_, .storage = *storage_, .clock = *clock_});
  // beds, slices and library are the store again; the only feature it takes is Agents. book is the
  // same task book that Library, Beds and Agents were given, so tasks entered by any of them are
  // in one place.
  tasks_ = std::make_unique<Tasks>(Tasks::Uses{.beds = *st_,
                                               .slices = *st_,
                                               .library = *st_,
                                               .agents = *agents_,
                                               .book = *taskBook_,
                                               .clock = *clock_});
  // Comes after PrintControl, Tracking, Beds and Slices because it dereferences each of them. It
  // shares work_ with Slices and Agents, so one installing update holds back print starts, slicing
  // and hand-outs together.
  dispatch_ = std::make_unique<Dispatch>(Dispatch::Uses{.lock = lock_,
                                                       .live = *live_,
                                                       .events = events_,
                                                       .eventLog = *eventLog_,
                                                       .work = work_,
                                                       .control = *control_,
                                                       .inbox = *inbox_,
                                                       .agents = *agents_,
                                                       .tracking = *tracking_,
                                                       .beds = *beds_,
                                                       .slices = *slices_,
                                                       .bedSettings = *bedSettings_,
                                                       .jobs = *st_,
                                                       .bedRows = *st_,
                                                       .sliceRows = *st_,
                                                       .executor = *executor_,
                                                       .clock = *clock_,
                                                       .log = *log_});
  // changers and slices are the store here, although the Changers and Slices features exist by
  // now; control, camera and tracking are the features. Settings is the one feature that takes
  // *supervision_.
  supervision_ = std::make_unique<Supervision>(Supervision::Uses{.lock = lock_,
                                                               .live = *live_,
                                                               .events = events_,
                                                               .eventLog = *eventLog_,
                                                               .control = *control_,
                                                               .inbox = *inbox_,
                                                               .camera = *camera_,
                                                               .storage = *storage_,
                                                               .bedSettings = *bedSettings_,
                                                               .agents = *agents_,
                                                               .tracking = *tracking_,
                                                               .jobs = *st_,
                                                               .notices = *st_,
                                                               .printers = *st_,
                                                               .changers = *st_,
                                                               .slices = *st_,
                                                               .executor = *executor_,
                                                               .clock = *clock_,
                                                               .log = *log_});
  // No other feature is given onshape_, which lets the destructor reset it ahead of the Agents,
  // Library and Storage it uses.
  onshape_ = std::make_unique<Onshape>(Onshape::Uses{.studios = *st_,
                                                   .entries = *st_,
                                                   .agents = *agents_,
                                                   .library = *library_,
                                                   .storage = *storage_,
                                                   .executor = *executor_,
                                                   .log = *log_});
  // Made last because it takes *supervision_, and no other feature takes it. Like Library and
  // Agents it gets cfg_, the server's own copy, and not the Config the caller passed.
  settings_ = std::make_unique<Settings>(Settings::Uses{.lock = lock_,
                                                       .agents = *agents_,
                                                       .inbox = *inbox_,
                                                       .library = *library_,
                                                       .supervision = *supervision_,
                                                       .values = *st_,
                                                       .notices = *st_,
                                                       .jobs = *st_,
                                                       .slices = *st_,
                                                       .work = work_,
                                                       .config = cfg_,
                                                       .clock = *clock_,
                                                       .log = *log_});
}

// Members are destroyed only after this body, in the reverse of their declaration, so whatever
// still runs across several features is stopped here while they all exist. It also runs when New's
// restore fails, so a call below may meet a feature whose restore step was never reached.
Server::~Server() {
  // A registry sweep reads the store and publishes.
  library_->stopRegistry();
  library_->stopChecks();
  library_->stopExports();
  // The person's questions and the camera checks wait on tasks that use the rest.
  supervision_->stop();
  // Library's work and Supervision, which were both given the inbox, have been stopped by now.
  inbox_->stop();
  // Studio loads ask Onshape through the agents and write the store.
  onshape_.reset();
  // Features may still run work of their own that reads the rest of the server.
  telemetry_.reset();
  // Dispatch was made with *agents_, so it stops before agents_ goes. The Dispatch object itself
  // stays until the members are destroyed.
  dispatch_->stop();
  // Comes last, after the Onshape loads and Dispatch that use it. From here on agents_ is null, so
  // nothing added to this body below may go through it or through a feature made with it.
  agents_.reset();
}

// Hands back Storage's result as it is, error included; nothing is kept here.
base::Result<std::string> Server::readBlob(const base::Context& ctx, std::string_view sha) {
  return storage_->readBytes(ctx, sha);
}

// Makes a server in two stages: the constructor joins the features, then restore loads the saved
// state. If a step fails, TARVO_TRY returns its error and s is destroyed on the way out, so the
// caller gets a server whose restore ran to its end or none at all.
base::Result<std::unique_ptr<Server>> Server::New(const base::Context& ctx, Config cfg) {
  // Both pointers are tested before the constructor, which dereferences them: *st_ for Live,
  // *blobs_ for Library. Temp, Log and Executor may be missing, as the constructor fills those in.
  if (!cfg.Store) return base::fail("server: a store is required");
  if (!cfg.Blobs) return base::fail("server: a byte store is required");
  // cfg is moved from after this line; a later read has to go through the server's cfg_.
  std::unique_ptr<Server> s(new Server(std::move(cfg)));
  TARVO_TRY(s->restore(ctx));
  return s;
}

namespace {

// A step of New's restore or of the main loop's pass, named for its work.
template <class R>
struct Step {
  // A view of a string literal, which lives as long as the program, so names can hand out copies
  // of the view.
  std::string_view name;
  // A plain function pointer, to which a lambda converts only if it captures nothing. This lets
  // the tables be compile-time constants; a step gets all it needs from its two arguments.
  R (*run)(Server&, const base::Context&);
};

// N is deduced from the array, so a row added to either table is listed with no count to keep in
// step.
template <class R, size_t N>
std::vector<std::string_view> names(const Step<R> (&steps)[N]) {
  std::vector<std::string_view> out;
  for (const auto& s : steps) out.push_back(s.name);
  return out;
}

using Ctx = const base::Context&;

// A restore step that cannot fail.
template <auto F>
base::Status sure(Server& s, Ctx c) {
  // F is a template argument, so sure<F> is an ordinary function that fits the run pointer of a
  // Step<base::Status>. F has to deal with its own failures, since the status returned is success
  // in every case.
  F(s, c);
  return {};
}

// A pass, in exactly this order; each step handles and logs its own failures.
constexpr Step<void> kPass[] = {
    {"expire starts", [](Server& s, Ctx c) { s.dispatch().expireStarts(c); }},
    {"slice beds", [](Server& s, Ctx c) { s.slices().sliceBeds(c); }},
    {"dispatch", [](Server& s, Ctx c) { s.dispatch().dispatch(c); }},
    {"watch paused printers", [](Server& s, Ctx c) { s.supervision().watchPauses(c); }},
    {"read tags", [](Server& s, Ctx c) { s.dispatch().readTagsDue(c); }},
    {"assign work",
     [](Server& s, Ctx c) {
       // What lost workers did not come back for goes first, so it can be handed out again.
       s.agents().putBackLostWork(c);
       s.agents().assignWork(c);
     }},
    {"guard", [](Server& s, Ctx c) { s.supervision().guard(c); }},
    {"relay and expire notifications", [](Server& s, Ctx c) { s.inbox().relayAndExpireNotifications(c); }},
    {"part updates", [](Server& s, Ctx c) { s.library().watchPartUpdates(c); }},
    {"part registry", [](Server& s, Ctx c) { s.library().watchRegistry(c); }},
};

}  // namespace

// New's restore, in exactly this order. A step that returns an error fails New
// with it unchanged; the others are best effort.
struct Server::Restore {
  // The table sits in a struct nested in Server so that its steps have a member's access, as for
  // makeLongCalls. A row wrapped in sure lets the restore go on whatever happens; a bare lambda
  // can end it. If "printers" fails, for example, nothing from "slicer state" down to "telemetry
  // writer" runs.
  static constexpr Step<base::Status> kSteps[] = {
      {"uploads left behind", sure<[](Server& s, Ctx) { s.storage().clearUploads(); }>},
      {"layout engine", sure<[](Server& s, Ctx) { s.library().makeLayoutEngine(); }>},
      {"onshape relay", sure<[](Server& s, Ctx) { s.agents().makeOnshapeRelay(); }>},
      {"long calls", sure<[](Server& s, Ctx) { s.makeLongCalls(); }>},
      {"filament table", sure<[](Server& s, Ctx) { s.bedSettings().makeFilamentTable(); }>},
      {"local storage", sure<[](Server& s, Ctx) { s.storage().watchLocalStorage(); }>},
      {"changer kinds", [](Server& s, Ctx c) { return s.changers().loadChangerKinds(c); }},
      {"material defaults", [](Server& s, Ctx c) { return s.room().loadMaterialDefaults(c); }},
      {"versions of old sets", [](Server& s, Ctx c) { return s.beds().versionOldSets(c); }},
      {"printers", [](Server& s, Ctx c) { return s.live().restore(c); }},
      {"slicer state", sure<[](Server& s, Ctx c) { s.beds().restoreSlicerState(c); }>},
      {"keys of old slices", [](Server& s, Ctx c) { return s.slices().keyOldSlices(c); }},
      {"missing uids", [](Server& s, Ctx c) { return s.slices().reserveMissingUids(c); }},
      {"awaited starts", [](Server& s, Ctx c) { return s.dispatch().awaitStartsAgain(c); }},
      {"slices left slicing", [](Server& s, Ctx c) { return s.slices().requeueSlicingSlices(c); }},
      {"inbox", sure<[](Server& s, Ctx) { s.inbox().makeInbox(); }>},
      {"watch settings", sure<[](Server& s, Ctx c) { s.settings().loadWatchSettings(c); }>},
      {"open asks", sure<[](Server& s, Ctx c) {
         // The three share one row, so they appear as one name in restoreSteps. The "inbox" row
         // has to stay above this one: makeInbox must have run before asks are taken up again.
         s.inbox().resumeAsks(c);
         s.supervision().resumeAlerts(c);
         s.library().resumeUpdateAsks(c);
       }>},
      {"telemetry writer", sure<[](Server& s, Ctx) { s.telemetry().start(); }>},
  };
};

// Read from the table that restore itself walks, so the list cannot drift from what runs.
std::vector<std::string_view> Server::restoreSteps() { return names(Restore::kSteps); }
// Likewise read from the table pass walks, in the order of its rows.
std::vector<std::string_view> Server::passSteps() { return names(kPass); }

// Stops at the first step that returns an error. What earlier steps wrote to the store is not
// undone, so a step has to bear being run again at the next start.
base::Status Server::restore(const base::Context& ctx) {
  // The hub, the kick, the features and their maps exist with the object.
  for (const auto& step : Restore::kSteps) TARVO_TRY(step.run(*this, ctx));
  return {};
}

void Server::pass(const base::Context& ctx) {
  // A stop ends the pass between its steps. The step under way finishes on its own
  // context (each is short), so a normal stop does not fail its reads half-way and
  // log them as errors.
  const base::Context own = base::Context::detached(ctx);
  // Steps get own, which the caller's stop does not reach, while the test between steps looks at
  // ctx. If a stop comes during "dispatch", that step finishes, "watch paused printers" is not
  // begun and passes_ stays as it was.
  for (const auto& step : kPass) {
    if (ctx.done()) return;
    step.run(*this, own);
  }
  // Counts only passes that got through the whole table. A stop during the last step still counts,
  // as no test follows it.
  ++passes_;
}

// The loop's context carries clock_, the clock the features were given, so time is read from one
// source throughout. The callback captures this, so the server must outlive the call to Run. The
// kick and LoopPeriod are both handed to runLoop, which decides when a pass begins.
void Server::Run(const base::Context& ctx) {
  runLoop(base::Context::withClock(ctx, *clock_), events_.kick(), cfg_.LoopPeriod, [this](const base::Context& c) { pass(c); });
}

}  // namespace tarvo::server
