// The server side: one Handler per procedure answers Connect (unary and
// streaming) and gRPC-Web, with binary or JSON messages. Every protocol reads
// its request through readMessage, which enforces the read limit on the bytes
// received and again while inflating them.

#include <charconv>
#include <mutex>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/json_util.h>

#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/connect/connect.h"
#include "internal/connect/wire.h"

namespace tarvo::connect {

namespace {

// What a request's content type settles about the call: who speaks, how messages are encoded and
// how the answer is framed. negotiate() fills it by position, so the order of the fields matters.
struct Negotiated {
  Protocol protocol = Protocol::Connect;
  bool json = false;
  bool enveloped = false;    // messages in 5-byte envelopes
  std::string contentType;  // answered with
};

// Only trailing spaces go; a leading space stays and makes a later comparison fail. endBlock()
// also uses this to lower trailer names.
std::string lowerTrim(std::string_view s) {
  std::string out = base::toLower(s);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The protocol a content type names, for a procedure of the given stream kind.
// gRPC proper sends its status in trailers, which only HTTP/2 carries: over
// HTTP/1.1 its content types are refused like unknown ones.
std::optional<Negotiated> negotiate(std::string_view rawType, StreamType st, bool http2) {
  // Types are compared whole, so a parameter counts only where it is spelled out below:
  // "application/json; charset=utf-8" passes, "application/proto; charset=utf-8" does not.
  std::string t = lowerTrim(rawType);
  bool unary = st == StreamType::Unary;
  if (http2 && (t == "application/grpc" || t == "application/grpc+proto")) {
    // The gRPC answer repeats the type as the client wrote it, lowered, whereas gRPC-Web below
    // answers a bare "application/grpc-web" with the "+proto" form.
    return Negotiated{Protocol::Grpc, false, true, t};
  }
  if (http2 && t == "application/grpc+json") return Negotiated{Protocol::Grpc, true, true, t};
  // A unary Connect message is the bare HTTP body, so enveloped is false here; Connect streams,
  // gRPC and gRPC-Web wrap each message even when the call is unary.
  if (unary && t == "application/proto") return Negotiated{Protocol::Connect, false, false, "application/proto"};
  if (unary && (t == "application/json" || t == "application/json; charset=utf-8" ||
                t == "application/json;charset=utf-8")) {
    return Negotiated{Protocol::Connect, true, false, "application/json"};
  }
  if (!unary && t == "application/connect+proto") {
    return Negotiated{Protocol::Connect, false, true, "application/connect+proto"};
  }
  if (!unary && t == "application/connect+json") {
    return Negotiated{Protocol::Connect, true, true, "application/connect+json"};
  }
  if (t == "application/grpc-web" || t == "application/grpc-web+proto") {
    return Negotiated{Protocol::GrpcWeb, false, true, "application/grpc-web+proto"};
  }
  if (t == "application/grpc-web+json") return Negotiated{Protocol::GrpcWeb, true, true, "application/grpc-web+json"};
  return std::nullopt;
}

// Sent with a 415 answer. The list is kept by hand, so a type added to negotiate() has to be added
// here too.
std::string acceptPost(StreamType st) {
  if (st == StreamType::Unary) {
    return "application/grpc-web, application/grpc-web+json, application/grpc-web+proto, application/json, "
           "application/json; charset=utf-8, application/proto";
  }
  return "application/connect+json, application/connect+proto, application/grpc-web, application/grpc-web+json, "
         "application/grpc-web+proto";
}

// "gzip" when the list of encodings holds it.
bool acceptsGzip(std::string_view list) {
  size_t pos = 0;
  // The bound is inclusive because pos equals the size after a trailing comma or for an empty
  // list; substr accepts that and yields an empty item, which matches nothing. For "br, gzip" the
  // first comma is at 2, so the second round starts at 3 and trims " gzip".
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    std::string_view item = list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    // Parameters are cut before the trailing spaces are trimmed, so "gzip ;q=1" still ends up as
    // "gzip".
    if (auto semi = item.find(';'); semi != std::string_view::npos) item = item.substr(0, semi);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (http::equalFold(item, "gzip")) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

// Connect sends bare milliseconds of at most ten digits; the gRPC protocols send at most eight
// digits and a unit letter. "1500" for Connect and "1500m" for gRPC both give 1500 ms.
base::Result<std::chrono::milliseconds> parseTimeout(Protocol p, std::string_view v) {
  auto bad = [&] {
    return base::fail(base::invalid(fmt::format("protocol error: invalid timeout \"{}\"", v)));
  };
  if (p == Protocol::Connect) {
    if (v.empty() || v.size() > 10) return bad();
    int64_t ms = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
    // from_chars stops at the first character that is no digit without failing, so the end pointer
    // is compared as well: "15x" parses as 15 but is refused.
    if (ec != std::errc() || end != v.data() + v.size() || ms < 0) return bad();
    return std::chrono::milliseconds(ms);
  }
  // At least one digit and the unit. The eight-digit ceiling also keeps the conversions below
  // within 64 bits: 99999999 hours is about 3.6e14 ms.
  if (v.size() < 2 || v.size() > 9) return bad();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size() - 1, n);
  if (ec != std::errc() || end != v.data() + v.size() - 1 || n < 0) return bad();
  using namespace std::chrono;
  switch (v.back()) {
    case 'H': return duration_cast<milliseconds>(hours(n));
    case 'M': return duration_cast<milliseconds>(minutes(n));
    case 'S': return duration_cast<milliseconds>(seconds(n));
    case 'm': return milliseconds(n);
    // duration_cast cuts toward zero, so the addition rounds up to a whole millisecond: 1500u
    // becomes 2499 us and then 2 ms. Without it 1u would become a deadline of zero.
    case 'u': return duration_cast<milliseconds>(microseconds(n + 999));
    case 'n': return duration_cast<milliseconds>(nanoseconds(n + 999'999));
    default: return bad();
  }
}

// Turns message bytes into m; bad input of either encoding comes back as an invalid-argument style
// error that names the message type. m may be partly filled after a failure.
base::Status unmarshal(std::string_view bytes, bool json, Message& m) {
  if (json) {
    // The nesting bound is checked before the protobuf JSON parser sees the text; the binary path
    // sets the same bound on its stream instead.
    if (auto st = base::checkJson(bytes, kMaxNesting); !st) {
      return base::fail(base::invalid(fmt::format("unmarshal into {}: {}",
                                                                       m.GetDescriptor()->full_name(),
                                                                       st.error().text())));
    }
    google::protobuf::util::JsonParseOptions o;
    // A field this schema lacks is skipped rather than refused, so a client built from a newer
    // schema can still call.
    o.ignore_unknown_fields = true;
    // Zero bytes that pass the check above are parsed as an empty object, leaving each field at
    // its default, as zero bytes do in the binary encoding.
    std::string_view in = bytes.empty() ? std::string_view("{}") : bytes;
    auto st = google::protobuf::util::JsonStringToMessage(google::protobuf::StringPiece(in.data(), in.size()), &m, o);
    if (!st.ok()) {
      return base::fail(base::invalid(fmt::format("unmarshal into {}: {}",
                                                                       m.GetDescriptor()->full_name(),
                                                                       std::string(st.message()))));
    }
    return base::ok();
  }
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  in.SetRecursionLimit(kMaxNesting);
  // Parsing can stop early and still succeed, at a stray end-group tag for instance;
  // ConsumedEntireMessage() makes such leftover bytes an error.
  if (!m.ParseFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    return base::fail(base::invalid(
                                  fmt::format("unmarshal into {}: bad protobuf bytes", m.GetDescriptor()->full_name())));
  }
  return base::ok();
}

// Failures are reported as Internal, since the message comes from the handler and not from the
// client.
base::Result<std::string> marshal(const Message& m, bool json) {
  if (json) {
    std::string out;
    auto st = google::protobuf::util::MessageToJsonString(m, &out);
    if (!st.ok()) return base::fail(base::Error(Code::Internal, fmt::format("marshal message: {}", std::string(st.message()))));
    return out;
  }
  std::string out;
  if (!m.SerializeToString(&out)) return base::fail(base::Error(Code::Internal, "marshal message: failed"));
  return out;
}

// An error from an operation whose context has ended is that ending.
base::Error settle(base::Error err, const base::Context& ctx) {
  // An error that already has a code keeps it, even when the context is done. Otherwise the code
  // of the context's cause is used, or Canceled when the cause has none.
  if (!err.hasCode() && ctx.done()) {
    Code c = ctx.cause().hasCode() ? ctx.cause().code() : Code::Canceled;
    return std::move(err).withCode(c);
  }
  return err;
}

// One request and its answer. serve() calls prepare(), then setContext(), then runs the operation,
// and the answer leaves by writeUnary(), writeConnectError(), finishStream() or end(). Until
// detach() everything is written through w_ on the handler's thread; afterwards it goes through
// late_, which lm_ guards because the stream's holder may act while other threads do.
class ServerCall final : public StreamingHandlerConn,
                         public DetachedConn,
                         public std::enable_shared_from_this<ServerCall> {
 public:
  ServerCall(const Spec& spec, const Config& cfg, http::Request& r, http::ResponseWriter& w, Negotiated n)
      : spec_(spec), r_(r), w_(w), n_(std::move(n)) {
    peer_.addr = r.remoteAddr;
    peer_.protocol = n_.protocol;
    // An absent, zero or negative setting becomes -1, which the reading code takes as no limit.
    limit_ = cfg.readMaxBytes && *cfg.readMaxBytes > 0 ? *cfg.readMaxBytes : -1;
  }

  // Headers of compression and deadline; an error goes out in the protocol's form.
  base::Status prepare() {
    std::string_view enc, accept;
    // Each protocol names its compression headers differently. Bare unary Connect uses the plain
    // HTTP ones because the whole body is compressed; the enveloped forms compress message by
    // message and use names of their own.
    if (n_.protocol == Protocol::Connect && !n_.enveloped) {
      enc = r_.header.get("Content-Encoding");
      accept = r_.header.get("Accept-Encoding");
    } else if (n_.protocol == Protocol::Connect) {
      enc = r_.header.get("Connect-Content-Encoding");
      accept = r_.header.get("Connect-Accept-Encoding");
    } else {
      enc = r_.header.get("Grpc-Encoding");
      accept = r_.header.get("Grpc-Accept-Encoding");
    }
    // Settled before the checks that can fail, because an error sent in enveloped form writes a
    // head that depends on it.
    respGzip_ = acceptsGzip(accept);
    if (http::equalFold(enc, "gzip")) {
      reqGzip_ = true;
    } else if (!enc.empty() && !http::equalFold(enc, "identity")) {
      return base::fail(base::Error(Code::Unimplemented,
                                    fmt::format("unknown compression \"{}\": supported encodings are gzip", enc)));
    }
    if (n_.protocol == Protocol::Connect) {
      if (auto v = r_.header.get("Connect-Protocol-Version"); !v.empty() && v != "1") {
        return base::fail(base::invalid(
                                      fmt::format("connect-protocol-version must be \"1\": got \"{}\"", v)));
      }
    }
    std::string_view timeout =
        r_.header.get(n_.protocol == Protocol::Connect ? "Connect-Timeout-Ms" : "Grpc-Timeout");
    if (!timeout.empty()) {
      auto d = TARVO_TRY(parseTimeout(n_.protocol, timeout));
      timeout_ = d;
    }
    return base::ok();
  }

  std::optional<std::chrono::milliseconds> timeout() const { return timeout_; }

  // A detached stream whose last holder lets go still gets an ending, so the client is not left
  // waiting. If the stream was ended before, claimEnd() turns this into nothing.
  ~ServerCall() override {
    if (detached_) end(base::fail(base::Error(Code::Internal, "the stream was dropped without an end")));
  }

  // The call's context, and what ends its deadline's timer once the call is over.
  void setContext(base::Context ctx, std::optional<base::CancelFunc> release) {
    ctx_ = std::move(ctx);
    release_ = std::move(release);
  }
  // Once the operation has returned: a detached stream keeps the deadline's timer.
  bool keepsRelease() const { return detached_; }

  // ---- StreamingHandlerConn ----
  const Spec& spec() const override { return spec_; }
  const Peer& peer() const override { return peer_; }
  const Headers& requestHeader() const override { return r_.header; }
  Headers& responseHeader() override { return respHeader_; }
  Headers& responseTrailer() override { return respTrailer_; }

  // Lets the answer go on after the handler returns. Gives null when the stream is already
  // detached or the response writer cannot hand over a late writer; in the latter case the head
  // has already gone out and the call carries on undetached.
  std::shared_ptr<DetachedConn> detach() override {
    if (detached_) return nullptr;
    // The head can only be written through w_, so it has to go before the late writer takes over.
    // Response headers set after this point are not sent.
    if (!headSent_) writeHead(true);
    auto late = w_.detach();
    if (!late) return nullptr;
    std::lock_guard l(lm_);
    late_ = std::move(late);
    detached_ = true;
    // The pointer shares ownership of the whole ServerCall, so the call lives until its last
    // holder drops it, and the destructor then ends the stream if nobody did.
    return std::shared_ptr<DetachedConn>(shared_from_this(), static_cast<DetachedConn*>(this));
  }
  bool detached() const override { return detached_; }
  // Before completion fn is queued for complete(); afterwards it runs at once on the caller's
  // thread with the stored status.
  void onEnd(std::function<void(const base::Status&)> fn) override {
    std::unique_lock l(lm_);
    if (!completed_) {
      onEnd_.push_back(std::move(fn));
      return;
    }
    auto st = endStatus_;
    // The lock is released before the callback, since lm_ is not recursive and fn may call back
    // into this object.
    l.unlock();
    fn(st);
  }

  // ---- DetachedConn ----
  const base::Context& ctx() const override { return ctx_; }
  // False when there is no late writer, which is so before detaching and after the end.
  bool backlogged() const override {
    auto w = writer();
    return w && w->backlogged();
  }
  void whenReady(std::function<void()> fn) override {
    auto w = writer();
    // With no writer there is no room to wait for, so fn runs at once and a waiting producer gets
    // to see, from its next send, that the stream is over.
    if (!w) return fn();
    w->whenRoom(std::move(fn));
  }
  void whenReadEnded(std::function<void()> fn) override {
    // Unlike whenReady(), fn is dropped without being called when there is no late writer.
    if (auto w = writer()) w->whenReadEnded(std::move(fn));
  }
  // Ends a stream from any holder. Later calls find the end claimed and do nothing; an error
  // without a code takes the context's.
  void end(const base::Status& st) override {
    std::optional<base::Error> err;
    if (!st) err = settle(st.error(), ctx_);
    if (!claimEnd()) return;
    // Interceptors hear the end first: once the answer ends, the server may go.
    complete(err);
    // Declared outside the locked block so that the writer's last reference, if this is it, is let
    // go after lm_ is released.
    std::shared_ptr<http::LateWriter> done;
    {
      std::lock_guard l(lm_);
      finishStreamLocked(err);
      done = std::move(late_);
    }
  }

  // Gives the single request message on the first call and ErrEndOfStream after that. The flag is
  // set before reading, so a failed read is not tried again on a half-consumed body.
  base::Status receive(Message& m) override {
    if (received_) return base::fail(ErrEndOfStream);
    received_ = true;
    auto bytes = TARVO_TRY(readMessage());
    return unmarshal(bytes, n_.json, m);
  }

  base::Status send(const Message& m) override { return sendMessage(m, true); }

  // A stream's message goes out at once; a unary answer's with the rest of the
  // answer when the handler returns (flushing it first would hand it to the
  // connection's thread twice).
  base::Status sendMessage(const Message& m, bool flush) {
    auto bytes = TARVO_TRY(marshal(m, n_.json));
    uint8_t flags = 0;
    std::string payload = std::move(bytes);
    // Small payloads go out plain even when the client accepts gzip. That is allowed because each
    // envelope's flags say whether its own payload is compressed.
    if (respGzip_ && payload.size() >= kCompressMinBytes) {
      payload = gzip(payload);
      flags |= kFlagCompressed;
    }
    if (detached_) {
      std::lock_guard l(lm_);
      // Checked under the same lock as the end is claimed, so no message can follow the
      // end-of-stream block.
      if (ending_ || !late_) return base::fail(base::precondition("the stream has ended"));
      return late_->write(envelope(flags, payload));
    }
    if (!headSent_) writeHead(true);
    TARVO_TRY(w_.write(envelope(flags, payload)));
    return flush ? w_.flush() : base::ok();
  }

  // ---- answers ----

  void writeUnary(const base::Result<std::unique_ptr<AnyResponse>>& res) {
    if (n_.enveloped) {  // gRPC-Web carries unary calls as a one-message stream
      if (res) {
        for (const auto& [k, v] : (*res)->header) respHeader_.add(k, v);
        for (const auto& [k, v] : (*res)->trailer) respTrailer_.add(k, v);
        // Set before anything is written, because finishStreamLocked() reads it to decide whether
        // to flush.
        unary_ = true;
        // If marshalling fails here no head has gone out yet, and the failure still reaches the
        // client as the stream's end status.
        if (auto st = sendMessage((*res)->anyMessage(), false); !st) return finishStream(st.error());
        return finishStream(std::nullopt);
      }
      unary_ = true;
      return finishStream(res.error());
    }
    if (!res) return writeConnectError(res.error());
    auto bytes = marshal((*res)->anyMessage(), n_.json);
    // Marshalled before any header is touched, so a failure can still be answered with an error
    // status in place of 200.
    if (!bytes) return writeConnectError(bytes.error());
    Headers& h = w_.header();
    for (const auto& [k, v] : (*res)->header) h.add(k, v);
    // A bare body has no end-of-stream message to hold trailers, so Connect sends them as prefixed
    // headers: "x-cost" goes out as "Trailer-x-cost".
    for (const auto& [k, v] : (*res)->trailer) h.add("Trailer-" + k, v);
    h.set("Content-Type", n_.contentType);
    h.set("Accept-Encoding", "gzip");
    std::string body = std::move(*bytes);
    // Content-Encoding is set only if the body really was compressed, as there are no per-message
    // flags here. The length below is taken after compression.
    if (respGzip_ && body.size() >= kCompressMinBytes) {
      body = gzip(body);
      h.set("Content-Encoding", "gzip");
    }
    h.set("Content-Length", std::to_string(body.size()));
    w_.writeHeader(200);
    (void)w_.write(body);  // a client that went away needs no answer
  }

  // The error form of a bare unary answer: the code picks the HTTP status and the body is JSON
  // whatever encoding the request used. It is not compressed.
  void writeConnectError(const base::Error& err) {
    Headers& h = w_.header();
    for (const auto& [k, v] : respHeader_) h.add(k, v);
    h.set("Content-Type", "application/json");
    h.set("Accept-Encoding", "gzip");
    std::string body = errorJson(err);
    h.set("Content-Length", std::to_string(body.size()));
    w_.writeHeader(httpStatusOf(codeOf(err)));
    (void)w_.write(body);  // a client that went away needs no answer
  }

  // Ends an enveloped answer: the end-of-stream message or the gRPC-Web trailers.
  void finishStream(const std::optional<base::Error>& err) {
    if (!claimEnd()) return;
    complete(err);
    std::lock_guard l(lm_);
    finishStreamLocked(err);
  }

  // True for the one caller that ends the stream.
  bool claimEnd() {
    std::lock_guard l(lm_);
    if (ending_) return false;
    ending_ = true;
    return true;
  }

  // Hands out a shared reference, so callers can use the writer without holding lm_ and it stays
  // alive even if end() drops late_ meanwhile.
  std::shared_ptr<http::LateWriter> writer() const {
    std::lock_guard l(lm_);
    return late_;
  }

  // The end has gone out: interceptors waiting for it hear it, the deadline's timer goes.
  void complete(const std::optional<base::Error>& err) {
    std::vector<std::function<void(const base::Status&)>> fns;
    base::Status st = err ? base::Status(base::fail(*err)) : base::ok();
    {
      std::lock_guard l(lm_);
      endStatus_ = st;
      completed_ = true;
      // Swapped out under the lock and run outside it: a callback may call onEnd() again, which
      // then finds completed_ set and runs its function directly.
      fns.swap(onEnd_);
    }
    if (release_) (*release_)();
    for (auto& fn : fns) fn(st);
  }

  // Under lm_.
  void finishStreamLocked(const std::optional<base::Error>& err) {
    if (detached_) {
      if (!late_) return;
      // A detached stream collects its trailers here and passes them to finish(), as w_ is no
      // longer used for the answer.
      Headers trailer;
      auto block = endBlock(err, trailer);
      if (!block.empty()) (void)late_->write(block);  // a client that went away needs no answer
      late_->finish(std::move(trailer));
      return;
    }
    // A stream that failed or ended before its first message still needs a head ahead of the
    // closing block.
    if (!headSent_) writeHead(false);
    auto block = endBlock(err, w_.trailer());
    if (!block.empty()) (void)w_.write(block);  // a client that went away needs no answer
    if (!unary_) (void)w_.flush();  // a client that went away needs no answer
  }

  // The end of an enveloped answer: the bytes to send last, and for gRPC its trailers.
  std::string endBlock(const std::optional<base::Error>& err, Headers& t) {
    if (n_.protocol == Protocol::Connect) {
      nlohmann::json end = nlohmann::json::object();
      // Goes through errorJson() and back so that stream errors and unary errors keep one and the
      // same shape.
      if (err) end["error"] = nlohmann::json::parse(errorJson(*err));
      if (!respTrailer_.empty()) {
        nlohmann::json md = nlohmann::json::object();
        // push_back turns a new, null entry into an array, so repeated names gather: x=a and x=b
        // give {"x":["a","b"]}.
        for (const auto& [k, v] : respTrailer_) md[k].push_back(v);
        end["metadata"] = std::move(md);
      }
      // With the default handler dump() throws on bytes that are not UTF-8, and trailer values may
      // hold such bytes.
      return envelope(kFlagEndStream, end.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    if (n_.protocol == Protocol::Grpc) {
      Code code = err ? codeOf(*err) : Code::OK;
      t.set("grpc-status", std::to_string(static_cast<int>(code)));
      if (err) {
        t.set("grpc-message", percentEncode(err->text()));
        if (!err->details().empty()) t.set("grpc-status-details-bin", base64Encode(statusProto(*err), false));
      }
      // HTTP/2 requires field names in lower case, and add keeps repeated trailers apart instead
      // of overwriting them.
      for (const auto& [k, v] : respTrailer_) t.add(lowerTrim(k), v);
      return {};
    }
    {
      std::string block;
      Code code = err ? codeOf(*err) : Code::OK;
      // gRPC-Web writes its trailers as text lines in the last envelope; a plain success is
      // "grpc-status: 0" and a line end.
      block += fmt::format("grpc-status: {}\r\n", static_cast<int>(code));
      if (err) {
        block += fmt::format("grpc-message: {}\r\n", percentEncode(err->text()));
        if (!err->details().empty()) {
          block += fmt::format("grpc-status-details-bin: {}\r\n", base64Encode(statusProto(*err), false));
        }
      }
      // Names are lowered here as well, so a client sees the same trailer names as over gRPC.
      for (const auto& [k, v] : respTrailer_) block += fmt::format("{}: {}\r\n", lowerTrim(k), v);
      return envelope(kFlagTrailers, block);
    }
  }

  // Sends status and headers once; callers test headSent_ first. Whatever is in respHeader_ now is
  // copied, and later additions are not sent.
  void writeHead(bool flushLater) {
    (void)flushLater;  // the same head either way
    headSent_ = true;
    Headers& h = w_.header();
    for (const auto& [k, v] : respHeader_) h.add(k, v);
    h.set("Content-Type", n_.contentType);
    if (n_.protocol == Protocol::Connect) {
      h.set("Connect-Accept-Encoding", "gzip");
      // Announces which compression messages may use; a message below the size threshold is still
      // sent plain under this header.
      if (respGzip_) h.set("Connect-Content-Encoding", "gzip");
    } else {
      h.set("Grpc-Accept-Encoding", "gzip");
      if (respGzip_) h.set("Grpc-Encoding", "gzip");
    }
    w_.writeHeader(200);
  }

  // Reads the rest of the body, counting it; the read limit has already failed.
  int64_t drain() {
    // Over HTTP/2 the rest of the stream is refused after the answer instead.
    if (r_.proto == "HTTP/2.0") return 0;
    int64_t n = 0;
    char buf[65536];
    for (;;) {
      auto got = r_.read(buf, sizeof buf);
      if (!got || *got == 0) return n;
      n += static_cast<int64_t>(*got);
    }
  }

  // Returns fewer than n bytes when the body ends early, so callers must compare sizes; only a
  // read error fails. The full n is allocated first, which is why the message size is held against
  // the limit before this is called.
  base::Result<std::string> readExactly(size_t n) {
    std::string out;
    out.resize(n);
    size_t have = 0;
    while (have < n) {
      auto got = r_.read(out.data() + have, n - have);
      if (!got) return base::fail(base::Error(Code::Canceled, fmt::format("read request: {}", got.error().text())));
      if (*got == 0) break;
      have += *got;
    }
    out.resize(have);
    return out;
  }

  // Returns one request message, decompressed. A bare body is read to its end; an enveloped one is
  // read as a five-byte prefix, the promised bytes and then a check that nothing follows.
  base::Result<std::string> readMessage() {
    std::string payload;
    bool compressed = false;
    if (!n_.enveloped) {
      // A declared length over the limit is refused without storing the body; the error then names
      // the declared size. A body without a length is caught by counting below.
      if (limit_ >= 0 && r_.contentLength && static_cast<int64_t>(*r_.contentLength) > limit_) {
        int64_t size = static_cast<int64_t>(*r_.contentLength);
        drain();
        return base::fail(tooLarge(size, limit_));
      }
      // One byte more than the limit is enough to tell "exactly full" from "too large". With a
      // limit of 100 and a 150-byte HTTP/1.1 body of unknown length, reading stops at 101, drain()
      // counts 49 more and the error says 150.
      size_t want = limit_ >= 0 ? static_cast<size_t>(limit_) + 1 : SIZE_MAX;
      payload.clear();
      char buf[65536];
      for (;;) {
        size_t room = std::min(sizeof buf, want - payload.size());
        if (room == 0) break;
        auto got = r_.read(buf, room);
        if (!got) return base::fail(base::Error(Code::Canceled, fmt::format("read request: {}", got.error().text())));
        if (*got == 0) break;
        payload.append(buf, *got);
      }
      if (limit_ >= 0 && static_cast<int64_t>(payload.size()) > limit_) {
        int64_t size = static_cast<int64_t>(payload.size()) + drain();
        return base::fail(tooLarge(size, limit_));
      }
      compressed = reqGzip_;
    } else {
      auto prefix = TARVO_TRY(readExactly(5));
      if (prefix.size() < 5) {
        return base::fail(base::invalid("protocol error: missing request message"));
      }
      auto flags = static_cast<uint8_t>(prefix[0]);
      // The length is big-endian: 00 00 01 2C is 300. Going through uint8_t first keeps bytes from
      // 0x80 up from being sign-extended where char is signed.
      uint32_t size = (static_cast<uint32_t>(static_cast<uint8_t>(prefix[1])) << 24) |
                      (static_cast<uint32_t>(static_cast<uint8_t>(prefix[2])) << 16) |
                      (static_cast<uint32_t>(static_cast<uint8_t>(prefix[3])) << 8) |
                      static_cast<uint32_t>(static_cast<uint8_t>(prefix[4]));
      if (limit_ >= 0 && static_cast<int64_t>(size) > limit_) {
        drain();
        return base::fail(tooLarge(size, limit_));
      }
      auto body = TARVO_TRY(readExactly(size));
      if (body.size() < size) {
        return base::fail(base::invalid(
            fmt::format("protocol error: promised {} bytes in enveloped message, got {} bytes", size, body.size())));
      }
      payload = std::move(body);
      // A unary call or a server stream takes one request message: one more is refused.
      char extra = 0;
      // A read error here is ignored, because the message itself has already arrived whole.
      if (auto more = r_.read(&extra, 1); more && *more > 0) {
        drain();
        return base::fail(base::Error(Code::Unimplemented, "protocol error: more than one request message"));
      }
      // Compression takes both the flag on this message and the header naming gzip. The header
      // alone is fine: the message is then taken as plain.
      if (flags & kFlagCompressed) {
        if (!reqGzip_) {
          return base::fail(base::Error(
              Code::Internal, "protocol error: sent compressed message without compression support"));
        }
        compressed = true;
      }
    }
    if (compressed) {
      // The limit applied so far was to the compressed size; a small payload can inflate far
      // beyond it, so the same limit bounds the output.
      auto plain = TARVO_TRY(gunzip(payload, limit_));
      payload = std::move(plain);
    }
    return payload;
  }

 private:
  Spec spec_;
  Peer peer_;
  http::Request& r_;
  http::ResponseWriter& w_;
  Negotiated n_;
  // Largest message accepted, in bytes; -1 for no limit.
  int64_t limit_ = -1;
  bool reqGzip_ = false;
  bool respGzip_ = false;
  bool received_ = false;
  bool unary_ = false;  // a unary answer: it goes out when the handler returns
  bool headSent_ = false;
  std::optional<std::chrono::milliseconds> timeout_;
  // Filled by the operation and copied out by writeHead(); respTrailer_ is read only when the
  // answer ends, so it may grow until then.
  Headers respHeader_;
  Headers respTrailer_;
  base::Context ctx_ = base::Context::background();
  // A copy of the cancel function serve() also holds; it matters once the stream is detached and
  // serve() leaves the timer alone.
  std::optional<base::CancelFunc> release_;
  // Detached: the answer's rest, and the end (under lm_ once detached).
  std::shared_ptr<http::LateWriter> late_;  // dropped once the answer has ended
  bool detached_ = false;
  mutable std::mutex lm_;
  bool ending_ = false;     // the end is claimed
  bool completed_ = false;  // interceptors have heard it
  base::Status endStatus_;
  std::vector<std::function<void(const base::Status&)>> onEnd_;
};

// The interceptors' wrapping, first outermost.
UnaryFunc chainUnary(UnaryFunc f, const std::vector<std::shared_ptr<Interceptor>>& ics) {
  // Wrapping from the back leaves the first interceptor outside: for {A, B} the result is A(B(f)),
  // so A sees the request first and the response last.
  for (auto it = ics.rbegin(); it != ics.rend(); ++it) f = (*it)->wrapUnary(std::move(f));
  return f;
}
StreamingHandlerFunc chainStreaming(StreamingHandlerFunc f, const std::vector<std::shared_ptr<Interceptor>>& ics) {
  for (auto it = ics.rbegin(); it != ics.rend(); ++it) f = (*it)->wrapStreamingHandler(std::move(f));
  return f;
}

}  // namespace

// Only gRPC and gRPC-Web clients get a status of their own here. Connect unary types, types
// negotiate() refuses for a unary call and methods other than POST get a plain 404.
void unknownProcedure(http::Request& r, http::ResponseWriter& w) {
  auto n = negotiate(r.header.get("Content-Type"), StreamType::Unary, r.proto == "HTTP/2.0");
  if (r.method != "POST" || !n || n->protocol == Protocol::Connect) return http::notFound(w);
  // May live on the stack because nothing here detaches it. prepare() is skipped, so compression
  // stays off.
  ServerCall call(Spec{r.path, StreamType::Unary, nullptr, false}, Config{}, r, w, *n);
  call.finishStream(base::Error(Code::Unimplemented, fmt::format("unknown procedure {}", r.path)));
}

void postDetached(std::function<void()> fn) { http::runOnLateThreads(std::move(fn)); }

Handler::Handler(Spec spec, Config config, std::function<std::unique_ptr<AnyRequest>()> newRequest, UnaryFunc unary,
                 StreamingHandlerFunc streaming)
    : spec_(std::move(spec)), config_(std::move(config)), newRequest_(std::move(newRequest)) {
  // The interceptors are wrapped once, here, and the chain is reused for each request. serve()
  // picks unary_ or streaming_ by the stream type alone, so the matching function has to be given.
  if (unary) unary_ = chainUnary(std::move(unary), config_.interceptors);
  if (streaming) streaming_ = chainStreaming(std::move(streaming), config_.interceptors);
}

// Runs one request: refuses a wrong method or content type at HTTP level, then reports each
// further failure in the protocol's own form through fail.
void Handler::serve(http::Request& r, http::ResponseWriter& w) const {
  if (r.method != "POST") {
    w.header().set("Allow", "POST");
    w.writeHeader(405);
    return;
  }
  auto n = negotiate(r.header.get("Content-Type"), spec_.streamType, r.proto == "HTTP/2.0");
  if (!n) {
    w.header().set("Accept-Post", acceptPost(spec_.streamType));
    w.writeHeader(415);
    return;
  }
  // Held by shared_ptr because detach() calls shared_from_this(); a detached stream outlives this
  // function through that.
  auto callPtr = std::make_shared<ServerCall>(spec_, config_, r, w, *n);
  ServerCall& call = *callPtr;
  auto fail = [&](const base::Error& err) {
    if (n->enveloped) {
      call.finishStream(err);
    } else {
      call.writeConnectError(err);
    }
  };
  if (auto st = call.prepare(); !st) return fail(st.error());

  // The caller's deadline bounds the call; its timer goes when the call does.
  base::Context ctx = r.ctx();
  std::optional<base::CancelFunc> release;
  if (auto t = call.timeout()) {
    auto [child, cancel] = base::Context::withTimeout(r.ctx(), *t);
    ctx = child;
    release = cancel;
  }
  call.setContext(ctx, release);
  // Cancels the timer on each way out unless the stream was detached. A bare unary answer does not
  // go through complete(), so this is what releases its timer. Declared after the call and the
  // cancel function, it is destroyed before both.
  struct Release {
    ServerCall& call;
    std::optional<base::CancelFunc>& cancel;
    ~Release() {
      if (cancel && !call.keepsRelease()) (*cancel)();
    }
  } releaseAtReturn{call, release};

  if (spec_.streamType == StreamType::Unary) {
    auto req = newRequest_();
    req->spec = spec_;
    req->peer = call.peer();
    req->httpMethod = r.method;
    req->header = r.header;
    if (auto st = call.receive(req->anyMessage()); !st) return fail(st.error());
    auto res = unary_(ctx, *req);
    // An operation that failed without a code after the deadline passed is reported with the
    // context's code and not as Unknown.
    if (!res) res = base::fail(settle(std::move(res.error()), ctx));
    call.writeUnary(res);
  } else {
    auto st = streaming_(ctx, call);
    // A detached stream goes on; an operation that detached and then failed ends it.
    if (call.detached()) {
      // Does nothing if the stream's holder has ended it already. On success the holder is left to
      // end it, or the destructor does.
      if (!st) call.end(st);
      return;
    }
    if (!st) return call.finishStream(settle(std::move(st.error()), ctx));
    call.finishStream(std::nullopt);
  }
}

}  // namespace tarvo::connect
