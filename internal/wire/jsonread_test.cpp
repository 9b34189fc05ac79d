/*
 * Checks the quick JSON reader against the protobuf runtime's own parser, which serves as the
 * reference. Both tests pass a message type and a text to one judge, which reads the text with the
 * runtime, with the quick reader and with fromJson into three fresh messages, then compares
 * verdicts and contents. The first test runs a table of hand-picked texts and also pins whether
 * the quick reader takes each one. The second fills random messages of the schema's types, prints
 * them with toJson and requires the quick reader to take every text, since that is the form the
 * store holds.
 */
#include "internal/wire/jsonread.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <set>

#include "internal/base/text.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::wire {
namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

// The reference: the runtime's own parser as fromJson used it alone.
bool runtimeReads(std::string_view json, Message& out) {
  // These options must stay the same as those of fromJson's fallback, or the reference would give
  // other verdicts than the parser it stands for.
  pb::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  return pb::util::JsonStringToMessage(pb::StringPiece(json.data(), json.size()), &out, opts).ok();
}

// Deterministic output writes map entries in key order. Without it two equal messages could give
// different bytes, and differences would report a fault that is none.
std::string exactBytes(const Message& m) {
  std::string out;
  pb::io::StringOutputStream raw(&out);
  pb::io::CodedOutputStream coded(&raw);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  return out;
}

// The differences of two messages in words, empty when they are the same: every field
// alike (NaN as NaN), and the same bytes, so a -0 or a present default shows too.
std::string differences(const Message& want, const Message& got) {
  pb::util::DefaultFieldComparator cmp;
  // By default NaN differs from NaN, so a correctly read "NaN" would be reported as a difference.
  cmp.set_treat_nan_as_equal(true);
  pb::util::MessageDifferencer d;
  d.set_field_comparator(&cmp);
  std::string out;
  // Has to be set before Compare, which writes its report into out as it goes.
  d.ReportDifferencesToString(&out);
  // Bytes are compared only when the fields already agree; otherwise out holds the field report.
  // For example, 0.0 and -0.0 are equal as numbers but differ in the sign bit, so only the bytes
  // tell them apart.
  if (d.Compare(want, got) && exactBytes(want) != exactBytes(got)) out = "the same fields in other bytes";
  return out;
}

// The two members are independent: a declined text has sure false and may still carry a fault from
// the fromJson check. Whether declining is acceptable is left to each test.
struct Outcome {
  bool sure = false;  // the quick reader took the text
  std::string fault;  // where it disagrees with the runtime; empty when it agrees
};

// The quick reader may decline anything, but what it takes must be what the runtime
// reads; and fromJson, which adds the fallback, gives the runtime's verdict and message.
Outcome judge(const Message& type, std::string_view json) {
  // The argument type only says which message to create. Each reader gets its own empty one, so a
  // partly filled message left by a refusal cannot affect another reader's result.
  std::unique_ptr<Message> want(type.New()), quick(type.New()), whole(type.New());
  const bool runtimeOk = runtimeReads(json, *want);
  Outcome o;
  o.sure = readJsonSure(json, *quick);
  // When the runtime refuses, the content of want means nothing, so the messages are compared only
  // if both readers accepted.
  if (o.sure && !runtimeOk) o.fault = "taken, but the runtime refuses it";
  else if (o.sure) o.fault = differences(*want, *quick);
  // The quick reader's fault is returned before the fromJson check could overwrite it.
  if (!o.fault.empty()) return o;
  // fromJson runs the same check first and fails on such a text whatever the runtime would say, so
  // comparing the two verdicts here would report an intended refusal as a fault.
  if (!base::checkJson(json)) return o;  // refused before either reader
  const bool wholeOk = fromJson(json, *whole).has_value();
  // Two refusals agree and leave the fault empty; messages are compared only when both accept.
  if (wholeOk != runtimeOk) o.fault = runtimeOk ? "fromJson refuses what the runtime reads" : "fromJson takes a refusal";
  else if (wholeOk) o.fault = differences(*want, *whole);
  return o;
}

