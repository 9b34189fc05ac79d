/*
 * Pins down what the tarvo::wire helpers write and what they refuse, across binary encoding,
 * compact and indented JSON, the store's text, log lines, hashes, error details and schema
 * lookups. A typical case builds a generated message, passes it through one helper and compares
 * the whole text or byte string, often reading it back to show that nothing was lost. Two small
 * helpers unwrap the results of encode and toJson so that an expectation fits on one line. The
 * tests keep no data between them; those that walk the descriptors get them from one function that
 * registers the schema first.
 */
#include "internal/wire/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include <set>

#include "tarvo/v1/account.pb.h"
#include "tarvo/v1/clients.pb.h"
#include "tarvo/v1/registry.pb.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::wire {
namespace {

namespace pb = google::protobuf;
using ::testing::HasSubstr;
using ::testing::Not;

// A failed encode is recorded as a non-fatal failure and the caller goes on with an empty string.
// An expectation of "" would then still match, but the test fails all the same.
std::string mustEncode(const Message& m) {
  auto b = encode(m);
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().text());
  return b.value_or("");
}

// Here the fallback cannot be mistaken for a result, since even an empty message gives "{}".
std::string mustJson(const Message& m) {
  auto j = toJson(m);
  EXPECT_TRUE(j.has_value()) << (j ? "" : j.error().text());
  return j.value_or("");
}

// ---- presence

