// What a simulated printer answers to the agent's commands: as a Bambu printer on
// the LAN does, refusals as answers with the printer's own reason.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "internal/bambu/client.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/demo/demo.h"

namespace tarvo::demo {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kCanceled = 0x0300400C;
// The first fault is listed twice, so it is drawn twice as often as the other.
constexpr uint32_t kFaults[] = {0x03004006, 0x03004006, 0x03004008};

// An unknown id falls back on the material, such as "Generic PLA".
std::string filamentName(std::string_view id, std::string_view type) {
  static const std::map<std::string, std::string, std::less<>> names{
      {"GFA00", "PLA Basic"},   {"GFA01", "PLA Matte"},        {"GFA05", "PLA Silk"},
      {"GFA17", "PLA Translucent"}, {"GFG00", "PETG Basic"}, {"GFG01", "PETG Translucent"},
      {"GFG02", "PETG HF"},     {"GFG03", "PETG Matte"},       {"GFB00", "ABS"},
      {"GFB01", "ASA"},         {"GFU00", "TPU 95A HF"}};
  auto it = names.find(id);
  return it != names.end() ? it->second : "Generic " + std::string(type);
}

}  // namespace

bambu::Response Printer::answer(std::string_view command) const {
  bambu::Response r;
  r.section = "print";
  r.command = std::string(command);
  r.result = "success";
  return r;
}

// A refusal is a successful Result whose response says "failed"; an error is returned just for a
// printer that is off. The plate and the state are replaced after the last check, so a refused
// print leaves them as they were.
base::Result<bambu::Response> Printer::startPrint(const base::Context&, const bambu::PrintOptions& o) {
  bambu::Response r = answer("project_file");
  auto refuse = [&](std::string reason) {
    r.result = "failed";
    r.reason = std::move(reason);
    return r;
  };
  std::string name;
  Duration takes{};
  {
    std::lock_guard g(mu_);
    if (!on_) return base::fail(bambu::ErrNoAnswer);
    // Brings the state up to now first, so a print that has finished in the meantime no longer
    // counts as busy.
    advance(clock_.Now());
    if (st_.Gcode == "PAUSE" || st_.Gcode == "PREPARE" || st_.Gcode == "RUNNING") return refuse("the printer is busy");
    auto bytes = base::readFile(storagePath(o.fileName));
    if (!bytes) return refuse("no such file on the printer");
    // 254 is the external tray. With the AMS the first mapping that is not negative wins: {-1, 2,
    // 3} prints from tray 2.
    int trayIndex = 254;
    if (o.useAMS) {
      for (int m : o.amsMapping) {
        if (m >= 0) {
          trayIndex = m;
          break;
        }
      }
    }
    std::string color;
    for (const auto& t : st_.Trays) {
      if (t.index == trayIndex) {
        color = t.color;
        break;
      }
    }
    auto plate = readPlate(*bytes, color);
    if (!plate) return refuse(plate.error().text());
    // A plate that names no model is accepted on any printer.
    if (!plate->model.empty() && plate->model != modelCodeOf(spec_.Model)) {
      return refuse("the file was sliced for another printer");
    }
    plate_ = std::move(*plate);
    PrintState fresh;
    fresh.Gcode = "PREPARE";
    fresh.Subtask = o.subtaskName;
    fresh.File = o.fileName;
    fresh.Tray = trayIndex;
    fresh.Began = clock_.Now();
    // The trays describe the printer and not the print, so they are carried over into the fresh
    // state.
    fresh.Trays = st_.Trays;
    st_ = std::move(fresh);
    // Whether this print fails is decided now and kept, so a restart fails it at the same point.
    if (const double u = rng_.uniform(); u < failRate_) {
      // The point of failure lies between 0.03 and 0.63 of the print; a draw of 0.5 gives 0.33.
      st_.FailAt = 0.03 + 0.6 * rng_.uniform();
      st_.Fault = kFaults[rng_.below(3)];
      // On the external tray the drawn fault is overruled by the first one.
      if (trayIndex == 254) st_.Fault = kFaults[0];
    }
    save();
    // Copied under the lock, so that the log line below can do without it.
    name = st_.Subtask;
    takes = plate_->estimate;
  }
  // The added 30 seconds turn the cast's truncation into rounding: 89 min 40 s is logged as 90
  // minutes.
  log_.info("demo: printing", "printer", spec_.Name, "print", name, "takes",
            base::duration(std::chrono::duration_cast<std::chrono::minutes>(takes + 30s)));
  changedLater();
  return r;
}

// A known word that does not fit the state, such as "resume" while nothing is paused, changes
// nothing but is still answered with success. An unknown word is an error.
base::Result<bambu::Response> Printer::control(const base::Context&, std::string_view word) {
  {
    std::lock_guard g(mu_);
    if (!on_) return base::fail(bambu::ErrNoAnswer);
    if (word != "stop" && word != "pause" && word != "resume") {
      return base::failf("demo: no such control {}", base::quote(word));
    }
    const Time now = clock_.Now();
    advance(now);
    const std::string& g0 = st_.Gcode;
    if (word == "stop") {
      if (g0 == "PAUSE" || g0 == "PREPARE" || g0 == "RUNNING") end(now, "FAILED", kCanceled, progress(now));
    } else if (word == "pause") {
      if (g0 == "RUNNING" || g0 == "PREPARE") {
        st_.Gcode = "PAUSE";
        st_.PausedAt = now;
      }
    } else if (g0 == "PAUSE") {
      // Adds up over several pauses: 2 minutes and then 3 make 5. It is updated before progress is
      // asked, which then tells whether the print was still preparing.
      st_.Paused += std::chrono::duration_cast<Duration>(now - st_.PausedAt);
      st_.PausedAt = Time{};
      st_.Gcode = progress(now) < 0 ? "PREPARE" : "RUNNING";
    }
    save();
  }
  // Called once mu_ is released, as in the other commands.
  changedLater();
  return answer(word);
}

