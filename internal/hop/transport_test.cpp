/*
 * Runs the transport over real loopback sockets. A small HTTP server gives foreign and RPC-typed
 * answers, a port without a listener gives refused connections, and Resetter gives a reset one.
 * The first test looks at the raw answers send returns, including the cases that must pass
 * untouched. The second puts the transport under the generated clients and checks that code,
 * sentence and marks reach their callers.
 */
#include "internal/hop/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo::hop {
namespace {

// A listener that reads a request and resets the connection.
class Resetter {
 public:
  // Listens on a port the system picks and answers one connection from a thread. A second request
  // to the same Resetter would find nobody to accept it, so the tests make one for each call that
  // must be reset.
  Resetter() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname below reads back which it
    // was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    t_ = std::jthread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before a client has come.
      if (c < 0) return;
      char buf[4096];
      (void)::read(c, buf, sizeof buf);  // drained; the answer is what is checked
      // Lingering switched on with a time of zero makes close send a reset instead of an orderly
      // end, which the client reports as "reset by peer".
      linger l{1, 0};  // close with a reset
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::close(c);
    });
  }
  // Shutting the listener down wakes a thread still waiting in accept. The jthread is joined after
  // this body, when the members are destroyed, and without the wake-up that join could wait for
  // good.
  ~Resetter() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
  // Declared last, so it is destroyed and joined first, while the other members its thread uses
  // still exist.
  std::jthread t_;
};

// What came of one send: either err is set and the rest is empty, or err is absent and the
// answer's parts are filled in.
struct Got {
  int status = 0;
  std::string body;
  http::Headers header;
  std::optional<base::Error> err;
};

// Posts one byte through the transport and reads the answer to its end, so that the tests can
// compare plain values. The type matters: it decides whether a made-up answer is unary or a
// stream's.
Got send(Transport& t, const std::string& url, const std::string& type = "application/proto") {
  http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.header.set("Content-Type", type);
  req.body = "x";
  auto res = t.send(base::Context::background(), std::move(req));
  if (!res) return Got{0, "", {}, res.error()};
  return Got{(*res)->status, *(*res)->readAll(), (*res)->header, std::nullopt};
}

TEST(Transport, TheTable) {
  // The end of the path picks the answer, and a path that matches no case gets a plain 502.
  auto page = *http::Server::listen("127.0.0.1:0", [](http::Request& r, http::ResponseWriter& w) {
    (void)r.readAll(1 << 20);  // drained; the answer is what is checked
    if (r.path.ends_with("/Html")) {
      w.header().set("Content-Type", "text/html");
      // Matches the 20 bytes written below, and the expected sentence quotes this number.
      w.header().set("Content-Length", "20");
      w.writeHeader(502);
      (void)w.write("<html>bad gateway</>");  // the client checks what arrived
    } else if (r.path.ends_with("/Bare401")) {
      w.header().set("Content-Type", "text/plain");
      w.writeHeader(401);
      (void)w.write("  token expired \n");  // the client checks what arrived
    } else if (r.path.ends_with("/Json401")) {
      // The type marks this as the RPC layer's own 401, unlike the plain-text one above.
      w.header().set("Content-Type", "application/json");
      w.writeHeader(401);
      (void)w.write(R"({"code":"unauthenticated","message":"a token is required"})");  // the client checks what arrived
    } else {
      w.header().set("Content-Type", "text/plain");
      w.writeHeader(502);
      (void)w.write("upstream");  // the client checks what arrived
    }
  });
  std::string host = page->address();
  // Nothing is meant to listen on this port, so connecting to it is refused.
  int closed = testkit::freePort();
  Resetter reset;
  std::string closedHost = "127.0.0.1:" + std::to_string(closed);
  std::string resetHost = "127.0.0.1:" + std::to_string(reset.port());
  auto client = std::make_shared<http::Client>();

  struct Case {
    std::string what, server, path, type;
    // The status of the made-up answer, not the server's: the 502 and the 401 both arrive as 503,
    // and the JSON code tells them apart.
    int status;
    std::string code, message;
    bool mendable;
  } cases[] = {
      {"refused", closedHost, "/tarvo.v1.QueueService/Enqueue", "application/proto", 503, "unavailable",
       "The tarvo server at " + closedHost +
           " cannot be reached (connection refused). If this computer's tarvo moved to your orvane account, open the "
           "Tarvo app and sign in to it",
       false},
      {"reset", resetHost, "/tarvo.v1.QueueService/Enqueue", "application/proto", 503, "unavailable",
       "The tarvo server at " + resetHost + " cannot be reached (connection reset)", true},
      {"an HTML error page", host, "/tarvo.v1.X/Html", "application/proto", 503, "unavailable",
       "The tarvo server answered 502 with something that is not tarvo's answer (text/html, 20 bytes)", true},
      {"a bare 401", host, "/tarvo.v1.X/Bare401", "application/proto", 503, "unauthenticated",
       "The tarvo server refused this computer's token (401): token expired", false},
  };
  for (auto& c : cases) {
    // Puts the row's name into the message of a failed check.
    SCOPED_TRACE(c.what);
    // A standalone server that was not named by the environment, so the refused row carries the
    // advice about the account. The trailing slash must not show in the sentences.
    Transport t(client, Via{false, true, "http://" + c.server + "/"});
    auto g = send(t, "http://" + c.server + c.path, c.type);
    ASSERT_FALSE(g.err) << g.err->text();
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(g.header.get("Content-Type"), "application/json");
    EXPECT_EQ(g.header.get("X-Tarvo-Frayed"), "the tarvo server");
    // An absent header reads as an empty string here, which is how a missing mark is checked.
    EXPECT_EQ(g.header.get("X-Tarvo-Mendable"), c.mendable ? "1" : "");
    auto j = nlohmann::json::parse(g.body);
    EXPECT_EQ(j["code"], c.code);
    EXPECT_EQ(j["message"], c.message);
  }

  // RPC answers pass whatever their status; so do other paths' answers.
  Transport t(client, Via{false, false, "http://" + host});
  auto json = send(t, "http://" + host + "/tarvo.v1.X/Json401");
  // The status stays 401 and no mark is added, because an RPC-typed answer is passed on as it
  // came.
  EXPECT_EQ(json.status, 401);
  EXPECT_EQ(json.header.get("X-Tarvo-Frayed"), "");
  auto blob = send(t, "http://" + host + "/blobs/abc");
  // A foreign 502, but not on an RPC path, so its status and body stay as the server sent them.
  EXPECT_EQ(blob.status, 502);
  EXPECT_EQ(blob.body, "upstream");

  // A download that cannot reach the server is an ordinary error naming the link.
  Transport far(client, Via{false, false, "http://" + closedHost});
  auto down = send(far, "http://" + closedHost + "/blobs/abc");
  ASSERT_TRUE(down.err);
  // Only the beginning is compared, since the underlying error's own text follows the colon.
  EXPECT_TRUE(down.err->text().starts_with("The account server at " + closedHost +
                                           " cannot be reached (connection refused): "))
      << down.err->text();

  // A stream gets one end-of-stream frame with the error, status 200.
  auto stream = send(far, "http://" + closedHost + "/tarvo.v1.AgentService/Connect", "application/connect+proto");
  EXPECT_EQ(stream.status, 200);
  EXPECT_EQ(stream.header.get("Content-Type"), "application/connect+proto");
  ASSERT_GT(stream.body.size(), 5u);
  EXPECT_EQ(stream.body[0], 2);
  // Skips the flag byte and the four bytes of length.
  auto end = nlohmann::json::parse(stream.body.substr(5));
  EXPECT_EQ(end["error"]["code"], "unavailable");

  // The caller's own cancellation is never re-worded.
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  // Cancelled before the send, so the context is already done when the transport looks at the
  // failure.
  cancel();
  http::ClientRequest req;
  req.url = "http://" + closedHost + "/tarvo.v1.X/Y";
  auto res = far.send(ctx, std::move(req));
  ASSERT_FALSE(res);
  // The refused port would have been named as the account server, so the missing name shows that
  // the error came back unchanged.
  EXPECT_EQ(res.error().text().find("The account server"), std::string::npos);
  page->shutdown();
}

