#include "internal/bambu/storage.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/bambu/tls.h"
#include "internal/base/text.h"

namespace tarvo::bambu {

namespace {

constexpr size_t kFetchLimit = size_t{512} << 20;
constexpr zip_uint64_t kSettingsLimit = zip_uint64_t{64} << 20;
constexpr long kConnectLimitSeconds = 30;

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

// Why a path from outside must not reach the FTP server, or "".
std::string badPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return "is not an absolute path";
  for (char c : path) {
    if (c == '\r' || c == '\n' || c == '\0') return "holds a line break or NUL";
  }
  size_t i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "." || seg == "..") return "holds . or ..";
    i = j + 1;
  }
  return {};
}

struct Handle {
  CURL* curl = nullptr;
  CURLSH* share = nullptr;
  PeerCheck check;
  char errbuf[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
    if (share) curl_share_cleanup(share);
  }
};

CURLcode installCheck(CURL*, void* sslctx, void* arg) {
  requireSerial(static_cast<SSL_CTX*>(sslctx), static_cast<PeerCheck*>(arg));
  return CURLE_OK;
}

std::string base(const PrinterAccess& p) {
  std::string host = p.host.find(':') != std::string::npos ? "[" + p.host + "]" : p.host;
  return fmt::format("ftps://{}:{}", host, p.port);
}

std::string urlOf(const PrinterAccess& p, std::string_view path) {
  std::string out = base(p);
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

std::unique_ptr<Handle> open(const PrinterAccess& p) {
  curlInit();
  auto h = std::make_unique<Handle>();
  h->curl = curl_easy_init();
  h->share = curl_share_init();
  if (!h->curl || !h->share) return nullptr;
  // A shared session cache holds 8 sessions (the oldest used goes first);
  // the control connection's session is resumed by every data connection.
  curl_share_setopt(h->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_easy_setopt(h->curl, CURLOPT_SHARE, h->share);
  h->check.serial = p.serial;
  CURL* c = h->curl;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h->errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERNAME, "bblp");
  curl_easy_setopt(c, CURLOPT_PASSWORD, p.accessCode.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectLimitSeconds);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // The printer's certificate is checked by its common name inside the
  // handshake (installCheck), so the chain and host name checks are ours.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &installCheck);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &h->check);
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 1L);
  curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 1L);
  curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
  return h;
}

// The step that failed: reaching the printer, logging in, or the transfer.
enum class Stage { Reach, Login, Transfer };

Stage stageOf(CURLcode rc) {
  switch (rc) {
    case CURLE_LOGIN_DENIED: return Stage::Login;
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
      return Stage::Reach;
    default: return Stage::Transfer;
  }
}

base::Error causeOf(const Handle& h, CURLcode rc) {
  if (h.check.sawCertificate && h.check.foundName != h.check.serial) {
    return base::errorf("the printer's certificate is for {}", h.check.foundName);
  }
  std::string text = h.errbuf[0] ? std::string(h.errbuf) : std::string(curl_easy_strerror(rc));
  return base::Error(text);
}

// The dial and log-in errors of every operation.
std::optional<base::Error> dialError(const Handle& h, const PrinterAccess& p, CURLcode rc) {
  switch (stageOf(rc)) {
    case Stage::Login:
      return base::withCause(base::errorf("bambu: {} refused the access code: {}", p.host, causeOf(h, rc).text()),
                             causeOf(h, rc));
    case Stage::Reach:
      return base::withCause(base::errorf("bambu: reach {}: {}", p.host, causeOf(h, rc).text()), causeOf(h, rc));
    case Stage::Transfer: return std::nullopt;
  }
  return std::nullopt;
}

struct Progress {
  const base::Context* ctx = nullptr;
};

int onProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* p = static_cast<Progress*>(arg);
  return p->ctx && p->ctx->done() ? 1 : 0;
}

void watch(Handle& h, Progress& pr) {
  curl_easy_setopt(h.curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h.curl, CURLOPT_XFERINFODATA, &pr);
}

struct Collect {
  std::string data;
  size_t limit = 0;
  bool full = false;
};

size_t onCollect(char* ptr, size_t size, size_t n, void* arg) {
  auto* c = static_cast<Collect*>(arg);
  size_t len = size * n;
  size_t room = c->limit - c->data.size();
  if (len > room) {
    c->data.append(ptr, room);
    c->full = true;
    return 0;  // enough read: stop here
  }
  c->data.append(ptr, len);
  return len;
}

size_t onSink(char* ptr, size_t size, size_t n, void* arg) {
  auto* sink = static_cast<ByteSink*>(arg);
  return (*sink)(std::string_view(ptr, size * n)) ? size * n : 0;
}

size_t onSource(char* buf, size_t size, size_t n, void* arg) {
  auto* src = static_cast<ByteSource*>(arg);
  return (*src)(buf, size * n);
}

