// The client's request path: one GET to the app's connection, its answer bounded,
// cached when it cannot change, decoded, and every failure worded for a person.

#include "internal/onshape/onshape.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/onshape/internal.h"

namespace tarvo::onshape {

using base::Result;
using nlohmann::json;

std::string Error::text() const {
  if (status == 401) return "Onshape is not signed in: sign in again in tarvo's Settings";
  if (status == 403 && !login.empty()) {
    return fmt::format(
        "Onshape refused {} to {}, the account tarvo's app is signed in as. Either that account cannot open it (share "
        "it with that account, or sign in to the account that can in tarvo's Settings), or tarvo's session has ended "
        "(sign in again in Settings). A session in another Onshape window, or in another tool, is not tarvo's.",
        path, login);
  }
  return fmt::format("Onshape answered {} for {}", status, path);
}

bool same(const Mass& a, const Mass& b) {
  auto near = [](double x, double y) { return std::abs(x - y) <= 1e-7 * std::max(std::abs(x), std::abs(y)); };
  return near(a.volume, b.volume) && near(a.area, b.area);
}

std::string_view pathOnly(std::string_view path) { return path.substr(0, path.find('?')); }

std::string sizeNote(size_t n, std::string_view type) {
  return fmt::format("{} bytes, {}", n, type.empty() ? std::string_view("no type given") : type);
}

// ---- reading JSON ----

namespace {

std::string_view goKind(const json& j) {
  switch (j.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "number";
  }
}

// Records only the first syntax error of a stream parse.
struct SyntaxOnly : nlohmann::json_sax<json> {
  std::string what;
  size_t byte = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    what = ex.what();
    byte = pos;
    return false;
  }
};

}  // namespace

std::string syntaxExplanation(std::string_view what, size_t byte, size_t size, const std::string& note) {
  // The parser counts the byte it failed on from 1: past the last one, the text ended early.
  if (what.find("unexpected end of input") != std::string_view::npos || byte > size) {
    return fmt::format("it was cut short ({})", note);
  }
  return fmt::format("it stops being JSON at byte {} ({})", byte, note);
}

bool Val::kind(bool ok, std::string_view want) const {
  if (ok) return true;
  if (!isNull() && wrong_ && !*wrong_) *wrong_ = WrongKind{std::string(goKind(*j_)), std::string(want), at_};
  return false;
}

Val Val::operator[](std::string_view name) const {
  std::string at = at_.empty() ? std::string(name) : at_ + "." + std::string(name);
  if (isNull() || !kind(j_->is_object(), "object")) return Val(nullptr, wrong_, std::move(at));
  auto it = j_->find(name);
  if (it != j_->end()) return Val(&*it, wrong_, std::move(at));
  for (auto i = j_->begin(); i != j_->end(); ++i) {
    if (http::equalFold(i.key(), name)) return Val(&*i, wrong_, std::move(at));
  }
  return Val(nullptr, wrong_, std::move(at));
}

std::vector<Val> Val::list() const {
  std::vector<Val> out;
  if (isNull() || !kind(j_->is_array(), "list")) return out;
  out.reserve(j_->size());
  for (const auto& e : *j_) out.emplace_back(&e, wrong_, at_);
  return out;
}

std::vector<std::pair<std::string, Val>> Val::members() const {
  std::vector<std::pair<std::string, Val>> out;
  if (isNull() || !kind(j_->is_object(), "object")) return out;
  for (auto i = j_->begin(); i != j_->end(); ++i) out.emplace_back(i.key(), Val(&*i, wrong_, at_ + "." + i.key()));
  return out;
}

std::string Val::str() const {
  if (isNull() || !kind(j_->is_string(), "string")) return {};
  return j_->get<std::string>();
}

double Val::num() const {
  if (isNull() || !kind(j_->is_number(), "number")) return 0;
  return j_->get<double>();
}

int64_t Val::integer() const {
  if (isNull() || !kind(j_->is_number(), "number")) return 0;
  if (j_->is_number_float()) return static_cast<int64_t>(j_->get<double>());
  if (j_->is_number_unsigned()) return static_cast<int64_t>(j_->get<uint64_t>());
  return j_->get<int64_t>();
}

bool Val::boolean() const {
  if (isNull() || !kind(j_->is_boolean(), "boolean")) return false;
  return j_->get<bool>();
}

