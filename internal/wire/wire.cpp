#include "internal/base/codes.h"
#include "internal/base/text.h"
#include "internal/wire/wire.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/type_resolver.h>
#include <google/protobuf/util/type_resolver_util.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "internal/base/crypto.h"
#include "internal/wire/jsonread.h"
#include "tarvo/v1/account.pb.h"
#include "tarvo/v1/clients.pb.h"
#include "tarvo/v1/forecast.pb.h"
#include "tarvo/v1/registry.pb.h"
#include "tarvo/v1/stats.pb.h"
#include "tarvo/v1/tags.pb.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::wire {

namespace pb = google::protobuf;

// Naming one generated type of each file also makes the linker keep every file's code, and
// with it its registration.
std::array<const pb::FileDescriptor*, 7> schemaFiles() {
  return {
      v1::ClientUpdate::descriptor()->file(),            // clients.proto
      v1::GetCloudAccountRequest::descriptor()->file(),  // account.proto
      v1::ForecastLane::descriptor()->file(),            // forecast.proto
      v1::PartRegistration::descriptor()->file(),        // registry.proto
      v1::StillWorking::descriptor()->file(),            // tarvo.proto
      v1::GetStatsRequest::descriptor()->file(),         // stats.proto
      v1::ListTagsRequest::descriptor()->file(),         // tags.proto
  };
}

void registerSchema() { (void)schemaFiles(); }  // built for its side effect

namespace {

// Walks the binary encoding of a message of type d and finds the first string field whose
// bytes are not UTF-8 (its path in out), or bytes that are not well formed. Walking the bytes
// is several times cheaper than walking the message by reflection.
class Utf8Walk {
 public:
  enum class Result { Ok, BadUtf8, Malformed };

  Result walk(const pb::Descriptor* d, const uint8_t* p, const uint8_t* end, int depth) {
    return walk(d, p, end, depth, 0);
  }

  // The failing field's path from the top message, "trays.color".
  std::string path() const {
    std::string out;
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      if (!out.empty()) out += '.';
      out += (*it)->name();
    }
    return out;
  }

 private:
  static constexpr int kMaxDepth = 100;

  // Walks fields up to end (group 0) or up to the end tag of group, leaving p after it.
  // Fields of groups are unknown ones (d is null): their bytes are skipped unread.
  Result walk(const pb::Descriptor* d, const uint8_t*& p, const uint8_t* end, int depth, int group) {
    if (depth > kMaxDepth) return Result::Malformed;
    while (p < end) {
      uint64_t tag;
      if (!varint(p, end, tag)) return Result::Malformed;
      const auto number = static_cast<int>(tag >> 3);
      uint64_t n;
      switch (tag & 7) {
        case 0:
          if (!varint(p, end, n)) return Result::Malformed;
          break;
        case 1:
          if (end - p < 8) return Result::Malformed;
          p += 8;
          break;
        case 5:
          if (end - p < 4) return Result::Malformed;
          p += 4;
          break;
        case 2: {
          if (!varint(p, end, n) || n > static_cast<uint64_t>(end - p)) return Result::Malformed;
          const uint8_t* body = p;
          p += n;
          const pb::FieldDescriptor* f = d != nullptr ? d->FindFieldByNumber(number) : nullptr;
          if (f == nullptr) break;  // unknown: kept as bytes
          if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
            if (!base::validUtf8(std::string_view(reinterpret_cast<const char*>(body), n))) {
              path_.push_back(f);
              return Result::BadUtf8;
            }
          } else if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
            if (Result r = walk(f->message_type(), body, p, depth + 1); r != Result::Ok) {
              path_.push_back(f);
              return r;
            }
          }
          break;
        }
        case 3:  // a group, only ever among unknown fields: skipped whole
          if (Result r = walk(nullptr, p, end, depth + 1, number); r != Result::Ok) return r;
          break;
        case 4:
          return group != 0 && number == group ? Result::Ok : Result::Malformed;
        default:
          return Result::Malformed;
      }
    }
    return group == 0 ? Result::Ok : Result::Malformed;
  }

  static bool varint(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
      const uint8_t b = *p++;
      out |= uint64_t(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }

  std::vector<const pb::FieldDescriptor*> path_;
};

