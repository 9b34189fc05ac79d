// Plate changer kinds: the built-in kits and the kinds people made, kept in the
// store and in memory; the changer each printer carries and its stack of plates;
// and what changers do at print time.
#include "internal/server/changers/changers.h"
#include "internal/base/codes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "internal/changer/changer.h"
#include "internal/server/agents/agents.h"
#include "internal/server/agentservice.h"
#include "internal/server/beds/beds.h"
#include "internal/server/dispatch/dispatch.h"
#include "internal/server/printerservice.h"
#include "internal/server/server.h"
#include "internal/server/tracking/tracking.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/slices/slices.h"
#include "internal/server/supervision/supervision.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

constexpr std::string_view kExclude = "bed_exclude_area";
constexpr std::string_view kChangedHere = ", changed here";
constexpr int32_t kMaxPlates = 200;
constexpr int64_t kAskForMs = 24 * 3600'000;

using base::invalid;
using base::precondition;

std::vector<v1::PresetSetting> listOf(const google::protobuf::RepeatedPtrField<v1::PresetSetting>& r) {
  return {r.begin(), r.end()};
}

std::vector<std::string> modelsOf(const v1::ChangerKind& k) { return {k.models().begin(), k.models().end()}; }

std::string joinedWith(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

// The areas a setting list keeps clear, joined for comparing.
std::string excludeText(const std::vector<v1::PresetSetting>& settings) {
  return changer::Text(changer::Setting(settings, kExclude));
}

// Events of kind "changer" on every printer whose changer is of the kind.
void logKind(Server& s, const base::Context& ctx, std::string_view kindID, std::string_view text,
             std::string_view by) {
  auto ids = s.st().PrintersOfKind(ctx, kindID);
  if (!ids) {
    s.log().error("changers: read printers of a kind", "kind", kindID, "error", ids.error());
    return;
  }
  for (const auto& id : *ids) events::logEvent(s, ctx, id, "changer", text, by, "");
}

// The common ending of a changer edit: the printer refreshed, beds arranged
// again, the loop kicked, and the printer as it is now.
base::Result<v1::Printer> changed(Server& s, const base::Context& ctx, std::string_view printerID) {
  if (auto st = s.refreshPrinter(ctx, printerID); !st) return base::fail(connectErr(st.error()));
  changers::rearrangeBeds(s, ctx);
  s.nudge();
  auto p = s.printer(printerID);
  if (!p) return base::fail(base::Error(base::Code::NotFound, "no such printer"));
  return *p;
}

// Asks a worker to read the kit's file with Bambu Studio's presets, and awaits its
// answer.
base::Result<std::vector<v1::KitPreset>> readKit(Server& s, const base::Context& ctx, const v1::WorkFile& file) {
  std::string worker = s.agents().readyWorker();
  if (worker.empty()) {
    return base::fail(base::Error(base::Code::Unavailable,
                                  "tarvo reads a kit's preset with Bambu Studio's own presets, on the computer that "
                                  "slices, and none is connected"));
  }
  std::string id = uid::ID();
  auto done = std::make_shared<base::Queue<v1::FinishPresetRequest>>(1);
  {
    base::MutexLock g(s.mu());
    s.changers().presetCalls[id] = Changers::PresetCall{worker, done};
  }
  struct Forget {
    Server& s;
    std::string id;
    ~Forget() {
      base::MutexLock g(s.mu());
      s.changers().presetCalls.erase(id);
    }
  } forget{s, id};
  v1::ConnectResponse cmd;
  cmd.set_id(id);
  *cmd.mutable_read_preset()->mutable_file() = file;
  if (auto st = s.agents().send(worker, std::move(cmd)); !st) {
    return base::fail(base::Error(base::Code::Unavailable, st.error().text()));
  }
  auto timed = base::Context::withClock(ctx, s.clock());
  auto [wait, cancel] = base::Context::withTimeout(timed, s.changers().presetWait);
  auto answer = done->pop(wait);
  cancel();
  if (!answer) {
    if (ctx.done()) return base::fail(ctx.cause());
    return base::fail(base::Error(base::Code::DeadlineExceeded, "the slicer did not read the file in time"));
  }
  if (!answer->ok()) return base::fail(precondition(answer->error()));
  return std::vector<v1::KitPreset>(answer->presets().begin(), answer->presets().end());
}

void tellOutOfPlates(Server& s, const base::Context& ctx, const std::string& id, const v1::Printer& p,
                     const v1::Job& job) {
  reach::Message m;
  m.Body = fmt::format(
      "Its stack was empty when {} ended, so its plate is not marked clear. Load plates, say how many in tarvo ({}'s "
      "page, Loaded plates), and say whether the plate on it is clear.",
      job.name(), p.name());
  if (auto frame = s.supervision().takePicture(ctx, p)) {
    if (auto bytes = s.readBlob(ctx, frame->sha256())) {
      m.Attachments.push_back({"camera.jpg", "image/jpeg", std::move(*bytes)});
      m.Body += " The picture is its camera now.";
    }
  }
  m.ID = id;
  m.Kind = "help";
  m.Urgent = false;
  m.Title = fmt::format("Load plates on {}'s changer", p.name());
  m.ExpiresAt = s.st().Now() + kAskForMs;
  m.From = reach::From{};
  m.From->App = "tarvo";
  m.From->Task = job.name();
  m.From->Reason = "its plate changer ran out of plates";
  if (auto sent = s.inbox().Send(ctx, p.id(), m); !sent) {
    s.log().info("changers: could not tell the person", "printer", p.name(), "error", sent.error());
    return;
  }
  s.log().info("changers: told the person to load plates", "printer", p.name(), "message", id);
}

void outOfPlates(Server& s, const base::Context& ctx, const v1::Printer& p, const v1::Job& job) {
  std::string id = "tarvo-plates-" + uid::ID();
  if (auto st = s.st().SetPlatesAsked(ctx, p.id(), id); !st) {
    s.log().error("changers: out of plates", "printer", p.name(), "error", st.error());
    return;
  }
  (void)s.refreshPrinter(ctx, p.id());  // a failure leaves the old record shown
  s.inbox().tasks().spawn([&s, id, p, job](const base::Context& t) { tellOutOfPlates(s, t, id, p, job); });
}

}  // namespace

