/*
 * Builds the requests of an HTTP identity service (sign-in, accounts, avatars, groups, tokens),
 * sends them and turns the answers into typed records. A call runs from a Client method through a
 * builder and build() to Client::send, which applies the editors and hands the request to the
 * sender. The WithResponse calls pass that result through parsed() to parseAs, which picks a
 * record by status. The fields overloads drive JSON both ways and the query strings. Clients
 * should come from newClient, which closes the base address with a slash and sets a sender. An
 * HTTP error status is an ordinary answer, not a failed Result.
 */
#include "internal/identity/api.h"

#include <initializer_list>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/base/url.h"

namespace tarvo::identity::api {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Answers are small records; an avatar picture is the largest thing that comes back.
constexpr size_t kMaxBody = 16 << 20;

// ---- Each record's fields, once, for reading and writing (in declaration order).

template <class V> void fields(V& v, Avatar& r) {
  // V is a visitor called as v(key, member): Reader fills the member, Writer and QueryWriter write
  // it out. A record type that reaches readValue's last branch needs an overload here, or the
  // template does not compile.
  v("height", r.height); v("id", r.id); v("source", r.source); v("width", r.width);
}
// A member that is itself a record, an optional or a vector needs nothing special here. Reader
// hands it to readValue, which goes by the member's type and comes back to fields for any nested
// record.
template <class V> void fields(V& v, Identity& r) {
  v("avatar", r.avatar); v("handle", r.handle); v("id", r.id); v("proved_at", r.provedAt); v("provider", r.provider);
}
template <class V> void fields(V& v, Token& r) {
  v("account", r.account); v("expires_at", r.expiresAt); v("handle", r.handle); v("token", r.token);
}
// The string is the key on the wire and the member is the C++ name, so a member can be renamed
// freely while a changed string silently stops matching: Reader treats a key it does not find as
// missing, not as an error.
template <class V> void fields(V& v, TokenInfo& r) {
  v("audience", r.audience); v("created_at", r.createdAt); v("current", r.current); v("expires_at", r.expiresAt);
  v("id", r.id); v("name", r.name); v("revoked", r.revoked);
}
template <class V> void fields(V& v, Whoami& r) {
  v("account", r.account); v("avatar", r.avatar); v("avatar_upload_enabled", r.avatarUploadEnabled);
  v("created_at", r.createdAt); v("groups", r.groups); v("handle", r.handle); v("identities", r.identities);
  v("token", r.token); v("uploaded_avatar", r.uploadedAvatar);
}
template <class V> void fields(V& v, Account& r) {
  v("account", r.account); v("created_at", r.createdAt); v("groups", r.groups); v("handle", r.handle);
  v("identities", r.identities);
}
template <class V> void fields(V& v, Group& r) {
  v("created_at", r.createdAt); v("created_by", r.createdBy); v("description", r.description);
  v("members", r.members); v("name", r.name);
}
template <class V> void fields(V& v, Member& r) {
  v("account", r.account); v("added_at", r.addedAt); v("added_by", r.addedBy); v("handle", r.handle);
  v("identities", r.identities);
}
// The keys are the same as Group's, but overloads are chosen by record type, so this one is needed
// as well. How "members" is read follows from the type of the member in each record.
template <class V> void fields(V& v, GroupDetail& r) {
  v("created_at", r.createdAt); v("created_by", r.createdBy); v("description", r.description);
  v("members", r.members); v("name", r.name);
}
template <class V> void fields(V& v, AuditEntry& r) {
  v("account", r.account); v("action", r.action); v("actor", r.actor); v("at", r.at); v("group", r.group);
  v("handle", r.handle); v("id", r.id);
}
template <class V> void fields(V& v, Device& r) {
  v("device_code", r.deviceCode); v("expires_in", r.expiresIn); v("interval", r.interval);
  v("user_code", r.userCode); v("verification_uri", r.verificationUri);
}
template <class V> void fields(V& v, Linked& r) { v("handle", r.handle); v("linked", r.linked); v("provider", r.provider); }
template <class V> void fields(V& v, Error& r) { v("error", r.error); }
template <class V> void fields(V& v, ProvidersAnswer& r) { v("discord", r.discord); v("github", r.github); }
template <class V> void fields(V& v, DiscordStartAnswer& r) { v("url", r.url); }
template <class V> void fields(V& v, GithubFinishAnswer& r) { v("status", r.status); }
template <class V> void fields(V& v, SearchAccountsAnswer& r) { v("accounts", r.accounts); v("total", r.total); }
// The list sits under a key of an object. A body that is a bare array is refused by readValue's
// object check instead of being taken as the list.
template <class V> void fields(V& v, ListGroupsAnswer& r) { v("groups", r.groups); }
template <class V> void fields(V& v, GroupAuditAnswer& r) { v("entries", r.entries); }
template <class V> void fields(V& v, HandoffAnswer& r) { v("code", r.code); }
template <class V> void fields(V& v, ListTokensAnswer& r) { v("tokens", r.tokens); }
// Request bodies are written by encode, so the order of the calls here is the order of the keys in
// the bytes sent.
template <class V> void fields(V& v, ExchangeJSONRequestBody& r) {
  v("code", r.code); v("code_verifier", r.codeVerifier); v("redirect_uri", r.redirectUri);
}
template <class V> void fields(V& v, GithubFinishJSONRequestBody& r) { v("device_code", r.deviceCode); }
template <class V> void fields(V& v, SelectAvatarJSONRequestBody& r) { v("source", r.source); }
template <class V> void fields(V& v, CreateGroupJSONRequestBody& r) { v("description", r.description); v("name", r.name); }
template <class V> void fields(V& v, HandoffJSONRequestBody& r) {
  v("code_challenge", r.codeChallenge); v("redirect_uri", r.redirectUri);
}
template <class V> void fields(V& v, MintTokenJSONRequestBody& r) { v("name", r.name); }
// Parameter records go through QueryWriter, whose call operator accepts only std::optional. Every
// member listed for them must therefore be optional, and the order here is the order in the query
// string.
template <class V> void fields(V& v, DiscordCallbackParams& r) { v("code", r.code); v("state", r.state); v("error", r.error); }
template <class V> void fields(V& v, SearchAccountsParams& r) { v("q", r.q); v("limit", r.limit); v("offset", r.offset); }
template <class V> void fields(V& v, AvatarParams& r) { v("size", r.size); v("source", r.source); }
template <class V> void fields(V& v, GroupAuditParams& r) { v("limit", r.limit); }

// These traits let readValue and Writer tell an optional or a vector from other types at compile
// time. They match the plain type only, so T must be deduced without const or a reference, as it
// is from the T& and const T& parameters below.
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};

