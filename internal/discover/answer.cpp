// Answers come from anyone on the network: bounded, checked, never trusted.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/discover/discover.h"

namespace tarvo::discover {

std::optional<Tarvo> decodeAnswer(std::string_view datagram, std::string_view ip) {
  using json = nlohmann::json;
  if (!base::checkJson(datagram)) return std::nullopt;
  json j = json::parse(datagram, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto pit = j.find("port");
  if (pit == j.end() || !pit->is_number_integer()) return std::nullopt;
  // A number past int64 reads as a negative one here: refused with the rest.
  int64_t port = pit->get<int64_t>();
  Tarvo t{str("name"), str("id"), str("version"), ""};
  if (t.ID.empty() || port <= 0 || port > 65535) return std::nullopt;
  t.Address = fmt::format("http://{}:{}", ip, port);
  return t;
}

}  // namespace tarvo::discover