base::Status Changers::loadChangerKinds(const base::Context& ctx) {
  // A built-in kind is written only when missing: a person's edits of it stay.
  for (const auto& k : changer::Kits()) {
    v1::ChangerKind kind;
    kind.set_id(std::string(k.ID));
    kind.set_name(std::string(k.Name));
    for (auto m : k.Models) kind.add_models(std::string(m));
    kind.set_sort(k.Sort);
    kind.set_built_in(true);
    TARVO_TRY(s.st().AddChangerKind(ctx, kind));
  }
  auto all = TARVO_TRY(s.st().ChangerKinds(ctx));
  std::map<std::string, v1::ChangerKind, std::less<>> byID;
  for (auto& k : all) byID[k.id()] = std::move(k);
  base::MutexLock g(s.mu());
  kinds = std::move(byID);
  return {};
}

std::optional<v1::ChangerKind> Changers::kind(std::string_view id) const {
  base::MutexLock g(s.mu());
  auto it = kinds.find(id);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

namespace changers {

Machine sliceChanger(Server& s, const v1::Printer& p) {
  Machine m;
  if (!p.has_plate_changer()) return m;
  auto k = s.changers().kind(p.plate_changer().kind_id());
  if (!k) return m;
  m.settings = changer::Merge(listOf(k->settings()), listOf(p.plate_changer().settings()));
  m.name = k->name();
  m.has = !m.settings.empty();
  return m;
}

std::vector<v1::Printer> inReach(Server& s, const v1::Target& t, std::string_view model) {
  std::vector<v1::Printer> out;
  for (auto& p : s.printerList()) {
    if (!queue::printsOn(t, p)) continue;
    if (!model.empty() && p.model() != model) continue;
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::vector<std::string>> keepOut(Server& s, const v1::Target& t, std::string_view model) {
  std::optional<std::vector<std::string>> first;
  for (const auto& p : inReach(s, t, model)) {
    auto m = sliceChanger(s, p);
    if (!m.has) continue;
    std::vector<std::string> values;
    if (auto set = changer::Setting(m.settings, kExclude)) values.assign(set->values().begin(), set->values().end());
    if (!first) {
      first = std::move(values);
    } else if (joinedWith(*first, ",") != joinedWith(values, ",")) {
      return std::nullopt;
    }
  }
  return first;
}

std::vector<v1::PresetSetting> keepOutFor(Server& s, const v1::Target& t, std::string_view model) {
  auto corners = keepOut(s, t, model);
  if (!corners || corners->empty()) return {};
  v1::PresetSetting set;
  set.set_key(std::string(kExclude));
  for (auto& c : *corners) set.add_values(std::move(c));
  set.set_list(true);
  return {std::move(set)};
}

std::vector<v1::PresetSetting> keepOutSettings(Server& s, const v1::Bed& bed) {
  if (queue::spread(s, bed.target())) return {};
  return keepOutFor(s, bed.target(), bed.settings().model());
}

void rearrangeBeds(Server& s, const base::Context& ctx) {
  auto beds = s.st().Beds(ctx, store::BedFilter{});
  if (!beds) {
    s.log().error("changers: read beds", "error", beds.error());
    return;
  }
  for (auto& bed : *beds) {
    if (bed.stale() || bed.slice_id().empty()) continue;
    if (queue::spread(s, bed.target())) {
      s.slices().fillVariants(ctx, std::move(bed), false);
      continue;
    }
    auto sl = s.st().Slice(ctx, bed.slice_id());
    if (!sl) continue;
    if (excludeText(keepOutSettings(s, bed)) == excludeText(listOf(sl->settings().machine()))) continue;
    if (!s.st().MarkBedStale(ctx, bed.id())) continue;
    s.log().info("changers: a bed is arranged again for the areas its changers keep clear", "bed", bed.id());
    bedsChanged(s, bed.id());
  }
}

void kindsChanged(Server& s, const base::Context& ctx, const std::vector<std::string>& ids) {
  if (auto st = s.changers().loadChangerKinds(ctx); !st) s.log().error("changers: read kinds", "error", st.error());
  s.publishChange(v1::TOPIC_CHANGERS);
  for (const auto& id : ids) {
    auto printers = s.st().PrintersOfKind(ctx, id);
    if (!printers) continue;
    for (const auto& p : *printers) (void)s.refreshPrinter(ctx, p);  // a failure leaves the old record shown
  }
  rearrangeBeds(s, ctx);
  s.nudge();
}

queue::ForPrinter sliceFor(Server& s, const base::Context& ctx, const v1::Bed& bed, const v1::Slice& slice,
                           const v1::Printer& p) {
  std::string plateType = plateTypeFor(bed, slice, p);
  Machine m = sliceChanger(s, p);
  bool forChanger = m.has && !m.name.empty();
  if (!forChanger && plateType.empty()) return {slice, "", false};

  v1::SliceSettings settings = slice.settings();
  if (forChanger) {
    settings.mutable_machine()->Assign(m.settings.begin(), m.settings.end());
    settings.set_plate_changer(m.name);
  }
  if (!plateType.empty()) settings.set_plate_type(plateType);
  std::string words = p.name() + "'s ";
  if (forChanger && !plateType.empty()) words += "plate changer and build plate";
  else words += forChanger ? "plate changer" : "build plate";

  auto found = s.slices().findOrMake(ctx, bed, bed.title(), settings, objectsOf(slice), false);
  if (!found) {
    if (isStoreError(found.error())) return {std::nullopt, found.error().text(), false};
    return {std::nullopt, "it cannot be sliced for " + words + ": " + message(found.error()), true};
  }
  if (found->made) {
    s.log().info("slices: slicing a bed for a printer", "bed", bed.id(), "printer", p.name(), "changer", m.name,
                 "plate type", plateType);
    s.publishChange(v1::TOPIC_SLICES, found->slice.id());
    s.nudge();
    return {std::nullopt, "slicing for " + words, false};
  }
  switch (found->slice.state()) {
    case v1::SLICE_STATE_READY:
      return {std::move(found->slice), "", false};
    case v1::SLICE_STATE_FAILED:
      return {std::nullopt, "its slice for " + words + " failed: " + found->slice.error(), true};
    default:
      return {std::nullopt, "slicing for " + words, false};
  }
}

void plateFreed(Server& s, const base::Context& ctx, const v1::Printer& p, const v1::Job& job, v1::JobState end) {
  if (!p.has_plate_changer() || end != v1::JOB_STATE_SUCCEEDED) return;
  const auto& c = p.plate_changer();
  auto event = [&](std::string_view text) { events::logEvent(s, ctx, p.id(), "changer", text, "", job.id()); };
  bool forChanger = false;
  if (!job.slice_id().empty()) {
    if (auto sl = s.st().Slice(ctx, job.slice_id())) forChanger = !sl->settings().plate_changer().empty();
  }
  if (!forChanger) {
    event("the plate stays: the print was not sliced for its plate changer (a print started elsewhere)");
    return;
  }
  std::string note;
  if (c.sort() == v1::CHANGER_SORT_CLEARER) {
    event("cleared the plate");
    note = "it pushed the parts off at the end of " + job.name();
  } else if (c.plates_left() <= 0) {
    event("out of plates: its stack was empty when " + job.name() + " ended, so the plate waits for you");
    outOfPlates(s, ctx, p, job);
    return;
  } else {
    auto used = s.st().UsePlate(ctx, p.id());
    if (!used) {
      s.log().error("changers: count a plate", "printer", p.name(), "error", used.error());
      return;
    }
    auto [left, loaded] = *used;
    note = fmt::format("a fresh plate from its stack at the end of {}; {} of {} left", job.name(), left, loaded);
    event(fmt::format("changed the plate: {} of {} plates left", left, loaded));
  }
  v1::PlateMark mark;
  mark.set_clear(true);
  mark.set_by(c.name());
  mark.set_how("changer");
  mark.set_note(note);
  if (auto st = s.st().MarkPlate(ctx, p.id(), mark); !st) {
    s.log().error("changers: mark the plate", "printer", p.name(), "error", st.error());
    return;
  }
  (void)s.refreshPrinter(ctx, p.id());  // a failure leaves the old record shown
  s.log().info("changers: the plate changer freed the plate", "printer", p.name(), "changer", c.name());
}

base::Result<std::vector<v1::PresetSetting>> checkSettings(const std::vector<v1::PresetSetting>& in) {
  std::vector<v1::PresetSetting> out;
  for (auto set : in) {
    set.set_key(trimmed(set.key()));
    if (set.key().empty()) return base::fail(invalid("a setting needs its Bambu Studio key"));
    if (set.key() == kExclude) {
      set.set_list(true);
      std::vector<std::string> corners(set.values().begin(), set.values().end());
      if (auto areas = changer::Areas(corners); !areas) {
        return base::fail(invalid("the keep-out areas: " + areas.error().text()));
      }
    }
    out.push_back(std::move(set));
  }
  return changer::Merge({}, out);
}

bool sameSettings(const std::vector<v1::PresetSetting>& a, const std::vector<v1::PresetSetting>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].SerializeAsString() != b[i].SerializeAsString()) return false;
  }
  return true;
}

v1::ChangerKind kindFor(const std::vector<v1::ChangerKind>& kinds, const v1::KitPreset& preset) {
  if (auto kit = changer::Recognize(preset.name(), preset.printer_model())) {
    for (const auto& k : kinds) {
      if (k.id() == kit->ID) return k;
    }
  }
  for (const auto& k : kinds) {
    if (k.built_in()) continue;
    std::string_view src = k.source();
    if (src.ends_with(kChangedHere)) src.remove_suffix(kChangedHere.size());
    if (src.ends_with(": " + preset.name())) return k;
  }
  v1::ChangerKind k;
  k.set_name(preset.name());
  k.set_sort(changer::SortOf(preset.name()));
  if (!preset.model().empty()) k.add_models(preset.model());
  return k;
}

std::string kitFileName(std::string_view given) {
  std::string name = trimmed(given);
  std::replace(name.begin(), name.end(), '\\', '/');
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (auto at = name.rfind('/'); at != std::string::npos) name = name.substr(at + 1);
  // A name that is a path step of its own says nothing of the file.
  if (name.empty() || name == "." || name == "..") return "preset";
  return name;
}

void finishPreset(Server& s, const base::Context& ctx, const v1::FinishPresetRequest& req) {
  std::shared_ptr<base::Queue<v1::FinishPresetRequest>> done;
  {
    base::MutexLock g(s.mu());
    auto& calls = s.changers().presetCalls;
    auto it = calls.find(req.command_id());
    if (it == calls.end() || it->second.worker != callerName(ctx)) return;
    done = it->second.done;
    calls.erase(it);
  }
  done->tryPush(req);
}

}  // namespace changers

