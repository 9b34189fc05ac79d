// Where beds stand in the queue ("queued #3", "later", "printing on B-2") and where a
// Ready print goes next, read once per command.
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

using namespace tarvov1connect;

// The first call that reads the queue stores its result in c.stood, and later calls with the same
// client return that pointer without asking the services again.
std::shared_ptr<const Standing> standingOf(Client& c, const base::Context& ctx) {
  if (c.stood) return c.stood;
  auto s = std::make_shared<Standing>();
  const auto names = printerNames(c, ctx);
  // An id with no known name becomes an empty string. printersWords drops it, so the bed still
  // reads "printing", just without that printer.
  auto nameOf = [&](const std::string& id) {
    auto it = names.find(id);
    return it == names.end() ? std::string() : it->second;
  };
  auto queue = call(ctx, c.queueSvc, &QueueServiceClient::ListQueue, v1::ListQueueRequest{});
  // A queue that cannot be read is not kept: the next use asks again.
  if (!queue) return s;
  // Places count only jobs that are neither starting nor later, in the order the queue lists them:
  // starting, A, later, B gives A #1 and B #2.
  int place = 0;
  for (const auto& j : queue->jobs()) {
    if (j.state() == v1::JOB_STATE_STARTING) {
      s->printing[j.bed_id()].push_back(nameOf(j.printer_id()));
    } else if (j.later()) {
      s->later[j.bed_id()] += 1;
    } else {
      s->ready[j.bed_id()].push_back(++place);
    }
  }
  v1::ListJobsRequest running;
  running.add_states(v1::JOB_STATE_PRINTING);
  running.add_states(v1::JOB_STATE_PAUSED);
  if (auto jobs = call(ctx, c.historySvc, &HistoryServiceClient::ListJobs, std::move(running))) {
    for (const auto& j : jobs->jobs()) {
      // Jobs without a bed are skipped, or they would all gather under the empty key.
      if (!j.bed_id().empty()) s->printing[j.bed_id()].push_back(nameOf(j.printer_id()));
    }
  }
  c.stood = s;
  return s;
}

// One bed can have several jobs at once, so the parts add up: "printing on B-2", "queued #1, #3",
// "later x2". The result is empty when the bed is in none of the maps.
std::vector<std::string> Standing::words(const v1::Bed& bed) const {
  std::vector<std::string> out;
  if (auto it = printing.find(bed.id()); it != printing.end() && !it->second.empty()) {
    out.push_back("printing" + printersWords(it->second));
  }
  if (auto it = ready.find(bed.id()); it != ready.end() && !it->second.empty()) {
    std::vector<std::string> places;
    for (int n : it->second) places.push_back(fmt::format("#{}", n));
    out.push_back(fmt::format("queued {}", fmt::join(places, ", ")));
  }
  if (auto it = later.find(bed.id()); it != later.end() && it->second > 0) {
    out.push_back(it->second == 1 ? "later" : fmt::format("later x{}", it->second));
  }
  return out;
}

std::string standingWord(Client& c, const base::Context& ctx, const v1::Bed& bed) {
  // Only these two states need the queue; other states are worded without a service call. If no
  // job is found for the bed, its plain state word is used.
  if (bed.state() == v1::BED_STATE_QUEUED || bed.state() == v1::BED_STATE_PRINTING) {
    auto w = standingOf(c, ctx)->words(bed);
    if (!w.empty()) return fmt::format("{}", fmt::join(w, ", "));
  }
  return word(bed.state(), "BED_STATE_");
}

// Takes the list by value because it erases the empty names from it; the count covers named
// printers only.
std::string printersWords(std::vector<std::string> names) {
  std::erase(names, std::string());
  if (names.empty()) return "";
  if (names.size() == 1) return " on " + names[0];
  return fmt::format(" on {} printers ({})", names.size(), fmt::join(names, ", "));
}

std::string ordinal(int64_t n) {
  const int64_t h = n % 100;
  // The teens are tested on the last two digits before the last digit is looked at: 112 gives
  // "112th", but 122 gives "122nd".
  if (h == 11 || h == 12 || h == 13) return fmt::format("{}th", n);
  switch (n % 10) {
    case 1:
      return fmt::format("{}st", n);
    case 2:
      return fmt::format("{}nd", n);
    case 3:
      return fmt::format("{}rd", n);
    default:
      return fmt::format("{}th", n);
  }
}

std::string orWords(const std::vector<std::string>& words) {
  if (words.empty()) return "";
  if (words.size() == 1) return words[0];
  std::vector<std::string> head(words.begin(), words.end() - 1);
  return fmt::format("{} or {}", fmt::join(head, ", "), words.back());
}

std::string lineWords(const v1::Job& job, const std::function<std::string(const std::string&)>& name) {
  if (job.lines().empty()) return "No printer can take it";
  // Starting from the first line is sound only because the empty case has returned. The least
  // place comes from a line, so at least one name is collected below.
  int32_t least = job.lines(0).place();
  for (const auto& l : job.lines()) least = std::min(least, l.place());
  std::vector<std::string> names;
  for (const auto& l : job.lines()) {
    if (l.place() == least) names.push_back(name(l.printer_id()));
  }
  std::string lead = least <= 1 ? "Next" : ordinal(least);
  // Places 2, 2 and 5 read "2nd on A or B"; four printers tied at 2 read "2nd on 4 printers".
  std::string who = names.size() < 4 ? orWords(names) : fmt::format("{} printers", names.size());
  return lead + " on " + who;
}

}  // namespace tarvo::cli
