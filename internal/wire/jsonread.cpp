#include "internal/wire/jsonread.h"

#include <google/protobuf/descriptor.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/wire/wire.h"

namespace tarvo::wire {

namespace pb = google::protobuf;
using Json = nlohmann::json;
using FD = pb::FieldDescriptor;

namespace {

// What a JSON key names in one message type, and the tables of its message fields.
struct Table {
  std::unordered_map<std::string, const FD*> byKey;
  std::vector<const Table*> sub;  // by field index: the field's message type, else null
};

// Built once for every message type of the schema, nested and map entries included, and
// never changed after: readers on any thread share it without a lock.
class Tables {
 public:
  Tables() {
    for (const auto* file : schemaFiles()) {
      for (int i = 0; i < file->message_type_count(); ++i) add(file->message_type(i));
    }
    for (auto& [d, t] : tables_) {
      t.sub.resize(static_cast<size_t>(d->field_count()));
      for (int i = 0; i < d->field_count(); ++i) {
        if (const pb::Descriptor* m = d->field(i)->message_type()) t.sub[static_cast<size_t>(i)] = find(m);
      }
    }
  }

  const Table* find(const pb::Descriptor* d) const {
    auto it = tables_.find(d);
    return it == tables_.end() ? nullptr : &it->second;
  }

 private:
  void add(const pb::Descriptor* d) {
    if (tables_.contains(d)) return;
    Table& t = tables_[d];
    // The runtime looks a key up as a JSON name first, then as the field's own name.
    for (int i = 0; i < d->field_count(); ++i) t.byKey.emplace(d->field(i)->json_name(), d->field(i));
    for (int i = 0; i < d->field_count(); ++i) t.byKey.emplace(d->field(i)->name(), d->field(i));
    for (int i = 0; i < d->nested_type_count(); ++i) add(d->nested_type(i));
    for (int i = 0; i < d->field_count(); ++i) {
      if (const pb::Descriptor* m = d->field(i)->message_type()) add(m);
    }
  }

  std::unordered_map<const pb::Descriptor*, Table> tables_;
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// The largest integer a double holds exactly along with all below it: the runtime
// refuses an integer for a double field that the double would round.
constexpr int64_t kExactInDouble = int64_t(1) << 53;

// An integer written as JSON number (not 1.0 nor 1e2) or as a string of plain decimal
// digits, the two forms the store writes.
template <class T>
bool integerOf(const Json& v, T& out) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
    } else {
      return false;  // a negative number
    }
    out = static_cast<T>(i);
    return true;
  }
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  std::string_view digits = s;
  if (digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool doubleOf(const Json& v, double& out) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    int64_t i = 0;
    if (!integerOf(v, i) || i > kExactInDouble || i < -kExactInDouble) return false;
    out = static_cast<double>(i);
    return true;
  }
  if (v.is_number_float()) {
    out = v.get<double>();
    return std::isfinite(out);
  }
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "NaN") out = std::numeric_limits<double>::quiet_NaN();
  else if (s == "Infinity") out = std::numeric_limits<double>::infinity();
  else if (s == "-Infinity") out = -std::numeric_limits<double>::infinity();
  else return false;
  return true;
}

bool floatOf(const Json& v, float& out) {
  double d = 0;
  if (!doubleOf(v, d)) return false;
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return false;
  out = static_cast<float>(d);
  return true;
}

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding and no stray bits, as the store writes bytes.
bool base64Of(const std::string& s, std::string& out) {
  if (s.size() % 4 != 0) return false;
  out.clear();
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    const int pad = last ? (s[i + 3] == '=') + (s[i + 2] == '=' && s[i + 3] == '=') : 0;
    uint32_t bits = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      const int d = base64Digit(s[i + static_cast<size_t>(k)]);
      if (d < 0) return false;
      bits |= static_cast<uint32_t>(d) << (18 - 6 * k);
    }
    if ((pad == 1 && (bits & 0xFF) != 0) || (pad == 2 && (bits & 0xFFFF) != 0)) return false;
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return true;
}

// A declared enum value, by its name or its number.
bool enumOf(const FD* f, const Json& v, int& out) {
  const pb::EnumValueDescriptor* e = nullptr;
  if (v.is_string()) {
    e = f->enum_type()->FindValueByName(v.get_ref<const std::string&>());
  } else if (int32_t n = 0; integerOf(v, n)) {
    e = f->enum_type()->FindValueByNumber(n);
  }
  if (e == nullptr) return false;
  out = e->number();
  return true;
}

constexpr int kMaxDepth = 64;

bool readMessage(const Json& obj, const Table& t, pb::Message& m, int depth);

