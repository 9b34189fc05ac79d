// The simulated printers: their fleet, state on disk, print progress on the demo
// clock, reports, heating and the sliced plate they print.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "internal/bambu/client.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/demo/demo.h"
#include "internal/slicer/sliced.h"

namespace tarvo::demo {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The time from the start of a job to its first layer. progress() takes it off and advance() adds
// it back, and the steps at 2 and 4 minutes in status() and targets() have to fit inside it.
constexpr Duration kPrepare = 5min;

// Index 254 is the external holder. A remaining of -1 means the amount is unknown: such a roll is
// neither used up by end() nor replaced by FreshFilament().
bambu::Tray tray(int index, std::string material, std::string color, std::string name, int remaining,
                 std::string id, int lo, int hi) {
  bambu::Tray t;
  t.index = index;
  t.material = std::move(material);
  t.color = std::move(color);
  t.name = std::move(name);
  t.remaining = remaining;
  t.external = index == 254;
  t.filamentID = std::move(id);
  t.nozzleMin = lo;
  t.nozzleMax = hi;
  return t;
}

// A holder without a roll is still reported, but its empty material keeps reportedTrays() from
// giving it a source.
bambu::Tray emptyHolder() {
  bambu::Tray t;
  t.index = 254;
  t.external = true;
  t.remaining = -1;
  return t;
}

// FNV-1a with 64 bits. It gives a serial the same number on every run, which picks that printer's
// random stream. The bytes are read unsigned, so characters above 127 are not sign-extended.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The cast makes this nanoseconds whatever tick the system clock has.
uint64_t realNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
double minutes(Duration d) { return std::chrono::duration<double, std::ratio<60>>(d).count(); }

// Cuts to whole ticks: one hour scaled by 0.4 is 24 minutes.
Duration scaled(Duration d, double f) {
  return Duration(static_cast<int64_t>(static_cast<double>(d.count()) * f));
}


double round1(double v) { return std::round(v * 10) / 10; }


// The keys have to match those in trayOf(). Source is stored as its number, so reordering that
// enum would change the meaning of saved files. An unset time is written as the first day of year
// 1.
json trayJson(const bambu::Tray& t) {
  return json{{"Index", t.index},
              {"Material", t.material},
              {"Color", t.color},
              {"Name", t.name},
              {"Remaining", t.remaining},
              {"External", t.external},
              {"Present", t.present},
              {"FilamentID", t.filamentID},
              {"NozzleMin", t.nozzleMin},
              {"NozzleMax", t.nozzleMax},
              {"Source", static_cast<int>(t.source)},
              {"ConfirmedAt", t.confirmedAt == Time{} ? std::string("0001-01-01T00:00:00Z") : clockText(t.confirmedAt)}};
}

// A missing key takes its default here, with -1 for an unknown amount. A value of the wrong type
// throws, which decodeState() catches and turns into an error.
bambu::Tray trayOf(const json& j) {
  bambu::Tray t;
  t.index = j.value("Index", 0);
  t.material = j.value("Material", "");
  t.color = j.value("Color", "");
  t.name = j.value("Name", "");
  t.remaining = j.value("Remaining", -1);
  t.external = j.value("External", false);
  t.present = j.value("Present", false);
  t.filamentID = j.value("FilamentID", "");
  t.nozzleMin = j.value("NozzleMin", 0);
  t.nozzleMax = j.value("NozzleMax", 0);
  t.source = static_cast<bambu::TraySource>(j.value("Source", 0));
  // The text for an unset time is turned down by itself, whatever parseTime() makes of it, and so
  // is text that does not parse. confirmedAt then stays unset.
  if (auto at = parseTime(j.value("ConfirmedAt", "")); at && *at > Time{} &&
                                                        j.value("ConfirmedAt", "") != "0001-01-01T00:00:00Z") {
    t.confirmedAt = *at;
  }
  return t;
}

}  // namespace

// ---- Random source -------------------------------------------------------------------

Pcg::Pcg(uint64_t seed, uint64_t seq) {
  // The increment has to be odd for the generator to reach its full period. Different sequence
  // numbers give different streams, even from the same seed.
  inc_ = (seq << 1u) | 1u;
  next();
  state_ += seed;
  next();
}

