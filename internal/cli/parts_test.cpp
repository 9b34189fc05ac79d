// The parts commands: the words of updates, revisions and beds, and the commands
// against a library server of the test's own that answers as each case needs and
// counts what it was asked, on a fake clock with the times read in UTC.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include "internal/base/codes.h"
#include "internal/cli/shell.h"
#include "internal/base/text.h"
#include "internal/cli/utc_test.h"
#include "internal/connect/connect.h"
#include "internal/http/http.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::cli {
namespace {

using namespace std::chrono_literals;

// Ages in the expected output are counted back from here. Three days earlier falls on March 4,
// which is printed as a date and not as an age.
constexpr int64_t kNow = 1772917500000;  // 2026-03-07 21:05:00 UTC
// In milliseconds, like the timestamps in the messages.
constexpr int64_t kMin = 60'000;
constexpr int64_t kHour = 60 * kMin;

// A server of the library and settings procedures a test sets; every call is kept.
class FakeServer {
 public:
  // Port 0 lets the system choose a free port, so tests can run side by side. The handler is
  // called by the server and not by the test, which is why the two maps are read under the mutex.
  FakeServer() {
    auto s = http::Server::listen("127.0.0.1:0", [this](http::Request& r, http::ResponseWriter& w) {
      // A shared pointer of its own keeps the handler alive if the test replaces it through on()
      // while the request is being served.
      std::shared_ptr<connect::Handler> h;
      {
        std::lock_guard g(mu_);
        // Counted before the handler is looked up, so a call to a procedure that no test has set
        // counts as well.
        asked_[r.path]++;
        if (auto it = handlers_.find(r.path); it != handlers_.end()) h = it->second;
      }
      // An unset procedure is answered as unknown, so a command that makes an unexpected call gets
      // an error. Serving happens outside the lock, so a slow handler holds up neither on() nor
      // asked().
      if (!h) return connect::unknownProcedure(r, w);
      h->serve(r, w);
    });
    // An EXPECT and not an ASSERT, since googletest's fatal assertions return from the function
    // and can't be used in a constructor.
    EXPECT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
  }
  // The server is stopped here, in the body, because members are destroyed in reverse order:
  // server_ is declared first and would go last, after the maps and the mutex its handler uses.
  ~FakeServer() { server_->shutdown(); }
  std::string url() const { return "http://" + server_->address(); }

  // Service.Method answers with fn, which sees each request.
  template <class Req, class Res>
  void on(const std::string& service, const std::string& method, std::function<base::Result<Res>(const Req&)> fn) {
    // The path of a Connect procedure: the package and service, then the method. asked() builds
    // the same string, so the two must stay alike.
    const std::string path = "/tarvo.v1." + service + "/" + method;
    // The service is searched for in the proto file that declares the request. Both names must be
    // spelled as they are there, because the lookups give null for an unknown name.
    const auto* m = Req::descriptor()->file()->FindServiceByName(service)->FindMethodByName(method);
    auto h = connect::newUnaryHandler<Req, Res>(
        path,
        [fn](const base::Context&, const connect::Request<Req>& req) -> base::Result<connect::Response<Res>> {
          auto got = fn(req.msg);
          // An error from fn goes to the client as the procedure's error, so a test can make any
          // call it sets fail.
          if (!got) return base::fail(std::move(got.error()));
          connect::Response<Res> res;
          res.msg = std::move(*got);
          return res;
        },
        {connect::withSchema(m)});
    std::lock_guard g(mu_);
    // Replaces a handler already set for the path. Tests use this to put their own answer in place
    // of one from SetUp.
    handlers_[path] = h;
  }
  // The count runs from the start of the server and is not reset, so a test that runs several
  // commands has to take differences. A path never called gives 0.
  int asked(const std::string& service, const std::string& method) {
    std::lock_guard g(mu_);
    return asked_["/tarvo.v1." + service + "/" + method];
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<connect::Handler>> handlers_;
  std::map<std::string, int> asked_;
};

// A part linked to a workspace, never checked and with no revision, tags or mesh. Tests add only
// what they are about. The id is longer than the eight characters the output shows, so the
// expected texts have e1b2c3d4.
v1::Entry workspacePart() {
  v1::Entry e;
  e.set_id("e1b2c3d4e5f6");
  e.set_name("Block");
  e.set_path("Brackets/Parts/Block");
  auto* o = e.mutable_onshape();
  o->set_document_name("Brackets");
  o->set_element_name("Parts");
  o->set_part_name("Block");
  o->set_workspace_id("w1");
  o->set_workspace_name("Main");
  return e;
}

// The same part linked to a version. The workspace fields are cleared so that it counts as from
// Onshape by its version id alone. The note in the version name is there to be cut off, leaving
// V2.
v1::Entry versionPart() {
  v1::Entry e = workspacePart();
  e.mutable_onshape()->clear_workspace_id();
  e.mutable_onshape()->clear_workspace_name();
  e.mutable_onshape()->set_version_id("v2");
  e.mutable_onshape()->set_version_name("V2 - first print");
  return e;
}

// The client of one test on the fake server, its clock at kNow and its output kept.
class PartsCommand : public ::testing::Test {
 protected:
  texttest::Utc utc;
  // Declared ahead of the client, whose initialiser asks it for its URL: members are built in the
  // order they are declared.
  FakeServer srv;
  base::FakeClock clock{kNow};
  std::unique_ptr<Client> c = clientOf({srv.url(), "tok", hop::Via{false, true, srv.url()}}, "test", "");
  base::Context ctx = base::Context::background();
  // Where open_memstream keeps the output and its length. The buffer belongs to the fixture once
  // the stream is closed.
  char* buf = nullptr;
  size_t len = 0;
  v1::Entry part = workspacePart();  // what the library lists and GetEntry gives
  std::vector<v1::PartBed> beds;     // what ListPartBeds gives

