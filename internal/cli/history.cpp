// Past prints: the history list, one print in full, and what a uid cut into a copy
// names. All three only read.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::cli {

using tarvov1connect::HistoryServiceClient;

namespace {

// How many prints are asked for when --limit is not given.
constexpr int kHistoryLimit = 30;

// Takes the prefix off the enum's name and gives the rest in lower case: JOB_STATE_SUCCEEDED reads
// "succeeded".
std::string stateWord(v1::JobState s) { return word(s, "JOB_STATE_"); }

// Anything but normal and tree reads "no supports", so supports turned off and supports never
// specified look the same.
std::string supportsName(v1::Supports s) {
  if (s == v1::SUPPORTS_NORMAL) return "normal supports";
  if (s == v1::SUPPORTS_TREE) return "tree supports";
  return "no supports";
}

}  // namespace

// Prints one row for each print, in the order of the answer. An empty answer prints nothing, not
// even a heading.
void printHistory(const Client& c, const v1::ListJobsResponse& res, const std::map<std::string, std::string>& names) {
  for (const auto& j : res.jobs()) {
    auto it = names.find(j.printer_id());
    const std::string printer = it == names.end() ? "" : it->second;
    // The two blanks in front belong to the plate's words, so a row without a build plate does not
    // end in blanks.
    const std::string plate = j.has_build_plate() ? "  on " + buildPlateWords(j.build_plate()) : "";
    c.p("{}  {} {} {} {}{}", shortId(j.id()), pad(stateWord(j.state()), 10), pad(printer, 8), cell(j.name(), 44),
        c.ago(j.started_at()), plate);
  }
}

// Prints one print in full; a line whose value is absent is left out. The picture callback runs at
// most once, and only when the plate mark names a frame, so a caller may put a download in it. It
// returns the path of the picture, or an empty string when there is none to show.
void printJob(const Client& c, const v1::GetJobResponse& res, const std::function<std::string()>& picture) {
  const auto& j = res.job();
  c.p("{}  ({})  {}, attempt {}", j.name(), j.id(), stateWord(j.state()), j.attempt());
  c.p("  printer   {}", j.printer_id());
  c.p("  started   {}, ended {}", c.ago(j.started_at()), c.ago(j.ended_at()));
  if (!j.failure().empty()) c.p("  failure   {}", j.failure());
  if (j.has_build_plate()) c.p("  build plate  {}", buildPlateWords(j.build_plate()));
  if (res.has_slice() && res.slice().has_settings()) {
    const auto& s = res.slice().settings();
    c.p("  settings  {}, {}, {}", s.process(), s.filament(), supportsName(s.supports()));
  }
  for (const auto& src : res.sources()) {
    c.p("  part      {}, revision {}", src.entry().name(), src.revision().number());
  }
  if (res.has_slice()) {
    // A uid is cut only where the worker stored its engraved copy.
    std::vector<std::string> cut, uncut;
    for (const auto& in : res.slice().instances()) {
      if (!in.uid().empty()) (in.engraved_sha256().empty() ? uncut : cut).push_back(base::toUpper(in.uid()));
    }
    // Sorted after the change to upper case, so the case a uid was stored in does not affect its
    // place: q7z2-b, k3x9q2 and M4P8 come out as K3X9Q2 M4P8 Q7Z2-B.
    std::sort(cut.begin(), cut.end());
    std::sort(uncut.begin(), uncut.end());
    if (!cut.empty()) c.p("  uids      {}", fmt::join(cut, " "));
    if (!uncut.empty()) c.p("  not cut   {}", fmt::join(uncut, " "));
    if (!res.slice().warning().empty()) c.p("  warning   {}", res.slice().warning());
  }
  if (j.has_plate_mark()) {
    const auto& m = j.plate_mark();
    // As wide as "  plate     ", so the note and the picture's path line up under the words of the
    // mark.
    const std::string more(12, ' ');
    c.p("  plate     said clear by {}", markWord(c, m));
    if (!m.note().empty()) c.p("{}{}", more, m.note());
    if (!m.frame_sha256().empty()) {
      // The picture is a help, not the answer: a failed fetch leaves its line out.
      if (std::string path = picture(); !path.empty()) c.p("{}the camera then: {}", more, path);
    }
  }
  if (!j.note().empty()) c.p("  note      {}", j.note());
}

