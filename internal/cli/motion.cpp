// Moving a printer's axes by hand, broken marks, a printer's event log page by page,
// and how often a running print is looked at.
#include <algorithm>
#include <ctime>

#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.printer_service.connect.h"
#include "tarvo/v1/tarvov1connect/tarvo.settings_service.connect.h"

namespace tarvo::cli {

using tarvov1connect::PrinterServiceClient;
using tarvov1connect::SettingsServiceClient;

namespace {

// The kinds of event the server writes into a printer's log.
constexpr std::string_view kLogKinds[] = {"state",   "online", "offline", "error",   "cleared", "filament",
                                          "control", "firmware", "reading", "command", "codes",   "color",
                                          "plate",   "broken", "mended",  "changer", "buildplate", "timelapse"};

// A kind the log has none of would list nothing, as if the printer had no events.
base::Status checkKinds(const std::vector<std::string>& kinds) {
  for (const auto& k : kinds) {
    if (std::find(std::begin(kLogKinds), std::end(kLogKinds), k) != std::end(kLogKinds)) continue;
    std::vector<std::string_view> all(std::begin(kLogKinds), std::end(kLogKinds) - 1);
    return base::failf("a printer's log has no kind {}: its kinds are {} and {}", base::quote(k), fmt::join(all, ", "),
                       std::end(kLogKinds)[-1]);
  }
  return {};
}

// Exactly n decimal digits at s[at...], as a number; -1 otherwise.
int digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "2026-10-04" and, when withClock, " 15:04" after it, in the local zone.
std::optional<int64_t> localTime(std::string_view s, bool withClock) {
  if (s.size() != (withClock ? 16u : 10u) || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2), h = 0, mi = 0;
  if (withClock) {
    if (s[10] != ' ' || s[13] != ':') return std::nullopt;
    h = digits(s, 11, 2);
    mi = digits(s, 14, 2);
  }
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  // mktime moves a day past the month's end into the next month: that is no date.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != d || tm.tm_mon != mo - 1) return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

v1::Axis axisOf(std::string_view w) {
  std::string u = base::toUpper(w);
  if (u == "X") return v1::AXIS_X;
  if (u == "Y") return v1::AXIS_Y;
  if (u == "Z") return v1::AXIS_Z;
  if (u == "E") return v1::AXIS_E;
  return v1::AXIS_UNSPECIFIED;
}

std::string interval(const v1::VisionSettings* v) {
  return base::duration(std::chrono::seconds(v ? v->check_every_seconds() : 0));
}

}  // namespace

base::Result<int64_t> parseWhen(std::string_view text) {
  if (auto t = base::parseRfc3339(text)) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
  }
  if (auto t = localTime(text, true)) return *t;
  if (auto t = localTime(text, false)) return *t;
  return base::failf("{} is not a time (2026-10-04 15:04, or RFC 3339)", base::quote(text));
}

std::string localRfc3339(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ms % 1000 != 0) s += fmt::format(".{:03}", ms % 1000);
  long off = tm.tm_gmtoff / 60;
  if (off == 0) return s + "Z";
  return s + fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
}

base::Status homeCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "printer"));
  auto p = TARVO_TRY(findPrinter(c, ctx, word));
  v1::HomeRequest req;
  req.set_printer_id(p.id());
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::Home, std::move(req)));
  return c.show(res, [&] { c.p("Homed {}.", p.name()); });
}

base::Status jogCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "printer"));
  auto axisWord = TARVO_TRY(a.arg(1, "axis (X, Y, Z or E)"));
  v1::Axis axis = axisOf(axisWord);
  if (axis == v1::AXIS_UNSPECIFIED) return base::failf("there is no axis {}: X, Y, Z or E", base::quote(axisWord));
  auto mmWord = TARVO_TRY(a.arg(2, "distance in mm (negative goes the other way)"));
  auto mm = decimal(mmWord);
  if (!mm) return base::failf("{} is not a distance in mm", base::quote(mmWord));
  auto p = TARVO_TRY(findPrinter(c, ctx, word));
  v1::JogRequest req;
  req.set_printer_id(p.id());
  req.set_axis(axis);
  req.set_millimeters(*mm);
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::Jog, std::move(req)));
  return c.show(res, [&] {
    std::string dist = base::gfmt(*mm);
    if (!dist.starts_with('-')) dist = "+" + dist;
    c.p("Moved {}: {} {} mm.", p.name(), base::toUpper(axisWord), dist);
  });
}

