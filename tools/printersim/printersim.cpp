/*
 * Plays the network side of a printer with a mix of child processes and threads of its own. Broker
 * runs mosquitto with a TLS listener for clients and a plain one for Printer, which receives the
 * requests there, records them, answers, and merges their effects into the full report that a
 * pushall returns. Storage runs vsftpd behind a PAM service made for that one server, while Camera
 * and FakeBroker serve TLS connections through TlsListener. A Broker must be up before its Printer
 * is made and must outlive it. Broker, Printer and Storage tell through ok() whether their start
 * succeeded.
 */
#include "tools/printersim/printersim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/testkit/testkit.h"

namespace tarvo::printersim {

using nlohmann::json;
using namespace std::chrono_literals;

// False only when the variable CI is exactly "true"; unset or "1" still gives true.
bool mayskip() {
  const char* ci = std::getenv("CI");
  return !(ci && std::string(ci) == "true");
}

// Searches PATH first and then the system folders, because an ordinary user's PATH often lacks the
// sbin ones, where servers are installed. Returns a full path, which Process needs since execv
// does not search, or an empty string when nothing is found.
std::string findProgram(const std::string& name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream ss(path);
    std::string d;
    while (std::getline(ss, d, ':')) dirs.push_back(d);
  }
  for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.push_back(d);
  for (const auto& d : dirs) {
    fs::path p = fs::path(d) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Starts the program in a process group of its own, with its output in logFile, or discarded when
// that is empty. A program that cannot be executed shows up as exit status 127, not as a failure
// here; a failed fork leaves pid_ at -1, which the other methods take as no process.
Process::Process(const std::vector<std::string>& argv, const fs::path& logFile) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The array ends with a null pointer, as execv requires. It is built before the fork, because in
  // the child of a program with several threads an allocation could wait for a lock whose holder
  // does not exist there.
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // The simulator blocks its stop signals for its signal thread; a broker or
    // storage server that kept that mask could not be stopped with SIGTERM.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Opened for appending, so the log of a broker that is started again continues the earlier one
    // and Broker::log() returns both.
    int out = logFile.empty() ? ::open("/dev/null", O_WRONLY) : ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // Ends the process held so far; without this its pid would be lost and it would run on. The
    // other object is left with -1, so its destructor stops nothing.
    stop();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

Process::~Process() { stop(); }

// Asking also reaps a process that has ended. pid_ is then set to -1, so that a later signal() or
// stop() cannot reach a stranger that was given the same pid. The exit status is dropped here, and
// stop() returns -1 afterwards.
bool Process::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

// Sends SIGTERM and waits up to 1500 * 20 ms = 30 s for the process to end, then kills its whole
// group. Returns the exit status, or 128 plus the signal number: 143 for a process that died of
// SIGTERM (15). With no process it returns -1.
int Process::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  // The simulator stops its brokers and storage servers first, which takes seconds on
  // a busy machine: killed sooner, it would leave them running on their addresses.
  for (int i = 0; i < 1500 && !testkit::endedUnreaped(pid_); i++) std::this_thread::sleep_for(20ms);
  // Whatever is left of its process group goes with it; the leader is reaped only
  // after, so the group's id cannot have become another's.
  ::kill(-pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  pid_ = -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Makes a self-signed certificate, valid for two days, and a key without a passphrase, since the
// servers read it with nobody there to type one. The folder must exist. On failure both paths come
// back empty, which callers test through cert.cert.
Cert makeCert(const fs::path& dir, const std::string& commonName) {
  Cert c{dir / (commonName + ".crt"), dir / (commonName + ".key")};
  auto r = testkit::runProcess({findProgram("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                c.key.string(), "-out", c.cert.string(), "-days", "2", "-subj", "/CN=" + commonName});
  if (r.status != 0) return {};
  return c;
}

// Tries a real TCP connection every 30 ms until one succeeds or the limit is over. The server sees
// each success as a client that connects and leaves at once. A new socket is made for each try,
// because one whose connect failed cannot be relied on for another.
bool waitListening(int port, std::chrono::milliseconds limit, const std::string& address) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(30ms);
  }
  return false;
}

// ---- Broker ----

Broker::Broker(const fs::path& dir, const std::string& serial, const std::string& accessCode,
               const std::string& certName, const Place& tls)
    : dir_(dir), address_(tls.address) {
  // A missing program or certificate ends the constructor before launch(), which is what sets ok_
  // to true.
  std::string mosquitto = findProgram("mosquitto");
  if (mosquitto.empty() || findProgram("mosquitto_passwd").empty()) return;
  Cert cert = makeCert(dir, certName.empty() ? serial : certName);
  if (cert.cert.empty()) return;
  // Port 0 asks for a free port; the simulator passes a fixed one. The plain port is a free one in
  // both cases, and it is drawn again while it equals the TLS port.
  tlsPort_ = tls.port ? tls.port : testkit::freePort();
  plainPort_ = testkit::freePort();
  while (plainPort_ == tlsPort_) plainPort_ = testkit::freePort();
  // Must be done before launch(), as the configuration names this file and mosquitto reads it when
  // it starts.
  writePasswords(accessCode);
  std::ofstream conf(dir / "mosquitto.conf");
  // With per-listener settings off, the one password file counts for both listeners. The full
  // logging is there for log(), which hands the text to the caller.
  conf << "per_listener_settings false\n"
       << "allow_anonymous false\n"
       << "password_file " << (dir / "passwords").string() << "\n"
       << "persistence false\n"
       << "log_dest stderr\n"
       << "log_type all\n"
       << "connection_messages true\n";
  // Started as root, mosquitto otherwise changes to an account of its own, which could not read
  // the key and the password file made here for root.
  if (::getuid() == 0) conf << "user root\n";
  conf << "listener " << tlsPort_ << " " << address_ << "\n"
       << "certfile " << cert.cert.string() << "\n"
       << "keyfile " << cert.key.string() << "\n"
       << "require_certificate false\n"
       << "listener " << plainPort_ << " 127.0.0.1\n";
  // Closed before the launch so that the whole text is on disk when mosquitto reads it.
  conf.close();
  ok_ = launch();
}

// Needs no body: destroying proc_ stops mosquitto and waits for its end.
Broker::~Broker() = default;

// Builds the file under another name and renames it over the old one, so that a broker reading it
// meets either the old set or the new one, not half of it. It holds two users: "bblp" with the
// access code, and the one Printer logs in with.
void Broker::writePasswords(const std::string& code) {
  fs::path file = dir_ / "passwords";
  fs::path tmp = dir_ / "passwords.new";
  // mosquitto_passwd -b adds to a file that exists, so an empty one is made first. Its permissions
  // are narrowed before a password goes in.
  std::ofstream(tmp, std::ios::trunc).close();
  fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
  std::string passwd = findProgram("mosquitto_passwd");
  testkit::runProcess({passwd, "-b", tmp.string(), "bblp", code});
  testkit::runProcess({passwd, "-b", tmp.string(), printerUser_, printerPassword_});
  fs::rename(tmp, file);
}

// Uses the configuration file as the constructor wrote it, so every start has the same ports and
// clients can reconnect. True only when both listeners accept connections, which may take seconds.
bool Broker::launch() {
  proc_ = Process({findProgram("mosquitto"), "-c", (dir_ / "mosquitto.conf").string()}, dir_ / "mosquitto.log");
  return waitListening(tlsPort_, 10s, address_) && waitListening(plainPort_);
}

// mosquitto reads its password file again on SIGHUP but gives no sign when it is done; the pause
// leaves it time before the caller tries the new code.
void Broker::setAccessCode(const std::string& code) {
  writePasswords(code);
  proc_.signal(SIGHUP);
  std::this_thread::sleep_for(200ms);
}

void Broker::stop() { proc_.stop(); }

// Meant for after stop(), when the ports are free again.
bool Broker::start() {
  ok_ = launch();
  return ok_;
}

bool Broker::restart() {
  // The old broker has to end first. launch() creates the new process before the assignment to
  // proc_ stops the previous one, so the two would compete for the same ports.
  proc_.stop();
  ok_ = launch();
  return ok_;
}

std::string Broker::log() const {
  std::ifstream f(dir_ / "mosquitto.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- Printer ----

namespace {

// The library's set-up is shared by the whole process, and a simulator makes many printers,
// possibly from different threads; the once flag lets it run a single time.
void mosqInit() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// The report of an idle printer with spools in slots 0 and 1 of one AMS unit. The bits "3" say the
// same as the tray list, and the two must agree. Printer keeps this as its starting state and
// merges later changes into it.
json defaultPrint() {
  // The lambda is called on the spot with the values after its body, so tray is the finished JSON
  // object and not a function.
  json tray = [](int id, const char* type, const char* color, const char* uid) {
    return json{{"id", std::to_string(id)}, {"tray_type", type},      {"tray_color", color},
                {"tray_sub_brands", "Basic"}, {"tray_info_idx", "GFA00"}, {"remain", 80},
                {"nozzle_temp_min", "190"},   {"nozzle_temp_max", "230"}, {"tag_uid", uid},
                {"tray_uuid", uid}};
  }(0, "PLA", "FF8000FF", "A1B2C3D4E5F60708");
  json trays = json::array({tray,
                            {{"id", "1"}, {"tray_type", "PETG"}, {"tray_color", "00FF00FF"},
                             {"tag_uid", "0000000000000000"}, {"tray_uuid", "00000000000000000000000000000000"},
                             {"remain", -1}},
                            {{"id", "2"}},
                            {{"id", "3"}}});
  return json{
      {"command", "push_status"},
      {"msg", 0},
      {"gcode_state", "IDLE"},
      {"subtask_name", ""},
      {"task_id", "0"},
      {"subtask_id", "0"},
      {"gcode_file", ""},
      {"mc_percent", 0},
      {"mc_remaining_time", 0},
      {"layer_num", 0},
      {"total_layer_num", 0},
      {"nozzle_temper", 24.5},
      {"nozzle_target_temper", 0},
      {"bed_temper", 23.0},
      {"bed_target_temper", 0},
      {"chamber_temper", 22},
      {"spd_lvl", 2},
      {"wifi_signal", "-55dBm"},
      {"print_error", 0},
      {"hms", json::array()},
      {"stg_cur", 255},
      {"ams", {{"ams", json::array({{{"id", "0"}, {"tray", trays}}})},
               {"tray_exist_bits", "3"},
               {"tray_now", "255"},
               {"tray_tar", "255"},
               {"tray_pre", "255"}}},
      {"vt_tray", {{"id", "254"}, {"tray_type", ""}, {"tray_color", "00000000"}}},
      {"lights_report", json::array({{{"node", "chamber_light"}, {"mode", "on"}}})},
      {"nozzle_diameter", "0.4"},
      {"nozzle_type", "hardened_steel"},
      {"print_type", "idle"},
      {"fun", "4100000000"},
      {"home_flag", 7},
      {"ams_status", 0},
      {"hw_switch_state", 0},
  };
}

}  // namespace

// Connects to the broker's plain port and waits up to 10 s until onConnect has sent the
// subscription; only then does ok_ become true. The earlier returns leave that assignment out.
// Once the loop has started, the callbacks run on the library's thread, so the state they share
// with callers is guarded by mu_.
Printer::Printer(const Broker& broker, std::string serial) : serial_(std::move(serial)), print_(defaultPrint()) {
  mosqInit();
  // A broker drops the older of two clients with the same id, so one broker can hold one Printer
  // per serial. The object itself is passed along and comes back as obj in the callbacks.
  m_ = mosquitto_new(("sim-" + serial_).c_str(), true, this);
  if (!m_) return;
  mosquitto_username_pw_set(m_, broker.printerUser().c_str(), broker.printerPassword().c_str());
  // Set before the connection is made, so that its outcome and the first messages find their
  // handlers in place.
  mosquitto_message_callback_set(m_, &Printer::onMessage);
  mosquitto_connect_callback_set(m_, &Printer::onConnect);
  if (mosquitto_connect(m_, "127.0.0.1", broker.plainPort(), 30) != MOSQ_ERR_SUCCESS) return;
  if (mosquitto_loop_start(m_) != MOSQ_ERR_SUCCESS) return;
  std::unique_lock<std::mutex> lock(mu_);
  ok_ = cv_.wait_for(lock, 10s, [this] { return subscribed_; });
}

Printer::~Printer() {
  // Assigning an empty thread asks the heartbeat to stop and joins it. It publishes through m_, so
  // it must be gone before m_ is destroyed below.
  heartbeat_ = {};
  if (!m_) return;
  mosquitto_disconnect(m_);
  mosquitto_loop_stop(m_, true);
  mosquitto_destroy(m_);
}

// Runs on the library's network thread, and again after each reconnect. The subscription has to be
// made anew then, because a clean session keeps none. When the broker refuses the log-in,
// subscribed_ stays unset and the constructor's wait runs out.
void Printer::onConnect(mosquitto* m, void* obj, int rc) {
  auto* p = static_cast<Printer*>(obj);
  if (rc != 0) return;
  mosquitto_subscribe(m, nullptr, ("device/" + p->serial_ + "/request").c_str(), 0);
  std::lock_guard<std::mutex> lock(p->mu_);
  p->subscribed_ = true;
  p->cv_.notify_all();
}

void Printer::onMessage(mosquitto*, void* obj, const mosquitto_message* msg) {
  auto* p = static_cast<Printer*>(obj);
  // The payload is not ended by a null byte, so its length is passed along.
  p->onRequest(std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen)));
}

// Takes effect from the next print request; answerPrint copies the value under the same lock.
void Printer::setAnswer(Answer a) {
  std::lock_guard<std::mutex> lock(mu_);
  answer_ = a;
}

// Ends a running heartbeat before it starts another, so repeated calls leave at most one thread.
// With on set, reports go out only when something asks for or causes them.
void Printer::setIdleSilent(bool on) {
  heartbeat_ = {};
  if (on) return;
  // A chatty printer pushes a small report every second.
  heartbeat_ = std::jthread([this](std::stop_token st) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(m);
    // Nothing notifies this condition variable and its predicate is false, so the wait is a
    // one-second sleep that a stop request cuts short. It returns false in both cases, which is
    // why the stop is checked again before the push.
    while (!cv.wait_for(lock, st, std::chrono::seconds(1), [] { return false; })) {
      if (st.stop_requested()) return;
      push(json{{"print", {{"command", "push_status"}, {"wifi_signal", "-56dBm"}}}});
    }
  });
}

std::vector<json> Printer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Taken before an action and passed to waitRequest as after, this number makes the wait skip the
// requests that came earlier.
size_t Printer::requestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

// Looks through the requests from index after on, those already received included, and again
// whenever one arrives. Returns a copy of the first whole request with that command, or nothing
// once the limit is over.
std::optional<json> Printer::waitRequest(const std::string& command, size_t after,
                                         std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<json> found;
  cv_.wait_for(lock, limit, [&] {
    for (size_t i = after; i < requests_.size(); i++) {
      // The command sits one level down, in a section such as "print" or "pushing", so each
      // section is looked at. A payload that is not an object is passed over.
      for (auto it = requests_[i].begin(); requests_[i].is_object() && it != requests_[i].end(); ++it) {
        if (it->is_object() && it->value("command", "") == command) {
          found = requests_[i];
          return true;
        }
      }
    }
    return false;
  });
  return found;
}

// Publishes the text unchanged, which lets a caller send something that is not valid JSON. The
// message is not retained: a client that subscribes later gets nothing until the next report or
// its own pushall.
void Printer::pushRaw(const std::string& payload) {
  mosquitto_publish(m_, nullptr, ("device/" + serial_ + "/report").c_str(), static_cast<int>(payload.size()),
                    payload.data(), 0, false);
}

json Printer::fullPrint() const {
  std::lock_guard<std::mutex> lock(mu_);
  return print_;
}

// Follows the rules of a JSON merge patch: objects are merged field by field, an array replaces
// the old one whole, and a null removes its field. Nothing is pushed, so clients learn of the
// change at their next pushall.
void Printer::setPrint(const json& fields) {
  std::lock_guard<std::mutex> lock(mu_);
  print_.merge_patch(fields);
}

void Printer::progress(int percent, int layer, int totalLayers, int minutesLeft) {
  // The same fields go into the full report and then out as a partial one. The order matters: a
  // pushall answered after the partial report must not show an older state.
  json change = {{"gcode_state", percent >= 100 ? "FINISH" : "RUNNING"},
                 {"mc_percent", percent},
                 {"layer_num", layer},
                 {"total_layer_num", totalLayers},
                 {"mc_remaining_time", minutesLeft},
                 {"stg_cur", 0}};
  setPrint(change);
  push(json{{"print", change}});
}

void Printer::pause() {
  // The same stage that stopItself reports for a pause not caused by filament running out.
  json change = {{"gcode_state", "PAUSE"}, {"stg_cur", 16}};
  setPrint(change);
  push(json{{"print", change}});
}

void Printer::fail(uint32_t printError) {
  json change = {{"gcode_state", "FAILED"}, {"print_error", printError}};
  setPrint(change);
  push(json{{"print", change}});
}

// Stores and pushes a stop that nobody requested. The hms list replaces the earlier one, so an
// empty list also clears codes raised before.
void Printer::stopItself(const std::string& state, uint32_t printError,
                         const std::vector<std::pair<uint32_t, uint32_t>>& hms) {
  json list = json::array();
  for (auto [attr, code] : hms) list.push_back({{"attr", attr}, {"code", code}});
  // One report, as a printer sends it: the state with the errors that caused it.
  json change = {{"gcode_state", state}, {"print_error", printError}, {"hms", list}};
  if (state == "PAUSE") {
    // The stage says why: filament that ran out (a print error or an AMS code of
    // it), else a pause as the person makes one.
    bool runout = printError == 0x07008011;
    // The upper half of attr must be 0x0700. HMS_0700_2000_0002_0001 has attr 0x07002000 and code
    // 0x00020001 and gives stage 6; with attr 0x07012000 the upper half is 0x0701 and the stage is
    // 16.
    for (auto [attr, code] : hms) runout |= (attr >> 16) == 0x0700 && code == 0x00020001;
    change["stg_cur"] = runout ? 6 : 16;
  }
  setPrint(change);
  push(json{{"print", change}});
}

// Leaves gcode_state alone, so a running print goes on. An empty list is still stored and pushed,
// and that is how earlier codes are taken back.
void Printer::raiseHMS(const std::vector<std::pair<uint32_t, uint32_t>>& codes) {
  json list = json::array();
  for (auto [attr, code] : codes) list.push_back({{"attr", attr}, {"code", code}});
  json change = {{"hms", list}};
  setPrint(change);
  push(json{{"print", change}});
}

void Printer::setFirmware(const std::string& v) {
  std::lock_guard<std::mutex> lock(mu_);
  firmware_ = v;
}

// Runs on the library's network thread. The payload is recorded before it is judged, so requests()
// and waitRequest() also see what gets no answer. Parsing is told not to throw, and text that is
// not JSON becomes a discarded value that the next check turns away.
void Printer::onRequest(const std::string& payload) {
  json req = json::parse(payload, nullptr, false);
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(req);
    cv_.notify_all();
  }
  // A request is an object with exactly one section; with two sections or none it is recorded but
  // not answered.
  if (!req.is_object() || req.size() != 1) return;
  auto first = req.begin();
  const std::string section = first.key();
  const json& body = first.value();
  if (!body.is_object()) return;
  std::string command = body.value("command", "");
  // A sequence id that is missing or not a string counts as empty here, since reading a number as
  // a string would throw.
  std::string seq = body.contains("sequence_id") && body["sequence_id"].is_string() ? body["sequence_id"].get<std::string>() : "";
  // Answered whatever setAnswer says, as is get_version; answer_ governs only the "print" section.
  // The id is added to a copy, so it does not end up in the stored report.
  if (section == "pushing" && command == "pushall") {
    json p = fullPrint();
    p["sequence_id"] = seq;
    push(json{{"print", p}});
    return;
  }
  if (section == "info" && command == "get_version") {
    std::string fw;
    {
      // Held just for the copy, so that the lock is free again while the answer is published.
      std::lock_guard<std::mutex> lock(mu_);
      fw = firmware_;
    }
    push(json{{"info",
               {{"command", "get_version"},
                {"sequence_id", seq},
                {"module", json::array({{{"name", "ota"}, {"sw_ver", fw}}, {{"name", "mc"}, {"sw_ver", "00.00.30.00"}}})},
                {"result", "success"}}}});
    return;
  }
  if (section == "print") answerPrint(body, command);
}

namespace {

// What each print request changes on the printer, given the request's body; a
// request without a row changes nothing.
using Effect = json (*)(const json& body);
// answerPrint searches this table by command and hands the result to apply. A row without "ams" is
// merged as it is; one with "ams" must have the shape units, then trays, each with an id as a
// string, because apply walks through exactly that.
const std::pair<std::string_view, Effect> kEffects[] = {
    {"pause", [](const json&) -> json { return {{"gcode_state", "PAUSE"}}; }},
    // Resumed, the printer's errors are cleared, as at its screen.
    {"resume", [](const json&) -> json { return {{"gcode_state", "RUNNING"}, {"print_error", 0}, {"hms", json::array()}}; }},
    {"stop", [](const json&) -> json { return {{"gcode_state", "FAILED"}, {"print_error", 0x0300400C}}; }},
    {"clean_print_error", [](const json&) -> json { return {{"print_error", 0}}; }},
    {"project_file",
     [](const json& body) -> json {
       // The start of a print: progress() moves the state on from PREPARE. Errors of the print
       // before are cleared here, so they do not appear in the new one.
       return {{"gcode_state", "PREPARE"}, {"subtask_name", body.value("subtask_name", "")},
               {"gcode_file", body.value("file", "")}, {"mc_percent", 0}, {"print_error", 0},
               {"hms", json::array()}};
     }},
    {"ams_filament_setting",
     [](const json& body) -> json {
       // Names the complete tray and not just what changed, because apply puts it in the place of
       // the old entry. The request carries its ids as numbers, while the report has them as
       // strings.
       return {{"ams",
                {{"ams", json::array({{{"id", std::to_string(body.value("ams_id", 0))},
                                       {"tray", json::array({{{"id", std::to_string(body.value("tray_id", 0))},
                                                              {"tray_type", body.value("tray_type", "")},
                                                              {"tray_color", body.value("tray_color", "")},
                                                              {"tray_info_idx", body.value("tray_info_idx", "")},
                                                              {"tray_sub_brands", ""},
                                                              {"tag_uid", "0000000000000000"},
                                                              {"tray_uuid", "00000000000000000000000000000000"}}})}}})}}}};
     }},
    // A tag read of a slot finds a spool there.
    {"gcode_line",
     [](const json& body) -> json {
       std::string line = body.value("param", "");
       int slot = -1;
       // Slots are counted across units, four to each: "M620 R5" gives unit 1, tray 1. For another
       // G-code line the result is null, so the request is acknowledged and changes nothing.
       if (std::sscanf(line.c_str(), "M620 R%d", &slot) != 1 || slot < 0) return nullptr;
       return {{"ams",
                {{"ams", json::array({{{"id", std::to_string(slot / 4)},
                                       {"tray", json::array({{{"id", std::to_string(slot % 4)},
                                                              {"tray_type", "PLA"},
                                                              {"tray_color", "0000FFFF"},
                                                              {"tray_sub_brands", "Matte"},
                                                              {"tag_uid", "55AA55AA55AA55AA"}}})}}})}}}};
     }},
};

}  // namespace

// Acknowledges first and reports the effect in a second message, so a client sees the result of
// its request before the new state. Never, Refuse and Fail return ahead of the table, which leaves
// the printer's state untouched.
void Printer::answerPrint(const json& body, const std::string& command) {
  Answer a;
  {
    std::lock_guard<std::mutex> lock(mu_);
    a = answer_;
  }
  std::string seq = body.value("sequence_id", "");
  switch (a) {
    case Answer::Never: return;
    case Answer::Refuse:
      push(json{{"print",
                 {{"command", command}, {"sequence_id", seq}, {"result", "failed"}, {"reason", "mqtt message verify failed"},
                  {"err_code", 84033543}}}});
      return;
    case Answer::Fail:
      push(json{{"print", {{"command", command}, {"sequence_id", seq}, {"result", "failed"}, {"reason", "busy"}}}});
      return;
    // The request succeeds and takes effect, but the reply does not carry the id by which a client
    // would match it.
    case Answer::EmptySequence: seq = ""; break;
    case Answer::Normal: break;
  }
  push(json{{"print", {{"command", command}, {"sequence_id", seq}, {"result", "success"}}}});

  // What the request changes on the printer, pushed as a partial report.
  json change;
  for (const auto& [name, effect] : kEffects) {
    if (name == command) change = effect(body);
  }
  if (change.is_null()) return;
  apply(change);
}

// The slot is counted from 0 across units: slot 6 is tray 2 of unit 1. apply also marks the slot
// as filled, so the report shows a spool whose material is blank.
void Printer::newSpool(int slot) {
  // No tag read yet: the AMS knows a spool is there, not what it holds.
  apply({{"ams",
          {{"ams", json::array({{{"id", std::to_string(slot / 4)},
                                 {"tray", json::array({{{"id", std::to_string(slot % 4)},
                                                        {"tray_type", ""},
                                                        {"tray_color", ""},
                                                        {"tray_sub_brands", ""},
                                                        {"tray_info_idx", ""},
                                                        {"tag_uid", "0000000000000000"},
                                                        {"tray_uuid", "00000000000000000000000000000000"}}})}}})}}}});
}

void Printer::filamentChange(int tray, int step) {
  const std::string to = std::to_string(tray);
  // A step above 0 is put into the low byte beside a fixed 1 in the next: step 2 gives 256 + 2 =
  // 258, step 7 gives 263. Step 0 ends the change, and only then does tray_now take the new tray.
  // It bypasses apply, which expects a list of units in "ams".
  json change = step > 0 ? json{{"ams_status", (1 << 8) | step}, {"ams", {{"tray_tar", to}}}}
                         : json{{"ams_status", 0}, {"ams", {{"tray_tar", to}, {"tray_now", to}}}};
  {
    std::lock_guard<std::mutex> lock(mu_);
    print_.merge_patch(change);  // the units' trays stay as they are
  }
  push(json{{"print", change}});
}

// Merges a change into the full report and pushes it as a partial one. Changes with trays are
// handled one by one, because a plain merge would replace the whole array of units and lose the
// other slots. The change is taken by value, as the exist bits are added to it before it goes out.
void Printer::apply(json change) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!change.contains("ams")) {
      print_.merge_patch(change);
    } else {
      // A tray change stays in the full report too, so that the next pushall shows it:
      // it takes the place of the tray of that unit and id, which exists from then on.
      for (const auto& unit : change["ams"]["ams"]) {
        for (const auto& tray : unit["tray"]) {
          json& units = print_["ams"]["ams"];
          if (!units.is_array()) units = json::array();
          json* u = nullptr;
          for (auto& have : units) {
            if (have.value("id", "") == unit.value("id", "")) u = &have;
          }
          // A unit not seen before is added with no trays, so a request for slot 5 creates unit 1
          // when the report has just unit 0.
          if (!u) u = &units.emplace_back(json{{"id", unit.value("id", "")}, {"tray", json::array()}});
          json& trays = (*u)["tray"];
          if (!trays.is_array()) trays = json::array();
          json* t = nullptr;
          for (auto& have : trays) {
            if (have.value("id", "") == tray.value("id", "")) t = &have;
          }
          // The printer forgets what it knew of the old spool (its brand, what was left).
          if (t) *t = tray;
          else trays.push_back(tray);
          // Four bits to a unit: unit 1, tray 2 is bit 6. With the old bits "3" the result is 3 |
          // 64 = 67, written in hex as "43".
          int bit = std::stoi(unit.value("id", "0")) * 4 + std::stoi(tray.value("id", "0"));
          unsigned long bits = std::stoul(print_["ams"].value("tray_exist_bits", std::string("0")), nullptr, 16);
          print_["ams"]["tray_exist_bits"] = fmt::format("{:x}", bits | (1ul << bit));
        }
      }
      // Which slots hold a spool goes out with the change, as the printer reports it.
      change["ams"]["tray_exist_bits"] = print_["ams"]["tray_exist_bits"];
    }
  }
  // A change is news: pushed even by a printer that is quiet while idle.
  push(json{{"print", change}});
}

