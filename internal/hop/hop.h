// Naming failed links: a Hop is one link of a call's way, and Says words a failure
// as that link's sentence. The naming transport (transport.h) turns failures to
// reach a server, and answers that did not come from its RPC layer, into RPC
// errors that name the link and say whether asking again may help.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/error.h"

namespace tarvo::hop {

// A link's name in lower case, as it reads inside a sentence.
struct Hop {
  std::string_view name;

  // The name with its first byte in upper case, a blank, and the message.
  std::string says(std::string_view message) const;
  template <class... A>
  std::string says(fmt::format_string<A...> f, A&&... args) const {
    return says(std::string_view(fmt::format(f, std::forward<A>(args)...)));
  }
};

inline constexpr Hop kPrintersClient{"the printers' client"};
inline constexpr Hop kSlicerWorker{"the slicer worker"};
inline constexpr Hop kOnshapeAgent{"the Onshape agent (the app signed in to Onshape)"};
inline constexpr Hop kOnshape{"Onshape"};
inline constexpr Hop kTarvoServer{"the tarvo server"};
inline constexpr Hop kAccountServer{"the account server"};
inline constexpr Hop kBridge{"the app's bridge for the command line"};
inline constexpr Hop kProxy{"the proxy between tarvo and the account server"};

// How a client reaches its server.
struct Via {
  bool Bridge = false;      // through the desktop app's bridge for the command line
  bool Standalone = false;  // a server of its own, not the account backend
  std::string Server;       // the server's base address; may be empty
  // Named for this process alone (TARVO_SERVER), not the one the app keeps: whether
  // the app moved to an account says nothing of it.
  bool FromEnv = false;
};

// The header names the made-up answers carry.
inline constexpr std::string_view kFrayedHeader = "X-Tarvo-Frayed";
inline constexpr std::string_view kMendableHeader = "X-Tarvo-Mendable";

// A failed link named: which link, its sentence, and whether asking again may help.
struct Naming {
  Hop link;
  std::string sentence;
  bool mendable = false;
};

// The short reason of a failure to reach ("connection refused", "timed out"...).
std::string reason(const base::Error& err);

// The naming of a failure to reach the server.
Naming unreachable(const Via& via, const base::Error& err);

// What the transport knows of an answer that did not come from the RPC layer.
struct Answer {
  int status = 0;
  std::string server;       // the "Server" header
  bool cfRay = false;       // a "Cf-Ray" header is present
  std::string contentType;  // empty when there is none
  std::optional<int64_t> contentLength;
  std::string body;  // its first bytes (400 are enough)
};

// The naming of a 5xx answer that is not the server's RPC answer.
Naming answered(const Via& via, const Answer& a);

// The proxy's sentence for a status.
std::string cloudflareSays(int status);

// The naming of a bare 401 or 403 to an RPC path.
Naming refused(const Via& via, int status, std::string_view body);

// Whether a path is an RPC procedure's, and an answer's type the RPC layer's.
bool isRpcPath(std::string_view path);
bool isConnect(std::string_view contentType);

// A made-up RPC answer naming a failed link.
struct Frayed {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
Frayed frayed(std::string_view requestContentType, const Naming& n, base::Code code);

}  // namespace tarvo::hop