// Copies are numbered from 0 in the answer and from 1 in the text: copy 2 reads "copy 3".
void printUid(const Client& c, const v1::LookupUidResponse& res) {
  const auto& in = res.instance();
  c.p("{} is copy {} of {}, revision {}", base::toUpper(in.uid()), in.copy() + 1, res.entry().name(),
      res.revision().number());
  for (const auto& o : res.slice().objects()) {
    if (o.uid() != in.uid() || (o.part_version().empty() && o.part_codes().empty())) continue;
    // The trim drops the blank that joins the two when one of them is empty: no version and the
    // codes HX-9 give "HX-9".
    c.p("  it was {}", base::trim(o.part_version() + " " + o.part_codes()));
  }
  for (const auto& j : res.jobs()) {
    c.p("  printed {}: {} ({})", c.ago(j.started_at()), stateWord(j.state()), shortId(j.id()));
  }
}

base::Status historyCmd(Client& c, const base::Context& ctx, const Args& a) {
  // The default limit goes in first, so a --limit that passes its bounds replaces it. All the
  // filters travel in this one request.
  v1::ListJobsRequest req;
  req.set_limit(kHistoryLimit);
  req.set_text(a.last("text"));
  // The server gives at most 500 a page.
  if (a.has("limit")) req.set_limit(static_cast<int32_t>(TARVO_TRY(a.count("limit", 1, 500))));
  // The words for a printer and a part are turned into ids before the history is asked for; a word
  // that cannot be resolved ends the command there.
  if (auto name = a.last("printer"); !name.empty()) {
    req.set_printer_id(TARVO_TRY(findPrinter(c, ctx, name)).id());
  }
  if (auto part = a.last("part"); !part.empty()) req.set_entry_id(TARVO_TRY(findPart(c, ctx, part)).id());
  auto res = TARVO_TRY(call(ctx, c.historySvc, &HistoryServiceClient::ListJobs, std::move(req)));
  return c.show(res, [&] { printHistory(c, res, printerNames(c, ctx)); });
}

// Works in two steps: findJob turns the typed word into one print, then GetJob fetches the whole
// record by that print's id.
base::Status jobCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "print"));
  auto found = TARVO_TRY(findJob(c, ctx, word));
  v1::GetJobRequest req;
  req.set_id(found.id());
  auto res = TARVO_TRY(call(ctx, c.historySvc, &HistoryServiceClient::GetJob, std::move(req)));
  return c.show(res, [&] {
    printJob(c, res, [&]() -> std::string {
      auto path = picturePath("plate-" + shortId(res.job().id()) + ".jpg");
      // An empty string covers both failures, no path to write to and no picture fetched. printJob
      // then leaves the line out and the command goes on.
      if (!path || !fetch(c, ctx, res.job().plate_mark().frame_sha256(), *path)) return "";
      return path->string();
    });
  });
}

base::Status uidCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "uid"));
  v1::LookupUidRequest req;
  req.set_uid(base::toLower(word));
  // Kept as a result, not unwrapped with TARVO_TRY, because the error's code is looked at below
  // before it is passed on.
  auto res = call(ctx, c.historySvc, &HistoryServiceClient::LookupUid, std::move(req));
  // Only a NotFound code gets the sentence about checking the letters. Other errors, and those
  // without a code, are returned as they came.
  if (!res && res.error().hasCode() && res.error().code() == base::Code::NotFound) {
    return base::failf(
        "no copy tarvo printed has the uid {}: check the letters cut into the part (tarvo job JOB lists a print's "
        "uids)",
        base::toUpper(base::trim(word)));
  }
  if (!res) return base::fail(std::move(res.error()));
  return c.show(*res, [&] { printUid(c, *res); });
}

}  // namespace tarvo::cli
