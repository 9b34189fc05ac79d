// The versions of a bed's set: bed BED history, undo and back N. A going back is a new
// version itself, so undo again goes further back. A going back to a version without
// a bed removes that bed; its set and the set's versions stay, so that its whole id
// still reaches them (removedBed) and the going back names the way back.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/wire/wire.h"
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

// The command lines that queue the cancelled prints again where they were: each run
// of prints of one bed in one part of the queue goes before the print that followed
// it there (a print of no removed bed, which stays queued), or last where none
// followed. Run in their order, they give back each print's part and place.
std::vector<std::string> requeueLines(const Before& was, const std::vector<Gone>& beds) {
  std::set<std::string> removedIDs;
  for (const auto& g : beds) removedIDs.insert(g.bed.id());
  struct Run {
    std::string bed, before;
    bool later = false;
    int count = 0;
  };
  std::vector<Run> runs;
  for (const bool later : {false, true}) {
    std::vector<const v1::Job*> part;
    for (const auto& j : was.jobs) {
      if (j.state() == v1::JOB_STATE_QUEUED && j.later() == later) part.push_back(&j);
    }
    for (size_t i = 0; i < part.size(); ++i) {
      if (!removedIDs.contains(part[i]->bed_id())) continue;
      std::string next;
      for (size_t k = i + 1; k < part.size() && next.empty(); ++k) {
        if (!removedIDs.contains(part[k]->bed_id())) next = part[k]->id();
      }
      if (!runs.empty() && runs.back().bed == part[i]->bed_id() && runs.back().later == later &&
          runs.back().before == next && runs.back().count < kQueueAtOnce) {
        ++runs.back().count;
      } else {
        runs.push_back(Run{part[i]->bed_id(), next, later, 1});
      }
    }
  }
  std::vector<std::string> out;
  for (const auto& r : runs) {
    std::string line = fmt::format("tarvo bed {} queue", shortId(r.bed));
    if (r.count > 1) line += fmt::format(" --count {}", r.count);
    if (!r.later) line += " --ready";
    if (!r.before.empty()) line += " --before " + shortId(r.before);
    out.push_back(std::move(line));
  }
  return out;
}

// The command that brings the removed beds back: going back to the version the set
// was at before (a bed still in the set reaches it; with none left, the set's own id,
// which for a bed alone at the top is that bed's).
std::string backLine(const v1::Bed& bed, const v1::RestoreBedVersionResponse& res, int32_t back) {
  const v1::Bed* still = nullptr;
  for (const auto& b : res.beds()) {
    if (b.id() == bed.id()) still = &b;
  }
  if (!still && !res.beds().empty()) still = &res.beds(0);
  return fmt::format("tarvo bed {} back {}", still ? shortId(still->id()) : bed.group_id(), back);
}

// Each bed the going back removed, the prints it cancelled, and the command lines
// that bring them back.
void printGone(Client& c, const std::vector<Gone>& beds, const std::string& back, int32_t number,
               const std::vector<std::string>& requeue) {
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
  c.p("To bring {} back as version {} has {}: {}", them, number, them, back);
  if (requeue.empty()) return;
  size_t prints = 0;
  for (const auto& g : beds) prints += g.queued.size();
  const std::string which = beds.size() == 1 ? fmt::format("bed {} is", shortId(beds[0].bed.id())) : "the beds are";
  const std::string said = fmt::format("{} prints stay cancelled; to queue {} again where {} once {} back",
                                       beds.size() == 1 ? "Its" : "Their", prints == 1 ? "it" : "them",
                                       prints == 1 ? "it was" : "they were", which);
  if (requeue.size() == 1) {
    c.p("{}: {}", said, requeue[0]);
    return;
  }
  c.p("{}, in this order:", said);
  for (const auto& l : requeue) c.line("  " + l);
}

// The removed beds with their cancelled prints, and the command lines, as JSON beside
// the answer's own: each message in the schema's JSON.
base::Result<std::map<std::string, std::string>> goneJson(const std::vector<Gone>& beds, const std::string& back,
                                                           const std::vector<std::string>& requeue) {
  std::map<std::string, std::string> extra;
  if (beds.empty()) return extra;
  auto parsed = [](const google::protobuf::Message& m) -> base::Result<nlohmann::json> {
    auto text = TARVO_TRY(wire::toJson(m));
    return nlohmann::json::parse(text, nullptr, false);
  };
  nlohmann::json removed = nlohmann::json::array(), lines = nlohmann::json::array({back});
  for (const auto& g : beds) {
    nlohmann::json cancelled = nlohmann::json::array();
    for (const auto& j : g.queued) cancelled.push_back(TARVO_TRY(parsed(j)));
    removed.push_back({{"bed", TARVO_TRY(parsed(g.bed))}, {"cancelled", std::move(cancelled)}});
  }
  for (const auto& l : requeue) lines.push_back(l);
  const auto dump = [](const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  extra["removed"] = dump(removed);
  extra["commands"] = dump(lines);
  return extra;
}

base::Status restoreVersion(Client& c, const base::Context& ctx, const v1::ListBedVersionsResponse& read,
                            const v1::Bed& bed, int32_t number) {
  // Read first: the beds a going back removes are gone from every listing after it.
  const Before was = TARVO_TRY(before(c, ctx, bed));
  v1::RestoreBedVersionRequest req;
  req.set_group_id(bed.group_id());
  req.set_number(number);
  auto res = TARVO_TRY(call(ctx, c.bedSvc, &BedServiceClient::RestoreBedVersion, std::move(req)));
  const auto removedNow = gone(was, res);
  // The newest version read is the set as it was before: going back to it undoes this.
  const int32_t back = read.versions().empty() ? 0 : read.versions(0).number();
  const std::string backWords = back > 0 ? backLine(bed, res, back) : std::string();
  const auto requeue = requeueLines(was, removedNow);
  auto extra = TARVO_TRY(goneJson(back > 0 ? removedNow : std::vector<Gone>(), backWords, requeue));
  return showPlus(c, res, extra, [&] {
    if (res.version() == 0) {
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
    if (!res.note().empty()) c.line(res.note());
    if (!removedNow.empty() && back > 0) printGone(c, removedNow, backWords, back, requeue);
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
