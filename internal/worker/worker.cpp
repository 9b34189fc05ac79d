// The worker's frame: making it, its queues and held work, the loop that runs one job
// at a time, and the reports of results.
#include "internal/worker/worker.h"

#include <algorithm>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::worker {

// One queued job with exactly one of the two set. The queue decides which: code that walks slices_
// or derives_ dereferences its member without a check, so a task must never enter the other queue.
struct Worker::Task {
  std::optional<v1::SliceWork> slice;
  std::optional<v1::DeriveWork> derive;
};
// The job taken by the loop. For a slice, ctx is a child that cancel() can end alone; for a derive
// it is the loop's own context.
struct Worker::Next {
  std::optional<v1::SliceWork> slice;
  std::optional<v1::DeriveWork> derive;
  base::Context ctx;
};

namespace fs = std::filesystem;

namespace {

// Tells a broken link from an answer by the server. An error without a code counts as a broken
// link. tell() repeats only these failures, and sendResult() keeps only these for the next stream.
bool linkFailure(const base::Error& err) {
  if (!err.hasCode()) return true;
  auto c = err.code();
  return c == base::Code::Unknown || c == base::Code::DeadlineExceeded || c == base::Code::Unavailable;
}

// A folder of the worker's own: made when missing, and refused when it is a link or
// no folder, so nothing the worker writes or removes lands outside it.
base::Status ownFolder(const fs::path& p) {
  TARVO_TRY(base::mkdirAll(p, 0755));
  struct stat st {};
  // lstat looks at the link itself. With stat, a link to a folder elsewhere would pass the
  // directory check below.
  if (::lstat(p.c_str(), &st) != 0) return base::fail(base::pathError("lstat", p, errno));
  if (!S_ISDIR(st.st_mode)) return base::failf("agent: {} is no folder of its own (a link or a file)", p.string());
  return {};
}

}  // namespace

// Spelled-out ranges, since isxdigit would also accept upper case and one digest could then have
// two spellings.
bool digestForm(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool idForm(std::string_view s) {
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
  });
}

bool uidForm(std::string_view s) {
  return !s.empty() && s.size() <= 32 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); });
}

// Works byte by byte, so every byte of a non-ASCII letter is dropped: "My part(1).stl" becomes
// "My-part1.stl", and "Größe 2" in UTF-8 becomes "Gre-2".
std::string safeFileName(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '-';
    }
  }
  // Dots and dashes go from both ends, so the result is never "..", a hidden file or something
  // that reads like an option: "../a" becomes "a". A name made only of them becomes "part".
  size_t b = out.find_first_not_of(".-");
  if (b == std::string::npos) return "part";
  size_t e = out.find_last_not_of(".-");
  out = out.substr(b, e - b + 1);
  if (out.size() > 60) out.resize(60);
  return out;
}

Worker::Worker(Agent& agent, Options opt, base::Logger log, slicer::Install in)
    : agent_(agent), opt_(std::move(opt)), log_(std::move(log)), install_(std::move(in)), dir_(opt_.workDir) {
  // The task group refers to an executor, so the worker's own one has to exist before the group is
  // made.
  if (!opt_.executor) ownExecutor_ = std::make_unique<base::ThreadExecutor>();
  tasks_ = std::make_unique<base::TaskGroup>(opt_.executor ? *opt_.executor : *ownExecutor_);
}

// Report tasks use agent_, mu_ and kept_, so they are stopped while all members still exist.
Worker::~Worker() { tasks_->stop(); }

base::Result<std::unique_ptr<Worker>> Worker::create(Agent& agent, Options opt, base::Logger log) {
  if (opt.workDir.empty()) return base::fail("agent: a worker needs work_dir");
  fs::path dir(opt.workDir);
  for (const char* sub : {"cache", "jobs", "font"}) TARVO_TRY(ownFolder(dir / sub));
  slicer::Install in = opt.bambuStudio.empty() ? TARVO_TRY(slicer::Find()) : TARVO_TRY(slicer::Open(opt.bambuStudio));
  // The constructor is private, which rules out make_unique here.
  return std::unique_ptr<Worker>(new Worker(agent, std::move(opt), std::move(log), std::move(in)));
}

// A slice is held while it runs (stop_), is being reported, is kept, or is queued. Every move
// between these places happens so that the id is in at least one of them whenever mu_ is free;
// otherwise work handed out again could run twice.
bool Worker::holdsSlice(const std::string& id) const {
  if (stop_.contains(id) || reporting_.contains(id)) return true;
  for (const auto& k : kept_) {
    if (k.slice && k.id == id) return true;
  }
  return std::any_of(slices_.begin(), slices_.end(), [&](const Task& t) { return t.slice->slice_id() == id; });
}