TEST(Presence, OptionalBoolKeepsSetFalseApartFromUnset) {
  struct Case {
    const char* name;
    // nullopt means the setter is never called, which is a different state from calling it with
    // false.
    std::optional<bool> value;
    std::string json;
  };
  const Case cases[] = {
      {"never set", std::nullopt, "{\"id\":\"P1\"}"},
      {"set false", false, "{\"id\":\"P1\",\"headSeesFilament\":false}"},
      {"set true", true, "{\"id\":\"P1\",\"headSeesFilament\":true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Printer p;
    p.set_id("P1");
    // Calling the setter is what creates presence, even with false, so the unset case has to skip
    // the call altogether.
    if (c.value) p.set_head_sees_filament(*c.value);

    // Fields come out in number order, so the bool is last: two tag bytes and one value byte. With
    // "P1" the id takes 4 bytes, the total is 7, and the tag is found at 7 - 3 = 4.
    std::string bytes = mustEncode(p);
    // Field 34, varint: the tag is two bytes, 0x90 0x02.
    EXPECT_EQ(bytes.find("\x90\x02"), c.value ? bytes.size() - 3 : std::string::npos);
    auto back = decode<v1::Printer>(bytes);
    ASSERT_TRUE(back.has_value());
    // The getter alone gives false for both unset and set false; only the has_ call tells the two
    // apart, so both are checked.
    EXPECT_EQ(back->has_head_sees_filament(), c.value.has_value());
    EXPECT_EQ(back->head_sees_filament(), c.value.value_or(false));

    EXPECT_EQ(mustJson(p), c.json);
    auto fromText = fromStoreText<v1::Printer>(c.json);
    ASSERT_TRUE(fromText.has_value());
    EXPECT_EQ(fromText->has_head_sees_filament(), c.value.has_value());
    EXPECT_EQ(fromText->head_sees_filament(), c.value.value_or(false));
  }
}

// Plain scalars have no presence: setting one to its default is the same as not setting it. A
// sub-message does have presence, and asking for it through its mutable getter is enough to create
// it.
TEST(Presence, ZeroScalarsAreNotWrittenButEmptySubMessagesAre) {
  v1::Printer p;
  p.set_online(false);
  p.set_wifi_dbm(0);
  p.set_status(v1::PRINTER_STATUS_UNSPECIFIED);
  EXPECT_EQ(mustEncode(p), "");
  EXPECT_EQ(mustJson(p), "{}");

  p.mutable_temperatures();  // present though empty
  // 0x62 is 12 * 8 + 2, field 12 length-delimited, followed by length 0. The explicit size 2 is
  // needed because the literal holds a NUL, at which a plain C string would end.
  EXPECT_EQ(mustEncode(p), std::string("\x62\x00", 2));
  EXPECT_EQ(mustJson(p), "{\"temperatures\":{}}");
}

TEST(Presence, GettersOfAnAbsentOneofGiveZeroValues) {
  v1::WatchResponse w;
  EXPECT_EQ(w.event_case(), v1::WatchResponse::EVENT_NOT_SET);
  EXPECT_FALSE(w.has_printer());
  EXPECT_FALSE(w.has_change());
  // Reading through an absent member gives default instances at every level and selects nothing in
  // the oneof, so chained getters need no has_ check first.
  EXPECT_EQ(w.printer().id(), "");
  EXPECT_EQ(w.printer().temperatures().nozzle(), 0);
  EXPECT_EQ(w.printer().status(), v1::PRINTER_STATUS_UNSPECIFIED);

  // A member set to an empty message still has presence and is written.
  w.mutable_change();
  EXPECT_EQ(w.event_case(), v1::WatchResponse::kChange);
  EXPECT_EQ(mustJson(w), "{\"change\":{}}");
}

// ---- enums

TEST(Enums, UndeclaredNumberSurvivesEveryForm) {
  v1::Printer p;
  // The cast is needed because 77 has no declared constant. Proto3 enums are open, so the number
  // is stored as it is.
  p.set_status(static_cast<v1::PrinterStatus>(77));

  auto back = decode<v1::Printer>(mustEncode(p));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(static_cast<int>(back->status()), 77);

  std::string json = mustJson(p);
  // With no name to print, JSON carries the bare number, and the reader must take a number where
  // it would otherwise find a name.
  EXPECT_EQ(json, "{\"status\":77}");
  auto fromText = fromStoreText<v1::Printer>(json);
  ASSERT_TRUE(fromText.has_value());
  EXPECT_EQ(static_cast<int>(fromText->status()), 77);

  EXPECT_EQ(logText(p), "status: 77");
  EXPECT_EQ(enumName(p.status()), "77");
  EXPECT_EQ(enumWord(p.status()), "77");
}

TEST(Enums, NamesAndWords) {
  struct Case {
    std::string name, word;
    // These are filled while the table is built, since each row has its own enum type and the loop
    // then only compares strings.
    std::string got, gotWord;
  };
  const Case cases[] = {
      {"PRINTER_STATUS_OFFLINE", "OFFLINE", enumName(v1::PRINTER_STATUS_OFFLINE), enumWord(v1::PRINTER_STATUS_OFFLINE)},
      {"PRINT_ACTION_PAUSE", "PAUSE", enumName(v1::PRINT_ACTION_PAUSE), enumWord(v1::PRINT_ACTION_PAUSE)},
      {"TOPIC_UNSPECIFIED", "UNSPECIFIED", enumName(v1::TOPIC_UNSPECIFIED), enumWord(v1::TOPIC_UNSPECIFIED)},
      {"BUILD_PLATE_SIDE_FIRST", "FIRST", enumName(v1::BUILD_PLATE_SIDE_FIRST), enumWord(v1::BUILD_PLATE_SIDE_FIRST)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.name);
    EXPECT_EQ(c.gotWord, c.word);
  }
  // The descriptor form takes a plain int, so it can be asked about a negative number too; without
  // a matching value it falls back to the decimal digits.
  EXPECT_EQ(enumName(v1::PrinterStatus_descriptor(), -3), "-3");
}

// ---- the store's text

TEST(StoreText, EmptyAndAbsentAreTheEmptyText) {
  // A null pointer and a message with nothing set share one form, the empty text. This differs
  // from toJson, which writes "{}" for an empty message.
  v1::SliceSummary empty;
  EXPECT_EQ(toStoreText(nullptr).value(), "");
  EXPECT_EQ(toStoreText(empty).value(), "");

  v1::SliceSummary s;
  s.set_grams(12.5);
  EXPECT_EQ(toStoreText(s).value(), "{\"grams\":12.5}");

  v1::SliceSummary withEmptyReview;
  // Presence alone makes the outer message non-empty, so the text is written although no scalar is
  // set anywhere.
  withEmptyReview.mutable_review();
  EXPECT_EQ(toStoreText(withEmptyReview).value(), "{\"review\":{}}");
}

TEST(StoreText, Reading) {
  struct Case {
    const char* name;
    std::string text;
    // Whether reading gives a message at all. When false, the two columns below are not looked at.
    bool present;
    std::string material;  // of the SliceSummary read back
    int plate;
  };
  // The rows separate two outcomes: text that is broken or of the wrong type gives no message,
  // while unknown fields and null fields are passed over and the rest is still read.
  const Case cases[] = {
      {"empty text is absent", "", false, "", 0},
      {"not json is absent", "grams=3", false, "", 0},
      {"cut short is absent", "{\"material\":\"PLA\"", false, "", 0},
      {"empty object is present", "{}", true, "", 0},
      {"json names", "{\"material\":\"PLA\",\"plate\":2}", true, "PLA", 2},
      {"schema names", "{\"material\":\"PETG\",\"thumbnail_sha256\":\"ab\",\"plate\":3}", true, "PETG", 3},
      {"unknown field ignored", "{\"material\":\"PLA\",\"spoolsLeft\":4,\"nested\":{\"a\":[1]}}", true, "PLA", 0},
      {"wrong type is absent", "{\"plate\":\"two\"}", false, "", 0},
      {"null is absent", "null", false, "", 0},
      {"text after the object is absent", "{} x", false, "", 0},
      {"a null field is unset", "{\"material\":null,\"plate\":1}", true, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = fromStoreText<v1::SliceSummary>(c.text);
    // An ASSERT, because the lines below dereference the optional; a wrong row therefore ends the
    // whole test rather than only its own turn.
    ASSERT_EQ(s.has_value(), c.present);
    if (!s) continue;
    EXPECT_EQ(s->material(), c.material);
    EXPECT_EQ(s->plate(), c.plate);
  }
  // The table has no column for the thumbnail, so the row with schema names would pass even if
  // that field were dropped as unknown. This checks its value.
  auto s = fromStoreText<v1::SliceSummary>("{\"thumbnail_sha256\":\"ab\"}");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->thumbnail_sha256(), "ab");
}

// An enum name the schema lacks costs only its own field: the id beside it is still read and the
// status stays at its zero value. The second text shows that a known name does arrive.
TEST(StoreText, UnknownEnumNameIsIgnored) {
  auto p = fromStoreText<v1::Printer>("{\"id\":\"P1\",\"status\":\"PRINTER_STATUS_ON_THE_MOON\"}");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->id(), "P1");
  EXPECT_EQ(p->status(), v1::PRINTER_STATUS_UNSPECIFIED);
  auto q = fromStoreText<v1::Printer>("{\"status\":\"PRINTER_STATUS_OFFLINE\"}");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->status(), v1::PRINTER_STATUS_OFFLINE);
}

