// History, one print, uids, presets, material defaults and colours through the shell
// against tarvo serve: finished prints written into the store (their times from a
// clock set in the past) and the slicer's real presets, each text form held to an
// expected file and --json to the schema's own JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cmd/tarvo/serve_process.h"
#include "cmd/tarvo/shell_process.h"
#include "internal/base/crypto.h"
#include "internal/cli/shell.h"
#include "internal/store/beds.h"
#include "internal/testkit/testkit.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tarvov1connect;

constexpr int64_t kThen = 1772917500000;  // 2026-03-07 21:05:00 UTC
// The same bytes serve as the hash in the plate mark, as the body uploaded to the server and as
// the content expected in the file the shell saves. They are not valid UTF-8, so a step that
// treated the picture as text would show up.
constexpr std::string_view kPicture = "\xff\xd8\xff\xe0 the plate after the print\xff\xd9";

class HistoryShell : public ::testing::Test {
 protected:
  // Declared before serve because members are destroyed in reverse order: the server process goes
  // first, then the folder it works in.
  testkit::TempDir dir;
  std::unique_ptr<testkit::ServeProcess> serve;
  std::string app;
  std::unique_ptr<cli::Client> c;
  const base::Context bg = base::Context::background();
  std::string handles, lid;  // the two finished prints