base::Status checkBytes(const pb::Descriptor* d, std::string_view bytes) {
  Utf8Walk w;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  switch (w.walk(d, p, p + bytes.size(), 0)) {
    case Utf8Walk::Result::Ok:
      return base::ok();
    case Utf8Walk::Result::BadUtf8:
      return base::failf("wire: {} of {} is not valid UTF-8", w.path(), d->full_name());
    case Utf8Walk::Result::Malformed:
      break;
  }
  return base::failf("wire: {} does not parse", d->full_name());
}

// The deterministic bytes, unchecked.
bool serialize(const Message& m, std::string& out) {
  pb::io::StringOutputStream raw(&out);
  pb::io::CodedOutputStream coded(&raw);
  coded.SetSerializationDeterministic(true);
  return m.SerializeToCodedStream(&coded) && !coded.HadError();
}

// Stateless past construction, so one serves every thread.
pb::util::TypeResolver* typeResolver() {
  static pb::util::TypeResolver* r =
      pb::util::NewTypeResolverForDescriptorPool("type.googleapis.com", pb::DescriptorPool::generated_pool());
  return r;
}

// A JSON number as ECMAScript's Number::toString writes it: the shortest digits that
// read back the same double, plain from 1e-7 up to 1e21, else with an exponent ("1e-7",
// "1.5e+21"). The runtime's own printer gives 17 digits where fewer do.
std::string shortestNumber(std::string_view token) {
  auto v = base::parseDouble(token);
  if (!v || !std::isfinite(*v)) return std::string(token);
  double d = *v;
  std::string out;
  if (std::signbit(d) && d != 0) {
    out = "-";
    d = -d;
  }
  if (d == 0) return "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int k = static_cast<int>(digits.size());
  const int n = std::stoi(std::string(sci.substr(e + 1))) + 1;  // the decimal point after n digits
  if (k <= n && n <= 21) return out + digits + std::string(static_cast<size_t>(n - k), '0');
  if (0 < n && n <= 21) return out + digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
  if (-6 < n && n <= 0) return out + "0." + std::string(static_cast<size_t>(-n), '0') + digits;
  out += digits.substr(0, 1);
  if (k > 1) out += "." + digits.substr(1);
  return out + (n - 1 < 0 ? "e-" : "e+") + std::to_string(std::abs(n - 1));
}

int hexValue(std::string_view four) {
  int v = 0;
  for (char c : four) {
    int d = base::hexDigit(c);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A JSON string (quotes included, as the runtime wrote it) escaped as JavaScript's
// JSON.stringify escapes: only the quote, the backslash and the characters below
// U+0020 (\b \t \n \f \r, else \u00xx), and a lone surrogate as \udxxx; every other
// character as it is. The runtime also writes "<", ">" and some other characters as
// \uXXXX, which other implementations do not.
void stringifyString(std::string_view in, std::string& out) {
  auto put = [&](int u) {
    switch (u) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\b': out += "\\b"; return;
      case '\f': out += "\\f"; return;
      case '\n': out += "\\n"; return;
      case '\r': out += "\\r"; return;
      case '\t': out += "\\t"; return;
      default:
        if (u < 0x20 || (u >= 0xD800 && u <= 0xDFFF)) {
          out += fmt::format("\\u{:04x}", u);
        } else {
          base::appendRune(out, static_cast<char32_t>(u));
        }
    }
  };
  out += '"';
  for (size_t i = 1; i + 1 < in.size();) {
    const char c = in[i];
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x20) {
        put(c);
      } else {
        out += c;  // UTF-8 passes byte by byte
      }
      ++i;
      continue;
    }
    int u = -1;
    size_t used = 2;
    switch (in[i + 1]) {
      case '"': u = '"'; break;
      case '\\': u = '\\'; break;
      case '/': u = '/'; break;
      case 'b': u = '\b'; break;
      case 'f': u = '\f'; break;
      case 'n': u = '\n'; break;
      case 'r': u = '\r'; break;
      case 't': u = '\t'; break;
      case 'u':
        used = 6;
        u = i + used < in.size() ? hexValue(in.substr(i + 2, 4)) : -1;
        break;
      default: break;
    }
    if (u < 0) {  // no escape the runtime writes: kept as it is
      out.append(in.substr(i, std::min(used, in.size() - 1 - i)));
      i += used;
      continue;
    }
    i += used;
    if (u >= 0xD800 && u <= 0xDBFF && i + 6 < in.size() && in[i] == '\\' && in[i + 1] == 'u') {
      const int low = hexValue(in.substr(i + 2, 4));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
    }
    put(u);
  }
  out += '"';
}