base::Error cannotRead(std::string_view path, std::string_view explanation) {
  return base::Error(kOnshapeHop.says("answered something tarvo cannot read for {}: {}", pathOnly(path), explanation));
}

base::Error wrongShape(std::string_view path, const Answer& a, const WrongKind& w) {
  return cannotRead(path, fmt::format("it is JSON of a shape tarvo does not expect ({}: a {} where a {} belongs, at {})",
                                      sizeNote(a.body.size(), a.type), w.got, w.want, w.at));
}

base::Status precheck(std::string_view path, const Answer& a) {
  std::string note = sizeNote(a.body.size(), a.type);
  if (a.type.find("json") == std::string::npos) return base::fail(cannotRead(path, fmt::format("it was not JSON ({})", note)));
  auto deep = base::checkJson(a.body);
  if (!deep) {
    // A syntax error still says where the text broke; a well-formed text too deep to read is refused.
    SyntaxOnly sax;
    if (!json::sax_parse(a.body, &sax)) return base::fail(cannotRead(path, syntaxExplanation(sax.what, sax.byte, a.body.size(), note)));
    return base::fail(cannotRead(path, fmt::format("it could not be decoded ({})", deep.error().text())));
  }
  return base::ok();
}

Result<json> parseAnswer(std::string_view path, const Answer& a) {
  TARVO_TRY(precheck(path, a));
  std::string note = sizeNote(a.body.size(), a.type);
  try {
    return json::parse(a.body);
  } catch (const json::parse_error& e) {
    return base::fail(cannotRead(path, syntaxExplanation(e.what(), e.byte, a.body.size(), note)));
  } catch (const std::exception& e) {
    return base::fail(cannotRead(path, fmt::format("it could not be decoded ({})", e.what())));
  }
}

// ---- ids, branches, times ----

base::Status check(std::string_view id) {
  bool ok = id.size() == 24 && std::all_of(id.begin(), id.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            });
  if (!ok) return base::failf("not an Onshape id: {}", base::quote(id));
  return base::ok();
}

Result<std::string> wv(const v1::OnshapeBranch* branch) {
  std::string id = branch ? branch->id() : "";
  TARVO_TRY(check(id));
  if (branch->kind() == v1::BRANCH_KIND_WORKSPACE) return "w/" + id;
  if (branch->kind() == v1::BRANCH_KIND_VERSION) return "v/" + id;
  return base::fail("a branch is a workspace or a version");
}

namespace {

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

int64_t millis(std::string_view t) {
  int Y, M, D, h, m, s;
  if (!digits(t, 0, 4, Y) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, M) || t[7] != '-' ||
      !digits(t, 8, 2, D) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, h) || t[13] != ':' ||
      !digits(t, 14, 2, m) || t[16] != ':' || !digits(t, 17, 2, s)) {
    return 0;
  }
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 60) return 0;
  size_t i = 19;
  int64_t ms = 0;
  if (i < t.size() && t[i] == '.') {
    size_t start = ++i;
    int scale = 100;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (scale > 0) ms += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return 0;
  }
  int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z') && i + 1 == t.size()) {
  } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && t[i + 3] == ':') {
    int oh, om;
    if (!digits(t, i + 1, 2, oh) || !digits(t, i + 4, 2, om) || oh > 23 || om > 59) return 0;
    offset = (oh * 60 + om) * 60 * (t[i] == '-' ? -1 : 1);
  } else {
    return 0;
  }
  int64_t secs = daysFromCivil(Y, M, D) * 86400 + h * 3600 + m * 60 + s - offset;
  return secs * 1000 + ms;
}

// ---- requests ----

namespace {

std::shared_ptr<http::Sender> defaultSender() {
  static const auto client = [] {
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(120);
    o.followRedirects = false;
    return std::make_shared<http::Client>(o);
  }();
  return client;
}

// The reason of a failed request without the client's "GET \"address\": " in front.
std::string reasonOf(const base::Error& err, std::string_view address) {
  std::string_view t = err.text();
  std::string prefix = fmt::format("GET \"{}\": ", address);
  if (t.starts_with(prefix)) t.remove_prefix(prefix.size());
  return std::string(t);
}

}  // namespace