  // Writes the two prints straight into the store, then starts the server on the same folder and
  // uploads the picture. The inner block matters: the seed and its clock are gone before the
  // server process opens the data.
  void SetUp() override {
    {
      // The clock comes before the seed, which holds a pointer to it and so must be destroyed
      // first.
      base::FakeClock clock(kThen);
      testkit::Seed s(dir / "data", &clock);
      s.printer("01P00A000000001", "B-2", "X1C");
      s.part("e1", "Box.stl", "Box");
      s.part("e2", "Lid.stl", "Lid");
      // A slice of two copies of Box, each with its uid, and the parts' marks.
      auto sliced = [&](std::string bedName, std::string entry, std::vector<std::string> uids) {
        store::NewBed nb;
        nb.Name = bedName;
        auto bed = s.st->CreateBed(s.bg, nb);
        EXPECT_TRUE(bed) << bed.error().text();
        v1::Slice sl;
        // The slice id is derived from the bed's, so the two calls below get different ids without
        // a counter.
        sl.set_id("s-" + *bed);
        sl.set_bed_id(*bed);
        sl.set_state(v1::SLICE_STATE_PENDING);
        sl.mutable_settings()->set_process("0.20mm Standard @BBL X1C");
        sl.mutable_settings()->set_filament("Bambu PLA Basic @BBL X1C");
        sl.mutable_settings()->set_supports(v1::SUPPORTS_TREE);
        // One object and one instance per uid, joined by that uid. Only the first object carries
        // part codes: of the Box copies, k3x9q2 has "BX-1 BX-2" and m4p8 has none, so one print
        // covers both cases.
        for (size_t i = 0; i < uids.size(); ++i) {
          auto* o = sl.add_objects();
          o->set_revision_id("r" + entry);
          o->set_uid(uids[i]);
          o->set_part_version("v2");
          o->set_part_codes(i == 0 ? "BX-1 BX-2" : "");
          auto* in = sl.add_instances();
          in->set_uid(uids[i]);
          in->set_revision_id("r" + entry);
          in->set_copy(static_cast<int32_t>(i));
        }
        EXPECT_TRUE(s.st->CreateSlice(s.bg, sl, std::vector<std::string>{"r" + entry}, {"k-" + *bed, "slicer"}));
        v1::FinishSliceRequest fin;
        fin.set_slice_id(sl.id());
        fin.set_ok(true);
        fin.set_output_sha256(base::sha256Hex("sliced"));
        fin.mutable_summary()->set_model("X1C");
        // The uids repeat those of the slice's objects, and each copy's hash is made from its own
        // uid, so no two copies share one.
        for (const auto& u : uids) {
          auto* cut = fin.add_copies();
          cut->set_uid(u);
          cut->set_engraved_sha256(base::sha256Hex("engraved " + u));
        }
        EXPECT_TRUE(s.st->FinishSlice(s.bg, fin));
        // The bed is read back because SetBedSlice is handed its updated_at, and CreateBed gave
        // only the id.
        auto b = s.st->Bed(s.bg, *bed);
        EXPECT_TRUE(s.st->SetBedSlice(s.bg, *bed, sl.id(), b->updated_at()));
        return std::pair{*bed, sl.id()};
      };
      // Takes a bed and its slice through the whole life of a job: queued, starting, printing,
      // ended with the given state. A null mark becomes an empty mark id, and a null plate is
      // passed on as it is.
      auto printed = [&](const std::pair<std::string, std::string>& bed, std::string name, v1::JobState end,
                         std::string failure, const v1::PlateMark* mark, const v1::BuildPlateOn* plate) {
        store::NewJob nj;
        nj.BedID = bed.first;
        nj.Name = name;
        auto jobs = s.st->Enqueue(s.bg, nj);
        EXPECT_TRUE(jobs && jobs->size() == 1);
        const std::string id = jobs->at(0).id();
        EXPECT_TRUE(s.st->StartingJob(s.bg, id, "01P00A000000001", bed.second, name, name + ".gcode.3mf", "1",
                                      mark ? mark->id() : "", plate));
        // Each call moves the shared clock 100 minutes in all, so the prints follow one another.
        // The first prints from 21:10 to 22:45, the second from 22:50 to 00:25 the next day, which
        // puts a change of date into the expected files.
        clock.advance(std::chrono::minutes(5));
        EXPECT_TRUE(s.st->JobPrinting(s.bg, id, clock.nowMs(), "task", "1"));
        clock.advance(std::chrono::minutes(95));
        EXPECT_TRUE(s.st->EndJob(s.bg, id, end, failure, "printer"));
        return id;
      };
      // The plate is marked before the first print is made, because that print is started with the
      // mark's id.
      v1::PlateMark mark;
      mark.set_clear(true);
      mark.set_by("Bob, on ann");
      mark.set_how("camera");
      mark.set_note("a brim left on the back edge");
      mark.set_frame_sha256(base::sha256Hex(kPicture));
      EXPECT_TRUE(s.st->MarkPlate(s.bg, "01P00A000000001", mark));
      v1::BuildPlateOn plate;
      plate.set_type("Textured PEI Plate");
      plate.set_name("plate C");
      plate.set_side_name("front");
      // This print has everything a print can show here: two copies, a mark with a picture and a
      // named build plate. The next has a failure text and neither mark nor plate, so the two job
      // forms differ as much as they can.
      handles = printed(sliced("Box handles", "e1", {"k3x9q2", "m4p8"}), "Box handles", v1::JOB_STATE_SUCCEEDED, "",
                        &mark, &plate);
      lid = printed(sliced("Lid", "e2", {"z7"}), "Lid", v1::JOB_STATE_FAILED, "spaghetti at layer 40", nullptr, nullptr);
    }
    serve = std::make_unique<testkit::ServeProcess>(dir.path());
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a server that
    // has no port.
    ASSERT_NE(serve->port(), 0) << serve->log();
    app = serve->mint("ann", "app");
    c = cli::clientOf(cli::Connection{serve->url(), app, hop::Via{false, false, serve->url()}}, "bench", "");
    // The camera's picture the plate mark names, kept by the server.
    http::ClientRequest put;
    put.method = "PUT";
    // The blob's address is the hash of its content, the same hash the mark holds as its frame;
    // that is how the job command can get from the mark to the picture.
    put.url = serve->url() + "/blobs/" + base::sha256Hex(kPicture);
    put.header.set("Authorization", "Bearer " + app);
    put.body = kPicture;
    auto sent = c->http->send(bg, std::move(put));
    ASSERT_TRUE(sent) << sent.error().text();
    ASSERT_EQ((*sent)->status / 100, 2);
    fs::create_directories(dir / "tmp");
  }