  // Sets up a library of one part. The handlers read part and beds at each request, so a test
  // changes what the server says by changing those fields, with no new handler.
  void SetUp() override {
    c->clock = &clock;
    c->out = open_memstream(&buf, &len);
    // Gives the part whatever text is searched for, so the word a test uses for it need not match
    // its name.
    srv.on<v1::ListEntriesRequest, v1::ListEntriesResponse>("LibraryService", "ListEntries",
                                                            [this](const v1::ListEntriesRequest&) {
                                                              v1::ListEntriesResponse res;
                                                              *res.add_entries() = part;
                                                              return res;
                                                            });
    // The entry alone, with no revisions or jobs. Tests that need those set a handler of their
    // own.
    srv.on<v1::GetEntryRequest, v1::GetEntryResponse>("LibraryService", "GetEntry", [this](const v1::GetEntryRequest&) {
      v1::GetEntryResponse res;
      *res.mutable_entry() = part;
      return res;
    });
    srv.on<v1::ListPartBedsRequest, v1::ListPartBedsResponse>("LibraryService", "ListPartBeds",
                                                              [this](const v1::ListPartBedsRequest&) {
                                                                v1::ListPartBedsResponse res;
                                                                for (const auto& b : beds) *res.add_beds() = b;
                                                                return res;
                                                              });
  }
  // The stream is closed before the buffer is freed, because fclose still writes to it and may
  // move it.
  void TearDown() override {
    std::fclose(c->out);
    std::free(buf);
  }

