// Printers: the printer service (the list, print control, setting printers up,
// trays, build plates, changers, tag reads, history and statistics), and the
// operations on a printer that other features and other front ends (the shell
// client, a relay, the account backend) call without going through an RPC: pause,
// resume and stop a print, set aside the codes a printer reports, read its tags. Each command goes down the
// printer's agent stream; its answer is awaited on the server's clock, and a
// refusal or silence comes back as the RPC error a person reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/server/lock.h"
#include "internal/server/tracking/tracking.h"

namespace tarvo::v1 {
class ConnectResponse;
class Job;
class Motion;
class PresetCatalog;
class Printer;
class PrinterError;
class SetTrayRequest;
class Tray;
class TraySetting;
enum PrintAction : int;
}  // namespace tarvo::v1
namespace tarvo::store {
class JobsArea;
class PrintersArea;
}  // namespace tarvo::store

namespace tarvo::server {

struct Agents;
class EventLog;
class Live;

// Print control: the commands down a printer's agent stream, each awaited on the
// server's clock, that the printer service and the features above it share.
class PrintControl {
 public:
  // What it works with: the live printers, the agents' streams, tracking (a stop
  // awaits the job's end), the job and printer rows, the event log.
  struct Uses {
    const ServerMutex& lock;
    Live& live;
    Agents& agents;
    Tracking& tracking;
    store::JobsArea& jobs;
    store::PrintersArea& printers;
    const EventLog& eventLog;
    const base::Clock& clock;
    const base::Logger& log;
  };
  explicit PrintControl(Uses uses) : u_(uses) {}

  base::Status pause(const base::Context& ctx, std::string_view printerID);
  base::Status resume(const base::Context& ctx, std::string_view printerID);
  // Stops the printer's print, with why as the job's end when it is one of ours.
  // The job as it ended (or as last read when it did not end in time); none when
  // the printer printed no job of ours.
  base::Result<std::optional<v1::Job>> stop(const base::Context& ctx, std::string_view printerID,
                                            const Stop& why = {});
  // A person's pause, resume or stop. A pause or resume is refused (FailedPrecondition)
  // where the printer prints nothing, saying so, or that its last print had already
  // ended and how. A stop is always sent; its answer says what tarvo knew: no job, or
  // the job as it ended (ended_by other than "person": it had ended by itself).
  base::Result<std::optional<v1::Job>> asked(const base::Context& ctx, std::string_view printerID,
                                             v1::PrintAction action, const Stop& why);
  // Asks the printer whether it takes commands (LAN Only and Developer Mode).
  base::Status check(const base::Context& ctx, std::string_view printerID);
  // Jogs or homes the printer; never while it prints or starts a print.
  base::Status move(const base::Context& ctx, const v1::Motion& m);
  // Asks the printer to clear its own print error, where it takes commands and
  // reports one; whether it did. HMS codes stay until someone clears them on its screen.
  bool clearOnPrinter(const base::Context& ctx, const v1::Printer& p, std::string_view by);

  // Sets aside the codes the printer reports now, so that prints start on it anyway;
  // by is who did it, for the event log. NotFound for an unknown printer.
  base::Status setCodesAside(const base::Context& ctx, std::string_view printerID, std::string_view by);

  // The printers with a job in STARTING, PRINTING or PAUSED.
  base::Result<std::set<std::string, std::less<>>> busyPrinters(const base::Context& ctx);
  // Why the printer's tags may not be read now; empty when they may.
  std::string tagReadsWhy(const base::Context& ctx, const v1::Printer& p);
  // Reads the printer's tags again and awaits the answer: its note, or an error.
  base::Result<std::string> readTags(const base::Context& ctx, const v1::Printer& p, std::string_view by);

 private:
  struct Sent;
  enum class Kind { Control, Move, Check };
  base::Result<v1::Printer> reachable(std::string_view id);
  base::Result<Sent> sendAndWait(const base::Context& ctx, const v1::Printer& p, std::string_view jobID,
                                 v1::ConnectResponse cmd, std::chrono::milliseconds limit);
  base::Status judge(const base::Context& ctx, const v1::Printer& p, Kind kind, const Sent& sent,
                     std::chrono::milliseconds limit, std::string_view word, std::string_view jobID);
  base::Status control(const base::Context& ctx, std::string_view printerID, v1::PrintAction action);
  base::Status control(const base::Context& ctx, const v1::Printer& p, const std::string& job, v1::PrintAction action);
  std::string jobOn(const base::Context& ctx, const v1::Printer& p);
  base::Status somethingPrints(const base::Context& ctx, const v1::Printer& p, v1::PrintAction action);
  // The print a finished or failed printer still shows, ended; none for any other.
  base::Result<std::optional<v1::Job>> lastEnded(const base::Context& ctx, const v1::Printer& p);

  Uses u_;
};

// The errors that hold prints back: all but the cancel codes and those set aside.
std::vector<v1::PrinterError> blocking(const v1::Printer& p);
// Whether the printer reports a print preparing, printing or paused.
bool printing(const v1::Printer& p);
// Why the printer takes nothing now (its client updates, it is broken or offline),
// or empty; draining: its agent finishes what it has and takes nothing new.
std::string absentText(const v1::Printer& p, bool draining);

// ---- trays (trays.cpp)
namespace trays {

// The filament a tray set by hand is told to hold.
struct FilamentTold {
  std::string id;
  std::string material;  // upper case
  int32_t min = 0, max = 0;
};
// The first preset of the filament id with a material (one with a nozzle range
// replaces one without), across the catalogue's models.
std::optional<FilamentTold> presetOf(const v1::PresetCatalog* cat, std::string_view filamentID);
base::Result<FilamentTold> toldFilament(const v1::PresetCatalog* cat, const v1::SetTrayRequest& req);
base::Result<v1::TraySetting> traySetting(const v1::Printer& p, const FilamentTold& f, const v1::SetTrayRequest& req);
bool trayHoldsSetting(const v1::Tray& t, const v1::TraySetting& s);

// A colour as a printer reports it or a person writes it ("#RRGGBB", "RRGGBBAA").
struct RGB {
  int r = 0, g = 0, b = 0;
};
std::optional<RGB> rgb(std::string_view text);

}  // namespace trays

}  // namespace tarvo::server