  // Runs the real program with a fixed environment. HOME and TMPDIR lie in the test's folder, and
  // TZ is UTC so that printed times do not depend on the machine.
  testkit::ProcessResult tarvo(std::vector<std::string> words) {
    testkit::ProcessOptions o;
    o.env = {{"HOME", (dir / "home").string()}, {"TZ", "UTC"},          {"TMPDIR", (dir / "tmp").string()},
             {"TARVO_SERVER", serve->url()},    {"TARVO_TOKEN", app}};
    // Names from testkit::outside() that are not set above are unset, so values from the
    // environment of whoever runs the tests do not reach the program.
    for (const auto& n : testkit::outside()) {
      if (!o.env.contains(n)) o.unset.push_back(n);
    }
    words.insert(words.begin(), testkit::tarvoBin());
    return testkit::runProcess(words, o);
  }
  // Where the shell saves pictures, under the TMPDIR it is given.
  fs::path pictureFolder() const { return dir / "tmp" / fmt::format("tarvo-{}", ::getuid()); }
  // For commands that must succeed: a status other than 0 fails the test and shows what the
  // command wrote to stderr.
  std::string out(const std::vector<std::string>& words) {
    auto r = tarvo(words);
    EXPECT_EQ(r.status, 0) << fmt::format("{}", fmt::join(words, " ")) << ": " << r.err;
    return r.out;
  }
  // For refusals: the status must be exactly 1 and stdout empty, so a script reading the output
  // never takes half an answer for a whole one.
  std::string err(const std::vector<std::string>& words) {
    auto r = tarvo(words);
    EXPECT_EQ(r.status, 1) << fmt::format("{}", fmt::join(words, " "));
    EXPECT_EQ(r.out, "") << fmt::format("{}", fmt::join(words, " "));
    return r.err;
  }
  // The text with the prints' random ids as names of the same width ("{lid....}"),
  // so that columns stay where they were, and the picture folder as $PICTURES.
  std::string named(std::string text) const {
    const std::string pictures = pictureFolder().string();
    // The search goes on from the replaced spot. That ends, because the replacement does not
    // contain the path it stands for.
    for (size_t at = text.find(pictures); at != std::string::npos; at = text.find(pictures, at)) {
      text.replace(at, pictures.size(), "$PICTURES");
    }
    for (auto [id, name] : {std::pair{handles, "handles"}, {lid, "lid"}}) {
      // The whole id goes first. Were the eight-character form replaced first, it would break up
      // the whole ids and they would no longer be found.
      for (const std::string& find : {id, id.substr(0, 8)}) {
        std::string token = "{" + std::string(name);
        // Pads or cuts to one less than the width, leaving room for the closing brace. At width 8,
        // "{lid" becomes "{lid...}" and "{handles" is cut to "{handle}".
        token.resize(find.size() - 1, '.');
        token += "}";
        for (size_t at = text.find(find); at != std::string::npos; at = text.find(find, at)) {
          text.replace(at, find.size(), token);
        }
      }
    }
    return text;
  }
};

// Text with print ids or the picture folder must go through named() first, since those change from
// run to run and would never match a kept file.
void expectForm(const std::string& name, const std::string& got) {
  EXPECT_EQ(got, testkit::expectedText(fs::path(TARVO_SOURCE_DIR) / "cmd/tarvo/testdata/history" / name, got)) << name;
}

