// printersim: simulated Bambu Lab printers on this computer's loopback addresses,
// each at a printer's own ports, until stopped. Tests start it as a process, and a
// person can point `tarvo agent` at it to try the whole chain without a printer.
#include <arpa/inet.h>
#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <turbojpeg.h>

#include "internal/bambu/models.h"
#include "internal/base/flags.h"
#include "internal/base/signal.h"
#include "tools/printersim/printersim.h"

namespace {

using namespace tarvo;
using namespace tarvo::printersim;
using nlohmann::json;
namespace fs = std::filesystem;

// Printed by main for the help flags and followed there by the list of flags, which is why the
// text ends at "Flags:". The control requests described here are read in main's loop and in
// stopOf, so a change to one of those belongs here too.
constexpr const char* kAbout = R"(printersim runs simulated Bambu Lab printers on this computer until it is stopped
(Ctrl-C or SIGTERM). Each printer has its own loopback address (127.0.0.2, 127.0.0.3, ...)
with a printer's real ports: MQTT over TLS on 8883, its storage over FTPS on 990 and its
camera on 6000; each announces itself every few seconds to UDP port 2021. When all are
ready it prints one JSON line per printer: serial, model, address, access code and the
folder that holds its storage.

It needs root (ports below 1024, and a PAM service of each storage server's own that
checks the access code of the printer's user "bblp"), mosquitto, vsftpd, the PAM module
pam_pwdfile and openssl. Simulators run side by side, each with its own access code.

To try the whole chain without a printer:
  tarvo token mint agent agent -data DIR > token
  tarvo serve -data DIR -blobs DIR/blobs &
  printersim -printers 2 -models P1S,A1
  # write an agent config naming the printers it printed, or a "printers_file" to add
  # them from the app as they are announced, then:
  tarvo agent -config agent.json

A print started on a simulated printer runs for -print-seconds, then finishes and leaves
a timelapse video in its storage. SIGUSR1 takes every printer's broker down, as if the
printers left the network; the next SIGUSR1 brings them back.

A printer can be told to stop its print by itself, as a real one does on a fault, or
that a person put a spool in: write lines to the file named "control" in its JSON line
(write another file and rename it there); the printer reads it within a second and
removes it. Each line is one of
  fail CODE...    the print fails (gcode_state FAILED)
  pause CODE...   the printer pauses the print (gcode_state PAUSE), waiting for a person
  hms CODE...     the printer reports these HMS codes (none: it reports none again),
                  whatever it is doing
  spool SLOT      a spool is put into AMS slot SLOT (1 to 4) and its tag is not read
  load SLOT       the printer changes its filament to AMS slot SLOT (1 to 4): it heats
                  the nozzle, pushes the new filament in and purges, each step
                  reported for 2 s, then reports the change over
  store refuse    its storage refuses every file sent to it (553, as a printer's
                  storage that cannot take a file answers)
  store accept    its storage takes files again
where each CODE is a print error (0700_8011: filament ran out) or an HMS code
(HMS_0700_2000_0002_0001: AMS 1 slot 1 ran out), in the printer's own report.
A resume clears them, as at the printer's screen.

Flags:
)";

// Cuts at commas and drops empty pieces: "P1S,A1" gives two entries, "PLA,,PETG" also two, and ""
// none. The slot positions of a material list therefore close up over a gap. The loop also runs
// with at equal to the size, and ends because the last piece moves at one past it.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    if (comma > at) out.push_back(s.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

// Looks the name up exactly as spelled, case included. An empty result means the model is unknown,
// and main uses that to reject a -models entry before it starts anything.
std::string serialPrefix(std::string_view model) {
  for (const auto& [prefix, name] : bambu::kSerialModels) {
    if (name == model) return std::string(prefix);
  }
  return {};
}

std::string codeOf(std::string_view model) {
  for (const auto& [name, code] : bambu::kModelCodes) {
    if (name == model) return std::string(code);
  }
  return {};
}

std::string addressAfter(const std::string& first, int i) {
  in_addr a{};
  inet_pton(AF_INET, first.c_str(), &a);
  a.s_addr = htonl(ntohl(a.s_addr) + static_cast<uint32_t>(i));
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// A camera frame: a real JPEG of a plain scene that changes shade with n, with a
// comment that names the frame (so a test can tell which one it got).
std::string picture(int n) {
  constexpr int w = 160, h = 120;
  std::vector<unsigned char> rgb(size_t(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Three bytes per pixel and no padding between rows, so the pixel at x = 2, y = 1 starts at
      // byte (160 + 2) * 3 = 486. The compressor is told the same below by a pitch of 0.
      unsigned char* px = &rgb[(size_t(y) * w + x) * 3];
      bool plate = y > h / 2;
      // Only the red of the lower half depends on n: 60 for frame 0, 100 for frame 4. The sum fits
      // a byte up to n = 19, which gives 250.
      px[0] = static_cast<unsigned char>(plate ? 60 + n * 10 : 200);
      px[1] = static_cast<unsigned char>(plate ? 60 : 200 - x / 2);
      px[2] = static_cast<unsigned char>(plate ? 70 : 210);
    }
  }
  tjhandle t = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  std::string out;
  // With a null jpeg pointer the library allocates the output itself, hence the tjFree below. The
  // size check makes sure that the two-byte start marker can be split off; when a step fails, the
  // result stays empty.
  if (t && tjCompress2(t, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, 80, 0) == 0 && size > 2) {
    // A comment segment right after the start marker: FF FE, its length, its text.
    std::string note = fmt::format("printersim frame {}", n);
    // The length of a JPEG segment counts its own two bytes but not the marker. "printersim frame
    // 0" has 18 characters, so len is 20 and is written high byte first as 00 14.
    size_t len = note.size() + 2;
    out.assign(reinterpret_cast<char*>(jpeg), 2);
    out += "\xFF\xFE";
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xFF);
    out += note;
    out.append(reinterpret_cast<char*>(jpeg) + 2, size - 2);
  }
  if (jpeg) tjFree(jpeg);
  if (t) tjDestroy(t);
  return out;
}

// One "fail" or "pause" line of a control file: the report's print error and HMS codes.
struct Stop {
  // "FAILED" or "PAUSE", or empty for an "hms" line, where main calls raiseHMS instead of
  // stopItself and the state of the print stays as it is.
  std::string state;
  uint32_t printError = 0;
  // Pairs in the order attr, code, as raiseHMS and stopItself put them into the report.
  std::vector<std::pair<uint32_t, uint32_t>> hms;
};

// Has three outcomes: a Stop; nothing with why untouched, for a blank line; and nothing with why
// set, for a line it cannot read. The caller tells the last two apart by why, so it must pass a
// fresh, empty string for each line, as main does.
std::optional<Stop> stopOf(const std::string& line, std::string& why) {
  std::vector<std::string> words;
  for (size_t at = 0; at < line.size();) {
    size_t end = line.find_first_of(" \t\r", at);
    if (end == std::string::npos) end = line.size();
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  if (words.empty()) return std::nullopt;
  Stop st;
  if (words[0] == "fail") st.state = "FAILED";
  else if (words[0] == "pause") st.state = "PAUSE";
  else if (words[0] == "hms") st.state = "";  // codes alone, the print goes on
  else {
    why = "no such request " + words[0];
    return std::nullopt;
  }
  // One bad code rejects the whole line, so a request is not carried out in part. Several HMS
  // codes add up, while a second print error replaces the first.
  for (size_t i = 1; i < words.size(); ++i) {
    std::string code = words[i];
    if (code.starts_with("HMS_")) code = code.substr(4);
    std::vector<uint32_t> groups;
    size_t at = 0;
    bool ok = !code.empty();
    // Running on to at == size catches a trailing underscore: "0700_" leaves an empty last group,
    // which fails the length check, and the code is refused.
    while (ok && at <= code.size()) {
      size_t end = code.find('_', at);
      if (end == std::string::npos) end = code.size();
      std::string g = code.substr(at, end - at);
      // Four hex digits are checked before the conversion, so std::stoul gets nothing it would
      // throw on, and a sign or an "0x" does not slip through.
      ok = g.size() == 4 && g.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
      if (ok) groups.push_back(static_cast<uint32_t>(std::stoul(g, nullptr, 16)));
      at = end + 1;
    }
    if (ok && groups.size() == 2) {
      // Two groups make one 32-bit number: 0700_8011 becomes 0x07008011, the form in which
      // stopItself compares it.
      st.printError = (groups[0] << 16) | groups[1];
    } else if (ok && groups.size() == 4) {
      // Four groups make two numbers: HMS_0700_2000_0002_0001 becomes attr 0x07002000 and code
      // 0x00020001.
      st.hms.emplace_back((groups[0] << 16) | groups[1], (groups[2] << 16) | groups[3]);
    } else {
      why = "not a print error nor an HMS code: " + words[i];
      return std::nullopt;
    }
  }
  return st;
}

// Counted, not flagged: two signals within one pass of the loop are two turns.
std::atomic<int> toggleBrokers{0};
// Does no more than add to an atomic, since a signal handler may interrupt code that holds a lock
// or is in the middle of an allocation. The work itself is done by main's loop, which takes the
// count and sets it back to 0.
extern "C" void onUsr1(int) { toggleBrokers.fetch_add(1); }

// One simulated printer with its servers. Members are destroyed in reverse order, so the printer's
// MQTT client goes before the broker it is connected to; keep broker declared ahead of printer.
struct Sim {
  std::string serial, model, address, name;
  fs::path dir;
  std::unique_ptr<Broker> broker;
  std::unique_ptr<Printer> printer;
  std::unique_ptr<Storage> storage;
  std::unique_ptr<Camera> camera;
  // Goes up by one a tick in PREPARE or RUNNING, is kept during PAUSE and is set back to 0 in
  // other states, so that a resumed print continues from its old percentage.
  int runningFor = 0;  // seconds a print has run
  // An index into the list that Printer::requests() returns. That list only grows, so the index
  // stays valid from tick to tick.
  size_t seen = 0;     // requests already looked at
  // A filament change under way: its tray and the AMS steps still to report, one a tick.
  int loading = -1;
  std::vector<int> steps;
};

// The AMS steps of loading a slot, one a tick (each held for two); 0 reports it over.
const std::vector<int> kLoadSteps{2, 2, 5, 5, 7, 7, 0};

}  // namespace

// Checks the flags first (exit 2), then starts the printers one after another (exit 1 when a
// server fails), prints their JSON lines, and loops once a second until a stop signal. An early
// return destroys sims, which stops the servers already started.
int main(int argc, char** argv) {
  // Comes before anything that starts a thread, because a new thread inherits the signal mask of
  // the one that makes it. A thread started earlier could still be hit by a stop signal and end
  // the process without the clean-up at the end of main.
  base::blockStopSignals();
  struct sigaction sa{};
  sa.sa_handler = onUsr1;
  // Lets restartable system calls carry on after SIGUSR1 instead of failing with EINTR in whatever
  // thread the signal lands on.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &sa, nullptr);
  base::FlagSet flags("printersim");
  auto& count = flags.integer("printers", 1, "how many printers to run");
  auto& models = flags.string("models", "P1S", "their models, comma-separated, taken in turn (P1S, X1C, A1, ...)");
  auto& trays = flags.string("trays", "PLA,PETG",
                             "materials loaded in AMS slots 1 to 4, comma-separated, each MATERIAL or MATERIAL:RRGGBB; "
                             "lists for several printers are separated by ';' and taken in turn");
  auto& answers = flags.string("answers", "normal",
                               "how each printer answers print requests (normal, fail, refuse, never), "
                               "comma-separated, taken in turn");
  auto& code = flags.string("code", "", "the access code of every printer (`code`; a random one when empty)");
  auto& first = flags.string("first", "127.0.0.2", "the address of the first printer; the next ones follow");
  auto& dirFlag = flags.string("dir", "", "where the printers keep their files (a new temporary folder when empty)");
  auto& announceTo = flags.string("announce-to", kAnnounceTo,
                                  "where announcements go, to UDP port 2021 (a printer broadcasts them)");
  auto& printSeconds = flags.integer("print-seconds", 60, "how long a started print runs");
  auto& mqttPort = flags.integer("mqtt-port", 8883, "the MQTT port");
  auto& ftpsPort = flags.integer("ftps-port", 990, "the storage port");
  auto& cameraPort = flags.integer("camera-port", 6000, "the camera port");
  std::vector<std::string> args(argv + 1, argv + argc);
  // Looked for before the flags are parsed, so that help is printed with exit 0 even beside a flag
  // that would be refused.
  for (const auto& a : args) {
    if (a == "-h" || a == "-help" || a == "--help" || a == "--h") {
      std::fputs(kAbout, stdout);
      std::fputs(flags.defaults().c_str(), stdout);
      return 0;
    }
  }
  if (flags.parse(args) != base::ParseResult::Ok) return 2;
  if (count < 1 || count > 200) {
    std::fprintf(stderr, "printersim: -printers must be 1 to 200\n");
    return 2;
  }
  auto modelList = split(models);
  for (const auto& m : modelList) {
    if (serialPrefix(m).empty()) {
      std::fprintf(stderr, "printersim: no such model %s\n", m.c_str());
      return 2;
    }
  }
  // A value such as "," passes the check above with no entries. The list must hold at least one,
  // because printers take their model by i modulo its size.
  if (modelList.empty()) modelList = {"P1S"};
  std::vector<std::vector<std::string>> trayLists;
  // Unlike split, this keeps empty pieces: "PLA;;PETG" gives three lists, and the second printer
  // gets an AMS without spools. Even an empty flag gives one empty list, so the modulo over
  // trayLists below does not divide by zero.
  for (size_t at = 0; at <= trays.size();) {
    size_t semi = trays.find(';', at);
    if (semi == std::string::npos) semi = trays.size();
    trayLists.push_back(split(trays.substr(at, semi - at)));
    if (trayLists.back().size() > 4) {
      std::fprintf(stderr, "printersim: an AMS has 4 slots\n");
      return 2;
    }
    at = semi + 1;
  }
  std::vector<Answer> answerList;
  for (const auto& a : split(answers)) {
    if (a == "normal") answerList.push_back(Answer::Normal);
    else if (a == "fail") answerList.push_back(Answer::Fail);
    else if (a == "refuse") answerList.push_back(Answer::Refuse);
    else if (a == "never") answerList.push_back(Answer::Never);
    else {
      std::fprintf(stderr, "printersim: no such answer %s\n", a.c_str());
      return 2;
    }
  }
  if (answerList.empty()) answerList = {Answer::Normal};
  std::mt19937 rng(std::random_device{}());
  // Padded to eight digits, so 4217 becomes "00004217". Every printer of this run shares the code,
  // which is printed in the JSON lines.
  if (code.empty()) code = fmt::format("{:08}", rng() % 100000000);
  fs::path dir = dirFlag;
  bool ownDir = false;
  if (dir.empty()) {
    // A writable array, not a pointer to a literal, because mkdtemp writes the name it chose over
    // the X characters.
    char tmpl[] = "/tmp/printersim-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      std::perror("printersim: mkdtemp");
      return 1;
    }
    dir = tmpl;
    ownDir = true;
    // Each storage server serves its folder in here as an account of its own, which
    // must pass through it (mkdtemp makes it 0700): every session would end at login.
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec, ec);
    if (ec) {
      std::fprintf(stderr, "printersim: chmod %s: %s\n", dir.c_str(), ec.message().c_str());
      return 1;
    }
  }

  // Serials of this run's own: printers of two simulators with one serial would each
  // be taken for the other moved, by every agent that hears both announce.
  const uint64_t serialBase = 100'000'000'000 + rng() % 800'000'000'000;
  std::vector<std::unique_ptr<Sim>> sims;
  // The AMS of one printer: its materials, each white unless a colour follows it.
  auto amsOf = [](const std::vector<std::string>& trayList) {
    json ams = json::array();
    for (size_t i = 0; i < 4; ++i) {
      json t = {{"id", std::to_string(i)}};
      // A slot beyond the end of the list keeps just its id, which is how an empty slot looks in
      // the report.
      if (i < trayList.size()) {
        std::string material = trayList[i], color = "FFFFFF";
        // "PETG:00FF00" splits into material PETG and colour 00FF00. The FF added below brings the
        // colour to the eight digits that tray colours have in a report.
        if (auto colon = material.find(':'); colon != std::string::npos) {
          color = material.substr(colon + 1);
          material.resize(colon);
        }
        t = {{"id", std::to_string(i)}, {"tray_type", material}, {"tray_color", color + "FF"},
             {"tray_sub_brands", "Bambu " + material + " Basic"}, {"tray_info_idx", "GFA00"},
             {"remain", 100}, {"nozzle_temp_min", "190"}, {"nozzle_temp_max", "230"},
             {"tag_uid", "0000000000000000"}, {"tray_uuid", "00000000000000000000000000000000"}};
      }
      ams.push_back(t);
    }
    return ams;
  };
  // The order within one printer matters: Printer logs in to the broker while it is constructed,
  // and the storage and the camera share a certificate made just before them. Each part is checked
  // before the next one starts.
  for (int i = 0; i < count; ++i) {
    auto s = std::make_unique<Sim>();
    s->model = modelList[static_cast<size_t>(i) % modelList.size()];
    // The base already has twelve digits and i is added to it, so printers of one run get serials
    // that follow each other, each behind the prefix of its own model.
    s->serial = fmt::format("{}{:012}", serialPrefix(s->model), serialBase + static_cast<uint64_t>(i));
    s->address = addressAfter(first, i);
    s->name = fmt::format("Sim {}", i + 1);
    s->dir = dir / s->serial;
    fs::create_directories(s->dir / "broker");
    fs::create_directories(s->dir / "ftps");
    s->broker = std::make_unique<Broker>(s->dir / "broker", s->serial, code, "",
                                         Place{s->address, static_cast<int>(mqttPort)});
    if (!s->broker->ok()) {
      std::fprintf(stderr, "printersim: the broker of %s did not start (%s:%lld)\n", s->serial.c_str(),
                   s->address.c_str(), static_cast<long long>(mqttPort));
      return 1;
    }
    s->printer = std::make_unique<Printer>(*s->broker, s->serial);
    if (!s->printer->ok()) {
      std::fprintf(stderr, "printersim: the printer %s did not start\n", s->serial.c_str());
      return 1;
    }
    const auto& trayList = trayLists[static_cast<size_t>(i) % trayLists.size()];
    // One bit per filled slot: two materials give (1 << 2) - 1 = 3, four give 15, written as "f",
    // and none gives 0.
    int exist = (1 << trayList.size()) - 1;
    // The merge replaces the default AMS units as a whole, because they are an array, but keeps
    // tray_now and its neighbours, which are separate fields. Nothing is pushed; a client sees
    // these trays when it asks with pushall.
    s->printer->setPrint({{"ams", {{"ams", json::array({{{"id", "0"}, {"tray", amsOf(trayList)}}})},
                                   {"tray_exist_bits", fmt::format("{:x}", exist)}}}});
    s->printer->setAnswer(answerList[static_cast<size_t>(i) % answerList.size()]);
    Cert cert = makeCert(s->dir / "ftps", s->serial);
    s->storage = std::make_unique<Storage>(s->dir / "ftps", cert, code,
                                           Place{s->address, static_cast<int>(ftpsPort)});
    if (!s->storage->ok()) {
      std::fprintf(stderr, "printersim: the storage of %s did not start: %s\n", s->serial.c_str(),
                   s->storage->why().c_str());
      return 1;
    }
    std::vector<Frame> frames;
    for (int f = 0; f < 5; ++f) {
      Frame fr;
      fr.bytes = picture(f);
      frames.push_back(std::move(fr));
    }
    s->camera = std::make_unique<Camera>(cert, frames, false, Place{s->address, static_cast<int>(cameraPort)});
    // With a gap set, the five pictures repeat until the client leaves. Camera reads the gap once
    // per connection, so it is set here, before the printer is announced to anyone.
    s->camera->setLoop(std::chrono::milliseconds(200));
    // Camera is not asked whether it is well, so a real connection to its port shows whether it
    // listens.
    if (!waitListening(static_cast<int>(cameraPort), std::chrono::seconds(10), s->address)) {
      std::fprintf(stderr, "printersim: the camera of %s did not start\n", s->serial.c_str());
      return 1;
    }
    sims.push_back(std::move(s));
  }
  for (const auto& s : sims) {
    json line = {{"serial", s->serial},
                 {"model", s->model},
                 {"address", s->address},
                 {"access_code", code},
                 {"name", s->name},
                 {"storage", s->storage->root().string()},
                 {"control", (s->dir / "control").string()}};
    std::printf("%s\n", line.dump().c_str());
  }
  // On a pipe stdout is buffered in blocks, and a test that waits for these lines before it
  // connects would otherwise wait for ever.
  std::fflush(stdout);

  base::Context stop = base::signalContext(base::Context::background());
  bool brokersUp = true;
  int tick = 0;
  while (stop.sleep(std::chrono::milliseconds(1000))) {
    // The exchange reads and clears in one step, so a signal that arrives during these turns is
    // kept for the next pass. Two signals at once take the brokers down and bring them up again.
    for (int turns = toggleBrokers.exchange(0); turns > 0; --turns) {
      brokersUp = !brokersUp;
      for (auto& s : sims) {
        if (brokersUp) {
          // The broker comes back on its old ports, as its configuration file is unchanged, and
          // the printer's MQTT client reconnects to it from its own network thread.
          if (!s->broker->start()) std::fprintf(stderr, "printersim: the broker of %s did not start again\n", s->serial.c_str());
        } else {
          s->broker->stop();
        }
      }
      std::fprintf(stderr, "printersim: brokers %s\n", brokersUp ? "up" : "down");
    }
    ++tick;
    for (auto& s : sims) {
      // Every print request a printer got (starts, pauses, moves ...), as one JSON line.
      auto reqs = s->printer->requests();
      for (; s->seen < reqs.size(); ++s->seen) {
        const auto& r = reqs[s->seen];
        // A payload that was not JSON is kept as a discarded value, for which contains is false.
        // The object check has to come before value(), which throws on other types.
        if (r.contains("print") && r["print"].is_object() && r["print"].value("command", "") != "pushall") {
          std::printf("%s\n", json{{"serial", s->serial}, {"print", r["print"]}}.dump().c_str());
          std::fflush(stdout);
        }
      }
      // True on ticks 1, 6, 11 and so on: the first pass announces the printers at once, and then
      // every fifth one does.
      if (tick % 5 == 1) {
        // Sent from the printer's own address, so that the source of the datagram agrees with the
        // location in its text.
        sendDatagram(announceTo, 2021, notifyText(s->serial, s->address, codeOf(s->model), s->name), s->address);
      }
      // What the person at the test asked of the printer.
      if (auto control = s->dir / "control"; fs::exists(control)) {
        std::ifstream in(control);
        std::string line;
        while (std::getline(in, line)) {
          std::string why;
          // sscanf gives 1 only when a number was read. "spool x" therefore falls through the
          // branches to stopOf, which reports that there is no such request. slot stays in scope
          // for the "load" branch.
          if (int slot = 0; std::sscanf(line.c_str(), "spool %d", &slot) == 1) {
            if (slot >= 1 && slot <= 4) s->printer->newSpool(slot - 1);
            std::fprintf(stderr, "printersim: %s: %s\n", s->serial.c_str(), line.c_str());
          } else if (std::sscanf(line.c_str(), "load %d", &slot) == 1) {
            if (slot >= 1 && slot <= 4) {
              // A load asked for while another is under way replaces it and starts again from the
              // first step.
              s->loading = slot - 1;
              s->steps = kLoadSteps;
            }
            std::fprintf(stderr, "printersim: %s: %s\n", s->serial.c_str(), line.c_str());
          } else if (line == "store refuse" || line == "store accept") {
            s->storage->refuseStores(line == "store refuse");
            std::fprintf(stderr, "printersim: %s: %s\n", s->serial.c_str(), line.c_str());
          } else if (auto asked = stopOf(line, why)) {
            if (asked->state.empty()) s->printer->raiseHMS(asked->hms);
            else s->printer->stopItself(asked->state, asked->printError, asked->hms);
            std::fprintf(stderr, "printersim: %s: %s\n", s->serial.c_str(), line.c_str());
          } else if (!why.empty()) {
            std::fprintf(stderr, "printersim: %s: %s\n", s->serial.c_str(), why.c_str());
          }
        }
        // Removed once its lines are read, so that a request is carried out once and not on each
        // tick.
        fs::remove(control);
      }
      // One step a tick. The final 0 in kLoadSteps makes filamentChange report the new tray as the
      // current one, after which the list is empty and this is skipped.
      if (!s->steps.empty()) {
        s->printer->filamentChange(s->loading, s->steps.front());
        s->steps.erase(s->steps.begin());
      }
      std::string state = s->printer->fullPrint().value("gcode_state", "");
      if (state == "PREPARE" || state == "RUNNING") {
        ++s->runningFor;
        // At least 1, because the next line divides by it when -print-seconds is 0.
        int total = std::max<int>(1, static_cast<int>(printSeconds));
        // With 60 seconds, tick 15 gives 15 * 100 / 60 = 25 percent.
        int percent = std::min(100, s->runningFor * 100 / total);
        // The percentage doubles as the layer of 100. The minutes are rounded down: 30 of 150
        // seconds leaves 120 / 60 = 2. The inner min keeps the remainder from going below 0.
        s->printer->progress(percent, percent, 100, (total - std::min(total, s->runningFor)) / 60);
        // At 100 percent progress() has just set the state to FINISH, so the next tick does not
        // come in here and the video is written once per print.
        if (percent >= 100) {
          s->runningFor = 0;
          // Written straight into the folder that the storage serves, not sent over FTPS. The
          // content is a line naming the printer and the tick, followed by filler, so a test can
          // recognise the file but not play it.
          auto video = s->storage->root() / "timelapse" / fmt::format("video_{}.mp4", tick);
          std::FILE* f = std::fopen(video.c_str(), "wb");
          if (f) {
            std::string bytes = fmt::format("printersim timelapse of {} at {}", s->serial, tick);
            bytes.append(4096, 'v');
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
          }
        }
      } else if (state != "PAUSE") {
        s->runningFor = 0;  // a paused print goes on where it stopped
      }
    }
  }
  // The servers must be gone before their folder is deleted, since they keep logs and sockets
  // there or write into it. This also lets Storage take its PAM service away.
  sims.clear();
  // Only a folder made by this run is deleted; one given with -dir stays with its contents.
  if (ownDir) fs::remove_all(dir);
  return 0;
}
