// Our Connect protocol layer: procedure handlers (Connect, gRPC-Web; binary and
// JSON messages; gzip), procedure clients (Connect with binary messages), error
// codes with typed details, interceptors, read limits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/http/http.h"

namespace tarvo::connect {

using base::Code;
using http::Headers;
using Message = google::protobuf::Message;
using MethodDescriptor = google::protobuf::MethodDescriptor;

enum class StreamType { Unary, ServerStream };
enum class Protocol { Connect, Grpc, GrpcWeb };
// "connect", "grpc", "grpcweb"
std::string_view protocolName(Protocol p);

// What a call is: its path, stream kind and schema.
struct Spec {
  std::string procedure;
  StreamType streamType = StreamType::Unary;
  const MethodDescriptor* schema = nullptr;
  bool isClient = false;
};

struct Peer {
  std::string addr;
  Protocol protocol = Protocol::Connect;
};

// ---- Errors ----

// The end of a stream, reported by a stream's receive when the server ended it cleanly.
extern const base::Error ErrEndOfStream;

// A detail carrying msg, for Error::addDetail.
base::Detail detailOf(const Message& msg);
// Reads a detail into out when its type matches; false otherwise.
bool detailTo(const base::Detail& d, Message& out);
// The code an error goes out with: its own, else Unknown.
Code codeOf(const base::Error& err);
// The HTTP status that a Connect unary error goes out with, and the code an
// HTTP status without a Connect error body stands for.
int httpStatusOf(Code c);
Code codeFromHttpStatus(int status);

// ---- Requests and responses ----

class AnyRequest {
 public:
  virtual ~AnyRequest() = default;
  virtual Message& anyMessage() = 0;

  Spec spec;
  Peer peer;
  std::string httpMethod;
  Headers header;
};

template <class T>
class Request final : public AnyRequest {
 public:
  Request() = default;
  explicit Request(T m) : msg(std::move(m)) {}
  Message& anyMessage() override { return msg; }
  T msg;
};

class AnyResponse {
 public:
  virtual ~AnyResponse() = default;
  virtual Message& anyMessage() = 0;

  Headers header;
  Headers trailer;
};

template <class T>
class Response final : public AnyResponse {
 public:
  Response() = default;
  explicit Response(T m) : msg(std::move(m)) {}
  Message& anyMessage() override { return msg; }
  T msg;
};

// ---- Interceptors ----

using UnaryFunc = std::function<base::Result<std::unique_ptr<AnyResponse>>(const base::Context&, AnyRequest&)>;

// The server's side of a stream whose operation has returned while the stream
// stays open: a stream that waits for events holds no thread. Safe from any
// thread; nothing here waits. Dropping the last reference ends the stream as Internal.
class DetachedConn {
 public:
  virtual ~DetachedConn() = default;
  // Sends one message. Fails once the stream has ended or its client has gone.
  virtual base::Status send(const Message& msg) = 0;
  // Much is waiting for a client that reads slowly: hold back until whenReady's fn runs.
  virtual bool backlogged() const = 0;
  // Runs fn once, on any thread, when the backlog is gone or the client has gone.
  virtual void whenReady(std::function<void()> fn) = 0;
  // Runs fn once, on any thread, when the client may have gone in a way only a
  // write tells (http::LateWriter::whenReadEnded): a stream that sends seldom
  // should send its keep-alive now.
  virtual void whenReadEnded(std::function<void()> fn) = 0;
  // Ends the stream: cleanly with ok, otherwise with the error (settled as the
  // operation's return would be). Only the first call counts.
  virtual void end(const base::Status& st) = 0;
  // The call's context: it ends when the client goes away, its deadline passes
  // or the server shuts down. The stream must then be ended.
  virtual const base::Context& ctx() const = 0;
};

// Runs fn soon on one of the few threads that detached streams share; fn must not block.
void postDetached(std::function<void()> fn);

// The server's side of a stream, as streaming interceptors see it.
class StreamingHandlerConn {
 public:
  virtual ~StreamingHandlerConn() = default;
  virtual const Spec& spec() const = 0;
  virtual const Peer& peer() const = 0;
  virtual const Headers& requestHeader() const = 0;
  // The request message (a server stream has exactly one).
  virtual base::Status receive(Message& msg) = 0;
  virtual base::Status send(const Message& msg) = 0;
  // Headers go out with the first message; trailers at the end.
  virtual Headers& responseHeader() = 0;
  virtual Headers& responseTrailer() = 0;
  // Lets the operation return with the stream still open; it then sends on and
  // ends the stream through what this returns. The response headers go out now
  // and the trailers are fixed. nullptr when this stream cannot be detached (an
  // operation then serves it in place, as before).
  virtual std::shared_ptr<DetachedConn> detach() { return nullptr; }
  virtual bool detached() const { return false; }
  // For interceptors of a detached stream: runs fn with the stream's end once it
  // has ended (at once when it has already).
  virtual void onEnd(std::function<void(const base::Status&)> fn) { (void)fn; }
};
using StreamingHandlerFunc = std::function<base::Status(const base::Context&, StreamingHandlerConn&)>;

// The client's side of a stream. send() of the one request starts the call.
class StreamingClientConn {
 public:
  virtual ~StreamingClientConn() = default;
  virtual const Spec& spec() const = 0;
  virtual const Peer& peer() const = 0;
  virtual Headers& requestHeader() = 0;
  virtual base::Status send(const Message& msg) = 0;
  virtual base::Status closeRequest() = 0;
  // ErrEndOfStream when the server ended the stream cleanly.
  virtual base::Status receive(Message& msg) = 0;
  virtual const Headers& responseHeader() const = 0;
  virtual const Headers& responseTrailer() const = 0;
  virtual base::Status closeResponse() = 0;
};
using StreamingClientFunc =
    std::function<std::unique_ptr<StreamingClientConn>(const base::Context&, const Spec&)>;

// Wraps calls. In a list of interceptors the first is the outermost: first to
// see a request, last to see its answer. What an interceptor leaves alone passes through.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual UnaryFunc wrapUnary(UnaryFunc next) { return next; }
  virtual StreamingClientFunc wrapStreamingClient(StreamingClientFunc next) { return next; }
  virtual StreamingHandlerFunc wrapStreamingHandler(StreamingHandlerFunc next) { return next; }
};