// Go's strconv.FormatFloat(f, 'f', -1, 64): the shortest digits, never an exponent.
std::string plainNumber(double d) {
  if (d == std::floor(d) && std::fabs(d) < 1e15) return fmt::format("{:.0f}", d);
  std::string s = fmt::format("{}", d);
  auto pos = s.find_first_of("eE");
  if (pos == std::string::npos) return s;
  std::string mant = s.substr(0, pos);
  int exp = 0;
  std::from_chars(s.data() + pos + 1 + (s[pos + 1] == '+'), s.data() + s.size(), exp);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  int point = 0;
  auto dot = mant.find('.');
  if (dot == std::string::npos) {
    digits = mant;
    point = static_cast<int>(mant.size());
  } else {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return neg ? "-" + out : out;
}

// One line of a Unix-style listing: type, size and name.
std::optional<std::pair<char, File>> parseListLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  char type = line[0];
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
  File f;
  f.name = std::string(line.substr(pos));
  if (type == 'l') {
    auto arrow = f.name.find(" -> ");
    if (arrow != std::string::npos) f.name.resize(arrow);
  }
  auto sz = fields[4];
  if (std::from_chars(sz.data(), sz.data() + sz.size(), f.size).ec != std::errc()) return std::nullopt;
  return std::make_pair(type, f);
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::string badFileName(std::string_view name) {
  bool bad = name.empty() || name == "." || name == ".." ||
             name.find_first_of(std::string_view("/\\\r\n\0", 5)) != std::string_view::npos;
  return bad ? fmt::format("bambu: {} is not a plain file name", base::quote(name)) : std::string();
}

ByteSource sourceOf(std::string_view bytes) {
  auto off = std::make_shared<size_t>(0);
  return [bytes, off](char* buf, size_t cap) {
    size_t n = std::min(cap, bytes.size() - *off);
    std::copy_n(bytes.data() + *off, n, buf);
    *off += n;
    return n;
  };
}

std::string timelapsePath(std::string_view name) { return "/timelapse/" + std::string(name); }

base::Status upload(const base::Context& ctx, const PrinterAccess& p, std::string_view name, ByteSource src) {
  if (auto why = badFileName(name); !why.empty()) return base::fail(why);
  if (ctx.done()) return base::fail(ctx.cause());
  auto h = open(p);
  if (!h) return base::fail("bambu: cannot make an FTP client");
  Progress pr{&ctx};
  watch(*h, pr);
  std::string url = urlOf(p, "/" + std::string(name));
  curl_easy_setopt(h->curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h->curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h->curl, CURLOPT_READFUNCTION, &onSource);
  curl_easy_setopt(h->curl, CURLOPT_READDATA, &src);
  CURLcode rc = curl_easy_perform(h->curl);
  if (rc == CURLE_OK) return base::ok();
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.done()) return base::fail(ctx.cause());
  if (auto e = dialError(*h, p, rc)) return base::fail(*e);
  base::Error cause = causeOf(*h, rc);
  return base::fail(base::withCause(base::errorf("bambu: upload {} to {}: {}", name, p.host, cause.text()), cause));
}

base::Result<std::string> fetch(const PrinterAccess& p, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (auto why = badPath(path); !why.empty()) return base::failf("bambu: {} {}", base::quote(path), why);
  }
  auto h = open(p);
  if (!h) return base::fail("bambu: cannot make an FTP client");
  std::optional<base::Error> last;
  for (const auto& path : paths) {
    Collect col;
    col.limit = kFetchLimit;
    std::string url = urlOf(p, path);
    h->errbuf[0] = 0;
    curl_easy_setopt(h->curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h->curl, CURLOPT_WRITEFUNCTION, &onCollect);
    curl_easy_setopt(h->curl, CURLOPT_WRITEDATA, &col);
    CURLcode rc = curl_easy_perform(h->curl);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && col.full)) return std::move(col.data);
    if (auto e = dialError(*h, p, rc)) return base::fail(*e);
    last = causeOf(*h, rc);
  }
  std::string joined;
  for (const auto& path : paths) joined += (joined.empty() ? "" : " ") + path;
  base::Error cause = last.value_or(base::Error("no paths given"));
  return base::fail(base::withCause(base::errorf("bambu: {} has none of {}: {}", p.host, joined, cause.text()), cause));
}

std::vector<std::string> projectPaths(std::string_view subtask) {
  std::string name(subtask);
  std::string baseName = name;
  auto at = name.rfind("_plate_");
  if (at != std::string::npos && at + 7 < name.size() &&
      std::all_of(name.begin() + static_cast<std::ptrdiff_t>(at + 7), name.end(),
                  [](char c) { return c >= '0' && c <= '9'; })) {
    baseName = name.substr(0, at);
  }
  return {"/cache/" + name + ".3mf", "/cache/" + baseName + ".3mf", "/" + name + ".3mf", "/" + name + ".gcode.3mf",
          "/model/" + baseName + ".3mf"};
}