base::Result<connect::Response<v1::ListChangerKindsResponse>> printerService::ListChangerKinds(
    const base::Context& ctx, const connect::Request<v1::ListChangerKindsRequest>&) {
  auto all = s->st().ChangerKinds(ctx);
  if (!all) return base::fail(connectErr(all.error()));
  v1::ListChangerKindsResponse out;
  for (auto& k : *all) *out.add_kinds() = std::move(k);
  return connect::Response<v1::ListChangerKindsResponse>(std::move(out));
}

base::Result<connect::Response<v1::UpdateChangerKindResponse>> printerService::UpdateChangerKind(
    const base::Context& ctx, const connect::Request<v1::UpdateChangerKindRequest>& req) {
  const auto& in = req.msg.kind();
  auto stored = s->st().ChangerKind(ctx, in.id());
  if (!stored) return base::fail(connectErr(stored.error()));
  std::string name = trimmed(in.name());
  if (name.empty()) return base::fail(invalid("a kind needs a name"));
  auto settings = TARVO_TRY(changers::checkSettings(listOf(in.settings())));
  v1::ChangerKind k = *stored;
  if (!changers::sameSettings(settings, listOf(stored->settings())) && !k.source().empty() &&
      !k.source().ends_with(kChangedHere)) {
    k.set_source(k.source() + std::string(kChangedHere));
  }
  k.set_name(name);
  *k.mutable_models() = in.models();
  if (in.sort() != v1::CHANGER_SORT_UNSPECIFIED) k.set_sort(in.sort());
  k.mutable_settings()->Assign(settings.begin(), settings.end());
  if (auto st = s->st().SaveChangerKind(ctx, k); !st) return base::fail(connectErr(st.error()));
  logKind(*s, ctx, k.id(), "its kind, " + name + ", changed", callerName(ctx));
  changers::kindsChanged(*s, ctx, {k.id()});
  v1::UpdateChangerKindResponse out;
  *out.mutable_kind() = std::move(k);
  return connect::Response<v1::UpdateChangerKindResponse>(std::move(out));
}

