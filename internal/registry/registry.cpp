#include "internal/registry/registry.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/url.h"
#include "internal/hop/hop.h"
#include "internal/http/http.h"

namespace tarvo::registry {
namespace {

using json = nlohmann::json;

// Reads the answer's values by their JSON types, as a typed decoder would: a
// missing key or null reads as empty, a value of another type fails the answer.
class Decoder {
 public:
  // The first value of the wrong type, or none.
  const std::optional<std::string>& error() const { return err_; }

  std::string text(const json& o, const char* key, const std::string& where) {
    const json* v = at(o, key);
    if (!v) return "";
    if (v->is_string()) return v->get<std::string>();
    wrong(path(where, key), "a string", *v);
    return "";
  }
  bool flag(const json& o, const char* key, const std::string& where) {
    const json* v = at(o, key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    wrong(path(where, key), "true or false", *v);
    return false;
  }
  int32_t integer(const json& o, const char* key, const std::string& where) {
    const json* v = at(o, key);
    if (!v) return 0;
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
        return static_cast<int32_t>(v->get<uint64_t>());
      }
    } else if (v->is_number_integer()) {
      auto n = v->get<int64_t>();
      if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max()) {
        return static_cast<int32_t>(n);
      }
    }
    wrong(path(where, key), "a whole number of 32 bits", *v);
    return 0;
  }
  // An object, or nullptr when missing (which reads as an empty one).
  const json* object(const json& o, const char* key, const std::string& where) {
    const json* v = at(o, key);
    if (!v || v->is_object()) return v;
    wrong(path(where, key), "an object", *v);
    return nullptr;
  }
  const json* list(const json& o, const char* key, const std::string& where) {
    const json* v = at(o, key);
    if (!v || v->is_array()) return v;
    wrong(path(where, key), "a list", *v);
    return nullptr;
  }
  // A list's string item.
  std::string item(const json& v, const std::string& where) {
    if (v.is_string()) return v.get<std::string>();
    if (!v.is_null()) wrong(where, "a string", v);
    return "";
  }
  // A list's object item: false (and nothing to read) for null or another type.
  bool isObject(const json& v, const std::string& where) {
    if (v.is_object()) return true;
    if (!v.is_null()) wrong(where, "an object", v);
    return false;
  }
  static std::string path(const std::string& where, const char* key) {
    return where.empty() ? std::string(key) : where + "." + key;
  }
  void wrong(const std::string& where, std::string_view want, const json& got) {
    if (!err_) err_ = fmt::format("{} is {}, not {}", where, std::string(got.type_name()), want);
  }

 private:
  static const json* at(const json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() || it->is_null() ? nullptr : &*it;
  }
  std::optional<std::string> err_;
};

std::string kindOf(const std::string& kind) {
  return kind == "cut" || kind == "bought" || kind == "printed" ? kind : "";
}

// One answered part as a registration; none when its state is not one of the three.
std::optional<v1::PartRegistration> registration(Decoder& d, const json& p, const std::string& where) {
  std::string state = d.text(p, "state", where);
  v1::PartRegistration g;
  if (state == "unknown") {
    g.set_state(v1::REGISTRY_STATE_UNKNOWN);
    return g;
  }
  if (state != "known" && state != "changed") return std::nullopt;
  const bool known = state == "known";
  g.set_state(known ? v1::REGISTRY_STATE_KNOWN : v1::REGISTRY_STATE_CHANGED);
  static const json none = json::object();
  const json* part = d.object(p, "part", where);
  const json& pt = part ? *part : none;
  std::string pw = where + ".part";
  g.set_part_id(d.text(pt, "id", pw));
  g.set_name(d.text(pt, "name", pw));
  g.set_url(d.text(pt, "url", pw));
  g.set_kind(kindOf(d.text(pt, "kind", pw)));
  if (const json* facts = d.list(pt, "facts", pw)) {
    for (size_t i = 0; i < facts->size(); ++i) {
      std::string fw = fmt::format("{}.facts[{}]", pw, i);
      const json& f = (*facts)[i];
      if (!d.isObject(f, fw)) continue;
      std::string key = d.text(f, "key", fw), value = d.text(f, "value", fw);
      if (key.empty() || value.empty()) continue;
      auto* kept = g.add_facts();
      kept->set_key(std::move(key));
      kept->set_value(std::move(value));
    }
  }
  if (const json* filters = d.list(pt, "filters", pw)) {
    for (size_t i = 0; i < filters->size(); ++i) {
      std::string name = d.item((*filters)[i], fmt::format("{}.filters[{}]", pw, i));
      if (!name.empty()) g.add_filters(std::move(name));
    }
  }
  const json* newest = d.object(p, "newest", where);
  const json& nw = newest ? *newest : none;
  g.set_newest_version(d.text(nw, "number", where + ".newest"));
  g.set_newest_mark(d.text(nw, "mark", where + ".newest"));
  g.set_newest_message(d.text(nw, "message", where + ".newest"));
  g.set_variant(d.text(p, "variant", where));
  // What the asked state is: only a part the registry knows in that state has it.
  const json* version = d.object(p, "version", where);
  const json& vw = version ? *version : none;
  std::string number = d.text(vw, "number", where + ".version");
  std::string mark = d.text(vw, "mark", where + ".version");
  std::string message = d.text(vw, "message", where + ".version");
  std::string codeMark = d.text(p, "code_mark", where);
  bool behind = d.flag(p, "behind", where);
  std::vector<v1::PartCode> codes;
  if (const json* cs = d.list(p, "codes", where)) {
    for (size_t i = 0; i < cs->size(); ++i) {
      std::string cw = fmt::format("{}.codes[{}]", where, i);
      const json& c = (*cs)[i];
      if (!d.isObject(c, cw)) continue;
      v1::PartCode code;
      code.set_code(d.text(c, "code", cw));
      code.set_name(d.text(c, "name", cw));
      code.set_description(d.text(c, "description", cw));
      codes.push_back(std::move(code));
    }
  }
  if (known) {
    g.set_version(std::move(number));
    g.set_version_mark(std::move(mark));
    g.set_version_message(std::move(message));
    for (auto& c : codes) *g.add_codes() = std::move(c);
    g.set_code_mark(std::move(codeMark));
    g.set_behind(behind);
  }
  return g;
}