// An interceptor for unary calls only; streams pass it by.
std::shared_ptr<Interceptor> unaryInterceptor(std::function<UnaryFunc(UnaryFunc)> wrap);

// ---- Options ----

struct Config {
  const MethodDescriptor* schema = nullptr;
  std::optional<int64_t> readMaxBytes;
  std::vector<std::shared_ptr<Interceptor>> interceptors;
  bool sendGzip = false;  // clients: compress requests
};

using Option = std::function<void(Config&)>;

Option withSchema(const MethodDescriptor* schema);
// The most bytes one received message may have, before and after decompression.
Option withReadMaxBytes(int64_t n);
Option withInterceptors(std::vector<std::shared_ptr<Interceptor>> interceptors);
// A bundle, applied in the order given.
Option withOptions(std::vector<Option> options);
Option withSendGzip();
Config configOf(const std::vector<Option>& options);

// ---- Handlers ----

template <class Res>
class ServerStream {
 public:
  explicit ServerStream(StreamingHandlerConn& conn) : conn_(conn) {}
  base::Status send(const Res& msg) { return conn_.send(msg); }
  Headers& responseHeader() { return conn_.responseHeader(); }
  Headers& responseTrailer() { return conn_.responseTrailer(); }
  StreamingHandlerConn& conn() { return conn_; }
  // See StreamingHandlerConn::detach.
  std::shared_ptr<DetachedConn> detach() { return conn_.detach(); }

 private:
  StreamingHandlerConn& conn_;
};

// The handler of one procedure: decodes requests of every accepted protocol,
// runs the interceptors and the operation, encodes the answer.
class Handler {
 public:
  Handler(Spec spec, Config config, std::function<std::unique_ptr<AnyRequest>()> newRequest, UnaryFunc unary,
          StreamingHandlerFunc streaming);
  void serve(http::Request& r, http::ResponseWriter& w) const;
  const Spec& spec() const { return spec_; }
  const Config& config() const { return config_; }

 private:
  Spec spec_;
  Config config_;
  std::function<std::unique_ptr<AnyRequest>()> newRequest_;
  UnaryFunc unary_;               // interceptors applied
  StreamingHandlerFunc streaming_;  // interceptors applied
};

// Answers a request for a procedure that does not exist: a gRPC or gRPC-Web call
// gets its Unimplemented status (HTTP 200, grpc-status 12) as its clients expect,
// anything else the standard 404.
void unknownProcedure(http::Request& r, http::ResponseWriter& w);

// The request message type does not match the procedure's (an interceptor swapped it).
base::Error requestTypeMismatch(const Spec& spec);

template <class Req, class Res>
std::shared_ptr<Handler> newUnaryHandler(
    std::string procedure, std::function<base::Result<Response<Res>>(const base::Context&, const Request<Req>&)> fn,
    const std::vector<Option>& options = {}) {
  Config cfg = configOf(options);
  Spec spec{std::move(procedure), StreamType::Unary, cfg.schema, false};
  UnaryFunc call = [fn = std::move(fn)](const base::Context& ctx,
                                        AnyRequest& req) -> base::Result<std::unique_ptr<AnyResponse>> {
    auto* typed = dynamic_cast<Request<Req>*>(&req);
    if (!typed) return base::fail(requestTypeMismatch(req.spec));
    auto res = fn(ctx, *typed);
    if (!res) return base::fail(std::move(res.error()));
    return std::unique_ptr<AnyResponse>(new Response<Res>(std::move(*res)));
  };
  return std::make_shared<Handler>(std::move(spec), std::move(cfg), [] { return std::make_unique<Request<Req>>(); },
                                   std::move(call), nullptr);
}

