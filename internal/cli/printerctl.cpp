// Commands that act on one printer: the camera picture, plate marks and codes set
// aside, print control, trays set by hand, the filaments in every slot, tag reads and
// the LAN check.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/cli/shell.h"
#include "internal/filament/filament.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.printer_service.connect.h"

namespace tarvo::cli {

using tarvov1connect::PrinterServiceClient;

namespace {

// A tray is "not heard from lately" past this: no print is fed from it then.
constexpr int64_t kQuietMs = 15 * 60 * 1000;

// The picture's default file: the printer's name as a plain file name, so the
// picture always lands in the picture folder.
std::string cameraFile(std::string_view name) {
  // A printer named "Lab/X1" gives "lab_x1-camera.jpg". Without the replacement the slash would be
  // read as a folder.
  std::string s = base::toLower(name);
  for (char& ch : s) {
    if (ch == '/' || ch == '\\' || ch == '\0') ch = '_';
  }
  return s + "-camera.jpg";
}

// Looks for the tray's own index, not its place in the list, since a printer may report only some
// of its slots. Null means the slot is not reported. The result points into p and lasts only as
// long as p does.
const v1::Tray* trayOf(const v1::Printer& p, int index) {
  for (const auto& t : p.trays()) {
    if (t.index() == index) return &t;
  }
  return nullptr;
}

// The --codes half of clearCmd, which has already found the printer. It sends ClearErrors and
// leaves the plate's mark alone, so flags about the plate are refused before anything is sent.
base::Status clearCodes(Client& c, const base::Context& ctx, const v1::Printer& p, const Args& a) {
  if (a.has("not") || a.has("frame")) return base::fail("--codes says nothing of the plate: leave out --not and --frame");
  v1::ClearErrorsRequest req;
  req.set_printer_id(p.id());
  req.set_by(a.last("as"));
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::ClearErrors, std::move(req)));
  return c.show(res, [&] { printCodesAside(c, p.name(), res); });
}

}  // namespace

// The codes come from the printer inside the reply, so this tells the state after the call. The
// line about the printer's own screen is independent of the list and can follow either sentence.
void printCodesAside(const Client& c, std::string_view name, const v1::ClearErrorsResponse& res) {
  const auto& aside = res.printer().codes_aside();
  if (!aside.empty()) {
    c.p("{}'s codes are set aside ({}): prints start on it anyway, and a code it reports later blocks again.", name,
        fmt::join(aside, ", "));
  } else {
    c.p("{} reports no code that keeps a print off it.", name);
  }
  if (res.cleared_on_printer()) c.line("Its own screen is cleared too.");
}

// The word in done both fills the sentence and picks the branch: the cases for a stop compare it
// with "stopped", so it must stay the exact word that controlCmd builds.
void printControl(const Client& c, std::string_view name, std::string_view done, const v1::ControlPrintResponse& res) {
  const auto& j = res.job();
  const bool ended = j.state() == v1::JOB_STATE_FAILED || j.state() == v1::JOB_STATE_CANCELED ||
                     j.state() == v1::JOB_STATE_SUCCEEDED;
  // A stop is always sent, so it is never said as refused: what tarvo knew is said
  // instead, no print of its own, or one that had ended by itself.
  if (done == "stopped" && !res.has_job()) {
    c.p("The stop was sent; {} was printing nothing that tarvo knew of.", name);
    return;
  }
  // A job that a person ended falls through to the plain sentences below, as does one still
  // running. Only an end that did not come from a person is told as having happened before the
  // stop.
  if (done == "stopped" && ended && j.ended_by() != "person") {
    const std::string how = j.state() == v1::JOB_STATE_SUCCEEDED ? "finished"
                            : j.state() == v1::JOB_STATE_FAILED  ? "failed"
                                                                 : "stopped";
    // The reason is added only when it says more than the state: a failed job with the reason
    // "jam" reads "(failed: jam)", while an empty reason or the word "failed" itself reads
    // "(failed)".
    c.p("The stop was sent; {}'s print, {}, had already ended ({}{}).", name, j.name(), how,
        j.failure().empty() || j.failure() == how ? "" : ": " + j.failure());
    return;
  }
  c.p("{}'s print is {}.", name, done);
  // A pause or resume may come back without a job, and then there is no state to tell.
  if (!res.has_job()) return;
  switch (j.state()) {
    case v1::JOB_STATE_FAILED: c.p("Marked {} failed: {}", j.name(), j.failure()); break;
    case v1::JOB_STATE_CANCELED: c.p("Recorded {} as stopped: {}", j.name(), j.failure()); break;
    case v1::JOB_STATE_SUCCEEDED: c.p("{} had finished.", j.name()); break;
    default: c.p("{} has not ended yet: it is recorded when the printer says so.", j.name());
  }
}