base::Status brokenCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "printer"));
  auto p = TARVO_TRY(findPrinter(c, ctx, word));
  const bool broken = a.command == "broken";
  v1::SetBrokenRequest req;
  req.set_printer_id(p.id());
  req.set_broken(broken);
  req.set_note(a.last("note"));
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::SetBroken, std::move(req)));
  return c.show(res, [&] {
    if (broken) {
      c.p("{} is marked broken: the queue leaves it alone.", p.name());
    } else {
      c.p("{} is marked mended.", p.name());
    }
  });
}

base::Status logCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "printer"));
  TARVO_TRY(checkKinds(a.all("kind")));
  // The server gives at most 1000 a page.
  const int64_t limit = a.has("limit") ? TARVO_TRY(a.count("limit", 1, 1000)) : 0;
  // Given empty, it is no time: the first page would be shown as if it were one.
  const int64_t before = a.has("before") ? TARVO_TRY(parseWhen(a.last("before"))) : 0;
  auto p = TARVO_TRY(findPrinter(c, ctx, word));
  v1::ListPrinterEventsRequest req;
  req.set_printer_id(p.id());
  req.set_limit(static_cast<int32_t>(limit));
  if (a.has("before")) req.set_before(before);
  for (const auto& k : a.all("kind")) req.add_kinds(k);
  if (c.json) {
    auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::ListPrinterEvents, req));
    return c.show(res, [] {});
  }
  // --before is a time, and events share milliseconds: a page that ended inside one
  // would leave the rest of it out of the next page. So one event more than the page
  // is asked for, to see whether the page's last millisecond goes on past it.
  const int asked = req.limit() <= 0 ? 100 : std::min(req.limit(), 1000);
  auto ask = req;
  ask.set_limit(std::min(asked + 1, 1000));
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::ListPrinterEvents, ask));
  std::vector<const v1::PrinterEvent*> page;
  for (const auto& e : res.events()) page.push_back(&e);
  const v1::PrinterEvent* beyond = page.size() > static_cast<size_t>(asked) ? page[asked] : nullptr;
  if (beyond) page.resize(asked);
  int64_t next = 0;  // the time the next page starts below; 0: no next page
  v1::ListPrinterEventsResponse whole;
  if ((beyond || res.more()) && !page.empty()) {
    const int64_t last = page.back()->at();
    size_t cut = page.size();
    while (cut > 0 && page[cut - 1]->at() == last) --cut;
    if (beyond && beyond->at() != last) {
      next = last;
    } else if (cut > 0) {
      // The page stops before its last millisecond, which the next page lists whole.
      page.resize(cut);
      next = last + 1;
    } else {
      // The whole page is one millisecond: every event of it is shown.
      ask.set_limit(1000);
      whole = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::ListPrinterEvents, ask));
      page.clear();
      for (const auto& e : whole.events()) {
        if (e.at() != last) break;
        page.push_back(&e);
      }
      if (static_cast<int>(page.size()) < whole.events_size() || whole.more()) next = last;
    }
  }
  if (page.empty()) {
    c.p("Nothing logged for {} yet.", p.name());
    return {};
  }
  for (const auto* e : page) {
    c.p("{}  {} {}{}", clockTime(e->at(), true), pad(e->kind(), 8), e->text(),
        e->by().empty() ? "" : " (" + e->by() + ")");
  }
  // --before takes everything strictly older than this time.
  if (next != 0) c.p("Older ones: --before {}", base::quote(localRfc3339(next)));
  return {};
}

base::Status lookEveryCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto svc = settingsSvc(c);
  if (!a.words.empty()) {
    auto d = base::parseDuration(a.words[0]);
    if (!d) return base::failf("{} is not a duration such as 30m or 2h", base::quote(a.words[0]));
    // Taken as the shortest wait, it would be said as a setting that was asked for.
    if (*d < std::chrono::nanoseconds(0)) {
      return base::failf("look-every {} is below zero: say how often, such as 30m or 2h", a.words[0]);
    }
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
    v1::SetCheckEveryRequest req;
    req.set_seconds(static_cast<int32_t>(std::clamp<int64_t>(secs, INT32_MIN, INT32_MAX)));
    auto res = TARVO_TRY(call(ctx, svc, &SettingsServiceClient::SetCheckEvery, std::move(req)));
    return c.show(res, [&] {
      c.p("A print is looked at every {} now.", interval(res.has_vision() ? &res.vision() : nullptr));
    });
  }
  auto res = TARVO_TRY(call(ctx, svc, &SettingsServiceClient::GetSettings, v1::GetSettingsRequest{}));
  return c.show(res, [&] {
    c.p("A print is looked at every {}.", interval(res.has_vision() ? &res.vision() : nullptr));
  });
}

}  // namespace tarvo::cli