// ---- Reading into these records: a missing or null key
// leaves the field as it is; a value of the wrong kind is an error.

struct DecodeError {
  // The finished message. The error is thrown from any depth of readValue and caught in decode,
  // which turns it into a failed Status, so callers of the parsers do not meet it as an exception.
  std::string text;
};

// Names the JSON kind for error messages. Whole and fractional numbers are both "number", as JSON
// itself makes no difference between them.
std::string_view kindOf(const json& j) {
  switch (j.type()) {
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "null";
  }
}

// Does not return, so the checks in readValue can call it and go straight on to the typed get. A
// number under "handle" where a string is wanted gives "json: cannot unmarshal number into field
// handle of type string".
[[noreturn]] void mismatch(const json& j, std::string_view key, std::string_view want) {
  throw DecodeError{fmt::format("json: cannot unmarshal {} into field {} of type {}", kindOf(j), key, want)};
}

// Declared ahead because the two call each other: Reader sends each value to readValue, and
// readValue makes a new Reader for each nested object.
template <class T>
void readValue(const json& j, T& out, std::string_view key);

// The visitor that fills a record from one JSON object. It walks the record's keys, not the
// object's, so keys the record does not list are ignored and a server may add new ones without
// breaking this client.
struct Reader {
  // Only a reference: the parsed document has to stay alive while the Reader is used. decode keeps
  // it in a local for the whole walk.
  const json& obj;
  template <class T>
  void operator()(const char* key, T& field) {
    auto it = obj.find(key);
    // Null is handled here, before readValue, because the typed branches there would report it as
    // a mismatch. An optional member thus stays empty for both a missing key and a null.
    if (it == obj.end() || it->is_null()) return;
    readValue(*it, field, key);
  }
};

// Chooses the conversion from the type of out at compile time and recurses for optionals, vectors,
// enumerations and records. The order of the branches counts: the record branch comes last and
// takes whatever is left. The key is used for messages only; inside an optional or a vector it
// stays the key of the outer field.
template <class T>
void readValue(const json& j, T& out, std::string_view key) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) mismatch(j, key, "string");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) mismatch(j, key, "bool");
    out = j.get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (j.is_number_integer()) {
      out = j.get<int64_t>();
    } else if (j.is_number_unsigned() && j.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(j.get<uint64_t>());
    } else {
      mismatch(j, key, "int64");
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    // A time has to be a JSON string in RFC 3339 form; a numeric timestamp is a mismatch.
    if (!j.is_string()) mismatch(j, key, "time");
    auto t = base::parseRfc3339(j.get_ref<const std::string&>());
    // The parser's own message is passed on as it is, so unlike a mismatch it does not name the
    // field.
    if (!t) throw DecodeError{t.error().text()};
    out = *t;
  } else if constexpr (IsOptional<T>::value) {
    // A fresh value is made first, so nothing from an earlier value shows through when the JSON
    // object leaves some keys out. Null does not get here from Reader, which returns before the
    // call.
    out.emplace();
    readValue(j, *out, key);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) mismatch(j, key, "array");
    // The array replaces the old contents instead of adding to them. An empty array gives an empty
    // vector.
    out.clear();
    out.reserve(j.size());
    for (const auto& e : j) {
      // The element is added before the null check, so a null keeps its place as a default
      // element: ["a", null, "b"] read into strings gives "a", "", "b", and positions still agree
      // with the answer.
      out.emplace_back();
      if (!e.is_null()) readValue(e, out.back(), key);
    }
  } else if constexpr (requires { out.value; }) {  // the enumerations
    // Any struct with a member named value is taken for an enumeration, so an ordinary record must
    // not have one. Text outside the known list is stored as it came; valid() is not called here,
    // and a caller who cares has to ask.
    readValue(j, out.value, key);
  } else {
    // Checked before the Reader is made, because find on something that is not an object just
    // reports nothing found. The record would then come back empty with no error.
    if (!j.is_object()) mismatch(j, key, "object");
    Reader r{j};
    // The overload is picked by the type of out, and the Reader calls readValue again for each
    // member, which is how nested records are reached.
    fields(r, out);
  }
}

// A whole answer body into its record; a top-level null leaves the record empty.
template <class T>
base::Status decode(std::string_view body, T& out) {
  // Runs before the parse, and its failure is returned to the caller in place of a record.
  TARVO_TRY(base::checkJson(body));
  // The last argument turns exceptions off: bad input gives a discarded value, which the next line
  // tests, so only DecodeError has to be caught further down.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::fail("identity api: the answer is not JSON");
  if (j.is_null()) return base::ok();
  try {
    // "answer" stands in as the field name for the top level. A body of [] for a record gives
    // "json: cannot unmarshal array into field answer of type object".
    readValue(j, out, "answer");
  } catch (const DecodeError& e) {
    // Members read before the error keep their new values, so after a failure out may be half
    // filled. at() decodes into a local for this reason and drops it on failure.
    return base::fail(e.text);
  }
  return base::ok();
}

// ---- Writing: compact JSON, fields in declaration order, absent optionals left out.

struct Writer {
  // An ordered_json keeps keys in the order they are inserted, while plain json would sort them by
  // name. The order of the calls in fields is what ends up in the bytes.
  ojson& obj;
  template <class T>
  void operator()(const char* key, const T& field) {
    // An empty optional writes no key at all, not a null. Values are assigned directly and nested
    // records are not walked through fields, so a body's members must be types that the JSON
    // library can convert itself.
    if constexpr (IsOptional<T>::value) {
      if (field) obj[key] = *field;
    } else {
      obj[key] = field;
    }
  }
};

