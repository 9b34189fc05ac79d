// The printer's camera: JPEG pictures over TLS on port 6000.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarvo::bambu {

struct CameraOptions {
  int port = 6000;
  std::chrono::milliseconds limit{20000};  // for the dial and for each picture
};

// Takes each picture (its own buffer); false ends the stream without error.
using FrameFn = std::function<bool(std::string picture)>;

base::Status frames(const base::Context& ctx, const std::string& host, const std::string& serial,
                    const std::string& accessCode, const FrameFn& fn, const CameraOptions& opts = {});

// The 80-byte log-in packet.
std::string cameraLogin(std::string_view accessCode);
// "host:port", the host in brackets when it is an IPv6 address.
std::string cameraAddress(std::string_view host, int port);
// The length to keep: up to the last JPEG end marker, or all of it.
size_t trimJPEG(std::string_view picture);

}  // namespace tarvo::bambu