  // Runs a command as if typed in the shell. Clearing c->entries first keeps what it held after
  // one command from reaching the next, since tests change the part between runs.
  base::Status run(Handler h, const std::vector<std::string>& words) {
    c->entries.reset();
    return h(*c, ctx, parse(words));
  }
  // What was printed since the last call.
  std::string text() {
    return texttest::takeText(*c, buf, len);
  }
};

// The words are made from the messages alone, so a client with nothing but a clock is enough and
// no server is started.
TEST(PartWords, VersionsAndUpdates) {
  texttest::Utc utc;
  base::FakeClock clock{kNow};
  Client c;
  c.clock = &clock;

  struct Short {
    std::string name, want;
  };
  // The rows take in the edges of the cut: two separators cut at the first, a separator at the
  // very start does not cut, and a hyphen without spaces is part of the name.
  for (const auto& k : std::vector<Short>{{"V3 - holes moved", "V3"},
                                          {"  V1  ", "V1"},
                                          {"A - B - C", "A"},
                                          {" - only a note", "- only a note"},
                                          {"Release-2", "Release-2"}}) {
    EXPECT_EQ(shortVersion(k.name), k.want) << k.name;
  }

  // Each case edits a fresh part through set and gives the words expected for it.
  struct Case {
    std::string name;
    std::function<void(v1::Entry&)> set;
    std::string words;
  };
  // The second and third cases look alike but differ: without a workspace id the part can't be
  // checked and says nothing, while with one it is merely unchecked. Setting the time of a check
  // creates the update, which turns "not checked" into "up to date".
  const Case cases[] = {
      {"a file, not from Onshape", [](v1::Entry& e) { e.clear_onshape(); }, ""},
      {"a reference without workspace or version", [](v1::Entry& e) { e.mutable_onshape()->clear_workspace_id(); }, ""},
      {"never checked", [](v1::Entry&) {}, "not checked against Onshape yet"},
      {"checked, unchanged", [](v1::Entry& e) { e.mutable_update()->set_checked_at(kNow - kMin); },
       "up to date with Onshape"},
      {"changed in its workspace",
       [](v1::Entry& e) {
         e.mutable_update()->set_changed(true);
         e.mutable_update()->set_changed_at(kNow - 2 * kHour);
       },
       "changed in Onshape 2 h ago"},
      {"gone from its workspace", [](v1::Entry& e) { e.mutable_update()->set_gone(true); }, "gone from Onshape"},
  };
  for (const auto& k : cases) {
    v1::Entry e = workspacePart();
    k.set(e);
    EXPECT_EQ(updateWords(c, e), k.words) << k.name;
  }

  // The same states for a part held at V2. The version id in the update makes the sentence name
  // V3, and the blanks around one of the names show that it is trimmed after the cut.
  const Case versions[] = {
      {"never checked", [](v1::Entry&) {}, "on V2; not checked against Onshape yet"},
      {"no newer version", [](v1::Entry& e) { e.mutable_update()->set_checked_at(kNow); },
       "on V2; up to date with Onshape"},
      {"a newer version changes it",
       [](v1::Entry& e) {
         e.mutable_update()->set_changed(true);
         e.mutable_update()->set_version_id("v3");
         e.mutable_update()->set_version_name("V3 - holes moved");
       },
       "on V2; V3 changes it"},
      {"a newer version lacks it",
       [](v1::Entry& e) {
         e.mutable_update()->set_gone(true);
         e.mutable_update()->set_version_id("v3");
         e.mutable_update()->set_version_name(" V3 - holes moved ");
       },
       "on V2; V3 removes it"},
  };
  for (const auto& k : versions) {
    v1::Entry e = versionPart();
    k.set(e);
    EXPECT_EQ(updateWords(c, e), k.words) << k.name;
  }

  // The line adds when it was checked, and why the last check failed.
  v1::Entry e = workspacePart();
  // One entry is built up from here on, so each expectation shows what the last change added to
  // the line.
  EXPECT_EQ(updateLine(c, e), "not checked against Onshape yet");
  e.mutable_update()->set_checked_at(kNow - 3 * kMin);
  EXPECT_EQ(updateLine(c, e), "up to date with Onshape, checked 3 min ago");
  e.mutable_update()->set_error("unavailable: Onshape is not connected");
  EXPECT_EQ(updateLine(c, e),
            "up to date with Onshape, checked 3 min ago (the last check failed: unavailable: Onshape is not connected)");
  // The update with its error is still there, but a part without an Onshape reference gets no line
  // at all.
  e.clear_onshape();
  EXPECT_EQ(updateLine(c, e), "");
}

// Checks the two pieces of text that printPart puts together, the suffix of a revision and the row
// of a bed, state by state.
TEST(PartWords, RevisionsAndBeds) {
  texttest::Utc utc;
  base::FakeClock clock{kNow};
  Client c;
  c.clock = &clock;

  v1::Revision r;
  r.set_entry_id("e1b2c3d4e5f6");
  r.set_derive_error("no solid in the file");
  // The error text stays set for all four states, so the last two rows show that the state alone
  // decides whether it is printed.
  const std::pair<v1::DeriveState, std::string> derived[] = {
      {v1::DERIVE_STATE_PENDING, "  being read"},
      {v1::DERIVE_STATE_FAILED, "  could not be read: no solid in the file (tarvo part e1b2c3d4 rederive)"},
      {v1::DERIVE_STATE_DONE, ""},
      {v1::DERIVE_STATE_NONE, ""},
  };
  for (const auto& [state, want] : derived) {
    r.set_derive_state(state);
    EXPECT_EQ(deriveWord(r), want) << state;
  }

  // Each case starts from the same bed, held and never printed, and sets only the fields its name
  // speaks of.
  struct Case {
    std::string name;
    std::function<void(v1::PartBed&)> set;
    std::string row;
  };
  // Between them the rows cover the singular and plural of prints and times, the star against the
  // blank in the first column, and a folder present and absent.
  const Case cases[] = {
      {"held, never printed", [](v1::PartBed&) {},
       "  b0a1b2c3  Jigs  (held)  changed 5 min ago, never printed, revision 2"},
      {"queued in a folder, printed, behind with copies",
       [](v1::PartBed& b) {
         b.set_suggested(true);
         b.set_folder("Shop");
         b.set_state(v1::BED_STATE_QUEUED);
         b.set_queued(2);
         b.set_printed(3);
         b.set_last_printed_at(kNow - kHour);
         b.set_revision_number(1);
         b.set_behind(true);
         b.set_copies(4);
       },
       "* b0a1b2c3  Jigs in Shop  (queued, 2 prints waiting)  changed 5 min ago, printed 3 times, last 1 h ago, "
       "4 copies, revision 1 of 2 (older)"},
      {"one print waiting, printed once",
       [](v1::PartBed& b) {
         b.set_state(v1::BED_STATE_QUEUED);
         b.set_queued(1);
         b.set_printed(1);
         b.set_last_printed_at(kNow - 2 * kMin);
       },
       "  b0a1b2c3  Jigs  (queued, 1 print waiting)  changed 5 min ago, printed 1 time, last 2 min ago, revision 2"},
  };
  // The bed holds revision 2 and the latest passed is 2 as well, so "of 2 (older)" shows only
  // where a case sets behind. Its single copy is not mentioned.
  for (const auto& k : cases) {
    v1::PartBed b;
    b.set_bed_id("b0a1b2c3d4e5");
    b.set_title("Jigs");
    b.set_state(v1::BED_STATE_HELD);
    b.set_updated_at(kNow - 5 * kMin);
    b.set_revision_number(2);
    b.set_copies(1);
    k.set(b);
    EXPECT_EQ(bedRow(c, b, 2), k.row) << k.name;
  }
}

// Covers what a search sends, how the columns line up, and the two sentences for an empty list.
TEST_F(PartsCommand, TheListAndItsEmptyAnswers) {
  // The last request received. The handler holds it and the switch below by reference, so both can
  // be used between runs.
  v1::ListEntriesRequest seen;
  bool empty = false;
  srv.on<v1::ListEntriesRequest, v1::ListEntriesResponse>("LibraryService", "ListEntries",
                                                          [&](const v1::ListEntriesRequest& req) {
                                                            seen = req;
                                                            v1::ListEntriesResponse res;
                                                            if (empty) return res;
                                                            // No revision yet: revision 0, no size.
                                                            auto* bare = res.add_entries();
                                                            // Ten characters, of which the row shows eight.
                                                            bare->set_id("a0a0a0a0a0");
                                                            bare->set_path("loose/peg.stl");
                                                            // From Onshape and checked, but unchanged: no words.
                                                            auto* quiet = res.add_entries();
                                                            *quiet = workspacePart();
                                                            quiet->mutable_update()->set_checked_at(kNow);
                                                            quiet->mutable_latest()->set_number(3);
                                                            auto* m = quiet->mutable_latest()->mutable_mesh();
                                                            // 70.4 and 19.5 are chosen to show the rounding to
                                                            // whole millimetres: the row has 70×20×20.
                                                            m->set_x(70.4);
                                                            m->set_y(20);
                                                            m->set_z(19.5);
                                                            quiet->set_print_count(4);
                                                            quiet->add_tags("jig");
                                                            quiet->add_tags("v2");
                                                            auto* gone = res.add_entries();
                                                            *gone = versionPart();
                                                            gone->set_id("c0ffee0000");
                                                            // Gone together with a version id, so the row says
                                                            // that V3 removes the part and not that it is gone
                                                            // from Onshape.
                                                            gone->mutable_update()->set_gone(true);
                                                            gone->mutable_update()->set_version_id("v3");
                                                            gone->mutable_update()->set_version_name("V3 - x");
                                                            return res;
                                                          });
  // Two loose words are joined into one search text. Of the two --by options the last one counts.
  ASSERT_TRUE(run(partsCmd, {"block", "bracket", "--tag", "jig", "--by", "ann", "--by", "Kaisa"}));
  EXPECT_EQ(seen.text(), "block bracket");
  EXPECT_EQ(std::vector<std::string>(seen.tags().begin(), seen.tags().end()), std::vector<std::string>{"jig"});
  EXPECT_EQ(seen.added_by(), "Kaisa");
  EXPECT_FALSE(seen.updates());
  // The paths are padded to 48 columns and the sizes to 16, so that "rev" and "printed" stand in
  // line even for the part with no size.
  EXPECT_EQ(text(),
            "a0a0a0a0  loose/peg.stl                                     rev 0                   printed 0\n"
            "e1b2c3d4  Brackets/Parts/Block                              rev 3  70×20×20 mm      printed 4  [jig, v2]\n"
            "c0ffee00  Brackets/Parts/Block                              rev 0                   printed 0  "
            "on V2; V3 removes it\n");

  empty = true;
  // The same empty answer twice: without --updates it means nothing matched, and with it that no
  // part has news.
  ASSERT_TRUE(run(partsCmd, {}));
  EXPECT_EQ(text(), "No parts match.\n");
  ASSERT_TRUE(run(partsCmd, {"--updates"}));
  EXPECT_TRUE(seen.updates());
  EXPECT_EQ(text(), "No part has an update. tarvo parts check asks Onshape again.\n");

  // A blank tag is refused while the options are read, with a hint on where to find the tags in
  // use.
  auto blank = run(partsCmd, {"--tag", " "});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "--tag takes a tag: tarvo tags lists those in use");
}

// Fills in each section printPart can show and compares the whole text. Then it shows a bare file,
// for which nearly all of them fall away.
TEST_F(PartsCommand, OnePartInFull) {
  part.add_tags("jig");
  part.add_tags("v2");
  part.set_added_by("Kaisa");
  part.mutable_update()->set_changed(true);
  part.mutable_update()->set_changed_at(kNow - 2 * kHour);
  // One minute old and so under the five minutes of checkIfStale: the part is shown without a new
  // check.
  part.mutable_update()->set_checked_at(kNow - kMin);
  auto* latest = part.mutable_latest();
  latest->set_number(2);
  latest->mutable_mesh()->set_x(20);
  // 20.04 and 20.06 lie on either side of the rounding to one decimal and come out as 20.0 and
  // 20.1.
  latest->mutable_mesh()->set_y(20.04);
  latest->mutable_mesh()->set_z(20.06);
  latest->mutable_mesh()->set_triangles(12);
  latest->mutable_registration()->set_state(v1::REGISTRY_STATE_UNKNOWN);
  latest->mutable_registration()->set_url("https://parts.example/block");
  v1::PartBed b;
  b.set_bed_id("b0a1b2c3d4e5");
  b.set_title("Jigs");
  b.set_state(v1::BED_STATE_HELD);
  b.set_updated_at(kNow - 5 * kMin);
  b.set_revision_number(1);
  b.set_copies(1);
  // The bed holds revision 1 while the part is at 2. Behind gives "of 2 (older)" and suggested
  // gives the star.
  b.set_behind(true);
  b.set_suggested(true);
  beds = {b};
  // Takes the place of the answer from SetUp, adding revisions and a job and checking that the
  // part is asked for by its full id.
  srv.on<v1::GetEntryRequest, v1::GetEntryResponse>("LibraryService", "GetEntry", [this](const v1::GetEntryRequest& req) {
    EXPECT_EQ(req.id(), part.id());
    v1::GetEntryResponse res;
    *res.mutable_entry() = part;
    auto* r2 = res.add_revisions();
    r2->set_number(2);
    r2->set_created_at(kNow - 2 * kHour);
    r2->set_sha256("0123456789abcdef");
    // A pending revision names no command, so it needs no entry id. The failed one below does, for
    // the hint to rederive.
    r2->set_derive_state(v1::DERIVE_STATE_PENDING);
    auto* r1 = res.add_revisions();
    r1->set_number(1);
    r1->set_entry_id(part.id());
    // Old enough to be printed as a date, Mar 4, while the other times in this test are ages.
    r1->set_created_at(kNow - 3 * 24 * kHour);
    r1->set_sha256("89abcdef01234567");
    r1->set_derive_state(v1::DERIVE_STATE_FAILED);
    r1->set_derive_error("no solid in the file");
    auto* j = res.add_jobs();
    j->set_id("j9f8e7d6c5b4");
    j->set_state(v1::JOB_STATE_SUCCEEDED);
    j->set_started_at(kNow - kHour);
    return res;
  });

  // One word and no verb leads to showPart.
  ASSERT_TRUE(run(partCmd, {"block"}));
  EXPECT_EQ(text(),
            "Block  (e1b2c3d4e5f6)\n"
            "  path      Brackets/Parts/Block\n"
            "  tags      jig, v2\n"
            "  added by  Kaisa\n"
            "  onshape   Brackets / Parts / Block, Main\n"
            "  update    changed in Onshape 2 h ago, checked 1 min ago\n"
            "            tarvo part e1b2c3d4 update [--beds all|none|BED,...] brings it in; the beds it names move "
            "onto it\n"
            "  registry  not in the part registry\n"
            "            https://parts.example/block\n"
            "  size      20.0 × 20.0 × 20.1 mm, 12 triangles\n"
            "  revisions\n"
            "    2  2 h ago  01234567  being read\n"
            "    1  Mar 4  89abcdef  could not be read: no solid in the file (tarvo part e1b2c3d4 rederive)\n"
            "  on beds (newest first; * is worth moving onto a newer revision)\n"
            "   * b0a1b2c3  Jigs  (held)  changed 5 min ago, never printed, revision 1 of 2 (older)\n"
            "  prints\n"
            "    j9f8e7d6  succeeded  1 h ago\n");

  // A file from this computer: none of the Onshape lines, and no check.
  part = v1::Entry();
  // A fresh entry with no Onshape reference, mesh, tags or beds.
  part.set_id("f00d0000aa");
  part.set_name("peg.stl");
  part.set_path("loose/peg.stl");
  beds.clear();
  srv.on<v1::GetEntryRequest, v1::GetEntryResponse>("LibraryService", "GetEntry", [this](const v1::GetEntryRequest&) {
    v1::GetEntryResponse res;
    *res.mutable_entry() = part;
    return res;
  });
  ASSERT_TRUE(run(partCmd, {"peg"}));
  // The revisions heading stays, with nothing below it; the other sections are gone.
  EXPECT_EQ(text(), "peg.stl  (f00d0000aa)\n  path      loose/peg.stl\n  revisions\n");
  // Counts both runs: the first part had been checked a minute before, and the second can't be
  // checked.
  EXPECT_EQ(srv.asked("LibraryService", "CheckPartUpdates"), 0);

  // The words of a missing part and of a word that is no verb.
  auto none = run(partCmd, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "say which part");
  // The part is found first, so the error is about the verb and lists those there are.
  auto odd = run(partCmd, {"peg", "delete"});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), "tarvo part PART takes rederive, remove, update or tag, not \"delete\"");
}

