// Discovery: computers on one network find a tarvo server without knowing its
// address. A host answers the one-datagram question "tarvo?" on UDP with its name,
// id, version and HTTP port; Find asks every network this computer is on.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarvo::discover {

// The question, exactly these bytes.
inline constexpr std::string_view kQuestion = "tarvo?";

// What a server says of itself.
struct AboutInfo {
  std::string name;
  std::string id;  // empty when it cannot be read
  std::string version;
  int port = 0;
};
using About = std::function<AboutInfo()>;

// One server that answered.
struct Tarvo {
  std::string Name;
  std::string ID;
  std::string Version;
  std::string Address;  // "http://" ip ":" port
};

// One datagram that answered, from ip: a server, or none when it is not an answer
// this computer can use (not JSON, no id, no port in range).
std::optional<Tarvo> decodeAnswer(std::string_view datagram, std::string_view ip);

// Which questions get an answer. An answer is about twelve times its question,
// and a question's sender address is easily forged: unlimited, a server would
// multiply a flood aimed at someone else. So each asking address gets a burst of
// kBurst answers and then kPerSecond a second, and all askers together kAllBurst
// and kAllPerSecond. One `find` asks at most four times.
class AnswerLimit {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr double kBurst = 8;
  static constexpr double kPerSecond = 2;
  static constexpr double kAllBurst = 64;
  static constexpr double kAllPerSecond = 32;
  // Askers remembered at most; beyond, only those seen lately are kept.
  static constexpr size_t kMaxAskers = 4096;

  // Whether a question from ip (IPv4, host order) at now is answered.
  bool allow(uint32_t ip, Time now);

 private:
  struct Bucket {
    double tokens = 0;
    Time at{};
  };
  static bool take(Bucket& b, double burst, double rate, Time now);
  std::map<uint32_t, Bucket> askers_;
  Bucket all_{kAllBurst, {}};
};

// Answers questions on UDP port of every IPv4 address until ctx ends (then no
// failure), within the AnswerLimit; a socket that cannot be opened is the failure.
base::Status Answer(const base::Context& ctx, int port, const About& about);

// Asks every broadcast network, 255.255.255.255 and 127.0.0.1 at port (once more at
// half the wait) and gives the servers that answered within wait, one per id,
// sorted by name and address.
base::Result<std::vector<Tarvo>> Find(const base::Context& ctx, int port, std::chrono::milliseconds wait);

// "http://" address ":" port of each IPv4 address of this computer's networks that
// people can reach (no loopback, link-local, container or virtual machine networks), sorted.
std::vector<std::string> Addresses(int port);

}  // namespace tarvo::discover