// The generated clients send through the transport like through a bare client,
// so their callers see the failed link named.
TEST(Transport, UnderTheGeneratedClients) {
  std::string host = "127.0.0.1:" + std::to_string(testkit::freePort());
  // The transport takes the place of the http::Client it wraps; the generated client is handed it
  // as its sender.
  auto t = std::make_shared<Transport>(std::make_shared<http::Client>(), Via{false, true, "http://" + host});
  auto client = tarvov1connect::NewSettingsServiceClient(t, "http://" + host);
  auto res = client->ListTelemetry(base::Context::background(), connect::Request<v1::ListTelemetryRequest>());
  ASSERT_FALSE(res);
  // The client builds its error from the made-up answer's JSON, so code and text are the ones
  // frayed wrote.
  EXPECT_EQ(res.error().code(), base::Code::Unavailable);
  EXPECT_EQ(res.error().text(), "The tarvo server at " + host +
                                    " cannot be reached (connection refused). If this computer's tarvo moved to "
                                    "your orvane account, open the Tarvo app and sign in to it");
  // The link's name travels with the error, for the client's retry rules.
  const auto* meta = base::as<http::Headers>(res.error());
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->get("X-Tarvo-Frayed"), "the tarvo server");
  // Empty, since a refused connection is not marked as mendable.
  EXPECT_EQ(meta->get("X-Tarvo-Mendable"), "");

  // A stream ends with the same named error and its marks.
  Resetter reset;
  std::string resetHost = "127.0.0.1:" + std::to_string(reset.port());
  // Not standalone this time, so the sentence names the account server.
  auto rt = std::make_shared<Transport>(std::make_shared<http::Client>(), Via{false, false, "http://" + resetHost});
  auto agents = tarvov1connect::NewAgentServiceClient(rt, "http://" + resetHost);
  auto stream = agents->Connect(base::Context::background(), connect::Request<v1::ConnectRequest>());
  // Opening succeeds even though the connection is reset, because the made-up answer for a stream
  // has status 200.
  ASSERT_TRUE(stream) << stream.error().text();
  // The first receive meets the end frame instead of a message, and the error in that frame is
  // then found in err.
  EXPECT_FALSE((*stream)->receive());
  ASSERT_TRUE((*stream)->err());
  const auto& err = *(*stream)->err();
  EXPECT_EQ(err.code(), base::Code::Unavailable);
  EXPECT_EQ(err.text(), "The account server at " + resetHost + " cannot be reached (connection reset)");
  const auto* smeta = base::as<http::Headers>(err);
  ASSERT_TRUE(smeta);
  EXPECT_EQ(smeta->get("X-Tarvo-Frayed"), "the account server");
  // A reset connection is mendable, and the mark reaches the stream's caller with the error.
  EXPECT_EQ(smeta->get("X-Tarvo-Mendable"), "1");
}

}  // namespace
}  // namespace tarvo::hop