base::Result<connect::Response<v1::ImportChangerKindResponse>> printerService::ImportChangerKind(
    const base::Context& ctx, const connect::Request<v1::ImportChangerKindRequest>& req) {
  const auto& m = req.msg;
  std::string fileName = changers::kitFileName(m.file_name());
  std::string sha;
  if (!m.data().empty()) {
    auto stored = s->supervision().storeBytes(ctx, m.data(), fileName, "other");
    if (!stored) return base::fail(connectErr(stored.error()));
    sha = std::move(*stored);
  } else {
    sha = m.sha256();
    if (sha.empty()) return base::fail(invalid("send the kit's preset file"));
    if (auto b = s->st().GetBlob(ctx, sha); !b) {
      if (!base::is(b.error(), store::ErrNotFound)) return base::fail(connectErr(b.error()));
      return base::fail(invalid("no such file: store it first (PUT /blobs/{sha256})"));
    }
  }
  std::optional<v1::ChangerKind> given;
  if (!m.kind_id().empty()) {
    auto k = s->st().ChangerKind(ctx, m.kind_id());
    if (!k) return base::fail(connectErr(k.error()));
    given = std::move(*k);
  }
  v1::WorkFile file;
  file.set_sha256(sha);
  file.set_url("/blobs/" + sha);
  file.set_name(fileName);
  auto presets = TARVO_TRY(readKit(*s, ctx, file));

  auto all = s->st().ChangerKinds(ctx);
  if (!all) return base::fail(connectErr(all.error()));
  std::vector<std::string> reasons;
  std::vector<v1::ChangerKind> saved;
  for (const auto& preset : presets) {
    if (preset.settings_size() == 0) {
      reasons.push_back(fmt::format("{} changes nothing from {}", preset.name(), preset.inherits()));
      continue;
    }
    if (given && !changer::Fits(modelsOf(*given), preset.model())) {
      reasons.push_back(fmt::format("{} is for a {}", preset.name(), preset.model()));
      continue;
    }
    v1::ChangerKind k = given ? *given : changers::kindFor(*all, preset);
    if (k.id().empty()) k.set_id("kit-" + uid::ID());
    *k.mutable_settings() = preset.settings();
    k.set_source(fileName + ": " + preset.name());
    if (auto st = s->st().SaveChangerKind(ctx, k); !st) return base::fail(connectErr(st.error()));
    // A later preset of the file finds this kind as it is now.
    if (given && given->id() == k.id()) *given = k;
    auto at = std::find_if(all->begin(), all->end(), [&](const v1::ChangerKind& x) { return x.id() == k.id(); });
    if (at == all->end()) all->push_back(k);
    else *at = k;
    saved.push_back(std::move(k));
  }
  if (saved.empty()) {
    std::string why = joinedWith(reasons, "; ");
    if (given) why = fmt::format("nothing in {} fits {}: {}", fileName, given->name(), why);
    return base::fail(precondition(why));
  }
  std::vector<std::string> ids;
  for (const auto& k : saved) {
    logKind(*s, ctx, k.id(), fmt::format("its kind, {}, was read from {}", k.name(), k.source()), callerName(ctx));
    s->log().info("changers: a kit's preset read", "kind", k.name(), "source", k.source(), "settings",
                  k.settings_size());
    if (std::find(ids.begin(), ids.end(), k.id()) == ids.end()) ids.push_back(k.id());
  }
  changers::kindsChanged(*s, ctx, ids);
  v1::ImportChangerKindResponse out;
  for (auto& k : saved) *out.add_kinds() = std::move(k);
  return connect::Response<v1::ImportChangerKindResponse>(std::move(out));
}