// An object of n unknown keys, its first named again at its end when repeat.
std::string manyKeys(int n, bool repeat) {
  // The object opens with a known field, so each added key can begin with a comma. manyKeys(2,
  // true) gives {"id":"P1","k0":0,"k1":1,"k0":0}. With n at 0 the last key would not be a repeat.
  std::string s = R"({"id":"P1")";
  for (int i = 0; i < n; ++i) s += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  if (repeat) s += R"(,"k0":0)";
  return s + "}";
}

TEST(JsonRead, TrickyTextsReadAsTheRuntimeReadsThem) {
  // These empty messages only name the types. The cases hold references to them, so they must be
  // declared first and outlive the table.
  const v1::Printer printer;
  const v1::Tray tray;
  const v1::Task task;
  const v1::MeshInfo mesh;
  const v1::FindingPatches patches;
  const v1::ImportChangerKindRequest blob;
  const v1::MassPropertiesResponse masses;
  const v1::SliceSettings settings;
  const v1::NewPart part;
  struct Case {
    const Message& type;
    std::string json;
    bool sure;  // whether the quick reader should take it
  };
  // False in the last column means the quick reader must decline, not that the text is bad: judge
  // still requires fromJson to match the runtime on it. Many rows come in pairs around a limit.
  // 2147483647 fits an int32 and is taken, 2147483648 is one more and is declined. A double holds
  // 9007199254740992 (2 to the 53rd) exactly but not 9007199254740993, so only the first is taken.
  const Case cases[] = {
      // what the store writes, by both names, and unknown fields of any shape
      {printer, R"({"id":"P1","name":"a","online":true,"status":"PRINTER_STATUS_PRINTING"})", true},
      {printer, R"({"plate_clear":true,"control_allowed":true})", true},
      {printer, R"({"id":"P1","later":{"x":[1,{"y":null}]},"z":"q"})", true},
      {printer, R"({"":1})", false},
      {printer, R"({"later":{"":1}})", false},
      {printer, R"({"later":[{"a":{"":null}}]})", false},
      {printer, R"({"a b":1,"\u0000":2,"id\n":3})", true},
      {printer, R"({"[tarvo.v1.x]":2})", true},
      {printer, R"({"@type":"x"})", true},
      {printer, R"({"status":3})", true},
      {printer, R"({"status":"NOT_A_STATUS","id":"P1"})", false},
      {printer, R"({"status":99})", false},
      {printer, R"({"status":"printer_status_printing"})", false},
      {printer, "{}", true},
      {printer, " \t\r\n{ \"id\" : \"P1\" } \n", true},
      // a field twice
      {printer, R"({"plateClear":true,"plate_clear":false})", false},
      {printer, R"({"id":"a","id":"b"})", false},
      {printer, R"({"current":{"jobId":"a"},"current":{"layer":2}})", false},
      {printer, R"({"trays":[{"index":1}],"trays":[{"index":2}]})", false},
      {printer, manyKeys(20000, true), false},
      {printer, manyKeys(20000, false), true},
      {printer, R"({"current":{"jobId":"a"},"trays":[{"index":1},{"index":2}],"later":{"current":1}})", true},
      // null and presence
      {printer, R"({"headSeesFilament":null,"id":null,"current":null,"trays":null})", true},
      {printer, R"({"headSeesFilament":false})", true},
      {printer, R"({"trays":[null]})", false},
      // shapes the field does not take
      {printer, R"({"trays":{}})", false},
      {printer, R"({"trays":[1]})", false},
      {printer, R"({"trays":{"index":1}})", false},
      {printer, R"({"current":"x"})", false},
      {printer, R"({"current":[]})", false},
      {printer, R"({"id":1})", false},
      {printer, R"({"id":["a"]})", false},
      {printer, R"({"online":"true"})", false},
      {printer, R"({"online":1})", false},
      // texts that are not one JSON object
      {printer, R"({'id':'P1'})", false},
      {printer, R"({id:"P1"})", false},
      {printer, "[]", false},
      {printer, "\"x\"", false},
      {printer, "null", false},
      {printer, "", false},
      {printer, "{}x", false},
      {printer, "{}{}", false},
      {printer, R"({"id":"P1",})", false},
      {printer, "{\"id\":\"a\tb\"}", false},
      {printer, "\xEF\xBB\xBF{\"id\":\"P1\"}", false},
      {printer, "{\"id\":\"P1\"} // a comment", false},
      // strings
      {printer, R"({"id":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t<>\u2028"})", true},
      {printer, R"({"id":"\ud800"})", false},
      {printer, R"({"id":"\udc00\ud800"})", false},
      {printer, R"({"id":"\x41"})", false},
      // int32
      {tray, R"({"remainingPercent":12,"index":-4})", true},
      {tray, R"({"remainingPercent":"12","index":"-4"})", true},
      {tray, R"({"remainingPercent":2147483647,"index":-2147483648})", true},
      {tray, R"({"remainingPercent":"-0"})", true},
      {tray, R"({"remainingPercent":-0})", true},
      {tray, R"({"remainingPercent":2147483648})", false},
      {tray, R"({"remainingPercent":-2147483649})", false},
      {tray, R"({"remainingPercent":"2147483648"})", false},
      {tray, R"({"remainingPercent":12.0})", false},
      {tray, R"({"remainingPercent":1e2})", false},
      {tray, R"({"remainingPercent":12.5})", false},
      {tray, R"({"remainingPercent":"007"})", false},
      {tray, R"({"remainingPercent":" 1"})", false},
      {tray, R"({"remainingPercent":"+1"})", false},
      {tray, R"({"remainingPercent":"1e2"})", false},
      {tray, R"({"remainingPercent":"0x10"})", false},
      {tray, R"({"remainingPercent":""})", false},
      {tray, R"({"remainingPercent":true})", false},
      // int64
      {task, R"({"askedAt":"9223372036854775807","failedAt":"-9223372036854775808"})", true},
      {task, R"({"askedAt":9223372036854775807,"failedAt":-9223372036854775808})", true},
      {task, R"({"askedAt":"9223372036854775808"})", false},
      {task, R"({"askedAt":9223372036854775808})", false},
      {task, R"({"askedAt":18446744073709551616})", false},
      {task, R"({"askedAt":"1.5"})", false},
      {task, R"({"askedAt":1.5})", false},
      // double, and an optional one
      {task, R"({"progress":0})", true},
      {task, R"({"progress":null})", true},
      {task, R"({"progress":-0.0})", true},
      {mesh, R"({"x":1.5,"y":-2.25e-3,"z":1E300,"volume":123})", true},
      {mesh, R"({"x":"NaN","y":"Infinity","z":"-Infinity"})", true},
      {mesh, R"({"x":9007199254740992,"y":-9007199254740992})", true},
      {mesh, R"({"x":-0})", true},
      {mesh, R"({"x":-0.0})", true},
      {mesh, R"({"x":5e-324,"y":2.2250738585072014e-308})", true},
      {mesh, R"({"x":1.7976931348623157e308})", true},
      {mesh, R"({"x":9007199254740993})", false},
      {mesh, R"({"x":1e400})", false},
      {mesh, R"({"x":-1e400})", false},
      {mesh, R"({"x":1e-400})", true},
      {mesh, R"({"x":"nan"})", false},
      {mesh, R"({"x":"1.5"})", false},
      {mesh, R"({"x":"inf"})", false},
      {mesh, R"({"x":.5})", false},
      {mesh, R"({"x":01})", false},
      {mesh, R"({"x":1.})", false},
      {mesh, R"({"x":NaN})", false},
      // float
      {patches, R"({"cellMm":1,"cells":[1.5,0.1,3.4028234663852886e38,-3.4028234663852886e38,"NaN","-Infinity",1e-46]})", true},
      {patches, R"({"cells":[3.5e38]})", false},
      {patches, R"({"cells":[3.40282347e+38]})", false},
      {patches, R"({"cells":[3.4028235677973366e38]})", false},
      {patches, R"({"cells":[]})", true},
      {patches, R"({"cells":[1,[2]]})", false},
      // bytes
      {blob, R"({"data":"QUJD"})", true},
      {blob, R"({"data":"QQ=="})", true},
      {blob, R"({"data":"QUI="})", true},
      {blob, R"({"data":""})", true},
      {blob, R"({"data":"+/8="})", true},
      {blob, R"({"data":"QQ"})", false},
      {blob, R"({"data":"QR=="})", false},
      {blob, R"({"data":"-_8="})", false},
      {blob, R"({"data":"Q Q=="})", false},
      {blob, R"({"data":"Q==="})", false},
      {blob, R"({"data":"=QQQ"})", false},
      {blob, R"({"data":"QQ==QUJD"})", false},
      {blob, R"({"data":"*"})", false},
      // maps
      {masses, R"({"parts":{"a":{"volume":1},"b":{},"":{"area":2}},"missing":true})", true},
      {masses, R"({"parts":{}})", true},
      {masses, R"({"parts":null})", true},
      {masses, R"({"parts":{"a":null}})", false},
      {masses, R"({"parts":{"a":{"volume":1},"a":{"area":2}}})", false},
      {masses, R"({"parts":[]})", false},
      {masses, R"({"parts":{"a":1}})", false},
      {settings, R"({"overrides":{"k":"v","k2":"","\u00e9":"\n"}})", true},
      {settings, R"({"overrides":{"k":1}})", false},
      {settings, R"({"overrides":{"k":null}})", false},
      // oneofs
      {part, R"({"entryId":"e","copies":2,"engrave":false})", true},
      {part, R"({"entryId":""})", true},
      {part, R"({"file":{}})", true},
      {part, R"({"onshape":{"documentId":"d"}})", true},
      {part, R"({"entryId":"e","onshape":{}})", false},
      {part, R"({"entryId":"e","entry_id":"f"})", false},
      {part, R"({"entryId":null})", false},
      {part, R"({"entryId":null,"file":{}})", false},
      {part, R"({"file":null})", false},
  };
  for (const Case& c : cases) {
    // Names the type and text in a failure, as the two expectations below would not tell which row
    // they belong to.
    SCOPED_TRACE(c.type.GetDescriptor()->name() + " " + c.json);
    const Outcome o = judge(c.type, c.json);
    EXPECT_EQ(o.fault, "");
    // Checked in both directions: a reader that starts to take a declined form fails the row even
    // if it reads it correctly, and the table must then be changed on purpose.
    EXPECT_EQ(o.sure, c.sure);
  }
}

