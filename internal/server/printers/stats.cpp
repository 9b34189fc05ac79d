/*
 * Turns the event log and the job rows into statistics for each printer over a window of time.
 * compute settles the window and its day starts, loads the jobs and the events from before the
 * window, then streams the window's events through one Tally at a time. A Tally replays the
 * earlier events to learn the state at the window's start, then charges the time between events to
 * the state that held. Events must therefore come grouped by printer and in time order. Days and
 * hours are cut in the asked zone; a null zone means UTC throughout.
 */
#include "internal/server/printers/stats.h"
#include "internal/base/codes.h"
#include "internal/base/text.h"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "internal/server/server.h"
#include "internal/server/statsservice.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "tarvo/v1/stats.pb.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server::stats {
namespace {

using namespace std::chrono;

// In milliseconds: 30 × 86,400,000. The window's length when no start is asked for and the log
// gives none.
constexpr int64_t kThirtyDays = 2592000000;
// A longer window loses its oldest days; compute moves its start up to match.
constexpr size_t kMaxDays = 800;
// Applied after sorting, so the most frequent texts are the ones kept.
constexpr size_t kMaxErrors = 50;
constexpr size_t kMaxZoneName = 64;

// A database name is letters, digits and "_+-" in parts joined by "/"; no part
// empty or starting with "." or "-".
bool zoneNameShape(std::string_view name) {
  if (name.empty() || name.size() > kMaxZoneName) return false;
  bool partStart = true;
  for (char c : name) {
    if (c == '/') {
      // Still at a part's start means an empty part: a leading or doubled "/".
      if (partStart) return false;
      partStart = true;
      continue;
    }
    // The cast is needed because isalnum is undefined for negative char values.
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == '-';
    if (!ok || (partStart && c == '-')) return false;
    partStart = false;
  }
  // False when the name ends in "/", since the last part is then empty.
  return !partStart;
}

using LocalMs = date::local_time<milliseconds>;

LocalMs toLocal(int64_t ms, const date::time_zone* z) {
  sys_time<milliseconds> t{milliseconds(ms)};
  if (!z) return LocalMs{t.time_since_epoch()};
  return z->to_local(t);
}

// The way back from toLocal. Where clocks go back and a local time comes twice, the first of the
// two is taken.
int64_t toSys(LocalMs t, const date::time_zone* z) {
  if (!z) return t.time_since_epoch().count();
  // A local time skipped by a change of clocks counts from the change.
  return z->to_sys(t, date::choose::earliest).time_since_epoch().count();
}

// What the last state event said. Only kPrinting and kPaused choose a bucket themselves; for the
// others Timeline::bucket goes by the plate.
enum Class { kNone = 0, kPrinting = 1, kPaused = 2, kEnded = 3, kIdle = 4 };

// Reads the text up to the first ":", or all of it when there is none: "failed: some reason" gives
// "failed" and so kEnded. Unknown words give kNone.
Class classOf(std::string_view text) {
  auto head = text.substr(0, text.find(':'));
  if (head == "printing" || head == "preparing a print") return kPrinting;
  if (head == "paused") return kPaused;
  if (head == "finished" || head == "failed" || head == "stopped") return kEnded;
  if (head == "idle") return kIdle;
  return kNone;
}

// Where a stretch of time is counted; each stretch goes to exactly one.
enum Bucket { kOffline, kPrintingB, kPausedB, kWaiting, kReady, kUnrecorded };

void addTo(v1::TimeSplit& s, Bucket b, int64_t ms) {
  switch (b) {
    case kOffline: s.set_offline_ms(s.offline_ms() + ms); break;
    case kPrintingB: s.set_printing_ms(s.printing_ms() + ms); break;
    case kPausedB: s.set_paused_ms(s.paused_ms() + ms); break;
    case kWaiting: s.set_waiting_ms(s.waiting_ms() + ms); break;
    case kReady: s.set_ready_ms(s.ready_ms() + ms); break;
    case kUnrecorded: s.set_unrecorded_ms(s.unrecorded_ms() + ms); break;
  }
}

// Index of the last day start at or before t. With starts 100 and 200, t = 200 gives 1 and t = 150
// gives 0; a time before the first start also gives 0.
size_t dayOf(const std::vector<int64_t>& days, int64_t t) {
  auto it = std::upper_bound(days.begin(), days.end(), t);
  if (it == days.begin()) return 0;
  return static_cast<size_t>(it - days.begin() - 1);
}

// Reads the whole number between "signal " and the next space: "signal -61 dBm" gives -61, while
// "signal -61dBm" gives nothing because letters follow the digits.
std::optional<int64_t> signalOf(std::string_view text) {
  auto at = text.find("signal ");
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(at + 7);
  rest = rest.substr(0, rest.find(' '));
  // At most 18 characters, so the sum below can't overflow an int64_t.
  if (rest.empty() || rest.size() > 18) return std::nullopt;
  size_t i = rest[0] == '-' || rest[0] == '+' ? 1 : 0;
  if (i == rest.size()) return std::nullopt;
  int64_t v = 0;
  for (size_t k = i; k < rest.size(); ++k) {
    if (rest[k] < '0' || rest[k] > '9') return std::nullopt;
    v = v * 10 + (rest[k] - '0');
  }
  return rest[0] == '-' ? -v : v;
}

// Together with equal_to<>, lets errors be searched by string_view without building a string for
// each event.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One printer's state as its events are replayed. Call advance before apply for each event, so
// that the time up to it goes to the state that held until then. Tally fills the fields by
// position, so their order here must match its constructor.
struct Timeline {
  v1::PrinterStats& out;
  const std::vector<int64_t>& days;
  const date::time_zone* zone;
  int64_t end;
  // Time up to which everything has been charged; starts at the window's start and only moves
  // forward.
  int64_t reached;
  // False until an online, offline, plate or state event has been seen; time before that counts as
  // unrecorded.
  bool known = false;
  bool online = true;
  Class last = kNone;
  bool clear = true;
  // When the last print ended, while its plate waits to be cleared; 0 when none waits.
  int64_t endedAt = 0;
  // Error texts counted; looked up by the text in place, kept only when new.
  std::unordered_map<std::string, int32_t, TextHash, std::equal_to<>> errors;