template <class T>
std::string encode(const T& body) {
  // Starts as an object, not as the default null, so a body whose optionals are all absent is sent
  // as {} and not as null.
  ojson obj = ojson::object();
  Writer w{obj};
  // One fields overload serves reading and writing, so it takes a non-const record. The cast does
  // no harm because Writer receives each member as const and changes nothing.
  fields(w, const_cast<T&>(body));
  // Text that is not UTF-8 goes out with U+FFFD in its place: JSON is UTF-8.
  return obj.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// Query parameters in the order of the record, each only when present.
struct QueryWriter {
  // The pairs joined so far, without a leading "?"; build adds that one when the string is not
  // empty.
  std::string out;
  template <class T>
  void operator()(const char* key, const std::optional<T>& field) {
    // Present and empty are different things: an optional holding an empty string still writes its
    // key and "=", and only an unset one is left out.
    if (!field) return;
    // The separator goes before every pair but the first, so skipped parameters leave no stray "&"
    // behind.
    if (!out.empty()) out += '&';
    out += http::queryEscape(key);
    out += '=';
    if constexpr (std::is_same_v<T, std::string>) {
      out += http::queryEscape(*field);
    } else {
      // Values other than strings are written in their plain format without escaping, which suits
      // numbers. A type whose text could hold "&" or "=" would need the string branch.
      out += fmt::format("{}", *field);
    }
  }
};

// Null params mean no query at all. With q set to "ann", limit to 10 and offset unset, the result
// is "q=ann&limit=10".
template <class T>
std::string query(const T* params) {
  if (!params) return {};
  QueryWriter w;
  fields(w, const_cast<T&>(*params));
  // The move is spelled out because a member of a local is not moved on return by itself; without
  // it the string would be copied.
  return std::move(w.out);
}

// ---- Building

struct Body {
  // Sent as the Content-Type header. It travels with the bytes, so a request without a body gets
  // no such header from build.
  std::string contentType;
  std::string bytes;
};

// Joins the base address, the operation's path and the query into one URL and attaches the body.
// With a base path of "/id/", the format "/v1/groups/%s/members/%s" and the parameters ops and a1,
// the path becomes "/id/v1/groups/ops/members/a1". Of the base address only the scheme, user, host
// and path are used. An address that does not parse is returned as an error, and nothing is sent.
base::Result<Request> build(std::string_view server, std::string_view method, std::string_view format,
                            std::initializer_list<std::string_view> params = {}, std::string rawQuery = {},
                            std::optional<Body> body = std::nullopt) {
  auto u = base::parseUrl(server);
  if (!u) return base::fail(u.error());
  // The operation's path goes after the base address's own path ("./" + path resolved
  // against an address that ends in "/"). Each parameter is one escaped segment, so it
  // can neither add segments nor climb out of the operation's path.
  std::string path;
  auto p = params.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // Parameters are used up from left to right. A "%" not followed by "s", or a "%s" after the
    // last parameter, is copied as it stands, so the number of parameters has to match the format.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && p != params.end()) {
      path += base::pathEscape(*p++);
      // Steps over the "s"; the loop's own increment steps over the "%".
      ++i;
    } else {
      path += format[i];
    }
  }
  std::string url;
  if (u->hasHost) {
    // A host without a scheme gives an address beginning with "//".
    url = u->scheme.empty() ? "//" : u->scheme + "://";
    if (u->hasUser) url += u->user + "@";
    url += u->host;
  } else if (!u->scheme.empty()) {
    url = u->scheme + ":";
  }
  std::string_view basePath = u->rawPath;
  auto slash = basePath.rfind('/');
  // Keeps the base path up to and including its last slash, as relative references are resolved:
  // "/id/" stays whole, but "/id" shrinks to "/" and loses its last segment. newClient adds the
  // closing slash to prevent that; a direct caller of a builder has to do it. An address with no
  // path gets "/".
  url += slash == std::string_view::npos ? std::string_view("/") : basePath.substr(0, slash + 1);
  // The base part already ends in a slash, so the format's own leading one is dropped. Every
  // format must therefore begin with "/": another first character would be cut off, and an empty
  // path would make substr throw.
  url += std::string_view(path).substr(1);
  if (!rawQuery.empty()) url += "?" + rawQuery;
  Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  if (body) {
    req.header.set("Content-Type", body->contentType);
    // The body was taken by value, so its bytes can be moved into the request without a copy,
    // which matters for a picture.
    req.body = std::move(body->bytes);
  }
  return req;
}

// Pairs the encoded record with its content type, so the typed builders cannot send JSON under
// another label.
template <class T>
Body jsonBody(const T& record) {
  return Body{"application/json", encode(record)};
}

// ---- Parsing

// One typed answer of an operation: its status and the record field it fills.
template <class R>
struct Slot {
  // Compared for equality with the answer's status; there is no range or default entry.
  int status;
  // Hides the record's type, so that slots for different records of one answer can stand in the
  // same list.
  std::function<base::Status(R&, std::string_view)> decodeInto;
};

// Makes the slot for one status. T is deduced from the member pointer, so naming the member also
// chooses the record to decode, and a table entry cannot pair a member with the wrong type.
template <class R, class T>
Slot<R> at(int status, std::optional<T> R::*member) {
  return {status, [member](R& r, std::string_view body) -> base::Status {
            // Decoded into a local first, so the member is set only after a full success. A
            // top-level null counts as success and sets the member to a default record, which
            // differs from leaving it empty.
            T v{};
            TARVO_TRY(decode(body, v));
            r.*member = std::move(v);
            return base::ok();
          }};
}

// Says what an operation answers when it succeeds. parseAs uses it only to leave a 204 undecoded;
// error answers of a NoContent operation still go through their slots.
enum class Success { Json, NoContent };

// Turns a raw response into the answer record R. The body, status and headers are kept whatever
// the status is, and a typed member is filled only if the status has a slot and the content type
// is JSON. A caller must look at the status and at the member it wants, since a successful Result
// says just that the answer was read.
template <class R>
base::Result<R> parseAs(http::ClientResponse& res, Success success, std::initializer_list<Slot<R>> slots) {
  R out;
  // The whole body is read into memory before anything else; if reading fails, the caller gets the
  // error and not a partial answer.
  auto body = res.readAll(kMaxBody);
  if (!body) return base::fail(body.error());
  out.body = std::move(*body);
  HttpResponse head;
  head.statusCode = res.status;
  head.status = fmt::format("{} {}", res.status, http::statusText(res.status));
  head.header = res.header;
  // Has to be set before the test below, because contentType() reads the header from here and
  // gives an empty string without it, and then no answer would be decoded.
  out.httpResponse = std::move(head);
  const int status = res.status;
  // A 204 of an operation whose success is 204 carries nothing to decode, whatever its type says.
  if (!(success == Success::NoContent && status == 204) && out.contentType().find("json") != std::string::npos) {
    for (const auto& s : slots) {
      // Each table names a status at most once, so at most one slot decodes. A listed status whose
      // JSON is broken fails the whole call, while an unlisted status passes with just its raw
      // body.
      if (s.status == status) TARVO_TRY(s.decodeInto(out, out.body));
    }
  }
  // Compiled only for answer types that have this member, so operations without a documented 429
  // header need no empty field for it.
  if constexpr (requires { out.headers429; }) {
    if (status == 429) {
      Headers429 h;
      // The member is set on every 429, with or without the header. The value stays text, because
      // HTTP allows either a number of seconds or a date here.
      if (res.header.has("Retry-After")) h.retryAfter = std::string(res.header.get("Retry-After"));
      out.headers429 = std::move(h);
    }
  }
  return out;
}