// A PCG step: the state moves on by a multiplication and an addition, and the result is made from
// the old state, whose top five bits say how far to rotate.
uint32_t Pcg::next() {
  uint64_t old = state_;
  state_ = old * 6364136223846793005ull + inc_;
  uint32_t xorshifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
  uint32_t rot = static_cast<uint32_t>(old >> 59u);
  // The mask turns a left shift by 32 into one by 0 when rot is 0; a shift by the full width would
  // be undefined.
  return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}

// Joins 32 bits of one draw with 21 of another into 53, as many as a double holds exactly. The
// result is at least 0 and always less than 1.
double Pcg::uniform() {
  uint64_t v = (static_cast<uint64_t>(next()) << 21) ^ (next() >> 11);
  return static_cast<double>(v & ((1ull << 53) - 1)) / static_cast<double>(1ull << 53);
}

// Gives 0 to n - 1: a draw of 0.9 with n = 4 is 3.6, cut to 3. For n of 1 or less the answer is 0
// and no random number is used up.
int Pcg::below(int n) { return n <= 1 ? 0 : static_cast<int>(uniform() * n) % n; }

// ---- The fleet ---------------------------------------------------------------------------

const std::vector<Spec>& fleetSpecs() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<Spec> specs = [] {
    auto pla = [](int i, std::string color, int rem) {
      return tray(i, "PLA", std::move(color), "PLA Basic", rem, "GFA00", 190, 240);
    };
    std::vector<Spec> s;
    // The serial also names the printer's state folder, so changing it makes the printer start
    // without its saved state.
    s.push_back({"Birch", "03900DEMO000001", "A1", "192.168.4.21", "01.04.00.00", "stainless_steel", -52,
                 {pla(0, "#8E9089", 82), pla(1, "#FFFFFF", 64), pla(2, "#00AE42", 71), pla(3, "#FF6A13", 38),
                  emptyHolder()}});
    s.push_back({"Cedar", "03900DEMO000002", "A1", "192.168.4.22", "01.04.00.00", "stainless_steel", -58,
                 {pla(0, "#8E9089", 46), pla(1, "#000000", 90),
                  tray(2, "PLA", "#7D6556", "PLA Matte", 55, "GFA01", 190, 230), pla(3, "#0A2989", 77),
                  emptyHolder()}});
    s.push_back({"Maple", "01P00DEMO000003", "P1S", "192.168.4.23", "01.09.01.00", "hardened_steel", -47,
                 {pla(0, "#FFFFFF", 58), pla(1, "#000000", 73), pla(2, "#0A2989", 88), pla(3, "#FF6A13", 61),
                  emptyHolder()}});
    // The only roll is on the external holder with an unknown amount, so this printer never runs
    // low.
    s.push_back({"Alder", "01S00DEMO000004", "P1P", "192.168.4.24", "01.07.00.00", "stainless_steel", -61,
                 {tray(254, "PLA", "#8E9089", "PLA Basic", -1, "GFA00", 190, 240)}});
    s.push_back({"Juniper", "00M00DEMO000005", "X1C", "192.168.4.25", "01.08.02.00", "hardened_steel", -44,
                 {pla(0, "#0A2989", 69), pla(1, "#FF6A13", 84), pla(2, "#8E9089", 52),
                  tray(3, "PETG", "#000000", "PETG HF", 91, "GFG02", 230, 260), emptyHolder()}});
    return s;
  }();
  return specs;
}

// Decides whether status() lets the bed warm the chamber. A model not named here counts as
// enclosed.
bool enclosed(std::string_view model) { return model != "A1" && model != "A1 mini" && model != "P1P"; }

// An unknown model gives an empty string. The transparent comparison lets a string_view be looked
// up without building a string.
std::string modelCodeOf(std::string_view model) {
  static const std::map<std::string, std::string, std::less<>> codes{
      {"A1 mini", "N1"}, {"A1", "N2S"},      {"P1P", "C11"},     {"P1S", "C12"}, {"P2S", "N7"},
      {"X1", "BL-P002"}, {"X1C", "BL-P001"}, {"X1E", "C13"},     {"H2D", "O1D"}};
  auto it = codes.find(model);
  return it == codes.end() ? std::string() : it->second;
}

// ---- State file ----------------------------------------------------------------------------

