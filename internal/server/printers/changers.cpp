// The plate changer procedures of PrinterService: the kinds people keep, reading a
// kit's preset file on a slicing worker, the changer each printer carries and its
// stack of plates. An edit refreshes the printers concerned and arranges the beds
// whose slices keep other areas clear.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/codes.h"
#include "internal/changer/changer.h"
#include "internal/server/agents/agents.h"
#include "internal/server/changers/changers.h"
#include "internal/server/eventlog.h"
#include "internal/server/inbox/inbox.h"
#include "internal/server/printerservice.h"
#include "internal/server/server.h"
#include "internal/server/slices/slices.h"
#include "internal/slicer/presets.h"
#include "internal/server/storage/storage.h"
#include "internal/store/store.h"
#include "internal/uid/uid.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// Changes a printer's plate changer, or the kinds several printers share, in a fixed order: the
// request is checked, the store written, printer events logged, and then the printers' records are
// refreshed from what was stored. Edits to kinds end in kindsChanged, which first reloads the
// kinds the server holds, because SetPlateChanger looks them up there and not in the store. Edits
// to one printer's changer end in changed, which also supplies the printer for the reply. Loading
// plates refreshes the printer and kicks the loop but leaves the beds as arranged.
constexpr std::string_view kChangedHere = ", changed here";
// Inclusive bound of LoadPlates: 200 is accepted and 201 refused. The refusal prints this
// constant, so the two stay in step.
constexpr int32_t kMaxPlates = 200;

using base::invalid;
using base::precondition;

// Copies the repeated field into a vector, the form in which settings are checked, compared and
// stored here. The result owns its messages and does not depend on the request or record it came
// from.
std::vector<v1::PresetSetting> listOf(const google::protobuf::RepeatedPtrField<v1::PresetSetting>& r) {
  return {r.begin(), r.end()};
}

std::vector<std::string> modelsOf(const v1::ChangerKind& k) { return {k.models().begin(), k.models().end()}; }

// The separator goes between items only: "A" and "B" with " and " give "A and B", one item stands
// alone, and an empty list gives an empty string.
std::string joinedWith(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

// Events of kind "changer" on every printer whose changer is of the kind.
void logKind(Server& s, const base::Context& ctx, std::string_view kindID, std::string_view text,
             std::string_view by) {
  // The callers have already saved the kind, so a failed lookup costs the events but does not turn
  // the finished edit into an error.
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
  // The refresh comes first so that the beds are arranged against the printer's new record. If it
  // fails, the caller gets the error while the stored edit stands, and neither the beds nor the
  // loop are touched.
  if (auto st = s.refreshPrinter(ctx, printerID); !st) return base::fail(connectErr(st.error()));
  s.slices().rearrangeBeds(ctx);
  s.nudge();
  // Looked up again because the caller's own copy dates from before the edit. The printer may be
  // gone by now, which is answered as not found.
  auto p = s.printer(printerID);
  if (!p) return base::fail(base::notFound("no such printer"));
  return *p;
}

// After kinds changed: reload, publish, refresh their printers, rearrange, kick.
void kindsChanged(Server& s, const base::Context& ctx, const std::vector<std::string>& ids) {
  // The reload precedes the refreshes so that the held kinds match the store by then. A failure is
  // logged and the remaining steps still run, since the kinds themselves are already saved.
  if (auto st = s.changers().loadChangerKinds(ctx); !st) s.log().error("changers: read kinds", "error", st.error());
  s.publishChange(v1::TOPIC_CHANGERS);
  for (const auto& id : ids) {
    auto printers = s.st().PrintersOfKind(ctx, id);
    // A kind whose printers cannot be read is passed over, so that the other kinds' printers are
    // still refreshed.
    if (!printers) continue;
    for (const auto& p : *printers) (void)s.refreshPrinter(ctx, p);  // a failure leaves the old record shown
  }
  // Done once after the loop: however many printers were refreshed, the beds are arranged a single
  // time.
  s.slices().rearrangeBeds(ctx);
  s.nudge();
}

}  // namespace