void printFilaments(const Client& c, const v1::ListPrintersResponse& shown) {
  // Read once, so the trays of all printers are measured against the same moment.
  const int64_t now = c.clock->nowMs();
  for (const auto& p : shown.printers()) {
    c.p("{} ({})", p.name(), p.model());
    if (p.trays().empty()) c.line("  none reported");
    for (const auto& t : p.trays()) {
      std::string holds = "nothing";
      if (!t.material().empty()) {
        holds = trayWords(t) + sourceWords(t);
        // A negative percentage is left out as not known, while 0 is a real reading and prints "0%
        // left".
        if (t.remaining_percent() >= 0) holds += fmt::format(", {}% left", t.remaining_percent());
        if (!t.color_code().empty()) holds += ", color " + t.color_code();
      }
      std::string said = "never said: no print is fed from it";
      // Zero means the tray was never reported, not a time long ago, so it keeps the words set
      // above and no age is worked out from it.
      if (t.confirmed_at() != 0) {
        said = "said " + c.ago(t.confirmed_at());
        // The limit itself still counts as recent: at exactly 900000 ms nothing is added, one
        // millisecond later the warning is.
        if (now - t.confirmed_at() > kQuietMs) said += ": not heard from lately, so no print is fed from it";
      }
      c.p("  {} {}{}; {}", pad(slotWord(t), 15), holds, t.active() ? " (feeding)" : "", said);
    }
  }
}

base::Status cameraCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "printer"));
  // Checked before the printer is looked up, so a bad file name ends the command before the camera
  // is asked for a picture.
  if (!a.last("picture").empty()) TARVO_TRY(fileFlag(a.last("picture"), "picture"));
  auto p = TARVO_TRY(findPrinter(c, ctx, word));
  v1::GetCameraRequest req;
  req.set_printer_id(p.id());
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::GetCamera, std::move(req)));
  std::filesystem::path path = a.last("picture");
  if (path.empty()) path = TARVO_TRY(picturePath(cameraFile(p.name())));
  // The camera's reply names the picture by its hash, and the file is fetched with that in a
  // second step. If this fails the command ends here, so a path is never printed for a picture
  // that was not saved.
  TARVO_TRY(fetch(c, ctx, res.frame().sha256(), path));
  const std::string named = printerWord(c, ctx, p);
  return c.show(res, [&] {
    c.p("{}'s camera now: {}", p.name(), path.string());
    c.p("Judged clear from it: tarvo clear {} --frame {} --as \"your name\" --note \"what you saw\"", named,
        res.frame().sha256());
  });
}

// Sets the mark on the plate, or with --codes hands over to clearCodes. The refusal of --ask comes
// first and needs no call to the server.
base::Status clearCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "printer"));
  if (a.has("ask")) {
    return base::fail(
        "tarvo does not ask the person whether a plate is clear: leave it not clear, and they say so in tarvo when "
        "they are there");
  }
  auto p = TARVO_TRY(findPrinter(c, ctx, word));
  if (a.has("codes")) return clearCodes(c, ctx, p, a);
  v1::SetPlateClearRequest req;
  req.set_printer_id(p.id());
  // Without --not the command marks the plate clear, so leaving the flag out is the stronger
  // statement of the two.
  req.set_clear(!a.has("not"));
  req.set_note(a.last("note"));
  // Its id as camera printed it, or the start of it; hashes are written in lower case.
  const std::string frame = base::toLower(base::trim(a.last("frame")));
  req.set_frame_sha256(frame);
  req.set_by(a.last("as"));
  // The result is kept whole instead of being returned at once on failure, because one kind of
  // error is put in other words below. The rest pass on unchanged.
  auto res = call(ctx, c.printersSvc, &PrinterServiceClient::SetPlateClear, std::move(req));
  // Both the code and the text must match, since the code alone could stand for another bad
  // argument. This leans on the server's wording: if that changes, its own sentence is shown
  // instead.
  if (!res && res.error().hasCode() && res.error().code() == base::Code::InvalidArgument &&
      res.error().text().find("no such camera picture") != std::string::npos) {
    // The server's sentence names its procedure; a person takes pictures with camera.
    return base::failf("no camera picture starts {}: tarvo camera {} takes one and says its id", frame,
                       printerWord(c, ctx, p));
  }
  if (!res) return base::fail(std::move(res.error()));
  return c.show(*res, [&] {
    // Says what the reply holds, not what was asked for.
    c.p("{}'s plate is {}.", p.name(), res->printer().plate_clear() ? "clear" : "not clear");
  });
}

