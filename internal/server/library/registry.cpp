// The part registry on the server: the settings that name it, the sweeps that ask
// it about every revision from Onshape in use, the questions made for an import or
// a listing, and the keeping of its answers with the revisions. A change of the
// text a revision's printed copies carry slices again the beds still to print.
#include <algorithm>
#include <filesystem>
#include <set>

#include "internal/base/codes.h"
#include "internal/base/crypto.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/http/http.h"
#include "internal/registry/registry.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

// The address and sealed key of the registry are read from the settings for each use, and
// registryClient makes a client of them. The timed sweep of watchRegistry and the check on demand
// both run askRegistry, which asks in batches and hands each batch of answers to
// keepRegistrations. An import asks about its one revision and keeps the answer the same way,
// while a listing only marks its parts and stores nothing. registryMu_ guards what the sweeps
// share: how many run, when the last began, and the last error or time of an answer. setRegistry
// resets that state, so the next pass may sweep at once.
constexpr std::string_view kUrlSetting = "registry.url";
// Holds the key sealed and then in base64, or blank when there is none.
constexpr std::string_view kKeySetting = "registry.key";
// The sealed key opens only as this setting's value.
constexpr std::string_view kKeyAD = "tarvo setting registry.key";
// Beside the database, never in it.
constexpr std::string_view kSealFile = "registry-key.seal";

// Only checkRegistry answers with this; sweeps, imports and listings take a blank address as
// nothing to do.
const base::Error ErrNoRegistry = base::precondition("no part registry is set");

// A recorded measure: 0 when missing or when it does not read.
double measure(const v1::Revision& rev, const std::string& field) {
  auto it = rev.fields().find(field);
  if (it == rev.fields().end()) return 0;
  auto v = base::parseDouble(it->second);
  // A negative number or NaN fails the comparison, so "-3" gives 0 just as "x" does, and "1250.5"
  // comes through as 1250.5.
  return v && *v > 0 ? *v : 0;
}

}  // namespace

// ---- the key

base::Result<base::Sealer> Library::keySealer() {
  // Held over the reading or making of the file, so two first callers cannot each write a key of
  // their own, which would leave a value sealed with the one that lost.
  base::MutexLock g(sealMu_);
  if (sealer_) return *sealer_;
  const auto& dir = u_.config.Data;
  if (dir.empty()) return base::fail("registry: this server has no data folder to keep a key in");
  auto path = dir / kSealFile;
  std::string key;
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    key = TARVO_TRY(base::readFile(path));
    // A file of the wrong size stops here and is not replaced: a new key could not open the value
    // already kept in the settings.
    if (key.size() != base::Sealer::kKeySize) {
      return base::failf("registry: {} is not a key: move it away to make a new one (the registry key must be set again)",
                         path.string());
    }
  } else {
    // The new key is on disk before a sealer is made of it, so nothing gets sealed with a key that
    // a restart would lose. When the write fails, sealer_ stays empty and the next call tries
    // again.
    key = base::randomBytes(base::Sealer::kKeySize);
    TARVO_TRY(base::writeFileAtomic(path, key, 0600));
  }
  sealer_ = TARVO_TRY(base::Sealer::make(key));
  return *sealer_;
}

// Fails only when the settings cannot be read. A kept key that does not decode or open is logged
// and given as blank, so the questions then go out without a key.
base::Result<std::string> Library::registryKey(const base::Context& ctx) {
  std::string kept = TARVO_TRY(u_.values.GetValue(ctx, kKeySetting));
  if (kept.empty()) return std::string();
  auto sealed = base::base64Decode(kept);
  auto sealer = keySealer();
  if (!sealed || !sealer) {
    u_.log.warn("registry: the kept key cannot be read: set it again", "error",
                sealed ? sealer.error().text() : std::string("not base64"));
    return std::string();
  }
  // The associated text must be the one setRegistry sealed with, or a good key will not open.
  auto key = sealer->open(*sealed, kKeyAD);
  if (!key) {
    u_.log.warn("registry: the kept key does not open: set it again");
    return std::string();
  }
  return *key;
}