// Tests the age at which showing a part makes a new check, and that a failing check still lets the
// part be shown.
TEST_F(PartsCommand, APartIsCheckedFirstWhenItsLastCheckIsOld) {
  bool fail = false;
  std::vector<std::string> checked;
  srv.on<v1::CheckPartUpdatesRequest, v1::CheckPartUpdatesResponse>(
      "LibraryService", "CheckPartUpdates",
      [&](const v1::CheckPartUpdatesRequest& req) -> base::Result<v1::CheckPartUpdatesResponse> {
        // The ids are kept even when the check is to fail, so the last case can look at them too.
        checked.assign(req.entry_ids().begin(), req.entry_ids().end());
        // Returns before the part is touched, so the old time of checking remains to be shown.
        if (fail) return base::fail(base::precondition("Onshape is not connected"));
        // What the store holds is what GetEntry gives next.
        part.mutable_update()->set_checked_at(kNow);
        v1::CheckPartUpdatesResponse res;
        *res.add_entries() = part;
        return res;
      });
  struct Case {
    // Here asks is the number of checks one run should make, and update is the text expected after
    // the label in the output.
    std::string name;
    std::optional<int64_t> checkedAgo;  // none: never checked
    bool fails;
    int asks;
    std::string update;
  };
  // Four and six minutes lie on either side of the limit of 300 000 ms. After a check that works
  // the age reads "just now", and after one that fails it is still six minutes, with no error
  // shown.
  const Case cases[] = {
      {"checked 4 minutes ago", 4 * kMin, false, 0, "up to date with Onshape, checked 4 min ago"},
      {"checked 6 minutes ago", 6 * kMin, false, 1, "up to date with Onshape, checked just now"},
      {"never checked", std::nullopt, false, 1, "up to date with Onshape, checked just now"},
      {"checked long ago, and the check fails", 6 * kMin, true, 1, "up to date with Onshape, checked 6 min ago"},
  };
  // The server's count runs on through all the cases, so each is judged by the difference from the
  // one before.
  int before = 0;
  for (const auto& k : cases) {
    // Made anew each time, because the check handler writes the time of the check into the part.
    part = workspacePart();
    if (k.checkedAgo) part.mutable_update()->set_checked_at(kNow - *k.checkedAgo);
    fail = k.fails;
    // Emptied so that an id left from an earlier case can't stand in for a check that was not
    // made.
    checked.clear();
    ASSERT_TRUE(run(partCmd, {"block"})) << k.name;
    const int asks = srv.asked("LibraryService", "CheckPartUpdates") - before;
    before += asks;
    EXPECT_EQ(asks, k.asks) << k.name;
    if (k.asks > 0) {
      EXPECT_EQ(checked, std::vector<std::string>{part.id()}) << k.name;
    }
    const std::string shown = text();
    // Only the update line is looked for; the rest of the output is compared in OnePartInFull.
    EXPECT_NE(shown.find("  update    " + k.update + "\n"), std::string::npos) << k.name << "\n" << shown;
  }
}

