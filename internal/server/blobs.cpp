// The byte routes and readBlob: files in and out by their SHA-256.
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/blob/blob.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace tarvo::server {

namespace {

// The first value of key in a query ("" when absent).
std::string queryValue(std::string_view query, std::string_view key) {
  // Each turn cuts one part off the front. For "kind=slice&kind=part" and the key kind, the first
  // part already matches, so "slice" is returned and "part" is never looked at.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = part.find('=');
    auto k = base::percentDecode(part.substr(0, eq), true);
    if (!k || *k != key) continue;
    // A key with no "=" counts as present with an empty value and ends the search.
    if (eq == std::string_view::npos) return "";
    // A value that cannot be decoded is passed over, and a later one under the same key may still
    // be used.
    auto v = base::percentDecode(part.substr(eq + 1), true);
    if (v) return *v;
  }
  return "";
}

// A path names its bytes by their hash, so what it answers never changes and may be kept for a
// year (31536000 seconds).
constexpr std::string_view kCache = "private, max-age=31536000, immutable";

}  // namespace

// The route must be registered under /blobs/: substr throws on a path shorter than that prefix.
// Whatever is not a PUT is answered as a download.
void Server::serveBlobs(http::Request& r, http::ResponseWriter& w) {
  std::string_view sha = std::string_view(r.path).substr(std::string_view("/blobs/").size());
  if (r.method == "PUT") return putBlob(r, w, sha);
  return getBlob(r, w, sha);
}

// Bytes already held are answered with 200 and not stored again. New ones go to a temporary file,
// where their hash is checked, then to the byte store, and are answered with 201.
void Server::putBlob(http::Request& r, http::ResponseWriter& w, std::string_view sha) {
  if (!blob::isName(sha)) return http::error(w, "not a sha256", 400);
  std::string kind = queryValue(r.query, "kind");
  // An unknown kind is not refused; the bytes are kept as "other".
  if (!blob::isKind(kind)) kind = "other";
  const auto& ctx = r.ctx();
  auto row = st_->GetBlob(ctx, sha);
  bool known = row.has_value();
  // A row whose file the byte store has lost takes the upload again, or the bytes
  // could never come back.
  if (known) {
    // Only a store that is also a Locator can say that a file is missing. With others the cast
    // gives null and the row alone decides.
    if (auto* loc = dynamic_cast<blob::Locator*>(blobs_.get()); loc && loc->Locate(row->Location).Missing) known = false;
  }
  if (known) {
    // "other" would add nothing to the row. A failure to save the kind is only logged, since the
    // bytes themselves are held.
    if (kind != "other") {
      if (auto saved = st_->NameBlob(ctx, sha, kind); !saved) {
        log_->error("name bytes", "sha", sha, "error", saved.error().text());
      }
    }
    // Reads the body and drops it, up to the upload limit, so that the client can finish sending
    // before it is answered.
    std::string buf(256 * 1024, '\0');
    int64_t left = kUploadLimit;
    while (left > 0) {
      auto n = r.read(buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
      if (!n || *n == 0) break;
      left -= static_cast<int64_t>(*n);
    }
    w.writeHeader(200);
    return;
  }
  blob::FuncReader body([&r](char* b, size_t n) { return r.read(b, n); });
  auto got = blob::Receive(cfg_.Temp, body, sha, kUploadLimit);
  if (!got) {
    if (store::diskFull(got.error())) return http::error(w, std::string(kDiskFull), 507);
    return http::error(w, got.error().text(), 400);
  }
  // Takes the temporary file away on every return below. file is declared later, so it is closed
  // before this runs. The error_code form keeps the destructor from throwing.
  struct Remove {
    std::filesystem::path p;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(p, ec);
    }
  } remove{got->path};
  auto file = blob::FileReader::open(got->path);
  if (!file) return http::error(w, file.error().text(), 500);
  // The byte store's failure is told apart from the store's.
  std::optional<base::Error> putFailed;
  // The lambda hands the new location to KeepBlob, which is why the row passed in has an empty
  // one. It also notes its own failure in putFailed for the answers below.
  auto kept = st_->KeepBlob(ctx, store::Blob{std::string(sha), got->size, "", 0, kind}, [&] {
    auto loc = blobs_->Put(ctx, sha, got->size, queryValue(r.query, "name"), **file);
    if (!loc) putFailed = loc.error();
    return loc;
  });
  if (!kept) {
    if (store::diskFull(kept.error())) return http::error(w, std::string(kDiskFull), 507);
    // Nothing noted means the byte store did not fail, so the error is the database's: 500,
    // against 502 for the byte store.
    if (!putFailed) return http::error(w, kept.error().text(), 500);
    log_->error("store bytes", "sha", sha, "error", putFailed->text());
    // The system's words of why, without this computer's paths.
    const auto* sys = base::as<base::SystemError>(*putFailed);
    return http::error(w, "could not store the file: " + (sys ? base::errnoText(sys->Errno) : putFailed->text()), 502);
  }
  w.writeHeader(201);
}

