// The printer's requests, built on Client::command, and the checks that say
// in a person's words why a move or a tag read must not be sent now.
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "internal/bambu/client.h"
#include "internal/base/text.h"

namespace tarvo::bambu {

using nlohmann::json;

namespace {

// Degrees Celsius. Only motionRefusal looks at it: Client::jog sends an E move at any temperature,
// so callers have to ask motionRefusal first.
constexpr int kNozzleForE = 170;

// std::toupper is undefined for negative values other than EOF, which a plain char can hold, hence
// the cast to unsigned char.
char upperAxis(char axis) { return static_cast<char>(std::toupper(static_cast<unsigned char>(axis))); }

}  // namespace

// Builds the body without sending it. A plate of zero or below becomes 1, so -2 gives
// Metadata/plate_1.gcode.
json Client::startPrintParams(const PrintOptions& o, std::string_view model) {
  int plate = o.plate <= 0 ? 1 : o.plate;
  // A prefix test: X1C and X1E get the /mnt/sdcard root, and any other name, even an empty one,
  // gets /sdcard.
  std::string root = model.starts_with("X1") ? "file:///mnt/sdcard/" : "file:///sdcard/";
  // Made an array at the start so that an empty mapping goes out as [] and not as null.
  json mapping = json::array();
  for (int t : o.amsMapping) mapping.push_back(t);
  return json{
      {"param", fmt::format("Metadata/plate_{}.gcode", plate)},
      {"url", root + o.fileName},
      {"file", o.fileName},
      {"subtask_name", o.subtaskName},
      {"project_id", "0"},
      {"profile_id", "0"},
      {"task_id", "0"},
      {"subtask_id", "0"},
      {"bed_type", o.bedType.empty() ? "auto" : o.bedType},
      {"bed_leveling", o.bedLeveling},
      {"bed_levelling", o.bedLeveling},
      {"timelapse", o.timelapse},
      {"flow_cali", false},
      {"vibration_cali", false},
      {"layer_inspect", false},
      {"use_ams", o.useAMS},
      {"ams_mapping", mapping},
  };
}

json Client::setTrayParams(const TraySetting& t) {
  return json{
      {"ams_id", t.ams},         {"tray_id", t.tray},           {"tray_info_idx", t.filamentID},
      {"tray_type", t.type},     {"tray_color", t.color},       {"nozzle_temp_min", t.nozzleMin},
      {"nozzle_temp_max", t.nozzleMax},
  };
}

base::Result<Response> Client::startPrint(const base::Context& ctx, const PrintOptions& o) {
  return command(ctx, "print", "project_file", startPrintParams(o, model));
}

base::Result<Response> Client::setTray(const base::Context& ctx, const TraySetting& t) {
  return command(ctx, "print", "ams_filament_setting", setTrayParams(t));
}

// Subtask and error code come from one copy of the status, so they belong together.
base::Result<Response> Client::clearError(const base::Context& ctx) {
  Status s = status();
  return command(ctx, "print", "clean_print_error", json{{"subtask_id", s.subtaskID}, {"print_error", s.printError}});
}

base::Result<Response> Client::control(const base::Context& ctx, std::string_view action) {
  // The action becomes the command name itself, so this exact, case-sensitive list keeps other
  // commands from going out this way.
  if (action != "pause" && action != "resume" && action != "stop") {
    return base::failf("bambu: no such control {}", base::quote(action));
  }
  return command(ctx, "print", action, json{{"param", ""}});
}

// Sends a line holding only a G-code comment, which asks for no movement, and judges the reply. No
// reply, or a failure that is not a refusal, leaves the answer unknown.
Control Client::checkControl(const base::Context& ctx) {
  auto r = command(ctx, "print", "gcode_line", json{{"param", "; tarvo control check\n"}});
  if (!r) return ControlUnknown;
  if (r->errCode == "84033543" || bambu::refused(r)) return ControlRefused;
  if (r->ok()) return ControlAllowed;
  return ControlUnknown;
}

base::Result<Response> Client::readTag(const base::Context& ctx, int slot) {
  if (slot < 0 || slot >= 254) return base::failf("bambu: no AMS slot {}", slot);
  return command(ctx, "print", "gcode_line", json{{"param", fmt::format("M620 R{} \n", slot)}});
}

// A relative move in millimetres, sent one of three ways by axis, distance and what the printer
// supports.
base::Result<Response> Client::jog(const base::Context& ctx, char axis, double mm) {
  char a = upperAxis(axis);
  if (a != 'X' && a != 'Y' && a != 'Z' && a != 'E') return base::failf("bambu: no axis {}", base::quote(std::string(1, axis)));
  if (a != 'E') {
    Status s = status();
    bool xyz = (s.fun >> 38) & 1;
    double size = std::fabs(mm);
    // xyz_ctrl carries a direction and a mode but no distance, so only 1 and 10 mm fit it; 5 mm
    // goes as G-code.
    if (xyz && (size == 1 || size == 10)) {
      return command(ctx, "print", "xyz_ctrl",
                     json{{"axis", std::string(1, a)}, {"dir", mm < 0 ? -1 : 1}, {"mode", size == 10 ? 1 : 0}});
    }
    // G91 makes the G1 distance relative, and it stays between push_ref_mode and pop_ref_mode.
    int feed = a == 'Z' ? 900 : 3000;
    return command(ctx, "print", "gcode_line",
                   json{{"param", fmt::format("M211 S \nM211 X1 Y1 Z1\nM1002 push_ref_mode\nG91 \nG1 {}{:.1f} F{}\n"
                                              "M1002 pop_ref_mode\nM211 R\n",
                                              a, mm, feed)}});
  }
  // M83 makes the E distance relative.
  return command(ctx, "print", "gcode_line", json{{"param", fmt::format("M83 \nG0 E{:.1f} F{}\n", mm, 900)}});
}

base::Result<Response> Client::home(const base::Context& ctx) {
  Status s = status();
  if ((s.fun >> 32) & 1) return command(ctx, "print", "back_to_center");
  return command(ctx, "print", "gcode_line", json{{"param", "G28 \n"}});
}

// Empty means the move may go. Printing is tested first because it rules out homing too; homing
// then skips the rest, having no distance or axis to check.
std::string motionRefusal(bool homing, char axis, double mm, const Status& s) {
  if (s.printing()) return "it is printing: moving it now would spoil the print";
  if (homing) return {};
  // NaN needs its own test, since NaN > 100 is false and would pass the next line.
  if (mm == 0 || std::isnan(mm)) return "say how far to move it";
  if (std::fabs(mm) > 100) return "move it at most 100 mm at a time";
  char a = upperAxis(axis);
  if (a == 'E') {
    if (s.nozzle < kNozzleForE) {
      return fmt::format("the nozzle is at {:.0f} °C: heat it to {} °C or more first", s.nozzle, kNozzleForE);
    }
    return {};
  }
  if (a == 'X' || a == 'Y' || a == 'Z') {
    if (s.homed(a)) return {};
    return fmt::format("{} has not been homed since the printer started: home it first", a);
  }
  return fmt::format("there is no axis {}: X, Y, Z or E", base::quote(std::string(1, a)));
}

// Whole names only, unlike the X1 prefix test in startPrintParams.
bool readsTags(std::string_view model) {
  for (std::string_view m : {"A1", "A1 mini", "P1P", "P1S", "X1", "X1C", "X1E"}) {
    if (m == model) return true;
  }
  return false;
}

std::string tagReadRefusal(std::string_view model, const Status& s) {
  if (!readsTags(model)) {
    return fmt::format("tarvo does not read tags on a {}: only the P1, A1 and X1 families", model);
  }
  if (s.printing()) return "it is printing";
  // Tested before activeTray, whose value tells nothing until the printer has reported it. 255
  // there means nothing is loaded.
  if (!s.activeKnown) return "it has not said whether filament is loaded at the toolhead";
  if (s.activeTray != 255) return "filament is loaded at the toolhead: unload it first";
  if (s.amsStatus != 0) return "its AMS is busy";
  return {};
}

}  // namespace tarvo::bambu
