/*
 * Keeps a running picture of one printer from its JSON reports. ReportState::apply reads a whole
 * message into structs of optionals through Reader, then merges the fields that were present into
 * the stored status, so a partial report leaves the rest as it was. A type fault ends the call
 * after the reading and before the merging. Raw AMS units and trays are stored apart from the
 * public tray list, which rebuildTrays derives from them, and snapshot adds the values held as
 * separate optionals. Answers to requests come back as a Response and leave the print status
 * alone.
 */
#include "internal/base/text.h"
#include "internal/bambu/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tarvo::bambu {

using nlohmann::json;

namespace {

// The whole text must be a number: "12a", an empty text or one beyond 64 bits gives nullopt. The
// plus sign is removed because from_chars doesn't take one.
std::optional<int64_t> decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<uint64_t> hex(std::string_view s) {
  // from_chars doesn't take "0x" in base 16 either. A lone "0x" leaves nothing to read and gives
  // nullopt.
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Casting a double outside int's range is undefined, so the value is clamped first: 3.9 gives 3,
// -3.9 gives -3, 1e12 gives the largest int and NaN gives 0.
int truncInt(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (d <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(d);
}

int64_t truncInt64(double d) {
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  // The largest int64 has no exact double, so the limit sits a little below 2^63, where the cast
  // still fits.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Compact JSON text of v, written with a stack of its own: the library's dump
// recurses once per level, and a printer's value may nest as deep as it likes.
std::string jsonText(const json& v) {
  if (!v.is_structured()) return v.dump();
  struct Open {
    const json* node;
    json::const_iterator next;
  };
  std::string out;
  std::vector<Open> stack;
  // Writes a plain value at once, but for an object or list just the opening bracket, leaving its
  // content to the loop. {"a":[1,2]} opens two levels, writes 1 and 2 on the inner one, then
  // closes both in turn.
  auto enter = [&](const json& n) {
    if (!n.is_structured()) {
      out += n.dump();
      return;
    }
    out += n.is_object() ? '{' : '[';
    stack.push_back({&n, n.cbegin()});
  };
  enter(v);
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next == top.node->cend()) {
      out += top.node->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next != top.node->cbegin()) out += ',';
    // Moved on before the child is entered, so the parent resumes at the next element when the
    // child is done.
    auto it = top.next++;
    if (top.node->is_object()) {
      // Dumped as a JSON text of its own, which quotes and escapes the key.
      out += json(it.key()).dump();
      out += ':';
    }
    enter(*it);  // may grow the stack: top is not used after this
  }
  return out;
}

// Typed reads of one key; JSON null counts as absent, a wrong type is an error.
struct Reader {
  // Holds the first fault. Reading goes on after it, and apply looks here once when all sections
  // are read.
  std::string err;

  // The pointer leads into the parsed document and is good as long as that lives unchanged.
  const json* field(const json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void wrong(const char* key, const char* want) {
    if (err.empty()) err = fmt::format("bambu: report key \"{}\" is not {}", key, want);
  }
  std::optional<std::string> text(const json& o, const char* key) {
    const json* v = field(o, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
      wrong(key, "a text");
      return std::nullopt;
    }
    return v->get<std::string>();
  }
  std::optional<double> number(const json& o, const char* key) {
    const json* v = field(o, key);
    if (!v) return std::nullopt;
    if (!v->is_number()) {
      wrong(key, "a number");
      return std::nullopt;
    }
    return v->get<double>();
  }
  std::optional<uint32_t> uint32(const json& o, const char* key) {
    const json* v = field(o, key);
    if (!v) return std::nullopt;
    // Both signed and unsigned storage are accepted within 0 to 0xFFFFFFFF; a fraction, a negative
    // or a larger number is a fault.
    if (v->is_number_unsigned() && v->get<uint64_t>() <= 0xFFFFFFFFull) return static_cast<uint32_t>(v->get<uint64_t>());
    if (v->is_number_integer() && v->get<int64_t>() >= 0 && v->get<int64_t>() <= 0xFFFFFFFFll)
      return static_cast<uint32_t>(v->get<int64_t>());
    wrong(key, "an unsigned 32-bit number");
    return std::nullopt;
  }
  // A flexible value: a text's content, or any other value's JSON text.
  std::optional<std::string> flex(const json& o, const char* key) {
    // The number 15 and the text "15" both come out as "15", so callers needn't care which form
    // was sent.
    const json* v = field(o, key);
    if (!v) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    return std::string(base::trim(jsonText(*v)));
  }
  // Null means either absent or of the wrong type; err tells the two apart.
  const json* object(const json& o, const char* key) {
    const json* v = field(o, key);
    if (v && !v->is_object()) {
      wrong(key, "an object");
      return nullptr;
    }
    return v;
  }
  const json* array(const json& o, const char* key) {
    const json* v = field(o, key);
    if (v && !v->is_array()) {
      wrong(key, "a list");
      return nullptr;
    }
    return v;
  }
};

struct HmsEntry {
  uint32_t attr = 0, code = 0;
};

// An empty optional means that this report did not say, which the merge must keep apart from an
// empty list or text.
struct AmsReport {
  std::optional<std::vector<RawUnit>> units;
  std::optional<std::string> trayNow, trayTar, trayPre, existBits;
};

// As in AmsReport, each optional left empty keeps the stored value as it is. Numbers stay doubles
// here and are cut to integers, where needed, in apply.
struct PrintReport {
  std::optional<std::string> command, sequenceID, result, reason, errCode;
  std::optional<std::string> gcodeState, subtaskName, taskID, subtaskID, gcodeFile;
  std::optional<double> mcPercent, mcRemaining, layerNum, totalLayerNum, nozzle, nozzleTarget, bed, bedTarget,
      chamber, spdLvl, printError, stgCur, homeFlag, amsStatus, hwSwitch;
  std::optional<std::string> wifiSignal, nozzleDiameter, nozzleType, printType, fun;
  std::optional<std::vector<HmsEntry>> hms;
  std::optional<AmsReport> ams;
  std::optional<RawTray> vtTray;
  std::optional<std::vector<std::pair<std::string, std::string>>> lights;
};

struct InfoReport {
  std::optional<std::string> command, sequenceID, result;
  std::vector<std::pair<std::string, std::string>> modules;  // name, sw_ver
};

struct SystemReport {
  std::optional<std::string> command, sequenceID, result, reason, errCode;
};

// A missing id becomes "", which indexOf and carried later count as slot 0.
RawTray readTray(Reader& r, const json& t) {
  RawTray raw;
  raw.id = r.text(t, "id").value_or("");
  raw.type = r.text(t, "tray_type");
  raw.color = r.text(t, "tray_color");
  raw.subBrands = r.text(t, "tray_sub_brands");
  raw.infoIdx = r.text(t, "tray_info_idx");
  raw.remain = r.flex(t, "remain");
  raw.tempMin = r.flex(t, "nozzle_temp_min");
  raw.tempMax = r.flex(t, "nozzle_temp_max");
  raw.tagUID = r.text(t, "tag_uid");
  raw.trayUUID = r.text(t, "tray_uuid");
  return raw;
}

PrintReport readPrint(Reader& r, const json& p) {
  PrintReport pr;
  pr.command = r.text(p, "command");
  pr.sequenceID = r.flex(p, "sequence_id");
  pr.result = r.text(p, "result");
  pr.reason = r.text(p, "reason");
  pr.errCode = r.flex(p, "err_code");
  pr.gcodeState = r.text(p, "gcode_state");
  pr.subtaskName = r.text(p, "subtask_name");
  pr.taskID = r.text(p, "task_id");
  pr.subtaskID = r.text(p, "subtask_id");
  pr.gcodeFile = r.text(p, "gcode_file");
  pr.mcPercent = r.number(p, "mc_percent");
  pr.mcRemaining = r.number(p, "mc_remaining_time");
  pr.layerNum = r.number(p, "layer_num");
  pr.totalLayerNum = r.number(p, "total_layer_num");
  pr.nozzle = r.number(p, "nozzle_temper");
  pr.nozzleTarget = r.number(p, "nozzle_target_temper");
  pr.bed = r.number(p, "bed_temper");
  pr.bedTarget = r.number(p, "bed_target_temper");
  pr.chamber = r.number(p, "chamber_temper");
  pr.spdLvl = r.number(p, "spd_lvl");
  pr.wifiSignal = r.text(p, "wifi_signal");
  pr.printError = r.number(p, "print_error");
  if (const json* h = r.array(p, "hms")) {
    std::vector<HmsEntry> list;
    for (const json& e : *h) {
      // A null entry is kept as a zero pair, unlike nulls in the other lists, which are skipped.
      if (e.is_null()) {
        list.push_back({});
        continue;
      }
      if (!e.is_object()) {
        r.wrong("hms", "a list of objects");
        // The shortened list does no harm: the recorded fault makes apply fail before it is used.
        break;
      }
      list.push_back({r.uint32(e, "attr").value_or(0), r.uint32(e, "code").value_or(0)});
    }
    // Set even when the list is empty, and that is how a report clears the stored notices.
    pr.hms = std::move(list);
  }
  pr.stgCur = r.number(p, "stg_cur");
  if (const json* a = r.object(p, "ams")) {
    AmsReport ar;
    if (const json* units = r.array(*a, "ams")) {
      std::vector<RawUnit> list;
      for (const json& u : *units) {
        if (u.is_null()) continue;
        if (!u.is_object()) {
          r.wrong("ams", "a list of objects");
          break;
        }
        RawUnit unit;
        unit.id = r.text(u, "id").value_or("");
        if (const json* trays = r.array(u, "tray")) {
          for (const json& t : *trays) {
            if (t.is_null()) continue;
            if (!t.is_object()) {
              r.wrong("tray", "a list of objects");
              break;
            }
            unit.trays.push_back(readTray(r, t));
          }
        }
        list.push_back(std::move(unit));
      }
      // Only the units this message names; apply merges them by id and keeps the others.
      ar.units = std::move(list);
    }
    ar.trayNow = r.text(*a, "tray_now");
    ar.trayTar = r.text(*a, "tray_tar");
    ar.trayPre = r.text(*a, "tray_pre");
    ar.existBits = r.text(*a, "tray_exist_bits");
    pr.ams = std::move(ar);
  }
  if (const json* vt = r.object(p, "vt_tray")) pr.vtTray = readTray(r, *vt);
  if (const json* l = r.array(p, "lights_report")) {
    std::vector<std::pair<std::string, std::string>> list;
    for (const json& e : *l) {
      if (e.is_null()) continue;
      if (!e.is_object()) {
        r.wrong("lights_report", "a list of objects");
        break;
      }
      list.emplace_back(r.text(e, "node").value_or(""), r.text(e, "mode").value_or(""));
    }
    pr.lights = std::move(list);
  }
  pr.nozzleDiameter = r.flex(p, "nozzle_diameter");
  pr.nozzleType = r.text(p, "nozzle_type");
  pr.printType = r.text(p, "print_type");
  pr.fun = r.text(p, "fun");
  pr.homeFlag = r.number(p, "home_flag");
  pr.amsStatus = r.number(p, "ams_status");
  pr.hwSwitch = r.number(p, "hw_switch_state");
  return pr;
}

// Exact upper-case words. Besides answering printing(), the set decides when apply takes a state
// change for a new print.
bool isPrintingWord(std::string_view w) {
  return w == "INIT" || w == "PAUSE" || w == "PREPARE" || w == "RUNNING" || w == "SLICING";
}

// The id is left out, as callers have already matched the tray by it.
void mergeTray(RawTray& into, const RawTray& from) {
  auto m = [](std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (b) a = b;
  };
  m(into.type, from.type);
  m(into.color, from.color);
  m(into.subBrands, from.subBrands);
  m(into.infoIdx, from.infoIdx);
  m(into.remain, from.remain);
  m(into.tempMin, from.tempMin);
  m(into.tempMax, from.tempMax);
  m(into.tagUID, from.tagUID);
  m(into.trayUUID, from.trayUUID);
}

// Four slots to a unit: unit "1" with tray "2" gives 6. An unreadable id counts as 0, and a result
// outside int gives -1.
int indexOf(std::string_view unit, std::string_view tray) {
  int64_t u = decimal(unit).value_or(0);
  int64_t t = decimal(tray).value_or(0);
  int64_t i = t + u * 4;
  if (i > std::numeric_limits<int>::max() || i < std::numeric_limits<int>::min()) return -1;
  return static_cast<int>(i);
}

// Whether a slot id is one an AMS unit can have (four slots); an unreadable id
// counts as 0.
bool carried(std::string_view id) {
  int64_t v = decimal(id).value_or(0);
  return v >= 0 && v < 4;
}

// An absent or unreadable number gives nullopt, which callers take as "keep the old value".
std::optional<int> trayNumber(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  auto v = decimal(base::trim(*s));
  if (!v || *v > std::numeric_limits<int>::max() || *v < std::numeric_limits<int>::min()) return std::nullopt;
  return static_cast<int>(*v);
}

// Characters after the sixth are dropped: "ff6a13FF" gives "#FF6A13".
std::string upperHex6(std::string_view s) {
  std::string out = "#";
  for (char c : s.substr(0, 6)) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Splits each number into its upper and lower 16 bits: attr 0x03001000 with code 0x00020002 gives
// "0300_1000_0002_0002", a form that codeKey accepts.
std::string hmsText(uint32_t attr, uint32_t code) {
  return fmt::format("{:04X}_{:04X}_{:04X}_{:04X}", attr >> 16, attr & 0xFFFF, code >> 16, code & 0xFFFF);
}

bool Status::printing() const { return isPrintingWord(gcodeState); }

// The first value needs a known fun with bit 29 clear. The second tells whether fun was heard at
// all, so a false first value can be read as "no" or as "not known yet".
Status::Takes Status::takesCommands() const {
  return Takes{funKnown && (fun & (uint64_t{1} << 29)) == 0, funKnown};
}

bool Status::homed(char axis) const {
  // With no flag heard, or a flag of 0, the axis counts as homed. Otherwise bits 0, 1 and 2 stand
  // for X, Y and Z: a flag of 5 means X and Z but not Y.
  if (!homeKnown || homeFlag == 0) return true;
  switch (std::toupper(static_cast<unsigned char>(axis))) {
    case 'X': return (homeFlag & 1) != 0;
    case 'Y': return (homeFlag & 2) != 0;
    case 'Z': return (homeFlag & 4) != 0;
    default: return false;
  }
}

std::vector<int> Status::unreadSlots() const {
  std::vector<int> out;
  for (const Tray& t : trays) {
    if (t.present && !t.external && t.material.empty()) out.push_back(t.index);
  }
  // Units are stored in the order they were first heard, which need not be the order of their
  // numbers.
  std::sort(out.begin(), out.end());
  return out;
}

// A missing result counts as success, provided the error code is empty or "0" too.
bool Response::ok() const {
  std::string r = base::toLower(result);
  return (r.empty() || r == "ok" || r == "success") && (errCode.empty() || errCode == "0");
}

// Notes when a tray was last heard of, with one entry per index; trayOf hands the time on as
// confirmedAt.
void ReportState::say(int index, Time t) {
  for (auto& [i, at] : said_) {
    if (i == index) {
      at = t;
      return;
    }
  }
  said_.emplace_back(index, t);
}

Time ReportState::saidAt(int index) const {
  for (const auto& [i, at] : said_) {
    if (i == index) return at;
  }
  // The default time stands for a tray not heard of yet.
  return Time{};
}

// Counts open brackets outside texts without parsing: {"a":"[[","b":[1]} gives 2, since the
// brackets inside the text don't count.
size_t jsonDepth(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is passed over, so an escaped quote doesn't end the text.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"': inString = true; break;
      case '{':
      case '[': deepest = std::max(deepest, ++depth); break;
      case '}':
      case ']':
        // A stray closing bracket must not wrap the unsigned depth round to a huge value.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

base::Result<std::optional<Response>> ReportState::apply(std::string_view message, Time at) {
  // Counts the units and slots left out of this one message; cleared first, so a failed call also
  // leaves 0.
  ignored_ = 0;
  // Runs on the raw text, so a message nested too deeply is refused before a document is built
  // from it.
  if (jsonDepth(message) > kJSONDepthLimit) {
    return base::failf("bambu: report nests deeper than {} levels", kJSONDepthLimit);
  }
  json doc = json::parse(message.begin(), message.end(), nullptr, false);
  if (doc.is_discarded()) return base::fail("bambu: report is not JSON");
  if (!doc.is_object()) return base::fail("bambu: report is not a JSON object");

  Reader r;
  std::optional<PrintReport> print;
  std::optional<InfoReport> info;
  std::optional<SystemReport> system;
  // The three sections are read in full before any of them is applied.
  if (const json* p = r.object(doc, "print")) print = readPrint(r, *p);
  if (const json* i = r.object(doc, "info")) {
    InfoReport ir;
    ir.command = r.text(*i, "command");
    ir.sequenceID = r.flex(*i, "sequence_id");
    ir.result = r.text(*i, "result");
    if (const json* mods = r.array(*i, "module")) {
      for (const json& m : *mods) {
        if (m.is_null()) continue;
        if (!m.is_object()) {
          r.wrong("module", "a list of objects");
          break;
        }
        ir.modules.emplace_back(r.text(m, "name").value_or(""), r.text(m, "sw_ver").value_or(""));
      }
    }
    info = std::move(ir);
  }
  if (const json* s = r.object(doc, "system")) {
    SystemReport sr;
    sr.command = r.text(*s, "command");
    sr.sequenceID = r.flex(*s, "sequence_id");
    sr.result = r.text(*s, "result");
    sr.reason = r.text(*s, "reason");
    sr.errCode = r.flex(*s, "err_code");
    system = std::move(sr);
  }
  // The last way out with an error. Nothing above has touched the stored status, so a faulty
  // message changes none of it; merging must stay below this line.
  if (!r.err.empty()) return base::fail(std::move(r.err));

  std::optional<Response> answer;
  const Time t = at;
  if (print) {
    PrintReport& p = *print;
    // A command word other than "push_status" marks the answer to one of our
    // requests, which repeats the request's parameters ("print_error",
    // "task_id"...): those are what we asked, not the printer's state.
    if (!p.command || *p.command == "push_status") {
      Status& s = status_;
      if (p.gcodeState) {
        // Going from a state that is no printing word to one that is means a new print, so the old
        // progress is cleared. This has to come before the fields below, so that progress in the
        // same message wins. PAUSE to RUNNING clears nothing, as both are printing words.
        if (isPrintingWord(*p.gcodeState) && !isPrintingWord(s.gcodeState)) {
          s.percent = s.layer = s.totalLayers = s.remainingMinutes = 0;
        }
        s.gcodeState = *p.gcodeState;
      }
      if (p.subtaskName) s.subtask = *p.subtaskName;
      if (p.taskID) s.taskID = *p.taskID;
      if (p.subtaskID) s.subtaskID = *p.subtaskID;
      if (p.gcodeFile) s.file = *p.gcodeFile;
      if (p.mcPercent) s.percent = truncInt(*p.mcPercent);
      if (p.layerNum) s.layer = truncInt(*p.layerNum);
      if (p.totalLayerNum) s.totalLayers = truncInt(*p.totalLayerNum);
      if (p.mcRemaining) s.remainingMinutes = truncInt(*p.mcRemaining);
      if (p.nozzle) s.nozzle = *p.nozzle;
      if (p.nozzleTarget) s.nozzleTarget = *p.nozzleTarget;
      if (p.bed) s.bed = *p.bed;
      if (p.bedTarget) s.bedTarget = *p.bedTarget;
      if (p.chamber) s.chamber = *p.chamber;
      if (p.spdLvl) s.speedLevel = truncInt(*p.spdLvl);
      if (p.printError) s.printError = truncInt64(*p.printError);
      if (p.stgCur) s.stage = truncInt(*p.stgCur);
      if (p.wifiSignal) {
        std::string_view w = *p.wifiSignal;
        // "-45dBm" becomes "-45" and is stored as -45; a text that is no number leaves the old
        // value.
        if (w.size() > 2 && w.ends_with("dBm")) w.remove_suffix(3);
        if (auto v = trayNumber(std::string(w))) s.wifiDBM = *v;
      }
      if (p.fun) {
        // An unreadable value changes neither fun nor funKnown.
        if (auto v = hex(base::trim(*p.fun))) {
          s.fun = *v;
          s.funKnown = true;
        }
      }
      if (p.homeFlag) {
        s.homeFlag = truncInt(*p.homeFlag);
        s.homeKnown = true;
      }
      // The list is replaced whole, as the report names the notices now standing.
      if (p.hms) {
        s.hms.clear();
        s.hms.reserve(p.hms->size());
        for (const HmsEntry& e : *p.hms) s.hms.push_back(hmsText(e.attr, e.code));
      }
      if (p.lights) {
        for (const auto& [node, mode] : *p.lights) {
          // Any mode other than "on" counts as off; a report without this node leaves the light as
          // it was.
          if (node == "chamber_light") s.lightOn = mode == "on";
        }
      }
      if (p.nozzleDiameter) s.nozzleDiameter = *p.nozzleDiameter;
      if (p.nozzleType) s.nozzleType = *p.nozzleType;
      if (p.printType) s.printType = *p.printType;
      if (p.ams) {
        AmsReport& a = *p.ams;
        if (a.units) {
          for (const RawUnit& ru : *a.units) {
            auto u = std::find_if(units_.begin(), units_.end(), [&](const RawUnit& x) { return x.id == ru.id; });
            if (u == units_.end()) {
              // A unit already known is still merged when the store is full; a new one is counted
              // as ignored and its trays are passed over.
              if (units_.size() >= kAMSUnits) {
                ignored_ += 1;
                continue;
              }
              units_.push_back(RawUnit{ru.id, {}});
              // Fetched again, since push_back may have moved the units and made the old iterator
              // invalid.
              u = units_.end() - 1;
            }
            for (const RawTray& rt : ru.trays) {
              auto tr = std::find_if(u->trays.begin(), u->trays.end(), [&](const RawTray& x) { return x.id == rt.id; });
              if (tr == u->trays.end()) {
                // A new slot needs both room in its unit and an id from 0 to 3.
                if (u->trays.size() >= kAMSSlots || !carried(rt.id)) {
                  ignored_ += 1;
                  continue;
                }
                u->trays.push_back(RawTray{rt.id, {}, {}, {}, {}, {}, {}, {}, {}, {}});
                tr = u->trays.end() - 1;
              }
              mergeTray(*tr, rt);
              // Even a tray sent with nothing but its id counts as heard of.
              say(indexOf(u->id, tr->id), t);
            }
          }
        }
        if (a.existBits) {
          // Comes after the merge, so a slot whose bit is clear ends up empty even if this message
          // also described it. Bits "5" is binary 0101: in unit 0, slots 0 and 2 keep their data
          // while 1 and 3 are reduced to their ids.
          if (auto bits = hex(base::trim(*a.existBits))) {
            existBits_ = *bits;
            for (RawUnit& u : units_) {
              for (RawTray& tr : u.trays) {
                int i = indexOf(u.id, tr.id);
                // Shifting by 64 or more is undefined, so slots beyond the mask are left as they
                // are.
                if (i < 0 || i >= 64) continue;
                if ((*bits >> i) & 1) continue;
                tr = RawTray{tr.id, {}, {}, {}, {}, {}, {}, {}, {}, {}};
                say(i, t);
              }
            }
          }
        }
        if (auto v = trayNumber(a.trayNow)) {
          s.activeTray = *v;
          s.activeKnown = true;
        }
        if (auto v = trayNumber(a.trayTar)) targetTray_ = *v;
        if (auto v = trayNumber(a.trayPre)) previousTray_ = *v;
      }
      if (p.amsStatus) amsStatus_ = truncInt(*p.amsStatus);
      // Just the value 1 means that filament is seen; any other number is stored as not seen.
      if (p.hwSwitch) headSensor_ = *p.hwSwitch == 1;
      if (p.vtTray) {
        if (!external_) external_ = RawTray{};
        mergeTray(*external_, *p.vtTray);
        // 254 is the index rebuildTrays gives the external tray, so the time is found again there.
        say(254, t);
      }
      // Has to follow the merges, the exist bits and the calls to say, because the public trays
      // are computed from all three.
      if (p.ams || p.vtTray) rebuildTrays();
    }

    // A command word alone is no answer; a result, a reason or an error code must come with it.
    if (p.command && *p.command != "push_status" && (p.result || p.reason || p.errCode)) {
      answer = Response{"print", *p.command, p.sequenceID.value_or(""), p.result.value_or(""),
                        p.reason.value_or(""), p.errCode.value_or("")};
    }
  }
  if (info && info->command) {
    for (const auto& [name, ver] : info->modules) {
      // The firmware version is that of the "ota" module; an empty version doesn't erase the known
      // one.
      if (name == "ota" && !ver.empty()) status_.firmware = ver;
    }
    // Replaces an answer from the print section, and the system section below replaces this one: a
    // message yields one answer at most.
    answer = Response{"info", *info->command, info->sequenceID.value_or(""), info->result.value_or(""), "", ""};
  }
  if (system && system->command) {
    answer = Response{"system",
                      *system->command,
                      system->sequenceID.value_or(""),
                      system->result.value_or(""),
                      system->reason.value_or(""),
                      system->errCode.value_or("")};
  }
  return answer;
}

// Derives one public tray from the raw texts, the exist bits and the recorded times. It changes no
// state, so calling it again gives the same tray.
Tray ReportState::trayOf(const RawTray& raw, int index, bool external) const {
  Tray t;
  t.index = index;
  t.external = external;
  t.material = raw.type.value_or("");
  t.name = raw.subBrands.value_or("");
  t.filamentID = raw.infoIdx.value_or("");
  if (raw.remain) {
    auto v = decimal(*raw.remain);
    // Unreadable, negative or too large becomes -1, while an absent value leaves the default of
    // Tray.
    t.remaining = (v && *v >= 0 && *v <= std::numeric_limits<int>::max()) ? static_cast<int>(*v) : -1;
  }
  if (raw.color) {
    std::string_view c = base::trim(*raw.color);
    // A colour is passed on only with a known material, so an emptied slot shows none.
    if (c.size() >= 6 && raw.type && !raw.type->empty()) t.color = upperHex6(c);
  }
  // Without exist bits, or for the external tray, presence keeps the default of Tray.
  if (!external && existBits_ && index >= 0 && index < 64) t.present = ((*existBits_ >> index) & 1) != 0;
  auto degrees = [](const std::optional<std::string>& s) {
    if (!s) return 0;
    auto v = decimal(*s);
    return (v && *v >= 0 && *v <= std::numeric_limits<int>::max()) ? static_cast<int>(*v) : 0;
  };
  t.nozzleMin = degrees(raw.tempMin);
  t.nozzleMax = degrees(raw.tempMax);
  // Without a material, or with neither identifier reported, there is no telling where the data
  // came from.
  if (!raw.type || raw.type->empty() || (!raw.tagUID && !raw.trayUUID)) {
    t.source = TraySource::Unknown;
  } else {
    // An identifier made up of zeros counts as no tag; one other character in either identifier is
    // enough for Tag.
    auto tagged = [](const std::optional<std::string>& s) {
      if (!s) return false;
      auto b = s->find_first_not_of('0');
      return b != std::string::npos;
    };
    t.source = (tagged(raw.tagUID) || tagged(raw.trayUUID)) ? TraySource::Tag : TraySource::Hand;
  }
  t.confirmedAt = saidAt(index);
  return t;
}

// Builds the list afresh, so emptied slots and new times show up. The external tray goes last,
// after the units in stored order.
void ReportState::rebuildTrays() {
  std::vector<Tray> trays;
  for (const RawUnit& u : units_) {
    for (const RawTray& tr : u.trays) trays.push_back(trayOf(tr, indexOf(u.id, tr.id), false));
  }
  if (external_) trays.push_back(trayOf(*external_, 254, true));
  status_.trays = std::move(trays);
}

Status ReportState::snapshot() const {
  Status s = status_;
  s.amsStatus = amsStatus_.value_or(0);
  s.targetTray = targetTray_.value_or(-1);
  s.previousTray = previousTray_.value_or(-1);
  s.headSeesFilament = headSensor_.value_or(false);
  s.headSensorKnown = headSensor_.has_value();
  return s;
}

}  // namespace tarvo::bambu
