// Printers: the printer service (the list, print control, setting printers up,
// trays, build plates, changers, tag reads, history and statistics), and the
// operations on a printer that other features and other front ends (the shell
// client, a relay, the account backend) call without going through an RPC: pause,
// resume and stop a print, set aside the codes a printer reports, read its tags. Each command goes down the
// printer's agent stream; its answer is awaited on the server's clock, and a
// refusal or silence comes back as the RPC error a person reads.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/server/tracking/tracking.h"

namespace tarvo::v1 {
class Job;
class PresetCatalog;
class Printer;
class PrinterError;
class SetTrayRequest;
class Tray;
class TraySetting;
}  // namespace tarvo::v1

namespace tarvo::server {

class Server;

base::Status pausePrint(Server& s, const base::Context& ctx, std::string_view printerID);
base::Status resumePrint(Server& s, const base::Context& ctx, std::string_view printerID);

// Stops the printer's print, with why as the job's end when it is one of ours.
// The job as it ended (or as last read when it did not end in time); none when
// the printer printed no job of ours.
base::Result<std::optional<v1::Job>> stopPrint(Server& s, const base::Context& ctx, std::string_view printerID,
                                               const Stop& why = {});

// Sets aside the codes the printer reports now, so that prints start on it anyway;
// by is who did it, for the event log. NotFound for an unknown printer.
base::Status setCodesAside(Server& s, const base::Context& ctx, std::string_view printerID, std::string_view by);

// The errors that hold prints back: all but the cancel codes and those set aside.
std::vector<v1::PrinterError> blocking(const v1::Printer& p);
// Why the printer takes nothing now (its client updates, it is broken or offline),
// or empty; draining: its agent finishes what it has and takes nothing new.
std::string absentText(const v1::Printer& p, bool draining);
// The printers with a job in STARTING, PRINTING or PAUSED.
base::Result<std::set<std::string, std::less<>>> busyPrinters(Server& s, const base::Context& ctx);

// Why the printer's tags may not be read now; empty when they may.
std::string tagReadsWhy(Server& s, const base::Context& ctx, const v1::Printer& p);
// Reads the printer's tags again and awaits the answer: its note, or an error.
base::Result<std::string> readTags(Server& s, const base::Context& ctx, const v1::Printer& p, std::string_view by);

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
