// Printer setup: printers heard on the network and reported as found, printers
// added, given a new access code or removed from the app, printers that move to
// another address, and the printers file.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/link.h"
#include "internal/connect/connect.h"

namespace tarvo::agent {

namespace {

// An announcement exactly 180 seconds old is still listed. With a report every 60 seconds, a
// printer gone silent stays in about three more reports before it drops out.
constexpr auto kForget = std::chrono::seconds(180);
constexpr auto kFoundEvery = std::chrono::seconds(60);
constexpr auto kTrial = std::chrono::seconds(30);

}  // namespace

// Stores the announcement and tells whether the app would see a difference. A new model or a new
// time alone does not count, so a printer that repeats itself brings no extra report, yet its time
// is renewed and list() keeps it.
bool Agent::Found::hear(const bambu::Announcement& a) {
  base::MutexLock g(mu);
  auto it = heard.find(a.serial);
  // This must be worked out before the store below, which overwrites the entry that `it` points
  // to.
  bool changed = it == heard.end() || it->second.name != a.name || it->second.host != a.host ||
                 it->second.lanOnly != a.lanOnly || it->second.firmware != a.firmware;
  heard[a.serial] = a;
  return changed;
}

// Builds the report and drops stale entries on the same pass, so a printer heard again after that
// counts as changed in hear(). Equal names keep the order they have in the map.
std::vector<v1::FoundPrinter> Agent::Found::list(bambu::Time now) {
  base::MutexLock g(mu);
  std::vector<v1::FoundPrinter> out;
  for (auto it = heard.begin(); it != heard.end();) {
    if (now - it->second.at > kForget) {
      it = heard.erase(it);
      continue;
    }
    const auto& a = it->second;
    v1::FoundPrinter f;
    f.set_serial(a.serial);
    f.set_name(a.name);
    f.set_model(a.model);
    f.set_host(a.host);
    f.set_lan_only(a.lanOnly);
    f.set_firmware(a.firmware);
    f.set_seen_at(millis(a.at));
    out.push_back(std::move(f));
    ++it;
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name() < b.name(); });
  return out;
}

// Empty when the agent has no found_ or the serial is not in the map. Age is not checked here: an
// old entry is returned until list() erases it.
std::optional<bambu::Announcement> Agent::heard(const std::string& serial) const {
  if (!found_) return std::nullopt;
  base::MutexLock g(found_->mu);
  auto it = found_->heard.find(serial);
  if (it == found_->heard.end()) return std::nullopt;
  return it->second;
}

void Agent::reportFound(const base::Context& ctx) {
  if (stream_.load() != 2) return;  // the server takes them from a registered agent only
  v1::ReportFoundRequest req;
  for (auto& f : found_->list(now())) *req.add_printers() = std::move(f);
  auto res = rpc_->ReportFound(ctx, connect::Request<v1::ReportFoundRequest>(req));
  if (!res) log_.debug("report found printers", "error", res.error().text());
}

// Runs two loops until ctx is done: a thread that hears announcements, and this one, which reports
// them. It needs found_ to be set.
void Agent::listen(const base::Context& ctx) {
  bambu::ListenOptions opts = cfg_.listen;
  if (!opts.clock) opts.clock = clock_;
  std::thread hearing([this, ctx, opts] {
    while (!ctx.done()) {
      auto st = bambu::listen(
          ctx,
          [this](const bambu::Announcement& a) {
            // Hearing a change wakes the reporting loop at once; followMove looks at each
            // announcement, changed or not.
            if (found_->hear(a)) found_->kick();
            followMove(a);
          },
          opts);
      if (ctx.done()) break;
      log_.warn("cannot listen for printers on the network; trying again in a minute", "error",
                st ? std::string("it stopped") : st.error().text());
      if (!ctx.sleep(std::chrono::seconds(60))) break;
    }
  });
  found_->kick();
  auto next = steadyNow() + kFoundEvery;
  while (!ctx.done()) {
    {
      base::UniqueLock l(found_->wakeMu);
      ctx.waitUntil(l, found_->wakeCv, next, [&]() REQUIRES(found_->wakeMu) { return found_->wake; });
      if (ctx.done()) break;
      found_->wake = false;
    }
    // The next regular report is moved past the present in whole steps. Due at 60 and woken at
    // 130, it goes to 120 and then 180; a wake at 20 leaves it at 60.
    auto t = steadyNow();
    while (next <= t) next += kFoundEvery;
    reportFound(ctx);
  }
  // The thread uses this agent, so it has to end first; both of its loops leave once ctx is done.
  hearing.join();
}