// ---- the client and the state of asking

base::Result<std::optional<registry::Client>> Library::registryClient(const base::Context& ctx) {
  std::string url = TARVO_TRY(u_.values.GetValue(ctx, kUrlSetting));
  // No address is an empty optional and not an error, so callers test twice: the result first,
  // then the optional inside.
  if (url.empty()) return std::optional<registry::Client>();
  registry::Client c;
  c.URL = std::move(url);
  // Read and opened anew for each client, so a changed key holds from the next question on.
  c.Key = TARVO_TRY(registryKey(ctx));
  c.Agent = "tarvo/" + u_.config.Version;
  // The same test as in setRegistry, so the check of the address and the client follow one rule.
  c.Private = u_.config.AccountID.empty();
  c.CAFile = u_.config.RegistryCA;
  return std::optional<registry::Client>(std::move(c));
}

// The key itself is not returned, only whether a value is kept; has_key stays true even when that
// value no longer opens. The store is read before the lock is taken.
base::Result<v1::RegistrySettings> Library::registrySettings(const base::Context& ctx) {
  v1::RegistrySettings out;
  out.set_url(TARVO_TRY(u_.values.GetValue(ctx, kUrlSetting)));
  out.set_has_key(!TARVO_TRY(u_.values.GetValue(ctx, kKeySetting)).empty());
  base::MutexLock g(registryMu_);
  out.set_answered_at(answeredAt_);
  out.set_error(registryErr_);
  return out;
}

// Pairs with the sweeps_++ in askRegistry. An error replaces the text and leaves the time of the
// last answer; success clears the text only if something was asked. A sweep with nothing to ask
// lowers the count and changes nothing else.
void Library::endSweep(const std::optional<base::Error>& err, bool asked) {
  int64_t now = u_.clock.nowMs();
  base::MutexLock g(registryMu_);
  sweeps_--;
  if (err) {
    registryErr_ = err->text();
  } else if (asked) {
    answeredAt_ = now;
    registryErr_.clear();
  }
}

void Library::stopRegistry() { registryTasks_.stop(); }

void Library::watchRegistry(const base::Context& ctx) {
  {
    base::MutexLock g(registryMu_);
    auto now = u_.clock.steadyNow();
    // sweeps_ also counts the checks made on demand. looping_ covers the time between the spawn
    // and the moment the task counts itself in sweeps_.
    if (sweeps_ > 0 || looping_ || (lastSweep_ && now - *lastSweep_ < kRegistryEvery)) return;
    // Set at the start and before the address is read, so a round that fails or finds no address
    // also waits the full interval.
    lastSweep_ = now;
  }
  auto url = u_.values.GetValue(ctx, kUrlSetting);
  if (!url) {
    u_.log.info("registry: a round of asking", "error", url.error());
    return;
  }
  if (url->empty()) return;
  {
    // Raised before the spawn, because the task lowers it: raised afterwards, it could stay up for
    // good behind a task that had already ended.
    base::MutexLock g(registryMu_);
    looping_ = true;
  }
  // The sweep outlives the pass: it ends with the server, not with the pass's context.
  bool started = registryTasks_.spawn([this](const base::Context& c) {
    // Nobody waits for this result, so a failure is only logged here; one that came from the
    // questions is also in registryErr_ by now.
    if (auto r = askRegistry(c, std::nullopt); !r) u_.log.info("registry: a round of asking", "error", r.error());
    base::MutexLock g(registryMu_);
    looping_ = false;
  });
  if (!started) {  // the server is ending
    // The task that would have lowered the flag does not run, so it is done here.
    base::MutexLock g(registryMu_);
    looping_ = false;
  }
}

// ---- asking