base::Result<connect::Response<v1::ListChangerKindsResponse>> printerService::ListChangerKinds(
    const base::Context& ctx, const connect::Request<v1::ListChangerKindsRequest>&) {
  // Read from the store, not from the kinds the server holds, so a list asked for after a failed
  // reload still shows what was saved.
  auto all = s->st().ChangerKinds(ctx);
  if (!all) return base::fail(connectErr(all.error()));
  v1::ListChangerKindsResponse out;
  for (auto& k : *all) *out.add_kinds() = std::move(k);
  return connect::Response<v1::ListChangerKindsResponse>(std::move(out));
}

base::Result<connect::Response<v1::UpdateChangerKindResponse>> printerService::UpdateChangerKind(
    const base::Context& ctx, const connect::Request<v1::UpdateChangerKindRequest>& req) {
  const auto& in = req.msg.kind();
  // The stored record is the base of the edit. Name, sort, models and settings come from the
  // request, and anything else a client sends in the kind is ignored.
  auto stored = s->st().ChangerKind(ctx, in.id());
  if (!stored) return base::fail(connectErr(stored.error()));
  std::string name = trimmed(in.name());
  if (name.empty()) return base::fail(invalid("a kind needs a name"));
  // Checked before anything is written. The list this returns, not the raw request, is what is
  // compared and stored below.
  auto settings = TARVO_TRY(changers::checkSettings(listOf(in.settings())));
  v1::ChangerKind k = *stored;
  // Marks settings that no longer match the file they came from. "kit.json: Fast" becomes
  // "kit.json: Fast, changed here"; a second edit finds the ending and adds nothing. A kind
  // without a source, or an edit that leaves the settings the same, gets no mark.
  if (!changers::sameSettings(settings, listOf(stored->settings())) && !k.source().empty() &&
      !k.source().ends_with(kChangedHere)) {
    k.set_source(k.source() + std::string(kChangedHere));
  }
  // A model tarvo does not know would fit no printer, and the kind none: each is one
  // of the known models, written as they are.
  k.clear_models();
  // The models were cleared above, so the request's list replaces the old one whole: a model left
  // out is dropped, and an empty list leaves the kind with none.
  for (const auto& m : in.models()) {
    // Letter case and surrounding spaces are ignored in the match, but the table's spelling is
    // what gets stored.
    const auto* known = std::find_if(std::begin(slicer::kModelCodes), std::end(slicer::kModelCodes),
                                     [&](const slicer::ModelCode& c) { return base::toLower(c.model) == base::toLower(trimmed(m)); });
    // One unknown model refuses the whole edit. Nothing has been saved yet, so the stored kind
    // stays as it was.
    if (known == std::end(slicer::kModelCodes)) {
      std::vector<std::string_view> names;
      for (const auto& c : slicer::kModelCodes) names.push_back(c.model);
      return base::fail(invalid(fmt::format("no printer model {}: the models are {}", base::quote(m), fmt::join(names, ", "))));
    }
    k.add_models(std::string(known->model));
  }
  k.set_name(name);
  // An unspecified sort keeps the stored one, so a client that leaves the field out does not reset
  // it.
  if (in.sort() != v1::CHANGER_SORT_UNSPECIFIED) k.set_sort(in.sort());
  k.mutable_settings()->Assign(settings.begin(), settings.end());
  // Must come before the two calls below, as kindsChanged reloads the kinds from the store.
  if (auto st = s->st().SaveChangerKind(ctx, k); !st) return base::fail(connectErr(st.error()));
  logKind(*s, ctx, k.id(), "its kind, " + name + ", changed", callerName(ctx));
  kindsChanged(*s, ctx, {k.id()});
  // The kind is moved into the reply last, because the event and the refresh above still need its
  // id and name.
  v1::UpdateChangerKindResponse out;
  *out.mutable_kind() = std::move(k);
  return connect::Response<v1::UpdateChangerKindResponse>(std::move(out));
}