// Writes the whole file anew from the links now held, leaving out those set in the config file.
// Callers therefore change printers_ first and put it back if this fails.
base::Status Agent::saveAdded() {
  std::vector<PrinterConfig> list;
  for (const auto& l : links()) {
    if (l->added) list.push_back(l->cfg);
  }
  return writePrivate(cfg_.printersFile, encodePrinters(std::move(list)));
}

// Cancels the running session, and keepConnected opens another whose first request carries the
// changed list of printers. Before the first session there is nothing to cancel.
void Agent::reconnect() {
  base::MutexLock g(mu_);
  if (sessionSet_) cancelSession_();
}

namespace {

// Checks address, serial and access code against the printer itself, for at most 30 seconds. A
// trial set in the config takes the place of the real one.
base::Status trial(const base::Context& ctx, const Config& cfg, const PrinterConfig& p) {
  auto [c, cancel] = base::Context::withTimeout(ctx, kTrial);
  if (cfg.trial) {
    auto st = cfg.trial(c, p);
    cancel();
    return st;
  }
  bambu::TryOptions o;
  o.port = cfg.lanPorts.mqtt;
  auto st = bambu::tryPrinter(c, p.host, p.serial, p.accessCode, o);
  cancel();
  return st;
}

}  // namespace

void Agent::addPrinter(const base::Context& ctx, const std::string& id, const v1::PrinterSetup& m) {
  if (!found_) return reportCommand(ctx, id, std::string("this agent's printers are set in its config file"), true);
  // Held through the trial and the save, so two setup commands cannot interleave their changes to
  // printers_ and the file.
  base::UniqueLock one(setupMu_);
  if (auto l = printer(m.serial())) {
    // newCode takes setupMu_ itself, so it has to be free by then. For a printer already held, the
    // name and address in the message are not used.
    one.unlock();
    return newCode(ctx, id, l, m.access_code());
  }
  PrinterConfig p;
  p.serial = m.serial();
  p.host = m.host();
  p.name = m.name();
  p.accessCode = m.access_code();
  p.model = bambu::modelOfSerial(m.serial());
  // What the user typed wins over what was heard, but a heard model wins over the one derived from
  // the serial. With no name given, a printer heard as "Workshop" gets that name, and one not
  // heard is named by its serial.
  if (auto h = heard(m.serial())) {
    if (p.host.empty()) p.host = h->host;
    if (p.name.empty()) p.name = h->name;
    if (!h->model.empty()) p.model = h->model;
  }
  if (p.name.empty()) p.name = p.serial;
  if (p.host.empty()) {
    return reportCommand(ctx, id, std::string("the printer's address is not known: it has not been heard on this network"),
                         false);
  }
  // Nothing has been stored yet, so a failed trial leaves nothing to undo.
  if (auto st = trial(ctx, cfg_, p); !st) return reportCommand(ctx, id, st.error().text(), false);
  auto l = newLink(p, true);
  {
    base::MutexLock g(mu_);
    printers_[p.serial] = l;
  }
  // The link is started only after the file is written: a printer that could not be kept is taken
  // out again without ever having connected.
  if (auto st = saveAdded(); !st) {
    {
      base::MutexLock g(mu_);
      printers_.erase(p.serial);
    }
    return reportCommand(ctx, id, "keep the printer: " + st.error().text(), false);
  }
  l->printer->start();
  log_.info("printer added", "printer", p.name, "serial", p.serial);
  // The answer goes out before reconnect() cancels the session.
  reportCommand(ctx, id, std::nullopt, false);
  reconnect();
}

