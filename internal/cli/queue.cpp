// The print queue from the shell: the listing (Ready and Later), moving a waiting
// print, taking one off, marking one failed, queueing a bed (or its whole set), and
// the forecast.
#include <algorithm>
#include <optional>

#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/forecast.pb.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

using tarvov1connect::BedServiceClient;
using tarvov1connect::QueueServiceClient;

namespace {

std::string titleOf(const v1::Job& j) { return j.bed_title().empty() ? j.name() : j.bed_title(); }

void printPart(Client& c, const base::Context& ctx, const std::vector<const v1::Job*>& jobs,
               const std::map<std::string, std::string>& names, std::string_view none) {
  if (jobs.empty()) {
    c.p("    {}", none);
    return;
  }
  auto nameOf = [&](const std::string& id) {
    auto it = names.find(id);
    return it == names.end() ? shortId(id) : it->second;
  };
  int n = 0;
  for (const v1::Job* j : jobs) {
    std::string place;
    if (j->later()) {
      place = "";
    } else if (j->state() == v1::JOB_STATE_STARTING) {
      place = "starting";
    } else {
      place = lineWords(*j, nameOf);
      if (!j->waiting().empty()) place += "  (" + j->waiting() + ")";
    }
    std::string line = fmt::format("{:2}  {}  {}  bed {}  for {}  {}", ++n, shortId(j->id()), cell(titleOf(*j), 44),
                                   shortId(j->bed_id()), where(c, ctx, j->target()), place);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    c.line(line);
    // Why its last start did not happen, as tarvo job says it: the waiting text names
    // only the printer.
    if (!j->failure().empty()) c.p("    failure   {}", j->failure());
  }
}

void printListing(Client& c, const base::Context& ctx, const v1::ListQueueResponse& res) {
  if (res.jobs().empty()) {
    c.line("Nothing is queued.");
    return;
  }
  std::vector<const v1::Job*> ready, later;
  for (const auto& j : res.jobs()) (j.later() ? later : ready).push_back(&j);
  const auto names = printerNames(c, ctx);
  c.line("Ready (each starts by itself on the first printer that can take it):");
  printPart(c, ctx, ready, names, "Nothing is ready.");
  c.line("Later (kept: none starts until it is moved up, tarvo queue move JOB --ready):");
  printPart(c, ctx, later, names, "Nothing is kept for later.");
}

base::Status listing(Client& c, const base::Context& ctx) {
  auto res = TARVO_TRY(call(ctx, c.queueSvc, &QueueServiceClient::ListQueue, v1::ListQueueRequest{}));
  return c.show(res, [&] { printListing(c, ctx, res); });
}

// A print marked failed whose retry was not queued, since its bed was removed: the
// command lines that bring the bed back as back names it and queue it again first.
base::Error notRetried(Client& c, const base::Context& ctx, const v1::Job& job, const v1::RestoreBedVersionRequest& back) {
  // A bed still in the set names it; else the set's own id, which the versions' verbs take whole.
  std::string set = back.group_id();
  v1::ListBedsRequest beds;
  beds.set_group_id(back.group_id());
  if (auto in = call(ctx, c.bedSvc, &BedServiceClient::ListBeds, std::move(beds)); in && in->beds_size() > 0) {
    set = shortId(in->beds(0).id());
  }
  const std::string bed = shortId(job.bed_id());
  return base::Error(base::Code::FailedPrecondition,
                     fmt::format("marked {} failed, but did not queue it again: its bed {} was removed; bring it back "
                                 "as version {} has it (tarvo bed {} back {}), then queue it (tarvo bed {} queue --ready "
                                 "--front)",
                                 job.name(), bed, back.number(), set, back.number(), bed));
}

// The queued print first in a part of a listing, or null for an empty part.
const v1::Job* firstIn(const v1::ListQueueResponse& queue, bool later) {
  for (const auto& j : queue.jobs()) {
    if (j.state() == v1::JOB_STATE_QUEUED && j.later() == later) return &j;
  }
  return nullptr;
}

// The print's place in its part of a listing, "2nd of 3" said as "2 of 3"; empty
// when it is not queued there.
std::string placeIn(const v1::ListQueueResponse& queue, const std::string& id, bool later) {
  int at = 0, of = 0;
  for (const auto& j : queue.jobs()) {
    if (j.state() != v1::JOB_STATE_QUEUED || j.later() != later) continue;
    ++of;
    if (j.id() == id) at = of;
  }
  return at ? fmt::format("{} of {}", at, of) : "";
}

// --first names the print first in the part as the queue was read. Another client
// may move or end that one before the move arrives, which leaves the print behind
// another or refuses the move: the queue is read again after each try, and a move
// is said as done only when the print stands first; after kFirstTries the shell
// says where it stands.
constexpr int kFirstTries = 4;

base::Result<v1::ListQueueResponse> moveFirst(Client& c, const base::Context& ctx, const v1::Job& job, bool toLater) {
  auto queue = TARVO_TRY(call(ctx, c.queueSvc, &QueueServiceClient::ListQueue, v1::ListQueueRequest{}));
  const v1::Job* head = firstIn(queue, toLater);
  if (head && head->id() == job.id()) return base::failf("{} is first already", job.name());
  const std::string part = toLater ? "Later" : "Ready";
  for (int tries = 1;; ++tries) {
    v1::MoveJobRequest req;
    req.set_job_id(job.id());
    req.set_later(toLater);
    if (head) req.set_before_job_id(head->id());
    const std::string before = req.before_job_id();
    auto moved = call(ctx, c.queueSvc, &QueueServiceClient::MoveJob, std::move(req));
    if (moved) c.stood.reset();
    queue = TARVO_TRY(call(ctx, c.queueSvc, &QueueServiceClient::ListQueue, v1::ListQueueRequest{}));
    head = firstIn(queue, toLater);
    if (moved && head && head->id() == job.id()) return queue;
    // A refusal stands unless the print it named is no longer first while this one
    // still waits: then the place, not the print, was the trouble.
    if (!moved) {
      const bool waits = std::any_of(queue.jobs().begin(), queue.jobs().end(), [&](const v1::Job& j) {
        return j.id() == job.id() && j.state() == v1::JOB_STATE_QUEUED;
      });
      if (!waits || (head ? head->id() : "") == before) return base::fail(std::move(moved.error()));
    }
    if (tries < kFirstTries) continue;
    const std::string stands = placeIn(queue, job.id(), toLater);
    if (stands.empty()) {
      return base::failf("{} left the queue while it was moved: tarvo job {} says where it is", job.name(),
                         shortId(job.id()));
    }
    return base::failf("moved {} into {}, but others kept changing the queue and it stands {} there: move it again "
                       "(tarvo queue move {} --first)",
                       job.name(), part, stands, shortId(job.id()));
  }
}

base::Status moveJob(Client& c, const base::Context& ctx, const Args& a) {
  const std::string word = TARVO_TRY(a.arg(0, "print"));
  const v1::Job job = TARVO_TRY(findJob(c, ctx, word));
  const bool ready = a.flag("ready"), later = a.flag("later");
  if (ready && later) return base::fail("--ready and --later are two parts of the queue: give one of them");
  const bool first = a.flag("first"), last = a.flag("last"), before = a.has("before");
  const int places = first + last + before;
  if (places > 1 || (places == 0 && !ready && !later)) {
    return base::fail("say where it goes: --first, --last or --before JOB, and --ready or --later for the part");
  }
  bool toLater = ready ? false : later ? true : job.later();
  v1::MoveJobResponse res;
  std::optional<v1::ListQueueResponse> after;
  if (first) {
    after = TARVO_TRY(moveFirst(c, ctx, job, toLater));
  } else {
    // Before a named print or at the end of the part: the server puts it there in
    // one step, or refuses.
    v1::MoveJobRequest req;
    req.set_job_id(job.id());
    if (before) {
      const v1::Job other = TARVO_TRY(findJob(c, ctx, a.last("before")));
      req.set_before_job_id(other.id());
      if (!ready && !later) toLater = other.later();
    }
    req.set_later(toLater);
    res = TARVO_TRY(call(ctx, c.queueSvc, &QueueServiceClient::MoveJob, std::move(req)));
    c.stood.reset();
  }
  if (c.json) return c.show(res, [] {});
  c.p("Moved {} into {}.", job.name(), toLater ? "Later" : "Ready");
  if (after) {
    printListing(c, ctx, *after);
    return {};
  }
  return listing(c, ctx);
}

base::Status forecast(Client& c, const base::Context& ctx) {
  auto res = TARVO_TRY(call(ctx, c.queueSvc, &QueueServiceClient::Forecast, v1::ForecastRequest{}));
  return c.show(res, [&] { printForecast(c, res); });
}

}  // namespace