bool Worker::holdsDerive(const std::string& id) const {
  if (deriving_ == id || reporting_.contains(id)) return true;
  for (const auto& k : kept_) {
    if (!k.slice && k.id == id) return true;
  }
  return std::any_of(derives_.begin(), derives_.end(), [&](const Task& t) { return t.derive->revision_id() == id; });
}

void Worker::enqueue(const v1::SliceWork& w) {
  {
    base::MutexLock g(mu_);
    if (holdsSlice(w.slice_id())) return;
    slices_.push_back(Task{w, std::nullopt});
  }
  // The job is queued before the flag is set, so a woken loop finds it. mu_ is already released
  // here, and the two locks are never held together.
  base::MutexLock g(wakeMu_);
  wake_ = true;
  wakeCv_.notify_all();
}

void Worker::enqueue(const v1::DeriveWork& w) {
  {
    base::MutexLock g(mu_);
    if (holdsDerive(w.revision_id())) return;
    derives_.push_back(Task{std::nullopt, w});
  }
  base::MutexLock g(wakeMu_);
  wake_ = true;
  wakeCv_.notify_all();
}

// Ends a running slice through its context and removes queued ones. The running slice's entry in
// stop_ stays until run() clears it. Results already being sent or kept are left alone.
void Worker::cancel(const std::vector<std::string>& ids) {
  base::MutexLock g(mu_);
  std::set<std::string> gone(ids.begin(), ids.end());
  for (const auto& id : gone) {
    if (auto it = stop_.find(id); it != stop_.end()) it->second();
  }
  std::erase_if(slices_, [&](const Task& t) { return gone.contains(t.slice->slice_id()); });
}

v1::HeldWork Worker::held() const {
  // Sets, because an id can be in two places at once: a finished slice is briefly in both stop_
  // and reporting_.
  std::set<std::string> slices, revisions;
  {
    base::MutexLock g(mu_);
    for (const auto& [id, _] : stop_) slices.insert(id);
    for (const auto& t : slices_) slices.insert(t.slice->slice_id());
    for (const auto& t : derives_) revisions.insert(t.derive->revision_id());
    if (!deriving_.empty()) revisions.insert(deriving_);
    for (const auto& [id, slice] : reporting_) (slice ? slices : revisions).insert(id);
    for (const auto& k : kept_) (k.slice ? slices : revisions).insert(k.id);
  }
  v1::HeldWork h;
  for (const auto& s : slices) h.add_slice_ids(s);
  for (const auto& r : revisions) h.add_revision_ids(r);
  return h;
}

bool Worker::busy() const {
  base::MutexLock g(mu_);
  return active_ || !slices_.empty() || !derives_.empty() || !reporting_.empty();
}

std::optional<Worker::Next> Worker::next(const base::Context& ctx) {
  base::MutexLock g(mu_);
  // Worked out before the job leaves its queue, so busy() stays true while the job runs. It falls
  // back to false only when a later call finds both queues empty.
  active_ = !slices_.empty() || !derives_.empty();
  if (!slices_.empty()) {
    Task t = std::move(slices_.front());
    slices_.erase(slices_.begin());
    auto [child, cancel] = base::Context::withCancel(ctx);
    // Entered under the same lock that takes the job off the queue, so cancel() and enqueue()
    // cannot miss it in between. deriving_ below does the same for a derive.
    stop_[t.slice->slice_id()] = cancel;
    return Next{std::move(t.slice), std::nullopt, child};
  }
  if (!derives_.empty()) {
    Task t = std::move(derives_.front());
    derives_.erase(derives_.begin());
    deriving_ = t.derive->revision_id();
    return Next{std::nullopt, std::move(t.derive), ctx};
  }
  return std::nullopt;
}