base::Status controlCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "printer"));
  auto p = TARVO_TRY(findPrinter(c, ctx, word));
  v1::ControlPrintRequest req;
  req.set_printer_id(p.id());
  // The command's word is the schema's action: pause, resume or stop.
  v1::PrintAction action = v1::PRINT_ACTION_UNSPECIFIED;
  // The schema's names are in capitals, so "pause" is looked up as PRINT_ACTION_PAUSE. A word with
  // no such action is refused before any request goes out.
  if (!v1::PrintAction_Parse("PRINT_ACTION_" + base::toUpper(a.command), &action)) {
    return base::failf("no printer command {}", base::quote(a.command));
  }
  req.set_action(action);
  if (action == v1::PRINT_ACTION_STOP) {
    req.set_note(a.last("note"));
    // A reason given with --failed takes the place of --note, as the request has one note, and
    // also has the job marked failed. Both are read for a stop only.
    if (auto why = a.last("failed"); !why.empty()) {
      req.set_note(why);
      req.set_failed(true);
    }
  }
  // Adding "d" gives "paused" and "resumed"; "stop" would become "stopd", so it has its own word.
  const std::string done = action == v1::PRINT_ACTION_STOP ? "stopped" : a.command + "d";
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::ControlPrint, std::move(req)));
  return c.show(res, [&] { printControl(c, p.name(), done, res); });
}

// Turns the typed color into a hex value. A name is looked up among the colors of the filament
// line when the line is known and has any; a # value, or a line without listed colors, goes
// through the general lookup instead.
base::Result<std::string> trayColor(Client& c, const base::Context& ctx, std::string_view filamentID,
                                    std::string_view text) {
  if (base::trim(text).empty()) return base::fail("say its color: --color \"Dark Brown\" (a Bambu name), or #RRGGBB");
  const filament::Table& t = colorTable(c, ctx);
  if (!filamentID.empty() && !t.Colors(filamentID).empty() && !base::trim(text).starts_with('#')) {
    auto chosen = TARVO_TRY(t.Choose(filamentID, text));
    // The lookup may settle on a color of another line. That is refused, as the tray would
    // otherwise be given a color its filament is not listed in.
    if (chosen.FilamentID == filamentID) return chosen.Hex;
    return base::failf("{} has no color named {}", t.Colors(filamentID).front().filament(), base::trim(text));
  }
  auto color = colorOf(c, ctx, text, "");
  // With an empty table a name may be unknown only because the table could not be read. If reading
  // it fails, that error is returned in place of the one below, which would blame the word.
  if (!color && t.Empty()) TARVO_TRY(colorTableRead(c, ctx));
  if (!color || color->hex.empty()) {
    return base::failf("a color is a name (black, white, gray, red, ...) or #RRGGBB: {} is not one",
                       base::quote(text));
  }
  return color->hex;
}

