// The decoding of one message of the browser extension: checked whole before any
// parse, then read as a stream that keeps only what a request holds.
#include "internal/cli/nativerequest.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace tarvo::cli {

using json = nlohmann::json;

namespace {

// The library's words of a parse failure without its "[json.exception...] " tag.
std::string plainWhat(const char* what) {
  std::string_view s(what);
  if (s.starts_with("[json.exception.")) {
    if (auto end = s.find("] "); end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

// A value of the message as the decoder keeps it: the scalars the host reads, and
// only the kind of anything else, so that no part of a message the host does not
// read is held in memory.
struct Value {
  enum class Kind { absent, null, text, boolean, whole, negative, fraction, list, object };
  Value() = default;
  explicit Value(Kind k) : kind(k) {}
  Kind kind = Kind::absent;
  std::string text;
  bool flag = false;
  uint64_t whole = 0;     // a number 0 or above
  int64_t negative = 0;   // a number below 0
};

std::string_view kindOf(const Value& v) {
  switch (v.kind) {
    case Value::Kind::text: return "text";
    case Value::Kind::boolean: return "true or false";
    case Value::Kind::whole:
    case Value::Kind::negative:
    case Value::Kind::fraction: return "a number";
    case Value::Kind::list: return "a list";
    case Value::Kind::object: return "an object";
    default: return "null";
  }
}

bool empty(const Value& v) { return v.kind == Value::Kind::absent || v.kind == Value::Kind::null; }

std::unexpected<base::Error> wrongType(std::string_view key, const Value& v, std::string_view want) {
  return base::failf("{} is {}, not {}", base::quote(key), kindOf(v), want);
}

// The readers of one key: absent and null leave the value empty, as the extension
// leaves out what it does not know.
// A text is moved out: a long one is held once.
base::Status readText(Value& v, std::string_view key, std::string& to) {
  if (empty(v)) return base::ok();
  if (v.kind != Value::Kind::text) return wrongType(key, v, "text");
  to = std::move(v.text);
  return base::ok();
}

base::Status readBool(const Value& v, std::string_view key, bool& to) {
  if (empty(v)) return base::ok();
  if (v.kind != Value::Kind::boolean) return wrongType(key, v, "true or false");
  to = v.flag;
  return base::ok();
}

// A count of copies: a whole number a bed can hold as its own.
base::Status readCount(const Value& v, std::string_view key, int64_t& to) {
  if (empty(v)) return base::ok();
  if (v.kind == Value::Kind::whole) {
    if (v.whole > uint64_t(INT32_MAX)) return base::failf("{} is too large", base::quote(key));
    to = static_cast<int64_t>(v.whole);
    return base::ok();
  }
  if (v.kind != Value::Kind::negative) return wrongType(key, v, "a whole number");
  if (v.negative < INT32_MIN) return base::failf("{} is too large", base::quote(key));
  to = v.negative;
  return base::ok();
}

// The keys the host reads, in the order their errors are told.
constexpr std::string_view kRequestKeys[] = {"id", "type", "extension", "browser", "open", "link", "to", "copies"};
constexpr std::string_view kPartKeys[] = {"partId", "configuration", "copies", "documentId",
                                          "elementId", "name", "elementName"};

template <size_t N>
int keyIndex(const std::string_view (&keys)[N], std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  return -1;
}

struct PartValues {
  Value self;  // its kind, when it is no object
  Value fields[std::size(kPartKeys)];
};

// Reads a message as a stream, keeping the values of the keys above (the last of a
// key given twice) and at most kNativeMaxPicked parts: the memory it takes stays
// within the size of those values, whatever else the message holds.
class RequestReader final : public nlohmann::json_sax<json> {
 public:
  Value top;  // the message itself, as a kind
  Value fields[std::size(kRequestKeys)];
  Value parts;  // the "parts" key, as a kind
  std::vector<PartValues> picked;
  bool overPicked = false;
  std::string parseError;

  bool null() override { return put(Value(Value::Kind::null)); }
  bool boolean(bool b) override {
    Value v(Value::Kind::boolean);
    v.flag = b;
    return put(std::move(v));
  }
  bool number_integer(number_integer_t n) override {
    Value v;
    if (n >= 0) {
      v.kind = Value::Kind::whole;
      v.whole = static_cast<uint64_t>(n);
    } else {
      v.kind = Value::Kind::negative;
      v.negative = n;
    }
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    Value v(Value::Kind::whole);
    v.whole = n;
    return put(std::move(v));
  }
  bool number_float(number_float_t, const string_t&) override { return put(Value(Value::Kind::fraction)); }
  bool string(string_t& s) override {
    // Only a text that is kept is copied.
    Value* at = slot();
    if (at) {
      at->kind = Value::Kind::text;
      at->text = std::move(s);
    }
    return true;
  }
  bool binary(binary_t&) override { return put(Value(Value::Kind::list)); }
  bool start_object(std::size_t) override { return open(Value::Kind::object); }
  bool start_array(std::size_t) override { return open(Value::Kind::list); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (!frames_.empty()) frames_.back().key = keyOf(frames_.back().role, k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    parseError = plainWhat(e.what());
    return false;
  }

 private:
  // What a container is to the reader.
  enum class Role { message, parts, part, skip };
  // A key of the message or of a part: its index, kPartsKey, or -1 for one not read.
  static constexpr int kPartsKey = 100;
  struct Frame {
    Role role;
    int key = -1;
  };

  static int keyOf(Role role, std::string_view k) {
    if (role == Role::message) return k == "parts" ? kPartsKey : keyIndex(kRequestKeys, k);
    if (role == Role::part) return keyIndex(kPartKeys, k);
    return -1;
  }

  // Where the next value goes; null when it is not kept. A new element of the
  // parts list is made here.
  Value* slot() {
    if (frames_.empty()) return &top;
    Frame& f = frames_.back();
    switch (f.role) {
      case Role::message:
        if (f.key == kPartsKey) {
          picked.clear();
          overPicked = false;
          return &parts;
        }
        return f.key >= 0 ? &fields[f.key] : nullptr;
      case Role::part: return f.key >= 0 ? &picked.back().fields[f.key] : nullptr;
      case Role::parts:
        if (picked.size() >= kNativeMaxPicked) {
          overPicked = true;
          return nullptr;
        }
        picked.emplace_back();
        return &picked.back().self;
      case Role::skip: return nullptr;
    }
    return nullptr;
  }
  bool put(Value v) {
    if (Value* at = slot()) *at = std::move(v);
    return true;
  }
  bool open(Value::Kind kind) {
    const bool inMessage = !frames_.empty() && frames_.back().role == Role::message;
    const bool partsKey = inMessage && frames_.back().key == kPartsKey;
    const bool inParts = !frames_.empty() && frames_.back().role == Role::parts;
    Value* at = slot();
    Role role = Role::skip;
    if (at) {
      *at = Value(kind);
      if (frames_.empty() && kind == Value::Kind::object) role = Role::message;
      if (partsKey && kind == Value::Kind::list) role = Role::parts;
      if (inParts && kind == Value::Kind::object) role = Role::part;
    }
    frames_.push_back(Frame{role});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
};

base::Result<NativePart> readPart(PartValues& v) {
  NativePart p;
  if (v.self.kind != Value::Kind::object) return base::failf("a part is {}, not an object", kindOf(v.self));
  TARVO_TRY(readText(v.fields[0], "partId", p.partId));
  TARVO_TRY(readText(v.fields[1], "configuration", p.configuration));
  TARVO_TRY(readCount(v.fields[2], "copies", p.copies));
  TARVO_TRY(readText(v.fields[3], "documentId", p.documentId));
  TARVO_TRY(readText(v.fields[4], "elementId", p.elementId));
  TARVO_TRY(readText(v.fields[5], "name", p.name));
  TARVO_TRY(readText(v.fields[6], "elementName", p.elementName));
  return p;
}

}  // namespace

base::Result<NativeRequest> decodeRequest(std::string_view bytes) {
  // Before any parse: a deep text costs a parser far more than its size, and text
  // that is no UTF-8 could not be told back in an answer.
  TARVO_TRY(base::checkJson(bytes));
  RequestReader in;
  try {
    if (!json::sax_parse(bytes, &in)) return base::fail(in.parseError);
  } catch (const json::exception& e) {
    return base::fail(plainWhat(e.what()));
  }
  if (in.top.kind != Value::Kind::object) return base::failf("the message is {}, not an object", kindOf(in.top));
  NativeRequest r;
  TARVO_TRY(readText(in.fields[0], "id", r.id));
  TARVO_TRY(readText(in.fields[1], "type", r.type));
  TARVO_TRY(readText(in.fields[2], "extension", r.extension));
  TARVO_TRY(readText(in.fields[3], "browser", r.browser));
  TARVO_TRY(readBool(in.fields[4], "open", r.open));
  TARVO_TRY(readText(in.fields[5], "link", r.link));
  TARVO_TRY(readText(in.fields[6], "to", r.to));
  TARVO_TRY(readCount(in.fields[7], "copies", r.copies));
  if (!empty(in.parts)) {
    if (in.parts.kind != Value::Kind::list) return wrongType("parts", in.parts, "a list");
    for (auto& p : in.picked) r.parts.push_back(TARVO_TRY(readPart(p)));
    r.overPicked = in.overPicked;
  }
  return r;
}

}  // namespace tarvo::cli
