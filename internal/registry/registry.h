// The client of a part registry: an outside service, reached over HTTPS, that
// knows parts by their Onshape reference and tells what each one is (its id, kind,
// version, the text a printed copy carries, facts and filters). One question
// carries a batch of parts; the answer becomes PartRegistration and PartFilter
// messages. Nothing is kept between calls: the server decides when to ask and
// keeps the answers.
//
// The key goes only in the "Authorization" header. A server that serves an
// account reaches only public internet addresses, checked on the address dialled,
// so that a registry address cannot lead it into the network it runs on.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "tarvo/v1/registry.pb.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::registry {

// The limits of one question.
inline constexpr std::chrono::seconds kExchangeLimit{20};
inline constexpr std::chrono::seconds kConnectLimit{10};
inline constexpr size_t kAnswerMax = size_t{16} << 20;
inline constexpr size_t kErrorTextMax = 300;

// The refusals of an address.
inline constexpr std::string_view kNotAnAddress = "that is not an address";
inline constexpr std::string_view kKeyInAddress = "the key goes in its own field, not in the address";
inline constexpr std::string_view kNotHttps = "a part registry is asked over https";
// The refusal of a dialled address that is not on the internet.
inline const base::Error ErrNotPublic = base::Error::sentinel("a part registry is on the internet, not on this network");

// Why an address may not be used for a registry, or none. private_: the server
// belongs to no account, so plain http is allowed too.
std::optional<std::string> CheckURL(std::string_view address, bool private_);

// Whether a dialled address (dotted IPv4 or IPv6 text) is a public unicast one:
// not loopback, private, link-local, unspecified, multicast or broadcast.
bool publicAddress(std::string_view ip);

// One part to ask about.
struct Asked {
  std::string Key;  // the caller's name for it, echoed in the answer
  v1::OnshapeRef Onshape;
  double Volume = 0;  // cubic millimetres; 0 when not known
  double Area = 0;    // square millimetres; 0 when not known
};

// What a registry answered.
struct Answers {
  std::map<std::string, v1::PartRegistration> ByKey;  // only the parts with a kept answer
  std::vector<v1::PartFilter> Filters;                 // in the answer's order of first appearance
};

// The question about parts, as JSON text.
std::string question(const std::vector<Asked>& parts);
// An answer of status 200 read; fails with "the part registry's answer does not
// read: ..." when it does not decode.
base::Result<Answers> readAnswer(std::string_view body);

struct Client {
  std::string URL;    // the one endpoint every question is posted to
  std::string Key;    // a secret: sent as a bearer token when not empty; never logged nor put in an error
  std::string Agent;  // the User-Agent
  bool Private = false;  // the server belongs to no account: local addresses and plain http are allowed
  // Trusted in place of the system's certificates when not empty (a private registry, tests).
  std::string CAFile;

  // Asks about parts (none is fine: it tries the address). Every failure is an
  // error value; nothing is retried.
  base::Result<Answers> AskWithFilters(const base::Context& ctx, const std::vector<Asked>& parts) const;
};

}  // namespace tarvo::registry