// ---- TLS servers ----

namespace {

// Binds port 0, so the system picks a free one, and reads it back with getsockname. Returns -1
// when IPv6 loopback cannot be used.
int listenLoopback6(int& port) {
  int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
    ::close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin6_port);
  return s;
}

// The IPv4 counterpart, at a given address. A port of 0 lets the system choose, and the number in
// use is returned through port. SO_REUSEADDR allows a fixed port to be bound again while
// connections of an earlier run are still in their closing wait.
int listenLoopback(int& port, const Place& at) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(at.port));
  inet_pton(AF_INET, at.address.c_str(), &a.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
    ::close(s);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

// Returns null when the certificate or key cannot be loaded, which includes the empty paths of a
// failed makeCert. The caller owns the context.
SSL_CTX* serverContext(const Cert& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return nullptr;
  if (SSL_CTX_use_certificate_file(ctx, cert.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Accepts one connection, waiting in slices so that a stop is seen.
int acceptStoppable(int fd, const std::stop_token& st) {
  while (!st.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    // Close-on-exec keeps the connection out of mosquitto and vsftpd processes started meanwhile;
    // a copy there would hold it open after this side closes it.
    if (::poll(&p, 1, 50) > 0) return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  return -1;
}

// Reads with a time limit; bytes read, 0 at the end, -1 on error or time-out.
int readSome(SSL* ssl, int fd, char* buf, int n, std::chrono::milliseconds limit, const std::stop_token& st) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!st.stop_requested() && std::chrono::steady_clock::now() < until) {
    // Bytes that OpenSSL has already decrypted no longer show up in poll, so waiting on the socket
    // with data pending could run into the time limit.
    if (SSL_pending(ssl) == 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
    }
    int r = SSL_read(ssl, buf, n);
    if (r > 0) return r;
    int e = SSL_get_error(ssl, r);
    // A TLS record has arrived in part; the loop waits for the rest within the same overall limit.
    if (e == SSL_ERROR_WANT_READ) continue;
    return e == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  return -1;
}

}  // namespace

// The thread starts only when both the socket and the TLS context exist. The destructor copes with
// either one missing.
TlsListener::TlsListener(const Cert& cert, bool ipv6, Serve serve, const Place& at) : serve_(std::move(serve)) {
  fd_ = ipv6 ? listenLoopback6(port_) : listenLoopback(port_, at);
  ctx_ = serverContext(cert);
  if (fd_ < 0 || !ctx_) return;
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

TlsListener::~TlsListener() {
  thread_.request_stop();
  // The thread uses fd_ and ctx_, so it is joined before they are released.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// Serves one connection at a time: the next client waits in the listen queue until serve_ returns,
// so a serve function has to watch the stop token and notice when its client leaves.
void TlsListener::run(std::stop_token st) {
  while (!st.stop_requested()) {
    int c = acceptStoppable(fd_, st);
    if (c < 0) continue;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, c);
    // A client that connects and leaves without a handshake, as waitListening does, fails here: it
    // is not counted and does not reach serve_.
    if (SSL_accept(ssl) == 1) {
      handshakes_++;
      serve_(ssl, c, st);
    }
    SSL_free(ssl);
    ::close(c);
  }
}

// The listener's thread may call serve as soon as it is built, so the members that serve uses must
// be declared ahead of listener_.
FakeBroker::FakeBroker(const Cert& cert, int returnCode)
    : rc_(returnCode), listener_(cert, false, [this](void* ssl, int fd, std::stop_token st) { serve(ssl, fd, st); }) {}

void FakeBroker::serve(void* ssl, int c, std::stop_token st) {
  auto* s = static_cast<SSL*>(ssl);
  char buf[1024];
  int n = readSome(s, c, buf, sizeof buf, 3s, st);
  if (n > 0) {
    received_ += static_cast<size_t>(n);
    // An MQTT 3.1.1 CONNACK: packet type 0x20, two bytes to follow, no session present, then the
    // return code. With rc_ = 5 the bytes are 20 02 00 05, which means not authorised.
    const unsigned char connack[4] = {0x20, 0x02, 0x00, static_cast<unsigned char>(rc_)};
    SSL_write(s, connack, 4);
    // Gives the client up to 300 ms to send more or leave before the connection closes. What
    // arrives here is not added to received_.
    readSome(s, c, buf, sizeof buf, 300ms, st);
  }
}

// The same rule as for FakeBroker holds: what serve reads, frames_, loop_ and mu_ among it, must
// be declared ahead of listener_, whose thread starts in this constructor.
Camera::Camera(const Cert& cert, std::vector<Frame> frames, bool ipv6, const Place& at)
    : frames_(std::move(frames)),
      listener_(cert, ipv6, [this](void* ssl, int fd, std::stop_token st) { serve(ssl, fd, st); }, at) {}

// Each connection copies the gap after its login, so a change applies to clients that log in
// later.
void Camera::setLoop(std::chrono::milliseconds gap) {
  std::lock_guard<std::mutex> lock(mu_);
  loop_ = gap;
}

std::vector<std::string> Camera::logins() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logins_;
}

void Camera::serve(void* sslp, int c, std::stop_token st) {
  auto* ssl = static_cast<SSL*>(sslp);
  std::string login;
  char buf[128];
  // The login is 80 bytes and may arrive in pieces. A read asks for no more than what is missing:
  // after 64 bytes, for 16. When the client ends early or takes over 5 s for a piece, the part
  // received is what logins() shows.
  while (login.size() < 80) {
    int n = readSome(ssl, c, buf, static_cast<int>(std::min<size_t>(sizeof buf, 80 - login.size())), 5s, st);
    if (n <= 0) break;
    login.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    logins_.push_back(login);
  }
  std::optional<std::chrono::milliseconds> loop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    loop = loop_;
  }
  bool broken = false;
  do {
  for (const Frame& f : frames_) {
    // Sends nothing more but leaves the connection open, so that the client's own time limit is
    // what ends the wait.
    if (f.stall) {
      broken = true;
      break;
    }
    // A negative value announces the true size. Another value goes into the header as it is, so a
    // frame can claim more or fewer bytes than follow.
    int64_t size = f.announced < 0 ? static_cast<int64_t>(f.bytes.size()) : f.announced;
    unsigned char header[16] = {};
    // The size is written low byte first: 5000 is 0x1388 and becomes 88 13 00. The rest of the 16
    // bytes stays 0.
    header[0] = static_cast<unsigned char>(size & 0xFF);
    header[1] = static_cast<unsigned char>((size >> 8) & 0xFF);
    header[2] = static_cast<unsigned char>((size >> 16) & 0xFF);
    if (SSL_write(ssl, header, 16) != 16) {
      broken = true;  // else the loop would write to the dead connection for ever
      break;
    }
    size_t off = 0;
    // Sends pieces of at most 65536 bytes until the whole frame is out. A write that fails marks
    // the connection as broken, which also ends the outer loop.
    while (off < f.bytes.size()) {
      int n = SSL_write(ssl, f.bytes.data() + off, static_cast<int>(std::min<size_t>(f.bytes.size() - off, 1 << 16)));
      if (n <= 0) {
        broken = true;
        break;
      }
      off += static_cast<size_t>(n);
    }
    if (broken) break;
    // The gap is slept in slices of 10 ms, so that a stop need not wait for a long one to pass.
    if (loop) {
      auto until = std::chrono::steady_clock::now() + *loop;
      while (!st.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    }
  }
  } while (loop && !broken && !st.stop_requested());
  // Keep the connection until the client goes (or a stall is ended by the client's limit).
  while (!st.stop_requested()) {
    int n = readSome(ssl, c, buf, sizeof buf, 200ms, st);
    if (n == 0) break;
    // A negative result may be a mere time-out, so the socket itself is asked whether the client
    // has gone. The peek returns 0 when the other side has closed, and it leaves waiting bytes in
    // place for OpenSSL.
    if (n < 0) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) break;
      char probe;
      if (::recv(c, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;
    }
  }
}

// ---- Storage ----

namespace {

// The comment of the account the simulator makes, so that it knows its own.
constexpr const char* kAccountNote = "tarvo printer simulator";
// The local account every storage server's files belong to, on the whole machine.
constexpr const char* kAccount = "tarvo-printersim";
// The prefix of the PAM services of the storage servers, one per server.
constexpr const char* kPamPrefix = "tarvo-printersim-";
const fs::path kPamDir = "/etc/pam.d";

// Makes the account once on this machine; it is never removed, so that no
// simulator can take it from another that is running. "" when it is there. Its
// home is "/": vsftpd enters the account's home before the storage folder.
std::string ensureAccount() {
  // Gives nothing when there is no such account, true when its comment is the simulator's, and
  // false when the name belongs to somebody else's account, which is then left alone.
  auto ours = [] {
    auto got = testkit::runProcess({findProgram("getent"), "passwd", kAccount});
    if (got.status != 0) return std::optional<bool>();
    return std::optional<bool>(got.out.find(kAccountNote) != std::string::npos);
  };
  if (auto is = ours()) return *is ? "" : fmt::format("a local user {} exists that the simulator did not make", kAccount);
  auto made = testkit::runProcess({findProgram("useradd"), "--system", "-M", "-c", kAccountNote, "-d", "/",
                                   "-s", "/usr/sbin/nologin", kAccount});
  // Another simulator may have made it at the same moment.
  if (made.status != 0 && !ours().value_or(false)) return "useradd failed: " + made.err;
  return "";
}

// Removes the PAM services of storage servers that ended without removing theirs
// (a simulator killed): the password file they name, in the server's folder, is gone.
void removeStaleServices() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kPamDir, ec)) {
    // A service being written has a name that starts with a dot until its rename, so it does not
    // match the prefix and is left alone here.
    if (!e.path().filename().string().starts_with(kPamPrefix)) continue;
    std::string text = testkit::readFile(e.path());
    size_t at = text.find("pwdfile=");
    if (at == std::string::npos) continue;
    at += 8;
    // The path runs from behind "pwdfile=", eight characters, to the next blank or line end. This
    // works because the constructor refuses folders with blanks in their path.
    fs::path file = text.substr(at, text.find_first_of(" \n", at) - at);
    if (!fs::exists(file, ec)) fs::remove(e.path(), ec);
  }
}

}  // namespace