std::string encodeState(const PrintState& st) {
  // Fields at their default are left out, so the defaults in decodeState() have to be the same
  // ones.
  json j;
  j["gcode"] = st.Gcode;
  if (!st.Subtask.empty()) j["subtask"] = st.Subtask;
  if (!st.File.empty()) j["file"] = st.File;
  j["tray"] = st.Tray;
  if (st.Began != Time{}) j["began"] = clockText(st.Began);
  if (st.PausedAt != Time{}) j["paused_at"] = clockText(st.PausedAt);
  if (st.Paused.count()) j["paused"] = st.Paused.count();
  if (st.FailAt != 0) j["fail_at"] = st.FailAt;
  // Eight hex digits with leading zeros, so 0x0300400C becomes "0300400C"; decodeState() reads the
  // text back in base 16.
  if (st.Fault) j["fault"] = fmt::format("{:08X}", st.Fault);
  if (st.Ended != Time{}) j["ended"] = clockText(st.Ended);
  if (st.Done != 0) j["done"] = st.Done;
  if (st.OnPlate) j["on_plate"] = true;
  j["trays"] = json::array();
  for (const auto& t : st.Trays) j["trays"].push_back(trayJson(t));
  if (!st.Hand.empty()) j["hand"] = st.Hand;
  if (!st.Silent.empty()) j["silent"] = st.Silent;
  return j.dump(2) + "\n";
}

// Returns an error for anything it cannot read, and open() then fails instead of dropping the
// saved state. Wrong types inside the JSON surface as exceptions and are caught at the end.
base::Result<PrintState> decodeState(std::string_view text) {
  TARVO_TRY(base::checkJson(text));
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::fail("not a JSON object");
  try {
    PrintState st;
    st.Gcode = j.value("gcode", "IDLE");
    static const std::set<std::string> words{"IDLE", "PREPARE", "RUNNING", "PAUSE", "FINISH", "FAILED"};
    // The word steers advance(), status() and the visits, which compare it literally, so an
    // unknown one is refused here.
    if (!words.contains(st.Gcode)) return base::failf("unknown print state {}", base::quote(st.Gcode));
    st.Subtask = j.value("subtask", "");
    st.File = j.value("file", "");
    st.Tray = j.value("tray", 255);
    // A missing key is an unset time, as encodeState() leaves those out.
    auto time = [&](const char* key) -> base::Result<Time> {
      if (!j.contains(key)) return Time{};
      return parseTime(j[key].get<std::string>());
    };
    st.Began = TARVO_TRY(time("began"));
    st.PausedAt = TARVO_TRY(time("paused_at"));
    st.Ended = TARVO_TRY(time("ended"));
    st.Paused = Duration(j.value("paused", int64_t{0}));
    st.FailAt = j.value("fail_at", 0.0);
    if (j.contains("fault")) {
      const auto& f = j["fault"];
      // The fault may be hex text, as encodeState() writes it, or a plain number.
      if (f.is_string()) {
        st.Fault = static_cast<uint32_t>(TARVO_TRY(base::parseUint(f.get<std::string>(), 16)));
      } else {
        st.Fault = f.get<uint32_t>();
      }
    }
    st.Done = j.value("done", 0.0);
    st.OnPlate = j.value("on_plate", false);
    if (j.contains("trays")) {
      if (!j["trays"].is_array() || j["trays"].size() > 64) return base::fail("trays: not a list of trays");
      for (const auto& t : j["trays"]) st.Trays.push_back(trayOf(t));
    }
    if (j.contains("hand")) st.Hand = j["hand"].get<std::vector<int>>();
    if (j.contains("silent")) st.Silent = j["silent"].get<std::vector<int>>();
    return st;
  } catch (const json::exception& e) {
    return base::fail(std::string(e.what()));
  }
}

// ---- Plates ----------------------------------------------------------------------------------

int Plate::layers() const {
  // Without layer heights the count is estimated at 0.2 per layer: a top of 10.1 gives 50. It is
  // at least 1, even for a flat plate.
  if (!layerZ.empty()) return static_cast<int>(layerZ.size());
  return std::max(1, static_cast<int>(top / 0.2));
}

