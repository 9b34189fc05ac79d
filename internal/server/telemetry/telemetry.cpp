// Call telemetry: failed and slow calls, kept 30 days.
#include "internal/server/telemetry/telemetry.h"

#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/server/server.h"
#include "internal/store/settingsarea.h"
#include "internal/store/statsarea.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {

namespace {

// Calls of these two procedures are not noted, so reporting or reading telemetry does not itself
// add events.
constexpr std::string_view kReport = "/tarvo.v1.SettingsService/ReportTelemetry";
constexpr std::string_view kList = "/tarvo.v1.SettingsService/ListTelemetry";
constexpr int64_t kDay = 24 * 3600 * 1000LL;

// Cuts by runes and not by bytes, so a character of several bytes is not split.
std::string cut(std::string_view s, size_t runes) { return std::string(base::truncateRunes(s, runes)); }

// Stands around the handlers and passes their results on unchanged. It keeps references to the
// Telemetry and the clock, so both must outlive it.
class TelemetryInterceptor final : public connect::Interceptor {
 public:
  TelemetryInterceptor(Telemetry& t, const base::Clock& clock) : t_(t), clock_(clock) {}

  connect::UnaryFunc wrapUnary(connect::UnaryFunc next) override {
    return [this, next](const base::Context& ctx,
                        connect::AnyRequest& req) -> base::Result<std::unique_ptr<connect::AnyResponse>> {
      // The steady clock, so that setting the wall clock during a call does not distort its
      // duration.
      auto start = clock_.steadyNow();
      auto res = next(ctx, req);
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steadyNow() - start);
      t_.note(ctx, req.spec.procedure, took, res ? std::nullopt : std::optional<base::Error>(res.error()));
      return res;
    };
  }

  connect::StreamingHandlerFunc wrapStreamingHandler(connect::StreamingHandlerFunc next) override {
    // Streams are noted with a duration of 0, so they can show up as failed but not as slow: a
    // long-lived stream is normal. A stream that fails before it detaches is noted at once, below.
    return [this, next](const base::Context& ctx, connect::StreamingHandlerConn& conn) -> base::Status {
      auto st = next(ctx, conn);
      if (st && conn.detached()) {
        // The stream goes on without its operation: noted when it ends.
        conn.onEnd([this, ctx, procedure = conn.spec().procedure](const base::Status& end) {
          t_.note(ctx, procedure, std::chrono::milliseconds(0),
                              end ? std::nullopt : std::optional<base::Error>(end.error()));
        });
        return st;
      }
      t_.note(ctx, conn.spec().procedure, std::chrono::milliseconds(0),
                  st ? std::nullopt : std::optional<base::Error>(st.error()));
      return st;
    };
  }

 private:
  Telemetry& t_;
  const base::Clock& clock_;
};

}  // namespace

std::shared_ptr<connect::Interceptor> Telemetry::interceptor() {
  return std::make_shared<TelemetryInterceptor>(*this, clock_);
}

Telemetry::Telemetry(store::StatsArea& rows, const base::Logger& log, const base::Clock& clock)
    : rows_(rows),
      log_(log),
      clock_(clock),
      queue_(std::make_unique<base::Queue<v1::TelemetryEvent>>(1024)),
      quiet_(clock, std::chrono::minutes(1)) {}

Telemetry::~Telemetry() {
  // Closing the queue is what ends the writer's loop, so it has to come before the join. The
  // writer is not joinable if start() was never called.
  queue_->close();
  if (writer_.joinable()) writer_.join();
}

// One thread writes the events one at a time, each with a time limit of 10 seconds, so a stuck
// write holds up the others for a bounded time.
void Telemetry::start() {
  writer_ = std::jthread([this] {
    auto bg = base::Context::background();
    while (auto e = queue_->pop(bg)) {
      auto [c, cancel] = base::Context::withTimeout(bg, std::chrono::seconds(10));
      std::vector<v1::TelemetryEvent> one{std::move(*e)};
      if (auto st = rows_.AddTelemetry(c, one); !st) warnKeep(st.error().text());
      cancel();
      // Also reached after a failed write; otherwise the count would not get back to 0 and
      // settle() would wait forever.
      done();
    }
  });
}

