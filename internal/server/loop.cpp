#include "internal/server/loop.h"

namespace tarvo::server {

void runLoop(const base::Context& ctx, base::Kick& kick, std::chrono::milliseconds period,
             const std::function<void(const base::Context&)>& pass) {
  using clock = std::chrono::steady_clock;
  auto next = clock::now() + period;
  kick.kick();  // the first pass runs at once
  for (;;) {
    if (ctx.done()) return;
    auto now = clock::now();
    if (now < next) {
      if (kick.waitFor(ctx, next - now)) {
        pass(ctx);
        continue;
      }
      if (ctx.done()) return;
      if (clock::now() < next) continue;
    }
    // A tick: the missed ones count once, the next is on the period's grid.
    while (next <= clock::now()) next += period;
    pass(ctx);
  }
}

}  // namespace tarvo::server
