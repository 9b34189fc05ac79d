// Camera pictures taken on request, the bytes of pictures and frames stored by
// their SHA-256, and timelapses copied off printers and kept with their jobs.
#include <fmt/format.h>

#include "internal/bambu/printer.h"
#include "internal/base/crypto.h"
#include "internal/blob/blob.h"
#include "internal/server/agents/agents.h"
#include "internal/server/agentservice.h"
#include "internal/server/camera/camera.h"
#include "internal/server/printerservice.h"
#include "internal/server/server.h"
#include "internal/server/tracking/tracking.h"
#include "internal/server/supervision/supervision.h"
#include "internal/store/beds.h"
#include "internal/store/store.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

using namespace std::chrono_literals;

namespace {
constexpr auto kPictureWant = 60s;
constexpr auto kPictureLimit = 20s;
constexpr auto kPictureLook = 250ms;
}  // namespace

base::Result<std::string> Supervision::storeBytes(const base::Context& ctx, std::string_view bytes,
                                                  std::string_view fileName, std::string_view kind) {
  std::string sha = base::sha256Hex(bytes);
  std::string k = kind.empty() ? "other" : std::string(kind);
  if (auto row = s.st().GetBlob(ctx, sha); row) {
    // Stored already: only a row of no kind takes this one.
    if (row->Kind == "other" && k != "other") TARVO_TRY(s.st().NameBlob(ctx, sha, k));
    return sha;
  }
  blob::StringReader body{std::string(bytes)};
  auto loc = TARVO_TRY(s.blobs()->Put(ctx, sha, static_cast<int64_t>(bytes.size()), fileName, body));
  store::Blob b{sha, static_cast<int64_t>(bytes.size()), loc, 0, k};
  TARVO_TRY(s.st().PutBlob(ctx, b));
  return sha;
}

void Supervision::wantCamera(const v1::Printer& p, std::chrono::milliseconds d) {
  int64_t until = s.clock().nowMs() + d.count();
  {
    base::MutexLock g(s.mu());
    if (!s.camera().wantLocked(p.id(), until, until - d.count() / 2)) return;
  }
  v1::ConnectResponse cmd;
  cmd.mutable_camera()->set_printer_id(p.id());
  cmd.mutable_camera()->set_until(until);
  (void)s.agents().send(p.agent(), std::move(cmd));  // a failed send is asked again next time
}

base::Result<v1::Frame> Supervision::takePicture(const base::Context& ctx, const v1::Printer& p) {
  if (!p.online()) return base::failf(base::Code::FailedPrecondition, "{} is offline", p.name());
  int64_t asked = s.clock().nowMs();
  wantCamera(p, kPictureWant);
  auto timed = base::Context::withClock(ctx, s.clock());
  auto [wait, cancel] = base::Context::withTimeout(timed, kPictureLimit);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancelOnReturn{cancel};
  for (;;) {
    Camera::Frame f;
    {
      base::MutexLock g(s.mu());
      f = s.camera().frameLocked(p.id());
    }
    // Only a frame newer than the request: every picture shows the printer now.
    if (f.jpeg && f.at > asked) {
      auto sha = s.supervision().storeBytes(ctx, *f.jpeg, "camera.jpg", "picture");
      if (!sha) return base::fail(connectErr(sha.error()));
      v1::Frame out;
      out.set_at(f.at);
      out.set_sha256(*sha);
      return out;
    }
    if (auto slept = wait.sleep(kPictureLook); !slept) {
      if (ctx.done()) return base::fail(ctx.cause());
      return base::failf(base::Code::FailedPrecondition, "{}'s camera sent no picture", p.name());
    }
  }
}

void Supervision::wantTimelapse(const base::Context&, std::string_view printerId, const v1::Job& job) {
  auto p = s.printer(printerId);
  if (!p || bambu::bedMovesY(p->model())) return;  // such printers print with timelapse off
  v1::ConnectResponse cmd;
  auto* t = cmd.mutable_timelapse();
  t->set_printer_id(std::string(printerId));
  t->set_job_id(job.id());
  t->set_started_at(job.started_at());
  t->set_ended_at(s.st().Now());
  if (auto st = s.agents().send(p->agent(), std::move(cmd)); !st) {
    s.log().info("timelapse: cannot ask for it", "job", job.id(), "error", st.error().text());
  }
}

base::Result<connect::Response<v1::GetCameraResponse>> printerService::GetCamera(
    const base::Context& ctx, const connect::Request<v1::GetCameraRequest>& req) {
  auto p = s->printer(req.msg.printer_id());
  if (!p) return base::fail(base::Error(base::Code::NotFound, "no such printer"));
  v1::GetCameraResponse out;
  *out.mutable_frame() = TARVO_TRY(s->supervision().takePicture(ctx, *p));
  return connect::Response<v1::GetCameraResponse>(std::move(out));
}

base::Result<connect::Response<v1::FinishTimelapseResponse>> agentService::FinishTimelapse(
    const base::Context& ctx, const connect::Request<v1::FinishTimelapseRequest>& req) {
  const auto& m = req.msg;
  auto job = s->st().ActiveJob(ctx, m.job_id());
  if (!job) return base::fail(connectErr(job.error()));
  // Only the agent that holds the job's printer speaks for its video.
  const store::Token* tok = principal(ctx);
  auto p = s->printer(job->Job.printer_id());
  if (!tok || !p || p->agent() != tok->Name) {
    return base::fail(base::Error(base::Code::PermissionDenied, "not your printer"));
  }
  if (!m.has_timelapse()) {
    s->log().info("timelapse: none", "job", m.job_id(), "why", m.error());
    return connect::Response<v1::FinishTimelapseResponse>(v1::FinishTimelapseResponse{});
  }
  const auto& t = m.timelapse();
  if (!s->st().GetBlob(ctx, t.sha256())) {
    return base::fail(base::Error(base::Code::FailedPrecondition, "store the video's bytes first"));
  }
  if (auto st = s->st().SetJobTimelapse(ctx, m.job_id(), t); !st) return base::fail(connectErr(st.error()));
  s->log().info("timelapse: kept", "job", m.job_id(), "name", t.name(), "bytes", t.size());
  events::logEvent(*s, ctx, job->Job.printer_id(), "timelapse", "kept its timelapse, " + t.name(), "", m.job_id());
  s->publishChange(v1::TOPIC_JOBS, m.job_id());
  s->publishChange(v1::TOPIC_STORAGE);
  return connect::Response<v1::FinishTimelapseResponse>(v1::FinishTimelapseResponse{});
}

}  // namespace tarvo::server