// A message of d with a random value in a random choice of its fields, of the values
// that sit at the edges of each type's JSON form.
class Filler {
 public:
  // All randomness comes from this one generator, so the order of calls matters: one more or one
  // fewer draw changes every message filled afterwards.
  explicit Filler(uint32_t seed) : rng_(seed) {}

  // Sets each field with a chance of one in two at the top and one in three below. Fields are
  // visited in order, so within a oneof a later member that is drawn replaces an earlier one.
  void fill(Message& m, int depth) {
    const pb::Descriptor* d = m.GetDescriptor();
    const pb::Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      if (!chance(depth == 0 ? 2 : 3)) continue;
      // Ends the recursion for types that contain themselves. A map field's message type is its
      // entry type, so maps stop at this depth too.
      if (f->message_type() != nullptr && depth >= 3) continue;
      // Must be asked before is_repeated, which is also true of a map; the entry's key and value
      // would otherwise be left out at random.
      if (f->is_map()) {
        const FD* key = f->message_type()->map_key();
        const FD* value = f->message_type()->map_value();
        // Draws 0 to 3 entries, so a chosen map may still end up empty and thus unset.
        for (int n = pick(4); n > 0; --n) {
          Message* e = r->AddMessage(&m, f);
          // Needs a string key: reflection aborts when a setter does not match the field's type,
          // so a schema map with integer keys would need a case of its own here.
          e->GetReflection()->SetString(e, key, text());
          set(*e, value, depth + 1);
        }
      } else if (f->is_repeated()) {
        for (int n = pick(4); n > 0; --n) set(m, f, depth + 1);
      } else {
        set(m, f, depth + 1);
      }
    }
  }

 private:
  bool chance(int oneIn) { return pick(oneIn) == 0; }
  // Gives 0 to n - 1, so n must be above zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  // Four of the five cases aim at the limits, zero and small numbers, which a uniform draw over
  // the whole range would almost never hit.
  template <class T>
  T integer() {
    switch (pick(5)) {
      case 0: return std::numeric_limits<T>::max();
      case 1: return std::numeric_limits<T>::min();
      case 2: return 0;
      // Gives -500 to 499 for a signed type and 0 to 999 for an unsigned one.
      case 3: return static_cast<T>(pick(1000)) - (std::is_signed_v<T> ? 500 : 0);
      // The distribution's default range is 0 to the largest int64. For a 32-bit type the cast
      // keeps the low 32 bits, so negatives occur; for int64_t they come only from the cases
      // above.
      default: return static_cast<T>(std::uniform_int_distribution<int64_t>()(rng_));
    }
  }

  double real() {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // The literal 9007199254740993.0 has no exact double and rounds to 9007199254740992, a number
    // the table above expects to be taken.
    const double edges[] = {0.0,  -0.0,   kNan, kInf,     -kInf,      1e21, 1e-7,   0.1,
                            5e-324, 1e308, -1.7976931348623157e308, 9007199254740993.0, 123.0, -2.5};
    if (chance(2)) return edges[pick(static_cast<int>(std::size(edges)))];
    return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
  }

  float single() {
    const double d = real();
    // NaN and the infinities pass through, as a float has them too. A finite double beyond the
    // range, such as 1e308, becomes 3e38 whatever its sign.
    if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return 3e38f;  // the float's own limit is read by the runtime alone
    return static_cast<float>(d);
  }

  // Valid UTF-8 of the characters JSON escapes or writes with care.
  std::string text() {
    // Each piece is a whole character, so any joining of them stays valid UTF-8. A broken piece
    // would make toJson fail and end the random test.
    static const char* const pieces[] = {"a", "Z", "0", " ", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t",
                                         "\x01", "\x1f", "\x7f", "<", ">", "&", "'", "=", "é", "€",
                                         "\u2028", "\u2029", "😀", "\xef\xbf\xbf", "\xc2\x80", "%", "{", "}"};
    std::string out;
    for (int n = pick(8); n > 0; --n) out += pieces[pick(static_cast<int>(std::size(pieces)))];
    return out;
  }

  // Any byte values will do, since the UTF-8 check covers string fields only. Lengths 0 to 7 reach
  // every remainder by three, and so every form of base64 padding.
  std::string bytes() {
    std::string out;
    for (int n = pick(8); n > 0; --n) out += static_cast<char>(rng_());
    return out;
  }

  // Appends one random value when f is repeated and sets it otherwise. The choice is made in every
  // case because reflection aborts on an Add for a singular field or a Set for a repeated one.
  void set(Message& m, const FD* f, int depth) {
    const pb::Reflection* r = m.GetReflection();
    const bool rep = f->is_repeated();
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: {
        auto x = integer<int32_t>();
        rep ? r->AddInt32(&m, f, x) : r->SetInt32(&m, f, x);
        break;
      }
      case FD::CPPTYPE_INT64: {
        auto x = integer<int64_t>();
        rep ? r->AddInt64(&m, f, x) : r->SetInt64(&m, f, x);
        break;
      }
      case FD::CPPTYPE_UINT32: {
        auto x = integer<uint32_t>();
        rep ? r->AddUInt32(&m, f, x) : r->SetUInt32(&m, f, x);
        break;
      }
      case FD::CPPTYPE_UINT64: {
        auto x = integer<uint64_t>();
        rep ? r->AddUInt64(&m, f, x) : r->SetUInt64(&m, f, x);
        break;
      }
      case FD::CPPTYPE_DOUBLE: {
        auto x = real();
        rep ? r->AddDouble(&m, f, x) : r->SetDouble(&m, f, x);
        break;
      }
      case FD::CPPTYPE_FLOAT: {
        auto x = single();
        rep ? r->AddFloat(&m, f, x) : r->SetFloat(&m, f, x);
        break;
      }
      case FD::CPPTYPE_BOOL: {
        bool x = chance(2);
        rep ? r->AddBool(&m, f, x) : r->SetBool(&m, f, x);
        break;
      }
      case FD::CPPTYPE_ENUM: {
        // Picks by position among the declared values and stores that value's number, so gaps in
        // the numbering do no harm and no undeclared number appears. Such a number is expected to
        // be declined, as the table's status 99 shows.
        const auto* e = f->enum_type()->value(pick(f->enum_type()->value_count()));
        rep ? r->AddEnumValue(&m, f, e->number()) : r->SetEnumValue(&m, f, e->number());
        break;
      }
      case FD::CPPTYPE_STRING: {
        // Strings and bytes share one C++ type, so only the declared type tells them apart.
        auto x = f->type() == FD::TYPE_BYTES ? bytes() : text();
        rep ? r->AddString(&m, f, x) : r->SetString(&m, f, x);
        break;
      }
      case FD::CPPTYPE_MESSAGE:
        // The depth was already raised by fill and is passed on unchanged. The submessage counts
        // as present even if fill then sets nothing in it, which covers the empty object.
        fill(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth);
        break;
    }
  }

  std::mt19937 rng_;
};

