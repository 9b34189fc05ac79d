// The headless client's files and its registration with the account backend.
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/client/internal.h"
#include "internal/hostupdate/hostupdate.h"
#include "tarvo/v1/clients.pb.h"

namespace tarvo::client {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Accepts a bare origin only: scheme, host and perhaps a port. LoadConfig, SaveConfig and Register
// all ask here, so a change to the rule reaches reading, writing and connecting together.
bool ValidServer(std::string_view text) {
  auto u = base::parseUrl(text);
  if (!u || !u->hasHost || u->host.empty() || u->hasUser || !u->rawQuery.empty() || !u->fragment.empty() ||
      !u->path.empty() || !u->rawPath.empty() || !u->opaque.empty()) {
    return false;
  }
  // parseUrl keeps a bare "?" or "#" out of the fields; the text still shows it.
  if (text.find_first_of("?#") != std::string_view::npos) return false;
  // Auth puts the token in a header, which plain http would carry unencrypted, so http is left to
  // hosts on this machine.
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  std::string_view host = u->hostname();
  return host == "127.0.0.1" || host == "localhost";
}

// Cuts a build suffix of 7 to 40 hex digits: "1.4.0-3fa9c21" becomes "1.4.0", while "1.4.0-rc1"
// comes back whole. Run compares the result with the pushed version to see whether an update took,
// so both must be in this short form.
std::string releaseVersion(std::string_view version) {
  static const re2::RE2 build(R"((0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)-[0-9a-fA-F]{7,40})");
  if (!RE2::FullMatch(version, build)) return std::string(version);
  // The full match proves that a dash follows the third number, and the first dash is that one.
  return std::string(version.substr(0, version.find('-')));
}

// Removes every trailing slash. Text made only of slashes becomes empty, which ValidServer then
// refuses.
std::string stripSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

base::Status savePrivate(const fs::path& path, const std::string& json) {
  // A bare file name has an empty parent path; "." gives mkdirAll a real folder to work on.
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  TARVO_TRY(base::mkdirAll(dir, 0700));
  return base::writeFileAtomic(path, json, 0600);
}

namespace {

// Reading one field: absent or null leaves the default; a wrong type fails.
bool take(const nlohmann::json& doc, const char* key, std::string& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
bool take(const nlohmann::json& doc, const char* key, bool& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
bool take(const nlohmann::json& doc, const char* key, int& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  // A number written with a fraction, even 2.0, is a float in the parsed document and fails here.
  if (!it->is_number_integer()) return false;
  auto v = it->get<int64_t>();
  // Checked at 64 bits before narrowing: 2147483648 is refused instead of turning into a negative
  // int.
  if (v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// The last argument turns exceptions off. Malformed text gives a discarded value, for which
// is_object() is false, so the callers' object check covers bad syntax too.
nlohmann::json parse(std::string_view bytes) { return nlohmann::json::parse(bytes, nullptr, false); }

}  // namespace

// A file that cannot be read returns readFile's own error; bad content of whatever kind returns
// kInvalidConfig. Keys not listed here are ignored.
base::Result<Config> LoadConfig(const fs::path& dataDir) {
  std::string bytes = TARVO_TRY(base::readFile(dataDir / kConfigFile));
  auto doc = parse(bytes);
  Config c;
  bool ok = doc.is_object() && take(doc, "server", c.Server) && take(doc, "token", c.Token) &&
            take(doc, "name", c.Name) && take(doc, "printers_file", c.PrintersFile) &&
            take(doc, "work_dir", c.WorkDir) && take(doc, "bambu_studio", c.BambuStudio) &&
            take(doc, "worker", c.Worker);
  // The server is not stripped here: a hand-written trailing "/" is refused.
  if (!ok || !ValidServer(c.Server) || c.Token.empty() || c.Name.empty()) return base::fail(kInvalidConfig);
  return c;
}

// Makes the same three checks as LoadConfig, but after stripping slashes, so a server typed with a
// trailing "/" is stored in the form LoadConfig accepts.
base::Status SaveConfig(const fs::path& dataDir, Config c) {
  c.Server = stripSlashes(std::move(c.Server));
  if (!ValidServer(c.Server) || c.Token.empty() || c.Name.empty()) return base::fail(kIncompleteConfig);
  // The ordered type writes the keys in the order they are assigned below.
  ojson doc;
  doc["server"] = c.Server;
  doc["token"] = c.Token;
  doc["name"] = c.Name;
  doc["printers_file"] = c.PrintersFile;
  doc["work_dir"] = c.WorkDir;
  if (!c.BambuStudio.empty()) doc["bambu_studio"] = c.BambuStudio;
  doc["worker"] = c.Worker;
  return savePrivate(dataDir / kConfigFile, doc.dump());
}

std::string encodeState(const UpdateState& s) {
  ojson doc;
  doc["operation"] = s.Operation;
  doc["version"] = s.Version;
  doc["state"] = s.State;
  if (!s.Error.empty()) doc["error"] = s.Error;
  return doc.dump();
}

base::Result<UpdateState> decodeState(std::string_view bytes) {
  auto doc = parse(bytes);
  UpdateState s;
  // The object check matters: find() on an array returns end(), which take counts as absent, so
  // "[]" would pass as an empty record. "{}" does pass, and its empty Operation means no update.
  if (!doc.is_object() || !take(doc, "operation", s.Operation) || !take(doc, "version", s.Version) ||
      !take(doc, "state", s.State) || !take(doc, "error", s.Error)) {
    return base::fail(kInvalidState);
  }
  return s;
}

namespace {

// Sets the device credential on every unary call; streams pass unchanged.
class Auth final : public connect::Interceptor {
 public:
  explicit Auth(std::string credential) : credential_(std::move(credential)) {}
  connect::UnaryFunc wrapUnary(connect::UnaryFunc next) override {
    // The returned function reads credential_ through this, so the interceptor must live as long
    // as the calls made through it.
    return [this, next = std::move(next)](const base::Context& ctx, connect::AnyRequest& req) {
      req.header.set("Authorization", "Bearer " + credential_);
      return next(ctx, req);
    };
  }

 private:
  std::string credential_;
};

}  // namespace

std::shared_ptr<http::Sender> defaultHttp() {
  http::ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  return std::make_shared<http::Client>(o);
}

std::shared_ptr<tarvov1connect::ClientServiceClient> serviceClient(const Config& c,
                                                                  std::shared_ptr<http::Sender> hc) {
  // Our HTTP client follows no redirect unless told to: a redirect fails the call.
  return tarvov1connect::NewClientServiceClient(std::move(hc), c.Server,
                                                {connect::withInterceptors({std::make_shared<Auth>(c.Token)})});
}

std::string_view platform() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

base::Status Register(const base::Context& ctx, const Config& c, std::string_view version, bool canUpdate,
                      std::shared_ptr<http::Sender> hc) {
  if (!ValidServer(c.Server)) return base::fail(kNotHttps);
  // A null sender means the default one with its 30 s timeout. Run passes its own, so registration
  // and heartbeats share one client.
  if (!hc) hc = defaultHttp();
  connect::Request<v1::RegisterClientRequest> req;
  req.msg.set_kind(v1::CLIENT_KIND_HEADLESS);
  req.msg.set_name(c.Name);
  req.msg.set_platform(std::string(platform()));
  req.msg.set_arch(std::string(hostupdate::arch()));
  // Run passes a version that is already cut; cutting it again changes nothing.
  req.msg.set_version(releaseVersion(version));
  req.msg.set_can_update(canUpdate);
  auto res = serviceClient(c, std::move(hc))->RegisterClient(ctx, req);
  if (!res) return base::fail(std::move(res.error()));
  return {};
}

}  // namespace tarvo::client
