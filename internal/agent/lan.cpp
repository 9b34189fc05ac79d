// A real printer on the network: the MQTT link of internal/bambu, with its
// storage and camera reached at the configured host.
#include "internal/agent/agent.h"

namespace tarvo::agent {

namespace {

// Joins three ways of reaching one printer behind the Printer interface. Commands, status and
// reports go through a bambu::Client that lives as long as the object, while storage and camera
// calls are free functions that get the host, serial and access code anew each time. The
// constructor only fills in the client's settings, including the hooks it reports changes and
// reconnections to; start() sets it going and stop() ends it. Answers and errors are handed back
// unchanged for the caller to interpret.
class LanPrinter final : public Printer {
 public:
  LanPrinter(const PrinterConfig& cfg, const Hooks& hooks, const base::Logger& log, const LanPorts& ports,
             const base::Clock* clock)
      : cfg_(cfg), ports_(ports) {
    c_.host = cfg.host;
    c_.serial = cfg.serial;
    c_.accessCode = cfg.accessCode;
    c_.model = cfg.model;
    c_.logger = log;
    c_.onChange = hooks.changed;
    c_.onReconnect = hooks.reconnected;
    c_.clock = clock;
    c_.port = ports.mqtt;
  }
  // stop() may have run already, so the client has to bear being stopped twice.
  ~LanPrinter() override { c_.stop(); }

  bambu::Control checkControl(const base::Context& ctx) override { return c_.checkControl(ctx); }
  base::Result<bambu::Response> clearError(const base::Context& ctx) override { return c_.clearError(ctx); }
  base::Result<bambu::Response> control(const base::Context& ctx, std::string_view word) override {
    return c_.control(ctx, word);
  }
  base::Status fetchTimelapse(const base::Context& ctx, std::string_view name, bambu::ByteSink sink) override {
    return bambu::fetchTimelapse(ctx, access(), name, std::move(sink));
  }
  base::Status frames(const base::Context& ctx, const bambu::FrameFn& fn) override {
    bambu::CameraOptions o;
    // Only the port is set; the other camera options keep their defaults.
    o.port = ports_.camera;
    return bambu::frames(ctx, cfg_.host, cfg_.serial, cfg_.accessCode, fn, o);
  }
  base::Result<bambu::Response> home(const base::Context& ctx) override { return c_.home(ctx); }
  base::Result<bambu::Response> jog(const base::Context& ctx, std::string_view axis, double mm) override {
    // The client takes one character, so "X" becomes 'X' and a name of any other length becomes
    // '?' instead of losing all but its first letter.
    return c_.jog(ctx, axis.size() == 1 ? axis[0] : '?', mm);
  }
  bool online() const override { return c_.online(); }
  base::Result<std::map<std::string, std::string>> projectSettings(std::string_view name) override {
    // Takes no context, so a caller can't cut the read short as it can with upload or
    // fetchTimelapse.
    return bambu::projectSettings(access(), name);
  }
  base::Result<bambu::Response> readTag(const base::Context& ctx, int slot) override { return c_.readTag(ctx, slot); }
  void refresh() override { (void)c_.refresh(); }  // the answer comes as a report
  bool refused() const override { return c_.refused(); }
  base::Result<bambu::Response> setTray(const base::Context& ctx, const bambu::TraySetting& t) override {
    return c_.setTray(ctx, t);
  }
  void start() override { c_.start(); }
  base::Result<bambu::Response> startPrint(const base::Context& ctx, const bambu::PrintOptions& o) override {
    return c_.startPrint(ctx, o);
  }
  bambu::Status status() const override { return c_.status(); }
  void stop() override { c_.stop(); }
  base::Result<std::vector<bambu::File>> timelapses() override { return bambu::timelapses(access()); }
  base::Status upload(const base::Context& ctx, std::string_view name, bambu::ByteSource src) override {
    return bambu::upload(ctx, access(), name, std::move(src));
  }

 private:
  // The values are matched by position, so their order has to follow the fields of PrinterAccess.
  bambu::PrinterAccess access() const { return {cfg_.host, cfg_.serial, cfg_.accessCode, ports_.ftps}; }

  PrinterConfig cfg_;
  LanPorts ports_;
  bambu::Client c_;
};

}  // namespace

// Hands back a printer that has not been started: the caller owns it and has to call start(). The
// clock is passed on as a plain pointer and stays the caller's, so it should outlive the printer.
std::unique_ptr<Printer> dialLAN(const PrinterConfig& cfg, const Hooks& hooks, const base::Logger& log,
                                 const LanPorts& ports, const base::Clock* clock) {
  return std::make_unique<LanPrinter>(cfg, hooks, log, ports, clock);
}

}  // namespace tarvo::agent
