/*
 * Keeps blobs in an asset service reached over HTTP. Put uploads the bytes and returns a location,
 * "asset:" and the service's key; Open turns such a location into a URL by asking the service, and
 * hands back that address instead of the content. Locate describes a location without any request.
 * Put and Open share the base address, the bearer key and the client, and report a failed answer
 * in the same words.
 */
#include "internal/blob/assets.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace tarvo::blob {

namespace {

// Marks a location as this store's. Put writes it and the other two check and strip it, so
// changing it orphans locations already handed out.
constexpr std::string_view kAsset = "asset:";
constexpr size_t kAnswerMax = 1 << 20;

// The paths added to it start with "/", so a base ending in slashes would otherwise give "//v1".
std::string trimmedBase(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A query value escaped as a form: blanks as "+".
std::string escapeQuery(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// A client made here is not kept: without one set, each call builds its own, with a ten minute
// timeout.
std::shared_ptr<http::Client> clientOf(const std::shared_ptr<http::Client>& c) {
  if (c) return c;
  http::ClientOptions o;
  o.timeout = std::chrono::minutes(10);
  return std::make_shared<http::Client>(o);
}

// The answer's body, at most 1 MiB of it; the rest is left unread.
std::string answerBody(http::ClientResponse& res) { return res.readPrefix(kAnswerMax); }

base::Error answered(int status, std::string_view body) {
  return base::errorf("blob: asset service answered {} {}: {}", status, http::statusText(status), base::trim(body));
}

// The member name of an object as a non-empty text, or "".
std::string textMember(const nlohmann::json& j, const char* name) {
  // Text that is not JSON lands here too: parsing without exceptions gives a discarded value,
  // which is no object.
  if (!j.is_object()) return "";
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

// Differs from escapeQuery in the blank: "+" means a space only in a form, so a path needs "%20".
// "a b/c" gives "a%20b%2Fc".
std::string escapeSegment(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (unreserved(c)) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// name is not sent; it is what the digest in the answer is compared with. The key that goes into
// the location is the service's choice.
base::Result<std::string> Assets::Put(const base::Context& ctx, std::string_view name, int64_t size,
                                      std::string_view fileName, Reader& body) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = trimmedBase(Base) + "/v1/assets?filename=" + escapeQuery(assetFileName(fileName)) +
            "&namespace=" + escapeQuery(Namespace) + "&visibility=private";
  req.header.set("Content-Type", "application/octet-stream");
  req.header.set("Authorization", "Bearer " + Key);
  // Our HTTP client sends a body from memory.
  auto bytes = readAll(body, static_cast<size_t>(size));
  if (!bytes) return base::fail(base::wrap(bytes.error(), "blob: asset service"));
  req.body = std::move(*bytes);
  auto res = clientOf(Client)->send(ctx, std::move(req));
  if (!res) return base::fail(base::wrap(res.error(), "blob: asset service"));
  // Read before the status is looked at, because the error for a refused upload quotes it.
  std::string text = answerBody(**res);
  int status = (*res)->status;
  if (status != 200 && status != 201) return base::fail(answered(status, text));
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  std::string key = textMember(j, "key");
  if (key.empty()) return base::fail("blob: asset service answered something unreadable");
  std::string digest = textMember(j, "digest");
  std::string_view d = digest;
  // "sha256:" is optional, so the digest matches name with or without it. An answer that has no
  // digest is not compared.
  if (d.starts_with("sha256:")) d.remove_prefix(7);
  if (!d.empty() && d != name) return base::failf("blob: asset service stored {}, expected {}", digest, name);
  return std::string(kAsset) + key;
}

// Needs a location made by Put; another prefix is refused before any request goes out.
base::Result<Opened> Assets::Open(const base::Context& ctx, std::string_view location) {
  if (!location.starts_with(kAsset)) return base::failf("blob: {} is not an asset location", base::quote(location));
  std::string_view key = location.substr(kAsset.size());
  http::ClientRequest req;
  req.method = "GET";
  // The key is the service's text: one path segment, never a path of its own.
  req.url = trimmedBase(Base) + "/v1/assets/" + escapeSegment(key);
  req.header.set("Authorization", "Bearer " + Key);
  auto res = clientOf(Client)->send(ctx, std::move(req));
  if (!res) return base::fail(base::wrap(res.error(), "blob: asset service"));
  std::string text = answerBody(**res);
  int status = (*res)->status;
  if (status != 200) return base::fail(answered(status, text));
  std::string url = textMember(nlohmann::json::parse(text, nullptr, false), "url");
  if (url.empty()) return base::fail("blob: asset service gave no URL");
  Opened o;
  // Only the address is set: the content is not fetched here, so whoever uses the result has to
  // follow the URL.
  o.address = url;
  return o;
}

// Missing means only that the prefix is not ours. The service is not asked, so a deleted asset is
// still described as being there, with its key unescaped.
Location Assets::Locate(std::string_view location) const {
  Location l;
  if (!location.starts_with(kAsset)) {
    l.Missing = true;
    return l;
  }
  l.Elsewhere = "the asset service at " + Base + ", " + std::string(location.substr(kAsset.size()));
  return l;
}

}  // namespace tarvo::blob