Result<Answer> Client::ask(const base::Context& ctx, std::string_view path, std::string_view accept) const {
  std::string_view base = url;
  while (base.ends_with('/')) base.remove_suffix(1);
  http::ClientRequest req;
  req.method = "GET";
  req.url = std::string(base) + std::string(path);
  req.header.set("Accept", accept);
  req.header.set("X-Tarvo-Secret", secret);
  if (background) req.header.set("X-Tarvo-Background", "1");
  auto sender = http ? http : defaultSender();
  auto sent = sender->send(ctx, req);
  if (!sent) {
    return base::fail(base::withCause(
        base::Error(kApp.says("cannot reach the app's connection to Onshape ({})", reasonOf(sent.error(), req.url))),
        sent.error()));
  }
  auto& res = **sent;
  std::string_view type = res.header.get("Content-Type");
  Answer a;
  a.type = std::string(type);
  constexpr size_t cap = static_cast<size_t>(kMaxAnswer) + 1;
  if (auto cl = base::parseUint(res.header.get("Content-Length")); cl) a.body.reserve(std::min<uint64_t>(*cl, cap));
  std::string chunk(1 << 16, '\0');
  while (a.body.size() < cap) {
    auto n = res.read(chunk.data(), std::min(chunk.size(), cap - a.body.size()));
    if (!n) {
      return base::fail(base::withCause(
          base::Error(kOnshapeHop.says("stopped answering {} part way, after {} bytes ({})", pathOnly(path),
                                       a.body.size(), reasonOf(n.error(), req.url))),
          n.error()));
    }
    if (*n == 0) break;
    a.body.append(chunk.data(), *n);
  }
  if (a.body.size() > static_cast<size_t>(kMaxAnswer)) {
    return base::fail(kOnshapeHop.says("answered {} with more than the {} MB tarvo reads of one answer ({})",
                                       pathOnly(path), kMaxAnswer >> 20,
                                       type.empty() ? std::string_view("no type given") : type));
  }
  if (res.status == 200) return a;
  Error e{res.status, std::string(pathOnly(path)), ""};
  if (res.status == 403 && !path.starts_with("/status")) {
    if (auto who = login(ctx)) {
      if (who->signedIn) {
        e.login = who->name;
      } else {
        e.status = 401;
      }
    }
  }
  return base::fail(e.error());
}

Result<Answer> Client::fetch(const base::Context& ctx, std::string_view path, std::string_view accept) const {
  std::string key;
  if (keep && lasting(path)) {
    key = fmt::format("{} {}", accept, path);
    if (auto hit = keep->get(key)) return *hit;
  }
  auto a = TARVO_TRY(ask(ctx, path, accept));
  if (!key.empty()) keep->put(key, a);
  return a;
}

// ---- the app's status ----

namespace {

Login readLogin(Val v) { return Login{v["signedIn"].boolean(), v["name"].str()}; }

}  // namespace

Result<Login> Client::login(const base::Context& ctx) const {
  auto a = TARVO_TRY(fetch(ctx, "/status", "application/json"));
  return decode<Login>("/status", a, readLogin);
}

v1::OnshapeStatusResponse Client::status(const base::Context& ctx) const {
  v1::OnshapeStatusResponse out;
  auto who = login(ctx);
  if (!who) {
    out.set_detail(kApp.says("cannot reach the app's connection to Onshape."));
    return out;
  }
  out.set_connected(true);
  if (who->signedIn) {
    out.set_signed_in(true);
  } else {
    out.set_detail("Sign in to Onshape in tarvo's Settings.");
  }
  return out;
}

Result<Login> Client::loginChange(const base::Context& ctx, bool signedIn) const {
  std::string path = fmt::format("/status?wait={}", signedIn ? "true" : "false");
  auto a = TARVO_TRY(fetch(ctx, path, "application/json"));
  return decode<Login>(path, a, readLogin);
}

// ---- what an agent shares ----

Shared share(const std::string& keepDir, int64_t keepMax) {
  Shared s;
  if (!keepDir.empty()) s.keep = std::make_shared<Keep>(keepDir, keepMax);
  return s;
}

Client makeClient(std::string url, std::string secret, const Shared& shared, std::shared_ptr<const base::Logger> log,
                  bool background) {
  Client c;
  c.url = std::move(url);
  c.secret = std::move(secret);
  c.log = std::move(log);
  c.masses = shared.masses;
  c.keep = shared.keep;
  c.background = background;
  return c;
}

}  // namespace tarvo::onshape