base::Result<connect::Response<v1::SetPlateChangerResponse>> printerService::SetPlateChanger(
    const base::Context& ctx, const connect::Request<v1::SetPlateChangerRequest>& req) {
  const auto& m = req.msg;
  auto p = s->printer(m.printer_id());
  if (!p) return base::fail(base::Error(base::Code::NotFound, "no such printer"));
  std::string by = callerName(ctx);
  if (m.kind_id().empty()) {
    auto asked = s->st().RemovePrinterChanger(ctx, p->id());
    if (!asked) return base::fail(connectErr(asked.error()));
    if (!asked->empty()) s->inbox().Withdraw(ctx, *asked);
    if (p->has_plate_changer()) events::logEvent(*s, ctx, p->id(), "changer", "plate changer taken off", by, "");
  } else {
    auto k = s->changers().kind(m.kind_id());
    if (!k) return base::fail(invalid("no such kind of plate changer: tarvo changer kinds lists them"));
    if (!changer::Fits(modelsOf(*k), p->model())) {
      return base::fail(precondition(
          fmt::format("{} fits {}, and {} is a {}", k->name(), joinedWith(modelsOf(*k), " and "), p->name(),
                      p->model())));
    }
    auto settings = TARVO_TRY(changers::checkSettings(listOf(m.settings())));
    if (auto st = s->st().SetPrinterChanger(ctx, p->id(), k->id(), settings); !st) {
      return base::fail(connectErr(st.error()));
    }
    const bool had = p->has_plate_changer() && p->plate_changer().kind_id() == k->id();
    if (!had) {
      events::logEvent(*s, ctx, p->id(), "changer", "plate changer: " + k->name(), by, "");
    } else if (!changers::sameSettings(settings, listOf(p->plate_changer().settings()))) {
      events::logEvent(*s, ctx, p->id(), "changer",
                       settings.empty() ? "its plate changer takes its kind's settings again"
                                        : "its plate changer's own settings changed",
                       by, "");
    }
  }
  auto now = TARVO_TRY(changed(*s, ctx, p->id()));
  v1::SetPlateChangerResponse out;
  *out.mutable_printer() = std::move(now);
  return connect::Response<v1::SetPlateChangerResponse>(std::move(out));
}