// Checks which parts get a line after a check of all parts or of one, and how they are counted.
TEST_F(PartsCommand, CheckingOnshapeNamesWhatChanged) {
  std::vector<std::string> asked;
  srv.on<v1::CheckPartUpdatesRequest, v1::CheckPartUpdatesResponse>(
      "LibraryService", "CheckPartUpdates", [&](const v1::CheckPartUpdatesRequest& req) {
        // An empty list here is how a check of all parts reaches the server.
        asked.assign(req.entry_ids().begin(), req.entry_ids().end());
        v1::CheckPartUpdatesResponse res;
        // Unchanged and without an error. The others are copies of it with their own ids, so each
        // differs only by the mark set on it.
        auto* same = res.add_entries();
        *same = workspacePart();
        same->set_id("a1a1a1a1a1");
        same->mutable_update()->set_checked_at(kNow);
        auto* failed = res.add_entries();
        *failed = *same;
        failed->set_id("b2b2b2b2b2");
        // Nothing has changed, but the failed check alone earns the part a line with the reason.
        failed->mutable_update()->set_error("deadline_exceeded: Onshape did not answer");
        auto* changed = res.add_entries();
        *changed = *same;
        changed->set_id("c3c3c3c3c3");
        changed->mutable_update()->set_changed(true);
        changed->mutable_update()->set_changed_at(kNow - 3 * kHour);
        auto* gone = res.add_entries();
        *gone = *same;
        gone->set_id("d4d4d4d4d4");
        gone->mutable_update()->set_gone(true);
        gone->mutable_update()->set_changed(true);  // counted as gone alone
        return res;
      });
  ASSERT_TRUE(run(partsCmd, {"check"}));
  EXPECT_TRUE(asked.empty());
  // The first part has no line but is one of the 4 counted. The part marked both gone and changed
  // adds to gone only, which leaves 1 changed.
  EXPECT_EQ(text(),
            "b2b2b2b2  Brackets/Parts/Block                              up to date with Onshape, checked just now "
            "(the last check failed: deadline_exceeded: Onshape did not answer)\n"
            "c3c3c3c3  Brackets/Parts/Block                              changed in Onshape 3 h ago, checked just now\n"
            "d4d4d4d4  Brackets/Parts/Block                              gone from Onshape, checked just now\n"
            "Checked 4 parts against Onshape: 1 changed, 1 gone.\n"
            "Bring one in with tarvo part PART update [--beds all|none|BED,...].\n");

  // One part named: its line whatever it says.
  srv.on<v1::CheckPartUpdatesRequest, v1::CheckPartUpdatesResponse>(
      "LibraryService", "CheckPartUpdates", [&](const v1::CheckPartUpdatesRequest& req) {
        asked.assign(req.entry_ids().begin(), req.entry_ids().end());
        v1::CheckPartUpdatesResponse res;
        *res.add_entries() = part;
        res.mutable_entries(0)->mutable_update()->set_checked_at(kNow);
        return res;
      });
  ASSERT_TRUE(run(partsCmd, {"check", "Block"}));
  // The name typed was turned into the part's id before the check was asked for.
  EXPECT_EQ(asked, std::vector<std::string>{part.id()});
  // The unchanged part is listed because it was named. With nothing changed the hint about
  // updating is left out, and the count says "1 part" in the singular.
  EXPECT_EQ(text(),
            "e1b2c3d4  Brackets/Parts/Block                              up to date with Onshape, checked just now\n"
            "Checked 1 part against Onshape: 0 changed, 0 gone.\n");
}