// The address dialled, as bytes: 4 for IPv4 (an IPv4-mapped IPv6 address too), 16
// for IPv6; none when it does not read.
std::optional<std::vector<uint8_t>> ipBytes(std::string_view ip) {
  std::string s(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v4, 4);
    return b;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::vector<uint8_t> b(16);
    std::memcpy(b.data(), &v6, 16);
    static constexpr std::array<uint8_t, 12> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped.begin(), mapped.end(), b.begin())) return std::vector<uint8_t>(b.begin() + 12, b.end());
    return b;
  }
  return std::nullopt;
}

// At most limit bytes of a body; the rest is left unread. A failed read (the
// limit of the exchange, a connection gone) is the transport's failure.
base::Result<std::string> upTo(http::ClientResponse& r, size_t limit) {
  std::string out;
  std::array<char, 64 << 10> buf;
  while (out.size() < limit) {
    size_t n = TARVO_TRY(r.read(buf.data(), std::min(buf.size(), limit - out.size())));
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

// Text shown to a person and carried in messages is UTF-8: a cut at a byte limit
// or a service's stray bytes become U+FFFD.
std::string validText(std::string_view s) {
  if (base::validUtf8(s)) return std::string(s);
  std::string out;
  while (!s.empty()) {
    auto r = base::decodeRune(s);
    base::appendRune(out, r.r);
    s.remove_prefix(r.width);
  }
  return out;
}

// A failed exchange in the system's words: where the registry is and why, in short
// ("connection refused", "timed out"), not the transport's own text.
base::Error unreached(std::string_view url, const base::Error& err) {
  auto u = base::parseUrl(url);
  const std::string where = u && !u->host.empty() ? " at " + u->host : "";
  const std::string text = base::toLower(err.text());
  std::string why = text.find("certificate") != std::string::npos ? "its certificate is not one this server trusts"
                    : text.find("ssl") != std::string::npos || text.find("tls") != std::string::npos
                        ? "the secure connection failed"
                        : hop::reason(err);
  return base::withCause(base::Error(fmt::format("the part registry{} cannot be reached ({})", where, why)), err);
}

}  // namespace

std::optional<std::string> CheckURL(std::string_view address, bool private_) {
  auto u = base::parseUrl(address);
  if (!u || u->host.empty()) return std::string(kNotAnAddress);
  if (u->hasUser) return std::string(kKeyInAddress);
  // parseUrl gives the scheme in lower case: "HTTPS" is https.
  if (u->scheme == "https" || (u->scheme == "http" && private_)) return std::nullopt;
  return std::string(kNotHttps);
}

bool publicAddress(std::string_view ip) {
  auto b = ipBytes(ip);
  if (!b) return false;
  const auto& a = *b;
  if (a.size() == 4) {
    if (a[0] == 0) return false;                                       // unspecified, "this network"
    if (a[0] == 127) return false;                                     // loopback
    if (a[0] == 10) return false;                                      // private
    if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;              // private
    if (a[0] == 192 && a[1] == 168) return false;                      // private
    if (a[0] == 169 && a[1] == 254) return false;                      // link-local
    if ((a[0] & 0xf0) == 224) return false;                            // multicast
    if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;  // broadcast
    return true;
  }
  bool zero = std::all_of(a.begin(), a.begin() + 15, [](uint8_t x) { return x == 0; });
  if (zero && (a[15] == 0 || a[15] == 1)) return false;  // unspecified, loopback
  if ((a[0] & 0xfe) == 0xfc) return false;               // private (unique local)
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // link-local
  if (a[0] == 0xff) return false;                          // multicast
  return true;
}

std::string question(const std::vector<Asked>& parts) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : parts) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    one["key"] = p.Key;
    const auto& o = p.Onshape;
    one["onshape"] = {{"document_id", o.document_id()},   {"element_id", o.element_id()},
                      {"part_id", o.part_id()},           {"configuration", o.configuration()},
                      {"version_id", o.version_id()},     {"workspace_id", o.workspace_id()},
                      {"microversion", o.microversion()}};
    if (p.Volume > 0 && p.Area > 0) one["measure"] = {{"volume", p.Volume}, {"area", p.Area}};
    list.push_back(std::move(one));
  }
  nlohmann::ordered_json q = nlohmann::ordered_json::object();
  q["parts"] = std::move(list);
  return q.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<Answers> readAnswer(std::string_view body) {
  auto unread = [](std::string_view why) {
    return base::fail(base::Error(fmt::format("the part registry's answer does not read: {}", why)));
  };
  if (auto st = base::checkJson(body); !st) return unread(st.error().text());
  json j;
  try {
    j = json::parse(body);
  } catch (const json::parse_error& e) {
    // The library's own text quotes what it read, which may be megabytes.
    return unread(fmt::format("it is not JSON from byte {} on", e.byte));
  } catch (const json::exception& e) {
    return unread(e.what());
  }
  if (j.is_null()) j = json::object();
  if (!j.is_object()) return unread(fmt::format("the answer is {}, not an object", std::string(j.type_name())));
  Decoder d;
  Answers out;
  if (const json* parts = d.list(j, "parts", "")) {
    for (size_t i = 0; i < parts->size(); ++i) {
      std::string where = fmt::format("parts[{}]", i);
      const json& p = (*parts)[i];
      if (!d.isObject(p, where)) continue;
      std::string key = d.text(p, "key", where);
      if (auto g = registration(d, p, where)) out.ByKey[key] = std::move(*g);
    }
  }
  if (const json* filters = d.list(j, "filters", "")) {
    std::set<std::string> seen;
    for (size_t i = 0; i < filters->size(); ++i) {
      std::string where = fmt::format("filters[{}]", i);
      const json& f = (*filters)[i];
      if (!d.isObject(f, where)) continue;
      v1::PartFilter pf;
      pf.set_key(d.text(f, "key", where));
      pf.set_label(d.text(f, "label", where));
      pf.set_about(d.text(f, "about", where));
      pf.set_offer(d.flag(f, "offer", where));
      pf.set_fold(d.flag(f, "fold", where));
      pf.set_standard(d.flag(f, "standard", where));
      pf.set_position(d.integer(f, "position", where));
      if (pf.key().empty() || !seen.insert(pf.key()).second) continue;
      if (pf.label().empty()) pf.set_label(pf.key());
      out.Filters.push_back(std::move(pf));
    }
  }
  if (d.error()) return unread(*d.error());
  return out;
}

