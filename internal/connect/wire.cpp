// Codes, details, options and the small wire pieces both sides share.

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/gzip.h"
#include "internal/connect/connect.h"
#include "internal/connect/wire.h"

namespace tarvo::connect {

// A marker to compare against, returned by receive() when there is no further message.
const base::Error ErrEndOfStream = base::Error::sentinel("EOF");

std::string_view protocolName(Protocol p) {
  switch (p) {
    case Protocol::Connect: return "connect";
    case Protocol::Grpc: return "grpc";
    case Protocol::GrpcWeb: return "grpcweb";
  }
  return "connect";
}

base::Detail detailOf(const Message& msg) {
  return base::Detail{msg.GetDescriptor()->full_name(), msg.SerializeAsString()};
}

// The type is compared first because protobuf bytes of one type often parse as another without an
// error.
bool detailTo(const base::Detail& d, Message& out) {
  if (d.type != out.GetDescriptor()->full_name()) return false;
  return out.ParseFromString(d.value);
}

// An error that was never given a code is Unknown to clients.
Code codeOf(const base::Error& err) { return err.hasCode() ? err.code() : Code::Unknown; }

// The HTTP status of a Connect unary error. Several codes share a status, so clients have to read
// the code from the JSON body; the return after the switch serves values outside the enum.
int httpStatusOf(Code c) {
  switch (c) {
    case Code::Canceled: return 499;
    case Code::Unknown: return 500;
    case Code::InvalidArgument: return 400;
    case Code::DeadlineExceeded: return 504;
    case Code::NotFound: return 404;
    case Code::AlreadyExists: return 409;
    case Code::PermissionDenied: return 403;
    case Code::ResourceExhausted: return 429;
    case Code::FailedPrecondition: return 400;
    case Code::Aborted: return 409;
    case Code::OutOfRange: return 400;
    case Code::Unimplemented: return 501;
    case Code::Internal: return 500;
    case Code::Unavailable: return 503;
    case Code::DataLoss: return 500;
    case Code::Unauthenticated: return 401;
    case Code::OK: return 200;
  }
  return 500;
}

// For answers that carry only an HTTP status. It is not the inverse of httpStatusOf(): NotFound
// goes out as 404, but a bare 404 reads as Unimplemented, and a bare 400 as Internal.
Code codeFromHttpStatus(int status) {
  switch (status) {
    case 400: return Code::Internal;
    case 401: return Code::Unauthenticated;
    case 403: return Code::PermissionDenied;
    case 404: return Code::Unimplemented;
    case 429: return Code::Unavailable;
    case 502:
    case 503:
    case 504: return Code::Unavailable;
    default: return Code::Unknown;
  }
}

base::Error requestTypeMismatch(const Spec& spec) {
  return base::Error(Code::Internal, fmt::format("unexpected request type for {}", spec.procedure));
}

// ---- Interceptors and options ----

namespace {
// Adapts a plain function to an Interceptor. It overrides wrapUnary() alone, so streaming calls
// get whatever the base class does.
class UnaryOnly final : public Interceptor {
 public:
  explicit UnaryOnly(std::function<UnaryFunc(UnaryFunc)> f) : f_(std::move(f)) {}
  UnaryFunc wrapUnary(UnaryFunc next) override { return f_(std::move(next)); }