// Checks what it needs, then makes the folders and the account, the password file, the PAM service
// and the configuration, and last starts vsftpd. Each step relies on the ones before it. A failed
// step puts its reason into why_ and returns before ok_ is set.
Storage::Storage(const fs::path& dir, const Cert& cert, const std::string& accessCode, const Place& at)
    : dir_(dir) {
  std::string vsftpd = findProgram("vsftpd");
  if (vsftpd.empty()) {
    why_ = "vsftpd is not installed";
    return;
  }
  if (::getuid() != 0) {
    why_ = "the storage server needs root for its log-in service";
    return;
  }
  // openssl reads the code as one line from its input, so a line break inside would cut it short
  // and a log-in with the full code would fail.
  if (accessCode.empty() || accessCode.find_first_of("\n\r") != std::string::npos) {
    why_ = "an access code is one line of text";
    return;
  }
  // The PAM service names its password file by path, in words split at blanks.
  if (dir.string().find_first_of(" \t\n'") != std::string::npos) {
    why_ = "the storage folder's path holds a blank or a quote: " + dir.string();
    return;
  }
  // "bblp" is a virtual user: vsftpd asks a PAM service of this server's own,
  // which checks this server's access code, and serves the session as the one
  // local account of every simulator. Simulators therefore run side by side,
  // each with its own code.
  user_ = "bblp";
  account_ = kAccount;
  // A folder of its own below dir. Sessions are confined to it, which keeps the password file, the
  // configuration and the certificate's key out of their view.
  root_ = dir / "storage";
  fs::create_directories(root_ / "timelapse");
  fs::create_directories(root_ / "cache");
  fs::create_directories(dir / "empty");
  // Mode 0711: the account can pass through to storage but cannot list the folder.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  if (auto why = ensureAccount(); !why.empty()) {
    why_ = why;
    return;
  }
  // The folders were just made by root; without this the session's account could not write to
  // them.
  giveFiles();
  removeStaleServices();
  // The password file holds the code hashed, as crypt(3) reads it.
  testkit::ProcessOptions in;
  // Passed through the input and not as an argument, since arguments can be read in the machine's
  // process list.
  in.input = accessCode + "\n";
  auto hashed = testkit::runProcess({findProgram("openssl"), "passwd", "-6", "-stdin"}, in);
  std::string hash(base::trim(hashed.out));
  // "$6$" marks a SHA-512 crypt hash. Checking for it catches an openssl that ends well but prints
  // something else.
  if (hashed.status != 0 || !hash.starts_with("$6$")) {
    why_ = "openssl passwd failed: " + hashed.err;
    return;
  }
  fs::path passwords = dir / "passwords";
  {
    std::ofstream(passwords, std::ios::trunc).close();
    // Set while the file is still empty, so that the hash does not exist under wider permissions
    // even for a moment.
    fs::permissions(passwords, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(passwords, std::ios::trunc) << user_ << ":" << hash << "\n";
  }
  std::mt19937_64 rng(std::random_device{}());
  // A random name of 16 hex digits behind the prefix, so that servers running side by side do not
  // overwrite each other's service.
  service_ = fmt::format("{}{:016x}", kPamPrefix, rng());
  {
    // Written after its password file: a service whose file is missing is a stale one.
    // No module here may start a process: vsftpd's login process takes the end of
    // any child for the end of its session and hangs.
    fs::path tmp = kPamDir / ("." + service_);
    std::ofstream(tmp, std::ios::trunc) << "# a storage server of the tarvo printer simulator, removed when it stops\n"
                                        << "auth required pam_pwdfile.so pwdfile=" << passwords.string() << "\n"
                                        << "account required pam_permit.so\n"
                                        << "session required pam_permit.so\n";
    std::error_code ec;
    // The rename within one folder makes the service appear complete or not at all.
    fs::rename(tmp, kPamDir / service_, ec);
    if (ec) {
      fs::remove(tmp, ec);
      why_ = "cannot write the storage server's PAM service in " + kPamDir.string();
      // Empty tells the destructor that there is no service to remove.
      service_.clear();
      return;
    }
  }
  port_ = at.port ? at.port : testkit::freePort();
  std::ofstream conf(dir / "vsftpd.conf");
  // guest_enable turns the virtual user into the local account, and virtual_use_local_privs gives
  // it that account's rights, without which it could not write. The served folder belongs to that
  // account, so allow_writeable_chroot is needed or vsftpd ends the session. background=NO keeps
  // the server in the process that proc_ holds. Passive connections are offered at the printer's
  // own address.
  conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=" << at.address << "\nlisten_port=" << port_ << "\n"
       << "background=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
       << "guest_enable=YES\nguest_username=" << account_ << "\nvirtual_use_local_privs=YES\n"
       << "chroot_local_user=YES\nallow_writeable_chroot=YES\nlocal_root=" << root_.string() << "\n"
       << "pam_service_name=" << service_ << "\nseccomp_sandbox=NO\nsecure_chroot_dir=" << (dir / "empty").string()
       << "\n"
       << "ssl_enable=YES\nimplicit_ssl=YES\nrsa_cert_file=" << cert.cert.string() << "\n"
       << "rsa_private_key_file=" << cert.key.string() << "\n"
       << "force_local_logins_ssl=YES\nforce_local_data_ssl=YES\nrequire_ssl_reuse=YES\n"
       << "pasv_enable=YES\npasv_address=" << at.address << "\npasv_min_port=0\npasv_max_port=0\n"
       << "xferlog_enable=YES\nvsftpd_log_file=" << (dir / "vsftpd.log").string() << "\n"
       << "log_ftp_protocol=YES\ndual_log_enable=NO\nxferlog_std_format=NO\nsyslog_enable=NO\n"
       << "userlist_enable=NO\nutf8_filesystem=YES\ndelay_failed_login=0\ndelay_successful_login=0\n";
  conf.close();
  proc_ = Process({vsftpd, (dir / "vsftpd.conf").string()}, dir / "vsftpd.out");
  ok_ = waitListening(port_, std::chrono::seconds(10), at.address);
  if (!ok_) why_ = "vsftpd did not start";
}