  // The order decides: a printer that went offline while printing counts as offline, whatever its
  // last state.
  Bucket bucket() const {
    if (!known) return kUnrecorded;
    if (!online) return kOffline;
    if (last == kPrinting) return kPrintingB;
    if (last == kPaused) return kPausedB;
    return clear ? kReady : kWaiting;
  }

  // Charges the time from reached to t to the current bucket, in the total and by day, and by hour
  // too when printing. Times past the window's end are cut to it, and a t at or behind reached
  // changes nothing.
  void advance(int64_t t) {
    t = std::min(t, end);
    if (reached >= t) return;
    Bucket b = bucket();
    addTo(*out.mutable_time(), b, t - reached);
    spreadDays(b, reached, t);
    if (b == kPrintingB) spreadHours(reached, t);
    reached = t;
  }

  // Splits the stretch at the day starts. With days starting at 0 and 86,400,000, a stretch from
  // 86,000,000 to 87,000,000 puts 400,000 ms in day 0 and 600,000 in day 1. The last day takes all
  // that is left.
  void spreadDays(Bucket b, int64_t from, int64_t to) {
    for (size_t d = dayOf(days, from); from < to; ++d) {
      int64_t stop = d + 1 < days.size() ? std::min(to, days[d + 1]) : to;
      addTo(*out.mutable_time_by_day(static_cast<int>(d)), b, stop - from);
      from = stop;
    }
  }

  // The local hour last looked up: events come a few seconds apart, and a zone's
  // lookups cost more than the rest of an event's tally.
  int64_t hourFrom = 0, hourTo = 0;
  // Weekday × 24 + hour, with Sunday as 0: Monday 14:00 is 1 × 24 + 14 = 38.
  int hourSlot = 0;

  void spreadHours(int64_t from, int64_t to) {
    while (from < to) {
      int64_t next = hourTo;
      if (from < hourFrom || from >= hourTo) {
        auto local = toLocal(from, zone);
        auto day = floor<date::days>(local);
        auto hour = floor<hours>(local - day);
        hourSlot = static_cast<int>(date::weekday(day).c_encoding()) * 24 + static_cast<int>(hour.count());
        next = toSys(LocalMs{day + hour + hours(1)}, zone);
        hourFrom = std::min(from, toSys(LocalMs{day + hour}, zone));
        hourTo = next;
        if (next <= from) {
          // The hour's end lies behind (a change of clocks): an hour on, kept for this step only.
          next = from + 3600000;
          hourFrom = hourTo = 0;
        }
      }
      next = std::min(next, to);
      out.set_printing_by_hour(hourSlot, out.printing_by_hour(hourSlot) + (next - from));
      from = next;
    }
  }

