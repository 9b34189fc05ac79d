// tarvo tasks and tarvo telemetry: the server's own work in hand, and what among its
// calls and the apps' was slow or failed.
#include <algorithm>
#include <cmath>
#include <set>

#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.settings_service.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.task_service.connect.h"

namespace tarvo::cli {

using tarvov1connect::SettingsServiceClient;
using tarvov1connect::TaskServiceClient;

namespace {

// How far back telemetry looks when --since is not given.
constexpr auto kSpan = std::chrono::hours(24);
// The most events the server gives in one answer.
constexpr int32_t kTelemetryLimit = 10000;

std::string stateWord(v1::TaskState s) {
  switch (s) {
    case v1::TASK_STATE_WAITING: return "waiting";
    case v1::TASK_STATE_RUNNING: return "running";
    case v1::TASK_STATE_FAILED: return "failed";
    default: return "?";
  }
}

// The longest phrase, "exporting from Onshape", is 22 characters, the width printTasks pads this
// column to. A longer one needs that width raised as well.
std::string kindWord(v1::TaskKind k) {
  switch (k) {
    case v1::TASK_KIND_SLICE: return "slicing a bed";
    case v1::TASK_KIND_READ_PART: return "reading a part";
    case v1::TASK_KIND_IMPORT_PROJECT: return "importing a project";
    case v1::TASK_KIND_EXPORT_ONSHAPE: return "exporting from Onshape";
    case v1::TASK_KIND_PREVIEW_FILE: return "opening a file";
    default: return "work";
  }
}

// Events of one kind, call and code.
struct Group {
  std::string what, kind;
  std::vector<int64_t> times;
  std::set<std::string> sources;
  // Points into the answer the events came from, so a Group must not outlive that answer.
  const v1::TelemetryEvent* last = nullptr;
};

}  // namespace

// A failed task shows its reason and age even if it also has progress. The bed is named before the
// part, and a task with both shows only the bed.
std::string taskNote(const Client& c, const v1::Task& t) {
  std::string note;
  if (t.state() == v1::TASK_STATE_FAILED) {
    note = fmt::format("{} ({})", t.detail(), c.ago(t.failed_at()));
  } else if (t.has_progress()) {
    // The cast cuts the fraction off, so 0.996 shows as 99% and 100% waits for a progress of 1.
    note = fmt::format("{}%", static_cast<int64_t>(t.progress() * 100));
  } else {
    note = t.detail();
  }
  if (!t.bed_id().empty()) {
    note += "  bed " + shortId(t.bed_id());
  } else if (!t.entry_id().empty()) {
    note += "  part " + shortId(t.entry_id());
  }
  return note;
}

void printTasks(const Client& c, const v1::ListTasksResponse& res) {
  if (res.tasks().empty()) {
    c.line("Nothing is in hand.");
    return;
  }
  for (const auto& t : res.tasks()) {
    c.p("{}  {}  {}  {}", pad(stateWord(t.state()), 8), pad(kindWord(t.kind()), 22), cell(t.name(), 36),
        taskNote(c, t));
  }
  if (res.finished() > 0) {
    c.line("");
    c.p("{} done since the oldest of it was asked for.", res.finished());
  }
}

base::Status tasksCmd(Client& c, const base::Context& ctx, const Args&) {
  auto res = TARVO_TRY(call(ctx, c.taskSvc, &TaskServiceClient::ListTasks, v1::ListTasksRequest{}));
  return c.show(res, [&] { printTasks(c, res); });
}

// Below a second the time is exact; from there on it is rounded to tenths, halves upward: 1249 ms
// becomes 1200 and 1250 ms becomes 1300 before it is put in words.
std::string tookWord(int64_t ms) {
  if (ms < 1000) return fmt::format("{} ms", ms);
  const int64_t tenths = std::llround(static_cast<double>(ms) / 100.0);
  return base::duration(std::chrono::milliseconds(tenths * 100));
}

void printTelemetry(const Client& c, const v1::ListTelemetryResponse& res, std::chrono::nanoseconds span, bool raw) {
  if (res.events().empty()) {
    c.p("Nothing was slow or failed in the last {}.", base::duration(span));
    return;
  }
  if (raw) {
    for (const auto& e : res.events()) {
      c.p("{}  {} {} {}  {}  {} {}", clockTime(e.at(), true), pad(e.source(), 6), pad(e.kind(), 7),
          padLeft(tookWord(e.ms()), 6), e.what(), e.code(), e.message());
    }
    return;
  }
  // Groups in the order first met, so that ties keep the answer's order (newest first).
  std::vector<Group> groups;
  // Holds positions in groups, not pointers, because the vector moves its elements as it grows.
  // The positions are good only until the sort below reorders the groups.
  std::map<std::string, size_t> index;
  for (const auto& e : res.events()) {
    auto [it, fresh] = index.try_emplace(e.kind() + " " + e.what() + " " + e.code(), groups.size());
    // The first event met becomes the group's last one and is not replaced later, which is right
    // only while the answer runs from newest to oldest.
    if (fresh) groups.push_back({e.what(), e.kind(), {}, {}, &e});
    auto& g = groups[it->second];
    g.times.push_back(e.ms());
    g.sources.insert(e.source());
  }
  // The median and the maximum printed below are read by position, so each group's times must be
  // in order first.
  for (auto& g : groups) std::sort(g.times.begin(), g.times.end());
  // Failures come first whatever their number: one failed call stands above fifty of another kind.
  // Within each half the larger group leads.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    const bool af = a.kind == "failed", bf = b.kind == "failed";
    if (af != bf) return af;
    return a.times.size() > b.times.size();
  });
  c.p("What was slow or failed in the last {} ({} events): `tarvo telemetry --raw` lists each.", base::duration(span),
      res.events_size());
  for (const auto& g : groups) {
    c.line("");
    c.p("{} ×{}  {}", g.kind, g.times.size(), g.what);
    // A group has at least the event that made it, so neither read meets an empty list. For an
    // even count the upper middle is taken: of 100, 200, 300 and 400 ms, 300 is typical.
    c.p("  took     {} typically, {} at most", tookWord(g.times[g.times.size() / 2]), tookWord(g.times.back()));
    c.p("  seen by  {}; last {}", fmt::join(g.sources, ", "), clockTime(g.last->at()));
    if (!g.last->message().empty()) c.p("  last     {}: {}", g.last->code(), g.last->message());
  }
}

