/*
 * Moves files to and from a printer's storage over FTPS and reads the settings packed inside a 3MF
 * project. Names and paths given by a caller are checked before a connection is made. Each
 * transfer or listing call then gets a client from open and shares a PeerCheck with its
 * certificate check, so that failure and causeOf can tell afterwards whose certificate turned up.
 * For projectSettings, projectPaths lists the likely places, fetch returns the first file that
 * downloads, and settingsOf3MF, which needs no network, turns its settings into a flat map of
 * strings.
 */
#include "internal/bambu/storage.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/bambu/report.h"
#include "internal/bambu/tls.h"
#include "internal/base/text.h"
#include "internal/http/ftps.h"

namespace tarvo::bambu {

namespace {

// 512 MiB, the most fetch keeps of one file.
constexpr size_t kFetchLimit = size_t{512} << 20;
// 64 MiB, counted on the unpacked bytes, since a small zip entry can expand to far more.
constexpr zip_uint64_t kSettingsLimit = zip_uint64_t{64} << 20;
constexpr std::chrono::milliseconds kConnectLimit{30'000};

// Why a path from outside must not reach the FTP server, or "".
std::string badPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return "is not an absolute path";
  for (char c : path) {
    // FTP commands are lines, so a line break inside a path would end one command and start
    // another.
    if (c == '\r' || c == '\n' || c == '\0') return "holds a line break or NUL";
  }
  // Compares whole segments: /a/../b gives a, .. and b and is refused, while a name such as ..a
  // passes. A trailing slash gives an empty last segment, which is allowed.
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

// A client for p's storage whose certificate check records what it saw in check.
base::Result<http::FtpsClient> open(const PrinterAccess& p, const std::shared_ptr<PeerCheck>& check) {
  check->serial = p.serial;
  http::FtpsOptions o;
  o.host = p.host;
  o.port = p.port;
  o.user = "bblp";
  o.password = p.accessCode;
  o.connectTimeout = kConnectLimit;
  // No trusted chain: the first certificate must name the printer's serial,
  // checked inside the handshake so the access code never reaches another peer.
  o.verify = [check](X509* leaf) {
    // Recorded so that causeOf can tell a wrong certificate from a connection that failed before
    // one was shown.
    check->sawCertificate = true;
    auto name = commonName(leaf);
    check->foundName = name.value_or("");
    // A certificate without a common name fails too, whatever the serial is.
    return name && *name == check->serial;
  };
  auto c = http::FtpsClient::make(std::move(o));
  if (!c) return base::fail("bambu: cannot make an FTP client");
  return c;
}

// After a name mismatch, the name found says more than the handshake error it led to, so it takes
// that error's place.
base::Error causeOf(const PeerCheck& check, const base::Error& err) {
  if (check.sawCertificate && check.foundName != check.serial) {
    return base::errorf("the printer's certificate is for {}", check.foundName);
  }
  return err;
}

// The error of a failed call: the context's own, a dial or log-in error, or
// the transfer's wrapped by what (e.g. "upload x to host").
template <class... A>
base::Error failure(const PrinterAccess& p, const PeerCheck& check, const base::Error& err,
                    fmt::format_string<A...> what, A&&... args) {
  auto* f = base::as<http::FtpsFailure>(err);
  if (!f) return err;  // cancelled
  base::Error cause = causeOf(check, err);
  switch (f->stage) {
    case http::FtpsStage::Login:
      return base::withCause(base::errorf("bambu: {} refused the access code: {}", p.host, cause.text()), cause);
    case http::FtpsStage::Reach:
      return base::withCause(base::errorf("bambu: reach {}: {}", p.host, cause.text()), cause);
    // Leaves the switch to be prefixed with what below.
    case http::FtpsStage::Transfer: break;
  }
  std::string prefix = fmt::format(what, std::forward<A>(args)...);
  return base::withCause(base::errorf("{}: {}", prefix, cause.text()), cause);
}

// Whether err is a dial or log-in error (the same for every path).
bool dialFailed(const base::Error& err) {
  auto* f = base::as<http::FtpsFailure>(err);
  // An error that is not an FtpsFailure, such as a cancelled context, counts as well, so fetch
  // does not go on to the next path.
  return !f || f->stage != http::FtpsStage::Transfer;
}

// The shortest digits that read back the same value, never an exponent.
std::string plainNumber(double d) {
  // Whole values lose their decimals, so 220.0 gives 220.
  if (d == std::floor(d) && std::fabs(d) < 1e15) return fmt::format("{:.0f}", d);
  std::string s = fmt::format("{}", d);
  auto pos = s.find_first_of("eE");
  if (pos == std::string::npos) return s;
  std::string mant = s.substr(0, pos);
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over.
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
  // point is where the decimal point falls within digits. For 1.5e-07 the digits are 15 and point
  // goes from 1 to -6, so six zeros follow "0." and the result is 0.00000015.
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

// suffix in lower case.
bool endsWithFold(std::string_view s, std::string_view suffix) { return base::toLower(s).ends_with(suffix); }

}  // namespace

std::string badFileName(std::string_view name) {
  // The length 5 keeps the NUL in the set; without it the literal would end there. An empty result
  // means the name is usable.
  bool bad = name.empty() || name == "." || name == ".." ||
             name.find_first_of(std::string_view("/\\\r\n\0", 5)) != std::string_view::npos;
  return bad ? fmt::format("bambu: {} is not a plain file name", base::quote(name)) : std::string();
}

// Holds a view, not a copy, so the bytes must outlive the source. The offset is shared, so copies
// of the source continue from one position. It returns 0 once all is read.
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
  // A context that is already over ends the call before a connection is tried.
  if (ctx.done()) return base::fail(ctx.cause());
  auto check = std::make_shared<PeerCheck>();
  auto c = TARVO_TRY(open(p, check));
  auto st = c.upload(ctx, "/" + std::string(name), src);
  if (st) return base::ok();
  return base::fail(failure(p, *check, st.error(), "bambu: upload {} to {}", name, p.host));
}

// Tries the paths in order and returns the first that downloads. All are checked beforehand, so
// one bad path fails the call with nothing fetched.
base::Result<std::string> fetch(const PrinterAccess& p, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    if (auto why = badPath(path); !why.empty()) return base::failf("bambu: {} {}", base::quote(path), why);
  }
  auto check = std::make_shared<PeerCheck>();
  auto c = TARVO_TRY(open(p, check));
  auto ctx = base::Context::background();
  std::optional<base::Error> last;
  for (const auto& path : paths) {
    auto got = c.downloadBytes(ctx, path, kFetchLimit, http::OverLimit::Truncate);
    if (got) return std::move(*got);
    // A dial or log-in error would be the same for the other paths, so it ends the search. A
    // transfer error may only mean the file is not there, so it is kept and the next path tried.
    if (dialFailed(got.error())) return base::fail(failure(p, *check, got.error(), "bambu: fetch"));
    last = causeOf(*check, got.error());
  }
  std::string joined;
  for (const auto& path : paths) joined += (joined.empty() ? "" : " ") + path;
  // last is still unset only when the list was empty.
  base::Error cause = last.value_or(base::Error("no paths given"));
  return base::fail(base::withCause(base::errorf("bambu: {} has none of {}: {}", p.host, joined, cause.text()), cause));
}

std::vector<std::string> projectPaths(std::string_view subtask) {
  std::string name(subtask);
  std::string baseName = name;
  // 7 is the length of _plate_, and only digits may follow it. For bed_plate_3 the base name is
  // bed, so /cache/bed_plate_3.3mf is tried first and /cache/bed.3mf second; bed_plate_ keeps its
  // full name.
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
  // The subtask becomes part of each path, so it must not bring a slash of its own.
  if (auto why = badFileName(subtask); !why.empty()) return base::fail(why);
  auto bytes = TARVO_TRY(fetch(p, projectPaths(subtask)));
  return settingsOf3MF(bytes);
}

base::Result<std::map<std::string, std::string>> settingsOf3MF(std::string_view bytes) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 tells libzip not to free the buffer, which stays the caller's.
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
    // A failed open leaves the source with us. After a successful one the archive owns it, and
    // zip_close releases both.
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
      // Cuts the last piece so that data never grows past the limit.
      size_t take = std::min<size_t>(static_cast<size_t>(got), kSettingsLimit - data.size());
      data.append(buf, take);
      if (data.size() >= kSettingsLimit) break;
    }
    // After a read error the partial text is dropped, and the call reports that there are no
    // settings.
    if (got < 0) ok = false;
    zip_fclose(f);
    if (ok) text = std::move(data);
    break;
  }
  zip_close(z);
  if (!text) return base::fail("bambu: the project carries no settings");
  // Checked before parsing, so that deep nesting is turned down before a tree is built from it.
  if (jsonDepth(*text) > kJSONDepthLimit) return base::fail("bambu: project settings: nested too deeply");
  // With exceptions off, bad JSON comes back as a discarded value.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return base::fail("bambu: project settings: not valid JSON");
  if (!doc.is_object()) return base::fail("bambu: project settings: not a JSON object");
  std::map<std::string, std::string> out;
  // Keeps numbers, strings under 200 bytes and arrays of one such string, so ["0.4"] becomes 0.4.
  // Booleans, nulls, objects and longer arrays are left out without an error.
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
  auto check = std::make_shared<PeerCheck>();
  auto c = TARVO_TRY(open(p, check));
  auto entries = c.list(base::Context::background(), "/timelapse");
  if (!entries) return base::fail(failure(p, *check, entries.error(), "bambu: list /timelapse on {}", p.host));
  std::vector<File> files;
  for (auto& e : *entries) {
    // A dash marks a regular file in a listing, so directories are skipped whatever their name.
    if (e.type != '-') continue;
    if (endsWithFold(e.name, ".avi") || endsWithFold(e.name, ".mp4")) files.push_back(File{std::move(e.name), e.size});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
  return files;
}

// Hands the data to sink and, unlike fetch, sets no size limit.
base::Status fetchTimelapse(const base::Context& ctx, const PrinterAccess& p, std::string_view name, ByteSink sink) {
  if (auto why = badFileName(name); !why.empty()) return base::fail(why);
  if (ctx.done()) return base::fail(ctx.cause());
  auto check = std::make_shared<PeerCheck>();
  auto c = TARVO_TRY(open(p, check));
  auto st = c.download(ctx, timelapsePath(name), sink);
  if (st) return base::ok();
  return base::fail(failure(p, *check, st.error(), "bambu: fetch {} from {}", name, p.host));
}

}  // namespace tarvo::bambu