base::Result<std::map<std::string, std::string>> projectSettings(const PrinterAccess& p, std::string_view subtask) {
  if (auto why = badFileName(subtask); !why.empty()) return base::fail(why);
  auto bytes = fetch(p, projectPaths(subtask));
  if (!bytes) return std::unexpected(bytes.error());
  return settingsOf3MF(*bytes);
}

base::Result<std::map<std::string, std::string>> settingsOf3MF(std::string_view bytes) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  if (!src) {
    std::string t = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return base::failf("bambu: not a 3mf: {}", t);
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!z) {
    std::string t = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    zip_source_free(src);
    return base::failf("bambu: not a 3mf: {}", t);
  }
  zip_error_fini(&zerr);
  std::optional<std::string> text;
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n && !text; i++) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name || std::string_view(name) != "Metadata/project_settings.config") continue;
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (!f) break;
    std::string data;
    char buf[65536];
    zip_int64_t got;
    bool ok = true;
    while ((got = zip_fread(f, buf, sizeof buf)) > 0) {
      size_t take = std::min<size_t>(static_cast<size_t>(got), kSettingsLimit - data.size());
      data.append(buf, take);
      if (data.size() >= kSettingsLimit) break;
    }
    if (got < 0) ok = false;
    zip_fclose(f);
    if (ok) text = std::move(data);
    break;
  }
  zip_close(z);
  if (!text) return base::fail("bambu: the project carries no settings");
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return base::fail("bambu: project settings: not valid JSON");
  if (!doc.is_object()) return base::fail("bambu: project settings: not a JSON object");
  std::map<std::string, std::string> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const auto& v = it.value();
    if (v.is_number_integer()) {
      out[it.key()] = v.dump();
    } else if (v.is_number_float()) {
      out[it.key()] = plainNumber(v.get<double>());
    } else if (v.is_string() && v.get_ref<const std::string&>().size() < 200) {
      out[it.key()] = v.get<std::string>();
    } else if (v.is_array() && v.size() == 1 && v[0].is_string() && v[0].get_ref<const std::string&>().size() < 200) {
      out[it.key()] = v[0].get<std::string>();
    }
  }
  return out;
}

base::Result<std::vector<File>> timelapses(const PrinterAccess& p) {
  auto h = open(p);
  if (!h) return base::fail("bambu: cannot make an FTP client");
  Collect col;
  col.limit = 64 << 20;
  std::string url = urlOf(p, "/timelapse") + "/";
  curl_easy_setopt(h->curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h->curl, CURLOPT_WRITEFUNCTION, &onCollect);
  curl_easy_setopt(h->curl, CURLOPT_WRITEDATA, &col);
  CURLcode rc = curl_easy_perform(h->curl);
  if (rc != CURLE_OK) {
    if (auto e = dialError(*h, p, rc)) return base::fail(*e);
    base::Error cause = causeOf(*h, rc);
    return base::fail(base::withCause(base::errorf("bambu: list /timelapse on {}: {}", p.host, cause.text()), cause));
  }
  std::vector<File> files;
  size_t i = 0;
  while (i < col.data.size()) {
    size_t j = col.data.find('\n', i);
    if (j == std::string::npos) j = col.data.size();
    auto e = parseListLine(std::string_view(col.data).substr(i, j - i));
    i = j + 1;
    if (!e || e->first != '-') continue;
    if (endsWithFold(e->second.name, ".avi") || endsWithFold(e->second.name, ".mp4")) files.push_back(e->second);
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
  return files;
}

base::Status fetchTimelapse(const base::Context& ctx, const PrinterAccess& p, std::string_view name, ByteSink sink) {
  if (auto why = badFileName(name); !why.empty()) return base::fail(why);
  if (ctx.done()) return base::fail(ctx.cause());
  auto h = open(p);
  if (!h) return base::fail("bambu: cannot make an FTP client");
  Progress pr{&ctx};
  watch(*h, pr);
  std::string url = urlOf(p, timelapsePath(name));
  curl_easy_setopt(h->curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h->curl, CURLOPT_WRITEFUNCTION, &onSink);
  curl_easy_setopt(h->curl, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h->curl);
  if (rc == CURLE_OK) return base::ok();
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.done()) return base::fail(ctx.cause());
  if (auto e = dialError(*h, p, rc)) return base::fail(*e);
  base::Error cause = causeOf(*h, rc);
  return base::fail(base::withCause(base::errorf("bambu: fetch {} from {}: {}", name, p.host, cause.text()), cause));
}

}  // namespace tarvo::bambu