// Every number of a JSON text with a fraction or an exponent written shortest, and
// every string escaped as JSON.stringify escapes, as other implementations write them.
std::string asOthersWrite(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    const char c = json[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < json.size() && json[j] != '"') j += json[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, json.size());
      stringifyString(json.substr(i, j - i), out);
      i = j;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i;
      while (j < json.size() && std::string_view("0123456789+-.eE").find(json[j]) != std::string_view::npos) ++j;
      std::string_view token = json.substr(i, j - i);
      out += token.find_first_of(".eE") == std::string_view::npos ? std::string(token) : shortestNumber(token);
      i = j;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// A zero with its sign bit set is a value to the runtime's printer ("-0"), but zero to
// other implementations, which leave such a field out (or write a listed one as 0):
// every one becomes a plain zero.
void unsignZeros(Message& m) {
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    const auto type = f->cpp_type();
    if (type == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) unsignZeros(*r->MutableRepeatedMessage(&m, f, i));
      } else {
        unsignZeros(*r->MutableMessage(&m, f));
      }
    } else if (type == pb::FieldDescriptor::CPPTYPE_DOUBLE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          if (r->GetRepeatedDouble(m, f, i) == 0) r->SetRepeatedDouble(&m, f, i, 0.0);
        }
      } else if (r->GetDouble(m, f) == 0 && !f->has_presence()) {
        r->ClearField(&m, f);
      } else if (r->GetDouble(m, f) == 0) {
        r->SetDouble(&m, f, 0.0);
      }
    } else if (type == pb::FieldDescriptor::CPPTYPE_FLOAT) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          if (r->GetRepeatedFloat(m, f, i) == 0) r->SetRepeatedFloat(&m, f, i, 0.0f);
        }
      } else if (r->GetFloat(m, f) == 0 && !f->has_presence()) {
        r->ClearField(&m, f);
      } else if (r->GetFloat(m, f) == 0) {
        r->SetFloat(&m, f, 0.0f);
      }
    }
  }
}

// The canonical JSON: as the store keeps it (neither flag), or as the shell shows it,
// written as other implementations write it, on one line or indented.
base::Result<std::string> printJson(const Message& in, bool indented, bool forOthers) {
  const Message* source = &in;
  std::unique_ptr<Message> plain;
  if (forOthers) {
    plain.reset(in.New());
    plain->CopyFrom(in);
    unsignZeros(*plain);
    source = plain.get();
  }
  const Message& m = *source;
  // From our checked, deterministic bytes, so map entries come out in key order too.
  auto bytes = TARVO_TRY(encode(m));
  pb::util::JsonPrintOptions opts;
  opts.add_whitespace = indented;
  opts.always_print_primitive_fields = false;
  opts.always_print_enums_as_ints = false;
  opts.preserve_proto_field_names = false;
  std::string out;
  auto st = pb::util::BinaryToJsonString(typeResolver(), "type.googleapis.com/" + m.GetDescriptor()->full_name(), bytes,
                                         &out, opts);
  if (!st.ok()) return base::failf("wire: json of {}: {}", m.GetDescriptor()->full_name(), st.message().as_string());
  if (!forOthers) return out;
  // The shell's form is held to other implementations', which write doubles shortest and
  // escape less; the store's texts stay as they were written.
  out = asOthersWrite(out);
  if (!indented) return out;
  // The runtime indents by one blank a level; ours is two. Strings never hold a raw line
  // break in JSON, so every line's leading blanks are indentation.
  std::string wide;
  wide.reserve(out.size() * 5 / 4);
  bool lineStart = true;
  for (char c : out) {
    if (lineStart && c == ' ') {
      wide += "  ";
      continue;
    }
    lineStart = c == '\n';
    wide += c;
  }
  while (!wide.empty() && wide.back() == '\n') wide.pop_back();
  return wide;
}

// Field names whose values are credentials wherever they appear.
const std::unordered_set<std::string_view>& secretNames() {
  static const std::unordered_set<std::string_view> names = {"access_code", "token", "secret"};
  return names;
}