base::Result<int32_t> countFlag(const Args& a) {
  return static_cast<int32_t>(TARVO_TRY(
      a.count("count", 1, kQueueAtOnce, fmt::format("the queue takes at most {} prints at once", kQueueAtOnce))));
}

void printQueued(Client& c, const base::Context& ctx, const std::vector<v1::Job>& jobs, bool ready) {
  for (const auto& j : jobs) {
    c.p("  {}  {}  (bed {}, for {})", shortId(j.id()), titleOf(j), shortId(j.bed_id()), where(c, ctx, j.target()));
  }
  if (ready) {
    c.line("Each starts by itself once a printer it may print on is free, has its filament and a clear plate (tarvo "
           "queue shows what it waits for).");
  } else {
    c.line("They are kept in Later and start nothing: move one up to Ready to print it (tarvo queue move JOB --ready), "
           "or queue the bed with --ready.");
  }
}

base::Status queueCmd(Client& c, const base::Context& ctx, const Args& a) {
  if (a.words.empty()) return listing(c, ctx);
  if (a.words[0] == "move") return moveJob(c, ctx, a.after(1));
  if (a.words[0] == "forecast") return forecast(c, ctx);
  return base::failf("no queue command {}: tarvo help", base::quote(a.words[0]));
}

base::Status cancelCmd(Client& c, const base::Context& ctx, const Args& a) {
  const std::string word = TARVO_TRY(a.arg(0, "print"));
  const v1::Job job = TARVO_TRY(findJob(c, ctx, word));
  v1::CancelJobRequest req;
  req.set_job_id(job.id());
  auto res = TARVO_TRY(call(ctx, c.queueSvc, &QueueServiceClient::CancelJob, std::move(req)));
  return c.show(res, [&] { c.p("Took {} off the queue.", job.name()); });
}