base::Result<connect::Response<v1::ImportChangerKindResponse>> printerService::ImportChangerKind(
    const base::Context& ctx, const connect::Request<v1::ImportChangerKindRequest>& req) {
  const auto& m = req.msg;
  std::string fileName = changers::kitFileName(m.file_name());
  std::string sha;
  // The file arrives either as bytes or as the hash of a blob stored earlier; bytes win when both
  // are sent. Both ways end with sha naming a blob in the store.
  if (!m.data().empty()) {
    // A file that holds no preset at all (no JSON, say) is refused here in its own
    // words, without asking the computer that slices.
    if (auto found = changer::Read(fileName, m.data()); !found) return base::fail(invalid(found.error().text()));
    // Stored even though the bytes are at hand, because the reading is done elsewhere from a file
    // record that carries a hash and a URL, not the content.
    auto stored = s->storage().storeBytes(ctx, m.data(), fileName, "other");
    if (!stored) return base::fail(connectErr(stored.error()));
    sha = std::move(*stored);
  } else {
    sha = m.sha256();
    if (sha.empty()) return base::fail(invalid("send the kit's preset file"));
    // Confirms the blob exists before a worker is asked to read it. A missing one is reported as a
    // bad argument with a hint, while other store errors pass through unchanged.
    if (auto b = s->st().GetBlob(ctx, sha); !b) {
      if (!base::is(b.error(), store::ErrNotFound)) return base::fail(connectErr(b.error()));
      return base::fail(invalid("no such file: store it first (PUT /blobs/{sha256})"));
    }
  }
  // When set, the file's presets are meant for this one kind; when empty, a kind is sought or made
  // for each preset. It is resolved before the worker is asked, so a wrong id fails early.
  std::optional<v1::ChangerKind> given;
  if (!m.kind_id().empty()) {
    auto k = s->st().ChangerKind(ctx, m.kind_id());
    if (!k && base::is(k.error(), store::ErrNotFound)) {
      return base::fail(invalid("no such kind of plate changer: tarvo changer kinds lists them"));
    }
    if (!k) return base::fail(connectErr(k.error()));
    given = std::move(*k);
  }
  v1::WorkFile file;
  file.set_sha256(sha);
  file.set_url("/blobs/" + sha);
  file.set_name(fileName);
  auto presets = TARVO_TRY(s->agents().readKit(ctx, file));

  // A working copy, kept up to date in the loop below, so that kindFor also sees kinds that
  // earlier presets of the same file created or changed.
  auto all = s->st().ChangerKinds(ctx);
  if (!all) return base::fail(connectErr(all.error()));
  std::vector<std::string> reasons;
  std::vector<v1::ChangerKind> saved;
  for (const auto& preset : presets) {
    // A preset with no settings of its own would empty the kind's settings, so it is skipped and
    // its reason kept.
    if (preset.settings_size() == 0) {
      reasons.push_back(fmt::format("{} changes nothing from {}", preset.name(), preset.inherits()));
      continue;
    }
    // Applies only when the caller named a kind. Presets for other models are then passed over,
    // not refused, so a file covering several printers can still be read into one kind.
    if (given && !changer::Fits(modelsOf(*given), preset.model())) {
      reasons.push_back(fmt::format("{} is for a {}", preset.name(), preset.model()));
      continue;
    }
    v1::ChangerKind k = given ? *given : changers::kindFor(*all, preset);
    // An empty id marks a kind that is not in the store yet. An existing kind keeps its id, and
    // with it the printers that carry it.
    if (k.id().empty()) k.set_id("kit-" + uid::ID());
    *k.mutable_settings() = preset.settings();
    // Gives, for example, "kit.json: Fast". It overwrites the old source, so a ", changed here"
    // from an earlier edit disappears along with the settings it described.
    k.set_source(fileName + ": " + preset.name());
    if (auto st = s->st().SaveChangerKind(ctx, k); !st) return base::fail(connectErr(st.error()));
    // A later preset of the file finds this kind as it is now.
    if (given && given->id() == k.id()) *given = k;
    // The updated kind replaces its old entry or joins the list. Copies are used here because k is
    // moved into saved afterwards.
    auto at = std::find_if(all->begin(), all->end(), [&](const v1::ChangerKind& x) { return x.id() == k.id(); });
    if (at == all->end()) all->push_back(k);
    else *at = k;
    saved.push_back(std::move(k));
  }
  // Fails only if no preset was saved. When at least one was, the reasons for the skipped ones are
  // dropped and the call succeeds.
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
    // Two presets read into the same kind appear twice in saved: they give two events, but the id
    // is kept once so that its printers are refreshed once.
    if (std::find(ids.begin(), ids.end(), k.id()) == ids.end()) ids.push_back(k.id());
  }
  kindsChanged(*s, ctx, ids);
  v1::ImportChangerKindResponse out;
  for (auto& k : saved) *out.add_kinds() = std::move(k);
  return connect::Response<v1::ImportChangerKindResponse>(std::move(out));
}

