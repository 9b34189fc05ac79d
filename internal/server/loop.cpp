#include "internal/server/loop.h"

namespace tarvo::server {

void runLoop(const base::Context& ctx, base::Kick& kick, std::chrono::milliseconds period,
             const std::function<void(const base::Context&)>& pass) {
  const base::Clock& clock = ctx.clock();
  auto next = clock.steadyNow() + period;
  kick.kick();  // the first pass runs at once
  for (;;) {
    if (ctx.done()) return;
    auto now = clock.steadyNow();
    if (now < next) {
      if (kick.waitFor(ctx, next - now)) {
        pass(ctx);
        continue;
      }
      if (ctx.done()) return;
      if (clock.steadyNow() < next) continue;
    }
    // A tick: the missed ones count once, the next is on the period's grid.
    while (next <= clock.steadyNow()) next += period;
    pass(ctx);
  }
}

}  // namespace tarvo::server