 private:
  std::function<UnaryFunc(UnaryFunc)> f_;
};
}  // namespace

std::shared_ptr<Interceptor> unaryInterceptor(std::function<UnaryFunc(UnaryFunc)> wrap) {
  return std::make_shared<UnaryOnly>(std::move(wrap));
}

// Only the pointer is kept, so the descriptor has to outlive each Config made with this option.
Option withSchema(const MethodDescriptor* schema) {
  return [schema](Config& c) { c.schema = schema; };
}
// The last use wins. On the server a value of zero or below means no limit.
Option withReadMaxBytes(int64_t n) {
  return [n](Config& c) { c.readMaxBytes = n; };
}
Option withInterceptors(std::vector<std::shared_ptr<Interceptor>> interceptors) {
  return [interceptors = std::move(interceptors)](Config& c) {
    // Appends instead of replacing, so the option can be given several times; those given earlier
    // wrap those given later.
    c.interceptors.insert(c.interceptors.end(), interceptors.begin(), interceptors.end());
  };
}
Option withOptions(std::vector<Option> options) {
  // Applies a group in order, as if its options stood in the outer list at this place.
  return [options = std::move(options)](Config& c) {
    for (const auto& o : options) o(c);
  };
}
Option withSendGzip() {
  return [](Config& c) { c.sendGzip = true; };
}
// Options run in list order on a default Config: a later single value replaces an earlier one,
// while interceptors add up.
Config configOf(const std::vector<Option>& options) {
  Config c;
  for (const auto& o : options) o(c);
  return c;
}

// ---- Wire helpers ----

std::string gzip(std::string_view data) { return base::gzip(data); }

// Inflates at most limit bytes; a negative limit means none. Exceeding it gives the same error as
// an oversized plain message, and other failures pass through as they are.
base::Result<std::string> gunzip(std::string_view data, int64_t limit) {
  size_t max = limit < 0 ? SIZE_MAX : static_cast<size_t>(limit);
  auto out = base::gunzip(data, max);
  if (!out) {
    if (const auto* big = base::as<base::GunzipTooLarge>(out.error())) {
      return base::fail(tooLarge(static_cast<int64_t>(big->seen), limit));
    }
  }
  return out;
}

base::Error tooLarge(int64_t size, int64_t limit) {
  return base::Error(Code::ResourceExhausted,
                     fmt::format("message size {} is larger than configured max {}", size, limit));
}

// Prefixes the payload with one flag byte and its length, high byte first: 300 bytes are announced
// as 00 00 01 2C. readMessage() takes this apart on the server.
std::string envelope(uint8_t flags, std::string_view payload) {
  std::string out;
  out.reserve(5 + payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(flags));
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

std::string base64Encode(std::string_view in, bool pad) {
  // Padding only fills up to a multiple of four, so dropping it loses nothing; base64Decode()
  // below puts it back.
  std::string out = base::base64Encode(in);
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
  std::string s(in);
  // Either alphabet, with or without padding.
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  auto out = base::base64Decode(s);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// The Connect error object. An empty message or an empty list of details is left out, while the
// code is always written.
std::string errorJson(const base::Error& err) {
  nlohmann::json j;
  j["code"] = std::string(base::codeName(codeOf(err)));
  if (!err.text().empty()) j["message"] = err.text();
  auto details = err.details();
  if (!details.empty()) {
    auto arr = nlohmann::json::array();
    // Each inner pair starts with a string, so the JSON library builds an object from the braces
    // and not a nested array.
    for (const auto& d : details) arr.push_back({{"type", d.type}, {"value", base64Encode(d.value, false)}});
    j["details"] = std::move(arr);
  }
  // A message may quote what a client sent: bytes that are not UTF-8 go out replaced.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Lenient on purpose of reading: only a value that is no object gives nullopt. A missing or
// unknown code name leaves the fallback, and malformed details are skipped one by one.
std::optional<base::Error> errorFromJson(const nlohmann::json& j, Code fallback) {
  if (!j.is_object()) return std::nullopt;
  Code code = fallback;
  if (auto it = j.find("code"); it != j.end() && it->is_string()) {
    if (auto c = base::codeFromName(it->get<std::string>())) code = *c;
  }
  std::string message;
  if (auto it = j.find("message"); it != j.end() && it->is_string()) message = it->get<std::string>();
  base::Error e(code, message);
  if (auto it = j.find("details"); it != j.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (!d.is_object() || !d.contains("type") || !d["type"].is_string()) continue;
      std::string type = d["type"].get<std::string>();
      // Accepts a full type URL as well as a bare name: "type.googleapis.com/a.B" is stored as
      // "a.B", the form detailTo() compares with.
      if (auto slash = type.rfind('/'); slash != std::string::npos) type = type.substr(slash + 1);
      std::string value;
      if (d.contains("value") && d["value"].is_string()) {
        auto v = base64Decode(d["value"].get<std::string>());
        // Undecodable base64 drops this detail, whereas a missing value keeps it with empty bytes.
        if (!v) continue;
        value = std::move(*v);
      }
      e.addDetail({std::move(type), std::move(value)});
    }
  }
  return e;
}

// google.rpc.Status by hand: code (1), message (2), details (3, Any: type_url 1, value 2).
namespace {
// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void putBytes(std::string& out, int field, std::string_view b) {
  // The key holds the field number above three bits of wire type; 2 means length-delimited, so
  // field 2 has the key 0x12.
  putVarint(out, (static_cast<uint64_t>(field) << 3) | 2);
  putVarint(out, b.size());
  out.append(b);
}
// Consumes the varint from the front of in. Shifts run from 0 to 63, so at most ten bytes are
// read; input that ends early or runs longer gives false, with the bytes already taken gone from
// in.
bool getVarint(std::string_view& in, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    auto b = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}
// Calls f(field, wiretype, varint, bytes) for each field; false on bad input.
template <class F>
bool eachField(std::string_view in, F f) {
  while (!in.empty()) {
    uint64_t key;
    if (!getVarint(in, key)) return false;
    int field = static_cast<int>(key >> 3);
    int wt = static_cast<int>(key & 7);
    if (wt == 0) {
      uint64_t v;
      if (!getVarint(in, v)) return false;
      f(field, v, std::string_view());
    } else if (wt == 2) {
      uint64_t n;
      // The length comes from the input, so it is held against what is left before anything is cut
      // off; remove_prefix past the end would be undefined.
      if (!getVarint(in, n) || n > in.size()) return false;
      f(field, 0, in.substr(0, n));
      in.remove_prefix(n);
    } else if (wt == 5) {
      // Fixed-width fields, four bytes here and eight below, are stepped over without calling f,
      // so unknown fields of these kinds do no harm.
      if (in.size() < 4) return false;
      in.remove_prefix(4);
    } else if (wt == 1) {
      if (in.size() < 8) return false;
      in.remove_prefix(8);
    } else {
      // Groups and undefined wire types cannot be skipped by a known length, so parsing stops.
      return false;
    }
  }
  return true;
}
}  // namespace

std::string statusProto(const base::Error& err) {
  std::string out;
  // Field 1 with wire type 0, a varint. The fields go out in number order.
  putVarint(out, 1 << 3);
  putVarint(out, static_cast<uint64_t>(codeOf(err)));
  if (!err.text().empty()) putBytes(out, 2, err.text());
  for (const auto& d : err.details()) {
    std::string any;
    // The Any format wants a type URL, so the bare name gets a prefix; errorFromStatusProto()
    // strips it again up to the last slash.
    putBytes(any, 1, "type.googleapis.com/" + d.type);
    putBytes(any, 2, d.value);
    putBytes(out, 3, any);
  }
  return out;
}

std::optional<base::Error> errorFromStatusProto(std::string_view bytes) {
  // Stands when the bytes hold no code field: 2 is UNKNOWN in gRPC's numbering.
  uint64_t code = 2;
  std::string message;
  std::vector<base::Detail> details;
  bool ok = eachField(bytes, [&](int field, uint64_t v, std::string_view b) {
    if (field == 1) code = v;
    if (field == 2) message = std::string(b);
    if (field == 3) {
      base::Detail d;
      eachField(b, [&](int f2, uint64_t, std::string_view b2) {
        if (f2 == 1) {
          std::string t(b2);
          if (auto slash = t.rfind('/'); slash != std::string::npos) t = t.substr(slash + 1);
          d.type = std::move(t);
        }
        if (f2 == 2) d.value = std::string(b2);
      });
      details.push_back(std::move(d));
    }
  });
  // Zero is success and 16 the highest gRPC code; neither success nor a number beyond the range
  // can become an error, so the caller gets nullopt.
  if (!ok || code == 0 || code > 16) return std::nullopt;
  base::Error e(static_cast<Code>(code), message);
  for (auto& d : details) e.addDetail(std::move(d));
  return e;
}

// Makes an error text fit for a gRPC header line: bytes outside printable ASCII and the percent
// sign itself become %XX, while spaces stay. "50%" and a line feed give "50%25%0A", so a message
// cannot break the line it stands on.
std::string percentEncode(std::string_view s) {
  std::string out;
  // Unsigned, so bytes of a multi-byte character compare as above 0x7e and print as two hex
  // digits.
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e || c == '%') {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace tarvo::connect