// Everything is checked before the one request that changes the tray. The filament is settled
// before the color, because trayColor needs its id to know which names are valid.
base::Status trayCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "printer"));
  auto slot = TARVO_TRY(a.arg(1, "slot (1 to 4, or ext)"));
  auto p = TARVO_TRY(findPrinter(c, ctx, word));
  int tray = -1;
  if (slot == "ext") {
    tray = kExternalTray;
  } else if (auto n = position(slot); n && *n >= 1 && *n <= 16) {
    // People count slots from 1 and trays are numbered from 0: slot 1 is tray 0, and slot 5 is
    // tray 4.
    tray = static_cast<int>(*n) - 1;
  } else {
    return base::fail("a slot is 1 to 4 (5 to 8 a second AMS), or ext");
  }
  // A slot the printer reports none of would be refused by the printer without a
  // reason: its own slots are named instead. One that reports no slot is asked.
  if (!p.trays().empty() && !trayOf(p, tray)) {
    std::vector<std::string> slots;
    // Turned back into the words a person types, so the error can be followed as it stands: tray 0
    // is listed as 1.
    for (const auto& t : p.trays()) slots.push_back(t.index() == kExternalTray ? "ext" : std::to_string(t.index() + 1));
    return base::failf("{} has no slot {}: it reports {} (tarvo filaments {} lists what they hold)", p.name(), slot,
                       slots.size() == 1 ? "the slot " + slots[0] : "the slots " + fmt::format("{}", fmt::join(slots, ", ")),
                       printerWord(c, ctx, p));
  }
  v1::SetTrayRequest req;
  req.set_printer_id(p.id());
  req.set_tray(tray);
  req.set_material(a.last("material"));
  if (auto line = a.last("filament"); !line.empty()) {
    std::string id = colorTable(c, ctx).LineID(line);
    // As in trayColor, a table that could not be read is reported as such before the name is
    // called unknown.
    if (id.empty()) TARVO_TRY(colorTableRead(c, ctx));
    if (id.empty()) {
      return base::failf(
          "Bambu has no filament line {} (tarvo colors lists them, or name a line as Bambu Studio does: PETG HF, Bambu "
          "PLA Matte, Generic PETG)",
          base::quote(line));
    }
    req.set_filament_id(id);
  }
  // PLA is assumed only when neither flag was given. With a filament line the material stays empty
  // unless it was named too.
  if (req.filament_id().empty() && req.material().empty()) req.set_material("PLA");
  // The color has no default: an empty one is refused in trayColor, so no tray is sent without it.
  req.set_color(TARVO_TRY(trayColor(c, ctx, req.filament_id(), a.last("color"))));
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::SetTray, std::move(req)));
  // Looked up in the reply, since p was read before the change. It points into res, which must
  // outlive the printing below.
  const auto* shown = trayOf(res.printer(), tray);
  const std::string named = shown ? "" : printerWord(c, ctx, p);
  return c.show(res, [&] {
    if (const auto* t = shown) {
      c.p("{}'s {} holds {}{}, as the printer reports it.", p.name(), slotWord(*t), trayWords(*t), sourceWords(*t));
    } else {
      c.p("{} took it, and its report does not show the slot yet: tarvo filaments {} says what it holds.", p.name(),
          named);
    }
  });
}

base::Status filamentsCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto all = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::ListPrinters, v1::ListPrintersRequest{}));
  v1::ListPrintersResponse shown;
  // Both branches fill the same kind of list, so one printer and all of them are shown in the same
  // form.
  if (!a.words.empty()) {
    *shown.add_printers() = TARVO_TRY(findPrinter(c, ctx, a.words[0]));
  } else {
    shown = std::move(all);
  }
  return c.show(shown, [&] { printFilaments(c, shown); });
}

base::Status readTagsCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "printer"));
  auto p = TARVO_TRY(findPrinter(c, ctx, word));
  v1::ReadTagsRequest req;
  req.set_printer_id(p.id());
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::ReadTags, std::move(req)));
  return c.show(res, [&] {
    // The note is printed as the answer, with a full stop added after it. An empty note means
    // there was nothing to tell, and that is said in words instead of leaving a blank.
    if (!res.note().empty()) {
      c.p("{}: {}.", p.name(), res.note());
    } else {
      c.p("{} has no slot that holds a {} and reports nothing of it.", p.name(), kReel);
    }
  });
}

base::Status checkCmd(Client& c, const base::Context& ctx, const Args& a) {
  auto word = TARVO_TRY(a.arg(0, "printer"));
  auto p = TARVO_TRY(findPrinter(c, ctx, word));
  v1::CheckControlRequest req;
  req.set_printer_id(p.id());
  auto res = TARVO_TRY(call(ctx, c.printersSvc, &PrinterServiceClient::CheckControl, std::move(req)));
  return c.show(res, [&] {
    // Read from the reply to the check, not from p, which was found before it and may hold an
    // older answer.
    if (res.printer().control_allowed()) {
      c.p("{} takes commands.", p.name());
    } else {
      c.p("{} is read only: it needs LAN Only and Developer Mode on its screen.", p.name());
    }
  });
}

}  // namespace tarvo::cli
