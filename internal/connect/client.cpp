// The client side: the Connect protocol with binary messages over our HTTP client.

#include "internal/connect/connect.h"
#include "internal/connect/wire.h"

namespace tarvo::connect {

namespace {

constexpr std::string_view kUserAgent = "connect-tarvo/1";
// An error answer is small; more is not read.
constexpr size_t kErrorBodyMax = 1 << 20;

// The address part of a URL ("host:port"), empty when it has none.
std::string hostOf(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  auto rest = url.substr(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

// The scheme is compared without regard to case. A URL without "://" leaves s empty and fails the
// same test.
std::optional<base::Error> checkUrl(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view s = scheme == std::string_view::npos ? std::string_view() : url.substr(0, scheme);
  if (!http::equalFold(s, "http") && !http::equalFold(s, "https")) {
    return base::Error(Code::Unavailable,
                       fmt::format("unsupported protocol scheme in \"{}\": want http or https", url));
  }
  if (hostOf(url).empty()) return base::Error(Code::Unavailable, fmt::format("no host in request URL \"{}\"", url));
  return std::nullopt;
}

// The procedure is the URL's last two path segments ("/pkg.Service/Method").
std::string procedureOf(std::string_view url) {
  auto last = url.rfind('/');
  if (last == std::string_view::npos || last == 0) return std::string(url);
  auto prev = url.rfind('/', last - 1);
  if (prev == std::string_view::npos) return std::string(url.substr(last));
  return std::string(url.substr(prev));
}

// A failed exchange: the context's end when that is why, else the link is unavailable.
base::Error transportError(const base::Context& ctx, const base::Error& err) {
  // The context is asked first because a cancelled or timed out call often shows up as a broken
  // link. An error that already has a code keeps it.
  if (ctx.done()) return ctx.cause();
  if (err.hasCode()) return err;
  return base::Error(Code::Unavailable, err.text());
}

// A unary Connect answer carries its trailers as ordinary headers with a "Trailer-" prefix.
void splitTrailers(const Headers& in, Headers& header, Headers& trailer) {
  for (const auto& [k, v] : in) {
    // "Trailer-X-A" becomes the trailer "X-A". A bare "Trailer-" would leave an empty name, so it
    // stays a header.
    if (k.size() > 8 && http::equalFold(std::string_view(k).substr(0, 8), "Trailer-")) {
      trailer.add(k.substr(8), v);
    } else {
      header.add(k, v);
    }
  }
}

// Protocol headers of a call, on top of the caller's.
// An error answer keeps its headers and trailers with the error, where as<Headers>
// finds them (a naming transport's marks of a frayed link travel this way).
base::Error withMetadata(base::Error err, const Headers& header, const Headers& trailer) {
  Headers meta = header;
  for (const auto& [k, v] : trailer) meta.add(k, v);
  return base::withCause(std::move(err), base::Error::typed(std::move(meta), "rpc: the error answer's metadata"));
}

void protocolHeaders(Headers& h, const base::Context& ctx) {
  // These are set after the caller's headers are copied in, so they replace values of the same
  // name.
  h.set("Connect-Protocol-Version", "1");
  h.set("User-Agent", kUserAgent);
  // Never below 1: a deadline that has just run out is sent as one millisecond rather than as zero
  // or a negative number. Without a deadline the header is left out.
  if (auto left = ctx.remaining()) h.set("Connect-Timeout-Ms", std::to_string(std::max<int64_t>(1, left->count())));
}

// Prefers the error described in a JSON body and falls back to the HTTP status, so an answer from
// something that does not speak Connect still yields a coded error.
base::Error errorFromAnswer(int status, std::string_view contentType, std::string_view encoding, std::string body) {
  Code fallback = codeFromHttpStatus(status);
  if (http::equalFold(encoding, "gzip")) {
    // If the body does not unpack it is left as it came, and the JSON step below decides what can
    // be made of it.
    auto plain = gunzip(body, kErrorBodyMax);
    if (plain) body = std::move(*plain);
  }
  // Only the start is compared, so a charset after the type does not matter.
  if (contentType.starts_with("application/json")) {
    try {
      auto j = nlohmann::json::parse(body);
      if (auto e = errorFromJson(j, fallback)) return *e;
    } catch (const std::exception&) {
    }
  }
  return base::Error(fallback, fmt::format("HTTP status {} {}", status, http::statusText(status)));
}

// One server stream: send posts the single request and takes the answer's headers, then receive
// reads one enveloped message at a time. Once ended_ is set, each later receive returns that same
// error, a clean end included. It has no lock of its own.
class ConnectStream final : public StreamingClientConn {
 public:
  ConnectStream(std::shared_ptr<http::Sender> hc, std::string url, Spec spec, bool sendGzip, const base::Context& ctx)
      : hc_(std::move(hc)), url_(std::move(url)), spec_(std::move(spec)), sendGzip_(sendGzip), ctx_(ctx) {
    peer_.addr = hostOf(url_);
  }

  const Spec& spec() const override { return spec_; }
  const Peer& peer() const override { return peer_; }
  Headers& requestHeader() override { return reqHeader_; }
  const Headers& responseHeader() const override { return respHeader_; }
  const Headers& responseTrailer() const override { return respTrailer_; }

  base::Status send(const Message& m) override {
    if (sent_) return base::fail(base::Error(Code::Internal, "a server stream sends one request"));
    // Set before anything can fail, so a send that failed cannot be repeated on this object.
    sent_ = true;
    std::string payload;
    if (!m.SerializeToString(&payload)) return base::fail(base::Error(Code::Internal, "marshal message: failed"));
    http::ClientRequest hr;
    hr.method = "POST";
    hr.url = url_;
    hr.header = reqHeader_;
    hr.header.set("Content-Type", "application/connect+proto");
    hr.header.set("Connect-Accept-Encoding", "gzip");
    protocolHeaders(hr.header, ctx_);
    // The envelope's flags must agree with the header: the compressed bit says that this message
    // is packed, Connect-Content-Encoding says how.
    uint8_t flags = 0;
    if (sendGzip_) {
      payload = gzip(payload);
      flags |= kFlagCompressed;
      hr.header.set("Connect-Content-Encoding", "gzip");
    }
    hr.body = envelope(flags, payload);
    auto res = hc_->send(ctx_, std::move(hr));
    if (!res) return base::fail(transportError(ctx_, res.error()));
    res_ = std::move(*res);
    // Done before the status check, because the error built there takes its metadata from these
    // two.
    splitTrailers(res_->header, respHeader_, respTrailer_);
    if (res_->status != 200) {
      auto body = res_->readAll(kErrorBodyMax);
      // A refusal by the server does not fail send. It is kept in ended_ and told by the first
      // receive, when the headers can already be read.
      ended_ = withMetadata(errorFromAnswer(res_->status, res_->header.get("Content-Type"),
                                            res_->header.get("Content-Encoding"), body.value_or("")),
                            respHeader_, respTrailer_);
    } else if (!res_->header.get("Content-Type").starts_with("application/connect+proto")) {
      ended_ = base::Error(Code::Internal, fmt::format("unexpected content type \"{}\"", res_->header.get("Content-Type")));
    }
    // The answer's own compression, independent of sendGzip_; receive needs it to accept a
    // compressed message.
    gzipIn_ = http::equalFold(res_->header.get("Connect-Content-Encoding"), "gzip");
    return base::ok();
  }

  // Nothing is left to close: send has already handed over the whole request body.
  base::Status closeRequest() override { return base::ok(); }

  base::Status receive(Message& m) override {
    if (ended_) return base::fail(*ended_);
    if (!res_) return base::fail(base::Error(Code::Internal, "receive before send"));
    // Each message begins with one byte of flags and four bytes of length, highest byte first.
    auto prefix = readExactly(5);
    if (!prefix) return end(prefix.error());
    // A proper stream finishes with an end message, so running out of bytes here is an error even
    // exactly between two messages.
    if (prefix->size() < 5) {
      return end(base::Error(Code::Unavailable, "protocol error: the stream ended without its end message"));
    }
    auto flags = static_cast<uint8_t>((*prefix)[0]);
    // The bytes 00 00 01 2C give 256 + 44 = 300. Each goes through uint8_t first, or a byte of
    // 0x80 and above could be sign-extended and spoil the upper bits.
    uint32_t size = (static_cast<uint32_t>(static_cast<uint8_t>((*prefix)[1])) << 24) |
                    (static_cast<uint32_t>(static_cast<uint8_t>((*prefix)[2])) << 16) |
                    (static_cast<uint32_t>(static_cast<uint8_t>((*prefix)[3])) << 8) |
                    static_cast<uint32_t>(static_cast<uint8_t>((*prefix)[4]));
    auto body = readExactly(size);
    if (!body) return end(body.error());
    if (body->size() < size) return end(base::Error(Code::Unavailable, "protocol error: a message was cut short"));
    std::string payload = std::move(*body);
    if (flags & kFlagCompressed) {
      if (!gzipIn_) {
        return end(base::Error(Code::Internal, "protocol error: compressed message without compression"));
      }
      auto plain = gunzip(payload, -1);
      if (!plain) return end(plain.error());
      payload = std::move(*plain);
    }
    // Tested after unpacking, since the end message may be compressed as well, and before the
    // protobuf parse, since its payload is JSON.
    if (flags & kFlagEndStream) return end(endMessage(payload));
    if (!m.ParseFromString(payload)) {
      return end(base::Error(Code::Internal,
                             fmt::format("unmarshal into {}: bad protobuf bytes", m.GetDescriptor()->full_name())));
    }
    return base::ok();
  }

  base::Status closeResponse() override {
    // An ending already recorded is kept, so closing does not hide the reason a stream failed.
    if (!ended_) ended_ = base::Error(Code::Canceled, "stream closed");
    res_.reset();  // a transfer cut short closes its connection
    return base::ok();
  }

 private:
  // Every ending found by receive goes through here and is remembered. ErrEndOfStream passes
  // unchanged, so callers can tell a finished stream from a broken one; other errors without a
  // code are treated as transport failures.
  base::Status end(base::Error e) {
    if (!base::is(e, ErrEndOfStream) && !e.hasCode()) e = transportError(ctx_, e);
    ended_ = e;
    return base::fail(std::move(e));
  }

  base::Error endMessage(std::string_view payload) {
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(payload);
    } catch (const std::exception&) {
      return base::Error(Code::Internal, "protocol error: the end message is not JSON");
    }
    // Read before the error, so that an error made below carries these trailers too.
    if (auto md = j.find("metadata"); md != j.end() && md->is_object()) {
      for (const auto& [k, vs] : md->items()) {
        if (!vs.is_array()) continue;
        for (const auto& v : vs) {
          if (v.is_string()) respTrailer_.add(k, v.get<std::string>());
        }
      }
    }
    if (auto e = j.find("error"); e != j.end() && e->is_object()) {
      if (auto err = errorFromJson(*e, Code::Unknown)) return withMetadata(std::move(*err), respHeader_, respTrailer_);
    }
    return ErrEndOfStream;
  }

  // A result shorter than n means the body ended early; the caller judges whether that is an
  // error. With n of 0 nothing is read, so an empty message works.
  base::Result<std::string> readExactly(size_t n) {
    std::string out;
    out.resize(n);
    size_t have = 0;
    while (have < n) {
      // One read may bring only part of what was asked, so the loop goes on from have until n
      // bytes are there or a read gives none.
      auto got = TARVO_TRY(res_->read(out.data() + have, n - have));
      if (got == 0) break;
      have += got;
    }
    out.resize(have);
    return out;
  }

  std::shared_ptr<http::Sender> hc_;
  std::string url_;
  Spec spec_;
  Peer peer_;
  bool sendGzip_;
  base::Context ctx_;
  Headers reqHeader_;
  Headers respHeader_;
  Headers respTrailer_;
  bool sent_ = false;
  bool gzipIn_ = false;
  std::unique_ptr<http::ClientResponse> res_;
  std::optional<base::Error> ended_;
};

}  // namespace

// Builds the two call chains once, for callUnary and openStream to reuse on every call.
ClientCore::ClientCore(std::shared_ptr<http::Sender> hc, std::string url, StreamType type,
                       const std::vector<Option>& options, std::function<std::unique_ptr<AnyResponse>()> newResponse)
    : hc_(std::move(hc)), url_(std::move(url)), config_(configOf(options)) {
  spec_.procedure = procedureOf(url_);
  spec_.streamType = type;
  spec_.schema = config_.schema;
  spec_.isClient = true;
  // A constructor cannot return an error, so a bad URL is kept here and returned by each call
  // before anything is sent.
  err_ = checkUrl(url_);
  if (!hc_ && !err_) err_ = base::Error(Code::Unavailable, "no HTTP client");

  // The call on the wire, innermost.
  UnaryFunc wire = [hc = hc_, url = url_, gz = config_.sendGzip, newResponse = std::move(newResponse)](
                       const base::Context& ctx, AnyRequest& req) -> base::Result<std::unique_ptr<AnyResponse>> {
    // A context that is already over costs no request.
    if (ctx.done()) return base::fail(ctx.cause());
    std::string body;
    if (!req.anyMessage().SerializeToString(&body)) {
      return base::fail(base::Error(Code::Internal, "marshal message: failed"));
    }
    http::ClientRequest hr;
    hr.method = "POST";
    hr.url = url;
    hr.header = req.header;
    hr.header.set("Content-Type", "application/proto");
    // Asked for by hand, so the answer may come packed and is unpacked below.
    hr.header.set("Accept-Encoding", "gzip");
    protocolHeaders(hr.header, ctx);
    if (gz) {
      body = gzip(body);
      hr.header.set("Content-Encoding", "gzip");
    }
    hr.body = std::move(body);
    auto res = hc->send(ctx, std::move(hr));
    if (!res) return base::fail(transportError(ctx, res.error()));
    auto& answer = **res;
    // Any other status is an error answer. Its body is read up to kErrorBodyMax, and its headers
    // and trailers travel with the error.
    if (answer.status != 200) {
      auto text = answer.readAll(kErrorBodyMax);
      Headers header, trailer;
      splitTrailers(answer.header, header, trailer);
      return base::fail(withMetadata(errorFromAnswer(answer.status, answer.header.get("Content-Type"),
                                                     answer.header.get("Content-Encoding"), text.value_or("")),
                                     header, trailer));
    }
    auto bytes = answer.readAll();
    if (!bytes) return base::fail(transportError(ctx, bytes.error()));
    if (http::equalFold(answer.header.get("Content-Encoding"), "gzip")) {
      auto plain = TARVO_TRY(gunzip(*bytes, -1));
      bytes = std::move(plain);
    } else if (auto enc = answer.header.get("Content-Encoding"); !enc.empty() && !http::equalFold(enc, "identity")) {
      // Naming the unknown encoding says more than the protobuf parse failure it would otherwise
      // become. An empty value and "identity" both mean plain bytes.
      return base::fail(base::Error(Code::Internal, fmt::format("unknown compression \"{}\"", enc)));
    }
    auto out = newResponse();
    if (!out->anyMessage().ParseFromString(*bytes)) {
      return base::fail(base::Error(
          Code::Internal, fmt::format("unmarshal into {}: bad protobuf bytes", out->anyMessage().GetDescriptor()->full_name())));
    }
    splitTrailers(answer.header, out->header, out->trailer);
    return out;
  };
  StreamingClientFunc open = [hc = hc_, url = url_, gz = config_.sendGzip](const base::Context& ctx,
                                                                             const Spec& spec) {
    // Nothing goes out yet: the request is posted only when send is called, which leaves time to
    // set its headers.
    return std::unique_ptr<StreamingClientConn>(new ConnectStream(hc, url, spec, gz, ctx));
  };
  const auto& ics = config_.interceptors;
  // Wrapped from last to first, so the first interceptor ends up outermost: with A and B listed, a
  // call passes A, then B, then the wire.
  for (auto it = ics.rbegin(); it != ics.rend(); ++it) {
    wire = (*it)->wrapUnary(std::move(wire));
    open = (*it)->wrapStreamingClient(std::move(open));
  }
  unary_ = std::move(wire);
  streaming_ = std::move(open);
}

base::Result<std::unique_ptr<AnyResponse>> ClientCore::callUnary(const base::Context& ctx, AnyRequest& req) const {
  if (err_) return base::fail(*err_);
  // Filled in before the chain runs, so interceptors can read them; whatever the caller had put
  // there is overwritten.
  req.spec = spec_;
  req.peer = Peer{hostOf(url_), Protocol::Connect};
  req.httpMethod = "POST";
  return unary_(ctx, req);
}

base::Result<std::unique_ptr<StreamingClientConn>> ClientCore::openStream(const base::Context& ctx,
                                                                          AnyRequest& req) const {
  if (err_) return base::fail(*err_);
  auto conn = streaming_(ctx, spec_);
  // Has to come before send, which copies the request headers into the HTTP request; later
  // additions would not be sent.
  for (const auto& [k, v] : req.header) conn->requestHeader().add(k, v);
  // Fails when the request could not be exchanged. An error status from the server still returns a
  // stream, whose first receive reports it.
  TARVO_TRY(conn->send(req.anyMessage()));
  TARVO_TRY(conn->closeRequest());
  return conn;
}

}  // namespace tarvo::connect