// Reads slice data and shapes from the same bytes and fails if either is unreadable or the plate
// is empty. The colour comes from the tray, else from the first one in the slice, else it is grey.
base::Result<Plate> readPlate(std::string_view bytes, std::string_view trayColor) {
  auto info = slicer::ReadSliced(bytes);
  if (!info) return base::fail(base::wrap(info.error(), "not a sliced plate"));
  auto parts = mesh::Load3MF(bytes);
  if (!parts) return base::fail(base::wrap(parts.error(), "not a sliced plate"));
  if (parts->empty()) return base::fail("not a sliced plate: nothing on the build plate");
  Plate p;
  p.parts = std::move(*parts);
  p.layerZ = slicer::LayerHeights(bytes);
  p.frees = slicer::FreesPlate(bytes);
  p.color = mesh::ParseColor(trayColor);
  if (p.color == mesh::Color{}) {
    // The slice lists its colours separated by semicolons: "#FF6A13;#FFFFFF" gives "#FF6A13", and
    // a single colour is taken whole.
    std::string first = info->Color.substr(0, info->Color.find(';'));
    p.color = mesh::ParseColor(first);
  }
  if (p.color == mesh::Color{}) p.color = mesh::ParseColor("#8E9089");
  p.color.A = 255;
  // A slice without a print time counts as one hour. The estimate is thus never zero, which
  // progress() needs because it divides by it.
  p.estimate = info->Seconds > 0 ? Duration(std::chrono::seconds(info->Seconds)) : Duration(1h);
  p.grams = info->Grams;
  p.model = info->PrinterModelID;
  for (const auto& m : p.parts) {
    auto [lo, hi] = m.Bounds();
    // Bounds that are not finite are passed over, as they would spoil the height of the whole
    // plate.
    if (std::isfinite(hi.Z)) p.top = std::max(p.top, hi.Z);
  }
  return p;
}

// ---- The printer ------------------------------------------------------------------------------

Printer::Printer(Spec spec, double failRate, const Clock& clock, fs::path dir, const base::Logger& log,
                 base::Executor* ex)
    : spec_(std::move(spec)), clock_(clock), dir_(std::move(dir)), log_(log), failRate_(failRate),
      rng_(realNanos(), fnv1a(spec_.Serial)),
      ownExecutor_(ex ? nullptr : std::make_unique<base::ThreadExecutor>()),
      executor_(ex ? ex : ownExecutor_.get()) {}

// The tick thread uses this object, so it has to end before the members go.
Printer::~Printer() { halt(); }

// Unlike stop(), this waits for the tick thread. It must not be called from that thread, which
// would wait for itself, nor with mu_ held, which the thread may need in order to finish.
void Printer::halt() {
  stop();
  if (tick_.joinable()) tick_.join();
}

base::Result<std::unique_ptr<Printer>> Printer::open(const Spec& spec, double failRate, const Clock& clock,
                                                     const fs::path& dir, const base::Logger& log,
                                                     base::Executor* ex) {
  TARVO_TRY(base::mkdirAll(dir / "storage", 0700));
  std::unique_ptr<Printer> p(new Printer(spec, failRate, clock, dir, log, ex));
  // The rolls from the spec hold only for a printer without a state file; a saved state replaces
  // them.
  p->st_.Trays = spec.Trays;
  const fs::path file = dir / "state.json";
  std::error_code ec;
  if (fs::exists(file, ec)) {
    auto text = TARVO_TRY(base::readFile(file));
    auto st = decodeState(text);
    if (!st) return base::fail(base::wrap(st.error(), "demo: {}", file.string()));
    p->st_ = std::move(*st);
  }
  // The plate is not part of the state file, so it is read again from storage in the colour of the
  // active tray. A plate that cannot be read is simply absent, which the next step deals with.
  if (!p->st_.File.empty()) {
    if (auto bytes = base::readFile(p->storagePath(p->st_.File))) {
      std::string color;
      for (const auto& t : p->st_.Trays) {
        if (t.index == p->st_.Tray) {
          color = t.color;
          break;
        }
      }
      if (auto plate = readPlate(*bytes, color)) p->plate_ = std::move(*plate);
    }
  }
  const auto& g = p->st_.Gcode;
  // A job under way needs its plate for estimate, weight and end time. Without one the printer
  // goes back to a fresh state and keeps only its trays; finished and failed prints stay as they
  // are.
  if ((g == "PAUSE" || g == "PREPARE" || g == "RUNNING") && !p->plate_) {
    PrintState fresh;
    fresh.Trays = p->st_.Trays;
    p->st_ = std::move(fresh);
  }
  // Temperatures move by the time since this moment, so the first report must not count from the
  // clock's zero.
  p->heat_.at = clock.Now();
  return p;
}

