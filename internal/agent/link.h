// One printer held by the agent, and the agent's record of printers heard.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/agent/agent.h"

namespace tarvo::agent {

struct Agent::Link {
  PrinterConfig cfg;
  std::unique_ptr<Printer> printer;
  bool added = false;

  std::mutex mu;  // guards what follows
  std::optional<v1::Printer> lastSent;
  base::SteadyTime lastSentAt{};
  int64_t cameraTill = 0;  // Unix ms
  bool cameraOn = false;
  bambu::Control control = bambu::ControlUnknown;
  bambu::Time checkedAt{};
  std::optional<base::SteadyTime> recheckedAt;
  bool readingTags = false;
};

struct Agent::Found {
  mutable std::mutex mu;
  std::map<std::string, bambu::Announcement> heard;
  std::mutex wakeMu;
  std::condition_variable wakeCv;
  bool wake = false;

  void kick() {
    std::lock_guard<std::mutex> g(wakeMu);
    wake = true;
    wakeCv.notify_all();
  }
  // Stores a; true when it changed something that the server shows.
  bool hear(const bambu::Announcement& a);
  // Printers heard in the last 180 s, by name; older ones are forgotten.
  std::vector<v1::FoundPrinter> list(bambu::Time now);
};

int64_t millis(bambu::Time t);

}  // namespace tarvo::agent
