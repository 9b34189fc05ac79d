#include "internal/http/ftps.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace tarvo::http {

namespace {

constexpr size_t kListLimit = size_t{64} << 20;

void curlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Percent-encodes one path segment for an ftps:// address.
std::string escapeSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A path with a line break or NUL would let its caller write FTP commands.
base::Status checkPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return base::failf("http: ftps path {} is not absolute", base::quote(path));
  if (path.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::failf("http: ftps path {} holds a line break or NUL", base::quote(path));
  }
  return base::ok();
}

FtpsStage stageOf(CURLcode rc) {
  switch (rc) {
    case CURLE_LOGIN_DENIED: return FtpsStage::Login;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return FtpsStage::Reach;
    default: return FtpsStage::Transfer;
  }
}

}  // namespace

// A TLS record begins with its content type (20 to 24); an FTP answer with a digit.
bool tlsRecord(unsigned char first) { return first >= 20 && first <= 24; }

struct FtpsClient::Impl {
  FtpsOptions opts;
  std::string base;  // "ftps://host:port"
  CURL* curl = nullptr;
  CURLSH* share = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  const base::Context* ctx = nullptr;  // the running call's
  // A server that fails a session may answer in the clear on its TLS connection
  // (vsftpd's "500 OOPS: ..." after the log-in): the record header that was no
  // record, then, once curl closes that connection, the whole answer.
  std::string header;
  std::string clear;

  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
    if (share) curl_share_cleanup(share);
  }

  std::string urlOf(std::string_view path) const {
    std::string out = base;
    size_t i = 1;
    while (i <= path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      out += "/" + escapeSegment(path.substr(i, j - i));
      i = j + 1;
    }
    if (path == "/") out += "/";
    return out;
  }

  // Replaces OpenSSL's chain check by the caller's test of the leaf.
  static int verifyLeaf(X509_STORE_CTX* store, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    bool good = false;
    if (leaf) {
      try {
        good = self->opts.verify(leaf);
      } catch (...) {
        good = false;
      }
    }
    X509_STORE_CTX_set_error(store, good ? X509_V_OK : X509_V_ERR_HOSTNAME_MISMATCH);
    return good ? 1 : 0;
  }

  static CURLcode onSslContext(CURL*, void* sslctx, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    auto* ctx = static_cast<SSL_CTX*>(sslctx);
    SSL_CTX_set_msg_callback(ctx, &onRecord);
    SSL_CTX_set_msg_callback_arg(ctx, arg);
    if (self->opts.verify) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_cert_verify_callback(ctx, &verifyLeaf, arg);
    }
    return CURLE_OK;
  }

  // Each record header read; one that is no TLS record ends its connection there.
  static void onRecord(int writing, int, int type, const void* buf, size_t len, SSL*, void* arg) {
    if (writing || type != SSL3_RT_HEADER || len == 0) return;
    const auto* bytes = static_cast<const unsigned char*>(buf);
    if (!tlsRecord(bytes[0])) static_cast<Impl*>(arg)->header.assign(reinterpret_cast<const char*>(bytes), len);
  }

  // The rest of a clear answer lies on its socket, unread or still coming, when curl
  // closes that connection. curl's own reads leave no way to know the socket from the
  // TLS session, so the answer is the first closing socket that holds text (or
  // nothing more); a TLS connection closed before it holds records, which are no text.
  static int onClose(void* arg, curl_socket_t fd) {
    auto* self = static_cast<Impl*>(arg);
    if (!self->header.empty()) {
      std::string more = restOfLine(fd);
      bool text = std::all_of(more.begin(), more.end(),
                              [](unsigned char c) { return c >= 0x20 || c == '\r' || c == '\n'; });
      if (text) {
        self->clear = self->header + more;
        self->header.clear();
      }
    }
    return ::close(fd);
  }

  // What comes on fd up to a line's end, its end, 512 bytes or a second, whichever is first.
  static std::string restOfLine(int fd) {
    std::string more;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (more.find('\n') == std::string::npos && more.size() < 512) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      more.append(buf, static_cast<size_t>(n));
    }
    return more;
  }

  static int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<Impl*>(arg);
    return self->ctx && self->ctx->done() ? 1 : 0;
  }

  bool setUp() {
    curl = curl_easy_init();
    share = curl_share_init();
    if (!curl || !share) return false;
    // The shared session cache lets every data connection resume the control
    // connection's session.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_easy_setopt(curl, CURLOPT_SHARE, share);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERNAME, opts.user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, opts.password.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connectTimeout.count()));
    // TLS 1.2 only: with 1.3 this libcurl closes an upload's data connection
    // while the server's session tickets lie unread on it, the reset throws
    // away bytes the server has not read yet, and the upload fails (426).
    curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // With a caller's test, it is the whole check, run inside the handshake.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, opts.verify ? 0L : 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &onClose);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 1L);
    curl_easy_setopt(curl, CURLOPT_FTP_USE_EPSV, 1L);
    curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    return true;
  }

  // Runs one transfer on url; the caller has set the direction's callbacks.
  base::Status perform(const base::Context& c, const std::string& url) {
    errbuf[0] = 0;
    header.clear();
    clear.clear();
    ctx = &c;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    CURLcode rc = curl_easy_perform(curl);
    ctx = nullptr;
    if (rc == CURLE_OK) return base::ok();
    if (rc == CURLE_ABORTED_BY_CALLBACK && c.done()) return base::fail(c.cause());
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_UPLOAD_FAILED) {
      // The server refused to store the file: curl's own words give only the code.
      long code = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
      text = fmt::format("the file could not be stored ({}): is its storage in and writable?", code);
    }
    // What the server said in the clear, in place of the TLS error it caused.
    if (clear.empty()) clear = header;
    if (!clear.empty()) {
      text = "the FTPS server answered outside TLS: " + base::quote(clear.substr(0, clear.find_first_of("\r\n")));
    }
    return base::fail(base::Error::typed(FtpsFailure{stageOf(rc)}, std::move(text)));
  }

  struct Reading {
    const FtpsSource* src;
    bool failed = false;
  };

  static size_t onRead(char* buf, size_t size, size_t n, void* arg) {
    auto* r = static_cast<Reading*>(arg);
    size_t got = (*r->src)(buf, size * n);
    if (got == kSourceFailed || got > size * n) {
      r->failed = true;
      return CURL_READFUNC_ABORT;
    }
    return got;
  }

  static size_t onWrite(char* ptr, size_t size, size_t n, void* arg) {
    auto* sink = static_cast<const FtpsSink*>(arg);
    return (*sink)(std::string_view(ptr, size * n)) ? size * n : 0;
  }

  base::Status upload(const base::Context& c, std::string_view path, const FtpsSource& src) {
    Reading r{&src};
    curl_easy_setopt(curl, CURLOPT_DIRLISTONLY, 0L);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &r);
    auto st = perform(c, urlOf(path));
    if (!st && r.failed && !c.done()) {
      return base::fail(base::Error::typed(FtpsFailure{FtpsStage::Transfer}, "the source failed"));
    }
    return st;
  }

  base::Status download(const base::Context& c, const std::string& url, const FtpsSink& sink) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl, CURLOPT_DIRLISTONLY, 0L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onWrite);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    return perform(c, url);
  }
};