// Only the last part of the name is used: "cache/a.3mf" is looked for as a.3mf in the storage
// folder.
fs::path Printer::storagePath(std::string_view name) const {
  return dir_ / "storage" / fs::path(std::string(name)).filename();
}

void Printer::setHooks(const agent::Hooks& h) {
  std::lock_guard g(mu_);
  hooks_ = h;
}

void Printer::start() {
  {
    std::lock_guard g(mu_);
    if (on_) return;
    on_ = true;
    // Each start makes a new flag. A thread from before the stop holds the old one, which stays
    // false, so a quick restart cannot wake it again.
    ticking_ = std::make_shared<std::atomic<bool>>(true);
  }
  changed();
  // Giving a new thread to a std::thread that is still joinable ends the program, so the previous
  // one is joined first. No lock is held, as that thread may need mu_ to finish.
  if (tick_.joinable()) tick_.join();
  tick_ = std::thread([this, on = ticking_] {
    while (on->load()) {
      // Half a second between ticks, slept in five pieces so that a stop is noticed early.
      for (int i = 0; i < 5 && on->load(); ++i) std::this_thread::sleep_for(100ms);
      if (!on->load()) return;
      bool moved;
      {
        std::lock_guard g(mu_);
        moved = advance(clock_.Now());
      }
      // Called after the lock is released, since the hook may ask for status(), which takes mu_
      // itself.
      if (moved) changed();
    }
  });
}

// The tick task sees the stop within 100 ms and ends by itself: stop never waits for
// it, since the task may be calling the agent's hook while the agent stops the printer.
void Printer::stop() {
  std::lock_guard g(mu_);
  on_ = false;
  if (ticking_) ticking_->store(false);
}

bool Printer::online() const {
  std::lock_guard g(mu_);
  return on_;
}

void Printer::refresh() { changedLater(); }

// Copies the hook under the lock and calls it without, so the hook may call back into the printer.
void Printer::changed() {
  std::function<void()> fn;
  {
    std::lock_guard g(mu_);
    fn = hooks_.changed;
  }
  if (fn) fn();
}

void Printer::changedLater() {
  std::lock_guard g(mu_);
  laterLocked();
}

// The hook runs on a posted task, never under mu_; it holds no pointer to the
// printer, so a printer closed meanwhile is never touched.
void Printer::laterLocked() const {
  // Refused only once the fleet has stopped, when no agent waits for the news.
  if (auto fn = hooks_.changed) (void)executor_->post(std::move(fn));
}

// Writes the whole of st_, so the caller holds mu_.
void Printer::save() const {
  (void)base::writeFileAtomic(dir_ / "state.json", encodeState(st_), 0600);  // a lost state starts the printer afresh
}

// Runs from -1 to 0 while preparing and from 0 to 1 while printing, with pauses taken out. For a
// one-hour print begun at 10:00, 10:02:30 gives -0.5 and 10:35 gives 0.5; if paused at 10:35 it
// still gives 0.5 at 10:50.
double Printer::progress(Time t) const {
  if (!plate_ || st_.Began == Time{}) return 0;
  Duration active = std::chrono::duration_cast<Duration>(t - st_.Began) - st_.Paused - kPrepare;
  if (st_.PausedAt != Time{}) active -= std::chrono::duration_cast<Duration>(t - st_.PausedAt);
  if (active < Duration(0)) return seconds(active) / seconds(kPrepare);
  return seconds(active) / seconds(plate_->estimate);
}