base::Result<connect::Response<v1::LoadPlatesResponse>> printerService::LoadPlates(
    const base::Context& ctx, const connect::Request<v1::LoadPlatesRequest>& req) {
  const auto& m = req.msg;
  auto p = s->printer(m.printer_id());
  if (!p) return base::fail(base::Error(base::Code::NotFound, "no such printer"));
  if (!p->has_plate_changer()) return base::fail(precondition(p->name() + " has no plate changer"));
  if (p->plate_changer().sort() == v1::CHANGER_SORT_CLEARER) {
    return base::fail(
        precondition(p->name() + "'s plate changer clears the plate it printed on: it has no stack to load"));
  }
  if (m.plates() < 0 || m.plates() > kMaxPlates) {
    return base::fail(invalid(fmt::format("a stack holds 0 to {} plates", kMaxPlates)));
  }
  auto asked = s->st().LoadPlates(ctx, p->id(), m.plates());
  if (!asked) return base::fail(connectErr(asked.error()));
  if (!asked->empty()) s->inbox().Withdraw(ctx, *asked);
  events::logEvent(*s, ctx, p->id(), "changer", fmt::format("loaded: {} plates in its stack", m.plates()),
                   callerName(ctx), "");
  if (auto st = s->refreshPrinter(ctx, p->id()); !st) return base::fail(connectErr(st.error()));
  s->nudge();
  v1::LoadPlatesResponse out;
  if (auto live = s->printer(p->id())) *out.mutable_printer() = std::move(*live);
  return connect::Response<v1::LoadPlatesResponse>(std::move(out));
}

base::Result<connect::Response<v1::FinishPresetResponse>> agentService::FinishPreset(
    const base::Context& ctx, const connect::Request<v1::FinishPresetRequest>& req) {
  changers::finishPreset(*s, ctx, req.msg);
  return connect::Response<v1::FinishPresetResponse>();
}

}  // namespace tarvo::server