registry::Asked Library::askedOf(const v1::Revision& rev) {
  // The key is the revision's id, which is how callers find its answer in ByKey.
  registry::Asked a;
  a.Key = rev.id();
  a.Onshape = rev.onshape();
  a.Volume = measure(rev, "onshape_volume");
  a.Area = measure(rev, "onshape_area");
  return a;
}

// Without a list, the revisions in use are asked about; a list that is given but empty asks
// nothing. A failure to make the client or read the revisions returns before the sweep is counted,
// so endSweep is not owed.
base::Result<Library::RegistryCounts> Library::askRegistry(const base::Context& ctx,
                                                           const std::optional<std::vector<v1::Revision>>& revisions) {
  auto client = TARVO_TRY(registryClient(ctx));
  if (!client) return RegistryCounts{};
  std::vector<v1::Revision> inUse;
  if (!revisions) inUse = TARVO_TRY(u_.entries.RevisionsInUse(ctx));
  const std::vector<v1::Revision>& list = revisions ? *revisions : inUse;
  {
    base::MutexLock g(registryMu_);
    // From here on endSweep must run. The loop is therefore a lambda: TARVO_TRY leaves only the
    // lambda, and the count still comes down.
    sweeps_++;
  }
  RegistryCounts counts;
  bool asking = false;
  auto sweep = [&]() -> base::Status {
    // With batches of 500, 1200 revisions go as 0 to 499, 500 to 999 and 1000 to 1199. Uploads are
    // dropped after the cut, so a batch may be smaller.
    for (size_t from = 0; from < list.size(); from += kRegistryBatch) {
      std::vector<registry::Asked> asked;
      for (size_t i = from; i < std::min(list.size(), from + kRegistryBatch); ++i) {
        if (list[i].has_onshape()) asked.push_back(askedOf(list[i]));
      }
      if (asked.empty()) continue;
      asking = true;
      auto got = TARVO_TRY(client->AskWithFilters(ctx, asked));
      // Only what was asked in this question is kept.
      std::map<std::string, v1::PartRegistration> kept;
      for (const auto& a : asked) {
        auto it = got.ByKey.find(a.Key);
        if (it == got.ByKey.end()) continue;
        // The state is read before the next line moves the answer away.
        if (it->second.state() == v1::REGISTRY_STATE_KNOWN) counts.known++;
        kept.emplace(a.Key, std::move(it->second));
      }
      // Stored before the next question, so a failure in the third batch leaves the answers of the
      // first two kept.
      TARVO_TRY(keepRegistrations(ctx, kept));
      counts.asked += static_cast<int>(asked.size());
    }
    return base::ok();
  };
  auto done = sweep();
  endSweep(done ? std::nullopt : std::optional<base::Error>(done.error()), asking);
  if (!done) return base::fail(done.error());
  return counts;
}

// PutRegistrations tells which revisions really changed; the same answer again publishes nothing.
// For a change, the entry is published first and then each bed still to print that holds the
// revision.
base::Status Library::keepRegistrations(const base::Context& ctx,
                                        const std::map<std::string, v1::PartRegistration>& answers) {
  if (answers.empty()) return base::ok();
  auto changes = TARVO_TRY(u_.entries.PutRegistrations(ctx, answers));
  for (const auto& c : changes) {
    u_.events.publishChange(v1::TOPIC_LIBRARY, c.EntryID);
    auto beds = TARVO_TRY(u_.entries.BedsToPrintHolding(ctx, c.RevisionID));
    for (const auto& bed : beds) {
      // Only a change of what the copies carry needs new slices.
      if (c.Cuts) TARVO_TRY(u_.beds.MarkBedStale(ctx, bed));
      u_.events.publishChange(v1::TOPIC_BEDS, bed);
    }
  }
  if (!changes.empty()) u_.events.nudge();
  return base::ok();
}

