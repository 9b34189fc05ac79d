// The print queue's rules: where a bed may print (targets), what a slice asks
// for and which trays feed it (wants), and whether a printer can take a Ready
// job now (verdicts) with the words that say why a job waits. Dispatch, the
// queue listing and the forecast all judge with these.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/filament/filament.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/printers/printers.h"
#include "internal/server/slices/slices.h"
#include "tarvo/v1/forecast.pb.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

class Server;
struct Dispatch;

namespace queue {

// ---- targets (queue.cpp)

// Listed ids sorted and unique (clearing model and any); any clears the model.
v1::Target cleanTarget(const v1::Target* t);

// ---- wants and trays (wants.cpp)

// One filament a slice asks for.
struct Want {
  std::string material, color, code, preset;
  int32_t nozzle = 0;
  bool unused = false;
};

// One tray per want, in order; none for an unused want.
using TrayChoice = std::vector<std::optional<v1::Tray>>;

// The want that found no tray on a printer.
struct NoTray {
  Want want;
  std::string printer;
  int ams = 0;  // the number of used wants of a several-colour print, else 0
  std::string text() const;
};

// A tray choice, or why there is none: a missing filament or another reason.
struct Picked {
  TrayChoice trays;
  std::optional<NoTray> missing;
  std::string error;
  bool ok() const { return !missing && error.empty(); }
};

using trays::RGB;
using trays::rgb;
bool sameColor(std::string_view a, std::string_view b);

// A slice's wants with their colours parsed: made once per slice for a listing or a
// pass, so that judging it on every printer parses no colour text.
struct Asked {
  std::vector<Want> wants;
  std::vector<std::optional<RGB>> colors;  // by want
  explicit Asked(std::vector<Want> w);
};

// A printer as the verdicts read it, with its trays' colours parsed: made once per
// printer for a listing or a pass. It lives no longer than the printer it points to.
struct Loaded {
  const v1::Printer& p;
  std::vector<std::optional<RGB>> colors;  // by tray, in the printer's order
  explicit Loaded(const v1::Printer& printer);
};

std::string presetBase(std::string_view preset);
std::vector<Want> printWants(const v1::Bed* bed, const v1::Slice& slice);
Picked pickTrays(const std::vector<Want>& wants, const v1::Printer& p);
Picked pickTrays(const Asked& asked, const Loaded& p);
std::string mismatch(const std::vector<Want>& wants, const TrayChoice& trays);
std::string unconfirmed(const TrayChoice& trays, int64_t nowMs);

using server::trayWords;
bool trayHolds(const v1::Tray& t, std::string_view color, std::string_view code);
using server::trayColorWords;
using server::holdsWords;
std::string ageWords(int64_t ms);

// The name a print shows on the printer: the cleaned title and 6 characters of
// the job id.
std::string printName(std::string_view title, std::string_view jobID);

// The ams_mapping of a start: use_ams and one index per want (-1 for none).
std::pair<bool, std::vector<int32_t>> amsMapping(const TrayChoice& trays);
// The printer's bed type word for its build plate, "auto" when none fits.
std::string bedTypeOf(const v1::Printer& p);
// The words of a build plate on a printer ("no build plate" when none).
std::string plateWords(const v1::Printer& p);

// ---- verdicts (verdicts.cpp)

// One model's slice of a bed printed on several models.
struct VariantSlice {
  std::string model;
  std::string leftOut;  // why the model was left out; then there is no slice
  std::optional<v1::Slice> slice;
};

// What a bed prints from, built once per bed per pass.
struct PrintFrom {
  std::optional<v1::Bed> bed;
  bool perModel = false;
  std::optional<v1::Slice> slice;  // a one-slice bed's slice; a spread bed's own refusal
  std::vector<VariantSlice> variants;
};

struct Lack {
  std::string what;
  bool ams = false;
  bool operator==(const Lack&) const = default;
};

// What a printer would print the job from.
struct Fed {
  // Points into the PrintFrom judged, or at own for a slice of the printer's
  // own: a Fed lives no longer than its PrintFrom, so a verdict per job and
  // printer copies no slice.
  const v1::Slice* slice = nullptr;
  std::shared_ptr<const v1::Slice> own;
  // The slice's wants, shared by every printer the bed is judged on.
  std::shared_ptr<const Asked> asked;
  const std::vector<Want>& wants() const;
  TrayChoice trays;
  std::string lasting;
  std::optional<Lack> lacks;
  std::string slicing;
  std::string unsaid;
};

struct Verdict {
  v1::Printer printer;
  Fed fed;
  bool absent = false;
  bool codes = false;
  std::string passing;
  bool ready() const { return fed.lasting.empty() && passing.empty(); }
};

// Why a Ready job waits.
struct Wait {
  std::string why;
  std::vector<std::string> codes;
  bool operator==(const Wait&) const = default;
};

using ForPrinter = server::ForPrinter;

// What a verdict reads of the server beyond the printer record: every field is
// read on its own under the server lock by Server-backed views.
struct Looks {
  std::function<bool(std::string_view agent)> draining;
  std::function<int64_t(std::string_view printerID)> cooldownEnd;  // 0 when none
  std::function<std::optional<std::string>(std::string_view code)> colorWords;  // filament and colour name
  int64_t now = 0;
  // Dispatch only: the slice for the printer's plate changer and build plate,
  // which may make one (the listing and the forecast leave it empty).
  std::function<ForPrinter(const v1::Bed& bed, const v1::Slice& slice, const v1::Printer& p)> sliceFor;
};

// What each bed prints from, read from the store once per bed for as long as this
// lives (one pass, one request): an empty id or a bed that is gone prints from
// nothing.
class BedPrints {
 public:
  BedPrints(Dispatch& d, const base::Context& ctx) : d_(d), ctx_(ctx) {}
  const PrintFrom& of(const std::string& bedID);
  // Reads the beds of ids not read yet in one listing, not one read each; a bed
  // it misses (deleted meanwhile, spread over models, or a failed listing) is read
  // whole on its own by of(). A bed it reads has what the verdicts read, not its
  // items whole: for a listing, which asks for no printer's own slice (sliceFor).
  void readAll(const std::vector<std::string>& bedIDs);