// Fields with a plainer name that still carry a credential: outside services' keys and
// the join code that buys an app token.
const std::unordered_set<std::string_view>& secretFields() {
  static const std::unordered_set<std::string_view> names = {
      "tarvo.v1.SetRegistryRequest.key", "tarvo.v1.SetVisionRequest.key", "tarvo.v1.SetReachRequest.key",
      "tarvo.v1.MakeCodeResponse.code",  "tarvo.v1.JoinRequest.code",
  };
  return names;
}

constexpr size_t kBytesShown = 32;

class LogValuePrinter : public pb::TextFormat::FastFieldValuePrinter {
 public:
  void PrintBytes(const std::string& val, pb::TextFormat::BaseTextGenerator* gen) const override {
    if (val.size() > kBytesShown) {
      gen->PrintString("<" + std::to_string(val.size()) + " bytes>");
      return;
    }
    FastFieldValuePrinter::PrintBytes(val, gen);
  }
};

class SecretPrinter : public pb::TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string& val, pb::TextFormat::BaseTextGenerator* gen) const override {
    gen->PrintString(val.empty() ? std::string("\"\"") : std::string("\"[redacted]\""));
  }
  void PrintBytes(const std::string& val, pb::TextFormat::BaseTextGenerator* gen) const override {
    PrintString(val, gen);
  }
};

void registerSecrets(pb::TextFormat::Printer& p, const pb::Descriptor* d,
                     std::unordered_set<const pb::Descriptor*>& seen) {
  if (!seen.insert(d).second) return;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (isSecret(f)) p.RegisterFieldValuePrinter(f, new SecretPrinter);
    if (f->message_type()) registerSecrets(p, f->message_type(), seen);
  }
}

// One printer per process, set up for every file once; Printer is safe to share for printing.
const pb::TextFormat::Printer& logPrinter() {
  static const pb::TextFormat::Printer* printer = [] {
    auto* p = new pb::TextFormat::Printer;
    p->SetSingleLineMode(true);
    p->SetUseUtf8StringEscaping(true);
    // Fields of a newer schema could be anything, a secret included.
    p->SetHideUnknownFields(true);
    p->SetDefaultFieldValuePrinter(new LogValuePrinter);
    std::unordered_set<const pb::Descriptor*> seen;
    for (const pb::FileDescriptor* file : schemaFiles()) {
      for (int i = 0; i < file->message_type_count(); ++i) registerSecrets(*p, file->message_type(i), seen);
    }
    return p;
  }();
  return *printer;
}

}  // namespace

base::Status checkUtf8(const Message& m) {
  std::string bytes;
  if (!serialize(m, bytes)) return base::failf("wire: encode {}", m.GetDescriptor()->full_name());
  return checkBytes(m.GetDescriptor(), bytes);
}

base::Result<std::string> encode(const Message& m) {
  std::string out;
  if (!serialize(m, out)) return base::failf("wire: encode {}", m.GetDescriptor()->full_name());
  if (auto st = checkBytes(m.GetDescriptor(), out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

base::Status decode(std::string_view bytes, Message& out) {
  out.Clear();
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return base::failf("wire: {} of {} bytes is too large", out.GetDescriptor()->full_name(), bytes.size());
  }
  // Checked before the runtime parses, which would also log the bad field.
  TARVO_TRY(checkBytes(out.GetDescriptor(), bytes));
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    out.Clear();
    return base::failf("wire: {} does not parse", out.GetDescriptor()->full_name());
  }
  return base::ok();
}

base::Result<std::string> hash(const Message& m) {
  auto bytes = TARVO_TRY(encode(m));
  return base::sha256Hex(bytes);
}

base::Result<std::string> key(const Message& m) {
  auto bytes = TARVO_TRY(encode(m));
  return base::hexEncode(base::sha256(bytes).substr(0, 16));
}

base::Result<std::string> toJson(const Message& m) { return printJson(m, false, false); }

base::Result<std::string> toJsonLine(const Message& m) { return printJson(m, false, true); }

base::Result<std::string> toJsonIndented(const Message& m) { return printJson(m, true, true); }

base::Status fromJson(std::string_view json, Message& out) {
  out.Clear();
  // Checked before the parse: the parser's cost grows far faster than the text.
  if (auto st = base::checkJson(json); !st) {
    return base::fail(
        base::invalid(fmt::format("wire: json for {}: {}", out.GetDescriptor()->full_name(), st.error().text())));
  }
  // The quick reader takes what it is sure the runtime reads the same; the rest, and
  // every refusal with its words, is the runtime's.
  if (readJsonSure(json, out)) return base::ok();
  out.Clear();
  pb::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto st = pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), &out, opts);
  if (!st.ok()) {
    out.Clear();
    return base::failf("wire: json for {}: {}", out.GetDescriptor()->full_name(), st.message().as_string());
  }
  return base::ok();
}

