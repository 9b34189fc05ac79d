// The browser extension's host on its own: frames read from a file as standard input
// and read back from a temporary file as its output; the server, where one is needed,
// is a port nobody answers on, and the Onshape listing a fixed one.
#include "internal/cli/nativehost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The error of a dial without connection settings. noApp fails with it, so an answer carrying
// exactly this text shows that the request was decoded and got as far as needing a client.
const std::string kSignIn = "sign in to the Tarvo app, or set TARVO_SERVER and TARVO_TOKEN";
constexpr std::string_view kOrigin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";

// Puts a four-byte length, lowest byte first, before the bytes: 13 bytes give 0d 00 00 00. An
// empty text still gives a frame, one of length 0.
std::string frame(std::string_view bytes) {
  const auto n = static_cast<uint32_t>(bytes.size());
  std::string out{char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  out += bytes;
  return out;
}

// The frames the host wrote, decoded; a frame cut short fails the test.
std::vector<json> framesOf(std::FILE* f) {
  // The same stream is written by the host and read here, so it has to be flushed and repositioned
  // in between. Reading starts at the beginning each time: a second call returns the earlier
  // frames again.
  std::fflush(f);
  std::rewind(f);
  std::vector<json> out;
  unsigned char head[4];
  while (std::fread(head, 1, 4, f) == 4) {
    // The top byte is widened to unsigned before the shift, because a value of 128 or more shifted
    // by 24 does not fit a signed int.
    const uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | uint32_t(head[3]) << 24;
    std::string body(n, '\0');
    EXPECT_EQ(std::fread(body.data(), 1, n, f), n) << "a frame cut short";
    // Exceptions are turned off: a body that is not JSON becomes a discarded value, which then
    // fails the comparison in the test instead of ending it with a throw.
    out.push_back(json::parse(body, nullptr, false));
  }
  return out;
}

// A host with its own configuration folder (XDG_CONFIG_HOME), its output in a
// temporary file, and a dial the test chooses.
class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old value is copied before setenv runs, since setenv may invalidate the pointer getenv
    // gave. Whether it was set at all is kept apart, so that TearDown can tell an empty variable
    // from an unset one.
    const char* was = std::getenv("XDG_CONFIG_HOME");
    if (was) oldXdg_ = was;
    hadXdg_ = was != nullptr;
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
    fs::create_directories(appDir());
    out_ = std::tmpfile();
    ASSERT_NE(out_, nullptr);
  }
  void TearDown() override {
    // The host holds out_ as a bare pointer, so it goes before the stream is closed.
    host_.reset();
    if (out_) std::fclose(out_);
    if (hadXdg_) {
      ::setenv("XDG_CONFIG_HOME", oldXdg_.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
  }

  fs::path appDir() const { return dir_.path() / "tarvo"; }

  // Dials that fail as without an app, or give a client whose server never answers.
  static base::Result<std::unique_ptr<Client>> noApp() { return base::fail(kSignIn); }
  static base::Result<std::unique_ptr<Client>> deadServer() {
    // Static, so the port is picked once and each client made here points to the same address.
    // Building a client succeeds without a connection; only a request to the server fails.
    static const std::string url = "http://127.0.0.1:" + std::to_string(testkit::freePort());
    return clientOf(Connection{url, "secret-token", hop::Via{false, true, url}}, "bench", "");
  }

  // Builds the fixture's one host, replacing the one before, so a reference from an earlier call
  // is dead afterwards. It takes the stream out_ holds at that moment. The dials are counted
  // before d runs, which lets d read its own number, and the count goes on across hosts until a
  // test resets it.
  NativeHost& host(NativeHost::Dial d) {
    host_ = std::make_unique<NativeHost>("1.2.3", std::string(kOrigin), out_, [this, d] {
      ++dials;
      return d();
    });
    // The app cannot be started by default, so a hello with "open" returns at once instead of
    // waiting on the real clock. Tests of the wait replace this.
    host_->startApp = [this] {
      ++appStarts;
      return false;
    };
    return *host_;
  }

  // Serves the bytes as standard input; the frames written.
  base::Status serve(NativeHost& h, std::string_view input) {
    // A regular file stands in for the browser's pipe: its end is the browser closing the input.
    // Each call overwrites the file of the one before.
    const fs::path in = dir_ / "input";
    testkit::writeFile(in, input);
    base::Fd fd(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    return h.serve(fd.get());
  }
  std::vector<json> sent() { return framesOf(out_); }

  // Passes the request through decodeRequest, as a framed message would be, but calls handle
  // directly: the result or error comes back as a value and nothing is written to out_. Progress
  // sentences pile up in progress until a test clears it.
  base::Result<json> handle(NativeHost& h, const json& req) {
    auto r = decodeRequest(req.dump());
    EXPECT_TRUE(r) << r.error().text();
    return h.handle(base::Context::background(), [this](const std::string& s) { progress.push_back(s); }, *r);
  }

  testkit::TempDir dir_;
  std::string oldXdg_;
  bool hadXdg_ = false;
  std::FILE* out_ = nullptr;
  std::unique_ptr<NativeHost> host_;
  std::atomic<int> dials{0};
  int appStarts = 0;
  std::vector<std::string> progress;
};

// The type "frobnicate" needs a client, so with noApp its answer is the sign-in sentence under its
// id. Placed after an unreadable message, that answer proves the host skipped exactly one frame
// and went on with the next.
TEST_F(Host, FramesBrokenOrTooLongEndTheHostWhileUnreadableMessagesAreAnswered) {
  const std::string unknown = frame(R"({"id":"u1","type":"frobnicate"})");
  struct Case {
    std::string name;
    std::string input;
    std::string error;  // empty: the host ends without one
    std::vector<std::string> answers;  // each answer's id, then ":" and its error's start
  };
  // The length bytes become 01 00 00 04, which is 4 * 16777216 + 1 = 67108865, the number in the
  // expected error. Only two bytes of body follow, so the host has to refuse by the length alone;
  // reading on would give "unexpected EOF".
  std::string over(4, '\0');
  over[0] = 1, over[3] = 4;  // 64 MiB and one byte
  // Answers to unreadable messages carry no id, even where the text held one, hence the entries
  // starting with a colon. The message cut short keeps 8 bytes: the 4 of the length and 4 of the
  // 10 in the body. With a key given twice the last wins: type 5 alone would be refused, but
  // "frobnicate" and "d2" replace the first pair.
  const Case cases[] = {
      {"nothing at all", "", "", {}},
      {"closed between two messages", unknown + unknown, "", {"u1:" + kSignIn, "u1:" + kSignIn}},
      {"closed after two bytes of a length", unknown + std::string("\x05\x00", 2), "unexpected EOF",
       {"u1:" + kSignIn}},
      {"closed inside a message", frame(R"({"id":"x"})").substr(0, 8), "unexpected EOF", {}},
      {"a message of length 0", frame("") + unknown, "", {":a message tarvo cannot read: ", "u1:" + kSignIn}},
      {"not JSON", frame("{\"id\":") + unknown, "", {":a message tarvo cannot read: ", "u1:"}},
      {"not an object", frame("[1]"), "", {":a message tarvo cannot read: the message is a list, not an object"}},
      {"a key of another type", frame(R"({"id":"t","type":5})"), "",
       {":a message tarvo cannot read: \"type\" is a number, not text"}},
      {"not UTF-8", frame("{\"id\":\"\xff\xfe\",\"type\":\"hello\"}") + unknown, "",
       {":a message tarvo cannot read: invalid UTF-8 in JSON message", "u1:" + kSignIn}},
      {"nested deeper than the server takes", frame(std::string(101, '[') + std::string(101, ']')) + unknown, "",
       {":a message tarvo cannot read: JSON message nests deeper than 100 levels", "u1:" + kSignIn}},
      {"a part of another type", frame(R"({"id":"p","type":"bring","parts":[{"partId":"a"},{"copies":1.5}]})"), "",
       {":a message tarvo cannot read: \"copies\" is a number, not a whole number"}},
      {"the last of a key given twice", frame(R"({"id":"d1","type":5,"type":"frobnicate","id":"d2"})"), "",
       {"d2:" + kSignIn}},
      {"a length over 64 MiB", over + "{}", "a message of 67108865 bytes is more than the browser sends", {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh stream for each case, so that frames of earlier cases are not counted. It has to be
    // in place before host() is called, because the host takes the pointer when it is built.
    std::fclose(out_);
    out_ = std::tmpfile();
    auto& h = host(noApp);
    auto st = serve(h, k.input);
    EXPECT_EQ(st ? "" : st.error().text(), k.error);
    auto got = sent();
    ASSERT_EQ(got.size(), k.answers.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Splits at the first colon only, as the error text has colons of its own. An empty id means
      // the answer must lack the key, not hold an empty one.
      const auto cut = k.answers[i].find(':');
      const std::string id = k.answers[i].substr(0, cut), start = k.answers[i].substr(cut + 1);
      EXPECT_EQ(got[i].contains("id"), !id.empty()) << got[i];
      if (!id.empty()) {
        EXPECT_EQ(got[i]["id"], id);
      }
      EXPECT_EQ(got[i]["ok"], false);
      EXPECT_TRUE(got[i]["error"].get<std::string>().starts_with(start)) << got[i];
    }
  }
}

TEST_F(Host, AMessageOfExactly64MiBIsReadWhole) {
  std::string body = R"({"id":"big","type":"frobnicate")";
  // Pads with spaces between the last value and the closing brace, where JSON allows them; the 1
  // taken off leaves room for the brace. The message stays valid at the largest length the host
  // accepts.
  body += std::string(kNativeMaxIn - body.size() - 1, ' ');
  body += '}';
  ASSERT_EQ(body.size(), 67108864u);
  auto& h = host(noApp);
  ASSERT_TRUE(serve(h, frame(body)));
  auto got = sent();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (json{{"id", "big"}, {"ok", false}, {"error", kSignIn}}));
}

TEST_F(Host, AnswersAreSortedFramesAndOneOver1MiBIsReplacedKeepingItsId) {
  auto& h = host(noApp);
  h.send(json{{"b", 1}, {"a", 2}});
  // The encoding of {"id":"r2","x":"..."} at exactly the limit, then one byte over.
  const size_t frameless = std::string(R"({"id":"r2","x":""})").size();
  // The JSON around the x's is 18 bytes, so this message encodes to kNativeMaxOut bytes exactly
  // and goes out whole. The id "r3" is as long as "r2", so the next one is over by a single byte.
  h.send(json{{"id", "r2"}, {"x", std::string(kNativeMaxOut - frameless, 'x')}});
  h.send(json{{"id", "r3"}, {"x", std::string(kNativeMaxOut - frameless + 1, 'x')}});
  h.send(json{{"id", "r4"}, {"x", "\xff"}});  // cannot be encoded: nothing at all
  // An id that alone is more than the browser takes cannot be told back.
  h.send(json{{"id", std::string(2 << 20, 'i')}, {"ok", false}, {"error", "no message \"x\""}});

  std::fflush(out_);
  std::rewind(out_);
  // The four length bytes and the 13 of the first message, compared raw: "b" was given first, yet
  // "a" is written first, without spaces.
  char head[4 + 13];
  ASSERT_EQ(std::fread(head, 1, sizeof head, out_), sizeof head);
  EXPECT_EQ(std::string(head, sizeof head), std::string("\x0d\x00\x00\x00", 4) + R"({"a":2,"b":1})");

  // Reads from the start again, so the first frame is included. Five messages were sent and four
  // frames are expected: the one with the invalid UTF-8 leaves no frame, not even an empty one
  // that would upset the browser's reading.
  auto got = sent();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1]["x"].get<std::string>().size(), kNativeMaxOut - frameless);
  EXPECT_EQ(got[2], (json{{"id", "r3"}, {"ok", false}, {"error", "tarvo's answer is more than the browser takes (1 MB)"}}));
  EXPECT_EQ(got[3], (json{{"ok", false}, {"error", "tarvo's answer is more than the browser takes (1 MB)"}}));
}

// A missing connection is not an error for hello: the request succeeds and gives the reason under
// "why", so the extension still learns the version and the folder.
TEST_F(Host, HelloWithoutAServerSaysWhyAndStartsNothingUnlessAsked) {
  auto& h = host(noApp);
  auto got = handle(h, {{"id", "h"}, {"type", "hello"}, {"extension", "0.9.1"}, {"browser", "Chrome"}, {"open", false}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (json{{"tarvo", "1.2.3"},
                        {"protocol", 1},
                        {"folder", (appDir() / "browser-extension").string()},
                        {"connected", false},
                        {"why", kSignIn}}));
  EXPECT_EQ(appStarts, 0);
  EXPECT_EQ(dials.load(), 1);

  // Asked to open the app, it tries; an app that cannot be started is not waited for.
  got = handle(h, {{"type", "hello"}, {"open", true}});
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["why"], kSignIn);
  EXPECT_EQ(appStarts, 1);
  // One dial for each hello. The failure of the first is not remembered, and after the app failed
  // to start there is no second try within the same request.
  EXPECT_EQ(dials.load(), 2);
  EXPECT_EQ(h.client(), nullptr);
}

// A version counts only as text: the number 2, a manifest without the key and one that is not JSON
// all leave "kept" out, while the other keys stay.
TEST_F(Host, HelloCarriesTheKeptExtensionOnlyWhenItsManifestHasAVersion) {
  struct Case {
    std::optional<std::string> manifest;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {R"({"name": "Tarvo", "version": "2.0.1"})", "2.0.1"},
      {R"({"name": "Tarvo"})", std::nullopt},
      {R"({"version": 2})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.manifest.value_or("(none)"));
    // The cases share one configuration folder, so the manifest of the case before has to go.
    fs::remove_all(appDir() / "browser-extension");
    if (k.manifest) testkit::writeFile(appDir() / "browser-extension" / "manifest.json", *k.manifest);
    auto got = handle(host(noApp), {{"type", "hello"}});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->contains("kept"), k.kept.has_value()) << *got;
    if (k.kept) {
      EXPECT_EQ((*got)["kept"], *k.kept);
    }
    for (const char* key : {"tarvo", "protocol", "folder", "connected", "why"}) EXPECT_TRUE(got->contains(key)) << key;
  }
}

TEST_F(Host, HelloAfterStartingTheAppAsksAgainEvery300msForUpTo30s) {
  base::FakeClock clock;
  // The context and the host both follow the fake clock, so the 30 seconds of waiting are not
  // spent in real time.
  const auto ctx = base::Context::withClock(base::Context::background(), clock);
  auto decoded = decodeRequest(R"({"type":"hello","open":true})");
  ASSERT_TRUE(decoded);

  // The app never writes its configuration: the last of 101 failures is the answer.
  auto& h = host([this]() -> base::Result<std::unique_ptr<Client>> {
    // The dial's own number is in the error, which shows how many were made: one at once and one
    // after each of the 100 waits of 300 ms in 30 s, so 101.
    return base::failf("failure {}", dials.load());
  });
  h.clock = &clock;
  h.startApp = [this] { return ++appStarts, true; };
  auto got = testkit::driven(clock, [&] { return h.hello(ctx, *decoded); });
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["why"], "failure 101");
  EXPECT_EQ(appStarts, 1);

  // It does on the third time asked: that client is kept, though its server is down.
  dials = 0;
  auto& h2 = host([this]() -> base::Result<std::unique_ptr<Client>> {
    // The count already includes the current dial: the first and second fail, the third gives a
    // client.
    if (dials < 3) return noApp();
    return deadServer();
  });
  h2.clock = &clock;
  h2.startApp = [] { return true; };
  got = testkit::driven(clock, [&] { return h2.hello(ctx, *decoded); });
  ASSERT_TRUE(got);
  // The waiting ends once a client can be built, whether or not its server answers; otherwise the
  // dials would go on past three.
  EXPECT_EQ(dials.load(), 3);
  EXPECT_EQ((*got)["connected"], false);
  EXPECT_FALSE((*got)["why"].get<std::string>().empty());
  EXPECT_NE(h2.client(), nullptr);
}

