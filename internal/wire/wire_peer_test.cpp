// Our encodings against an outside protobuf implementation (npm's @bufbuild/protobuf), for a
// fully filled instance of every message, both ways: ours decoded and re-encoded there, and
// theirs decoded and re-encoded here.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/wire/wire.h"

// Fills messages through reflection, passes them to a Node script as files of JSON lines, and
// compares what returns. allMessages lists the types, variants says how many instances each needs,
// and make and fill produce them. Peer::run writes the input, starts the script in a mode, waits
// and parses its output. One test starts from our values and the other from the script's, and both
// compare by our deterministic bytes.
extern char** environ;

namespace tarvo::wire {
namespace {

namespace pb = google::protobuf;
namespace fs = std::filesystem;
using nlohmann::json;

std::string b64(std::string_view bytes) { return base::base64Encode(bytes); }

// Bad base64 becomes a text that is itself malformed as a message: its first byte, 0x3C, reads as
// an end-group tag. The decode that follows then fails the test.
std::string unb64(std::string_view text) { return base::base64Decode(text).value_or("<not base64>"); }

// ---- our fully filled instance (values unlike the peer's)

void fillValue(pb::Message& m, const pb::FieldDescriptor* f, int n, int depth);

// Sets every field, but just one member of each real oneof, since setting a second would clear the
// first. Levels 0 to 3 are filled and a message at depth 4 stays empty, which ends the recursion
// for types that contain themselves.
void fill(pb::Message& m, int depth, int variant) {
  if (depth > 3) return;
  const pb::Descriptor* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (const pb::OneofDescriptor* o = f->real_containing_oneof()) {
      // The modulo lets oneofs of different sizes share one variant number: variant 4 picks member
      // 1 of a three-member oneof.
      if (o->field(variant % o->field_count()) != f) continue;
    }
    // Must be tested before is_repeated, which is also true for map fields.
    if (f->is_map()) {
      for (int k = 1; k <= 2; ++k) {
        pb::Message* entry = m.GetReflection()->AddMessage(&m, f);
        const pb::Descriptor* e = entry->GetDescriptor();
        // Reflection aborts on a type mismatch, so this relies on all map keys being strings.
        entry->GetReflection()->SetString(entry, e->map_key(), "ours " + std::to_string(k) + " ✓");
        fillValue(*entry, e->map_value(), f->number() * 10 + k, depth);
      }
    } else if (f->is_repeated()) {
      for (int k = 1; k <= 2; ++k) fillValue(m, f, f->number() * 10 + k, depth);
    } else {
      fillValue(m, f, f->number(), depth);
    }
  }
}

// n makes values differ between fields and elements: field 5 passes 5 when singular, 51 and 52
// when repeated. A map value is a singular field of its entry, so it takes the Set branch.
void fillValue(pb::Message& m, const pb::FieldDescriptor* f, int n, int depth) {
  const pb::Reflection* r = m.GetReflection();
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      // The explicit length 2 keeps the zero byte, where a plain C string would end. 0xFF is never
      // valid UTF-8, so these bytes show that bytes fields aren't treated as text.
      std::string v = f->type() == pb::FieldDescriptor::TYPE_BYTES ? std::string("\xff\x00", 2) + char(n & 127)
                                                                   : "ours " + f->name() + " ü 🙂 " + std::to_string(n);
      rep ? r->AddString(&m, f, v) : r->SetString(&m, f, v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      rep ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
      break;
    case pb::FieldDescriptor::CPPTYPE_INT32:
      rep ? r->AddInt32(&m, f, n * 3 + 1) : r->SetInt32(&m, f, n * 3 + 1);
      break;
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      // Doubles near 2^60 are 256 apart, so a peer that passed the value through a JavaScript
      // number would lose n.
      int64_t v = (int64_t{1} << 60) + n;  // beyond 2^53
      rep ? r->AddInt64(&m, f, v) : r->SetInt64(&m, f, v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      // For n = 3 this is -3.3, which has no exact binary form and so tests that the JSON digits
      // read back to the same double.
      rep ? r->AddDouble(&m, f, -n - 0.3) : r->SetDouble(&m, f, -n - 0.3);
      break;
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      rep ? r->AddFloat(&m, f, float(n) + 0.75f) : r->SetFloat(&m, f, float(n) + 0.75f);
      break;
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      const pb::EnumDescriptor* e = f->enum_type();
      // Prefers the second declared value, because the first is normally zero, and a zero without
      // presence is left out of the encoding.
      int v = e->value(e->value_count() > 1 ? 1 : 0)->number();
      rep ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
      break;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      // MutableMessage marks the field present even when the depth limit leaves it empty. Nested
      // messages use variant 0, so their oneofs take the first member.
      fill(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f), depth + 1, 0);
      break;
    default:
      ADD_FAILURE() << f->full_name() << " has a type the schema does not use";
  }
}

// The largest real oneof decides: with oneofs of 2 and 5 members there are 5 variants, and the
// smaller one goes 0, 1, 0, 1, 0. Synthetic oneofs, which stand for optional fields, don't count.
int variants(const pb::Descriptor* d) {
  int v = 1;
  for (int i = 0; i < d->oneof_decl_count(); ++i) {
    if (!d->oneof_decl(i)->is_synthetic()) v = std::max(v, d->oneof_decl(i)->field_count());
  }
  return v;
}

// Lists top-level messages; nested types are exercised only as fields of these.
std::vector<const pb::Descriptor*> allMessages() {
  registerSchema();
  std::vector<const pb::Descriptor*> out;
  for (const char* name : {"clients", "account", "forecast", "registry", "tarvo", "stats", "tags"}) {
    const pb::FileDescriptor* f =
        pb::DescriptorPool::generated_pool()->FindFileByName(std::string("tarvo/v1/") + name + ".proto");
    if (!f) continue;
    for (int i = 0; i < f->message_type_count(); ++i) out.push_back(f->message_type(i));
  }
  return out;
}

// The factory owns the prototype, but New gives the caller a fresh object, hence the unique_ptr.
// An unknown type name gives nullptr.
std::unique_ptr<pb::Message> make(const std::string& type) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  if (!d) return nullptr;
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// ---- running the peer

class Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_ = fs::path(TARVO_SOURCE_DIR) / "tools/peers";
    descriptorSet_ = fs::path(TARVO_BINARY_DIR) / "gen/tarvo/v1/descriptor.pb";
    const char* ci = std::getenv("CI");
    const bool onCi = ci && std::string_view(ci) == "true";
    std::string missing;
    if (std::system("node --version > /dev/null 2>&1") != 0) missing = "node is not installed";
    else if (!fs::exists(peers_ / "node_modules/@bufbuild/protobuf")) missing = "run npm ci in tools/peers";
    if (!missing.empty()) {
      // A missing tool skips the test on a developer's machine but fails it where CI is exactly
      // "true", so it can't go unnoticed there.
      if (onCi) FAIL() << missing;
      GTEST_SKIP() << missing;
    }
    ASSERT_TRUE(fs::exists(descriptorSet_)) << descriptorSet_;
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("tarvo-wire-peer-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a skip or failure in SetUp, when dir_ may still be empty. The
    // error_code form doesn't throw.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Runs the peer script in mode; gives its output lines.
  std::vector<json> run(const std::string& mode, const std::vector<json>& in) {
    const fs::path inPath = dir_ / (mode + ".in"), outPath = dir_ / (mode + ".out"), errPath = dir_ / (mode + ".err");
    {
      // The inner block closes and flushes the file before the child opens it.
      std::ofstream o(inPath);
      for (const json& j : in) o << j.dump() << '\n';
    }
    const std::string script = fs::path(TARVO_TESTDATA) / "peer.mjs";
    std::vector<std::string> args = {"node", script, peers_.string(), descriptorSet_.string(), mode, inPath.string(),
                                     outPath.string()};
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must stay unchanged until the spawn.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid;
    int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // posix_spawnp returns its error code, and pid is unusable after a failure.
    EXPECT_EQ(rc, 0) << "could not start node";
    if (rc != 0) return {};
    int status = 0;
    // The output file is complete only once the child has exited.
    waitpid(pid, &status, 0);
    std::ifstream errFile(errPath);
    std::string err((std::istreambuf_iterator<char>(errFile)), {});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer " << mode << " failed: " << err;
    std::vector<json> out;
    std::ifstream o(outPath);
    for (std::string line; std::getline(o, line);) {
      if (!line.empty()) out.push_back(json::parse(line));
    }
    return out;
  }

  fs::path peers_, descriptorSet_, dir_;
};

// A refusal becomes readable text, so a failed comparison shows the reason.
std::string bytesOf(const pb::Message& m) {
  auto b = encode(m);
  return b ? *b : "<refused: " + b.error().text() + ">";
}

TEST_F(Peer, OursDecodeAndReencodeThere) {
  std::vector<json> lines;
  std::map<std::pair<std::string, int>, std::string> want;  // our deterministic bytes
  for (const pb::Descriptor* d : allMessages()) {
    for (int v = 0; v < variants(d); ++v) {
      auto m = make(d->full_name());
      fill(*m, 0, v);
      auto bin = encode(*m);
      auto js = toJson(*m);
      ASSERT_TRUE(bin && js) << d->full_name();
      want[{d->full_name(), v}] = *bin;
      lines.push_back({{"type", d->full_name()}, {"variant", v}, {"binary", b64(*bin)}, {"json", *js}});
    }
  }
  // Keeps a short or empty list from passing unnoticed.
  ASSERT_GT(lines.size(), 421u);
  auto out = run("echo", lines);
  ASSERT_EQ(out.size(), lines.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const json& o = out[i];
    // Results are matched to inputs by position, so the script must answer in input order.
    const std::string type = lines[i]["type"];
    const int variant = lines[i]["variant"];
    SCOPED_TRACE(type + " variant " + std::to_string(variant));
    ASSERT_FALSE(o.contains("error")) << o["error"];
    EXPECT_TRUE(o["same"].get<bool>()) << "binary and JSON decode differently there";
    const std::string& expected = want[{type, variant}];
    for (const char* key : {"binFromBin", "binFromJson"}) {
      auto m = make(type);
      ASSERT_TRUE(decode(unb64(o[key].get<std::string>()), *m)) << key;
      // The peer may order fields or map entries differently, so its bytes are decoded and encoded
      // again here before comparing.
      EXPECT_EQ(bytesOf(*m), expected) << key;
    }
    for (const char* key : {"jsonFromBin", "jsonFromJson"}) {
      auto m = make(type);
      auto st = fromJson(o[key].get<std::string>(), *m);
      ASSERT_TRUE(st) << key << ": " << st.error().text();
      EXPECT_EQ(bytesOf(*m), expected) << key << ": " << o[key];
    }
  }
}

TEST_F(Peer, TheirsDecodeAndReencodeHere) {
  auto made = run("make", {});
  ASSERT_GT(made.size(), 421u);
  std::vector<json> back;
  for (const json& o : made) {
    const std::string type = o["type"];
    SCOPED_TRACE(type + " variant " + std::to_string(o["variant"].get<int>()));
    ASSERT_FALSE(o.contains("error")) << o["error"];
    auto fromBin = make(type);
    auto fromJs = make(type);
    ASSERT_TRUE(fromBin && fromJs);
    ASSERT_TRUE(decode(unb64(o["binary"].get<std::string>()), *fromBin));
    auto st = fromJson(o["json"].get<std::string>(), *fromJs);
    ASSERT_TRUE(st) << st.error().text();
    // No expected values exist on this side, so the peer's binary and JSON forms are checked
    // against each other.
    EXPECT_EQ(bytesOf(*fromBin), bytesOf(*fromJs)) << "binary and JSON decode differently here";
    // Two empty messages would also compare equal, so a type with fields must have decoded to
    // something.
    if (fromBin->GetDescriptor()->field_count() > 0) {
      EXPECT_GT(fromBin->ByteSizeLong(), 0u);
    }
    auto bin = encode(*fromBin);
    auto js = toJson(*fromBin);
    ASSERT_TRUE(bin && js);
    back.push_back({{"type", type}, {"variant", o["variant"]}, {"binary", b64(*bin)}, {"json", *js}});
  }
  auto checked = run("check", back);
  ASSERT_EQ(checked.size(), back.size());
  int bad = 0;
  for (const json& c : checked) {
    if (!c.contains("ok")) {
      ADD_FAILURE() << c["type"] << " variant " << c["variant"] << ": " << c.value("error", "?");
      // Stops after the 21st failure to keep the log readable.
      if (++bad > 20) break;
    }
  }
}

}  // namespace
}  // namespace tarvo::wire
