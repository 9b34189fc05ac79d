// The client's request path: one GET to the app's connection, its answer bounded,
// cached when it cannot change, decoded, and every failure worded for a person.

#include "internal/onshape/onshape.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/base/crypto.h"
#include "internal/base/text.h"
#include "internal/onshape/internal.h"

namespace tarvo::onshape {

using base::Result;
using nlohmann::json;

// The cases are tried in order. A 401 can come from Onshape or from ask, which turns a 403 into
// 401 when the app is signed out. login is filled only when /status named an account, so a 403
// without it falls through to the plain last sentence, with its number and path.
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

// Compares volume and area only, each within 1e-7 of the larger value: 1000 and 1000.00005 are the
// same, 1000 and 1000.001 are not, and two zeros are. withVariants uses it to decide whether a
// configuration changes a part.
bool same(const Mass& a, const Mass& b) {
  auto near = [](double x, double y) { return std::abs(x - y) <= 1e-7 * std::max(std::abs(x), std::abs(y)); };
  return near(a.volume, b.volume) && near(a.area, b.area);
}

// Without a "?" find gives npos, and substr then keeps the whole path.
std::string_view pathOnly(std::string_view path) { return path.substr(0, path.find('?')); }

std::string sizeNote(size_t n, std::string_view type) {
  return fmt::format("{} bytes, {}", n, type.empty() ? std::string_view("no type given") : type);
}

// ---- reading JSON ----

namespace {

// The default stands for the integer, unsigned and float types. Null would land there too, but
// Val::kind sorts it out before it calls this.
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
  // Returning false stops the parse and makes sax_parse answer false, so what and byte keep the
  // first error. The other callbacks return true only to let the parse run on.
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

// Null and absent values are refused without a note, so optional members may be missing. Only the
// first mismatch is kept, and decode looks at it after the reader has finished; that is why
// readers go on with zero values and need no check at each step.
bool Val::kind(bool ok, std::string_view want) const {
  if (ok) return true;
  if (!isNull() && wrong_ && !*wrong_) *wrong_ = WrongKind{std::string(goKind(*j_)), std::string(want), at_};
  return false;
}

Val Val::operator[](std::string_view name) const {
  std::string at = at_.empty() ? std::string(name) : at_ + "." + std::string(name);
  // The missing child keeps its dotted path and the shared slot for the wrong kind, so a chain
  // such as d["owner"]["name"].str() runs through to an empty string when "owner" is absent.
  if (isNull() || !kind(j_->is_object(), "object")) return Val(nullptr, wrong_, std::move(at));
  auto it = j_->find(name);
  if (it != j_->end()) return Val(&*it, wrong_, std::move(at));
  // Reached only when no member has the exact name. If several differ from it by case alone, the
  // first in the object's order is taken.
  for (auto i = j_->begin(); i != j_->end(); ++i) {
    if (http::equalFold(i.key(), name)) return Val(&*i, wrong_, std::move(at));
  }
  return Val(nullptr, wrong_, std::move(at));
}

std::vector<Val> Val::list() const {
  std::vector<Val> out;
  if (isNull() || !kind(j_->is_array(), "list")) return out;
  out.reserve(j_->size());
  // Elements carry the path of the list without an index, so a wrong name in the third of "items"
  // is reported at items.name.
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
  // Each number form is read in its own type. A fraction is cut toward zero, so 2.9 reads as 2;
  // whole numbers do not pass through a double, which would lose digits above 2^53.
  if (j_->is_number_float()) return static_cast<int64_t>(j_->get<double>());
  if (j_->is_number_unsigned()) return static_cast<int64_t>(j_->get<uint64_t>());
  return j_->get<int64_t>();
}

bool Val::boolean() const {
  if (isNull() || !kind(j_->is_boolean(), "boolean")) return false;
  return j_->get<bool>();
}

base::Error cannotRead(std::string_view path, std::string_view explanation) {
  // pathOnly keeps the query, such as a search text, out of the sentence.
  return base::Error(kOnshapeHop.says("answered something tarvo cannot read for {}: {}", pathOnly(path), explanation));
}

base::Error wrongShape(std::string_view path, const Answer& a, const WrongKind& w) {
  return cannotRead(path, fmt::format("it is JSON of a shape tarvo does not expect ({}: a {} where a {} belongs, at {})",
                                      sizeNote(a.body.size(), a.type), w.got, w.want, w.at));
}

base::Status precheck(std::string_view path, const Answer& a) {
  std::string note = sizeNote(a.body.size(), a.type);
  // The type is tested before the text, so a web page is reported as not JSON rather than as a
  // syntax error. "json" may stand anywhere in the type, which lets
  // "application/json;charset=UTF-8" through.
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
  // Returns the worded refusal from here, so json::parse only sees text that passed the type test
  // and checkJson.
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
  // Only lower-case hex digits pass. Callers put a checked id into a request path without escaping
  // it, which works because 24 such digits cannot hold a "/", "?" or "%".
  bool ok = id.size() == 24 && std::all_of(id.begin(), id.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            });
  if (!ok) return base::failf("not an Onshape id: {}", base::quote(id));
  return base::ok();
}

Result<std::string> wv(const v1::OnshapeBranch* branch) {
  // A null branch becomes an empty id, which check refuses, so the function has returned before
  // branch->kind() is read. Keep the check ahead of the two kind tests.
  std::string id = branch ? branch->id() : "";
  TARVO_TRY(check(id));
  if (branch->kind() == v1::BRANCH_KIND_WORKSPACE) return "w/" + id;
  if (branch->kind() == v1::BRANCH_KIND_VERSION) return "v/" + id;
  return base::fail("a branch is a workspace or a version");
}

namespace {

// The length is tested before any character is read. Signs and spaces are refused, and out is
// meaningful only when the answer is true, since a failure part way leaves the digits read so far
// in it.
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
  // The year is taken to start in March, so the leap day comes last and one formula gives the day
  // of the year. 1970-01-01 becomes January of year 1969: era 4, yoe 369, doy 306, doe 135080, and
  // 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Integer division cuts toward zero; taking 399 off a negative year makes it round down, so yoe
  // stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// Gives milliseconds since 1970 in UTC, and 0 for a text it cannot read, which is also the value
// of 1970-01-01T00:00:00Z. For example "1970-01-02T01:00:00.25+01:00" is 90000 seconds less an
// offset of 3600, plus 250 ms, so 86400250.
int64_t millis(std::string_view t) {
  int Y, M, D, h, m, s;
  // The shortest accepted form, with "Z" and no fraction, has 20 characters. The size is tested
  // before t[4] is read, so the fixed positions below exist.
  if (!digits(t, 0, 4, Y) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, M) || t[7] != '-' ||
      !digits(t, 8, 2, D) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, h) || t[13] != ':' ||
      !digits(t, 14, 2, m) || t[16] != ':' || !digits(t, 17, 2, s)) {
    return 0;
  }
  // Second 60 is let through for leap seconds and counts as second 0 of the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 60) return 0;
  size_t i = 19;
  int64_t ms = 0;
  if (i < t.size() && t[i] == '.') {
    size_t start = ++i;
    int scale = 100;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // scale runs 100, 10, 1 and then 0, so three digits count and later ones are read but
      // dropped, not rounded: ".5" gives 500 and ".9999" gives 999.
      if (scale > 0) ms += (t[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return 0;
  }
  int64_t offset = 0;
  // "Z" needs no offset, hence the empty branch. In both forms the zone must end the text, and i +
  // 6 == t.size() is tested before t[i + 3] is read.
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z') && i + 1 == t.size()) {
  } else if (i + 6 == t.size() && (t[i] == '+' || t[i] == '-') && t[i + 3] == ':') {
    int oh, om;
    if (!digits(t, i + 1, 2, oh) || !digits(t, i + 4, 2, om) || oh > 23 || om > 59) return 0;
    offset = (oh * 60 + om) * 60 * (t[i] == '-' ? -1 : 1);
  } else {
    return 0;
  }
  // The offset is taken away to reach UTC: 03:00+02:00 is 01:00 UTC.
  int64_t secs = daysFromCivil(Y, M, D) * 86400 + h * 3600 + m * 60 + s - offset;
  return secs * 1000 + ms;
}

// ---- requests ----

namespace {

std::shared_ptr<http::Sender> defaultSender() {
  // Built once, on first use, and then shared by the clients that have no sender of their own. The
  // language guards the first call of a static local against several threads.
  static const auto client = [] {
    http::ClientOptions o;
    o.timeout = std::chrono::seconds(120);
    // With redirects off a 3xx answer comes back as it is, and ask turns it into an error like
    // other statuses that are not 200.
    o.followRedirects = false;
    return std::make_shared<http::Client>(o);
  }();
  return client;
}

// The reason of a failed request without the client's "GET \"address\": " in front.
std::string reasonOf(const base::Error& err, std::string_view address) {
  std::string_view t = err.text();
  // The sentences in ask already name the path or the connection, so the address would only be
  // repeated. A text that does not start with exactly this prefix is kept whole.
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
  // One byte over the limit is read on purpose: a body of exactly kMaxAnswer bytes passes, while
  // one that reaches cap is known to be too long without reading the rest.
  constexpr size_t cap = static_cast<size_t>(kMaxAnswer) + 1;
  // The stated length only sizes the buffer, and is held to cap so that a huge value does not
  // reserve that much memory. The loop below counts what really arrives.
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
  // A 403 can mean that the account has no access or that the app is signed out, and login tells
  // which. "/status" is left out because login comes through ask with that very path, and a 403
  // there would make the two call each other without end. When login fails, the plain 403 is
  // reported.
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
  // key stays empty when there is no cache or the answer may change, and that alone decides below
  // whether the answer is stored. accept is part of the key, so answers to one path asked for as
  // JSON and as a picture are kept apart.
  if (keep && lasting(path)) {
    key = fmt::format("{} {}", accept, path);
    if (auto hit = keep->get(key)) return *hit;
  }
  auto a = TARVO_TRY(ask(ctx, path, accept));
  // Reached only with a 200 answer: ask turns other statuses into errors, and TARVO_TRY returns
  // those first, so no failure is stored.
  if (!key.empty()) keep->put(key, a);
  return a;
}

// ---- the app's status ----

namespace {

Login readLogin(Val v) { return Login{v["signedIn"].boolean(), v["name"].str()}; }

}  // namespace

Result<Login> Client::login(const base::Context& ctx) const {
  // lasting does not match this path, so the status is asked for anew on each call even when the
  // client has a cache.
  auto a = TARVO_TRY(fetch(ctx, "/status", "application/json"));
  return decode<Login>("/status", a, readLogin);
}

v1::OnshapeStatusResponse Client::status(const base::Context& ctx) const {
  v1::OnshapeStatusResponse out;
  // A failure becomes a detail in the response instead of an error. connected therefore tells
  // whether the app's status could be read, and signed_in whether the app has an Onshape session.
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

// ---- documents, folders, elements, parts and pictures ----

namespace {

v1::OnshapeDocument proto(Val d) {
  v1::OnshapeDocument out;
  out.set_id(d["id"].str());
  out.set_name(d["name"].str());
  out.set_modified_at(millis(d["modifiedAt"].str()));
  out.set_owner(d["owner"]["name"].str());
  out.set_default_workspace_id(d["defaultWorkspace"]["id"].str());
  out.set_thumbnail(best(d["thumbnail"]["sizes"]));
  return out;
}

// One path segment, escaped.
std::string pathEscape(std::string_view s) {
  // A "/" in the text would add a path segment and a "?" would start the query, so "a/b" becomes
  // "a%2Fb". Bytes go through unsigned char because isalnum is undefined for negative values.
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || std::string_view("-_.~$&+,:;=@").find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The path and query of an absolute address (or of a bare path), or nullopt.
struct Address {
  std::string scheme, host, path, query;
};
std::optional<Address> parseAddress(std::string_view text) {
  Address a;
  // The fragment goes first, then the query, and only then is the scheme looked for, so a "://"
  // inside a query is not taken for the address's own. A bare path leaves scheme and host empty:
  // folder accepts that for its next page, thumbnail refuses it.
  text = text.substr(0, text.find('#'));
  if (auto q = text.find('?'); q != std::string_view::npos) {
    a.query = std::string(text.substr(q + 1));
    text = text.substr(0, q);
  }
  if (!text.starts_with("/")) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    a.scheme = base::toLower(text.substr(0, sep));
    text.remove_prefix(sep + 3);
    auto slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    // The port is cut off so that the host can be compared by name alone.
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
    a.host = base::toLower(authority);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;
  }
  a.path = std::string(text);
  return a;
}

// Whether a path names "." or ".." in any segment, escaped or not.
bool climbs(std::string_view path) {
  // Decoding comes before splitting, so "%2e%2e" is seen as "..". A path that cannot be decoded
  // counts as climbing. Only whole segments match: "a..b" passes.
  auto plain = base::percentDecode(path);
  if (!plain) return true;
  std::string_view p = *plain;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    std::string_view seg = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg == "." || seg == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

// Takes the picture whose width is nearest 300; on a tie the first stays. Of "70x40", "300x170"
// and "600x340" the gaps are 230, 0 and 300, so the second wins. A size without a readable width
// counts as 0, with a gap of 300, so its picture can still be chosen when nothing is nearer. An
// empty list gives an empty string.
std::string best(Val sizes) {
  std::string href;
  int bestGap = -1;
  for (Val s : sizes.list()) {
    std::string size = s["size"].str();
    int width = 0;
    auto x = size.find('x');
    if (x != std::string::npos) {
      auto w = base::parseInt(std::string_view(size).substr(0, x));
      if (w && *w >= 0 && *w < 1000000) width = static_cast<int>(*w);
    }
    int gap = std::abs(width - 300);
    if (bestGap < 0 || gap < bestGap) {
      bestGap = gap;
      href = s["href"].str();
    }
  }
  return href;
}

std::string shadedView(std::string_view base, std::string_view partId, std::string_view configuration) {
  // thumbnail knows such an address by its path ending in "/shadedviews", and withVariants looks
  // for the same word with the "?" before it adds a configuration. Change all three together.
  std::string out = fmt::format("{}/api/v9/parts{}/partid/{}/shadedviews?viewMatrix=isometric&outputWidth=300&"
                                "outputHeight=170&pixelSize=0&edges=show",
                                kOrigin, base, pathEscape(partId));
  if (!configuration.empty()) out += "&configuration=" + http::queryEscape(configuration);
  return out;
}

Result<std::vector<v1::OnshapeDocument>> Client::documents(const base::Context& ctx, std::string_view search) const {
  std::string q(base::trim(search));
  std::string path = "/api/v9/documents?filter=0&limit=20&offset=0";
  if (!q.empty()) path += "&q=" + http::queryEscape(q);
  path += "&sortColumn=modifiedAt&sortOrder=desc";
  auto docs = TARVO_TRY(getAs<std::vector<v1::OnshapeDocument>>(*this, ctx, path, [](Val v) {
    std::vector<v1::OnshapeDocument> out;
    for (Val d : v["items"].list()) out.push_back(proto(d));
    return out;
  }));
  // Holds the result to 20 even if the answer lists more than the limit in the query.
  if (docs.size() > 20) docs.resize(20);
  return docs;
}

Result<Client::FolderView> Client::folder(const base::Context& ctx, std::string_view folderId) const {
  std::string path = "/api/v9/globaltreenodes/magic/1?limit=50";
  if (!folderId.empty()) {
    TARVO_TRY(check(folderId));
    path = fmt::format("/api/v9/globaltreenodes/folder/{}?limit=50", folderId);
  }
  FolderView view;
  // path is emptied after each page and set again only from a usable next address, so the loop
  // ends at the last page or after 20. An error on one page ends the whole call; no partial view
  // is returned.
  for (int page = 0; page < 20 && !path.empty(); ++page) {
    struct Page {
      std::vector<v1::OnshapeFolder> folders;
      std::vector<v1::OnshapeDocument> documents;
      std::string next;
    };
    auto got = TARVO_TRY(getAs<Page>(*this, ctx, path, [](Val v) {
      Page p;
      for (Val item : v["items"].list()) {
        std::string type = item["jsonType"].str();
        if (type == "folder") {
          auto& f = p.folders.emplace_back();
          f.set_id(item["id"].str());
          f.set_name(item["name"].str());
          f.set_modified_at(millis(item["modifiedAt"].str()));
        } else if (type == "document-summary") {
          p.documents.push_back(proto(item));
        }
      }
      p.next = v["next"].str();
      return p;
    }));
    std::move(got.folders.begin(), got.folders.end(), std::back_inserter(view.folders));
    std::move(got.documents.begin(), got.documents.end(), std::back_inserter(view.documents));
    path.clear();
    // The next page's path only: its host is never used, since every request goes to the app.
    if (auto next = parseAddress(got.next); next && next->path.size() > 4 && next->path.starts_with("/api/")) {
      path = next->path + (next->query.empty() ? "" : "?" + next->query);
    }
  }
  std::string id(folderId);
  // The climb ends at the top, after 12 folders, or at a parent whose id is not an
  // Onshape id, which no folder read can follow: the path read so far stands.
  for (int read = 0; !id.empty() && read < 12 && check(id); ++read) {
    struct Up {
      v1::OnshapeFolder folder;
      std::string parent;
    };
    auto up = TARVO_TRY(getAs<Up>(*this, ctx, "/api/v9/folders/" + id, [](Val v) {
      Up u;
      u.folder.set_id(v["id"].str());
      u.folder.set_name(v["name"].str());
      u.parent = v["parentId"].str();
      return u;
    }));
    // Folders are met from the opened one upward, so putting each in front leaves the top folder
    // first and the opened one last.
    view.path.insert(view.path.begin(), up.folder);
    id = up.parent;
  }
  return view;
}

Result<v1::OnshapeDocument> Client::document(const base::Context& ctx, std::string_view documentId) const {
  TARVO_TRY(check(documentId));
  return getAs<v1::OnshapeDocument>(*this, ctx, fmt::format("/api/v9/documents/{}", documentId), proto);
}

Result<std::vector<v1::OnshapeBranch>> Client::branches(const base::Context& ctx, std::string_view documentId) const {
  TARVO_TRY(check(documentId));
  auto read = [](v1::BranchKind kind) {
    return [kind](Val v) {
      std::vector<std::pair<std::string, v1::OnshapeBranch>> out;
      for (Val e : v.list()) {
        v1::OnshapeBranch b;
        b.set_kind(kind);
        b.set_id(e["id"].str());
        b.set_name(e["name"].str());
        b.set_description(e["description"].str());
        // The text of the time is kept beside the branch as the sort key for versions. Text order
        // is time order as long as the times share one format and zone.
        std::string created = e["createdAt"].str();
        b.set_created_at(millis(created));
        out.emplace_back(created, std::move(b));
      }
      return out;
    };
  };
  using Listed = std::vector<std::pair<std::string, v1::OnshapeBranch>>;
  auto ws = TARVO_TRY(getAs<Listed>(*this, ctx, fmt::format("/api/v9/documents/d/{}/workspaces", documentId),
                                    read(v1::BRANCH_KIND_WORKSPACE)));
  auto vs = TARVO_TRY(getAs<Listed>(*this, ctx, fmt::format("/api/v9/documents/d/{}/versions", documentId),
                                    read(v1::BRANCH_KIND_VERSION)));
  // Versions are dropped by this exact name. The rest go newest first, equal times keeping the
  // answer's order, and follow the workspaces, which stay as Onshape listed them.
  std::erase_if(vs, [](const auto& v) { return v.second.name() == "Start"; });
  std::stable_sort(vs.begin(), vs.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<v1::OnshapeBranch> out;
  for (auto& w : ws) out.push_back(std::move(w.second));
  for (auto& v : vs) out.push_back(std::move(v.second));
  return out;
}

Result<std::vector<v1::OnshapeElement>> Client::elements(const base::Context& ctx, std::string_view documentId,
                                                         const v1::OnshapeBranch& branch) const {
  TARVO_TRY(check(documentId));
  std::string state = TARVO_TRY(wv(&branch));
  std::string doc(documentId);
  return getAs<std::vector<v1::OnshapeElement>>(
      *this, ctx, fmt::format("/api/v9/documents/d/{}/{}/elements", documentId, state), [&](Val v) {
        std::vector<v1::OnshapeElement> out;
        for (Val e : v.list()) {
          std::string type = e["elementType"].str();
          v1::ElementType t = type == "PARTSTUDIO" ? v1::ELEMENT_TYPE_PART_STUDIO
                              : type == "ASSEMBLY" ? v1::ELEMENT_TYPE_ASSEMBLY
                                                   : v1::ELEMENT_TYPE_UNSPECIFIED;
          // Elements of other types are left out rather than listed as unspecified.
          if (t == v1::ELEMENT_TYPE_UNSPECIFIED) continue;
          auto& el = out.emplace_back();
          el.set_id(e["id"].str());
          el.set_name(e["name"].str());
          el.set_type(t);
          el.set_thumbnail(fmt::format("{}/api/thumbnails/d/{}/{}/e/{}/s/300x170", kOrigin, doc, state, el.id()));
        }
        return out;
      });
}

Result<std::string> Client::microversion(const base::Context& ctx, std::string_view documentId,
                                         const v1::OnshapeBranch& branch) const {
  TARVO_TRY(check(documentId));
  std::string state = TARVO_TRY(wv(&branch));
  // wv has already checked the branch id, so it can go into the versions path as it is. lasting
  // refuses the currentmicroversion path, so a workspace's state is asked for anew each time.
  std::string path = branch.kind() == v1::BRANCH_KIND_WORKSPACE
                         ? fmt::format("/api/v9/documents/d/{}/{}/currentmicroversion", documentId, state)
                         : fmt::format("/api/v9/documents/d/{}/versions/{}", documentId, branch.id());
  return getAs<std::string>(*this, ctx, path, [](Val v) { return v["microversion"].str(); });
}

Result<std::string> Client::thumbnail(const base::Context& ctx, std::string_view address) const {
  auto refuse = [&] { return base::failf("not an Onshape picture: {}", base::quote(address)); };
  auto a = parseAddress(address);
  // The host must be kDomain itself or end in a dot followed by it, so a longer name that merely
  // ends in the same letters is refused. climbs is tested along with the "/api/" prefix, since a
  // ".." after that prefix could lead out of it.
  if (!a || a->scheme != "https" || !(a->host == kDomain || a->host.ends_with("." + std::string(kDomain))) ||
      !a->path.starts_with("/api/") || climbs(a->path)) {
    return refuse();
  }
  std::string path = a->path + (a->query.empty() ? "" : "?" + a->query);
  // A shaded view is answered as JSON with pictures in base64, of which the first is returned
  // decoded. Other addresses are fetched as images and their bytes passed on unchanged.
  if (a->path.ends_with("/shadedviews")) {
    auto images = TARVO_TRY(getAs<std::vector<std::string>>(*this, ctx, path, [](Val v) {
      std::vector<std::string> out;
      for (Val i : v["images"].list()) out.push_back(i.str());
      return out;
    }));
    if (images.empty()) return base::fail("Onshape drew no view of the part");
    auto bytes = base::base64Decode(images[0]);
    if (!bytes) return base::fail(cannotRead(path, fmt::format("its picture is not base64 ({})", bytes.error().text())));
    return *bytes;
  }
  auto got = TARVO_TRY(fetch(ctx, path, "image/*"));
  return std::move(got.body);
}

std::optional<Link> parseLink(std::string_view text) {
  std::string_view t = base::trim(text);
  // A bare id is accepted as a link to the document alone, with no branch and no element.
  if (check(t)) return Link{std::string(t), std::nullopt, ""};
  static const RE2 link("/documents/([0-9a-f]{24})(?:/([wvm])/([0-9a-f]{24}))?(?:/e/([0-9a-f]{24}))?");
  std::string doc, kind, id, element;
  if (!RE2::PartialMatch(t, link, &doc, &kind, &id, &element)) return std::nullopt;
  Link l{doc, std::nullopt, element};
  // Groups that did not match leave empty strings. An "m" address is matched so that the element
  // after it is still found, but it gives no branch, since wv takes only a workspace or a version.
  if (kind == "w" || kind == "v") {
    v1::OnshapeBranch b;
    b.set_kind(kind == "w" ? v1::BRANCH_KIND_WORKSPACE : v1::BRANCH_KIND_VERSION);
    b.set_id(id);
    l.branch = b;
  }
  return l;
}

std::vector<Variant> readVariants(Val answer) {
  struct Param {
    std::string id, name, def;
    std::vector<std::pair<std::string, std::string>> options;
    bool list = false;
  };
  std::vector<Param> params;
  for (Val p : answer["configurationParameters"].list()) {
    std::string type = p["btType"].str();
    Param in{p["parameterId"].str(), p["parameterName"].str(), "", {}, false};
    // Read raw because the default is a string for a list and a bool for a checkbox. Asking for
    // the wrong one through Val would note a wrong kind and make decode refuse the whole answer.
    // The pointer is null when the member is absent.
    const nlohmann::json* def = p["defaultValue"].raw();
    if (type.starts_with("BTMConfigurationParameterEnum")) {
      in.list = true;
      in.def = def && def->is_string() ? def->get<std::string>() : "";
      for (Val o : p["options"].list()) in.options.emplace_back(o["option"].str(), o["optionName"].str());
      // A list that names no default is taken to stand at its first option.
      if (in.def.empty() && !in.options.empty()) in.def = in.options[0].first;
    } else if (type.starts_with("BTMConfigurationParameterBoolean")) {
      in.def = def && def->is_boolean() && def->get<bool>() ? "true" : "false";
      in.options = {{"true", "yes"}, {"false", "no"}};
    } else {
      continue;
    }
    params.push_back(std::move(in));
  }
  // A single list needs no parameter name in its labels: "Small" instead of "Size: Small". Only
  // the parameters kept above count, so skipped types do not lengthen the labels.
  bool alone = params.size() == 1 && params[0].list;
  std::vector<Variant> out;
  for (const auto& p : params) {
    auto label = [&](const std::string& optionName) { return alone ? optionName : p.name + ": " + optionName; };
    std::string defLabel;
    for (const auto& [value, name] : p.options) {
      if (value == p.def) {
        defLabel = label(name);
        break;
      }
    }
    for (const auto& [value, name] : p.options) {
      // withVariants calls massTable once for each variant, so this limit bounds that work. The
      // default option is not a variant and does not count toward the 12.
      if (out.size() >= 12) return out;
      if (value == p.def) continue;
      // Each variant names one parameter, as in "Size=Big"; two parameters changed together are
      // not listed.
      out.push_back(Variant{p.id, p.id + "=" + value, label(name), defLabel});
    }
  }
  return out;
}

namespace {

std::vector<v1::OnshapePart> withVariants(const Client& c, const base::Context& ctx, const std::string& base,
                                          std::vector<v1::OnshapePart> parts,
                                          const std::map<std::string, Mass>& defaults) {
  // The early returns hand back the parts as they came: no default masses, no readable
  // configuration, or no variant that changes a part. A failed extra read thus costs the variants
  // but not the part list.
  if (defaults.empty()) return parts;
  std::vector<Variant> variants;
  if (auto a = c.fetch(ctx, "/api/v9/elements" + base + "/configuration", "application/json")) {
    auto got = decode<std::vector<Variant>>("/api/v9/elements" + base + "/configuration", *a, readVariants);
    if (got) variants = std::move(*got);
  }
  if (variants.empty()) return parts;
  std::map<std::string, std::vector<const Variant*>> of;  // part id to its variants in order
  // of holds pointers into variants, so the vector must not change from here on.
  for (const auto& v : variants) {
    auto masses = c.massTable(ctx, base, v.configuration);
    for (const auto& p : parts) {
      auto d = defaults.find(p.part_id());
      auto m = masses.find(p.part_id());
      // A part must have a mass in both tables to be compared; one that is missing from either
      // gets no variant here.
      if (d != defaults.end() && m != masses.end() && !same(d->second, m->second)) of[p.part_id()].push_back(&v);
    }
  }
  if (of.empty()) return parts;
  std::vector<v1::OnshapePart> out;
  for (auto& p : parts) {
    auto it = of.find(p.part_id());
    if (it == of.end()) {
      out.push_back(std::move(p));
      continue;
    }
    std::vector<std::string> seen, labels;
    for (const Variant* v : it->second) {
      // Several variants of one parameter add its default label once. If "M5" and "M6" of a list
      // with default "M4" both change a part, the part itself is labelled "M4" and is followed by
      // copies labelled "M5" and "M6".
      if (std::find(seen.begin(), seen.end(), v->param) != seen.end()) continue;
      seen.push_back(v->param);
      if (!v->defaultLabel.empty()) labels.push_back(v->defaultLabel);
    }
    p.set_variant(fmt::format("{}", fmt::join(labels, ", ")));
    out.push_back(p);
    for (const Variant* v : it->second) {
      v1::OnshapePart copy = p;
      copy.set_configuration(v->configuration);
      copy.set_variant(v->label);
      // Only a shaded view address takes a configuration; a copy with another kind of picture
      // keeps the one of the default part.
      if (copy.thumbnail().find("/shadedviews?") != std::string::npos) {
        copy.set_thumbnail(copy.thumbnail() + "&configuration=" + http::queryEscape(v->configuration));
      }
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace

Result<std::vector<v1::OnshapePart>> Client::parts(const base::Context& ctx, std::string_view documentId,
                                                   const v1::OnshapeBranch& branch, std::string_view elementId,
                                                   v1::ElementType type, bool copies) const {
  TARVO_TRY(check(documentId));
  TARVO_TRY(check(elementId));
  std::string state = TARVO_TRY(wv(&branch));
  bool studio = type == v1::ELEMENT_TYPE_PART_STUDIO;
  std::string mv;
  // assemblyAt needs the microversion in any case. A part studio in a workspace needs it only when
  // there is a cache; without one it is read at "w/..." and the extra request is saved. A
  // version's own path is already lasting.
  if ((keep && branch.kind() == v1::BRANCH_KIND_WORKSPACE) || !studio) {
    mv = TARVO_TRY(microversion(ctx, documentId, branch));
    // A workspace is read at its microversion, so that the answers can be kept.
    if (branch.kind() == v1::BRANCH_KIND_WORKSPACE) state = "m/" + mv;
  }
  auto doc = TARVO_TRY(document(ctx, documentId));
  std::string base = fmt::format("/d/{}/{}/e/{}", documentId, state, elementId);
  if (!studio) {
    auto flat = TARVO_TRY(assemblyAt(ctx, documentId, mv, elementId, ""));
    return std::move(flat.parts);
  }
  std::map<std::string, Mass> masses;
  // The masses are fetched while the part list is read. Only the thread writes masses until the
  // join below. The map is declared before the jthread, so on any way out the thread is joined
  // before the map is destroyed.
  std::optional<std::jthread> measuring;
  if (copies) measuring.emplace([&] { masses = massTable(ctx, base, ""); });

  std::string path = "/api/v9/parts" + base;
  auto listed = getAs<std::vector<v1::OnshapePart>>(*this, ctx, path, [&](Val v) {
    std::vector<v1::OnshapePart> out;
    for (Val p : v.list()) {
      if (p["bodyType"].str() != "solid") continue;
      auto& part = out.emplace_back();
      part.set_document_id(std::string(documentId));
      part.set_document_name(doc.name());
      part.set_element_id(std::string(elementId));
      part.set_part_id(p["partId"].str());
      part.set_name(p["name"].str());
      part.set_count(1);
      std::string thumb = best(p["thumbnailInfo"]["sizes"]);
      part.set_thumbnail(thumb.empty() ? shadedView(base, part.part_id(), "") : thumb);
    }
    return out;
  });
  // Joined before the listing is checked, so masses is complete before markCopies and withVariants
  // read it.
  if (measuring) measuring->join();
  if (!listed) return base::fail(listed.error());
  if (!copies) return listed;
  // Goes before withVariants, which copies each part whole, along with whatever is set on it by
  // then.
  markCopies(ctx, base, *listed, masses);
  return withVariants(*this, ctx, base, std::move(*listed), masses);
}

// ---- what an agent shares ----

Shared share(const std::string& keepDir, int64_t keepMax) {
  Shared s;
  // An empty directory leaves keep null, and fetch then sends a request each time.
  if (!keepDir.empty()) s.keep = std::make_shared<Keep>(keepDir, keepMax);
  return s;
}

Client makeClient(std::string url, std::string secret, const Shared& shared, std::shared_ptr<const base::Logger> log,
                  bool background) {
  Client c;
  c.url = std::move(url);
  c.secret = std::move(secret);
  c.log = std::move(log);
  // Clients made from one Shared point to the same mass cache and the same answer cache. http is
  // not set here, so ask falls back to defaultSender when it is null.
  c.masses = shared.masses;
  c.keep = shared.keep;
  c.background = background;
  return c;
}

}  // namespace tarvo::onshape