TEST_F(Host, EveryOtherTypeNeedsTheClientWhichIsBuiltOnce) {
  // Without connection settings each answers the connection's sentence, open too.
  auto& none = host(noApp);
  // Each type gets the same error, even with a link, so the client is obtained before a request's
  // own type and fields are looked at.
  for (const char* type : {"open", "seen", "parts", "bring", "frobnicate"}) {
    auto got = handle(none, {{"type", type}, {"link", "tarvo://bed/abc"}});
    ASSERT_FALSE(got) << type;
    EXPECT_EQ(got.error().text(), kSignIn) << type;
  }

  dials = 0;
  auto& h = host(deadServer);
  for (int i = 0; i < 2; ++i) {
    auto got = handle(h, {{"type", "frobnicate"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "no message \"frobnicate\": this is tarvo 1.2.3, and the extension may be newer");
  }
  // Two requests but one dial: the client built for the first is kept and used for the second.
  EXPECT_EQ(dials.load(), 1);
  ASSERT_NE(h.client(), nullptr);
  EXPECT_TRUE(h.client()->json);
  // Standard output carries the frames, so anything the client printed there would be read by the
  // browser as part of a message.
  EXPECT_NE(h.client()->out, stdout);
}

TEST_F(Host, SeenAsksTheServerOnlyForAnOnshapeElement) {
  auto& h = host(deadServer);
  const std::string doc = "https://cad.onshape.com/documents/0123456789abcdef01234567";
  // No link, a foreign address and an Onshape document without an element. The server is dead, so
  // a successful answer proves it was not asked.
  for (const std::string& link : {std::string(""), std::string("https://example.com/documents/x"),
                                  doc + "/w/89abcdef0123456789abcdef"}) {
    SCOPED_TRACE(link);
    auto got = handle(h, {{"type", "seen"}, {"link", link}});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, (json{{"said", json::array()}, {"parts", false}}));
  }
  // An element is worth asking about: the server's silence is the answer.
  auto got = handle(h, {{"type", "seen"}, {"link", doc + "/w/89abcdef0123456789abcdef/e/fedcba9876543210fedcba98"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), base::Code::Unavailable) << got.error().text();
  EXPECT_TRUE(got.error().text().starts_with("The tarvo server at ")) << got.error().text();
}

TEST_F(Host, TheSeenFileKeepsOneEntryPerBrowser) {
  const fs::path file = appDir() / "browser-extension-seen.json";
  // Before the app ever ran: the folder is made, private.
  fs::remove_all(appDir());
  noteExtension("chrome-extension://z/", "0.9", "Chrome", 500);
  struct stat dir {};
  ASSERT_EQ(::stat(appDir().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(json::parse(testkit::readFile(file))["Chrome"]["at"], 500);

  testkit::writeFile(file, "not json");  // counts as empty
  noteExtension("chrome-extension://a/", "1.0", "Chrome", 1000);
  // The name is trimmed before it serves as the key, so "  Brave " is stored as "Brave". Chrome's
  // entry is replaced by the call with the same name below, not added to.
  noteExtension("chrome-extension://b/", "2.0", "  Brave ", 2000);
  noteExtension("chrome-extension://a/", "1.1", "Chrome", 3000);
  noteExtension("chrome-extension://c/", std::string(30, 'v'), "", 4000);
  // The é takes two bytes, making the name 41 long. A cut after 40 bytes would split the letter
  // and leave invalid UTF-8, so all of it is dropped and 39 remain. Above, the version is cut from
  // 30 to 20 and the empty name becomes "a browser".
  noteExtension("chrome-extension://d/", "1", std::string(39, 'x') + "é", 5000);
  EXPECT_EQ(json::parse(testkit::readFile(file)),
            (json{{"Chrome", {{"origin", "chrome-extension://a/"}, {"version", "1.1"}, {"at", 3000}}},
                  {"Brave", {{"origin", "chrome-extension://b/"}, {"version", "2.0"}, {"at", 2000}}},
                  {"a browser", {{"origin", "chrome-extension://c/"}, {"version", std::string(20, 'v')}, {"at", 4000}}},
                  {std::string(39, 'x'), {{"origin", "chrome-extension://d/"}, {"version", "1"}, {"at", 5000}}}}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

// A part studio listed twice with the same part, once with a configuration, and a
// part of a derived document.
NativeListing studio() {
  NativeListing l;
  l.place.document.set_id("0123456789abcdef01234567");
  l.place.document.set_name("Gearbox");
  l.place.branch.set_id("89abcdef0123456789abcdef");
  l.place.branch.set_name("Main");
  // A workspace and a part studio, which the "parts" answer shows as "version" false and
  // "assembly" false.
  l.place.branch.set_kind(v1::BRANCH_KIND_WORKSPACE);
  auto& e = l.place.elements.emplace_back();
  e.set_id("fedcba9876543210fedcba98");
  e.set_name("Housing");
  e.set_type(v1::ELEMENT_TYPE_PART_STUDIO);
  auto part = [&](std::string id, std::string name, std::string config) {
    auto& p = l.parts.emplace_back();
    p.set_part_id(std::move(id));
    p.set_name(std::move(name));
    p.set_configuration(std::move(config));
    p.set_element_id(e.id());
    p.set_element_name(e.name());
  };
  // The order matters to matchPicked. JHD has a part without a configuration to fall back on,
  // placed second so that it is not simply the first; JKD has none, so its first, "size=2", is the
  // fallback.
  part("JHD", "Lid", "size=2");
  part("JHD", "Lid", "");
  part("JKD", "Base", "size=2");
  part("JKD", "Base", "size=3");
  part("JLD", "Gear", "");
  // Only the last part added, JLD, names a document. For the others a picked document has nothing
  // to be compared with.
  l.parts.back().set_document_id(l.place.document.id());
  return l;
}

NativePart pick(std::string id, std::string config = "", int64_t copies = 0, std::string document = "",
                std::string element = "") {
  NativePart p;
  p.partId = std::move(id);
  p.configuration = std::move(config);
  p.copies = copies;
  p.documentId = std::move(document);
  p.elementId = std::move(element);
  return p;
}

TEST(NativeParts, APickedPartIsMatchedByIdPlaceAndConfiguration) {
  const auto l = studio();
  struct Case {
    NativePart picked;
    int64_t requestCopies;
    std::string taken;      // configuration of the part taken; "-" for none
    std::string reference;  // configuration of the reference
    int copies;
  };
  // Picking JHD with "size=5" takes the part without a configuration, yet the reference carries
  // "size=5". For JKD "default" takes "size=2", and the reference keeps that, since "default" is
  // not carried over. Copies are the greatest of the pick's, the request's and 1: 3 and 1 give 3,
  // 0 and 2 give 2, 0 and 0 give 1.
  const Case cases[] = {
      {pick("JHD", "size=2", 3), 1, "size=2", "size=2", 3},
      // No part of that configuration: the one without, carrying the picked one.
      {pick("JHD", "size=5"), 0, "", "size=5", 1},
      {pick("JHD", "default"), 2, "", "", 2},
      {pick("JHD"), 0, "", "", 1},
      // None without a configuration either: the first.
      {pick("JKD", "size=4"), 0, "size=2", "size=4", 1},
      {pick("JKD", "default"), 0, "size=2", "size=2", 1},
      {pick("JLD", "", 0, "0123456789abcdef01234567", "fedcba9876543210fedcba98"), 0, "", "", 1},
      {pick("JLD", "", 0, "", "000000000000000000000000"), 0, "-", "", 0},
      {pick("JLD", "", 0, "111111111111111111111111"), 0, "-", "", 0},
      {pick("JMD"), 0, "-", "", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.picked.partId + " " + k.picked.configuration + " " + k.picked.elementId + k.picked.documentId);
    auto taken = matchPicked(l.parts, k.picked);
    ASSERT_EQ(taken.has_value(), k.taken != "-");
    if (!taken) continue;
    EXPECT_EQ(taken->part_id(), k.picked.partId);
    EXPECT_EQ(taken->configuration(), k.taken);
    auto np = pickedNewPart(l.place, *taken, k.picked, k.requestCopies);
    ASSERT_TRUE(np) << np.error().text();
    EXPECT_EQ(np->onshape().configuration(), k.reference);
    EXPECT_EQ(np->onshape().part_id(), k.picked.partId);
    // The branch of the place is a workspace, so its id goes into the reference's workspace field.
    EXPECT_EQ(np->onshape().workspace_id(), l.place.branch.id());
    EXPECT_EQ(np->copies(), k.copies);
    EXPECT_TRUE(np->orient());
  }
}

TEST(NativeParts, APartIsShownWithOnlyTheKeysItHas) {
  v1::OnshapePart bare;
  bare.set_part_id("JHD");
  // A surface has no "solid" key at all, rather than a false one. The full part below sets no body
  // kind and is still shown as solid.
  bare.set_body_kind(v1::BODY_KIND_SURFACE);
  auto* unknown = bare.mutable_registration();
  // While the state is unknown the registration is left out entirely, even with a name filled in.
  unknown->set_state(v1::REGISTRY_STATE_UNKNOWN);
  unknown->set_name("never shown");
  EXPECT_EQ(nativePart(bare), (json{{"partId", "JHD"}}));

  v1::OnshapePart full;
  full.set_part_id("JKD");
  full.set_name("Base");
  full.set_element_name("Housing");
  full.set_count(2);
  full.set_standard_content(true);
  full.set_entry_id("e1");
  auto* r = full.mutable_registration();
  r->set_state(v1::REGISTRY_STATE_KNOWN);
  r->set_part_id("reg-1");
  r->set_name("M3 nut");
  r->set_version_mark("v2");
  r->set_behind(true);
  r->set_kind("nut");
  r->add_filters("metric");
  EXPECT_EQ(nativePart(full), (json{{"partId", "JKD"},
                                    {"name", "Base"},
                                    {"elementName", "Housing"},
                                    {"count", 2},
                                    {"solid", true},
                                    {"standard", true},
                                    {"registryId", "reg-1"},
                                    {"registered", "M3 nut"},
                                    {"version", "v2"},
                                    {"behind", true},
                                    {"kind", "nut"},
                                    {"filters", {"metric"}},
                                    {"entryId", "e1"}}));

  v1::PartFilter f;
  f.set_key("metric");
  // Unlike a part, a filter keeps its empty label as a key.
  EXPECT_EQ(nativeFilter(f), (json{{"key", "metric"}, {"label", ""}}));
  v1::Bed bed;
  bed.set_id("b1");
  bed.set_name("Bed 1");
  EXPECT_EQ(nativeBed(bed), (json{{"id", "b1"}, {"title", "Bed 1"}, {"link", "tarvo://bed/b1"}}));
}

TEST_F(Host, PartsAndBringReadTheStudioOnThePage) {
  // The dead server is enough: a client has to exist, but the listing is replaced and each bring
  // below fails before it would ask the server for anything.
  auto& h = host(deadServer);
  int listed = 0;
  h.list = [&](Client&, const base::Context&, std::string_view) -> base::Result<NativeListing> {
    ++listed;
    return studio();
  };
  auto got = handle(h, {{"type", "parts"}, {"link", "x"}});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ((*got)["document"], "Gearbox");
  EXPECT_EQ((*got)["branch"], "Main");
  EXPECT_EQ((*got)["version"], false);
  EXPECT_EQ((*got)["element"], "Housing");
  EXPECT_EQ((*got)["assembly"], false);
  EXPECT_EQ((*got)["parts"].size(), 5u);
  EXPECT_EQ((*got)["filters"], json::array());

  struct Case {
    json request;
    std::string error;
    bool listed;
  };
  auto picks = [](size_t n) { return json(std::vector<json>(n, json{{"partId", "JHD"}})); };
  // The cases follow the order of the checks. The number of parts, 1 to 200, is checked before the
  // studio is read; then each pick is looked up; only then is the destination judged, so a wrong
  // one still costs a listing. A missing part is called by its name, or by its part id when the
  // request gives no name.
  const Case cases[] = {
      {{{"parts", json::array()}, {"to", "library"}}, "no parts picked", false},
      {{{"parts", picks(201)}, {"to", "library"}}, "at most 200 parts at once", false},
      {{{"parts", picks(200)}, {"to", "shelf"}}, "bring to \"shelf\": queue, bed or library", true},
      {{{"parts", {{{"partId", "JXD"}, {"name", "Cover"}}}}, {"to", "library"}},
       "no part Cover in Gearbox, Main as it is now: reload the page", true},
      {{{"parts", {{{"partId", "JHD"}, {"name", "Lid"}}, {{"partId", "JXD"}}}}, {"to", "bed"}},
       "no part JXD in Gearbox, Main as it is now: reload the page", true},
      {{{"parts", {{{"partId", "JHD"}}}}, {"to", "shelf"}}, "bring to \"shelf\": queue, bed or library", true},
      {{{"parts", {{{"partId", "JHD"}}}}}, "bring to \"\": queue, bed or library", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request.dump());
    listed = 0;
    progress.clear();
    json req = k.request;
    req["type"] = "bring";
    auto res = handle(h, req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), k.error);
    EXPECT_EQ(listed, k.listed ? 1 : 0);
    // The sentence is sent just when the studio is about to be read, so a request refused for its
    // number of parts shows no progress.
    EXPECT_EQ(progress, k.listed ? std::vector<std::string>{"Reading the part studio"} : std::vector<std::string>{});
  }
}

// Goes through serve, because handle only hands progress to a callback: here the id is put on both
// frames, and the order in the stream is the order the extension sees.
TEST_F(Host, ProgressGoesOutBeforeTheAnswerWithTheRequestsId) {
  auto& h = host(deadServer);
  h.list = [](Client&, const base::Context&, std::string_view) -> base::Result<NativeListing> { return studio(); };
  ASSERT_TRUE(serve(h, frame(R"({"id":"b7","type":"bring","to":"shelf","parts":[{"partId":"JHD"}]})")));
  EXPECT_EQ(sent(), (std::vector<json>{{{"id", "b7"}, {"progress", "Reading the part studio"}},
                                       {{"id", "b7"}, {"ok", false}, {"error", "bring to \"shelf\": queue, bed or library"}}}));
}

TEST(NativeParts, OnlyAnAddressOfAnElementIsListed) {
  auto c = clientOf(Connection{"http://127.0.0.1:9", "t", hop::Via{}}, "bench", "");
  // A well-formed document and workspace but no element, so there is nothing to list. The error
  // names the address and not a failed connection, which shows it is refused before any request.
  const std::string doc = "https://cad.onshape.com/documents/0123456789abcdef01234567/w/89abcdef0123456789abcdef";
  for (const std::string& link : {doc, std::string("https://example.com/")}) {
    auto got = listNative(*c, base::Context::background(), link);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), base::quote(link) + " is not an Onshape address of a part studio or an assembly");
  }
}

TEST_F(Host, TheAppIsStartedByTheConfiguredCommandAlone) {
  // The space in the name shows whether an argument of the command is kept whole.
  const fs::path mark = dir_ / "started here";
  struct Case {
    const char* command;  // nullptr: unset
    bool started;
  };
  // A command can also be a JSON list, whose entries are passed as they are. The argument after
  // the script of sh -c becomes $0, so the script writes to the marked file. The string has to
  // outlive the table, which keeps only its c_str().
  const std::string writes = json{"sh", "-c", "echo up > \"$0\"", mark.string()}.dump();
  const Case cases[] = {
      {nullptr, false},
      {"", false},
      {"true", true},
      {"false", false},
      {"/no/such/program --x", false},
      {"sh -c true", true},
      {writes.c_str(), true},
  };
  // Unset and empty both mean that there is no command. "false" runs but exits with a failure, so
  // it counts as not started, just like a program that does not exist.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command ? k.command : "(unset)");
    if (k.command) {
      ::setenv("TARVO_APP_COMMAND", k.command, 1);
    } else {
      ::unsetenv("TARVO_APP_COMMAND");
    }
    EXPECT_EQ(openApp(), k.started);
  }
  ::unsetenv("TARVO_APP_COMMAND");
  // The file can hold this only if the list's last argument arrived unsplit; the newline is
  // echo's.
  EXPECT_EQ(testkit::readFile(mark), "up\n");
}

}  // namespace
}  // namespace tarvo::cli
