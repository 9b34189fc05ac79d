// A printer simulator for tests, on loopback: a mosquitto broker with a TLS
// listener and a password file, a "printer" on that broker that answers
// requests and pushes reports, vsftpd with implicit TLS serving the printer's
// storage, a TLS camera server and an announcer. Each part can misbehave.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

struct mosquitto;
struct mosquitto_message;

namespace tarvo::printersim {

namespace fs = std::filesystem;

// Whether outside programs may be missing here (false on CI, where they must exist).
bool mayskip();
// The full path of a program in PATH, /usr/sbin or /sbin; "" when absent.
std::string findProgram(const std::string& name);

// In a test's SetUp: skips the test when the broker's programs are missing here
// (fails it on CI, where they must exist).
#define TARVO_NEED_BROKER()                                                                        \
  if (::tarvo::printersim::findProgram("mosquitto").empty() ||                                     \
      ::tarvo::printersim::findProgram("openssl").empty()) {                                       \
    if (::tarvo::printersim::mayskip()) GTEST_SKIP() << "mosquitto or openssl is not installed"; \
    FAIL() << "mosquitto and openssl are needed";                                                  \
  }

// A background process, killed and reaped when the object goes.
class Process {
 public:
  Process() = default;
  explicit Process(const std::vector<std::string>& argv, const fs::path& logFile = {});
  Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Process& operator=(Process&& o) noexcept;
  ~Process();
  pid_t pid() const { return pid_; }
  bool running();
  void signal(int sig);
  // SIGTERM; up to 30 s for the program to end, then the rest of its process group is
  // killed. Its exit status (128 + the signal that ended it; -1 when it was not running).
  int stop();

 private:
  pid_t pid_ = -1;
};

// A self-signed certificate and key made with the openssl command.
struct Cert {
  fs::path cert, key;
};
Cert makeCert(const fs::path& dir, const std::string& commonName);

// Waits until a TCP port on an IPv4 address (127.0.0.1 unless given) accepts connections.
bool waitListening(int port, std::chrono::milliseconds limit = std::chrono::seconds(10),
                   const std::string& address = "127.0.0.1");

// Where a server of the simulator listens: a loopback address and a port (0: any free one).
struct Place {
  std::string address = "127.0.0.1";
  int port = 0;
};

// mosquitto with a TLS listener for the link (user "bblp", the access code as
// password) and a plain loopback listener for the simulated printer.
class Broker {
 public:
  // tls: where the link's TLS listener is (the printer's own listener stays on 127.0.0.1).
  Broker(const fs::path& dir, const std::string& serial, const std::string& accessCode,
         const std::string& certName = "", const Place& tls = {});
  ~Broker();
  bool ok() const { return ok_; }
  int tlsPort() const { return tlsPort_; }
  int plainPort() const { return plainPort_; }
  const std::string& printerUser() const { return printerUser_; }
  const std::string& printerPassword() const { return printerPassword_; }
  // Changes the access code the broker takes (reloaded at once).
  void setAccessCode(const std::string& code);
  // Drops every connection by restarting on the same ports.
  bool restart();
  // Ends the broker, as a printer whose network went away; start() brings it back.
  void stop();
  bool start();
  // The broker's log so far.
  std::string log() const;

 private:
  bool launch();
  void writePasswords(const std::string& code);
  fs::path dir_;
  std::string address_ = "127.0.0.1";
  Process proc_;
  int tlsPort_ = 0, plainPort_ = 0;
  std::string printerUser_ = "printer", printerPassword_ = "sim-printer-secret";
  bool ok_ = false;
};

// How the printer answers requests.
enum class Answer { Normal, Never, EmptySequence, Refuse, Fail };

// The simulated printer: a client of the broker that answers requests on
// device/<serial>/request and reports on device/<serial>/report.
class Printer {
 public:
  Printer(const Broker& broker, std::string serial);
  ~Printer();
  bool ok() const { return ok_; }

  void setAnswer(Answer a);
  // Idle-silent (the default): nothing is pushed but answers and changes (a
  // full report answers "pushall"); off, a small report goes out every second.
  void setIdleSilent(bool on);
  // Every request received, oldest first.
  std::vector<nlohmann::json> requests() const;
  // The first request with that command word seen after `after` requests, within limit.
  std::optional<nlohmann::json> waitRequest(const std::string& command, size_t after = 0,
                                            std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  size_t requestCount() const;

  // Pushes a raw message on the report topic.
  void pushRaw(const std::string& payload);
  void push(const nlohmann::json& report) { pushRaw(report.dump()); }
  // The full report the printer sends for "pushall" (its "print" object).
  nlohmann::json fullPrint() const;
  void setPrint(const nlohmann::json& fields);  // merged into the full report, not pushed
  // Printer life, each kept in the full report and pushed as a partial one:
  // print progress (RUNNING, then FINISH at 100), a pause, a failure with its
  // print error, the current HMS codes (attr, code pairs).
  void progress(int percent, int layer, int totalLayers, int minutesLeft);
  void pause();
  void fail(uint32_t printError);
  void raiseHMS(const std::vector<std::pair<uint32_t, uint32_t>>& codes);
  // The printer stops its print by itself ("PAUSE" or "FAILED") with a print error
  // and HMS codes, all in one report.
  void stopItself(const std::string& state, uint32_t printError,
                  const std::vector<std::pair<uint32_t, uint32_t>>& hms);
  void setFirmware(const std::string& v);
  // A person puts a spool into AMS slot (from 0) whose tag the AMS has not read.
  void newSpool(int slot);
  // One step of a filament change towards tray (an AMS index from 0, 254 the external
  // spool, 255 unloading), reported as the printer does (ams_status and tray_tar);
  // step 0 ends the change with that tray loaded.
  void filamentChange(int tray, int step);

 private:
  void onRequest(const std::string& payload);
  void answerPrint(const nlohmann::json& body, const std::string& command);
  // A change kept in the full report and pushed as a partial one.
  void apply(nlohmann::json change);
  static void onMessage(::mosquitto*, void* obj, const ::mosquitto_message* msg);
  static void onConnect(::mosquitto*, void* obj, int rc);

  std::string serial_;
  ::mosquitto* m_ = nullptr;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<nlohmann::json> requests_;
  nlohmann::json print_;
  std::string firmware_ = "01.08.02.00";
  Answer answer_ = Answer::Normal;
  bool ok_ = false;
  bool subscribed_ = false;
  std::jthread heartbeat_;
};

// A TLS listener on loopback whose thread hands each connection, once its
// handshake is done, to serve (ssl is the connection's SSL*); the thread ends
// and everything is freed when it goes.
class TlsListener {
 public:
  using Serve = std::function<void(void* ssl, int fd, std::stop_token st)>;
  TlsListener(const Cert& cert, bool ipv6, Serve serve, const Place& at = {});
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;
  int port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }

 private:
  void run(std::stop_token st);
  int fd_ = -1, port_ = 0;
  void* ctx_ = nullptr;
  Serve serve_;
  std::atomic<int> handshakes_{0};
  std::jthread thread_;
};

// A TLS server that takes any MQTT CONNECT and answers it with a CONNACK of
// a chosen return code; it notes whether the client sent anything at all.
class FakeBroker {
 public:
  FakeBroker(const Cert& cert, int returnCode);
  int port() const { return listener_.port(); }
  // Bytes received after the TLS handshake, over every connection.
  size_t received() const { return received_.load(); }
  int handshakes() const { return listener_.handshakes(); }

 private:
  void serve(void* ssl, int fd, std::stop_token st);
  int rc_ = 0;
  std::atomic<size_t> received_{0};
  TlsListener listener_;  // last: its thread stops before the rest goes
};

// vsftpd with implicit TLS and session reuse required, serving a folder as the
// printer's storage. The printer's user "bblp" is a virtual user: a PAM service
// of the server's own (in /etc/pam.d, removed when the server stops) checks the
// access code, and the session runs as the local account "tarvo-printersim",
// which the first server on the machine makes and none removes. An account of
// that name the simulator did not make is never used.
class Storage {
 public:
  // Needs root (for its PAM service); ok() false otherwise. Servers are
  // independent: each has its own access code, in this process or another.
  Storage(const fs::path& dir, const Cert& cert, const std::string& accessCode, const Place& at = {});
  ~Storage();
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  const fs::path& root() const { return root_; }
  // The name a client logs in with.
  const std::string& user() const { return user_; }
  std::string log() const;
  // Gives what a test put in the storage folder to the account that serves it.
  void giveFiles() const;
  // Whether every store is refused ("553 Could not create file.", as a printer's
  // storage that cannot take a file answers), or taken again.
  void refuseStores(bool refuse) const;

 private:
  fs::path dir_, root_;
  std::string user_, account_, service_, why_;
  Process proc_;
  int port_ = 0;
  bool ok_ = false;
};

// A storage server with a new certificate for name, for tests. server is null
// when it could not start; why says so, and skippable tells whether the cause is
// a missing outside program or right (which a developer's machine may skip).
struct StartedStorage {
  std::unique_ptr<Storage> server;
  std::string why;
  bool skippable = false;
};
StartedStorage startStorage(const fs::path& dir, const std::string& name, const std::string& password);

// One step of the camera server's script.
struct Frame {
  std::string bytes;          // the picture
  int64_t announced = -1;     // the size in the header; -1: bytes.size()
  bool stall = false;         // send nothing more and keep the connection open
};

// A TLS camera server that records the log-in packet and sends its frames.
class Camera {
 public:
  // ipv6: listen on ::1 rather than 127.0.0.1.
  Camera(const Cert& cert, std::vector<Frame> frames, bool ipv6 = false, const Place& at = {});
  // Sends the frames again and again, each after the gap, until the connection ends.
  void setLoop(std::chrono::milliseconds gap);
  int port() const { return listener_.port(); }
  // The log-in packets received, one per connection.
  std::vector<std::string> logins() const;
  int handshakes() const { return listener_.handshakes(); }

 private:
  void serve(void* ssl, int fd, std::stop_token st);
  std::vector<Frame> frames_;
  mutable std::mutex mu_;
  std::vector<std::string> logins_;
  std::optional<std::chrono::milliseconds> loop_;
  TlsListener listener_;  // last: its thread stops before the rest goes
};

// Where a simulated printer announces itself by default: loopback's broadcast, which
// every socket on the port hears, as every computer on a LAN hears a printer's.
inline constexpr const char* kAnnounceTo = "127.255.255.255";

// Sends one UDP datagram to address:port (from the default or a given source address).
bool sendDatagram(const std::string& address, int port, const std::string& payload, const std::string& from = "");

// A printer's announcement as it sends it.
std::string notifyText(const std::string& serial, const std::string& location, const std::string& modelCode,
                       const std::string& name);

}  // namespace tarvo::printersim