// Joins a raw call to its parser: a failed call passes its error on and the parser does not run.
// raw is held by value, so the response stays there until the parser has copied out what it needs.
// A successful raw must point to a response.
template <class R>
base::Result<R> parsed(Raw raw, base::Result<R> (*parse)(http::ClientResponse&)) {
  if (!raw) return base::fail(raw.error());
  return parse(**raw);
}

constexpr auto J = Success::Json;
constexpr auto N = Success::NoContent;

}  // namespace

// The comparison is exact, including case. An action that a newer server might add still decodes
// and gives false here, so callers can show it or skip it as they choose.
bool AuditEntryAction::valid() const {
  return value == "add-member" || value == "create-group" || value == "delete-group" || value == "remove-member";
}
bool IdentityProvider::valid() const { return value == "discord" || value == "github"; }
bool LinkedProvider::valid() const { return value == "discord" || value == "github"; }
// The values a 202 answer of the GitHub sign-in is known to carry. Both are matched as whole
// strings.
bool GithubFinish202JSONResponseBodyStatus::valid() const { return value == "pending" || value == "slow_down"; }

// Gives an empty string when no HTTP response has been recorded, so a record made by hand can be
// asked without a check. Any parameters after the type, such as a charset, are still in the text.
std::string Answer::contentType() const {
  return httpResponse ? std::string(httpResponse->header.get("Content-Type")) : std::string();
}

// ---- Builders

using std::string_view;

// The builders do no network work and can be used without a Client. Here s is the base address,
// which needs a closing slash to keep the last segment of its path.
base::Result<Request> newHealthzRequest(string_view s) { return build(s, "GET", "/healthz"); }
base::Result<Request> newProvidersRequest(string_view s) { return build(s, "GET", "/providers"); }
base::Result<Request> newLogoutRequest(string_view s) { return build(s, "POST", "/session/logout"); }
// A null p is allowed and gives an address without a query, as query() returns an empty string for
// it.
base::Result<Request> newDiscordCallbackRequest(string_view s, const DiscordCallbackParams* p) {
  return build(s, "GET", "/signin/discord/callback", {}, query(p));
}
base::Result<Request> newDiscordStartRequest(string_view s) { return build(s, "POST", "/signin/discord/start"); }
base::Result<Request> newGithubStartRequest(string_view s) { return build(s, "POST", "/signin/github/start"); }
// The two empty braces fill the places of the path parameters and the query, so that the body
// lands in the last argument of build.
base::Result<Request> newGithubFinishRequest(string_view s, const GithubFinishJSONRequestBody& b) {
  return build(s, "POST", "/signin/github/finish", {}, {}, jsonBody(b));
}
// Goes to the same path as the typed form, but sends the caller's bytes and content type
// unchanged; nothing checks that they fit the operation.
base::Result<Request> newGithubFinishRequestWithBody(string_view s, string_view type, std::string body) {
  return build(s, "POST", "/signin/github/finish", {}, {}, Body{std::string(type), std::move(body)});
}
base::Result<Request> newSearchAccountsRequest(string_view s, const SearchAccountsParams* p) {
  return build(s, "GET", "/v1/accounts", {}, query(p));
}
base::Result<Request> newAvatarRequest(string_view s, const AvatarParams* p) {
  return build(s, "GET", "/v1/avatar", {}, query(p));
}
// There is only a raw form here, since a picture is not a JSON record. The caller names the
// content type.
base::Result<Request> newUploadAvatarRequestWithBody(string_view s, string_view type, std::string body) {
  return build(s, "POST", "/v1/avatar", {}, {}, Body{std::string(type), std::move(body)});
}
// The avatar path is shared by four operations, told apart by the method alone: GET fetches, POST
// uploads, PUT selects and DELETE removes.
base::Result<Request> newSelectAvatarRequest(string_view s, const SelectAvatarJSONRequestBody& b) {
  return build(s, "PUT", "/v1/avatar", {}, {}, jsonBody(b));
}
base::Result<Request> newSelectAvatarRequestWithBody(string_view s, string_view type, std::string body) {
  return build(s, "PUT", "/v1/avatar", {}, {}, Body{std::string(type), std::move(body)});
}
base::Result<Request> newRemoveAvatarRequest(string_view s) { return build(s, "DELETE", "/v1/avatar"); }
base::Result<Request> newExchangeRequest(string_view s, const ExchangeJSONRequestBody& b) {
  return build(s, "POST", "/v1/exchange", {}, {}, jsonBody(b));
}
base::Result<Request> newExchangeRequestWithBody(string_view s, string_view type, std::string body) {
  return build(s, "POST", "/v1/exchange", {}, {}, Body{std::string(type), std::move(body)});
}
base::Result<Request> newListGroupsRequest(string_view s) { return build(s, "GET", "/v1/groups"); }
base::Result<Request> newCreateGroupRequest(string_view s, const CreateGroupJSONRequestBody& b) {
  return build(s, "POST", "/v1/groups", {}, {}, jsonBody(b));
}
base::Result<Request> newCreateGroupRequestWithBody(string_view s, string_view type, std::string body) {
  return build(s, "POST", "/v1/groups", {}, {}, Body{std::string(type), std::move(body)});
}
base::Result<Request> newGroupAuditRequest(string_view s, const GroupAuditParams* p) {
  return build(s, "GET", "/v1/groups/audit", {}, query(p));
}
// The name is passed unescaped; build escapes it once, and a caller who escaped it first would
// have it escaped twice.
base::Result<Request> newGetGroupRequest(string_view s, string_view name) {
  return build(s, "GET", "/v1/groups/%s", {name});
}
base::Result<Request> newDeleteGroupRequest(string_view s, string_view name) {
  return build(s, "DELETE", "/v1/groups/%s", {name});
}
// The parameters fill the "%s" places by position, so name has to stand before account. Both are
// string views, and the compiler would not notice if they were swapped.
base::Result<Request> newAddMemberRequest(string_view s, string_view name, string_view account) {
  return build(s, "PUT", "/v1/groups/%s/members/%s", {name, account});
}
base::Result<Request> newRemoveMemberRequest(string_view s, string_view name, string_view account) {
  return build(s, "DELETE", "/v1/groups/%s/members/%s", {name, account});
}
base::Result<Request> newHandoffRequest(string_view s, const HandoffJSONRequestBody& b) {
  return build(s, "POST", "/v1/handoff", {}, {}, jsonBody(b));
}
base::Result<Request> newHandoffRequestWithBody(string_view s, string_view type, std::string body) {
  return build(s, "POST", "/v1/handoff", {}, {}, Body{std::string(type), std::move(body)});
}
// Not the same operation as the logout builder above, which posts to "/session/logout".
base::Result<Request> newSignOutRequest(string_view s) { return build(s, "POST", "/v1/signout"); }
base::Result<Request> newListTokensRequest(string_view s) { return build(s, "GET", "/v1/tokens"); }
base::Result<Request> newMintTokenRequest(string_view s, const MintTokenJSONRequestBody& b) {
  return build(s, "POST", "/v1/tokens", {}, {}, jsonBody(b));
}
base::Result<Request> newMintTokenRequestWithBody(string_view s, string_view type, std::string body) {
  return build(s, "POST", "/v1/tokens", {}, {}, Body{std::string(type), std::move(body)});
}
// Takes the id of the token, as listed in TokenInfo, and places it in the path as one escaped
// segment.
base::Result<Request> newRevokeTokenRequest(string_view s, string_view id) {
  return build(s, "DELETE", "/v1/tokens/%s", {id});
}
base::Result<Request> newWhoamiRequest(string_view s) { return build(s, "GET", "/v1/whoami"); }