// Covers how --beds is read, when the reminder about older beds appears, and how moved, refused
// and newly placed beds are put into words.
TEST_F(PartsCommand, BringingInAnUpdateAndTheBedsItMoves) {
  srv.on<v1::GetBedRequest, v1::GetBedResponse>(
      "BedService", "GetBed", [](const v1::GetBedRequest& req) -> base::Result<v1::GetBedResponse> {
        // Only the two full ids are known. Any other word is not found here and not in the list of
        // beds below either, which gives the error for an unknown bed.
        if (req.id() != "bed-one-0000" && req.id() != "bed-two-0000") {
          return base::fail(base::notFound(fmt::format("no bed {}", base::quote(req.id()))));
        }
        v1::GetBedResponse res;
        res.mutable_bed()->set_id(req.id());
        return res;
      });
  srv.on<v1::ListBedsRequest, v1::ListBedsResponse>("BedService", "ListBeds", [](const v1::ListBedsRequest&) {
    v1::ListBedsResponse res;
    for (const char* id : {"bed-one-0000", "bed-two-0000"}) res.add_beds()->set_id(id);
    return res;
  });
  // The request last seen and the answer to give. The handler refers to both, so each run can
  // change the answer without setting a new handler.
  v1::UpdatePartRequest seen;
  v1::UpdatePartResponse answer;
  srv.on<v1::UpdatePartRequest, v1::UpdatePartResponse>("LibraryService", "UpdatePart",
                                                        [&](const v1::UpdatePartRequest& req) {
                                                          seen = req;
                                                          return answer;
                                                        });
  // One bed still on the old revision, one on the new one.
  v1::PartBed behind, current;
  behind.set_behind(true);
  // Two beds of which one is behind, so the reminder must count 1 and not the number of beds.
  beds = {behind, current};

  // With created set the text begins "Brought in revision 3"; further down it is turned off to get
  // the other sentence.
  answer.set_created(true);
  answer.mutable_revision()->set_number(3);
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> ids;
    bool all;
    bool counted;  // the closing count of beds behind
  };
  // None and " ALL " show that case and outer blanks do not matter. The last list has a blank
  // piece in the middle and a comma at the end, and still gives exactly two ids.
  const Case cases[] = {
      {{"block", "update"}, {}, false, true},
      {{"block", "update", "--beds", "None"}, {}, false, true},
      {{"block", "update", "--beds", " ALL "}, {}, true, false},
      {{"block", "update", "--beds", "bed-one-0000, ,bed-two-0000,"}, {"bed-one-0000", "bed-two-0000"}, false, false},
  };
  for (const auto& k : cases) {
    // Cleared so that a run that sent nothing can't pass on the request of the one before.
    seen.Clear();
    ASSERT_TRUE(run(partCmd, k.words)) << k.words.back();
    EXPECT_EQ(seen.entry_id(), part.id());
    EXPECT_EQ(std::vector<std::string>(seen.bed_ids().begin(), seen.bed_ids().end()), k.ids) << k.words.back();
    EXPECT_EQ(seen.all(), k.all) << k.words.back();
    // The reminder follows only where no beds were named. With all or a list it stays out, though
    // the server still reports a bed behind.
    EXPECT_EQ(text(), "Brought in revision 3 of Block.\n" +
                          std::string(k.counted ? "1 bed hold an older revision: tarvo part e1b2c3d4 update --beds "
                                                  "all|BED,... moves them.\n"
                                                : ""))
        << k.words.back();
  }
  // The first bed exists and the second does not: the command fails as a whole and does not go on
  // with the bed it found.
  auto unknown = run(partCmd, {"block", "update", "--beds", "bed-one-0000,nothing"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "no bed starts \"nothing\": tarvo beds lists them");

  // What the beds' moves say: the copies placed again counted in words.
  auto moved = [](std::string title, int replaced) {
    v1::BedMoved m;
    m.set_title(std::move(title));
    m.set_moved(true);
    m.set_copies(2);
    m.set_replaced(replaced);
    return m;
  };
  // Moved is left unset, so this bed goes into the "Not moved" line with its error in brackets.
  v1::BedMoved stuck;
  stuck.set_title("Printing now");
  stuck.set_error("it is printing");
  struct Moves {
    std::vector<v1::BedMoved> beds;
    std::string says;
  };
  // No new revision from here on, yet beds can still move onto the one there is, so both sentences
  // may appear together.
  answer.set_created(false);
  // The first row has no copies placed again and no line about them. The second has one, in the
  // singular. In the third one copy from each of two beds adds up to 2, in the plural.
  const Moves moves[] = {
      {{moved("Jigs", 0)}, "Moved 1 bed onto it: Jigs.\n"},
      {{moved("Jigs", 1), stuck},
       "Moved 1 bed onto it: Jigs.\n1 copy no longer fit where it sat and was placed again among the others.\n"
       "Not moved: Printing now (it is printing).\n"},
      {{moved("Jigs", 1), moved("Spares", 1), stuck, stuck},
       "Moved 2 beds onto it: Jigs, Spares.\n"
       "2 copies no longer fit where they sat and were placed again among the others.\n"
       "Not moved: Printing now (it is printing); Printing now (it is printing).\n"},
  };
  for (const auto& k : moves) {
    // The answer is kept from row to row, so the beds of the last one are taken out first.
    answer.clear_beds();
    for (const auto& b : k.beds) *answer.add_beds() = b;
    // With all beds asked for, the reminder about older ones stays out of the text compared.
    ASSERT_TRUE(run(partCmd, {"block", "update", "--beds", "all"}));
    EXPECT_EQ(text(), "Block is as Onshape has it: no new revision (revision 3).\n" + k.says);
  }
}

