/*
 * Keeps the newest camera frame of each printer in memory and moves it from the agent that pushes
 * it to the viewers who poll for it. Each look or picture request moves a per-printer deadline and
 * may send the agent a command; the agent's pushes are answered by whether that deadline still
 * lies ahead. Both maps are shared under the server lock, which is held only for the map work,
 * while body reads, sends, storing and replies happen outside it. A picture goes the same way:
 * ask, then look at the map until a newer frame turns up.
 */
#include "internal/server/camera/camera.h"

#include "internal/base/codes.h"
#include "internal/server/agents/agents.h"
#include "internal/server/live.h"
#include "internal/server/server.h"
#include "internal/server/storage/storage.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

void Camera::put(http::Request& r, http::ResponseWriter& w, std::string_view printer) {
  const store::Token* tok = principal(r.ctx());
  std::string name = tok ? tok->Name : std::string();
  // The holder is checked before the body is read, so an agent without this printer is refused
  // without up to 4 MiB being taken in.
  if (!u_.agents.holds(name, printer)) return http::error(w, "not your printer", 403);
  // The limit is one byte above the largest frame, so that a body of 4194304 bytes passes while
  // one of 4194305 still shows as too large.
  auto body = r.readAll(kMaxFrame + 1);
  if (!body || body->size() < kMinFrame || body->size() > kMaxFrame) return http::error(w, "not a frame", 400);
  auto jpeg = std::make_shared<const std::string>(std::move(*body));
  bool want = false;
  {
    base::MutexLock g(u_.lock.mu());
    const int64_t now = u_.clock.nowMs();
    // The frame is kept even when nobody wants it; the 410 below only tells the agent that there
    // is no open wish.
    frames[std::string(printer)] = Frame{std::move(jpeg), now};
    auto it = wanted.find(printer);
    want = it != wanted.end() && now < it->second;
  }
  w.writeHeader(want ? 204 : 410);
}

void Camera::get(http::Request&, http::ResponseWriter& w, std::string_view printer) {
  auto p = u_.live.printer(printer);
  if (!p) return http::error(w, "no such printer", 404);
  const int64_t now = u_.clock.nowMs();
  bool renew = false;
  Frame f;
  // Only the agent that holds the printer now is asked for its frames.
  const bool held = u_.agents.holds(p->agent(), printer);
  {
    base::MutexLock g(u_.lock.mu());
    // A printer never looked at starts with deadline 0, far in the past, so its first look falls
    // under the renewal limit.
    auto [it, made] = wanted.try_emplace(std::string(printer), 0);
    // A look at time 0 sets the deadline to 60000. At 30000 exactly 30000 ms are left and nothing
    // is renewed; at 30001 only 29999 are left, and the deadline moves to 90001.
    if (it->second - now < kRenewMs) {
      renew = true;
      it->second = now + kWantMs;
    }
    if (auto fr = frames.find(printer); fr != frames.end()) f = fr->second;
    // The deadline has moved by now, so pushes are still answered as wanted; only the command to
    // the agent is held back.
    if (!held) renew = false;
  }
  if (renew && p->online()) {
    v1::ConnectResponse cmd;
    cmd.mutable_camera()->set_printer_id(std::string(printer));
    cmd.mutable_camera()->set_until(now + kWantMs);
    (void)u_.agents.send(p->agent(), std::move(cmd));  // a full queue is no matter: the next look asks again
  }
  w.header().set("Cache-Control", "no-store");
  // No frame and a stale one get the same empty answer. An age of 15000 ms is still served, 15001
  // is not.
  if (!f.jpeg || now - f.at > kFreshMs) return w.writeHeader(204);
  w.header().set("Content-Type", "image/jpeg");
  w.header().set("X-Frame-Age-Ms", std::to_string(now - f.at));
  w.writeHeader(200);
  (void)w.write(*f.jpeg);  // a client that went away needs no answer
}

Camera::Frame Camera::frameLocked(std::string_view printer) const {
  auto it = frames.find(printer);
  return it == frames.end() ? Frame{} : it->second;
}

void Camera::putFrame(std::string_view printer, Frame f) {
  base::MutexLock g(u_.lock.mu());
  frames[std::string(printer)] = std::move(f);
}

// A printer without an entry starts at 0, so a first wish counts as new for any positive enough.
// The caller must send the command itself when this returns true.
bool Camera::wantLocked(std::string_view printer, int64_t until, int64_t enough) {
  auto& at = wanted[std::string(printer)];
  if (at >= enough) return false;
  at = until;
  return true;
}

namespace {

// The wish outlasts the 20 s limit below. As wantCamera repeats a wish only when less than half
// its time is left, a second picture within 30 s sends no new command.
constexpr auto kPictureWant = std::chrono::seconds(60);
constexpr auto kPictureLimit = std::chrono::seconds(20);
constexpr auto kPictureLook = std::chrono::milliseconds(250);

}  // namespace

void Camera::wantCamera(const v1::Printer& p, std::chrono::milliseconds d) {
  int64_t until = u_.clock.nowMs() + d.count();
  {
    base::MutexLock g(u_.lock.mu());
    if (!wantLocked(p.id(), until, until - d.count() / 2)) return;
  }
  v1::ConnectResponse cmd;
  cmd.mutable_camera()->set_printer_id(p.id());
  cmd.mutable_camera()->set_until(until);
  (void)u_.agents.send(p.agent(), std::move(cmd));  // a failed send is asked again next time
}

base::Result<v1::Frame> Camera::takePicture(const base::Context& ctx, const v1::Printer& p) {
  if (!p.online()) return base::fail(base::precondition(fmt::format("{} is offline", p.name())));
  // Noted before the wish goes out, so a frame that arrives while the command is being sent
  // already counts as newer.
  int64_t asked = u_.clock.nowMs();
  wantCamera(p, kPictureWant);
  // The limit and the pauses run on the server's clock, the one that stamps the frames, so a test
  // that moves that clock moves them too.
  auto timed = base::Context::withClock(ctx, u_.clock);
  auto [wait, cancel] = base::Context::withTimeout(timed, kPictureLimit);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};
  for (;;) {
    Frame f;
    {
      base::MutexLock g(u_.lock.mu());
      f = frameLocked(p.id());
    }
    // Only a frame newer than the request: every picture shows the printer now.
    if (f.jpeg && f.at > asked) {
      // Storing uses the caller's context, not the one with the 20 s limit, so a frame that came
      // late in the wait is not lost to that limit.
      auto sha = u_.storage.storeBytes(ctx, *f.jpeg, "camera.jpg", "picture");
      if (!sha) return base::fail(connectErr(sha.error()));
      v1::Frame out;
      out.set_at(f.at);
      out.set_sha256(*sha);
      return out;
    }
    // The sleep ends early when the limit passes or the caller gives up. The caller's own context
    // is asked first, to tell a call that was given up from a silent camera.
    if (auto slept = wait.sleep(kPictureLook); !slept) {
      if (ctx.done()) return base::fail(ctx.cause());
      return base::fail(base::precondition(fmt::format("{}'s camera sent no picture", p.name())));
    }
  }
}

}  // namespace tarvo::server
