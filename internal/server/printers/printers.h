// Printers: the printer list and print control, and the operations on a printer
// that other features and other front ends (the shell client, a relay, the
// account backend) call without going through an RPC: pause, resume and stop a
// print, and set aside the codes a printer reports. Each command goes down the
// printer's agent stream; its answer is awaited on the server's clock, and a
// refusal or silence comes back as the RPC error a person reads.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/server/tracking/tracking.h"

namespace tarvo::v1 {
class Job;
}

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

}  // namespace tarvo::server