// Closes a job but does not save; advance() does that afterwards. The end time is passed in,
// because it can lie well before the moment it is noticed.
void Printer::end(Time t, std::string_view word, uint32_t fault, double done) {
  st_.Gcode = std::string(word);
  st_.Ended = t;
  // Progress is negative while preparing, so a job ended then counts as nothing done and leaves no
  // parts on the plate.
  st_.Done = done > 0 ? done : 0;
  st_.Fault = fault;
  st_.PausedAt = Time{};
  st_.OnPlate = st_.Done > 0 && !(word == "FINISH" && plate_ && plate_->frees);
  if (plate_) {
    // Takes a full roll as 1000 g, so grams divided by 10 are percent: 120 g ended at 0.5 uses 6.
    // The amount stops at 1, and rolls with an unknown amount are left alone.
    const int used = static_cast<int>(std::round(plate_->grams * st_.Done / 10));
    for (auto& tr : st_.Trays) {
      if (tr.index == st_.Tray && tr.remaining >= 0) tr.remaining = std::max(1, tr.remaining - used);
    }
  }
}

// Brings the state up to time t and tells whether it changed. The caller holds mu_ and sends the
// news. A paused print does not move.
bool Printer::advance(Time t) {
  if (st_.Gcode != "PREPARE" && st_.Gcode != "RUNNING") return false;
  const double p = progress(t);
  // The moment printing proper began, moved on by finished pauses. Ends are counted from here
  // rather than from t, so they come out right after a long gap: begun at 10:00 with 10 minutes
  // paused, a one-hour print ends at 11:15, or at 10:39 if it fails at 0.4.
  const Time base = st_.Began + std::chrono::duration_cast<Time::duration>(st_.Paused + kPrepare);
  // Checked before the finish, as a late call may find both passed. Without a plate progress()
  // gives 0, so neither branch that reads plate_ is reached.
  if (st_.FailAt > 0 && p >= st_.FailAt) {
    end(base + std::chrono::duration_cast<Time::duration>(scaled(plate_->estimate, st_.FailAt)), "FAILED", st_.Fault,
        st_.FailAt);
    log_.info("demo: a print failed", "printer", spec_.Name, "print", st_.Subtask, "fault",
              fmt::format("{:08X}", st_.Fault));
  } else if (p >= 1) {
    end(base + std::chrono::duration_cast<Time::duration>(plate_->estimate), "FINISH", 0, 1);
  } else if (p >= 0 && st_.Gcode == "PREPARE") {
    st_.Gcode = "RUNNING";
  } else {
    return false;
  }
  save();
  return true;
}

std::pair<double, double> Printer::targets(Time t) const {
  std::string material;
  for (const auto& tr : st_.Trays) {
    if (tr.index == st_.Tray) material = tr.material;
  }
  double nozzle = 220, bed = 55;
  if (material == "ABS" || material == "ASA") {
    nozzle = 260;
    bed = 90;
  } else if (material == "PETG") {
    nozzle = 250;
    bed = 70;
  }
  if (st_.Gcode == "RUNNING" || st_.Gcode == "PAUSE") return {nozzle, bed};
  // The bed heats from the start and the nozzle only after 4 minutes, the same point at which
  // status() changes to its last preparing stage.
  if (st_.Gcode == "PREPARE") return {t - st_.Began < 4min ? 0 : nozzle, bed};
  return {0, 0};
}

std::vector<bambu::Tray> Printer::reportedTrays() const {
  auto trays = st_.Trays;
  // Trays are confirmed on the demo clock, like every other time the agent compares.
  const Time now = clock_.Now();
  for (auto& t : trays) {
    if (!t.material.empty()) {
      // A loaded tray counts as read from its tag unless its index is in Hand.
      bool hand = std::find(st_.Hand.begin(), st_.Hand.end(), t.index) != st_.Hand.end();
      t.source = hand ? bambu::TraySource::Hand : bambu::TraySource::Tag;
    }
    bool silent = std::find(st_.Silent.begin(), st_.Silent.end(), t.index) != st_.Silent.end();
    // A tray listed in Silent looks as if it was last confirmed an hour ago.
    t.confirmedAt = silent ? now - 1h : now;
  }
  return trays;
}