TEST_F(HistoryShell, AFinishedPrintIsFoundByItsIdAndItsUids) {
  expectForm("history.txt", named(out({"history"})));
  // Each filter narrows to the one print it names.
  const std::vector<std::pair<std::vector<std::string>, std::string>> narrowed = {
      {{"history", "--part", "lid"}, lid},
      {{"history", "--text", "PLATE c"}, handles},  // the build plate's name counts
      {{"history", "--printer", "b-2", "--limit", "1"}, lid},
  };
  // Both prints ran on B-2, so the limit of 1 has to pick the later one, lid. One newline means
  // one row, and the row must open with the first eight characters of the id.
  for (const auto& [words, id] : narrowed) {
    const std::string got = out(words);
    EXPECT_EQ(got.substr(0, 8), id.substr(0, 8)) << words[1] << "\n" << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << words[1] << "\n" << got;
  }

  // Six characters of the id are enough to name the print. This command also saves the picture, so
  // the file can only be read after it.
  expectForm("job.txt", named(out({"job", handles.substr(0, 6)})));
  const fs::path picture = pictureFolder() / ("plate-" + handles.substr(0, 8) + ".jpg");
  EXPECT_EQ(testkit::readFile(picture), kPicture);
  expectForm("job-failed.txt", named(out({"job", lid})));

  // Upper case or lower, the same copy.
  expectForm("uid.txt", named(out({"uid", "K3X9Q2"}) + out({"uid", "m4p8"})));
  // A blank before the uid is ignored as well as its case.
  EXPECT_EQ(out({"uid", "k3x9q2"}), out({"uid", " K3X9Q2"}));

  const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
      {{"history", "--limit", "ten"}, "tarvo: --limit takes a number from 1 to 500\n"},
      {{"history", "--limit", "0"}, "tarvo: --limit is at least 1\n"},
      {{"history", "--limit", "501"}, "tarvo: --limit is at most 500\n"},
      {{"history", "--printer", "nobody"}, ""},
      {{"job"}, "tarvo: say which print\n"},
      {{"job", "zzzz"}, "tarvo: no print starts \"zzzz\": tarvo queue and tarvo history list them\n"},
      {{"uid"}, "tarvo: say which uid\n"},
      {{"uid", "ab_12"}, "tarvo: a uid is letters, digits and hyphens\n"},
      {{"uid", "q9q9q9"},
       "tarvo: no copy tarvo printed has the uid Q9Q9Q9: check the letters cut into the part (tarvo job JOB lists a "
       "print's uids)\n"},
  };
  // An empty expected text checks the shape alone. "tarvo: " is 7 characters and a newline makes
  // 8, so a size over 8 means that something is actually said.
  for (const auto& [words, want] : refusals) {
    const std::string got = err(words);
    if (!want.empty()) {
      EXPECT_EQ(got, want) << words[0];
    } else {
      EXPECT_TRUE(got.starts_with("tarvo: ") && got.size() > 8) << words[0] << ": " << got;
    }
  }
}

// Asks the server directly for the same answers the shell gets, has the peer turn their binary
// form into JSON, and compares that with what --json prints. The shell's JSON is thus held to a
// second encoder and not to itself.
TEST_F(HistoryShell, JsonIsTheSchemasOwnJsonOfEachAnswer) {
  TARVO_NEED_PEER();
  v1::ListJobsRequest list;
  list.set_limit(30);
  v1::GetJobRequest get;
  get.set_id(handles);
  v1::LookupUidRequest look;
  look.set_uid("k3x9q2");
  // The answers are of different message types, so each is kept as a copy of its own type behind
  // the common base, which still knows its descriptor.
  std::vector<std::pair<std::vector<std::string>, std::unique_ptr<google::protobuf::Message>>> asked;
  // An ASSERT in a lambda leaves only the lambda: a failed call is reported and not added, and the
  // remaining commands are still compared.
  auto ask = [&](std::vector<std::string> words, auto answer) {
    ASSERT_TRUE(answer) << answer.error().text();
    asked.emplace_back(std::move(words), std::make_unique<std::decay_t<decltype(*answer)>>(*answer));
  };
  ask({"history", "--json"}, cli::call(bg, c->historySvc, &HistoryServiceClient::ListJobs, list));
  // The shell is given eight characters and the direct call the whole id; both must come to the
  // same print.
  ask({"job", handles.substr(0, 8), "--json"}, cli::call(bg, c->historySvc, &HistoryServiceClient::GetJob, get));
  ask({"uid", "K3X9Q2", "--json"}, cli::call(bg, c->historySvc, &HistoryServiceClient::LookupUid, look));
  ask({"presets", "x1c", "--json"}, cli::call(bg, c->sliceSvc, &SliceServiceClient::ListPresets, v1::ListPresetsRequest{}));
  std::vector<std::pair<std::string, std::string>> binary;
  // Built in the order of asked, so that the peer's answer i belongs to command i below.
  for (const auto& [words, m] : asked) binary.emplace_back(m->GetDescriptor()->full_name(), *wire::encode(*m));
  auto theirs = testkit::peerJson(dir.path(), binary);
  ASSERT_EQ(theirs.size(), asked.size());
  for (size_t i = 0; i < asked.size(); ++i) {
    // The presets' G-code holds "<" and ">": byte for byte too.
    EXPECT_EQ(out(asked[i].first), theirs[i] + "\n") << asked[i].first[0];
  }
}