// Runs the wait of readRevision on the fake clock: refusals before it, a read that works, one that
// fails, and a wait that runs out.
TEST_F(PartsCommand, RederiveWaitsForTheRevisionToBeRead) {
  v1::RederiveRevisionRequest seen;
  srv.on<v1::RederiveRevisionRequest, v1::RederiveRevisionResponse>(
      "LibraryService", "RederiveRevision", [&](const v1::RederiveRevisionRequest& req) {
        seen = req;
        v1::RederiveRevisionResponse res;
        // Without a revision id the answer names r2, the newest. The command must take the id to
        // wait for from here.
        res.mutable_revision()->set_id(req.revision_id().empty() ? "r2" : req.revision_id());
        return res;
      });
  // The handler runs on the server's side while the test resets the two counters, so both take
  // this lock.
  std::mutex mu;
  // The first pendingReads reads show the revisions as pending and later ones show them settled.
  // This is how a case sets the length of the wait.
  int reads = 0, pendingReads = 0;
  srv.on<v1::GetEntryRequest, v1::GetEntryResponse>("LibraryService", "GetEntry", [&](const v1::GetEntryRequest&) {
    std::lock_guard g(mu);
    reads++;
    v1::GetEntryResponse res;
    *res.mutable_entry() = part;
    // Newest first. Once settled, revision 2 has been read and revision 1 has failed.
    for (int n : {2, 1}) {
      auto* r = res.add_revisions();
      r->set_id("r" + std::to_string(n));
      r->set_number(n);
      const bool pending = reads <= pendingReads;
      r->set_derive_state(pending ? v1::DERIVE_STATE_PENDING : n == 1 ? v1::DERIVE_STATE_FAILED : v1::DERIVE_STATE_DONE);
      r->set_derive_error(n == 1 ? "no solid in the file" : "");
    }
    return res;
  });
  // readRevision waits on the clock of its context, so the fake one must be put there too; setting
  // it on the client alone would leave these waits on real time.
  const base::Context timed = base::Context::withClock(ctx, clock);
  // Calls partCmd directly because run() uses the fixture's own context, which does not carry the
  // fake clock.
  auto runTimed = [&](std::vector<std::string> words) { return partCmd(*c, timed, parse(words)); };

  // A number past the part's revisions, or none: said with the revisions it has, and
  // nothing asked beyond the part.
  const std::pair<std::string, std::string> wrong[] = {
      {"7", "--revision is at most 2: Block has revisions 1 to 2"},
      {"99999999999999999999999", "--revision is at most 2: Block has revisions 1 to 2"},
      {"0", "--revision is at least 1"},
      {"two", "--revision takes a number from 1 to 2"},
  };
  // The number too large for 64 bits must give the same sentence as 7, and not an error about its
  // size.
  for (const auto& [given, sentence] : wrong) {
    auto refused = runTimed({"block", "rederive", "--revision", given});
    ASSERT_FALSE(refused) << given;
    EXPECT_EQ(refused.error().text(), sentence);
  }
  // The number is checked against the part's revisions before the server is asked to read
  // anything.
  EXPECT_EQ(srv.asked("LibraryService", "RederiveRevision"), 0);

  // Read after two ticks; the newest when no revision is named.
  {
    std::lock_guard g(mu);
    reads = 0;
    pendingReads = 2;
  }
  // On a thread of its own, since the command sleeps until the clock is moved, and moving it is
  // left to this thread.
  auto first = std::async(std::launch::async, [&] { return runTimed({"block", "rederive"}); });
  // Each tick moved on as soon as the wait for it began.
  auto tickUntil = [&](std::future<base::Status>& f, std::chrono::nanoseconds step) {
    while (f.wait_for(0s) != std::future_status::ready) {
      // The clock moves only once a sleeper is waiting on it; moved earlier, the step would be
      // over before the sleep began. The 50 ms keep the loop from hanging when the command ends
      // without another sleep.
      if (clock.waitForTimers(1, 50ms)) clock.advance(step);
    }
    return f.get();
  };
  // Reads one and two find the revision pending and the third finds it read, so two steps of 500
  // ms are enough.
  auto done = tickUntil(first, 500ms);
  ASSERT_TRUE(done) << done.error().text();
  // No revision was named, and none is sent; the sentence below gets its number 2 from the
  // revision waited for.
  EXPECT_EQ(seen.revision_id(), "");
  EXPECT_EQ(text(), "Block revision 2 is read.\n");

  // A named revision that cannot be read.
  {
    std::lock_guard g(mu);
    reads = 0;
    pendingReads = 1;  // the read of --revision is the first
  }
  // Needs no second thread: the read that resolves --revision uses up the one pending answer, and
  // the first read of the wait finds the revision settled, so nothing sleeps.
  ASSERT_TRUE(runTimed({"block", "rederive", "--revision", "1"}));
  EXPECT_EQ(seen.revision_id(), "r1");
  // The command succeeds all the same, and its text tells that the file could not be read.
  EXPECT_EQ(text(), "Block could not be read again: no solid in the file\n");

  // Still pending after two minutes: the wait ends, its timers with it.
  {
    std::lock_guard g(mu);
    reads = 0;
    // Far more than the 240 reads that fit into two minutes, so the revision stays pending to the
    // end.
    pendingReads = 1'000'000;
  }
  const auto start = clock.steadyNow();
  auto slow = std::async(std::launch::async, [&] { return runTimed({"block", "rederive"}); });
  auto late = tickUntil(slow, 500ms);
  // The wait must last the full 120 s and, with steps of half a second, end before 121 s.
  EXPECT_GE(clock.steadyNow() - start, 120s);
  EXPECT_LT(clock.steadyNow() - start, 121s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "the file is still being read: try again in a moment");
  // The command has ended and must leave no sleep registered on the clock.
  EXPECT_EQ(clock.timers(), 0u);
}

