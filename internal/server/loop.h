// The main loop: a pass at once, then every period and whenever kicked.
#pragma once

#include <chrono>
#include <functional>

#include "internal/base/context.h"
#include "internal/base/kick.h"

namespace tarvo::server {

// Runs pass at once, then after each tick of period and each kick, until ctx ends.
// Time is ctx's clock.
// A tick or kick that comes during a pass starts one more pass right after it;
// ticks missed during a long pass count once.
void runLoop(const base::Context& ctx, base::Kick& kick, std::chrono::milliseconds period,
             const std::function<void(const base::Context&)>& pass);

}  // namespace tarvo::server
