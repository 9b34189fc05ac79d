// The versions of a bed's set: bed BED history, undo and back N. A going back is a new
// version itself, so undo again goes further back. A going back to a version without
// a bed removes that bed; its set and the set's versions stay, so that its whole id
// still reaches them (removedBed) and the going back names the way back.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

using tarvov1connect::BedServiceClient;
using tarvov1connect::QueueServiceClient;

namespace {

// The stand-in removedBed makes carries its id and set alone: every bed the server
// answers has the time it was made.
bool removed(const v1::Bed& bed) { return bed.created_at() == 0; }

// The word that names the bed in a command line: its short id, or the whole id of a
// removed bed, which only the whole id reaches.
std::string bedWord(const v1::Bed& bed) { return removed(bed) ? bed.id() : shortId(bed.id()); }

base::Result<v1::ListBedVersionsResponse> versionsOf(Client& c, const base::Context& ctx, const v1::Bed& bed) {
  v1::ListBedVersionsRequest req;
  req.set_group_id(bed.group_id());
  return call(ctx, c.bedSvc, &BedServiceClient::ListBedVersions, std::move(req));
}

// "a, b and c".
std::string listed(const std::vector<std::string>& words) {
  if (words.size() < 2) return words.empty() ? "" : words[0];
  return fmt::format("{} and {}", fmt::join(words.begin(), words.end() - 1, ", "), words.back());
}

// What a going back took away: the beds of the set before it that it left out, each
// with the prints of it that were queued, which the store cancels with the bed.
struct Gone {
  v1::Bed bed;
  std::vector<v1::Job> queued;
};

// The beds of the set and the queue as they are before going back.
struct Before {
  std::vector<v1::Bed> beds;
  std::vector<v1::Job> jobs;
};

base::Result<Before> before(Client& c, const base::Context& ctx, const v1::Bed& bed) {
  Before b;
  v1::ListBedsRequest set;
  set.set_group_id(bed.group_id());
  auto beds = TARVO_TRY(call(ctx, c.bedSvc, &BedServiceClient::ListBeds, std::move(set)));
  b.beds.assign(beds.beds().begin(), beds.beds().end());
  if (b.beds.empty()) return b;
  auto queue = TARVO_TRY(call(ctx, c.queueSvc, &QueueServiceClient::ListQueue, v1::ListQueueRequest{}));
  b.jobs.assign(queue.jobs().begin(), queue.jobs().end());
  return b;
}

std::vector<Gone> gone(const Before& was, const v1::RestoreBedVersionResponse& res) {
  std::vector<Gone> out;
  for (const auto& b : was.beds) {
    if (std::any_of(res.beds().begin(), res.beds().end(), [&](const v1::Bed& now) { return now.id() == b.id(); })) {
      continue;
    }
    Gone g{b, {}};
    for (const auto& j : was.jobs) {
      if (j.bed_id() == b.id() && j.state() == v1::JOB_STATE_QUEUED) g.queued.push_back(j);
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Each bed the going back removed, the prints it cancelled, and the command lines
// that bring them back: going back to the version the set was at before (a bed still
// in the set reaches it; with none left, the set's own id, which for a bed alone at
// the top is that bed's), then queueing the bed's prints again.
void printGone(Client& c, const v1::Bed& bed, const std::vector<Gone>& beds, const v1::RestoreBedVersionResponse& res,
               int32_t back) {
  const v1::Bed* still = nullptr;
  for (const auto& b : res.beds()) {
    if (b.id() == bed.id()) still = &b;
  }
  if (!still && !res.beds().empty()) still = &res.beds(0);
  const std::string word = still ? shortId(still->id()) : bed.group_id();
  for (const auto& g : beds) {
    std::vector<std::string> ids;
    for (const auto& j : g.queued) ids.push_back(shortId(j.id()));
    if (ids.empty()) {
      c.p("Going back removed bed {} ({}).", shortId(g.bed.id()), g.bed.title());
    } else {
      c.p("Going back removed bed {} ({}) and cancelled its queued {} {}.", shortId(g.bed.id()), g.bed.title(),
          ids.size() == 1 ? "print" : "prints", listed(ids));
    }
  }
  const std::string_view them = beds.size() == 1 ? "it" : "them";
  c.p("To bring {} back as version {} has {}: tarvo bed {} back {}", them, back, them, word, back);
  for (const auto& g : beds) {
    if (g.queued.empty()) continue;
    const bool ready = std::none_of(g.queued.begin(), g.queued.end(), [](const v1::Job& j) { return j.later(); });
    std::string again = fmt::format("tarvo bed {} queue", shortId(g.bed.id()));
    if (g.queued.size() > 1) again += fmt::format(" --count {}", g.queued.size());
    if (ready) again += " --ready";
    c.p("Its prints stay cancelled; to queue {} again once bed {} is back: {}", g.queued.size() == 1 ? "it" : "them",
        shortId(g.bed.id()), again);
  }
}

base::Status restoreVersion(Client& c, const base::Context& ctx, const v1::ListBedVersionsResponse& read,
                            const v1::Bed& bed, int32_t number) {
  // Read first: the beds a going back removes are gone from every listing after it.
  Before was;
  if (!c.json) was = TARVO_TRY(before(c, ctx, bed));
  v1::RestoreBedVersionRequest req;
  req.set_group_id(bed.group_id());
  req.set_number(number);
  auto res = TARVO_TRY(call(ctx, c.bedSvc, &BedServiceClient::RestoreBedVersion, std::move(req)));
  return c.show(res, [&] {
    if (!res.note().empty()) {
      c.line(res.note());
      return;
    }
    std::string when;
    for (const auto& v : read.versions()) {
      if (v.number() == number) when = " (" + dayClock(v.at(), c.clock->nowMs()) + ")";
    }
    if (res.beds().empty()) {
      c.p("Went back to version {}{}; that is version {} now. The set has no beds.", number, when, res.version());
    } else {
      c.p("Went back to version {}{}; that is version {} now. The set has {}:", number, when, res.version(),
          res.beds_size());
    }
    for (const auto& b : res.beds()) c.line("  " + bedLine(c, ctx, b));
    const auto removedNow = gone(was, res);
    // The newest version read is the set as it was before: going back to it undoes this.
    if (!removedNow.empty() && !read.versions().empty()) printGone(c, bed, removedNow, res, read.versions(0).number());
  });
}

}  // namespace

base::Result<std::optional<v1::Bed>> removedBed(Client& c, const base::Context& ctx, std::string_view id) {
  v1::Bed bed;
  bed.set_id(std::string(id));
  bed.set_group_id(std::string(id));
  auto read = TARVO_TRY(versionsOf(c, ctx, bed));
  if (read.versions().empty()) return std::optional<v1::Bed>();
  return std::optional<v1::Bed>(std::move(bed));
}

base::Status bedHistory(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args&) {
  auto res = TARVO_TRY(versionsOf(c, ctx, bed));
  return c.show(res, [&] {
    const std::string id = bedWord(bed);
    if (res.versions().empty()) {
      c.p("No versions of the set bed {} is in yet.", id);
      return;
    }
    if (removed(bed)) {
      c.p("No bed {} is there now; the versions of its set, newest first (tarvo bed {} back N goes to one):", id, id);
    } else {
      c.p("Versions of the set bed {} is in, newest first (tarvo bed {} back N goes to one):", id, id);
    }
    for (const auto& v : res.versions()) {
      c.p("  {:3}  {}  {}  {}{}", v.number(), pad(dayClock(v.at(), c.clock->nowMs()), 16), pad(v.by(), 10), v.what(),
          v.number() == res.current() ? "  <- the beds are as this has them" : "");
    }
  });
}

base::Status bedUndo(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args&) {
  auto read = TARVO_TRY(versionsOf(c, ctx, bed));
  for (const auto& v : read.versions()) {
    if (v.number() == read.current() - 1) return restoreVersion(c, ctx, read, bed, v.number());
  }
  return base::failf(
      "nothing to undo: the beds are as version {} has them, and no version is kept before it (tarvo bed {} history)",
      read.current(), bedWord(bed));
}

base::Status bedBack(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a) {
  if (a.words.size() != 3) return base::fail("say which version: tarvo bed BED back N (tarvo bed BED history lists them)");
  const std::string& w = a.words[2];
  bool digits = !w.empty() && w.size() <= 9;
  for (char ch : w) digits = digits && ch >= '0' && ch <= '9';
  auto n = digits ? base::parseInt(w) : base::Result<int64_t>(base::fail("not a number"));
  if (!n || *n < 1) {
    return base::failf("{} is not a version number: tarvo bed {} history lists them", base::quote(w), bedWord(bed));
  }
  auto read = TARVO_TRY(versionsOf(c, ctx, bed));
  return restoreVersion(c, ctx, read, bed, static_cast<int32_t>(*n));
}

}  // namespace tarvo::cli