// Removal sends the id of the part found and not the word typed, and the tag verb needs to be told
// what to do.
TEST_F(PartsCommand, RemoveAndTag) {
  std::string removed;
  srv.on<v1::RemoveEntryRequest, v1::RemoveEntryResponse>("LibraryService", "RemoveEntry",
                                                          [&](const v1::RemoveEntryRequest& req) {
                                                            removed = req.id();
                                                            // An empty answer is enough, since the name in the
                                                            // sentence comes from the entry found before.
                                                            return v1::RemoveEntryResponse();
                                                          });
  ASSERT_TRUE(run(partCmd, {"block", "remove"}));
  EXPECT_EQ(removed, part.id());
  EXPECT_EQ(text(), "Took Block out of the parts. Its prints keep it in the history.\n");

  // With nothing after tag the verb gets an empty list of words and answers with its usage.
  auto bare = run(partCmd, {"block", "tag"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(), "say what to do with the tags: add TAG... or remove TAG... (tarvo tags lists those in use)");
}

// Goes through reading, refusing and setting in turn on settings that last through the test, so
// the order of the runs matters.
TEST_F(PartsCommand, OnshapeSettings) {
  // The settings as a server would keep them, changed by the set handler and read by the get
  // handler.
  v1::OnshapeSettings stored;
  std::vector<v1::SetOnshapeSettingsRequest> sets;
  srv.on<v1::GetSettingsRequest, v1::GetSettingsResponse>("SettingsService", "GetSettings",
                                                          [&](const v1::GetSettingsRequest&) {
                                                            v1::GetSettingsResponse res;
                                                            // While nothing is set the answer has no Onshape
                                                            // settings at all, so the commands must cope with a
                                                            // missing message as well as with unset fields.
                                                            if (stored.ByteSizeLong() > 0) *res.mutable_onshape() = stored;
                                                            return res;
                                                          });
  srv.on<v1::SetOnshapeSettingsRequest, v1::SetOnshapeSettingsResponse>(
      "SettingsService", "SetOnshapeSettings", [&](const v1::SetOnshapeSettingsRequest& req) {
        sets.push_back(req);
        // The two fields tell "not given" in different ways: auto_update by its presence, because
        // false is a real choice, and the eagerness by its unspecified value.
        if (req.has_auto_update()) stored.set_auto_update(req.auto_update());
        if (req.eagerness() != v1::ONSHAPE_EAGERNESS_UNSPECIFIED) stored.set_eagerness(req.eagerness());
        v1::SetOnshapeSettingsResponse res;
        *res.mutable_onshape() = stored;
        return res;
      });
  // The full wording is repeated here and not taken from autoText, so that a change to the
  // sentence shows up as a failure.
  const std::string on = "on: parts changed in a workspace come in by themselves, and the person is asked whether to "
                         "move the beds still to print onto them";
  const std::string off = "off: a changed part waits until it is brought in (tarvo part PART update)";

  // Nothing sent by the server reads as off, and an unset level prints nothing.
  ASSERT_TRUE(run(onshapeAuto, {}));
  ASSERT_TRUE(run(onshapeEagerness, {}));
  // Two commands ran but only one sentence came out, since the eagerness has no level to name yet.
  EXPECT_EQ(text(), "Automatic updates are " + off + ".\n");

  auto yes = run(onshapeAuto, {"yes"});
  ASSERT_FALSE(yes);
  EXPECT_EQ(yes.error().text(), "tarvo onshape auto takes on or off");
  auto loud = run(onshapeEagerness, {"loud"});
  ASSERT_FALSE(loud);
  EXPECT_EQ(loud.error().text(), "tarvo onshape eagerness takes quiet, normal or eager");
  // Both wrong words were refused before a request was made.
  EXPECT_TRUE(sets.empty());

  // Upper case is accepted for both settings. Each request must carry only the field its command
  // is about, or setting one would overwrite the other.
  ASSERT_TRUE(run(onshapeAuto, {"ON"}));
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_TRUE(sets[0].has_auto_update());
  EXPECT_EQ(sets[0].eagerness(), v1::ONSHAPE_EAGERNESS_UNSPECIFIED);
  ASSERT_TRUE(run(onshapeEagerness, {"NORMAL"}));
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_FALSE(sets[1].has_auto_update());
  EXPECT_EQ(sets[1].eagerness(), v1::ONSHAPE_EAGERNESS_NORMAL);
  ASSERT_TRUE(run(onshapeAuto, {}));
  ASSERT_TRUE(run(onshapeEagerness, {"eager"}));
  ASSERT_TRUE(run(onshapeEagerness, {}));
  // Text from four runs in order. Setting says "now" and "from now on", reading does not, and
  // automatic updates are still on after the eagerness was set.
  EXPECT_EQ(text(), "Automatic updates are now " + on +
                        ".\n"
                        "tarvo asks Onshape from now on normal: every part taken from Onshape checked for changes "
                        "once an hour, and the parts of what is open in the browser listed ahead for the extension's "
                        "menu.\n"
                        "Automatic updates are " +
                        on +
                        ".\n"
                        "tarvo asks Onshape from now on eager: hourly checks, and every part studio open in the "
                        "browser loaded ahead, its parts' pictures and the studio drawn.\n"
                        "tarvo asks Onshape eager: hourly checks, and every part studio open in the browser loaded "
                        "ahead, its parts' pictures and the studio drawn.\n");

  // With --json the settings themselves.
  c->json = true;
  ASSERT_TRUE(run(onshapeAuto, {"off"}));
  // The answer is printed as JSON in place of the sentence. Automatic updates are off by now, and
  // a false value is left out of the JSON, so only the eagerness set earlier is seen.
  EXPECT_EQ(text(), "{\n  \"eagerness\": \"ONSHAPE_EAGERNESS_EAGER\"\n}\n");
}

}  // namespace
}  // namespace tarvo::cli