// Replaces the link with one that has the new code, keeping name and model. The old link runs on
// through the trial and the save, so on failure it only has to be put back in the map.
void Agent::newCode(const base::Context& ctx, const std::string& id, std::shared_ptr<Link> old,
                    const std::string& code) {
  base::UniqueLock one(setupMu_);
  if (!old->added) {
    return reportCommand(
        ctx, id, old->cfg.name + " is set in the agent's config file: its access code is changed there", false);
  }
  PrinterConfig p = old->cfg;
  p.accessCode = code;
  // The printer may have moved since it was added, so the trial goes to the address last heard, if
  // there is one.
  if (auto h = heard(p.serial); h && !h->host.empty()) p.host = h->host;
  if (auto st = trial(ctx, cfg_, p); !st) return reportCommand(ctx, id, st.error().text(), false);
  auto l = newLink(p, true);
  {
    base::MutexLock g(mu_);
    printers_[p.serial] = l;
  }
  if (auto st = saveAdded(); !st) {
    {
      base::MutexLock g(mu_);
      printers_[p.serial] = old;
    }
    return reportCommand(ctx, id, "keep the new access code: " + st.error().text(), false);
  }
  old->printer->stop();
  l->printer->start();
  log_.info("printer access code changed", "printer", p.name, "serial", p.serial);
  reportCommand(ctx, id, std::nullopt, false);
  reconnect();
}

void Agent::removePrinter(const base::Context& ctx, const std::string& id, const v1::PrinterRemoval& m) {
  base::UniqueLock one(setupMu_);
  // This shared pointer keeps the link alive after the erase, for putting it back or for stopping
  // it.
  auto l = printer(m.printer_id());
  if (!l) return reportCommand(ctx, id, std::string("this agent does not hold that printer"), false);
  if (!l->added) return reportCommand(ctx, id, l->cfg.name + " is set in the agent's config file", true);
  {
    base::MutexLock g(mu_);
    printers_.erase(l->cfg.serial);
  }
  if (auto st = saveAdded(); !st) {
    {
      base::MutexLock g(mu_);
      printers_[l->cfg.serial] = l;
    }
    return reportCommand(ctx, id, "forget the printer: " + st.error().text(), false);
  }
  l->printer->stop();
  log_.info("printer removed", "printer", l->cfg.name, "serial", l->cfg.serial);
  reportCommand(ctx, id, std::nullopt, false);
  reconnect();
}

// Runs on the hearing thread and swaps the link for one with the new address, for printers from
// the config file too. No reconnect() follows, since the connect request carries no address.
void Agent::followMove(const bambu::Announcement& a) {
  if (a.host.empty()) return;
  std::shared_ptr<Link> old, moved;
  {
    // Comparing and swapping under one lock keeps the entry from changing in between. newLink runs
    // with mu_ held here, so it must not take mu_ itself.
    base::MutexLock g(mu_);
    auto it = printers_.find(a.serial);
    if (it == printers_.end() || it->second->cfg.host == a.host) return;
    old = it->second;
    PrinterConfig p = old->cfg;
    p.host = a.host;
    moved = newLink(p, old->added);
    it->second = moved;
  }
  // saveAdded goes through links(), so mu_ is released first. A failed save is only logged, and
  // the new address still holds for this run.
  if (moved->added) {
    if (auto st = saveAdded(); !st) {
      log_.warn("keep a printer's new address", "printer", moved->cfg.name, "error", st.error().text());
    }
  }
  old->printer->stop();
  moved->printer->start();
  log_.info("printer moved to another address", "printer", moved->cfg.name, "from", old->cfg.host, "to", a.host);
}

}  // namespace tarvo::agent