// The same span sets the start of the request and the words of the heading, so the two agree. Zero
// passes the checks; text that is no duration and spans below zero are refused before the server
// is asked.
base::Status telemetryCmd(Client& c, const base::Context& ctx, const Args& a) {
  std::chrono::nanoseconds span = kSpan;
  if (a.has("since")) {
    // Given empty, it is no span: the usual one would be shown as if it were asked for.
    const std::string since = a.last("since");
    auto d = base::parseDuration(since);
    if (!d) return base::failf("{} is not a duration such as 6h or 72h", base::quote(since));
    // A span below zero would reach into the future, where nothing has happened yet.
    if (*d < std::chrono::nanoseconds(0)) {
      return base::failf("--since {} is below zero: it is how far back to look, such as 6h or 72h", since);
    }
    span = *d;
  }
  v1::ListTelemetryRequest req;
  // Counted back from the server's clock, so a wrong clock on this computer does not shift the
  // span.
  req.set_since(c.serverNow(ctx) - std::chrono::duration_cast<std::chrono::milliseconds>(span).count());
  // The counts and typical times are worked out from the events in this one answer, so they cover
  // no more than this many.
  req.set_limit(kTelemetryLimit);
  // Its own stub: the token alone, no who-added and no following of long calls.
  auto res = TARVO_TRY(call(ctx, settingsSvc(c), &SettingsServiceClient::ListTelemetry, std::move(req)));
  return c.show(res, [&] { printTelemetry(c, res, span, a.flag("raw")); });
}

}  // namespace tarvo::cli
