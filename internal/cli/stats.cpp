// tarvo stats: where each printer's time went over the last days, how its prints
// ended and took, plate and queue waits, filament, Wi-Fi signal and its errors. The
// server computes the figures; this file asks for the span and prints them.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <system_error>

#include "internal/cli/shell.h"
#include "tarvo/v1/stats.pb.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/stats.stats_service.connect.h"

namespace tarvo::cli {

using tarvov1connect::StatsServiceClient;

namespace {

constexpr int kDays = 30;
// Far beyond any history kept, and still a day count mktime takes.
constexpr int64_t kMostDays = 1'000'000;
constexpr std::string_view kZoneFiles = "/usr/share/zoneinfo";

// A zone database name: letters, digits and "_+-" in parts joined by "/".
bool zoneName(std::string_view s) {
  if (s.empty() || s.front() == '/' || s.back() == '/' || s.find("..") != std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '+' || ch == '-' || ch == '/';
  });
}

// "45%" of part in whole, to the nearest percent.
std::string share(int64_t part, int64_t whole) {
  return fmt::format("{:.0f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

}  // namespace

int64_t daysBefore(int64_t nowMs, int days) {
  std::time_t t = static_cast<std::time_t>(nowMs / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday -= days;
  // Let the zone say whether summer time holds on that day.
  tm.tm_isdst = -1;
  const std::time_t from = std::mktime(&tm);
  return static_cast<int64_t>(from) * 1000 + nowMs % 1000;
}

std::string localZone() {
  // TZ names the zone when it holds a zone's name (":Europe/Helsinki" too); unset, the
  // link /etc/localtime names the zone file it points at. Otherwise only the
  // abbreviation is known, which the server may not take ("EEST" is no zone).
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view v(tz);
    if (v.front() == ':') v.remove_prefix(1);
    std::error_code ec;
    if (zoneName(v) && std::filesystem::is_regular_file(std::filesystem::path(kZoneFiles) / v, ec)) {
      return std::string(v);
    }
  } else if (!tz) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
    const auto at = target.find("zoneinfo/");
    if (!ec && at != std::string::npos && zoneName(target.substr(at + 9))) return target.substr(at + 9);
    // A copied zone file: Debian keeps its name beside it.
    std::ifstream named("/etc/timezone");
    std::string name;
    if (std::getline(named, name) && zoneName(name)) return name;
  }
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // A TZ the C library cannot read leaves the clock on UTC, with no abbreviation.
  return tm.tm_zone && *tm.tm_zone ? tm.tm_zone : "UTC";
}

int64_t median(std::span<const int64_t> values) {
  if (values.empty()) return 0;
  std::vector<int64_t> v(values.begin(), values.end());
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

v1::PrinterStats sumStats(const google::protobuf::RepeatedPtrField<v1::PrinterStats>& all) {
  v1::PrinterStats sum;
  auto* t = sum.mutable_time();
  for (const auto& ps : all) {
    const auto& pt = ps.time();
    t->set_offline_ms(t->offline_ms() + pt.offline_ms());
    t->set_printing_ms(t->printing_ms() + pt.printing_ms());
    t->set_paused_ms(t->paused_ms() + pt.paused_ms());
    t->set_waiting_ms(t->waiting_ms() + pt.waiting_ms());
    t->set_ready_ms(t->ready_ms() + pt.ready_ms());
    t->set_unrecorded_ms(t->unrecorded_ms() + pt.unrecorded_ms());
    sum.set_finished(sum.finished() + ps.finished());
    sum.set_failed(sum.failed() + ps.failed());
    sum.set_canceled(sum.canceled() + ps.canceled());
    sum.mutable_finished_seconds()->Add(ps.finished_seconds().begin(), ps.finished_seconds().end());
    sum.mutable_plate_waits_ms()->Add(ps.plate_waits_ms().begin(), ps.plate_waits_ms().end());
    sum.mutable_queue_waits_ms()->Add(ps.queue_waits_ms().begin(), ps.queue_waits_ms().end());
    for (const auto& f : ps.filament()) *sum.add_filament() = f;
    sum.set_signal_dbm_sum(sum.signal_dbm_sum() + ps.signal_dbm_sum());
    sum.set_signal_readings(sum.signal_readings() + ps.signal_readings());
  }
  return sum;
}

void printStats(const Client& c, std::string_view title, const v1::PrinterStats& ps) {
  c.line(title);
  const auto& t = ps.time();
  const int64_t recorded = t.offline_ms() + t.printing_ms() + t.paused_ms() + t.waiting_ms() + t.ready_ms();
  if (recorded == 0) {
    c.line("  nothing recorded in this time");
    return;
  }
  c.p("  time      printing {} ({} busy), paused {}, waiting on its plate {}, ready {}, offline {} ({})",
      hoursMinutes(t.printing_ms()), share(t.printing_ms(), recorded), hoursMinutes(t.paused_ms()),
      hoursMinutes(t.waiting_ms()), hoursMinutes(t.ready_ms()), hoursMinutes(t.offline_ms()),
      share(t.offline_ms(), recorded));

  const int64_t prints = int64_t{ps.finished()} + ps.failed() + ps.canceled();
  if (prints == 0) {
    c.line("  prints    none");
  } else {
    std::string line = fmt::format("  prints    {} finished, {} failed, {} canceled ({} finished)", ps.finished(),
                                   ps.failed(), ps.canceled(), share(ps.finished(), prints));
    const auto& secs = ps.finished_seconds();
    if (!secs.empty()) {
      const int64_t sum = std::accumulate(secs.begin(), secs.end(), int64_t{0});
      const int64_t most = *std::max_element(secs.begin(), secs.end());
      line += fmt::format("; a finished one takes {} on average, {} at most",
                          hoursMinutes(sum * 1000 / secs.size()), hoursMinutes(most * 1000));
    }
    c.line(line);
  }

  const auto& plates = ps.plate_waits_ms();
  if (const int64_t m = median({plates.data(), static_cast<size_t>(plates.size())}); m > 0) {
    c.p("  plates    wait {} to be cleared (median of {})", hoursMinutes(m), plates.size());
  }
  const auto& queue = ps.queue_waits_ms();
  if (!queue.empty()) {
    const int64_t sum = std::accumulate(queue.begin(), queue.end(), int64_t{0});
    c.p("  queue     a print waits {} to start on average", hoursMinutes(sum / queue.size()));
  }
  double grams = 0;
  for (const auto& f : ps.filament()) grams += f.grams();
  if (grams > 0) c.p("  filament  {:.0f} g", grams);
  if (ps.signal_readings() > 0) c.p("  signal    {} dBm on average", ps.signal_dbm_sum() / ps.signal_readings());
  for (int i = 0; i < std::min(3, ps.errors_size()); ++i) {
    c.p("  error     {} x {}", ps.errors(i).count(), ps.errors(i).text());
  }
}

void printStatsAnswer(const Client& c, int64_t days, const v1::GetStatsResponse& res) {
  c.p("The last {} days.", days);
  for (const auto& ps : res.printers()) {
    c.line("");
    printStats(c, ps.printer_name(), ps);
  }
  if (res.printers_size() >= 2) {
    c.line("");
    printStats(c, "All printers", sumStats(res.printers()));
  }
}

base::Status statsCmd(Client& c, const base::Context& ctx, const Args& a) {
  const int64_t days = a.has("days") ? TARVO_TRY(a.count("days", 1, kMostDays)) : kDays;
  std::string printerID;
  if (const auto name = a.last("printer"); !name.empty()) printerID = TARVO_TRY(findPrinter(c, ctx, name)).id();

  v1::GetStatsRequest req;
  // The last days as the server counts them: its clock may not be this computer's.
  const int64_t now = c.serverNow(ctx);
  req.set_to(now);
  req.set_from(daysBefore(now, static_cast<int>(days)));
  req.set_zone(localZone());
  auto res = TARVO_TRY(call(ctx, c.statsSvc, &StatsServiceClient::GetStats, std::move(req)));
  if (!printerID.empty()) {
    auto* all = res.mutable_printers();
    all->erase(std::remove_if(all->begin(), all->end(),
                              [&](const v1::PrinterStats& ps) { return ps.printer_id() != printerID; }),
               all->end());
  }
  return c.show(res, [&] { printStatsAnswer(c, days, res); });
}

}  // namespace tarvo::cli