// ---- Parsers: the typed answers of each operation

using R = http::ClientResponse;

// With no slots, nothing is decoded: the caller gets the status, the headers and the raw body. An
// empty list is still needed, because parseAs loops over it.
base::Result<HealthzResponse> parseHealthzResponse(R& r) { return parseAs<HealthzResponse>(r, J, {}); }
base::Result<ProvidersResponse> parseProvidersResponse(R& r) {
  using A = ProvidersResponse;
  return parseAs<A>(r, J, {at(200, &A::json200)});
}
// NoContent means a 204 passes without a look at the body. Only the two listed errors fill a
// record.
base::Result<LogoutResponse> parseLogoutResponse(R& r) {
  using A = LogoutResponse;
  return parseAs<A>(r, N, {at(403, &A::json403), at(500, &A::json500)});
}
// No typed answers here either, so the result has to be judged from the status, the headers and
// the raw body.
base::Result<DiscordCallbackResponse> parseDiscordCallbackResponse(R& r) {
  return parseAs<DiscordCallbackResponse>(r, J, {});
}
base::Result<DiscordStartResponse> parseDiscordStartResponse(R& r) {
  using A = DiscordStartResponse;
  return parseAs<A>(r, J,
                    {at(200, &A::json200), at(401, &A::json401), at(403, &A::json403), at(429, &A::json429),
                     at(500, &A::json500), at(501, &A::json501)});
}
base::Result<GithubStartResponse> parseGithubStartResponse(R& r) {
  using A = GithubStartResponse;
  return parseAs<A>(r, J,
                    {at(200, &A::json200), at(401, &A::json401), at(403, &A::json403), at(429, &A::json429),
                     at(501, &A::json501), at(502, &A::json502)});
}
// Three different success statuses each have their own member. A caller has to check which one is
// set, since a 202 is neither an error nor a finished sign-in.
base::Result<GithubFinishResponse> parseGithubFinishResponse(R& r) {
  using A = GithubFinishResponse;
  return parseAs<A>(r, J,
                    {at(200, &A::json200), at(201, &A::json201), at(202, &A::json202), at(400, &A::json400),
                     at(403, &A::json403), at(409, &A::json409), at(500, &A::json500), at(501, &A::json501),
                     at(502, &A::json502)});
}
base::Result<SearchAccountsResponse> parseSearchAccountsResponse(R& r) {
  using A = SearchAccountsResponse;
  return parseAs<A>(r, J, {at(200, &A::json200), at(401, &A::json401), at(403, &A::json403), at(500, &A::json500)});
}
// There is no slot for 200: a success is the picture itself, and its bytes are found in the body
// member. Only the errors are JSON.
base::Result<AvatarResponse> parseAvatarResponse(R& r) {
  using A = AvatarResponse;
  return parseAs<A>(r, J, {at(400, &A::json400), at(401, &A::json401), at(404, &A::json404), at(502, &A::json502)});
}
// Success is 201 here, not 200. When a status is added, both the slot and a matching optional
// member of the answer type are needed.
base::Result<UploadAvatarResponse> parseUploadAvatarResponse(R& r) {
  using A = UploadAvatarResponse;
  return parseAs<A>(r, J,
                    {at(201, &A::json201), at(401, &A::json401), at(413, &A::json413), at(415, &A::json415),
                     at(429, &A::json429), at(500, &A::json500), at(502, &A::json502), at(503, &A::json503)});
}
base::Result<SelectAvatarResponse> parseSelectAvatarResponse(R& r) {
  using A = SelectAvatarResponse;
  return parseAs<A>(r, N, {at(400, &A::json400), at(401, &A::json401)});
}
base::Result<RemoveAvatarResponse> parseRemoveAvatarResponse(R& r) {
  using A = RemoveAvatarResponse;
  return parseAs<A>(r, N, {at(401, &A::json401), at(500, &A::json500)});
}
// The new token comes under 201. An answer with a status that is not listed, such as a 500, leaves
// all typed members empty and is known only by its status.
base::Result<ExchangeResponse> parseExchangeResponse(R& r) {
  using A = ExchangeResponse;
  return parseAs<A>(r, J, {at(201, &A::json201), at(400, &A::json400), at(403, &A::json403)});
}
base::Result<ListGroupsResponse> parseListGroupsResponse(R& r) {
  using A = ListGroupsResponse;
  return parseAs<A>(r, J, {at(200, &A::json200), at(401, &A::json401), at(403, &A::json403), at(500, &A::json500)});
}
base::Result<CreateGroupResponse> parseCreateGroupResponse(R& r) {
  using A = CreateGroupResponse;
  return parseAs<A>(r, J,
                    {at(201, &A::json201), at(400, &A::json400), at(401, &A::json401), at(403, &A::json403),
                     at(409, &A::json409), at(500, &A::json500)});
}
base::Result<GroupAuditResponse> parseGroupAuditResponse(R& r) {
  using A = GroupAuditResponse;
  return parseAs<A>(r, J, {at(200, &A::json200), at(401, &A::json401), at(403, &A::json403), at(500, &A::json500)});
}
base::Result<GetGroupResponse> parseGetGroupResponse(R& r) {
  using A = GetGroupResponse;
  return parseAs<A>(r, J,
                    {at(200, &A::json200), at(401, &A::json401), at(403, &A::json403), at(404, &A::json404),
                     at(500, &A::json500)});
}
base::Result<DeleteGroupResponse> parseDeleteGroupResponse(R& r) {
  using A = DeleteGroupResponse;
  return parseAs<A>(r, N, {at(401, &A::json401), at(403, &A::json403), at(404, &A::json404), at(500, &A::json500)});
}
// A success sets no member, so a caller must test the status for 204 and not take the absence of
// an error record as proof.
base::Result<AddMemberResponse> parseAddMemberResponse(R& r) {
  using A = AddMemberResponse;
  return parseAs<A>(r, N, {at(401, &A::json401), at(403, &A::json403), at(404, &A::json404), at(500, &A::json500)});
}
base::Result<RemoveMemberResponse> parseRemoveMemberResponse(R& r) {
  using A = RemoveMemberResponse;
  return parseAs<A>(r, N, {at(401, &A::json401), at(403, &A::json403), at(404, &A::json404), at(500, &A::json500)});
}
base::Result<HandoffResponse> parseHandoffResponse(R& r) {
  using A = HandoffResponse;
  return parseAs<A>(r, J,
                    {at(200, &A::json200), at(400, &A::json400), at(401, &A::json401), at(403, &A::json403),
                     at(500, &A::json500)});
}
base::Result<SignOutResponse> parseSignOutResponse(R& r) {
  using A = SignOutResponse;
  return parseAs<A>(r, N, {at(401, &A::json401), at(403, &A::json403), at(500, &A::json500)});
}
base::Result<ListTokensResponse> parseListTokensResponse(R& r) {
  using A = ListTokensResponse;
  return parseAs<A>(r, J, {at(200, &A::json200), at(401, &A::json401), at(403, &A::json403), at(500, &A::json500)});
}
// The 201 answer is the one that carries the created record; the errors of this table stop at 401
// and 403, and others are seen through the status and raw body.
base::Result<MintTokenResponse> parseMintTokenResponse(R& r) {
  using A = MintTokenResponse;
  return parseAs<A>(r, J, {at(201, &A::json201), at(401, &A::json401), at(403, &A::json403)});
}
base::Result<RevokeTokenResponse> parseRevokeTokenResponse(R& r) {
  using A = RevokeTokenResponse;
  return parseAs<A>(r, N, {at(401, &A::json401), at(403, &A::json403), at(404, &A::json404), at(500, &A::json500)});
}
base::Result<WhoamiResponse> parseWhoamiResponse(R& r) {
  using A = WhoamiResponse;
  return parseAs<A>(r, J, {at(200, &A::json200), at(401, &A::json401), at(500, &A::json500)});
}