  // counting is false for events before the window: they set the state but add no figures.
  void apply(const store::StatEventView& e, bool counting) {
    if (e.Kind == "online" || e.Kind == "offline") {
      known = true;
      online = e.Kind == "online";
    } else if (e.Kind == "reading") {
      if (!counting) return;
      if (auto v = signalOf(e.Text)) {
        out.set_signal_dbm_sum(out.signal_dbm_sum() + *v);
        out.set_signal_readings(out.signal_readings() + 1);
      }
    } else if (e.Kind == "plate") {
      known = true;
      clear = e.Text.starts_with("plate clear");
      if (clear) {
        // The whole wait counts in the window in which the plate was cleared, even if the print
        // ended before it. An end at 1,000 and a clear at 61,000 add 60,000 ms.
        if (endedAt > 0 && counting) out.add_plate_waits_ms(e.At - endedAt);
        endedAt = 0;
      }
    } else if (e.Kind == "state") {
      known = true;
      Class c = classOf(e.Text);
      // A new print drops a wait that no plate event closed.
      if (c == kPrinting) endedAt = 0;
      // Needs the state before this event, so it must run before last is set. A repeated
      // "finished" doesn't move the time, because last is then kEnded already.
      if (c == kEnded && (last == kPrinting || last == kPaused)) endedAt = e.At;
      last = c;
    } else if (e.Kind == "error") {
      if (!counting) return;
      if (auto it = errors.find(e.Text); it != errors.end()) {
        ++it->second;
      } else {
        errors.emplace(e.Text, 1);
      }
    }
  }
};

// Counts each job on the day it started.
void tallyPrints(v1::PrinterStats& out, const std::vector<store::StatJob>& jobs, const std::vector<int64_t>& days) {
  struct Kind {
    std::string material, color, code;
    auto operator<=>(const Kind&) const = default;
  };
  std::map<Kind, int> index;
  for (const auto& j : jobs) {
    auto& day = *out.mutable_outcomes_by_day(static_cast<int>(dayOf(days, j.StartedAt)));
    double share = 1;
    if (j.State == v1::JOB_STATE_SUCCEEDED) {
      out.set_finished(out.finished() + 1);
      day.set_finished(day.finished() + 1);
      if (j.EndedAt > j.StartedAt) out.add_finished_seconds(static_cast<int32_t>((j.EndedAt - j.StartedAt) / 1000));
    } else {
      // A print that didn't succeed is charged filament by its progress: 40 g stopped at 25
      // percent adds 10 g. A finished one keeps the full share of 1.
      share = std::clamp(j.Percent / 100.0, 0.0, 1.0);
      if (j.State == v1::JOB_STATE_FAILED) {
        out.set_failed(out.failed() + 1);
        day.set_failed(day.failed() + 1);
      } else if (j.State == v1::JOB_STATE_CANCELED) {
        out.set_canceled(out.canceled() + 1);
        day.set_canceled(day.canceled() + 1);
      }
    }
    // Skips external jobs, those without a queue time and those whose start lies before it, so no
    // wait is negative.
    if (!j.External && j.QueuedAt > 0 && j.StartedAt >= j.QueuedAt) out.add_queue_waits_ms(j.StartedAt - j.QueuedAt);
    for (const auto& f : j.Filaments) {
      // Written as !(grams > 0) so that NaN is skipped as well.
      if (f.unused() || !(f.grams() > 0)) continue;
      // The colour is put in upper case so that "#ff0000" and "#FF0000" add to one entry.
      Kind k{f.material(), base::toUpper(f.color()), f.color_code()};
      // The index holds positions in out's filament list. The next free position is offered and is
      // used only when the kind is new.
      auto [it, fresh] = index.emplace(k, out.filament_size());
      if (fresh) {
        auto* use = out.add_filament();
        use->set_material(k.material);
        use->set_color(k.color);
        use->set_color_code(k.code);
      }
      auto* use = out.mutable_filament(it->second);
      use->set_grams(use->grams() + share * f.grams());
    }
  }
}

}  // namespace