// Returns nothing because the import goes on whatever happens: failures are logged, and rev is
// touched only when an answer for it came.
void Library::registerRevision(const base::Context& ctx, v1::Revision& rev) {
  if (!rev.has_onshape()) return;
  auto client = registryClient(ctx);
  if (!client) {
    u_.log.info("registry: asking about a part that came in", "error", client.error());
    return;
  }
  if (!*client) return;
  auto [waiting, cancel] = base::Context::withTimeout(ctx, kRegistryWaiting);
  auto got = (*client)->AskWithFilters(waiting, {askedOf(rev)});
  // The time limit is for the question alone; the answer is stored under ctx.
  cancel();
  if (!got) {
    u_.log.info("registry: asking about a part that came in", "error", got.error());
    return;
  }
  auto it = got->ByKey.find(rev.id());
  if (it == got->ByKey.end()) return;
  // An answer that could not be stored still goes into rev below.
  if (auto kept = keepRegistrations(ctx, {{rev.id(), it->second}}); !kept) {
    u_.log.warn("registry: keep what it said", "error", kept.error());
  }
  *rev.mutable_registration() = it->second;
}

std::vector<v1::PartFilter> Library::markRegistered(const base::Context& ctx, std::string_view documentId,
                                                    const v1::OnshapeBranch* branch,
                                                    google::protobuf::RepeatedPtrField<v1::OnshapePart>& parts) {
  // Gathered over all batches. When a later batch fails, the filters so far are returned unsorted,
  // and the parts already marked stay marked.
  std::vector<v1::PartFilter> filters;
  if (parts.empty()) return filters;
  auto client = registryClient(ctx);
  if (!client) {
    u_.log.info("registry: asking about listed parts", "error", client.error());
    return filters;
  }
  if (!*client) return filters;
  // One time limit for all the batches together, not one for each.
  auto [waiting, cancel] = base::Context::withTimeout(ctx, kRegistryWaiting);
  std::set<std::string> seen;
  const size_t n = static_cast<size_t>(parts.size());
  for (size_t from = 0; from < n; from += kRegistryBatch) {
    const size_t end = std::min(n, from + kRegistryBatch);
    std::vector<registry::Asked> asked;
    for (size_t i = from; i < end; ++i) {
      const auto& p = parts.Get(static_cast<int>(i));
      registry::Asked a;
      // A listed part has no revision id, so its place in the batch is the key: part 503 goes as
      // "3" in the batch from 500, and 500 + 3 finds it again.
      a.Key = std::to_string(i - from);
      auto& o = a.Onshape;
      o.set_document_id(p.document_id());
      o.set_element_id(p.element_id());
      o.set_part_id(p.part_id());
      o.set_configuration(p.configuration());
      o.set_version_id(p.version_id());
      o.set_microversion(p.microversion());
      // A part of the listed document is in the branch listed.
      if (p.document_id() == documentId && p.version_id().empty() && p.microversion().empty() && branch) {
        if (branch->kind() == v1::BRANCH_KIND_VERSION) {
          o.set_version_id(branch->id());
        } else {
          o.set_workspace_id(branch->id());
        }
      }
      asked.push_back(std::move(a));
    }
    auto got = (*client)->AskWithFilters(waiting, asked);
    if (!got) {
      u_.log.info("registry: asking about listed parts", "error", got.error());
      cancel();
      return filters;
    }
    for (auto& [key, g] : got->ByKey) {
      auto at = base::parseUint(key);
      // Only a key that was sent may pick a part. In a batch of 200, "200" is out of range, and
      // "03" reads as 3 but is not written back the same, so both are passed over.
      if (!at || *at >= end - from || std::to_string(*at) != key) continue;
      *parts.Mutable(static_cast<int>(from + *at))->mutable_registration() = std::move(g);
    }
    for (auto& f : got->Filters) {
      // The first filter with a key wins, within a batch and across them.
      if (seen.insert(f.key()).second) filters.push_back(std::move(f));
    }
  }
  cancel();
  // Stable, so filters with the same position keep the order they came in.
  std::stable_sort(filters.begin(), filters.end(),
                   [](const v1::PartFilter& a, const v1::PartFilter& b) { return a.position() < b.position(); });
  return filters;
}

