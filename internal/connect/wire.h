// Internal wire helpers of the Connect layer (not for other packages).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/text.h"

namespace tarvo::connect {

base::Error tooLarge(int64_t size, int64_t limit);
std::string base64Encode(std::string_view in, bool pad);
std::optional<std::string> base64Decode(std::string_view in);
// Connect's JSON error body: code, message, details (type, unpadded base64 value).
std::string errorJson(const base::Error& err);
std::optional<base::Error> errorFromJson(const nlohmann::json& j, base::Code fallback);
// google.rpc.Status, for gRPC's "grpc-status-details-bin".
std::string statusProto(const base::Error& err);
std::optional<base::Error> errorFromStatusProto(std::string_view bytes);
// Messages from outside nest at most this deep, in JSON and in binary.
inline constexpr int kMaxNesting = base::kMaxJsonNesting;
// grpc-message encoding.
std::string percentEncode(std::string_view s);

inline constexpr uint8_t kFlagCompressed = 0x01;
inline constexpr uint8_t kFlagEndStream = 0x02;
inline constexpr uint8_t kFlagTrailers = 0x80;
// Answers smaller than this are not worth compressing.
inline constexpr size_t kCompressMinBytes = 1024;

}  // namespace tarvo::connect