base::Result<std::string> toStoreText(const Message* m) {
  if (m == nullptr) return std::string();
  auto json = TARVO_TRY(toJson(*m));
  if (json == "{}") return std::string();
  return json;
}

bool fromStoreText(std::string_view text, Message& out) {
  out.Clear();
  if (text.empty()) return false;
  return fromJson(text, out).has_value();
}

std::string enumName(const pb::EnumDescriptor* d, int value) {
  if (d != nullptr) {
    if (const pb::EnumValueDescriptor* v = d->FindValueByNumber(value)) return v->name();
  }
  return std::to_string(value);
}

std::string enumWord(const pb::EnumDescriptor* d, int value) {
  const pb::EnumValueDescriptor* v = d != nullptr ? d->FindValueByNumber(value) : nullptr;
  if (v == nullptr) return std::to_string(value);
  // Every value's name is the enum's prefix and its own name; value 0 is PREFIX_UNSPECIFIED.
  std::string prefix;
  if (const pb::EnumValueDescriptor* zero = d->FindValueByNumber(0)) {
    std::string_view z = zero->name();
    if (z.ends_with("UNSPECIFIED")) prefix = z.substr(0, z.size() - std::string_view("UNSPECIFIED").size());
  }
  const std::string& name = v->name();
  if (!prefix.empty() && name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0) return name.substr(prefix.size());
  return name;
}

bool isSecret(const pb::FieldDescriptor* f) {
  if (f->type() != pb::FieldDescriptor::TYPE_STRING && f->type() != pb::FieldDescriptor::TYPE_BYTES) return false;
  return secretNames().contains(f->name()) || secretFields().contains(f->full_name());
}

std::string logText(const Message& m) {
  std::string out;
  logPrinter().PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

base::Result<base::Detail> toDetail(const Message& m) {
  auto bytes = encode(m);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return base::Detail{m.GetDescriptor()->full_name(), std::move(*bytes)};
}

bool fromDetails(std::span<const base::Detail> details, Message& out) {
  const std::string& want = out.GetDescriptor()->full_name();
  for (const base::Detail& d : details) {
    if (d.type == want && decode(d.value, out)) return true;
  }
  out.Clear();
  return false;
}

base::Detail stillWorkingDetail(std::string_view requestId, int64_t waitedMs) {
  v1::StillWorking w;
  w.set_request_id(std::string(requestId));
  w.set_waited_ms(waitedMs);
  auto d = toDetail(w);
  // A request id that is not UTF-8 could never have arrived over the wire; keep the wait.
  if (!d) {
    w.clear_request_id();
    d = toDetail(w);
  }
  return *d;
}

std::optional<v1::StillWorking> findStillWorking(std::span<const base::Detail> details) {
  v1::StillWorking w;
  if (!fromDetails(details, w)) return std::nullopt;
  return w;
}

const pb::FieldDescriptor* requestIdField(const pb::Descriptor* d) {
  const pb::FieldDescriptor* f = d->FindFieldByName("request_id");
  if (f == nullptr || f->is_repeated() || f->type() != pb::FieldDescriptor::TYPE_STRING) return nullptr;
  return f;
}

std::string requestId(const Message& m) {
  const pb::FieldDescriptor* f = requestIdField(m.GetDescriptor());
  if (f == nullptr) return {};
  return m.GetReflection()->GetString(m, f);
}

bool setRequestId(Message& m, std::string_view id) {
  const pb::FieldDescriptor* f = requestIdField(m.GetDescriptor());
  if (f == nullptr) return false;
  m.GetReflection()->SetString(&m, f, std::string(id));
  return true;
}

}  // namespace tarvo::wire
