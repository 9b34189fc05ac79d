/*
 * Holds the HTTP helpers that do no socket work of their own: query escaping, a header list
 * searched without regard to case, body reading with a size cap, plain-text error answers and a
 * router. Headers keeps its fields in a plain list in insertion order, so a name may occur more
 * than once and lookups scan from the front. In the router, handle() fills a route table, and
 * find() picks from it for both bodyLimit() and serve(), so a request's limit and its handler come
 * from the same choice. What no route takes ends in a 405, the fallback handler or a 404.
 */
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/base/codes.h"
#include "internal/http/http.h"

namespace tarvo::http {

// Works byte by byte, so a UTF-8 character becomes one escape per byte: "a b/é" gives
// "a+b%2F%C3%A9". The bytes are taken as unsigned because isalnum is undefined for negative
// values.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Names the first character that would end or cut a header line, in words ready for an error
// message; nullopt means there is none.
std::optional<std::string_view> headerBreak(std::string_view text) {
  for (char c : text) {
    if (c == '\r') return "a carriage return";
    if (c == '\n') return "a line feed";
    if (c == '\0') return "a NUL";
  }
  return std::nullopt;
}

base::Status keyOnOneLine(std::string_view key, std::string_view whose) {
  auto bad = headerBreak(key);
  if (!bad) return base::ok();
  return base::fail(base::invalid(fmt::format("the key holds {}: give {} as one line", *bad, whose)));
}

// The first field wins when a name repeats. An absent field and an empty one both give an empty
// view; has() tells them apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) out.push_back(v);
  }
  return out;
}

// Drops every field of that name first, so exactly one remains, now at the end of the list.
void Headers::set(std::string_view name, std::string_view value) {
  del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, name); });
}

std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 499: return "Client Closed Request";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

namespace {

// Reads a body to its end, refusing one longer than limit.
template <class Body>
base::Result<std::string> readBody(Body& body, size_t limit, const char* tooLarge) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = TARVO_TRY(body.read(buf, sizeof buf));
    if (n == 0) return out;
    // Checked before appending, so out never outgrows limit; a body of exactly limit bytes passes.
    // With limit 20000, a read of 16384 and then one of 4000 make 20384 and fail.
    if (out.size() + n > limit) return base::fail(tooLarge);
    out.append(buf, n);
  }
}

}  // namespace

base::Result<std::string> Request::readAll(size_t limit) {
  return readBody(*this, limit, "http: request body too large");
}

base::Result<std::string> ClientResponse::readAll(size_t limit) {
  return readBody(*this, limit, "http: response body too large");
}

// A read error ends the loop just as the end of the body does: the caller gets what arrived until
// then and can't tell the two apart.
std::string ClientResponse::readPrefix(size_t limit) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < limit) {
    auto n = read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

void error(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier for another body would not fit this text.
  w.header().del("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(text);
  body += '\n';
  (void)w.write(body);  // a client that went away needs no answer
}

void notFound(ResponseWriter& w) { error(w, "404 page not found", 404); }

// ---- Mux ----

void Mux::handle(std::string pattern, Handler h, uint64_t bodyLimit) {
  Route r;
  // "GET /x" splits at the first space; a pattern without one leaves the method empty, which
  // find() takes as any method.
  if (auto sp = pattern.find(' '); sp != std::string::npos) {
    r.method = pattern.substr(0, sp);
    r.path = pattern.substr(sp + 1);
  } else {
    r.path = std::move(pattern);
  }
  r.h = std::move(h);
  r.bodyLimit = bodyLimit;
  routes_.push_back(std::move(r));
}

void Mux::unknown(Handler h) { unknown_ = std::move(h); }

// A path ending in '/' matches as a prefix, others only exactly, and the longest match wins: for
// "/a/b", "/a/" beats "/". Between equal lengths the route registered first stays.
const Mux::Route* Mux::find(std::string_view method, std::string_view path, bool* methodMismatch) const {
  const Route* best = nullptr;
  if (methodMismatch) *methodMismatch = false;
  for (const Route& r : routes_) {
    bool match = r.path.ends_with('/') ? path.starts_with(r.path) : path == r.path;
    if (!match) continue;
    // A GET route also takes HEAD. Other mismatches are only noted, since a later route may still
    // fit.
    if (!r.method.empty() && r.method != method && !(r.method == "GET" && method == "HEAD")) {
      if (methodMismatch) *methodMismatch = true;
      continue;
    }
    if (!best || r.path.size() > best->path.size()) best = &r;
  }
  // Another route took the request, so the mismatch no longer matters.
  if (best && methodMismatch) *methodMismatch = false;
  return best;
}

uint64_t Mux::bodyLimit(std::string_view method, std::string_view path) const {
  const Route* r = find(method, path, nullptr);
  return r ? r->bodyLimit : kDefaultBodyLimit;
}

void Mux::runInline(std::string_view path) { inline_.emplace(path); }

// Compares whole paths; a trailing '/' doesn't make a prefix here as it does for routes.
bool Mux::inlineOk(std::string_view path) const { return inline_.contains(path); }

void Mux::serve(Request& r, ResponseWriter& w) const {
  bool mismatch = false;
  const Route* route = find(r.method, r.path, &mismatch);
  if (!route) {
    if (mismatch) {
      error(w, "Method Not Allowed", 405);
    } else if (unknown_) {
      unknown_(r, w);
    } else {
      notFound(w);
    }
    return;
  }
  route->h(r, w);
}

// The handler keeps a pointer to this Mux, not a copy, so the Mux must outlive it and stay in
// place.
Handler Mux::handler() const {
  return [this](Request& r, ResponseWriter& w) { serve(r, w); };
}

}  // namespace tarvo::http
