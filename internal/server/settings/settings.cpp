// The core settings: the vision key, model and interval, the person's own
// notification app, the 3D view controls and the whole settings read. Settings made
// in the apps live in the key-value table and take precedence over the environment.
#include "internal/server/settings/settings.h"
#include "internal/base/codes.h"

#include <ctime>

#include "internal/base/text.h"
#include "internal/hostupdate/hostupdate.h"
#include "internal/http/http.h"
#include "internal/reach/reach.h"
#include "internal/server/agents/agents.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/library/library.h"
#include "internal/server/room/room.h"
#include "internal/server/server.h"
#include "internal/server/settingsservice.h"
#include "internal/server/supervision/supervision.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

namespace {

// A read failure counts as no value.
std::string value(store::SettingsArea& values, const base::Context& ctx, std::string_view key) {
  // Callers cannot tell an unset key from a failed read, so both lead them to the environment's
  // value or the default.
  auto v = values.GetValue(ctx, key);
  return v ? *v : std::string();
}

// The last four characters, so a person can recognise a key without the answer carrying it:
// "abcdef12" gives "ef12". A shorter key gives nothing, which also keeps the start position from
// wrapping below zero.
std::string hint(const std::string& key) { return key.size() >= 4 ? key.substr(key.size() - 4) : std::string(); }

using base::invalid;

// The first day of this month at 00:00 local time, in ms.
int64_t monthStart(int64_t nowMs) {
  std::time_t t = static_cast<std::time_t>(nowMs / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Lets mktime work out whether summer time held on the first. The flag copied from today can be
  // wrong for it: on 31 March a zone may already be on summer time when 1 March was not, and the
  // result would be an hour off.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

// The name of the caller's token for the log, or empty when the context carries no token.
std::string byOf(const base::Context& ctx) {
  const store::Token* t = principal(ctx);
  return t ? t->Name : std::string();
}

}  // namespace

// The loads come first because applyWatchClients builds from the fields they fill. Each step takes
// the server lock for itself and lets it go again.
void Settings::loadWatchSettings(const base::Context& ctx) {
  loadVision(ctx);
  loadCheckEvery(ctx);
  loadReach(ctx);
  applyWatchClients();
}

// Works out the vision settings in force from the store and the configuration. The store is read
// before the server lock is taken, so nobody waits on that lock for a read. Run it after a change
// to a vision.* value, then applyWatchClients, or the running client keeps the old settings.
void Settings::loadVision(const base::Context& ctx) {
  std::string key = value(u_.values, ctx, "vision.key"), model = value(u_.values, ctx, "vision.model");
  std::string off = value(u_.values, ctx, "vision.off");
  base::MutexLock g(u_.lock.mu());
  // Just the text "1" turns watching off; an unset or unreadable value leaves it on. It is kept
  // apart from the key, so turning watching off forgets nothing.
  visionOff_ = off == "1";
  envVision_ = u_.config.Vision;
  // A stored key takes over the environment's key and model together: with no stored model, Model
  // stays empty here even if the environment names one, and visionSettings then shows
  // kDefaultModel.
  if (!key.empty()) {
    // A key set in the app speaks to the service the process was pointed at.
    vision_ = VisionSettings{key, model, envVision_ ? envVision_->Endpoint : "", envVision_ ? envVision_->CAFile : ""};
    visionFrom_ = "app";
  } else if (envVision_) {
    vision_ = *envVision_;
    // A model chosen in the app holds even while the key is still the environment's.
    if (!model.empty()) vision_->Model = model;
    visionFrom_ = "environment";
  } else {
    vision_.reset();
    visionFrom_.clear();
  }
  // What the service said was about the key in force before. A time of 0 makes the next
  // visionSettings ask again at once.
  keyState_.reset();
  keyCheckedAt_ = 0;
}

// A value that does not parse leaves the default of 30 minutes. One that does is held to the
// limits again on reading, whatever was stored: "5" gives 60 seconds and "99999" gives 14,400.
void Settings::loadCheckEvery(const base::Context& ctx) {
  std::chrono::seconds every = kDefaultCheckEvery;
  if (auto n = base::parseInt(value(u_.values, ctx, "vision.check_every_seconds"))) {
    every = std::clamp(std::chrono::seconds(*n), kMinCheckEvery, kMaxCheckEvery);
  }
  base::MutexLock g(u_.lock.mu());
  checkEvery_ = every;
}

void Settings::loadReach(const base::Context& ctx) {
  std::string address = value(u_.values, ctx, "reach.address"), key = value(u_.values, ctx, "reach.key");
  base::MutexLock g(u_.lock.mu());
  envReach_ = u_.config.Reach;
  // Address and key count only as a pair. With one of them missing, the stored half is ignored and
  // the environment's settings apply, so an address is never joined to a key from the other
  // source.
  if (!address.empty() && !key.empty()) {
    // The CA file has no stored setting, so it comes from the environment here too.
    reach_ = ReachSettings{address, key, envReach_ ? envReach_->CAFile : ""};
    reachFrom_ = "app";
  } else if (envReach_) {
    reach_ = envReach_;
    reachFrom_ = "environment";
  } else {
    reach_.reset();
    reachFrom_.clear();
  }
}

// This and the getters below return copies made under the lock, so a caller can go on using one
// while a load replaces the settings. They take the lock themselves; call them before taking it.
std::optional<VisionSettings> Settings::visionClient() const {
  base::MutexLock g(u_.lock.mu());
  return vision_;
}
std::optional<VisionSettings> Settings::envVision() const {
  base::MutexLock g(u_.lock.mu());
  return envVision_;
}
std::optional<ReachSettings> Settings::vesk() const {
  base::MutexLock g(u_.lock.mu());
  return reach_;
}
bool Settings::watchingOff() const {
  base::MutexLock g(u_.lock.mu());
  return visionOff_;
}
std::chrono::seconds Settings::checkInterval() const {
  base::MutexLock g(u_.lock.mu());
  return checkEvery_;
}

// Puts together what the apps show of vision: the settings in force, what the service says of the
// key, and the spending. It may wait on the service, and it fails only when the spending cannot be
// read; a refused key is reported in key_problem.
base::Result<v1::VisionSettings> Settings::visionSettings(const base::Context& ctx) {
  std::optional<VisionSettings> client;
  std::string from;
  int64_t checkedAt = 0;
  std::optional<KeyState> state;
  {
    // Taken in one hold, so the client, where its key came from and the last answer about it
    // belong together.
    base::MutexLock g(u_.lock.mu());
    client = vision_;
    from = visionFrom_;
    checkedAt = keyCheckedAt_;
    state = keyState_;
  }
  v1::VisionSettings out;
  out.set_model(std::string(kDefaultModel));
  out.set_asking(true);
  out.set_key_from(from);
  {
    base::MutexLock g(u_.lock.mu());
    out.set_check_every_seconds(static_cast<int32_t>(checkEvery_.count()));
    out.set_off(visionOff_);
  }
  if (client) {
    out.set_key_set(true);
    out.set_key_hint(hint(client->Key));
    // Without a model of its own the client is shown with kDefaultModel, set above.
    if (!client->Model.empty()) out.set_model(client->Model);
    const int64_t now = u_.clock.nowMs();
    // An answer about the key is good for five minutes, 300,000 ms: one got at time T is still
    // used at T + 299,999 and asked for anew at T + 300,000. This keeps repeated settings reads
    // from each calling the service. An empty checkKey turns the asking off.
    if (checkKey && (checkedAt == 0 || now - checkedAt >= 5 * 60 * 1000)) {
      state = checkKey(ctx, *client);  // asked without any lock
      base::MutexLock g(u_.lock.mu());
      keyState_ = state;
      keyCheckedAt_ = now;
    }
    // With no answer yet the three fields stay at their defaults, so an unasked key shows no
    // problem.
    if (state) {
      out.set_key_remaining(state->remaining);
      out.set_key_limited(state->limited);
      out.set_key_problem(state->problem);
    }
  }
  const int64_t now = u_.clock.nowMs();
  // The pair holds the amount spent and the number of looks since the given time; from 0 means
  // since the beginning, where only the amount is used.
  auto month = TARVO_TRY(u_.notices.Spent(ctx, monthStart(now)));
  auto total = TARVO_TRY(u_.notices.Spent(ctx, 0));
  out.set_spent_month(month.first);
  out.set_looks_month(month.second);
  out.set_spent_total(total.first);
  return out;
}

// With no app in force the empty message goes back, its set flag false. The key itself is not
// sent, just its hint.
v1::ReachSettings Settings::reachSettings() const {
  v1::ReachSettings out;
  base::MutexLock g(u_.lock.mu());
  if (!reach_) return out;
  out.set_set(true);
  out.set_address(reach_->Base);
  out.set_from(reachFrom_);
  out.set_key_hint(hint(reach_->Key));
  return out;
}

// When the agents report no slicer, the empty message stands for not connected.
v1::SlicerState Settings::slicerState() const {
  v1::SlicerState out;
  if (auto version = u_.agents.workerSlicer()) {
    out.set_connected(true);
    out.set_version(*version);
  }
  return out;
}

// Text that is no number, the UNSPECIFIED value and a number the enum lacks all give the Onshape
// controls. Unlike the reads through value(), a failed read is passed on to the caller.
base::Result<int> Settings::viewControls(const base::Context& ctx) {
  auto v = TARVO_TRY(u_.values.GetValue(ctx, "view.controls"));
  if (auto n = base::parseInt(v);
      n && *n != v1::VIEW_CONTROLS_UNSPECIFIED && v1::ViewControls_IsValid(static_cast<int>(*n))) {
    return static_cast<int>(*n);
  }
  return static_cast<int>(v1::VIEW_CONTROLS_ONSHAPE);
}

// A host without an update manager still answers with its name and version, and with the reason it
// cannot update itself.
v1::HostUpdateStatus Settings::hostUpdateStatus() const {
  if (auto* m = u_.work.hostUpdate()) return m->Status();
  v1::HostUpdateStatus st;
  st.set_name(u_.config.Name);
  st.set_version(u_.config.Version);
  st.set_reason(std::string(kNoUpdater));
  return st;
}

// Gives the first reason found, in the order print start, worker's work, slicing; empty means the
// update may go ahead. A failed read comes back as an error, so it is never taken for an idle
// host.
base::Result<std::string> Settings::hostUpdateBusy(const base::Context& ctx) {
  auto active = TARVO_TRY(u_.jobs.ActiveJobs(ctx));
  for (const auto& a : active) {
    // Only a print that is still starting holds an update back; active jobs in other states do
    // not.
    if (a.Job.state() == v1::JOB_STATE_STARTING) return std::string(kWaitForStart);
  }
  if (!u_.agents.workLoads().empty()) return std::string(kWaitForWork);
  const v1::SliceState slicing[] = {v1::SLICE_STATE_SLICING};
  if (!TARVO_TRY(u_.slices.SlicesInState(ctx, slicing)).empty()) return std::string(kWaitForSlicing);
  return std::string();
}

// ---- the procedures

base::Result<connect::Response<v1::GetSettingsResponse>> settingsService::GetSettings(
    const base::Context& ctx, const connect::Request<v1::GetSettingsRequest>&) {
  // A failure to read the vision settings, view controls or registry fails the whole answer, so an
  // app never gets half the settings. The vision part can make this wait on the service when its
  // last word on the key is over five minutes old.
  auto& set = s->settings();
  auto vision = set.visionSettings(ctx);
  if (!vision) return base::fail(connectErr(vision.error()));
  auto controls = set.viewControls(ctx);
  if (!controls) return base::fail(connectErr(controls.error()));
  v1::GetSettingsResponse out;
  *out.mutable_vision() = std::move(*vision);
  out.set_view_controls(static_cast<v1::ViewControls>(*controls));
  *out.mutable_reach() = set.reachSettings();
  *out.mutable_slicer() = set.slicerState();
  for (auto& d : s->room().materialDefaultsList()) *out.add_material_defaults() = std::move(d);
  auto registry = s->library().registrySettings(ctx);
  if (!registry) return base::fail(connectErr(registry.error()));
  *out.mutable_registry() = std::move(*registry);
  *out.mutable_onshape() = set.onshapeSettings(ctx);
  return connect::Response<v1::GetSettingsResponse>(std::move(out));
}

base::Result<connect::Response<v1::SetVisionResponse>> settingsService::SetVision(
    const base::Context& ctx, const connect::Request<v1::SetVisionRequest>& req) {
  auto& set = s->settings();
  // Turns a store error into a connect error, so that TARVO_TRY can return it from the procedure
  // as it is.
  auto store = [&](std::string_view k, std::string_view v) -> base::Status {
    if (auto r = s->st().PutValue(ctx, k, v); !r) return base::fail(connectErr(r.error()));
    return {};
  };
  // Trimmed first, so a key of blanks counts as none given. A key wins over clear_key when a
  // request has both.
  std::string key(base::trim(req.msg.key()));
  if (!key.empty()) {
    // The key goes out as a header: a line break would add headers to every question.
    TARVO_TRY(http::keyOnOneLine(key, "the OpenRouter key"));
    if (set.checkKey) {
      // Asked of the service the process was pointed at, as the key will be used.
      auto env = set.envVision();
      KeyState ks = set.checkKey(ctx, VisionSettings{key, "", env ? env->Endpoint : "", env ? env->CAFile : ""});
      // A refused key ends the request before anything is stored, so the key in use stays.
      if (!ks.problem.empty()) {
        return base::fail(
            base::precondition("OpenRouter does not take that key: " + ks.problem));
      }
    }
    TARVO_TRY(store("vision.key", key));
  } else if (req.msg.clear_key()) {
    // An empty value reads as unset in loadVision, which brings the environment's key back into
    // force if there is one.
    TARVO_TRY(store("vision.key", ""));
  }
  // An empty model means no change, so this request cannot take a stored model away.
  if (std::string model(base::trim(req.msg.model())); !model.empty()) TARVO_TRY(store("vision.model", model));
  // Presence is tested, not the value: a request that leaves the field out must not turn watching
  // back on.
  if (req.msg.has_off()) TARVO_TRY(store("vision.off", req.msg.off() ? "1" : "0"));
  // In this order: load the fields from the store, build the clients from them, then read the
  // settings back. The load forgets the last answer about the key, so the read asks the service
  // anew.
  set.loadVision(ctx);
  set.applyWatchClients();
  auto vision = set.visionSettings(ctx);
  if (!vision) return base::fail(connectErr(vision.error()));
  s->log().info("settings: vision changed", "from", vision->key_from());
  v1::SetVisionResponse out;
  *out.mutable_vision() = std::move(*vision);
  return connect::Response<v1::SetVisionResponse>(std::move(out));
}

base::Result<connect::Response<v1::SetReachResponse>> settingsService::SetReach(
    const base::Context& ctx, const connect::Request<v1::SetReachRequest>& req) {
  std::string address(base::trim(req.msg.address()));
  while (address.ends_with('/')) address.pop_back();
  std::string key(base::trim(req.msg.key()));
  // Address and key both empty is how the app's settings are cleared: the checks are skipped, two
  // empty values are stored, and loadReach goes back to the environment's settings if there are
  // any.
  if (!address.empty() || !key.empty()) {
    if (!address.starts_with("https://") && !address.starts_with("http://")) {
      return base::fail(invalid("the reach address is the https:// address your app gives for tools"));
    }
    if (key.empty()) return base::fail(invalid("a key is needed with the address: make one in your app for tarvo"));
    // The key goes out as a header with every message: refused now, not at the first one sent.
    TARVO_TRY(http::keyOnOneLine(key, "your app's key"));
  }
  if (auto r = s->st().PutValue(ctx, "reach.address", address); !r) return base::fail(connectErr(r.error()));
  if (auto r = s->st().PutValue(ctx, "reach.key", key); !r) return base::fail(connectErr(r.error()));
  // Load before apply, as the client is built from what the load puts in force.
  s->settings().loadReach(ctx);
  s->settings().applyWatchClients();
  v1::SetReachResponse out;
  *out.mutable_reach() = s->settings().reachSettings();
  s->log().info("settings: the person's own app changed", "from", out.reach().from());
  return connect::Response<v1::SetReachResponse>(std::move(out));
}

base::Result<connect::Response<v1::SetCheckEveryResponse>> settingsService::SetCheckEvery(
    const base::Context& ctx, const connect::Request<v1::SetCheckEveryRequest>& req) {
  // An interval out of range is moved to the nearest limit, not refused: 10 seconds become 60, and
  // a day becomes four hours. The answer carries the interval in force, so the app sees what it
  // got.
  auto every = std::clamp(std::chrono::seconds(req.msg.seconds()), Settings::kMinCheckEvery, Settings::kMaxCheckEvery);
  if (auto r = s->st().PutValue(ctx, "vision.check_every_seconds", std::to_string(every.count())); !r) {
    return base::fail(connectErr(r.error()));
  }
  s->settings().loadCheckEvery(ctx);
  s->settings().applyWatchClients();
  s->log().info("prints are looked at every", "every", base::duration(every), "by", byOf(ctx));
  auto vision = s->settings().visionSettings(ctx);
  if (!vision) return base::fail(connectErr(vision.error()));
  v1::SetCheckEveryResponse out;
  *out.mutable_vision() = std::move(*vision);
  return connect::Response<v1::SetCheckEveryResponse>(std::move(out));
}

base::Result<connect::Response<v1::SetViewControlsResponse>> settingsService::SetViewControls(
    const base::Context& ctx, const connect::Request<v1::SetViewControlsRequest>& req) {
  int c = static_cast<int>(req.msg.controls());
  // UNSPECIFIED needs its own test because it is a declared value and so passes IsValid.
  if (c == v1::VIEW_CONTROLS_UNSPECIFIED || !v1::ViewControls_IsValid(c)) {
    return base::fail(invalid("those are not controls tarvo has: choose one of the CAD tools it lists"));
  }
  // Stored as the enum's number, the form viewControls parses. No load follows, because
  // viewControls reads the store on each call.
  if (auto r = s->st().PutValue(ctx, "view.controls", std::to_string(c)); !r) return base::fail(connectErr(r.error()));
  s->log().info("settings: 3D controls changed", "to", v1::ViewControls_Name(req.msg.controls()), "by", byOf(ctx));
  v1::SetViewControlsResponse out;
  out.set_controls(req.msg.controls());
  return connect::Response<v1::SetViewControlsResponse>(std::move(out));
}

base::Result<connect::Response<v1::GetHostUpdateResponse>> settingsService::GetHostUpdate(
    const base::Context&, const connect::Request<v1::GetHostUpdateRequest>&) {
  v1::GetHostUpdateResponse out;
  *out.mutable_status() = s->settings().hostUpdateStatus();
  return connect::Response<v1::GetHostUpdateResponse>(std::move(out));
}

base::Result<connect::Response<v1::CheckHostUpdateResponse>> settingsService::CheckHostUpdate(
    const base::Context& ctx, const connect::Request<v1::CheckHostUpdateRequest>&) {
  v1::CheckHostUpdateResponse out;
  // A failed check shows in the status's error; one refused while another check
  // or an installation runs answers the status as it is.
  if (auto* m = s->hostUpdate()) {
    *out.mutable_status() = m->Check(ctx).status;
  } else {
    *out.mutable_status() = s->settings().hostUpdateStatus();
  }
  return connect::Response<v1::CheckHostUpdateResponse>(std::move(out));
}

base::Result<connect::Response<v1::InstallHostUpdateResponse>> settingsService::InstallHostUpdate(
    const base::Context& ctx, const connect::Request<v1::InstallHostUpdateRequest>& req) {
  auto refused = [](std::string text) { return base::fail(base::precondition(std::move(text))); };
  auto* m = s->hostUpdate();
  if (!m) return refused(std::string(Settings::kNoUpdater));
  // Print starts, slicing passes and hand-outs in progress end first; new ones wait.
  auto hold = s->holdForUpdate();
  // Asked only once the hold is in place: the other way round, a print or slice could start
  // between the check and the installation. The hold lasts until this procedure returns.
  auto busy = s->settings().hostUpdateBusy(ctx);
  if (!busy) return base::fail(connectErr(busy.error()));
  // Busy is refused as a precondition, with the reason as text for the person; a failure to find
  // out is passed on as its own error above.
  if (!busy->empty()) return refused(std::move(*busy));
  auto got = m->Install(ctx, req.msg.version());
  // Work held back goes on at once after a failure.
  s->nudge();
  if (!got.result) return refused(got.result.error().text());
  s->log().info("settings: host update installed", "version", req.msg.version(), "by", byOf(ctx));
  v1::InstallHostUpdateResponse out;
  *out.mutable_status() = std::move(got.status);
  return connect::Response<v1::InstallHostUpdateResponse>(std::move(out));
}

// Makes a client for this one question, so a key can be tried before it is stored. When no client
// comes of the settings, the problem is "no key" and the service is not asked. It may wait on the
// network, so call it without the server lock.
KeyState Settings::askService(const base::Context& ctx, const VisionSettings& v) {
  auto c = visionFrom(v.Key, v.Model, v.Endpoint, v.CAFile);
  if (!c) return KeyState{0, false, "no key"};
  auto ks = c->CheckKey(ctx);
  return KeyState{ks.Remaining, ks.Limited, ks.Problem};
}

// The vision client, the check interval and the notification app client made from
// the settings in force (stored ones first, else what the process was started with).
void Settings::applyWatchClients() {
  // Stays null when no vision settings are in force, which takes the old client away below.
  std::shared_ptr<const vision::Client> v;
  if (auto vs = visionClient()) {
    v = visionFrom(vs->Key, vs->Model, vs->Endpoint, vs->CAFile);
  }
  std::shared_ptr<reach::Client> r;
  // Settings from the environment may lack an address or a key, and half a pair makes no client.
  if (auto rs = vesk(); rs && !rs->Base.empty() && !rs->Key.empty()) {
    r = std::make_shared<reach::Client>();
    r->Base = rs->Base;
    r->Key = rs->Key;
    r->CAFile = rs->CAFile;
    // An address that would carry the key in the clear is no client at all.
    if (auto ok = r->check(); !ok) {
      u_.log.warn("inbox: the person's own app is not used", "error", ok.error().text());
      r.reset();
    }
  }
  // Read before the lock below is taken, since both getters take that same lock.
  const bool off = watchingOff();
  const auto every = checkInterval();
  // The clients were built without the lock and are put in place in a single hold, so supervision
  // never sees a new client beside an old interval or off switch.
  base::MutexLock g(u_.lock.mu());
  u_.supervision.vision = std::move(v);
  u_.supervision.visionOff = off;
  u_.supervision.checkEvery = every;
  u_.inbox.setClientLocked(std::move(r));
}

}  // namespace tarvo::server