base::Result<Answers> Client::AskWithFilters(const base::Context& ctx, const std::vector<Asked>& parts) const {
  if (auto refused = CheckURL(URL, Private)) return base::fail(base::Error(*refused));
  http::ClientOptions o;
  o.timeout = kExchangeLimit;
  // curl's connect limit holds the TLS handshake too.
  o.connectTimeout = kConnectLimit;
  o.followRedirects = false;  // a redirect's own answer is the answer
  o.caFile = CAFile;
  if (!Private) {
    // Checked on the address dialled, after the name resolved: a name may lead anywhere.
    o.dialCheck = [](std::string_view ip, uint16_t) -> base::Status {
      if (publicAddress(ip)) return {};
      return base::fail(ErrNotPublic);
    };
  }
  http::Client client(std::move(o));
  http::ClientRequest req;
  req.method = "POST";
  req.url = URL;
  req.header.set("Content-Type", "application/json");
  req.header.set("Accept", "application/json");
  req.header.set("User-Agent", Agent);
  if (!Key.empty()) req.header.set("Authorization", "Bearer " + Key);
  req.body = question(parts);
  auto res = client.send(ctx, std::move(req));
  if (!res) {
    // A refused dial is told in its own words, not the transport's.
    if (base::is(res.error(), ErrNotPublic)) return base::fail(ErrNotPublic);
    // The caller's own end is theirs to word.
    if (ctx.done()) return base::fail(res.error());
    return base::fail(unreached(URL, res.error()));
  }
  auto& answer = **res;
  if (answer.status == 200) {
    auto body = upTo(answer, kAnswerMax);
    if (!body) return base::fail(ctx.done() ? body.error() : unreached(URL, body.error()));
    return readAnswer(*body);
  }
  std::string text = validText(base::trim(answer.readPrefix(kErrorTextMax)));
  return base::fail(base::Error(fmt::format("the part registry answered {}: {}", answer.status, text)));
}

}  // namespace tarvo::registry