 private:
  Dispatch& d_;
  const base::Context& ctx_;
  std::map<std::string, PrintFrom, std::less<>> read_;
};
// A PrintFrom with what its slices ask for, made as the verdicts first need it: one
// per bed for a listing or a pass, living no longer than the PrintFrom, which stays
// unchanged meanwhile.
class Asks {
 public:
  explicit Asks(const PrintFrom& pf) : pf_(pf) {}
  const PrintFrom& from() const { return pf_; }
  // The wants of one of the PrintFrom's own slices.
  std::shared_ptr<const Asked> of(const v1::Slice& slice) const;

 private:
  const PrintFrom& pf_;
  mutable std::vector<std::pair<const v1::Slice*, std::shared_ptr<const Asked>>> asked_;
};

// The bed's readiness: empty when it can print now.
std::string bedReady(const PrintFrom& pf);
// What the printer would print a job of the bed from, or none when the printer
// is no candidate.
std::optional<Fed> feedingOf(const Looks& l, const PrintFrom& pf, const v1::Target& target, const v1::Printer& p);

std::string absentText(const Looks& l, const v1::Printer& p);
// The control text and whether it comes from the printer's error codes.
std::pair<std::string, bool> controlText(const v1::Printer& p);
std::string stays(const Looks& l, const v1::Printer& p);
std::string waitOn(const Looks& l, const v1::Printer& p, const std::set<std::string, std::less<>>& busy);

// What a printer's verdict on a job of the bed says for as long as neither
// changes, or none when the printer is no candidate: the verdict without its
// passing reasons and without a copy of the printer. verdictOn builds on it, so
// a listing that asks only this agrees with dispatch on every lasting reason.
struct Standing {
  Fed fed;  // fed.lasting empty: the printer takes the job once what passes has passed
  bool absent = false;
  bool codes = false;
};
std::optional<Standing> standingOn(const Looks& l, const PrintFrom& pf, const v1::Target& target,
                                   const v1::Printer& p);
std::optional<Standing> standingOn(const Looks& l, const Asks& pf, const v1::Target& target, const Loaded& p);

// The verdict of one printer on a job of the bed, or none when the printer is
// no candidate.
std::optional<Verdict> verdictOn(const Looks& l, const PrintFrom& pf, const v1::Target& target, const v1::Printer& p,
                                 const std::set<std::string, std::less<>>& busy, std::string_view hold);
std::optional<Verdict> verdictOn(const Looks& l, const Asks& pf, const v1::Target& target, const Loaded& p,
                                 const std::set<std::string, std::less<>>& busy, std::string_view hold);

std::string filamentWords(const Looks& l, const Want& w);
std::string namesWords(const std::vector<std::string>& names);
std::string onWords(const Lack& lack, const std::vector<std::string>& names);
std::string anywhereWords(const Lack& lack);
Wait waitFor(const v1::Target& target, int candidates, const std::vector<Verdict>& verdicts);

// ---- the forecast (forecast.cpp)

// One printer's line in the forecast.
struct Lane {
  v1::Printer printer;
  std::string takesNothing;
  std::optional<v1::ForecastRunning> running;
  std::vector<v1::ForecastPrint> prints;
  int64_t free = 0;  // ms when next free; 0: no time can be given
  bool byHand = false;  // the next print needs a person to clear the plate
  bool autoClear = false;
  bool stack = false;
  int32_t plates = 0;
};

struct Fitting {
  Verdict verdict;
  int32_t seconds = 0;
};

// One Ready job as the forecast sees it.
struct Entry {
  v1::Job job;
  std::string title;
  bool slicing = false;
  std::string why;
  int eligible = 0;
  std::vector<Fitting> fits;
};

std::optional<v1::ForecastRunning> runningOn(int64_t now, const v1::Printer& p,
                                             const std::vector<v1::Job>& active,
                                             const std::function<std::string(const v1::Job&)>& nameOf);
Lane newLane(int64_t now, const v1::Printer& p, std::string takesNothing, std::optional<v1::ForecastRunning> running);
v1::ForecastResponse planForecast(int64_t now, std::vector<Lane> lanes, const std::vector<Entry>& entries);

}  // namespace queue
}  // namespace tarvo::server