base::Status failCmd(Client& c, const base::Context& ctx, const Args& a) {
  const std::string word = TARVO_TRY(a.arg(0, "print"));
  const v1::Job job = TARVO_TRY(findJob(c, ctx, word));
  v1::MarkFailedRequest req;
  req.set_job_id(job.id());
  req.set_note(a.last("note"));
  req.set_retry(a.flag("retry"));
  auto called = call(ctx, c.queueSvc, &QueueServiceClient::MarkFailed, std::move(req));
  if (!called) {
    // Its bed was removed: the server names the version of its set that holds it.
    v1::RestoreBedVersionRequest back;
    if (wire::fromDetails(called.error().details(), back)) return base::fail(notRetried(c, ctx, job, back));
    return base::fail(std::move(called.error()));
  }
  auto& res = *called;
  return c.show(res, [&] {
    c.p("Marked {} failed.", res.job().name());
    if (res.has_retry()) c.p("Queued it again first ({}); it starts once the plate is clear.", shortId(res.retry().id()));
  });
}

namespace {

// bed BED queue --before JOB: the prints are queued in Later, where none starts, and
// moved one by one before JOB, in its part of the queue, so that each lands where it
// is meant to before any may start.
base::Status queueBefore(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a, int32_t count) {
  if (a.flag("front")) return base::fail("--front and --before are two places in the queue: give one of them");
  if (a.flag("group")) return base::fail("--before puts the bed's own prints before another: leave out --group");
  const v1::Job other = TARVO_TRY(findJob(c, ctx, a.last("before")));
  if (other.state() != v1::JOB_STATE_QUEUED) {
    return base::failf("print {} ({}) is not waiting in the queue: leave out --before, and the prints go last",
                       shortId(other.id()), titleOf(other));
  }
  if (a.flag("ready") && other.later()) {
    return base::failf("print {} ({}) is in Later: leave out --ready, or name a print in Ready", shortId(other.id()),
                       titleOf(other));
  }
  v1::EnqueueRequest req;
  req.add_bed_ids(bed.id());
  req.set_count(count);
  req.set_later(true);
  auto res = TARVO_TRY(call(ctx, c.queueSvc, &QueueServiceClient::Enqueue, std::move(req)));
  c.stood.reset();
  for (const auto& j : res.jobs()) {
    v1::MoveJobRequest move;
    move.set_job_id(j.id());
    move.set_before_job_id(other.id());
    move.set_later(other.later());
    if (auto moved = call(ctx, c.queueSvc, &QueueServiceClient::MoveJob, std::move(move)); !moved) {
      return base::failf("queued {} in Later, but {} could not go before print {}: {}",
                         plural(res.jobs_size(), "print"), shortId(j.id()), shortId(other.id()), moved.error().text());
    }
  }
  // The prints as they stand now, in their part.
  auto queue = TARVO_TRY(call(ctx, c.queueSvc, &QueueServiceClient::ListQueue, v1::ListQueueRequest{}));
  v1::EnqueueResponse placed;
  for (const auto& j : res.jobs()) {
    auto now =
        std::find_if(queue.jobs().begin(), queue.jobs().end(), [&](const v1::Job& q) { return q.id() == j.id(); });
    *placed.add_jobs() = now != queue.jobs().end() ? *now : j;
  }
  const bool ready = !other.later();
  return c.show(placed, [&] {
    c.p("Queued {} in {}, before {} ({}):", plural(placed.jobs_size(), "print"), ready ? "Ready" : "Later",
        shortId(other.id()), titleOf(other));
    printQueued(c, ctx, {placed.jobs().begin(), placed.jobs().end()}, ready);
  });
}

}  // namespace

base::Status bedQueue(Client& c, const base::Context& ctx, const v1::Bed& bed, const Args& a) {
  const int32_t count = TARVO_TRY(countFlag(a));
  if (a.has("before")) return queueBefore(c, ctx, bed, a, count);
  const bool ready = a.flag("ready");
  v1::EnqueueRequest req;
  if (a.flag("group")) {
    v1::ListBedsRequest set;
    set.set_group_id(bed.group_id());
    auto beds = TARVO_TRY(call(ctx, c.bedSvc, &BedServiceClient::ListBeds, std::move(set)));
    for (const auto& b : beds.beds()) req.add_bed_ids(b.id());
  } else {
    req.add_bed_ids(bed.id());
  }
  req.set_count(count);
  req.set_front(a.flag("front"));
  req.set_later(!ready);
  auto res = TARVO_TRY(call(ctx, c.queueSvc, &QueueServiceClient::Enqueue, std::move(req)));
  c.stood.reset();
  return c.show(res, [&] {
    c.p("Queued {} in {}:", plural(res.jobs_size(), "print"), ready ? "Ready" : "Later");
    printQueued(c, ctx, {res.jobs().begin(), res.jobs().end()}, ready);
  });
}

}  // namespace tarvo::cli