void Worker::run(const base::Context& ctx) {
  {
    base::MutexLock g(mu_);
    // connected() sends kept results under this context, so they end with the loop.
    loopCtx_ = ctx;
    looping_ = true;
  }
  while (true) {
    auto n = next(ctx);
    if (!n) {
      base::UniqueLock l(wakeMu_);
      // The flag remembers a wake-up that came between next() and this wait, so it is not lost. A
      // false return means that ctx has ended.
      if (!ctx.waitFor(l, wakeCv_, [&]() REQUIRES(wakeMu_) { return wake_; })) break;
      wake_ = false;
      continue;
    }
    if (n->slice) {
      const std::string id = n->slice->slice_id();
      v1::FinishSliceRequest r = doSlice(n->ctx, *n->slice);
      // Only the slice's own context has ended, so cancel() named it and its result is dropped
      // unsent.
      if (n->ctx.done() && !ctx.done()) {
        log_.info("slice dropped: its bed moved on", "slice", id);
      } else {
        report(ctx, id, true, [this, r = std::move(r)](const base::Context& c) { return agent_.finishSlice(c, r); });
      }
      // By now report() has put the id into reporting_, so erasing it here leaves no moment at
      // which the slice looks unheld.
      base::MutexLock g(mu_);
      if (auto it = stop_.find(id); it != stop_.end()) {
        it->second();
        stop_.erase(it);
      }
    } else {
      const std::string id = n->derive->revision_id();
      v1::FinishDeriveRequest r = doDerive(ctx, *n->derive);
      report(ctx, id, false, [this, r = std::move(r)](const base::Context& c) { return agent_.finishDerive(c, r); });
      base::MutexLock g(mu_);
      deriving_.clear();
    }
  }
  base::MutexLock g(mu_);
  looping_ = false;
}

// Sends until it succeeds, the server refuses, the context ends, or the next try would start after
// kReportFor. Waits double from 1 s to 32 s and then stay at 60 s. If each send fails at once,
// tries fall at 0, 1, 3, 7, 15, 31 and 63 s, then every minute up to 543 s, as 603 would pass the
// 600 s limit.
base::Status Worker::tell(const base::Context& ctx, std::string_view what,
                          const std::function<base::Status(const base::Context&)>& send) {
  const base::Clock& clock = ctx.clock();
  const base::SteadyTime until = clock.steadyNow() + kReportFor;
  std::chrono::seconds wait(1);
  for (int attempt = 1;; ++attempt) {
    auto st = send(ctx);
    if (st) return {};
    if (!linkFailure(st.error()) || ctx.done() || clock.steadyNow() + wait > until) return st;
    log_.debug("report: trying again", "what", what, "try", attempt, "error", st.error().text());
    if (!ctx.sleep(wait)) return st;
    wait = std::min<std::chrono::seconds>(wait * 2, std::chrono::seconds(60));
  }
}

void Worker::report(const base::Context& ctx, const std::string& id, bool slice,
                    std::function<base::Status(const base::Context&)> send) {
  {
    base::MutexLock g(mu_);
    // Marked before the task is spawned, so the id counts as held even if the task starts late.
    reporting_[id] = slice;
  }
  sendResult(ctx, id, slice, std::move(send));
}

void Worker::sendResult(const base::Context& ctx, const std::string& id, bool slice,
                        std::function<base::Status(const base::Context&)> send) {
  bool started = tasks_->spawn([this, outer = ctx, id, slice, send = std::move(send)](const base::Context& group) {
    // The report ends with the work's context or with the worker, whichever ends first.
    auto [both, cancel] = base::Context::withCancel(outer);
    // The hook must live until tell() returns, since it passes the group's end on to the send. The
    // check after it covers a group that had already ended.
    base::DoneHook going = group.onDone([stop = cancel] { stop(); });
    if (group.done()) cancel();
    const char* what = slice ? "slice" : "derive";
    auto st = tell(both, what, send);
    // One lock covers leaving reporting_ and entering kept_, so held() never misses a result that
    // is still to be sent.
    base::MutexLock g(mu_);
    reporting_.erase(id);
    if (st) return;
    if (linkFailure(st.error()) && !both.done()) {
      // The server may still want it: it goes out again when the stream is back.
      kept_.push_back(Kept{id, slice, send});
      log_.warn(fmt::format("report {}: kept for the next stream", what), "id", id, "error", st.error().text());
      return;
    }
    // Ended by a stop, it is the server's to hand out again: nothing went wrong.
    if (both.done()) {
      log_.debug(fmt::format("report {}: ended by a stop", what), "id", id);
      return;
    }
    log_.warn(fmt::format("report {}", what), "id", id, "error", st.error().text());
  });
  // The task will never run, so its own clean-up of reporting_ has to happen here.
  if (!started) {
    base::MutexLock g(mu_);
    reporting_.erase(id);  // the worker is going
  }
}

void Worker::connected() {
  std::vector<Kept> again;
  base::Context ctx = base::Context::background();
  {
    base::MutexLock g(mu_);
    if (!looping_ || kept_.empty()) return;
    again.swap(kept_);
    ctx = loopCtx_;
    // Marked under the lock that empties kept_, which is why sendResult() is called directly and
    // not report(). The sending waits until the lock is released, and a result that fails again on
    // the link returns to kept_.
    for (const auto& k : again) reporting_[k.id] = k.slice;
  }
  for (auto& k : again) sendResult(ctx, k.id, k.slice, std::move(k.send));
}

}  // namespace tarvo::worker