Storage::~Storage() {
  // The server goes first and its service after it, so that no running server is left without the
  // service its log-ins need. The account stays.
  proc_.stop();
  if (service_.empty()) return;
  std::error_code ec;
  fs::remove(kPamDir / service_, ec);
}

// The colon after the name also hands the files to the account's login group. Files that the
// simulator itself puts there later belong to root until this is called again.
void Storage::giveFiles() const {
  if (!account_.empty()) testkit::runProcess({findProgram("chown"), "-R", account_ + ":", root_.string()});
}

void Storage::refuseStores(bool refuse) const {
  // The session's account may no longer make files in the folder it serves.
  std::error_code ec;
  // Switches the folder between 0555 and 0755. The account owns the folder but is not root, so the
  // missing write bit holds for it. Listing and reading work in both modes.
  fs::permissions(root_,
                  refuse ? fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                               fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec
                         : fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec,
                  ec);
}

// The protocol log that vsftpd writes, commands and answers included, and not vsftpd.out, which
// holds the process's own output.
std::string Storage::log() const {
  std::ifstream f(dir_ / "vsftpd.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// ---- Announcements ----

bool sendDatagram(const std::string& address, int port, const std::string& payload, const std::string& from) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // Binding makes the datagram come from the printer's address, with a port the system picks. The
  // multicast interface is set as well, for a target that is a multicast group; without from, the
  // system chooses both.
  if (!from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, from.c_str(), &src.sin_addr);
    ::bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src);
    in_addr ifaddr{};
    inet_pton(AF_INET, from.c_str(), &ifaddr);
    ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
  }
  // Applies to multicast targets only: such a datagram may pass one router.
  unsigned char ttl = 2;
  ::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  // A broadcast reaches every socket on the port; a unicast datagram only one of the
  // sockets that share it, so agents side by side would take each other's.
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  // True means that the system took the whole datagram, not that somebody received it.
  bool ok = ::sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(payload.size());
  ::close(s);
  return ok;
}