// Asking for the status also moves the print and the temperatures on. The lock is held throughout,
// so news of a change is posted rather than called directly.
bambu::Status Printer::status() const {
  std::lock_guard g(mu_);
  const Time now = clock_.Now();
  auto* self = const_cast<Printer*>(this);
  if (self->advance(now)) laterLocked();
  bambu::Status s;
  s.gcodeState = st_.Gcode;
  if (st_.Gcode != "IDLE") {
    s.subtask = st_.Subtask;
    s.file = st_.File;
    s.taskID = "0";
  }
  const int n = plate_ ? plate_->layers() : 0;
  const double est = plate_ ? minutes(plate_->estimate) : 0;
  // Keeps the negative values of the preparing phase out of the report.
  const double p = std::clamp(progress(now), 0.0, 1.0);
  // Counts the layer being printed: with 50 layers, 0 gives 1 and 0.5 gives 25. No layers are
  // handled apart, as clamping between 1 and 0 would be undefined.
  auto layerOf = [n](double f) { return n == 0 ? 0 : std::clamp(static_cast<int>(std::ceil(f * n)), 1, n); };
  s.activeTray = 255;
  if (st_.Gcode == "PREPARE") {
    s.totalLayers = n;
    s.remainingMinutes = static_cast<int>(std::ceil(est));
    auto since = now - st_.Began;
    s.stage = since < 2min ? 2 : since < 4min ? 1 : 7;
    s.activeTray = st_.Tray;
  } else if (st_.Gcode == "RUNNING" || st_.Gcode == "PAUSE") {
    // Cut, not rounded, so 99.9 percent still shows as 99.
    s.percent = static_cast<int>(100 * p);
    s.layer = layerOf(p);
    s.totalLayers = n;
    s.remainingMinutes = static_cast<int>(std::ceil((1 - p) * est));
    s.stage = st_.Gcode == "PAUSE" ? 16 : 0;
    s.activeTray = st_.Tray;
  } else if (st_.Gcode == "FINISH") {
    s.percent = 100;
    s.layer = n;
    s.totalLayers = n;
  } else if (st_.Gcode == "FAILED") {
    // Uses the share stored when the print ended, since progress() goes on growing with the clock.
    s.percent = static_cast<int>(100 * st_.Done);
    s.layer = layerOf(st_.Done);
    s.totalLayers = n;
    s.printError = st_.Fault;
  }
  auto [nt, bt] = targets(now);
  {
    // A clock set back counts as no time passed.
    const double dt = std::max(0.0, seconds(std::chrono::duration_cast<Duration>(now - heat_.at)));
    heat_.at = now;
    heat_.nozzleTarget = nt;
    heat_.bedTarget = bt;
    // Closes the gap to the goal exponentially, so the curve hardly depends on how often the
    // status is asked for. A nozzle going from 25.5 to 220 is near 148 after 40 seconds.
    auto toward = [dt](double v, double goal, double tau) { return goal + (v - goal) * std::exp(-dt / tau); };
    heat_.nozzle = toward(heat_.nozzle, nt == 0 ? 25.5 : nt, 40);
    heat_.bed = toward(heat_.bed, bt == 0 ? 25.5 : bt, 120);
    // An enclosed chamber follows a quarter of the bed's warmth above the room: a bed at 55.5
    // draws it towards 33. It uses the bed value just computed above.
    heat_.chamber = toward(heat_.chamber, enclosed(spec_.Model) ? 25.5 + (heat_.bed - 25.5) * 0.25 : 26.5, 900);
    heat_.nozzle = round1(heat_.nozzle + 0.6 * (rng_.uniform() - 0.5));
    heat_.bed = round1(heat_.bed + 0.6 * (rng_.uniform() - 0.5));
    heat_.chamber = round1(heat_.chamber + 0.6 * (rng_.uniform() - 0.5));
  }
  s.nozzle = heat_.nozzle;
  s.nozzleTarget = nt;
  s.bed = heat_.bed;
  s.bedTarget = bt;
  s.chamber = spec_.Model == "X1C" ? heat_.chamber : 0;
  // Varies by up to 2 either way: -52 in the spec is reported as -54 to -50.
  s.wifiDBM = spec_.Wifi - 2 + rng_.below(5);
  s.trays = reportedTrays();
  s.speedLevel = 2;
  s.activeKnown = true;
  s.lightOn = true;
  s.nozzleDiameter = "0.4";
  s.nozzleType = spec_.NozzleType;
  s.firmware = spec_.Firmware;
  s.printType = "local";
  s.fun = 0;
  s.funKnown = true;
  s.homeFlag = 0;
  s.homeKnown = false;
  s.amsStatus = 0;
  s.targetTray = -1;
  s.previousTray = -1;
  s.reportedAt = now;
  return s;
}