// Collects d and the types declared inside it, but not the types its fields refer to; those are
// found through their own files. Map entry types are left out, as they are read only as part of a
// map.
void allTypes(const pb::Descriptor* d, std::set<const pb::Descriptor*>& out) {
  if (d->map_key() != nullptr || !out.insert(d).second) return;
  for (int i = 0; i < d->nested_type_count(); ++i) allTypes(d->nested_type(i), out);
}

// The random message serves to produce a text and to name its type. The readers are compared with
// the runtime's reading of that text, not with the message itself.
TEST(JsonRead, RandomMessagesOfEveryTypeReadAsTheRuntimeReadsThem) {
  // Ordered by address, which can change from run to run, so the fixed seed alone does not decide
  // which message a type gets. The failure text therefore carries the whole JSON.
  std::set<const pb::Descriptor*> types;
  for (const auto* file : schemaFiles()) {
    for (int i = 0; i < file->message_type_count(); ++i) allTypes(file->message_type(i), types);
  }
  std::set<FD::Type> kinds;  // the field types the messages held
  Filler filler(102);
  int faults = 0;
  for (const pb::Descriptor* d : types) {
    const Message* type = pb::MessageFactory::generated_factory()->GetPrototype(d);
    // Twelve messages a type. The count of faults runs across all types, so after ten the
    // remaining types are passed over and the check of kinds at the end may fail as well.
    for (int n = 0; n < 12 && faults < 10; ++n) {
      std::unique_ptr<Message> m(type->New());
      filler.fill(*m, 0);
      std::vector<const FD*> set;
      m->GetReflection()->ListFields(*m, &set);
      // Only fields set on the top message are counted, not those of its submessages. Every type
      // gets its turn at the top, so nested kinds are still reached.
      for (const FD* f : set) kinds.insert(f->type());
      auto json = toJson(*m);
      ASSERT_TRUE(json.has_value()) << json.error().text();
      const Outcome o = judge(*m, *json);
      // Stricter than judge: declining is a fault here, because a text toJson wrote that goes to
      // the fallback loses the speed the quick reader exists for.
      if (o.fault.empty() && o.sure) continue;
      ++faults;
      ADD_FAILURE() << d->full_name() << " " << *json << ": " << (o.sure ? o.fault : "the quick reader declined it");
    }
  }
  // Guards against a test that passes because the schema list yielded few or no types.
  EXPECT_GT(types.size(), 100u);
  const std::set<FD::Type> every = {FD::TYPE_DOUBLE, FD::TYPE_FLOAT,  FD::TYPE_INT64,   FD::TYPE_INT32, FD::TYPE_BOOL,
                                    FD::TYPE_STRING, FD::TYPE_MESSAGE, FD::TYPE_BYTES, FD::TYPE_ENUM};
  // Equality works both ways. A kind that was never drawn fails, and so does a new kind in the
  // schema, such as an unsigned integer, until it is added to the list and so known to be covered.
  EXPECT_EQ(kinds, every);
}

}  // namespace
}  // namespace tarvo::wire