FtpsClient::FtpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FtpsClient::~FtpsClient() = default;
FtpsClient::FtpsClient(FtpsClient&&) noexcept = default;
FtpsClient& FtpsClient::operator=(FtpsClient&&) noexcept = default;

base::Result<FtpsClient> FtpsClient::make(FtpsOptions opts) {
  curlInit();
  auto impl = std::make_unique<Impl>();
  std::string host = opts.host.find(':') != std::string::npos ? "[" + opts.host + "]" : opts.host;
  impl->base = fmt::format("ftps://{}:{}", host, opts.port);
  impl->opts = std::move(opts);
  if (!impl->setUp()) return base::fail("http: cannot make an FTP client");
  return FtpsClient(std::move(impl));
}

base::Status FtpsClient::upload(const base::Context& ctx, std::string_view path, const FtpsSource& src) {
  TARVO_TRY(checkPath(path));
  if (ctx.done()) return base::fail(ctx.cause());
  return impl_->upload(ctx, path, src);
}

base::Status FtpsClient::uploadBytes(const base::Context& ctx, std::string_view path, std::string_view bytes) {
  size_t off = 0;
  return upload(ctx, path, [&](char* buf, size_t cap) {
    size_t n = std::min(cap, bytes.size() - off);
    std::copy_n(bytes.data() + off, n, buf);
    off += n;
    return n;
  });
}

base::Status FtpsClient::uploadFile(const base::Context& ctx, std::string_view path, const std::filesystem::path& file) {
  TARVO_TRY(checkPath(path));
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return base::fail(base::pathError("open", file, errno));
  int readErr = 0;
  auto st = upload(ctx, path, [&](char* buf, size_t cap) -> size_t {
    size_t n = std::fread(buf, 1, cap, f);
    if (n == 0 && std::ferror(f)) {
      readErr = errno ? errno : EIO;
      return kSourceFailed;
    }
    return n;
  });
  std::fclose(f);
  if (readErr) return base::fail(base::pathError("read", file, readErr));
  return st;
}