TEST_F(HistoryShell, PresetsDefaultsAndColorsOfTheSlicersOwnTables) {
  expectForm("presets.txt", out({"presets"}));
  expectForm("presets-x1c.txt", out({"presets", "x1c"}));
  // A model the slicer has no presets for is refused with those it has, --json too.
  // A model named but blank is refused, not read as no model at all.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"presets", ""}, {"presets", " ", ""}, {"presets", "", "--json"}}) {
    EXPECT_EQ(err(words), "tarvo: the printer model is empty: tarvo presets lists the models\n") << words.size();
  }
  for (const std::vector<std::string>& words : {std::vector<std::string>{"presets", "ZZ9"},
                                                {"presets", "no", "such", "printer", "--json"}}) {
    // The expected message shows the words of the model joined by single spaces, with the --json
    // flag left out of the name.
    const std::string typed = words[1] == "ZZ9" ? "ZZ9" : "no such printer";
    EXPECT_EQ(err(words), "tarvo: no printer model \"" + typed +
                              "\": the slicer has presets for A1, A1 mini, H2D, P1P, P1S, P2S, X1, X1C, X1E\n");
  }

  // Set, then read back; a later command sees the change.
  const std::string before = out({"defaults"});
  // The leading newline pins the name to the start of a row, and the blanks after it to a padded
  // column.
  EXPECT_NE(before.find("\nPETG       "), std::string::npos) << before;
  // The steps build on each other in one store: a change is answered with "now" at the end, and
  // reading it back gives the same sentence without it. The material is typed in three cases and
  // comes back as PETG each time.
  EXPECT_EQ(out({"defaults", "petg", "--brim", "150mm"}), "PETG  a brim round parts 150 mm or longer now\n");
  EXPECT_EQ(out({"defaults", "PETG"}), "PETG  a brim round parts 150 mm or longer\n");
  EXPECT_EQ(out({"defaults", "Petg", "--brim", "on"}), "PETG  a brim round every part now\n");
  EXPECT_EQ(out({"defaults", "PETG", "--brim", "off"}), "PETG  nothing set: each option as the preset says now\n");
  auto all = json::parse(out({"defaults", "--json"}));
  ASSERT_TRUE(all.contains("materialDefaults")) << all;
  for (const auto& d : all["materialDefaults"]) {
    if (d["material"] == "PETG") {
      // Protobuf's JSON may leave out a field that is false, so a missing brim counts as off.
      EXPECT_FALSE(d.value("brim", false)) << d;
    }
  }
  auto one = json::parse(out({"defaults", "pla", "--json"}));
  EXPECT_EQ(one.value("material", ""), "PLA");

  const std::vector<std::pair<std::vector<std::string>, std::string>> refusals = {
      {{"defaults", "--brim", "off"}, "say which material: tarvo defaults PETG --brim off"},
      {{"defaults", "PETG", "--brim", "0"}, "--brim is on, off, or a size in mm (a brim round the parts that long)"},
      {{"defaults", "PETG", "--brim", "-5mm"}, "--brim is on, off, or a size in mm (a brim round the parts that long)"},
      {{"defaults", "unobtainium"}, "no material \"unobtainium\": tarvo defaults lists them"},
  };
  // The table holds only the middle of each message; the prefix and the newline are added here.
  for (const auto& [words, want] : refusals) EXPECT_EQ(err(words), "tarvo: " + want + "\n") << words.back();
  // PETG was last set to off, so this shows that the refused sizes "0" and "-5mm" were not stored
  // on the way to the error.
  EXPECT_EQ(out({"defaults", "PETG"}), "PETG  nothing set: each option as the preset says\n") << "a refusal changed it";

  expectForm("colors.txt", out({"colors", "PLA", "Matte", "brown"}) + out({"colors", "jade"}));
  auto found = json::parse(out({"colors", "pla", "basic", "jade", "white", "--json"}));
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(found["colors"].size(), 1u) << found;
  EXPECT_EQ(found["colors"][0].value("name", ""), "Jade White");
  // Finding no colour is an answer and not a refusal: out() requires status 0 and the sentence
  // comes on stdout.
  EXPECT_EQ(out({"colors", "nothing", "like", "it"}),
            "No Bambu color matches. tarvo colors lists them all; tarvo colors \"PLA Matte\" brown narrows it.\n");
}

}  // namespace
}  // namespace tarvo
