// The messages of the browser extension to its native messaging host, as the host
// reads them: the limits of the framing and the decoding of one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarvo::cli {

// The largest message the browser sends (64 MiB) and the largest it takes (1 MiB).
inline constexpr uint32_t kNativeMaxIn = 64u << 20;
inline constexpr size_t kNativeMaxOut = 1u << 20;
// The parts one "bring" takes at most, as the server brings in at once.
inline constexpr size_t kNativeMaxPicked = 200;

// A part as the extension sees it; in a list every key but "partId" is left out when
// empty.
struct NativePart {
  std::string partId;
  std::string configuration;
  int64_t copies = 0;  // bring: the copies wanted of this part
  std::string documentId;
  std::string elementId;
  std::string name;
  std::string elementName;
};

// A request of the extension; absent keys are empty.
struct NativeRequest {
  std::string id;
  std::string type;
  std::string extension;
  std::string browser;
  bool open = false;
  std::string link;
  std::vector<NativePart> parts;
  std::string to;
  int64_t copies = 0;
  bool overPicked = false;  // more than kNativeMaxPicked parts came; the rest were not read
};

// A message's bytes as a request; the error words why it cannot be read. It nests at
// most as deep as the server's JSON and is UTF-8; what it holds beyond the keys of a
// request is read past, never kept.
base::Result<NativeRequest> decodeRequest(std::string_view bytes);

}  // namespace tarvo::cli