// ---- Client

Raw Client::send(const base::Context& ctx, base::Result<Request> req, const Editors& e) const {
  // The build result is passed in unchecked by the callers and checked here, so every call method
  // can stay a single line. If the address was bad, no editor runs.
  if (!req) return base::fail(req.error());
  // The client's own editors run first and those of the single call after them, so a call sees,
  // and can change, what the client-wide ones did. The first editor that fails ends the call
  // before anything is sent.
  for (const auto& edit : requestEditors) TARVO_TRY(edit(ctx, *req));
  for (const auto& edit : e) TARVO_TRY(edit(ctx, *req));
  // client must be set; newClient sees to that. The request is moved away here, so nothing may
  // touch it afterwards.
  return client->send(ctx, std::move(*req));
}

using C = base::Context;
using std::string;

// The raw calls all follow one pattern: build from server, then send with the call's own editors.
// They hand back the response unparsed, and reading its body is left to the caller.
Raw Client::healthz(const C& c, const Editors& e) const { return send(c, newHealthzRequest(server), e); }
Raw Client::providers(const C& c, const Editors& e) const { return send(c, newProvidersRequest(server), e); }
Raw Client::logout(const C& c, const Editors& e) const { return send(c, newLogoutRequest(server), e); }
Raw Client::discordCallback(const C& c, const DiscordCallbackParams* p, const Editors& e) const {
  return send(c, newDiscordCallbackRequest(server, p), e);
}
Raw Client::discordStart(const C& c, const Editors& e) const { return send(c, newDiscordStartRequest(server), e); }
Raw Client::githubStart(const C& c, const Editors& e) const { return send(c, newGithubStartRequest(server), e); }
Raw Client::githubFinish(const C& c, const GithubFinishJSONRequestBody& b, const Editors& e) const {
  return send(c, newGithubFinishRequest(server, b), e);
}
// The body is taken by value and moved along to the builder, so a caller who gives up the string
// pays for no copy.
Raw Client::githubFinishWithBody(const C& c, string_view t, string b, const Editors& e) const {
  return send(c, newGithubFinishRequestWithBody(server, t, std::move(b)), e);
}
Raw Client::searchAccounts(const C& c, const SearchAccountsParams* p, const Editors& e) const {
  return send(c, newSearchAccountsRequest(server, p), e);
}
Raw Client::avatar(const C& c, const AvatarParams* p, const Editors& e) const {
  return send(c, newAvatarRequest(server, p), e);
}
// The type is only viewed here and is copied into the request by the builder, so it need not
// outlive the call.
Raw Client::uploadAvatarWithBody(const C& c, string_view t, string b, const Editors& e) const {
  return send(c, newUploadAvatarRequestWithBody(server, t, std::move(b)), e);
}
Raw Client::selectAvatar(const C& c, const SelectAvatarJSONRequestBody& b, const Editors& e) const {
  return send(c, newSelectAvatarRequest(server, b), e);
}
Raw Client::selectAvatarWithBody(const C& c, string_view t, string b, const Editors& e) const {
  return send(c, newSelectAvatarRequestWithBody(server, t, std::move(b)), e);
}
Raw Client::removeAvatar(const C& c, const Editors& e) const { return send(c, newRemoveAvatarRequest(server), e); }
Raw Client::exchange(const C& c, const ExchangeJSONRequestBody& b, const Editors& e) const {
  return send(c, newExchangeRequest(server, b), e);
}
Raw Client::exchangeWithBody(const C& c, string_view t, string b, const Editors& e) const {
  return send(c, newExchangeRequestWithBody(server, t, std::move(b)), e);
}
Raw Client::listGroups(const C& c, const Editors& e) const { return send(c, newListGroupsRequest(server), e); }
Raw Client::createGroup(const C& c, const CreateGroupJSONRequestBody& b, const Editors& e) const {
  return send(c, newCreateGroupRequest(server, b), e);
}
Raw Client::createGroupWithBody(const C& c, string_view t, string b, const Editors& e) const {
  return send(c, newCreateGroupRequestWithBody(server, t, std::move(b)), e);
}
Raw Client::groupAudit(const C& c, const GroupAuditParams* p, const Editors& e) const {
  return send(c, newGroupAuditRequest(server, p), e);
}
Raw Client::getGroup(const C& c, string_view name, const Editors& e) const {
  return send(c, newGetGroupRequest(server, name), e);
}
Raw Client::deleteGroup(const C& c, string_view name, const Editors& e) const {
  return send(c, newDeleteGroupRequest(server, name), e);
}
// The group name comes first, then the account, the same order as in the path; the builder relies
// on it.
Raw Client::addMember(const C& c, string_view name, string_view account, const Editors& e) const {
  return send(c, newAddMemberRequest(server, name, account), e);
}
Raw Client::removeMember(const C& c, string_view name, string_view account, const Editors& e) const {
  return send(c, newRemoveMemberRequest(server, name, account), e);
}
Raw Client::handoff(const C& c, const HandoffJSONRequestBody& b, const Editors& e) const {
  return send(c, newHandoffRequest(server, b), e);
}
Raw Client::handoffWithBody(const C& c, string_view t, string b, const Editors& e) const {
  return send(c, newHandoffRequestWithBody(server, t, std::move(b)), e);
}
Raw Client::signOut(const C& c, const Editors& e) const { return send(c, newSignOutRequest(server), e); }
Raw Client::listTokens(const C& c, const Editors& e) const { return send(c, newListTokensRequest(server), e); }
Raw Client::mintToken(const C& c, const MintTokenJSONRequestBody& b, const Editors& e) const {
  return send(c, newMintTokenRequest(server, b), e);
}
Raw Client::mintTokenWithBody(const C& c, string_view t, string b, const Editors& e) const {
  return send(c, newMintTokenRequestWithBody(server, t, std::move(b)), e);
}
Raw Client::revokeToken(const C& c, string_view id, const Editors& e) const {
  return send(c, newRevokeTokenRequest(server, id), e);
}
Raw Client::whoami(const C& c, const Editors& e) const { return send(c, newWhoamiRequest(server), e); }