bambu::Control Printer::checkControl(const base::Context&) {
  return online() ? bambu::ControlAllowed : bambu::ControlUnknown;
}

base::Result<bambu::Response> Printer::clearError(const base::Context&) {
  {
    std::lock_guard g(mu_);
    if (!on_) return base::fail(bambu::ErrNoAnswer);
    st_.Fault = 0;
    save();
  }
  changedLater();
  return answer("clean_print_error");
}

base::Result<bambu::Response> Printer::setTray(const base::Context&, const bambu::TraySetting& t) {
  // Each AMS holds four trays, so AMS 1, tray 2 is index 6; AMS number 255 stands for the external
  // tray.
  const int index = t.ams == 255 ? 254 : t.ams * 4 + t.tray;
  std::string color = base::toUpper(t.color);
  // Drops the alpha digits: "ff8000ff" becomes "#FF8000". Anything shorter than six characters is
  // kept without the "#".
  if (color.size() > 5) color = "#" + color.substr(0, 6);
  {
    std::lock_guard g(mu_);
    if (!on_) return base::fail(bambu::ErrNoAnswer);
    bool found = false;
    for (auto& tr : st_.Trays) {
      if (tr.index != index) continue;
      found = true;
      // The tray is built anew instead of edited, so nothing of the old filament is left in it.
      bambu::Tray n;
      n.index = index;
      n.material = t.type;
      n.color = color;
      n.name = filamentName(t.filamentID, t.type);
      n.remaining = -1;
      n.external = index == 254;
      n.filamentID = t.filamentID;
      n.nozzleMin = t.nozzleMin;
      n.nozzleMax = t.nozzleMax;
      tr = n;
    }
    // A tray the printer does not have changes nothing, yet the answer is still success. Hand
    // holds an index once, however often the tray is set.
    if (found) {
      if (std::find(st_.Hand.begin(), st_.Hand.end(), index) == st_.Hand.end()) st_.Hand.push_back(index);
      std::erase(st_.Silent, index);
    }
    save();
  }
  changedLater();
  return answer("ams_filament_setting");
}

// This command and the two below are accepted while the printer is on but leave its state alone.
base::Result<bambu::Response> Printer::readTag(const base::Context&, int) {
  if (!online()) return base::fail(bambu::ErrNoAnswer);
  return answer("gcode_line");
}
base::Result<bambu::Response> Printer::jog(const base::Context&, std::string_view, double) {
  if (!online()) return base::fail(bambu::ErrNoAnswer);
  return answer("gcode_line");
}
base::Result<bambu::Response> Printer::home(const base::Context&) {
  if (!online()) return base::fail(bambu::ErrNoAnswer);
  return answer("gcode_line");
}

// Collects the whole file in memory before anything is written, so a cancelled or oversized upload
// leaves the storage untouched. The source ends it by returning 0.
base::Status Printer::upload(const base::Context& ctx, std::string_view name, bambu::ByteSource src) {
  // A sliced plate is far below this; more is no plate file.
  constexpr size_t kMaxUpload = size_t{1} << 30;
  std::string body;
  char buf[65536];
  for (;;) {
    if (ctx.done()) return ctx.err();
    size_t n = src(buf, sizeof buf);
    if (n == 0) break;
    body.append(buf, n);
    if (body.size() > kMaxUpload) return base::fail("demo: the file is too big for the printer's storage");
  }
  const fs::path path = storagePath(name);
  // Names that leave no usable last component, such as "..", are refused before the write.
  if (path.filename().empty() || path.filename() == "." || path.filename() == "..") {
    return base::failf("demo: {} is no file name", base::quote(name));
  }
  TARVO_TRY(base::writeFileAtomic(path, body, 0600));
  std::string printing;
  {
    std::lock_guard g(mu_);
    // Taken under the lock and kept as a copy, so the pruning below runs without holding it.
    printing = fs::path(st_.File).filename().string();
  }
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (const auto& e : fs::directory_iterator(dir_ / "storage", ec)) {
    files.emplace_back(e.last_write_time(ec), e.path());
  }
  // Keeps the eight newest files. Older ones go, except the file being printed and the one just
  // uploaded, so more than eight can remain. A file that cannot be removed does not fail the
  // upload.
  if (files.size() > 8) {
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.first > b.first; });
    const std::string uploaded = path.filename().string();
    for (size_t i = 8; i < files.size(); ++i) {
      const std::string f = files[i].second.filename().string();
      if (f == printing || f == uploaded) continue;
      fs::remove(files[i].second, ec);
    }
  }
  return {};
}

// About one picture a second. It ends without error when fn returns false or the context is done,
// and with one when a picture fails or the printer goes off.
base::Status Printer::frames(const base::Context& ctx, const bambu::FrameFn& fn) {
  while (online()) {
    auto pic = TARVO_TRY(Picture());
    if (!fn(std::move(pic))) return {};
    if (!ctx.sleep(1s)) return {};
  }
  return base::fail("demo: the printer is off");
}

base::Result<std::map<std::string, std::string>> Printer::projectSettings(std::string_view) {
  return base::fail("demo: no such project on the printer");
}

base::Status Printer::fetchTimelapse(const base::Context&, std::string_view, bambu::ByteSink) {
  return base::fail("demo: a simulated printer records no timelapse");
}

}  // namespace tarvo::demo