// An empty name gives a null zone, which stands for UTC. Otherwise the pointer leads into the
// library's own database, and the caller doesn't free it.
base::Result<const date::time_zone*> zoneOf(std::string_view name) {
  if (name.empty()) return static_cast<const date::time_zone*>(nullptr);
  if (!zoneNameShape(name)) {
    return base::fail(base::invalid("zone: not a time zone name"));
  }
  // Loading the time zone database can throw; that becomes an error like a bad name.
  try {
    const auto& db = date::get_tzdb();
    auto byName = [](const auto& z, std::string_view n) { return z.name() < n; };
    auto zit = std::lower_bound(db.zones.begin(), db.zones.end(), name, byName);
    bool listed = zit != db.zones.end() && zit->name() == name;
    if (!listed) return base::fail(base::invalid("zone: not a time zone name"));
    return &*zit;
  } catch (const std::exception& e) {
    return base::fail(base::invalid(std::string("zone: ") + e.what()));
  }
}

// Local midnights from the one at or before from up to, but not including, end. In UTC, 90,000,000
// to 180,000,000 gives 86,400,000 and 172,800,000, so the first start can lie before the window.
std::vector<int64_t> dayStarts(int64_t from, int64_t end, const date::time_zone* zone) {
  std::vector<int64_t> out;
  auto day = floor<date::days>(toLocal(from, zone));
  for (;; day += date::days(1)) {
    int64_t t = toSys(LocalMs{day}, zone);
    if (t >= end) break;
    out.push_back(t);
  }
  // At least one day must come back, because dayOf answers 0 even for an empty list and its
  // callers use that index directly.
  if (out.empty()) out.push_back(from);
  return out;
}

namespace {

// One printer's figures, made as its events come in time order.
class Tally {
 public:
  Tally(const std::vector<store::StatEvent>& before, int64_t from, int64_t end, const std::vector<int64_t>& days,
        const date::time_zone* zone)
      : from_(from), days_(days), tl_{out_, days, zone, end, from, false, true, kNone, true, 0, {}} {
    // tl_ holds out_: a Tally stays where it was made.
    out_.mutable_time();
    // 7 × 24 slots, one for each value hourSlot can take.
    for (int i = 0; i < 168; ++i) out_.add_printing_by_hour(0);
    for (size_t i = 0; i < days.size(); ++i) {
      out_.add_time_by_day();
      out_.add_outcomes_by_day();
    }
    // Sets the state the window opens with; reached stays at from, so no time is charged.
    for (const auto& e : before) tl_.apply(store::StatEventView{e.PrinterID, e.At, e.Kind, e.Text}, false);
  }

  void add(const store::StatEventView& e) {
    tl_.advance(std::max(e.At, from_));
    tl_.apply(e, true);
  }

  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

  // Charges the time from the last event to the window's end. Call it once, as it moves the
  // figures out.
  v1::PrinterStats finish(const std::vector<store::StatJob>& jobs) {
    tl_.advance(tl_.end);
    std::vector<std::pair<std::string, int32_t>> counts(tl_.errors.begin(), tl_.errors.end());
    // Equal counts go by text, since the hash map's own order isn't fixed.
    std::sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (counts.size() > kMaxErrors) counts.resize(kMaxErrors);
    for (auto& [text, n] : counts) {
      auto* c = out_.add_errors();
      c->set_text(text);
      c->set_count(n);
    }
    tallyPrints(out_, jobs, days_);
    return std::move(out_);
  }

 private:
  int64_t from_;
  const std::vector<int64_t>& days_;
  v1::PrinterStats out_;
  Timeline tl_;
};

}  // namespace

v1::PrinterStats printerStats(const std::vector<store::StatEvent>& before, const std::vector<store::StatEvent>& in,
                              const std::vector<store::StatJob>& jobs, int64_t from, int64_t end,
                              const std::vector<int64_t>& days, const date::time_zone* zone) {
  Tally t(before, from, end, days, zone);
  for (const auto& e : in) t.add(store::StatEventView{e.PrinterID, e.At, e.Kind, e.Text});
  return t.finish(jobs);
}