// Stores a shared pointer, so one option used for several clients makes them share the same
// sender. A null pointer is not an error: newClient then falls back to its default.
ClientOption withHTTPClient(std::shared_ptr<http::Sender> doer) {
  return [doer = std::move(doer)](Client& c) -> base::Status {
    c.client = doer;
    return base::ok();
  };
}

ClientOption withRequestEditorFn(RequestEditorFn fn) {
  return [fn = std::move(fn)](Client& c) -> base::Status {
    // Editors are added and do not replace each other, so they run in the order in which the
    // options were given. fn is copied, not moved, so that the option can be applied again to
    // another client.
    c.requestEditors.push_back(fn);
    return base::ok();
  };
}

// Applies the options in order and stops at the first that fails, giving no client. The address is
// not parsed here, so a malformed one shows up as an error of the first call.
base::Result<Client> newClient(std::string server, const std::vector<ClientOption>& options) {
  Client c;
  c.server = std::move(server);
  for (const auto& o : options) TARVO_TRY(o(c));
  // Done after the options, since an option receives the whole Client and may set another address.
  // The slash makes build keep the full base path: "/id" becomes "/id/", and a call goes to
  // "/id/v1/whoami" instead of "/v1/whoami".
  if (!c.server.ends_with('/')) c.server += '/';
  // Also after the options, so the default sender is made only if none of them supplied one.
  if (!c.client) c.client = std::make_shared<http::Client>();
  return c;
}

// Takes the same options as newClient and fails in the same cases; the finished client is moved
// into the wrapper, whose calls all go through it.
base::Result<ClientWithResponses> newClientWithResponses(std::string server, const std::vector<ClientOption>& options) {
  auto c = newClient(std::move(server), options);
  if (!c) return base::fail(c.error());
  return ClientWithResponses{std::move(*c)};
}

// ---- Calls with answer records

using W = ClientWithResponses;