void Server::getBlob(http::Request& r, http::ResponseWriter& w, std::string_view sha) {
  const auto& ctx = r.ctx();
  auto row = st_->GetBlob(ctx, sha);
  if (!row) return http::error(w, "no such file", 404);
  auto o = blobs_->Open(ctx, row->Location);
  if (!o) {
    // A drive that is not connected is told apart from a real failure: 503 and the drive's name,
    // so that a client can say what to connect.
    if (const auto* away = base::as<blob::AwayError>(o.error())) {
      w.header().set("X-Tarvo-Away", away->Drive);
      return http::error(w, o.error().text(), 503);
    }
    log_->error("open bytes", "sha", sha, "error", o.error().text());
    return http::error(w, "could not reach the file", 502);
  }
  // No body means the store gave an address instead. A server with an account fetches it itself;
  // any other sends the client there.
  if (!o->body) {
    if (!cfg_.AccountID.empty()) return proxyAccountBlob(r, w, o->address);
    w.header().set("Location", o->address);
    w.writeHeader(302);
    return;
  }
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Cache-Control", std::string(kCache));
  // Its length, so that any client can tell a file that came short.
  w.header().set("Content-Length", std::to_string(row->Size));
  w.writeHeader(200);
  // Read as the client takes it: a slow reader holds no thread and little memory.
  std::shared_ptr<blob::Reader> body = std::move(o->body);
  // The lambda shares ownership of the reader, which therefore lives as long as the lambda does.
  http::sendBody(ctx, w, [body](char* b, size_t n) { return body->read(b, n); });
}

void Server::proxyAccountBlob(http::Request& r, http::ResponseWriter& w, const std::string& address) {
  // https, a host, and no user information.
  constexpr std::string_view kHttps = "https://";
  if (!address.starts_with(kHttps)) return http::error(w, "invalid asset location", 502);
  std::string_view rest = std::string_view(address).substr(kHttps.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return http::error(w, "invalid asset location", 502);
  }
  http::ClientOptions opts;
  opts.timeout = std::chrono::minutes(5);
  // A redirect could lead to an address that has not passed the checks above. Left unfollowed, its
  // status is not 200 and is answered with 502.
  opts.followRedirects = false;
  http::Client client(opts);
  http::ClientRequest req;
  req.method = "GET";
  req.url = address;
  auto res = client.send(r.ctx(), std::move(req));
  if (!res) return http::error(w, "could not fetch asset", 502);
  // Checked before any header goes out, as the status cannot be changed once it is sent.
  if ((*res)->status != 200) return http::error(w, "asset unavailable", 502);
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Cache-Control", std::string(kCache));
  w.writeHeader(200);
  std::string buf(256 * 1024, '\0');
  // Passes the asset on one buffer at a time, so its size does not matter to memory, and stops
  // when the client takes no more.
  for (;;) {
    auto n = (*res)->read(buf.data(), buf.size());
    if (!n || *n == 0) return;
    if (!w.write(std::string_view(buf.data(), *n))) return;
  }
}

}  // namespace tarvo::server