template <class Req, class Res>
std::shared_ptr<Handler> newServerStreamHandler(
    std::string procedure,
    std::function<base::Status(const base::Context&, const Request<Req>&, ServerStream<Res>&)> fn,
    const std::vector<Option>& options = {}) {
  Config cfg = configOf(options);
  Spec spec{std::move(procedure), StreamType::ServerStream, cfg.schema, false};
  StreamingHandlerFunc call = [fn = std::move(fn)](const base::Context& ctx,
                                                   StreamingHandlerConn& conn) -> base::Status {
    Request<Req> req;
    TARVO_TRY(conn.receive(req.msg));
    req.spec = conn.spec();
    req.peer = conn.peer();
    req.httpMethod = "POST";
    req.header = conn.requestHeader();
    ServerStream<Res> stream(conn);
    return fn(ctx, req, stream);
  };
  return std::make_shared<Handler>(std::move(spec), std::move(cfg), [] { return std::make_unique<Request<Req>>(); },
                                   nullptr, std::move(call));
}

// ---- Clients ----

// What every typed client shares: the HTTP client, the URL, the options.
class ClientCore {
 public:
  ClientCore(std::shared_ptr<http::Sender> hc, std::string url, StreamType type, const std::vector<Option>& options,
             std::function<std::unique_ptr<AnyResponse>()> newResponse);
  const Spec& spec() const { return spec_; }
  const Config& config() const { return config_; }
  const std::string& url() const { return url_; }
  // Set when the URL cannot be used: every call then fails with Unavailable.
  const std::optional<base::Error>& error() const { return err_; }

  base::Result<std::unique_ptr<AnyResponse>> callUnary(const base::Context& ctx, AnyRequest& req) const;
  base::Result<std::unique_ptr<StreamingClientConn>> openStream(const base::Context& ctx, AnyRequest& req) const;

 private:
  std::shared_ptr<http::Sender> hc_;
  std::string url_;
  Spec spec_;
  Config config_;
  std::optional<base::Error> err_;
  UnaryFunc unary_;
  StreamingClientFunc streaming_;
};

// A server stream as its caller sees it.
template <class Res>
class ClientStream {
 public:
  explicit ClientStream(std::unique_ptr<StreamingClientConn> conn) : conn_(std::move(conn)) {}
  ~ClientStream() { (void)close(); }  // a stream dropped early has no one to tell
  // Takes the next message; false at the end (see err()).
  bool receive() {
    if (ended_) return false;
    msg_.Clear();
    auto st = conn_->receive(msg_);
    if (st) return true;
    ended_ = true;
    if (!base::is(st.error(), ErrEndOfStream)) err_ = st.error();
    return false;
  }
  const Res& msg() const { return msg_; }
  // The error that ended the stream; none when the server ended it cleanly.
  const std::optional<base::Error>& err() const { return err_; }
  const Headers& responseHeader() const { return conn_->responseHeader(); }
  const Headers& responseTrailer() const { return conn_->responseTrailer(); }
  base::Status close() {
    if (closed_) return base::ok();
    closed_ = true;
    ended_ = true;
    return conn_->closeResponse();
  }

 private:
  std::unique_ptr<StreamingClientConn> conn_;
  Res msg_;
  bool ended_ = false;
  bool closed_ = false;
  std::optional<base::Error> err_;
};

template <class Req, class Res>
class Client {
 public:
  Client(std::shared_ptr<http::Sender> hc, std::string url, const std::vector<Option>& options = {},
         StreamType type = StreamType::Unary)
      : core_(std::move(hc), std::move(url), type, options, [] { return std::make_unique<Response<Res>>(); }) {}

  const ClientCore& core() const { return core_; }

  base::Result<Response<Res>> callUnary(const base::Context& ctx, const Request<Req>& req) const {
    Request<Req> r = req;
    auto res = core_.callUnary(ctx, r);
    if (!res) return base::fail(std::move(res.error()));
    if (auto* typed = dynamic_cast<Response<Res>*>(res->get())) return std::move(*typed);
    Response<Res> out;
    out.header = (*res)->header;
    out.trailer = (*res)->trailer;
    out.msg.CopyFrom((*res)->anyMessage());
    return out;
  }

  base::Result<std::unique_ptr<ClientStream<Res>>> callServerStream(const base::Context& ctx,
                                                                    const Request<Req>& req) const {
    Request<Req> r = req;
    auto conn = core_.openStream(ctx, r);
    if (!conn) return base::fail(std::move(conn.error()));
    return std::make_unique<ClientStream<Res>>(std::move(*conn));
  }

 private:
  ClientCore core_;
};

// ---- Wire pieces, shared with tests ----

// gzip of data.
std::string gzip(std::string_view data);
// Inflates gzip data, failing with ResourceExhausted as soon as the output passes
// limit (no limit when negative): a small body never grows without bound.
base::Result<std::string> gunzip(std::string_view data, int64_t limit);
// A 5-byte envelope prefix (flags, big-endian length) and the payload.
std::string envelope(uint8_t flags, std::string_view payload);

}  // namespace tarvo::connect