// Laid out like an HTTP header: lines end in CR LF and an empty line closes it, with no body after
// it. The values go in as they are, so one that contains a line break would start a new header
// line.
std::string notifyText(const std::string& serial, const std::string& location, const std::string& modelCode,
                       const std::string& name) {
  return fmt::format(
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1990\r\nServer: UPnP/1.0\r\nLocation: {}\r\n"
      "NT: urn:bambulab-com:device:3dprinter:1\r\nUSN: {}\r\nCache-Control: max-age=1800\r\n"
      "DevModel.bambu.com: {}\r\nDevName.bambu.com: {}\r\nDevConnect.bambu.com: lan\r\n"
      "DevBind.bambu.com: free\r\nDevVersion.bambu.com: 01.07.00.00\r\n\r\n",
      location, serial, modelCode, name);
}

// Makes the certificate and the server in one call. skippable tells a test that the machine lacks
// something; it is set for missing programs and for a server that did not come up, but not for a
// failed certificate, since openssl was found by then.
StartedStorage startStorage(const fs::path& dir, const std::string& name, const std::string& password) {
  StartedStorage out;
  if (findProgram("vsftpd").empty() || findProgram("openssl").empty()) {
    out.why = "vsftpd and openssl are needed";
    out.skippable = true;
    return out;
  }
  Cert cert = makeCert(dir, name);
  if (cert.cert.empty()) {
    out.why = "could not make a certificate for " + name;
    return out;
  }
  auto server = std::make_unique<Storage>(dir, cert, password);
  if (!server->ok()) {
    out.why = server->why();
    out.skippable = true;
    return out;
  }
  // Handed over only when the server runs, so a null server goes together with a reason in why.
  out.server = std::move(server);
  return out;
}

}  // namespace tarvo::printersim