// From here on each method makes the raw call of the same name and gives the result to that
// operation's parser. The two must be kept as a pair, as the parser's table belongs to that one
// operation.
base::Result<HealthzResponse> W::healthzWithResponse(const C& c, const Editors& e) const {
  return parsed(client.healthz(c, e), parseHealthzResponse);
}
base::Result<ProvidersResponse> W::providersWithResponse(const C& c, const Editors& e) const {
  return parsed(client.providers(c, e), parseProvidersResponse);
}
base::Result<LogoutResponse> W::logoutWithResponse(const C& c, const Editors& e) const {
  return parsed(client.logout(c, e), parseLogoutResponse);
}
base::Result<DiscordCallbackResponse> W::discordCallbackWithResponse(const C& c, const DiscordCallbackParams* p,
                                                                     const Editors& e) const {
  return parsed(client.discordCallback(c, p, e), parseDiscordCallbackResponse);
}
base::Result<DiscordStartResponse> W::discordStartWithResponse(const C& c, const Editors& e) const {
  return parsed(client.discordStart(c, e), parseDiscordStartResponse);
}
base::Result<GithubStartResponse> W::githubStartWithResponse(const C& c, const Editors& e) const {
  return parsed(client.githubStart(c, e), parseGithubStartResponse);
}
base::Result<GithubFinishResponse> W::githubFinishWithResponse(const C& c, const GithubFinishJSONRequestBody& b,
                                                               const Editors& e) const {
  return parsed(client.githubFinish(c, b, e), parseGithubFinishResponse);
}
// The answer does not depend on how the body was supplied, so the raw-body form uses the same
// parser as the typed one.
base::Result<GithubFinishResponse> W::githubFinishWithBodyWithResponse(const C& c, string_view t, string b,
                                                                       const Editors& e) const {
  return parsed(client.githubFinishWithBody(c, t, std::move(b), e), parseGithubFinishResponse);
}
base::Result<SearchAccountsResponse> W::searchAccountsWithResponse(const C& c, const SearchAccountsParams* p,
                                                                   const Editors& e) const {
  return parsed(client.searchAccounts(c, p, e), parseSearchAccountsResponse);
}
// On success the picture is in the body member, with its type given by contentType(). It is held
// in memory as a whole, unlike with the raw call.
base::Result<AvatarResponse> W::avatarWithResponse(const C& c, const AvatarParams* p, const Editors& e) const {
  return parsed(client.avatar(c, p, e), parseAvatarResponse);
}
base::Result<UploadAvatarResponse> W::uploadAvatarWithBodyWithResponse(const C& c, string_view t, string b,
                                                                       const Editors& e) const {
  return parsed(client.uploadAvatarWithBody(c, t, std::move(b), e), parseUploadAvatarResponse);
}
base::Result<SelectAvatarResponse> W::selectAvatarWithResponse(const C& c, const SelectAvatarJSONRequestBody& b,
                                                               const Editors& e) const {
  return parsed(client.selectAvatar(c, b, e), parseSelectAvatarResponse);
}
base::Result<SelectAvatarResponse> W::selectAvatarWithBodyWithResponse(const C& c, string_view t, string b,
                                                                       const Editors& e) const {
  return parsed(client.selectAvatarWithBody(c, t, std::move(b), e), parseSelectAvatarResponse);
}
// On a 204 none of the typed members is set; the status in httpResponse tells success from an
// unlisted error.
base::Result<RemoveAvatarResponse> W::removeAvatarWithResponse(const C& c, const Editors& e) const {
  return parsed(client.removeAvatar(c, e), parseRemoveAvatarResponse);
}
base::Result<ExchangeResponse> W::exchangeWithResponse(const C& c, const ExchangeJSONRequestBody& b,
                                                       const Editors& e) const {
  return parsed(client.exchange(c, b, e), parseExchangeResponse);
}
base::Result<ExchangeResponse> W::exchangeWithBodyWithResponse(const C& c, string_view t, string b,
                                                               const Editors& e) const {
  return parsed(client.exchangeWithBody(c, t, std::move(b), e), parseExchangeResponse);
}
base::Result<ListGroupsResponse> W::listGroupsWithResponse(const C& c, const Editors& e) const {
  return parsed(client.listGroups(c, e), parseListGroupsResponse);
}
base::Result<CreateGroupResponse> W::createGroupWithResponse(const C& c, const CreateGroupJSONRequestBody& b,
                                                             const Editors& e) const {
  return parsed(client.createGroup(c, b, e), parseCreateGroupResponse);
}
base::Result<CreateGroupResponse> W::createGroupWithBodyWithResponse(const C& c, string_view t, string b,
                                                                     const Editors& e) const {
  return parsed(client.createGroupWithBody(c, t, std::move(b), e), parseCreateGroupResponse);
}
base::Result<GroupAuditResponse> W::groupAuditWithResponse(const C& c, const GroupAuditParams* p,
                                                           const Editors& e) const {
  return parsed(client.groupAudit(c, p, e), parseGroupAuditResponse);
}
base::Result<GetGroupResponse> W::getGroupWithResponse(const C& c, string_view name, const Editors& e) const {
  return parsed(client.getGroup(c, name, e), parseGetGroupResponse);
}
base::Result<DeleteGroupResponse> W::deleteGroupWithResponse(const C& c, string_view name, const Editors& e) const {
  return parsed(client.deleteGroup(c, name, e), parseDeleteGroupResponse);
}
// An HTTP refusal, such as a 404, arrives as a successful Result with json404 set when the body is
// JSON. A failed Result means that the call or the decoding broke down.
base::Result<AddMemberResponse> W::addMemberWithResponse(const C& c, string_view name, string_view account,
                                                         const Editors& e) const {
  return parsed(client.addMember(c, name, account, e), parseAddMemberResponse);
}
base::Result<RemoveMemberResponse> W::removeMemberWithResponse(const C& c, string_view name, string_view account,
                                                               const Editors& e) const {
  return parsed(client.removeMember(c, name, account, e), parseRemoveMemberResponse);
}
base::Result<HandoffResponse> W::handoffWithResponse(const C& c, const HandoffJSONRequestBody& b,
                                                     const Editors& e) const {
  return parsed(client.handoff(c, b, e), parseHandoffResponse);
}
base::Result<HandoffResponse> W::handoffWithBodyWithResponse(const C& c, string_view t, string b,
                                                             const Editors& e) const {
  return parsed(client.handoffWithBody(c, t, std::move(b), e), parseHandoffResponse);
}
base::Result<SignOutResponse> W::signOutWithResponse(const C& c, const Editors& e) const {
  return parsed(client.signOut(c, e), parseSignOutResponse);
}
base::Result<ListTokensResponse> W::listTokensWithResponse(const C& c, const Editors& e) const {
  return parsed(client.listTokens(c, e), parseListTokensResponse);
}
base::Result<MintTokenResponse> W::mintTokenWithResponse(const C& c, const MintTokenJSONRequestBody& b,
                                                         const Editors& e) const {
  return parsed(client.mintToken(c, b, e), parseMintTokenResponse);
}
base::Result<MintTokenResponse> W::mintTokenWithBodyWithResponse(const C& c, string_view t, string b,
                                                                 const Editors& e) const {
  return parsed(client.mintTokenWithBody(c, t, std::move(b), e), parseMintTokenResponse);
}
// The parser has slots for errors only, so a revoked token is recognised by the 204 status.
base::Result<RevokeTokenResponse> W::revokeTokenWithResponse(const C& c, string_view id, const Editors& e) const {
  return parsed(client.revokeToken(c, id, e), parseRevokeTokenResponse);
}
base::Result<WhoamiResponse> W::whoamiWithResponse(const C& c, const Editors& e) const {
  return parsed(client.whoami(c, e), parseWhoamiResponse);
}

}  // namespace tarvo::identity::api