PrintState Printer::state() {
  std::lock_guard g(mu_);
  advance(clock_.Now());
  return st_;
}

// ---- At the printer ----------------------------------------------------------------------------

std::pair<Time, bool> Printer::PartsOnPlate() {
  std::lock_guard g(mu_);
  advance(clock_.Now());
  if (st_.Gcode == "IDLE" || st_.Gcode == "FAILED" || st_.Gcode == "FINISH") {
    // A fault asks for a visit even with an empty plate, as after a print that failed before
    // anything was laid down.
    return {st_.Ended, st_.OnPlate || st_.Fault != 0};
  }
  return {Time{}, false};
}

void Printer::TakeParts() {
  {
    std::lock_guard g(mu_);
    advance(clock_.Now());
    // Does nothing while a job is under way. A failed printer becomes idle and loses its fault,
    // while a finished one keeps its state and only its plate is emptied.
    if (st_.Gcode == "IDLE" || st_.Gcode == "FAILED" || st_.Gcode == "FINISH") {
      st_.OnPlate = false;
      if (st_.Gcode == "FAILED") {
        st_.Gcode = "IDLE";
        st_.Fault = 0;
      }
      save();
    }
  }
  changed();
}

// Returns how many rolls were replaced; a roll at 7 is, one at 8 is not. Empty trays and unknown
// amounts are passed over, and the state is saved and announced only if something changed.
int Printer::FreshFilament() {
  int n = 0;
  {
    std::lock_guard g(mu_);
    for (auto& t : st_.Trays) {
      if (!t.material.empty() && t.remaining >= 0 && t.remaining <= 7) {
        t.remaining = 100;
        ++n;
      }
    }
    if (n) save();
  }
  if (n) changed();
  return n;
}

// ---- The fleet -----------------------------------------------------------------------------------

base::Result<std::unique_ptr<Printers>> Printers::open(const fs::path& folder, const Clock& clock,
                                                       const base::Logger& log, double failRate) {
  auto fleet = std::make_unique<Printers>();
  for (const auto& spec : fleetSpecs()) {
    // The printers borrow the fleet's executor, so they must not outlive the fleet. One printer
    // that fails to open fails the whole fleet.
    fleet->printers_.push_back(
        TARVO_TRY(Printer::open(spec, failRate, clock, folder / spec.Serial, log, &fleet->executor_)));
  }
  return fleet;
}

// The fleet keeps ownership of the printer; an unknown serial gives a null pointer.
Printer* Printers::bySerial(std::string_view serial) const {
  for (const auto& p : printers_) {
    if (p->spec().Serial == serial) return p.get();
  }
  return nullptr;
}

// Models with the most printers come first and ties keep fleet order, here A1, P1S, P1P, X1C.
// keepQueued() settles its own ties by this order.
std::vector<std::string> Printers::Models() const {
  std::vector<std::pair<std::string, int>> counts;
  for (const auto& p : printers_) {
    auto it = std::find_if(counts.begin(), counts.end(), [&](auto& c) { return c.first == p->spec().Model; });
    if (it == counts.end()) {
      counts.emplace_back(p->spec().Model, 1);
    } else {
      ++it->second;
    }
  }
  std::stable_sort(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (auto& c : counts) out.push_back(c.first);
  return out;
}

void Printers::stop() {
  // The tick threads are joined before the executor goes, so none of them is still moving a print
  // when it shuts down.
  for (const auto& p : printers_) p->halt();
  executor_.shutdown();
}

agent::Dial Printers::dial() {
  // The returned function holds a bare pointer to the fleet, which therefore has to outlive its
  // use.
  return [this](const agent::PrinterConfig& cfg, const agent::Hooks& hooks,
                const base::Logger&) -> std::shared_ptr<agent::Printer> {
    Printer* p = bySerial(cfg.serial);
    if (!p) {
      std::fprintf(stderr, "tarvo: demo: the agent asked for a printer the demo does not have: %s\n",
                   cfg.serial.c_str());
      // Ends the process at once, without running destructors.
      std::_Exit(1);
    }
    p->setHooks(hooks);
    // The fleet keeps the printer for the person: the agent's handle owns nothing.
    return std::shared_ptr<agent::Printer>(std::shared_ptr<void>(), p);
  };
}

}  // namespace tarvo::demo