// ---- the settings

base::Result<v1::RegistrySettings> Library::setRegistry(const base::Context& ctx, std::string_view rawUrl,
                                                        const std::optional<std::string>& rawKey) {
  std::string url(base::trim(rawUrl));
  const bool private_ = u_.config.AccountID.empty();
  if (!url.empty()) {
    if (auto refused = registry::CheckURL(url, private_)) return base::fail(base::invalid(*refused));
  }
  // The key is sealed before anything is written, so a key that cannot be kept
  // changes nothing.
  std::optional<std::string> keyValue;
  // No key given leaves the kept one, a blank one removes it, and anything else is sealed.
  if (rawKey) {
    std::string key(base::trim(*rawKey));
    // The key goes out as a header: a line break in it would add headers, or a
    // second request, to every question.
    TARVO_TRY(http::keyOnOneLine(key, "the registry's key"));
    if (key.empty()) {
      keyValue = "";
    } else {
      auto sealer = keySealer();
      if (!sealer) return base::fail(connectErr(sealer.error()));
      auto sealed = sealer->seal(key, kKeyAD);
      if (!sealed) return base::fail(connectErr(sealed.error()));
      keyValue = base::base64Encode(*sealed);
    }
  }
  if (auto st = u_.values.PutValue(ctx, kUrlSetting, url); !st) return base::fail(connectErr(st.error()));
  // Tests whether there is a value, not whether it is blank: the blank one is written too.
  if (keyValue) {
    if (auto st = u_.values.PutValue(ctx, kKeySetting, *keyValue); !st) return base::fail(connectErr(st.error()));
  }
  {
    // The next pass of the main loop starts a sweep.
    base::MutexLock g(registryMu_);
    // Error and time belonged to the settings before this change.
    registryErr_.clear();
    answeredAt_ = 0;
    lastSweep_.reset();
  }
  // A question about no parts tries the address and key at once. Its failure is recorded and not
  // returned, because the settings are already written; its success leaves answered_at at 0.
  if (!url.empty()) {
    auto client = registryClient(ctx);
    std::optional<base::Error> failed;
    if (!client) {
      failed = client.error();
    } else if (*client) {
      if (auto tried = (*client)->AskWithFilters(ctx, {}); !tried) failed = tried.error();
    }
    if (failed) {
      base::MutexLock g(registryMu_);
      registryErr_ = failed->text();
    }
  }
  u_.log.info("settings: part registry changed", "set", !url.empty(), "by", callerName(ctx));
  u_.events.nudge();
  // Read after the trial, so the reply carries its error.
  auto out = registrySettings(ctx);
  if (!out) return base::fail(connectErr(out.error()));
  return out;
}

// ---- the settings service's procedures

base::Result<v1::CheckRegistryResponse> Library::checkRegistry(const base::Context& ctx, const std::string& entryId) {
  auto& lib = *this;
  auto client = lib.registryClient(ctx);
  if (!client) return base::fail(connectErr(client.error()));
  // Asked here because askRegistry gives zero counts when no address is set, which would look like
  // a check that found nothing.
  if (!*client) return base::fail(ErrNoRegistry);
  std::optional<std::vector<v1::Revision>> revisions;
  // A blank id leaves the optional empty, and askRegistry then takes the revisions in use.
  if (!entryId.empty()) {
    auto revs = u_.entries.Revisions(ctx, entryId);
    if (!revs) return base::fail(connectErr(revs.error()));
    revisions = std::move(*revs);
  }
  auto counts = lib.askRegistry(ctx, revisions);
  if (!counts) return base::fail(base::Error(base::Code::Unavailable, counts.error().text()));
  v1::CheckRegistryResponse out;
  out.set_asked(counts->asked);
  out.set_known(counts->known);
  auto settings = lib.registrySettings(ctx);
  if (!settings) return base::fail(connectErr(settings.error()));
  *out.mutable_registry() = std::move(*settings);
  return out;
}

}  // namespace tarvo::server