base::Status FtpsClient::download(const base::Context& ctx, std::string_view path, const FtpsSink& sink) {
  TARVO_TRY(checkPath(path));
  if (ctx.done()) return base::fail(ctx.cause());
  return impl_->download(ctx, impl_->urlOf(path), sink);
}

base::Result<std::string> FtpsClient::downloadBytes(const base::Context& ctx, std::string_view path, size_t limit,
                                                    OverLimit over) {
  std::string data;
  bool full = false;
  auto st = download(ctx, path, [&](std::string_view b) {
    size_t room = limit - data.size();
    if (b.size() > room) {
      data.append(b.substr(0, room));
      full = true;
      return false;  // enough read: stop here
    }
    data.append(b);
    return true;
  });
  if (full && over == OverLimit::Truncate && !ctx.done()) return data;
  if (full) {
    return base::fail(base::Error::typed(FtpsFailure{FtpsStage::Transfer},
                                         fmt::format("{} is larger than {} bytes", base::quote(path), limit)));
  }
  if (!st) return std::unexpected(st.error());
  return data;
}

base::Status FtpsClient::downloadFile(const base::Context& ctx, std::string_view path,
                                      const std::filesystem::path& file, size_t limit) {
  TARVO_TRY(checkPath(path));
  std::filesystem::path dir = file.parent_path().empty() ? "." : file.parent_path();
  auto t = TARVO_TRY(base::TempFile::create(dir, "." + file.filename().string() + ".tmp-", "create"));
  size_t written = 0;
  int writeErr = 0;
  bool full = false;
  auto st = download(ctx, path, [&](std::string_view b) {
    if (b.size() > limit - written) {
      full = true;
      return false;
    }
    if (!base::writeAll(t.fd(), b)) {
      writeErr = errno;
      return false;
    }
    written += b.size();
    return true;
  });
  base::Status out = base::ok();
  if (full) {
    out = base::fail(base::Error::typed(FtpsFailure{FtpsStage::Transfer},
                                        fmt::format("{} is larger than {} bytes", base::quote(path), limit)));
  } else if (writeErr) {
    out = base::fail(base::pathError("write", t.path(), writeErr));
  } else if (!st) {
    out = st;
  } else if (::fchmod(t.fd(), 0600) != 0 || ::fsync(t.fd()) != 0) {
    out = base::fail(base::pathError("sync", t.path(), errno));
  }
  if (auto closed = t.close(); !closed && out) out = closed;
  if (out && ::rename(t.path().c_str(), file.c_str()) != 0) out = base::fail(base::pathError("rename", file, errno));
  if (out) t.keep();  // else dropping t removes the partial file
  return out;
}

base::Result<std::vector<FtpsEntry>> FtpsClient::list(const base::Context& ctx, std::string_view folder) {
  TARVO_TRY(checkPath(folder));
  if (ctx.done()) return base::fail(ctx.cause());
  std::string url = impl_->urlOf(folder);
  if (!url.ends_with('/')) url += "/";  // a trailing slash asks for a listing
  std::string text;
  bool full = false;
  auto st = impl_->download(ctx, url, [&](std::string_view b) {
    if (b.size() > kListLimit - text.size()) {
      full = true;
      return false;
    }
    text.append(b);
    return true;
  });
  if (full) {
    return base::fail(base::Error::typed(FtpsFailure{FtpsStage::Transfer},
                                         fmt::format("the listing of {} is too long", base::quote(folder))));
  }
  if (!st) return std::unexpected(st.error());
  std::vector<FtpsEntry> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    if (auto e = parseListLine(std::string_view(text).substr(i, j - i))) out.push_back(std::move(*e));
    i = j + 1;
  }
  return out;
}

std::optional<FtpsEntry> parseListLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  // perms links owner group size month day time-or-year name
  size_t pos = 0;
  std::string_view fields[8];
  for (int f = 0; f < 8; f++) {
    while (pos < line.size() && line[pos] == ' ') pos++;
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) return std::nullopt;
    fields[f] = line.substr(pos, end - pos);
    pos = end;
  }
  while (pos < line.size() && line[pos] == ' ') pos++;
  if (pos >= line.size()) return std::nullopt;
  FtpsEntry e;
  e.type = line[0];
  e.name = std::string(line.substr(pos));
  if (e.type == 'l') {
    auto arrow = e.name.find(" -> ");
    if (arrow != std::string::npos) e.name.resize(arrow);
  }
  auto sz = fields[4];
  if (std::from_chars(sz.data(), sz.data() + sz.size(), e.size).ec != std::errc()) return std::nullopt;
  return e;
}

}  // namespace tarvo::http
