// The RPC benchmark's stock peer: a gRPC C++ server (Debian's, the callback API) serving
// SettingsService/ListTelemetry with the work tarvo's server does for it: the token
// lookup and the telemetry read, the same two statements on a copy of tarvo's database,
// one SQLite connection per thread.
#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "internal/store/hotsql.h"
#include "tarvo/v1/tarvo.grpc.pb.h"

namespace tarvo::rpcbench {
namespace {

// What tarvo's store runs to find a token (Store::Authenticate).
constexpr std::string_view kToken =
    "SELECT id, name, role, secret_sha256, created_at, last_used_at FROM tokens WHERE id = ?";
constexpr std::string_view kTouch = "UPDATE tokens SET last_used_at = ? WHERE id = ?";
constexpr int64_t kDay = 24 * 3600 * 1000LL;

// Set by runGrpcPeer before the server starts; the Conn constructor reads it on a serving thread's
// first call, so it must not change after that.
std::string dbPath;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Lowercase hex, high nibble first: byte 0x0a becomes "0a", so the 32-byte digest gives 64
// characters.
std::string sha256Hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// A thread's connection and its prepared statements.
struct Conn {
  sqlite3* db = nullptr;
  sqlite3_stmt *token = nullptr, *touch = nullptr, *events = nullptr;
  Conn() {
    // NOMUTEX drops SQLite's own locking of the connection, which holds only while conn() keeps
    // each Conn to a single thread.
    sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // Connections of other threads may be writing last_used_at; a locked database is retried for
    // up to 5 seconds before SQLITE_BUSY.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, kToken.data(), int(kToken.size()), &token, nullptr);
    sqlite3_prepare_v2(db, kTouch.data(), int(kTouch.size()), &touch, nullptr);
    sqlite3_prepare_v2(db, store::hot::kTelemetry.data(), int(store::hot::kTelemetry.size()), &events, nullptr);
  }
  ~Conn() {
    // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
    // ones.
    sqlite3_finalize(token);
    sqlite3_finalize(touch);
    sqlite3_finalize(events);
    sqlite3_close(db);
  }
};

// Opened on a thread's first call and closed when that thread ends.
Conn& conn() {
  thread_local Conn c;
  return c;
}

// A NULL column becomes an empty string. The length comes from sqlite3_column_bytes, asked after
// the text conversion, so embedded zero bytes are kept.
std::string text(sqlite3_stmt* s, int col) {
  const unsigned char* t = sqlite3_column_text(s, col);
  return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(s, col))) : std::string();
}

// "Bearer tarvo_ID_SECRET" checked as tarvo checks it.
bool authenticated(Conn& c, std::string_view header) {
  if (!header.starts_with("Bearer ")) return false;
  std::string_view t = header.substr(7);
  if (!t.starts_with("tarvo_")) return false;
  t.remove_prefix(6);
  // The first underscore ends the id, so the secret may hold more of them: "tarvo_ab_c_d" gives id
  // "ab" and secret "c_d". An empty id or secret is refused.
  size_t us = t.find('_');
  if (us == std::string_view::npos || us == 0 || us + 1 == t.size()) return false;
  std::string id(t.substr(0, us));
  std::string_view secret = t.substr(us + 1);
  sqlite3_bind_text(c.token, 1, id.data(), int(id.size()), SQLITE_STATIC);
  bool found = sqlite3_step(c.token) == SQLITE_ROW;
  // Copied out before the reset below, which ends the life of the column's memory.
  std::string stored = found ? text(c.token, 3) : "";
  int64_t lastUsed = found ? sqlite3_column_int64(c.token, 5) : 0;
  sqlite3_reset(c.token);
  std::string presented = sha256Hex(secret);
  // Sizes are compared first because CRYPTO_memcmp reads stored.size() bytes from both sides; its
  // time does not depend on where they differ.
  if (!found || stored.size() != presented.size() || CRYPTO_memcmp(stored.data(), presented.data(), stored.size()) != 0) {
    return false;
  }
  int64_t now = nowMs();
  // Spares a write on most calls of a busy token: last used 60000 ms ago writes nothing, 60001 ms
  // ago updates the row.
  if (now - lastUsed > 60000) {
    sqlite3_bind_int64(c.touch, 1, now);
    sqlite3_bind_text(c.touch, 2, id.data(), int(id.size()), SQLITE_STATIC);
    sqlite3_step(c.touch);
    sqlite3_reset(c.touch);
  }
  return true;
}

class Settings final : public v1::SettingsService::CallbackService {
  grpc::ServerUnaryReactor* ListTelemetry(grpc::CallbackServerContext* ctx, const v1::ListTelemetryRequest* req,
                                          v1::ListTelemetryResponse* res) override {
    auto* r = ctx->DefaultReactor();
    // The whole call runs on this thread without yielding, so no other call can touch these
    // statements midway.
    Conn& c = conn();
    auto auth = ctx->client_metadata().find("authorization");
    if (auth == ctx->client_metadata().end() ||
        !authenticated(c, std::string_view(auth->second.data(), auth->second.size()))) {
      r->Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "a valid token is needed"));
      return r;
    }
    int64_t since = req->since() > 0 ? req->since() : nowMs() - kDay;
    // 0 or less becomes 1000, 20000 becomes 10000, and 10 stays 10.
    int64_t limit = req->limit() <= 0 ? 1000 : req->limit() > 10000 ? 10000 : req->limit();
    sqlite3_bind_int64(c.events, 1, since);
    sqlite3_bind_int64(c.events, 2, limit);
    int rc;
    while ((rc = sqlite3_step(c.events)) == SQLITE_ROW) {
      auto* e = res->add_events();
      e->set_at(sqlite3_column_int64(c.events, 0));
      e->set_source(text(c.events, 1));
      e->set_kind(text(c.events, 2));
      e->set_what(text(c.events, 3));
      e->set_ms(sqlite3_column_int64(c.events, 4));
      e->set_code(text(c.events, 5));
      e->set_message(text(c.events, 6));
    }
    // Ends the read and readies the statement for the thread's next call; rc still holds how the
    // loop ended, and anything but SQLITE_DONE is reported as INTERNAL.
    sqlite3_reset(c.events);
    r->Finish(rc == SQLITE_DONE ? grpc::Status::OK : grpc::Status(grpc::StatusCode::INTERNAL, "store"));
    return r;
  }
};

}  // namespace

// Serves until standard input closes; prints {"port":N} once listening.
int runGrpcPeer(const std::string& path) {
  dbPath = path;
  // Declared before srv, so it is destroyed after the server that holds a pointer to it.
  Settings svc;
  int port = 0;
  grpc::ServerBuilder b;
  // Port 0 lets the system pick a free one, which BuildAndStart stores in port.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&svc);
  std::unique_ptr<grpc::Server> srv = b.BuildAndStart();
  if (!srv) return 1;
  std::printf("{\"port\":%d}\n", port);
  // Output to a pipe is buffered, so without the flush a parent waiting for the port line would
  // not see it.
  std::fflush(stdout);
  char ch;
  while (read(0, &ch, 1) > 0) {
  }
  srv->Shutdown();
  return 0;
}

}  // namespace tarvo::rpcbench