void Telemetry::note(const base::Context& ctx, std::string_view procedure, std::chrono::milliseconds took,
                     const std::optional<base::Error>& err) {
  if (procedure == kReport || procedure == kList) return;
  v1::TelemetryEvent e;
  if (err) {
    // A cancelled call is not a failure to note. It can come as a code or as the plain
    // ErrCanceled, so both are checked.
    if ((err->hasCode() && err->code() == base::Code::Canceled) || base::is(*err, base::ErrCanceled)) return;
    e.set_kind("failed");
    base::Code code = err->hasCode() ? err->code() : base::Code::Unknown;
    e.set_code(std::string(base::codeName(code)));
    // As the RPC framework words an RPC error: its code's name first.
    std::string text = err->hasCode() ? std::string(base::codeName(code)) + ": " + err->text() : err->text();
    e.set_message(cut(text, 2000));
  } else {
    // 1999 ms is dropped, 2000 ms is noted as slow.
    if (took < std::chrono::seconds(2)) return;
    e.set_kind("slow");
  }
  e.set_at(clock_.nowMs());
  e.set_source("server");
  e.set_what(std::string(procedure));
  e.set_ms(took.count());
  const store::Token* who = principal(ctx);
  std::string by = who ? who->Name : std::string();
  // The same failure again and again is one line a minute, with the count since.
  auto v = quiet_.admit(e.kind() + '\n' + e.what() + '\n' + e.code() + '\n' + by);
  if (v.write && v.held > 0) {
    log_.info("telemetry: " + e.kind(), "what", e.what(), "ms", e.ms(), "code", e.code(), "message", e.message(),
                 "by", by, "suppressed", v.held);
  } else if (v.write) {
    log_.info("telemetry: " + e.kind(), "what", e.what(), "ms", e.ms(), "code", e.code(), "message", e.message(),
                 "by", by);
  }
  // A call without a token (the open paths) is anyone's to repeat: it is no row.
  if (!who) return;
  // Counted before the push, because the writer may finish the event before tryPush returns. When
  // the queue is full the event is dropped and done() takes the count back.
  ++pending_;
  if (!queue_->tryPush(std::move(e))) {
    done();
    warnKeep("too many events waiting");
  }
}

void Telemetry::warnKeep(std::string_view error) {
  // Shares the limiter with note(); the fixed prefix keeps these keys apart from the call keys.
  auto v = quiet_.admit("telemetry: keep\n" + std::string(error));
  if (v.write && v.held > 0) {
    log_.warn("telemetry: keep", "error", error, "suppressed", v.held);
  } else if (v.write) {
    log_.warn("telemetry: keep", "error", error);
  }
}

void Telemetry::done() {
  if (--pending_ > 0) return;
  // settle() checks the count under this mutex. Without it the notice could fall between that
  // check and the start of the wait, and be lost.
  base::MutexLock g(m_);
  settled_.notify_all();
}

// Queued events are counted off by the writer, so with events waiting this returns only if start()
// has run.
void Telemetry::settle() {
  base::UniqueLock l(m_);
  settled_.wait(l.native(), [&] { return pending_.load() == 0; });
}

// A batch of more than 200 is refused whole, but within an accepted batch an event of another kind
// or with a blank name is skipped without an error.
base::Status Telemetry::report(const base::Context& ctx, const v1::ReportTelemetryRequest& req) {
  if (req.events_size() > 200) {
    return base::fail(base::invalid("too many events at once"));
  }
  int64_t now = clock_.nowMs();
  const store::Token* who = principal(ctx);
  std::vector<v1::TelemetryEvent> keep;
  for (const auto& in : req.events()) {
    if ((in.kind() != "slow" && in.kind() != "failed") || base::trim(in.what()).empty()) continue;
    v1::TelemetryEvent e;
    // A missing time or one in the future becomes now, so an app with a fast clock cannot date
    // events ahead of the server.
    e.set_at(in.at() > 0 && in.at() <= now ? in.at() : now);
    // The source comes from the caller's token; what the app put in that field is ignored.
    e.set_source(cut(who ? who->Name : std::string(), 120));
    e.set_kind(in.kind());
    e.set_what(cut(in.what(), 300));
    e.set_ms(in.ms() < 0 ? 0 : in.ms());
    e.set_code(cut(in.code(), 60));
    e.set_message(cut(in.message(), 2000));
    keep.push_back(std::move(e));
  }
  if (auto st = rows_.AddTelemetry(ctx, keep); !st) return base::fail(connectErr(st.error()));
  return {};
}

// Without a start time it goes back 24 hours. A limit of 0 or less becomes 1000, and 50000 is
// lowered to 10000.
base::Result<v1::ListTelemetryResponse> Telemetry::list(const base::Context& ctx, const v1::ListTelemetryRequest& req) {
  int64_t since = req.since();
  if (since <= 0) since = clock_.nowMs() - kDay;
  int64_t limit = req.limit();
  if (limit <= 0) limit = 1000;
  if (limit > 10000) limit = 10000;
  auto events = rows_.Telemetry(ctx, since, limit);
  if (!events) return base::fail(connectErr(events.error()));
  v1::ListTelemetryResponse out;
  for (auto& e : *events) *out.add_events() = std::move(e);
  return out;
}

}  // namespace tarvo::server
