// The MQTT link to one printer: TLS to the printer itself, reports folded
// into its Status, requests matched to their answers by sequence id.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/bambu/report.h"

namespace tarvo::bambu {

// "bambu: the printer did not answer": no answer before the caller's cancellation.
extern const base::Error ErrNoAnswer;

// The printer's request operations' own options.
struct PrintOptions {
  std::string fileName;
  std::string subtaskName;
  int plate = 0;
  bool useAMS = false;
  std::vector<int> amsMapping;
  std::string bedType;
  bool bedLeveling = false;
  bool timelapse = false;
};

struct TraySetting {
  int ams = 0;
  int tray = 0;
  std::string filamentID;
  std::string type;
  std::string color;
  int nozzleMin = 0;
  int nozzleMax = 0;
};

class Client {
 public:
  std::string host;
  std::string serial;
  std::string accessCode;  // a secret: never logged
  std::string model;
  base::Logger logger;                 // standard error unless set
  std::function<void()> onChange;      // after every applied report, a lost connection, a refused-flag change
  std::function<void()> onReconnect;   // a task of its own on every connection after the first
  // Wall time of reports, and the link's timers: back-off, silence, full
  // reports and the online window. The system clock when absent. Waits for an
  // answer follow the caller's context; socket limits are real time.
  const base::Clock* clock = nullptr;
  int port = 8883;

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void start();
  void stop();
  bool online() const;
  Status status() const;
  bool refused() const;
  // Asks for a full report.
  base::Status refresh();
  // Sends one request and awaits its answer until ctx ends.
  base::Result<Response> command(const base::Context& ctx, std::string_view section, std::string_view command,
                                 const nlohmann::json& params = nlohmann::json::object());

  // The printer's requests.
  base::Result<Response> startPrint(const base::Context& ctx, const PrintOptions& o);
  base::Result<Response> setTray(const base::Context& ctx, const TraySetting& t);
  base::Result<Response> clearError(const base::Context& ctx);
  base::Result<Response> control(const base::Context& ctx, std::string_view action);
  Control checkControl(const base::Context& ctx);
  base::Result<Response> readTag(const base::Context& ctx, int slot);
  base::Result<Response> jog(const base::Context& ctx, char axis, double mm);
  base::Result<Response> home(const base::Context& ctx);

  // The request body a command sends, without sending it (for the builders' tests).
  static nlohmann::json startPrintParams(const PrintOptions& o, std::string_view model);
  static nlohmann::json setTrayParams(const TraySetting& t);

  struct Conn;

 private:
  struct Waiter {
    std::string section, command, sequenceID;
    std::optional<Response> answer;
  };

  Time now() const;
  const base::Clock& clk() const { return clock ? *clock : base::systemClock(); }
  std::string nextSequence();
  void setRefused(bool v);
  void keepConnected(std::stop_token stop);
  void keepConfirmed(std::stop_token stop);
  void connected(const std::shared_ptr<Conn>& conn);
  void receive(std::string_view payload);
  base::Status publish(const nlohmann::json& request);
  void changed() const;
  // Waits until the link's clock reaches due, wake() holds (checked under mu_) or
  // stop; false on stop.
  bool sleepUntil(const std::stop_token& stop, base::SteadyTime due, const std::function<bool()>& wake = {});

  mutable std::mutex mu_;
  std::condition_variable cv_;  // answers, stop, connection changes
  ReportState state_;
  std::shared_ptr<Conn> conn_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  std::atomic<uint64_t> sequence_{0};
  Time lastReport_{};                          // wall time, for the status
  std::optional<base::SteadyTime> heardAt_;    // the same moment on the link's clock
  int connects_ = 0;
  bool refused_ = false;
  bool running_ = false;
  std::jthread connector_, confirmer_;
  std::vector<std::jthread> reconnectTasks_;
};

// Whether an answer, or the lack of one, means the printer refused the request.
bool refused(const base::Result<Response>& r);

// Checks once that the printer at host answers as serial with that access code.
// The wait for its report is on ctx's clock.
struct TryOptions {
  int port = 8883;
  std::chrono::milliseconds connectLimit{15000};
  std::chrono::milliseconds reportLimit{15000};
};
base::Status tryPrinter(const base::Context& ctx, const std::string& host, const std::string& serial,
                        const std::string& accessCode, const TryOptions& opts = {});

// Why a move must not be sent now, or "".
std::string motionRefusal(bool homing, char axis, double mm, const Status& s);
// Why a tag read must not be sent now, or "".
std::string tagReadRefusal(std::string_view model, const Status& s);
bool readsTags(std::string_view model);

}  // namespace tarvo::bambu