base::Result<v1::GetStatsResponse> compute(store::StatsArea& st, const base::Context& ctx, const v1::GetStatsRequest& req,
                                           int64_t now, const std::vector<v1::Printer>& printers) {
  const auto* zone = TARVO_TRY(zoneOf(req.zone()));
  int64_t end = now;
  // An end in the future, or none, falls back to now.
  if (req.to() > 0 && now >= req.to()) end = req.to();
  int64_t from = req.from();
  if (from <= 0) {
    int64_t first = TARVO_TRY(st.FirstEvent(ctx));
    from = first == 0 || first > end ? end - kThirtyDays : first;
  }
  // Keeps the window at least one millisecond long.
  if (from >= end) from = end - 1;
  auto days = dayStarts(from, end, zone);
  if (days.size() > kMaxDays) {
    days.erase(days.begin(), days.end() - kMaxDays);
    // Must come before the reads below, so that events and jobs are fetched for the shortened
    // window.
    from = days.front();
  }
  auto before = TARVO_TRY(st.StatEventsBefore(ctx, from));
  auto jobs = TARVO_TRY(st.StatJobs(ctx, from, end));
  std::map<std::string, std::vector<store::StatEvent>, std::less<>> beforeOf;
  for (auto& e : before) beforeOf[e.PrinterID].push_back(std::move(e));
  std::map<std::string, std::vector<store::StatJob>, std::less<>> jobsOf;
  for (auto& j : jobs) jobsOf[j.PrinterID].push_back(std::move(j));
  // Static, because the lambdas below return references to them.
  static const std::vector<store::StatEvent> kNoEvents;
  static const std::vector<store::StatJob> kNoJobs;
  auto eventsBefore = [&](std::string_view id) -> const std::vector<store::StatEvent>& {
    auto it = beforeOf.find(id);
    return it == beforeOf.end() ? kNoEvents : it->second;
  };
  auto jobsOfPrinter = [&](std::string_view id) -> const std::vector<store::StatJob>& {
    auto it = jobsOf.find(id);
    return it == jobsOf.end() ? kNoJobs : it->second;
  };
  std::set<std::string, std::less<>> wanted;
  for (const auto& p : printers) wanted.insert(p.id());

  // The window's events come printer by printer: each printer is tallied as they
  // pass and finished when the next one begins, so that none is held.
  std::map<std::string, v1::PrinterStats, std::less<>> done;
  std::string current;
  bool started = false;
  std::optional<Tally> tally;
  auto close = [&] {
    // emplace keeps the first entry for an id, so a printer's events must come in one run.
    if (tally) done.emplace(current, tally->finish(jobsOfPrinter(current)));
    tally.reset();
  };
  TARVO_TRY(st.EachStatEventBetween(ctx, from, end, [&](const store::StatEventView& e) {
    // started marks the first event, which an empty current alone couldn't tell from an event with
    // an empty printer id.
    if (!started || e.PrinterID != current) {
      started = true;
      close();
      current.assign(e.PrinterID);
      // Events of printers not in the list pass without a tally.
      if (wanted.contains(current)) tally.emplace(eventsBefore(current), from, end, days, zone);
    }
    if (tally) tally->add(e);
    return base::ok();
  }));
  // The last printer has no next one to close it.
  close();

  v1::GetStatsResponse out;
  out.set_from(from);
  out.set_to(end);
  for (auto d : days) out.add_day_starts(d);
  for (const auto& p : printers) {
    auto it = done.find(p.id());
    // A printer without events in the window still gets its figures: one that went offline before
    // it shows offline time throughout.
    v1::PrinterStats ps = it != done.end() ? it->second
                                           : Tally(eventsBefore(p.id()), from, end, days, zone).finish(jobsOfPrinter(p.id()));
    ps.set_printer_id(p.id());
    ps.set_printer_name(p.name());
    ps.set_model(p.model());
    *out.add_printers() = std::move(ps);
  }
  return out;
}

}  // namespace tarvo::server::stats

namespace tarvo::server {

base::Result<connect::Response<v1::GetStatsResponse>> statsService::GetStats(
    const base::Context& ctx, const connect::Request<v1::GetStatsRequest>& req) {
  auto r = stats::compute(s->st(), ctx, req.msg, s->st().Now(), s->printerList());
  if (!r) return base::fail(connectErr(r.error()));
  return connect::Response<v1::GetStatsResponse>(std::move(*r));
}

}  // namespace tarvo::server