base::Result<connect::Response<v1::SetPlateChangerResponse>> printerService::SetPlateChanger(
    const base::Context& ctx, const connect::Request<v1::SetPlateChangerRequest>& req) {
  const auto& m = req.msg;
  auto p = s->printer(m.printer_id());
  if (!p) return base::fail(base::notFound("no such printer"));
  std::string by = callerName(ctx);
  // An empty kind id means taking the changer off. Both branches meet at changed below, so a
  // removal too refreshes the printer and arranges the beds.
  if (m.kind_id().empty()) {
    auto asked = s->st().RemovePrinterChanger(ctx, p->id());
    if (!asked) return base::fail(connectErr(asked.error()));
    // Whatever the removal hands back, if not empty, is withdrawn from the inbox, so that nothing
    // stays open there for a changer that is gone.
    if (!asked->empty()) s->inbox().Withdraw(ctx, *asked);
    // p was read before the removal, so it tells whether there was a changer at all. Taking it off
    // a second time logs nothing.
    if (p->has_plate_changer()) events::logEvent(*s, ctx, p->id(), "changer", "plate changer taken off", by, "");
  } else {
    auto k = s->changers().kind(m.kind_id());
    if (!k) return base::fail(invalid("no such kind of plate changer: tarvo changer kinds lists them"));
    // The request is well formed but does not suit this printer's model, hence a precondition
    // error and not an invalid argument.
    if (!changer::Fits(modelsOf(*k), p->model())) {
      return base::fail(precondition(
          fmt::format("{} fits {}, and {} is a {}", k->name(), joinedWith(modelsOf(*k), " and "), p->name(),
                      p->model())));
    }
    // These are the printer's own settings, kept apart from the kind's. An empty list means the
    // printer follows its kind.
    auto settings = TARVO_TRY(changers::checkSettings(listOf(m.settings())));
    if (auto st = s->st().SetPrinterChanger(ctx, p->id(), k->id(), settings); !st) {
      return base::fail(connectErr(st.error()));
    }
    // Compared with the printer as it was before the write. Another kind logs the kind, the same
    // kind with other settings logs the settings, and an identical request logs nothing.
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
  if (!p) return base::fail(base::notFound("no such printer"));
  // The changer must be there before its sort is read. A clearer is refused next, since it keeps
  // no stack to count.
  if (!p->has_plate_changer()) return base::fail(precondition(p->name() + " has no plate changer"));
  if (p->plate_changer().sort() == v1::CHANGER_SORT_CLEARER) {
    return base::fail(
        precondition(p->name() + "'s plate changer clears the plate it printed on: it has no stack to load"));
  }
  // Zero is allowed and stands for an empty stack; 200 is the highest count taken.
  if (m.plates() < 0 || m.plates() > kMaxPlates) {
    return base::fail(invalid(fmt::format("a stack holds 0 to {} plates", kMaxPlates)));
  }
  auto asked = s->st().LoadPlates(ctx, p->id(), m.plates());
  if (!asked) return base::fail(connectErr(asked.error()));
  if (!asked->empty()) s->inbox().Withdraw(ctx, *asked);
  // Logged on every successful load, even when the count is the same as before.
  events::logEvent(*s, ctx, p->id(), "changer", fmt::format("loaded: {} plates in its stack", m.plates()),
                   callerName(ctx), "");
  // The ending of changed without the bed arrangement: a load alters the plate count, not the kind
  // or settings of the changer.
  if (auto st = s->refreshPrinter(ctx, p->id()); !st) return base::fail(connectErr(st.error()));
  s->nudge();
  v1::LoadPlatesResponse out;
  // If the printer has gone meanwhile, the reply simply carries none. The load is already stored,
  // so this is not treated as an error.
  if (auto live = s->printer(p->id())) *out.mutable_printer() = std::move(*live);
  return connect::Response<v1::LoadPlatesResponse>(std::move(out));
}

}  // namespace tarvo::server