// One value of f: the field itself, or an element of it when it is repeated.
bool readValue(const FD* f, const Table* sub, const Json& v, pb::Message& m, int depth) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32: {
      int32_t x = 0;
      if (!integerOf(v, x)) return false;
      rep ? r->AddInt32(&m, f, x) : r->SetInt32(&m, f, x);
      return true;
    }
    case FD::CPPTYPE_INT64: {
      int64_t x = 0;
      if (!integerOf(v, x)) return false;
      rep ? r->AddInt64(&m, f, x) : r->SetInt64(&m, f, x);
      return true;
    }
    case FD::CPPTYPE_UINT32: {
      uint32_t x = 0;
      if (!integerOf(v, x)) return false;
      rep ? r->AddUInt32(&m, f, x) : r->SetUInt32(&m, f, x);
      return true;
    }
    case FD::CPPTYPE_UINT64: {
      uint64_t x = 0;
      if (!integerOf(v, x)) return false;
      rep ? r->AddUInt64(&m, f, x) : r->SetUInt64(&m, f, x);
      return true;
    }
    case FD::CPPTYPE_DOUBLE: {
      double x = 0;
      if (!doubleOf(v, x)) return false;
      rep ? r->AddDouble(&m, f, x) : r->SetDouble(&m, f, x);
      return true;
    }
    case FD::CPPTYPE_FLOAT: {
      float x = 0;
      if (!floatOf(v, x)) return false;
      rep ? r->AddFloat(&m, f, x) : r->SetFloat(&m, f, x);
      return true;
    }
    case FD::CPPTYPE_BOOL: {
      if (!v.is_boolean()) return false;
      rep ? r->AddBool(&m, f, v.get<bool>()) : r->SetBool(&m, f, v.get<bool>());
      return true;
    }
    case FD::CPPTYPE_ENUM: {
      int x = 0;
      if (!enumOf(f, v, x)) return false;
      rep ? r->AddEnumValue(&m, f, x) : r->SetEnumValue(&m, f, x);
      return true;
    }
    case FD::CPPTYPE_STRING: {
      if (!v.is_string()) return false;
      std::string x;
      if (f->type() == FD::TYPE_BYTES) {
        if (!base64Of(v.get_ref<const std::string&>(), x)) return false;
      } else {
        x = v.get_ref<const std::string&>();
      }
      rep ? r->AddString(&m, f, std::move(x)) : r->SetString(&m, f, std::move(x));
      return true;
    }
    case FD::CPPTYPE_MESSAGE: {
      if (!v.is_object() || sub == nullptr) return false;
      pb::Message* to = rep ? r->AddMessage(&m, f) : r->MutableMessage(&m, f);
      return readMessage(v, *sub, *to, depth + 1);
    }
  }
  return false;
}

bool readMap(const FD* f, const Table& entry, const Json& v, pb::Message& m, int depth) {
  const pb::Descriptor* d = f->message_type();
  const FD* key = d->map_key();
  const FD* value = d->map_value();
  if (!v.is_object() || key->cpp_type() != FD::CPPTYPE_STRING) return false;
  const Table* valueSub = entry.sub[static_cast<size_t>(value->index())];
  for (const auto& [k, x] : v.items()) {
    if (x.is_null()) return false;
    pb::Message* e = m.GetReflection()->AddMessage(&m, f);
    e->GetReflection()->SetString(e, key, k);
    if (!readValue(value, valueSub, x, *e, depth + 1)) return false;
  }
  return true;
}

// Whether an object in v names the empty key: the runtime refuses it as a field's name,
// and this reader does not follow what it does inside unknown fields.
bool emptyKeyIn(const Json& v) {
  if (v.is_object()) {
    for (const auto& [k, x] : v.items()) {
      if (k.empty() || emptyKeyIn(x)) return true;
    }
  } else if (v.is_array()) {
    for (const auto& x : v) {
      if (emptyKeyIn(x)) return true;
    }
  }
  return false;
}

bool readMessage(const Json& obj, const Table& t, pb::Message& m, int depth) {
  if (depth > kMaxDepth) return false;
  // A field named twice (by both its names) or two members of one oneof: the runtime
  // merges or refuses these, which this reader does not copy.
  std::vector<bool> seen(t.sub.size());
  std::vector<const pb::OneofDescriptor*> oneofs;
  for (const auto& [k, v] : obj.items()) {
    auto it = t.byKey.find(k);
    if (it == t.byKey.end()) {
      if (k.empty() || emptyKeyIn(v)) return false;
      continue;  // unknown fields are ignored
    }
    const FD* f = it->second;
    const auto i = static_cast<size_t>(f->index());
    if (seen[i]) return false;
    seen[i] = true;
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      if (std::find(oneofs.begin(), oneofs.end(), o) != oneofs.end()) return false;
      oneofs.push_back(o);
      if (v.is_null()) return false;
    }
    if (v.is_null()) continue;  // the field's default: left unset
    if (f->is_map()) {
      if (!readMap(f, *t.sub[i], v, m, depth)) return false;
    } else if (f->is_repeated()) {
      if (!v.is_array()) return false;
      for (const auto& x : v) {
        if (x.is_null() || !readValue(f, t.sub[i], x, m, depth)) return false;
      }
    } else if (!readValue(f, t.sub[i], v, m, depth)) {
      return false;
    }
  }
  return true;
}

// Parses the text and says whether some object names a key twice, which the tree
// would keep only once.
Json parseOnce(std::string_view json, bool& twice) {
  std::vector<std::string> keys;
  std::vector<size_t> starts;
  twice = false;
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
        starts.push_back(keys.size());
        break;
      case Json::parse_event_t::key:
        keys.push_back(parsed.get_ref<const std::string&>());
        break;
      case Json::parse_event_t::object_end: {
        // Sorted, not compared pairwise: an object of many keys costs its sort.
        const auto first = keys.begin() + static_cast<std::ptrdiff_t>(starts.back());
        std::sort(first, keys.end());
        twice = twice || std::adjacent_find(first, keys.end()) != keys.end();
        keys.resize(starts.back());
        starts.pop_back();
        break;
      }
      default:
        break;
    }
    return true;
  };
  return Json::parse(json.begin(), json.end(), cb, /*allow_exceptions=*/false);
}

}  // namespace

bool readJsonSure(std::string_view json, pb::Message& out) {
  out.Clear();
  const Table* t = tables().find(out.GetDescriptor());
  if (t == nullptr || json.starts_with("\xEF\xBB\xBF")) return false;  // the tree reader skips a BOM
  bool twice = false;
  const Json tree = parseOnce(json, twice);
  if (twice || !tree.is_object()) return false;
  return readMessage(tree, *t, out, 0);
}

}  // namespace tarvo::wire