// The field names inside the stored text are part of a contract with the queries, so renaming a
// field in the schema must fail here. Note that thumbnail_sha256 is written in its JSON form,
// thumbnailSha256.
TEST(StoreText, NamesTheStoreQueriesAppear) {
  v1::SliceSummary s;
  s.set_grams(3.25);
  s.set_material("PLA");
  s.set_thumbnail_sha256(std::string(64, 'a'));
  std::string json = mustJson(s);
  EXPECT_THAT(json, HasSubstr("\"grams\":3.25"));
  EXPECT_THAT(json, HasSubstr("\"material\":\"PLA\""));
  EXPECT_THAT(json, HasSubstr("\"thumbnailSha256\":\"aaaa"));
}

// ---- JSON forms

TEST(Json, CompactAndIndentedForms) {
  v1::Printer p;
  p.set_id("P1");
  // Protobuf's JSON writes 64-bit integers as strings, because a JavaScript number cannot hold
  // them all exactly; hence the quotes expected around this value.
  p.set_updated_at(1700000000123);
  p.mutable_temperatures()->set_nozzle(215.5);
  p.add_codes_aside("0300_400C");
  v1::OnshapeCall call;
  call.set_method("Warm");
  // The size is given because the first byte is NUL. Bytes fields become base64 in JSON: 00 ff 10
  // splits into the six-bit groups 0, 15, 60 and 16, which are "AP8Q".
  call.set_request(std::string("\x00\xff\x10", 3));

  EXPECT_EQ(mustJson(p),
            "{\"id\":\"P1\",\"temperatures\":{\"nozzle\":215.5},\"updatedAt\":\"1700000000123\","
            "\"codesAside\":[\"0300_400C\"]}");
  EXPECT_EQ(toJsonIndented(p).value(),
            "{\n"
            "  \"id\": \"P1\",\n"
            "  \"temperatures\": {\n"
            "    \"nozzle\": 215.5\n"
            "  },\n"
            "  \"updatedAt\": \"1700000000123\",\n"
            "  \"codesAside\": [\n"
            "    \"0300_400C\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(mustJson(call), "{\"method\":\"Warm\",\"request\":\"AP8Q\"}");
  // A value holding a line break or leading blanks keeps them escaped and untouched.
  v1::Printer q;
  // The blanks inside the string look like indentation and the line break like a layout break, so
  // an indenter that did not track strings would damage them.
  q.set_name("  two\nlines");
  EXPECT_EQ(toJsonIndented(q).value(), "{\n  \"name\": \"  two\\nlines\"\n}");
}

// The shell's JSON writes doubles as JavaScript writes them: the shortest digits
// that read back the same number, an exponent only far from 1. The store's compact
// texts keep the runtime's own digits.
TEST(Json, IndentedDoublesAreShortest) {
  struct Case {
    double v;
    std::string_view text;
  };
  // The small and large rows sit at JavaScript's limits: 0.000001 is still written out while 1e-7
  // takes an exponent, and 1e21 takes one with a plus sign while 123456789012345680 does not.
  const Case cases[] = {
      {8.928680981595093, "8.928680981595093"},
      {9.999999999999998, "9.999999999999998"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {30, "30"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {1.5e-10, "1.5e-10"},
      {1e21, "1e+21"},
      {123456789012345680.0, "123456789012345680"},
  };
  for (const auto& c : cases) {
    v1::Printer p;
    // The name holds a number with more digits than needed, to show that shortening touches number
    // tokens only and not digits inside a string.
    p.set_name("1.10000000000000009 stays as typed");
    p.mutable_temperatures()->set_nozzle(c.v);
    // Doubled braces are fmt's escape for a single one; the lone pair takes the expected number.
    const std::string want = fmt::format(
        "{{\n  \"name\": \"1.10000000000000009 stays as typed\",\n  \"temperatures\": {{\n    \"nozzle\": {}\n  }}\n}}",
        c.text);
    EXPECT_EQ(toJsonIndented(p).value(), want) << c.text;
  }
  v1::Printer q;
  // The same value as in the first row, now in the compact form, which gives 17 digits where the
  // indented form gives 16.
  q.mutable_temperatures()->set_nozzle(8.928680981595093);
  EXPECT_EQ(mustJson(q), "{\"temperatures\":{\"nozzle\":8.9286809815950932}}");

  // A zero with its sign is zero: a field of one is left out, a listed one written 0.
  v1::Face f;
  f.mutable_rotation()->set_x(-0.0);
  f.mutable_rotation()->set_w(1);
  v1::Polyline line;
  // List entries have no presence, so this one must be written as 0. Leaving it out would move
  // -1.5 to the front and change the list.
  line.add_points(-0.0f);
  line.add_points(-1.5f);
  EXPECT_EQ(toJsonIndented(f).value(), "{\n  \"rotation\": {\n    \"w\": 1\n  }\n}");
  EXPECT_EQ(toJsonIndented(line).value(), "{\n  \"points\": [\n    0,\n    -1.5\n  ]\n}");
  EXPECT_EQ(f.rotation().x(), -0.0) << "the message shown is not changed";
  // The comparison above cannot see the sign, since -0.0 == 0.0 holds; signbit is what shows that
  // the message kept its negative zero.
  EXPECT_TRUE(std::signbit(f.rotation().x()));
}

// The shell's JSON escapes strings as JSON.stringify does (as protobuf-es does,
// without HTML escaping): the quote, the backslash and what is below U+0020, nothing
// more. The runtime's own escapes of "<", ">" and some other characters are undone;
// the store's compact texts keep them.
TEST(Json, ShownStringsAreEscapedAsJavaScriptEscapes) {
  struct Case {
    std::string in, shown;
  };
  const Case cases[] = {
      {"<b> & </b>", "<b> & </b>"},
      {"a\u2028b\u2029c", "a\u2028b\u2029c"},
      {"tab\tnl\ncr\r", "tab\\tnl\\ncr\\r"},
      {"\x1b[31mRED\x1b[0m", "\\u001b[31mRED\\u001b[0m"},
      {"bell\a bs\b ff\f del\x7f", "bell\\u0007 bs\\b ff\\f del\x7f"},
      {"q\" s\\ /", "q\\\" s\\\\ /"},
      {"soft\u00adhy\u200bphen \u0085 \ufeff", "soft\u00adhy\u200bphen \u0085 \ufeff"},
      {"emoji \U0001F600 \u00e4", "emoji \U0001F600 \u00e4"},
  };
  for (const auto& c : cases) {
    v1::Printer p;
    p.set_name(c.in);
    EXPECT_EQ(toJsonIndented(p).value(), "{\n  \"name\": \"" + c.shown + "\"\n}") << c.in;
    // The one-line form follows the same escaping as the indented one and differs only in layout.
    EXPECT_EQ(toJsonLine(p).value(), "{\"name\":\"" + c.shown + "\"}") << c.in;
  }
  v1::Printer lt;
  lt.set_name("<");
  EXPECT_EQ(mustJson(lt), "{\"name\":\"\\u003c\"}");  // the store's text as it always was
}

// A deep or broken text is refused before the parser sees it, and nothing of it stays.
TEST(Json, FromJsonRefusesDeepNestingAndBadUtf8) {
  v1::Printer p;
  // Set beforehand so that the refusal below can be seen to clear the message and not merely leave
  // it alone.
  p.set_id("left over");
  // Deep arrays inside a repeated field: the parser alone would spend its time on them.
  std::string deep = "{\"codesAside\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The text nests 100,000 arrays against a limit of 100 levels, and its brackets balance, so
  // depth is the only reason to refuse it.
  auto st = fromJson(deep, p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), base::Code::InvalidArgument);
  EXPECT_EQ(st.error().text(), "wire: json for tarvo.v1.Printer: JSON message nests deeper than 100 levels");
  EXPECT_EQ(p.id(), "");

  st = fromJson("{\"name\":\"a\xff\"}", p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "wire: json for tarvo.v1.Printer: invalid UTF-8 in JSON message");

  // Ordinary nesting still reads.
  ASSERT_TRUE(fromJson("{\"id\":\"P1\",\"temperatures\":{\"nozzle\":215.5},\"codesAside\":[\"x\"]}", p));
  EXPECT_EQ(p.id(), "P1");
  // The store's reader has to turn down the same deep text when it fills a message given by the
  // caller.
  EXPECT_FALSE(fromStoreText(deep, p));
}

// ---- binary and hashes

TEST(Binary, MapOrderDoesNotChangeBytesOrHash) {
  v1::Revision a, b;
  // The empty string is a valid map key and sorts before the others, so it has to come first in
  // the JSON below.
  const std::pair<const char*, const char*> entries[] = {{"zeta", "1"}, {"alpha", "2"}, {"mid", "3"}, {"", "4"}};
  for (auto [k, v] : entries) (*a.mutable_fields())[k] = v;
  // The index is a signed int so that it can reach -1 and end the loop; an unsigned one would wrap
  // round. Inserting in reverse gives the second map another history with the same contents.
  for (int i = std::size(entries) - 1; i >= 0; --i) (*b.mutable_fields())[entries[i].first] = entries[i].second;
  a.set_id("r1");
  b.set_id("r1");
  EXPECT_EQ(mustEncode(a), mustEncode(b));
  EXPECT_EQ(hash(a).value(), hash(b).value());
  // The JSON follows the same bytes, so its keys come in order too.
  EXPECT_EQ(mustJson(a), mustJson(b));
  EXPECT_EQ(mustJson(a), "{\"id\":\"r1\",\"fields\":{\"\":\"4\",\"alpha\":\"2\",\"mid\":\"3\",\"zeta\":\"1\"}}");

  (*b.mutable_fields())["alpha"] = "changed";
  // The counterpart to the equal hashes above: changing one value must change the hash, so
  // equality there is not a constant answer.
  EXPECT_NE(hash(a).value(), hash(b).value());
}

TEST(Binary, HashAndKeyForms) {
  v1::Slice empty;
  // SHA-256 of no bytes.
  EXPECT_EQ(hash(empty).value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The key is the first 32 of the hash's 64 hex digits, that is 128 of its 256 bits.
  EXPECT_EQ(key(empty).value(), "e3b0c44298fc1c149afbf4c8996fb924");

  v1::Slice s;
  s.set_name("plate");
  std::string h = hash(s).value();
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(key(s).value(), h.substr(0, 32));
  // Only lower-case digits are accepted, since hashes are compared as strings and "AB" would not
  // equal "ab".
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Binary, FloatListsReadPackedAndUnpacked) {
  v1::FindingPatches f;
  f.add_cells(1.0f);
  f.add_cells(2.5f);
  // Ours are written packed: tag 2/length-delimited, 8 bytes.
  std::string packed = mustEncode(f);
  EXPECT_EQ(packed.substr(0, 2), std::string("\x12\x08", 2));

  // The same list written unpacked: each value with its own tag 2/fixed32.
  std::string unpacked;
  for (float v : {1.0f, 2.5f}) {
    // 0x15 is 2 * 8 + 5: field 2 with wire type 5, a fixed 32-bit value.
    unpacked += '\x15';
    // Fixed32 is little-endian on the wire, so copying the float's memory gives the right bytes on
    // a little-endian host.
    unpacked.append(reinterpret_cast<const char*>(&v), 4);
  }
  // A parser has to accept both layouts of a repeated scalar, whichever one it writes itself.
  for (const std::string& bytes : {packed, unpacked}) {
    auto back = decode<v1::FindingPatches>(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_THAT(back->cells(), ::testing::ElementsAre(1.0f, 2.5f));
  }
  // Mixed: a packed run followed by one unpacked value appends.
  auto mixed = decode<v1::FindingPatches>(packed + unpacked.substr(0, 5));
  // The five bytes added were one tag and the four bytes of 1.0, so the list ends in a second 1.0
  // and does not start afresh.
  ASSERT_TRUE(mixed.has_value());
  EXPECT_THAT(mixed->cells(), ::testing::ElementsAre(1.0f, 2.5f, 1.0f));
}

TEST(Binary, MalformedInputIsRefused) {
  // Each row breaks one rule. "\x0a\x05P1" promises five bytes and has two; 0x0f and 0x0c are
  // field 1 with wire types 7 and 4; 0x5a is field 11 with length 0x80 0x01 = 128 and one byte
  // after it; 0xc3 needs a continuation byte, which 0x28 is not.
  const std::pair<const char*, std::string> cases[] = {
      {"cut short", std::string("\x0a\x05P1", 4)},
      {"wire type 7 does not exist", std::string("\x0f\x00", 2)},
      {"end of a group never begun", std::string("\x0c", 1)},
      {"length beyond the end", std::string("\x5a\x80\x01\x00", 4)},
      {"string not UTF-8", std::string("\x0a\x02\xc3\x28", 4)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    v1::Printer p;
    // A value from before the call must not outlive a failed decode, or a caller could take it for
    // decoded data.
    p.set_id("kept?");
    EXPECT_FALSE(decode(bytes, p).has_value());
    EXPECT_EQ(p.id(), "");
  }
}

// Unknown fields are written after the known ones, so these bytes come back identical. The last
// two of the 13 are the group's end tag, which is why keeping 11 leaves the group open.
TEST(Binary, UnknownFieldsAreKeptUntilCleared) {
  // id "P1", then unknown field 99 (varint 5) and unknown group 100 holding field 1 = 7.
  const std::string bytes("\x0a\x02P1\x98\x06\x05\xa3\x06\x08\x07\xa4\x06", 13);
  v1::Printer p;
  ASSERT_TRUE(decode(bytes, p).has_value());
  EXPECT_EQ(p.id(), "P1");
  EXPECT_EQ(mustEncode(p), bytes);
  // JSON and the log line leave unknown fields out, so the binary form is the only one here that
  // carries them onward.
  EXPECT_EQ(mustJson(p), "{\"id\":\"P1\"}");
  EXPECT_EQ(logText(p), "id: \"P1\"");
  p.Clear();
  EXPECT_EQ(mustEncode(p), "");
  // A group that never ends is refused.
  EXPECT_FALSE(decode(bytes.substr(0, 11), p).has_value());
}

TEST(Binary, InvalidUtf8IsRefusedEverywhere) {
  const std::pair<const char*, std::string> bad[] = {
      {"stray byte", "ok\xff"},
      {"overlong", "\xc0\x80"},
      {"surrogate", "\xed\xa0\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
      {"cut short", "\xe2\x82"},
  };
  using Place = std::function<void(v1::Printer&, v1::Revision&, const std::string&)>;
  // Each entry writes the text to just one of the two messages and leaves the other empty. The
  // loop relies on that to find out which one to test.
  const std::pair<const char*, Place> places[] = {
      {"field", [](v1::Printer& p, v1::Revision&, const std::string& s) { p.set_name(s); }},
      {"list", [](v1::Printer& p, v1::Revision&, const std::string& s) { p.add_codes_aside(s); }},
      {"sub-message", [](v1::Printer& p, v1::Revision&, const std::string& s) { p.mutable_current()->set_name(s); }},
      {"list of messages", [](v1::Printer& p, v1::Revision&, const std::string& s) { p.add_trays()->set_color(s); }},
      {"map value", [](v1::Printer&, v1::Revision& r, const std::string& s) { (*r.mutable_fields())["k"] = s; }},
      {"map key", [](v1::Printer&, v1::Revision& r, const std::string& s) { (*r.mutable_fields())[s] = "v"; }},
  };
  for (const auto& [placeName, place] : places) {
    for (const auto& [badName, text] : bad) {
      SCOPED_TRACE(std::string(placeName) + ", " + badName);
      v1::Printer p;
      v1::Revision r;
      place(p, r, text);
      // A size above zero means the place wrote to the printer; otherwise the text went into the
      // revision. The cast gives both branches a common type, so the reference binds to the
      // message itself.
      const Message& m = p.ByteSizeLong() > 0 ? static_cast<const Message&>(p) : r;
      EXPECT_FALSE(encode(m).has_value());
      EXPECT_FALSE(toJson(m).has_value());
      EXPECT_FALSE(toJsonIndented(m).has_value());
      EXPECT_FALSE(toStoreText(m).has_value());
      EXPECT_FALSE(hash(m).has_value());
      EXPECT_FALSE(toDetail(m).has_value());
    }
  }
  v1::Printer p;
  p.add_trays()->set_color("ok");
  // The second tray is the bad one, yet the error names the path as trays.color: fields are named
  // and the index in the list is not.
  p.add_trays()->set_color("\xff");
  auto refused = encode(p);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "wire: trays.color of tarvo.v1.Printer is not valid UTF-8");

  v1::Printer good;
  // Characters of two, three and four bytes, so the check must not reject valid long sequences.
  // The empty list entry below is valid as well.
  good.set_name("Grüße ✓ 🙂 A1 mini");
  good.add_codes_aside("");
  EXPECT_TRUE(encode(good).has_value());
  EXPECT_TRUE(toJson(good).has_value());
  // bytes may hold anything.
  v1::OnshapeCall call;
  call.set_request("\xff\xfe");
  EXPECT_TRUE(encode(call).has_value());
}

// ---- the log form

TEST(LogText, SecretsNeverPrinted) {
  const std::string secret = "s3cr3t-VALUE-42";
  std::vector<std::unique_ptr<Message>> msgs;
  // Sets the field by name through reflection, so one lambda serves every message type. Its ASSERT
  // returns from the lambda only: a field that is missing fails the test, but the remaining
  // messages are still checked.
  auto add = [&](std::unique_ptr<Message> m, const char* field) {
    const pb::FieldDescriptor* f = m->GetDescriptor()->FindFieldByName(field);
    ASSERT_NE(f, nullptr) << field;
    m->GetReflection()->SetString(m.get(), f, secret);
    msgs.push_back(std::move(m));
  };
  add(std::make_unique<v1::AddPrinterRequest>(), "access_code");
  add(std::make_unique<v1::PrinterSetup>(), "access_code");
  add(std::make_unique<v1::JoinResponse>(), "token");
  add(std::make_unique<v1::JoinRequest>(), "code");
  add(std::make_unique<v1::MakeCodeResponse>(), "code");
  add(std::make_unique<v1::SetVisionRequest>(), "key");
  add(std::make_unique<v1::SetReachRequest>(), "key");
  add(std::make_unique<v1::SetRegistryRequest>(), "key");
  add(std::make_unique<v1::PollCloudSignInResponse>(), "token");
  add(std::make_unique<v1::PollCloudSignInRequest>(), "secret");
  add(std::make_unique<v1::BeginCloudSignInResponse>(), "secret");
  add(std::make_unique<v1::ApproveClientSignInRequest>(), "secret");
  for (const auto& m : msgs) {
    SCOPED_TRACE(m->GetDescriptor()->full_name());
    std::string text = logText(*m);
    // Looking for just the start of the secret also catches a log line that prints it cut short.
    EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
    EXPECT_THAT(text, HasSubstr("[redacted]"));
  }

  // Nested inside a command, beside fields that are shown.
  v1::ConnectResponse cmd;
  cmd.set_id("c1");
  // The serial sits in the same sub-message as the access code and must still show, so hiding the
  // whole sub-message would not pass.
  cmd.mutable_add_printer()->set_serial("01P00A000000001");
  cmd.mutable_add_printer()->set_access_code(secret);
  std::string text = logText(cmd);
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(text, HasSubstr("01P00A000000001"));
  EXPECT_THAT(text, Not(HasSubstr("\n")));
}

TEST(LogText, OneLineWithLongBytesSummarised) {
  v1::OnshapeCall small;
  small.set_method("Warm");
  small.set_request("abc");
  EXPECT_EQ(logText(small), "method: \"Warm\" request: \"abc\"");

  v1::OnshapeCall big;
  big.set_method("Tessellate");
  // Long bytes are replaced by their count, while the three bytes above are printed as text.
  big.set_request(std::string(5000, '\x01'));
  EXPECT_EQ(logText(big), "method: \"Tessellate\" request: <5000 bytes>");

  v1::Printer p;
  // The quotes in the name must not upset the one-line form, and nested messages must not bring in
  // line breaks.
  p.set_name("Bench \"left\"");
  p.mutable_temperatures()->set_bed(60);
  p.add_trays()->set_index(254);
  std::string text = logText(p);
  EXPECT_THAT(text, Not(HasSubstr("\n")));
  EXPECT_THAT(text, HasSubstr("bed: 60"));
  EXPECT_THAT(text, HasSubstr("index: 254"));
}

// ---- RPC error details

TEST(Details, StillWorkingByTypeAlone) {
  base::Detail sw = stillWorkingDetail("ab12cd34ef56", 60001);
  EXPECT_EQ(sw.type, "tarvo.v1.StillWorking");

  v1::Printer other;
  other.set_id("x");
  base::Detail otherDetail = toDetail(other).value();

  // The wanted detail comes second, so the search has to step over one of another type.
  const std::vector<base::Detail> withIt = {otherDetail, sw};
  auto found = findStillWorking(withIt);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->request_id(), "ab12cd34ef56");
  EXPECT_EQ(found->waited_ms(), 60001);

  // The same bytes under another type, or the type with bytes that do not parse: not found.
  const std::vector<base::Detail> without = {otherDetail, {"tarvo.v1.Printer", sw.value}};
  EXPECT_FALSE(findStillWorking(without).has_value());
  // 0x0a 0x09 announces nine bytes and two follow. The literal is split because "\x09ab" would
  // take a and b as further hex digits.
  const std::vector<base::Detail> broken = {{"tarvo.v1.StillWorking", "\x0a\x09" "ab"}};
  EXPECT_FALSE(findStillWorking(broken).has_value());
  EXPECT_FALSE(findStillWorking({}).has_value());

  // Carried on an error, as a wrapped cause, whatever the message says.
  base::Error cause(base::Code::Unavailable, "the server is still working on this: ask again with the same request id");
  cause.addDetail(sw);
  // Wrapping has to carry the details of the cause to the outer error; the search looks at those
  // and not at the message.
  base::Error outer = base::wrap(cause, "bed create");
  auto onError = findStillWorking(outer.details());
  ASSERT_TRUE(onError.has_value());
  EXPECT_EQ(onError->request_id(), "ab12cd34ef56");
  EXPECT_FALSE(findStillWorking(base::Error("no details").details()).has_value());

  // An empty StillWorking is still a StillWorking.
  const std::vector<base::Detail> empty = {{"tarvo.v1.StillWorking", ""}};
  // No bytes at all is the valid encoding of a message with nothing set, so the type name alone
  // decides here.
  EXPECT_TRUE(findStillWorking(empty).has_value());
}

// ---- the schema as registered

std::vector<const pb::FileDescriptor*> schemaFiles() {
  // Must come before the lookups, so that the generated pool knows the files by the time they are
  // asked for.
  registerSchema();
  std::vector<const pb::FileDescriptor*> out;
  for (const char* name : {"clients", "account", "forecast", "registry", "tarvo", "stats", "tags"}) {
    const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(std::string("tarvo/v1/") + name + ".proto");
    EXPECT_NE(f, nullptr) << name;
    // A file that is not found is reported but left out, so callers can use every pointer in the
    // list without a null check.
    if (f) out.push_back(f);
  }
  return out;
}

TEST(Schema, RequestIdIsFoundOnExactlyTheLongCalls) {
  std::set<std::string> found;
  for (const pb::FileDescriptor* f : schemaFiles()) {
    for (int i = 0; i < f->message_type_count(); ++i) {
      const pb::Descriptor* d = f->message_type(i);
      // Only top-level messages whose name ends in Request count; another message with a request
      // id would not show up here.
      if (d->name().ends_with("Request") && requestIdField(d) != nullptr) found.insert(d->name());
    }
  }
  // Comparing whole sets fails on a missing name as well as on an extra one, so giving a new
  // request this field means adding it here.
  EXPECT_EQ(found, (std::set<std::string>{"PreviewFileRequest", "BringPartsRequest", "CheckPartUpdatesRequest",
                                          "UpdatePartRequest", "PartStudioViewRequest", "AssemblyViewRequest",
                                          "ImportPartsRequest", "CreateBedRequest"}));

  v1::CreateBedRequest req;
  EXPECT_EQ(requestId(req), "");
  EXPECT_TRUE(setRequestId(req, "0123456789ab"));
  EXPECT_EQ(req.request_id(), "0123456789ab");
  EXPECT_EQ(requestId(req), "0123456789ab");
  v1::EnqueueRequest plain;
  // A message without the field gives false and is left alone; reading its id gives the same "" as
  // an id that is not set, so only the setter tells these apart.
  EXPECT_FALSE(setRequestId(plain, "x"));
  EXPECT_EQ(requestId(plain), "");
}

TEST(Schema, ReservedEntriesStayReserved) {
  const pb::Descriptor* printer = v1::Printer::descriptor();
  // Reusing a dropped number would make old bytes read as a new field with another meaning. The
  // number must therefore be reserved and also have no field.
  for (int n : {8, 24}) {
    EXPECT_TRUE(printer->IsReservedNumber(n)) << n;
    EXPECT_EQ(printer->FindFieldByNumber(n), nullptr) << n;
  }
  EXPECT_TRUE(printer->IsReservedName("auto_start"));
  EXPECT_TRUE(printer->IsReservedName("plate_asking"));
  const pb::EnumDescriptor* topic = v1::Topic_descriptor();
  for (int n : {12, 13}) {
    EXPECT_TRUE(topic->IsReservedNumber(n)) << n;
    EXPECT_EQ(topic->FindValueByNumber(n), nullptr) << n;
  }
  EXPECT_TRUE(topic->IsReservedName("TOPIC_PARTS"));
  EXPECT_TRUE(topic->IsReservedName("TOPIC_PROJECTS"));

  // A reserved number read from an old peer is kept as unknown and never shows in JSON.
  auto old = decode<v1::Printer>(std::string("\x40\x01", 2));  // field 8 = true
  // 0x40 is 8 * 8 + 0, field 8 as a varint, one of the reserved numbers checked above.
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(mustJson(*old), "{}");
}

TEST(Schema, EveryTypeIsFoundByItsFullName) {
  int messages = 0, enums = 0, services = 0, methods = 0;
  for (const pb::FileDescriptor* f : schemaFiles()) {
    EXPECT_EQ(f->package(), "tarvo.v1");
    for (int i = 0; i < f->message_type_count(); ++i) {
      ++messages;
      const pb::Descriptor* d = f->message_type(i);
      // A prototype shows that the generated C++ class is linked in, which the descriptor alone
      // does not. The lookup by full name must lead back to the same descriptor object.
      EXPECT_NE(pb::MessageFactory::generated_factory()->GetPrototype(d), nullptr) << d->full_name();
      EXPECT_EQ(pb::DescriptorPool::generated_pool()->FindMessageTypeByName(d->full_name()), d);
    }
    enums += f->enum_type_count();
    services += f->service_count();
    for (int i = 0; i < f->service_count(); ++i) methods += f->service(i)->method_count();
  }
  // Exact totals over the seven files, top-level types only, so any type or method added or
  // removed needs these numbers changed with it.
  EXPECT_EQ(messages, 421);
  EXPECT_EQ(enums, 28);
  EXPECT_EQ(services, 18);
  EXPECT_EQ(methods, 130);
  EXPECT_NE(pb::DescriptorPool::generated_pool()->FindMethodByName("tarvo.v1.QueueService.Enqueue"), nullptr);
  const pb::ServiceDescriptor* watch = pb::DescriptorPool::generated_pool()->FindServiceByName("tarvo.v1.WatchService");
  ASSERT_NE(watch, nullptr);
  EXPECT_TRUE(watch->method(0)->server_streaming());
}

}  // namespace
}  // namespace tarvo::wire
