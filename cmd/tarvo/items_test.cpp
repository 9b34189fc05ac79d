// The items of a bed from the shell, against the real server: tarvo serve with parts
// (their meshes in its byte store), beds and their items written into its store before
// it starts, and the tarvo program run as a person runs it, laying beds out with the
// layout engine in its own process. Text forms are held to files under
// testdata/items (TARVO_WRITE_TESTDATA=1 writes them anew, to be read before committing).
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cmd/tarvo/serve_process.h"
#include "cmd/tarvo/shell_process.h"
#include "internal/base/crypto.h"
#include "internal/blob/blob.h"
#include "internal/cli/shell.h"
#include "internal/engrave/engrave.h"
#include "internal/layout/layout.h"
#include "internal/mesh/mesh.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"
#include "tarvo/v1/tarvov1connect/tarvo.connect.h"
#include "tools/appstandin/appstandin.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace tarvov1connect;

// Fixed ids, so that the listings read the same on every run: three beds, and on the
// tray two copies of the block and the comb.
constexpr std::string_view kTray = "7a1000000001", kFull = "7b2000000002", kEmpty = "7c3000000003";
constexpr std::string_view kFirst = "ab1100000001", kSecond = "ab2200000002", kComb = "cd3300000003";

std::string stl(const mesh::Mesh& m) {
  std::string out;
  EXPECT_TRUE(mesh::WriteBinary(m, [&](std::string_view b) {
    out.append(b);
    return base::ok();
  }));
  return out;
}

// A wall with fifteen shelves of different depths sticking out of it, one above the
// other: fifteen overhangs, the deepest shelf the largest.
mesh::Mesh comb() {
  mesh::Mesh m = mesh::Box({0, 0, 0}, {92, 4, 20});
  for (int i = 0; i < 15; ++i) {
    double z = 3 + i;
    auto shelf = mesh::Box({6.0 * i + 1, 4, z}, {6.0 * i + 5, 8 + 0.5 * i, z + 0.6});
    m.Triangles.insert(m.Triangles.end(), shelf.Triangles.begin(), shelf.Triangles.end());
  }
  return m;
}

struct Part {
  std::string entry, revision, sha;
};

class Items : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  std::unique_ptr<testkit::ServeProcess> serve;
  std::string app;  // a secret: never shown
  std::map<std::string, Part> parts;

  void SetUp() override {
    // The engraving font where the shell looks for it (the server's comes once it runs).
    auto font = engrave::FetchFont("");
    ASSERT_TRUE(font) << font.error().text();
    fs::create_directories(home() / ".cache" / "glyvern" / "fonts");
    fs::copy_file(*font, home() / ".cache" / "glyvern" / "fonts" / font->filename());
    const auto bg = base::Context::background();
    fs::create_directories(dir / "data");
    auto opened = store::Store::Open((dir / "data").string());
    ASSERT_TRUE(opened) << opened.error().text();
    auto& st = **opened;
    testkit::putPresets(st);
    ASSERT_FALSE(HasFatalFailure());

    // The parts, read as a worker reads them.
    blob::Dir bytes(dir / "blobs");
    for (const auto& [name, m] : {std::pair<std::string, mesh::Mesh>{"block.stl", mesh::Box({0, 0, 0}, {30, 20, 10})},
                                  {"comb.stl", comb()},
                                  {"slab.stl", mesh::Box({0, 0, 0}, {250, 250, 2})},
                                  {"zone.stl", mesh::Box({0, 0, 0}, {5, 5, 5})}}) {
      const std::string file = stl(m);
      const std::string sha = base::sha256Hex(file);
      blob::StringReader body(file);
      auto loc = bytes.Put(bg, sha, int64_t(file.size()), name, body);
      ASSERT_TRUE(loc) << loc.error().text();
      ASSERT_TRUE(st.PutBlob(bg, store::Blob{sha, int64_t(file.size()), *loc, 0, "part"}));
      auto add = st.AddUpload(bg, name, sha, int64_t(file.size()), "", "");
      ASSERT_TRUE(add) << add.error().text();
      v1::FinishDeriveRequest done;
      done.set_revision_id(add->Revision.id());
      done.set_ok(true);
      done.set_preview_sha256(sha);
      auto info = m.Info();
      done.mutable_mesh()->set_x(info.Size.X);
      done.mutable_mesh()->set_y(info.Size.Y);
      done.mutable_mesh()->set_z(info.Size.Z);
      done.mutable_mesh()->set_triangles(int32_t(info.Triangles));
      ASSERT_TRUE(st.FinishDerive(bg, done));
      parts[name] = {add->Entry.id(), add->Revision.id(), sha};
    }
    // The registry knows the block: its version and codes are cut under the uid.
    v1::PartRegistration known;
    known.set_state(v1::REGISTRY_STATE_KNOWN);
    known.set_name("Block");
    known.set_version_mark("v3");
    known.set_code_mark("A1");
    ASSERT_TRUE(st.PutRegistrations(bg, {{parts["block.stl"].revision, known}}));

    auto item = [&](const std::string& part, double x, double y) {
      store::NewBedItem it;
      it.EntryID = parts[part].entry;
      it.RevisionID = parts[part].revision;
      v1::Placement at;
      at.set_x(x);
      at.set_y(y);
      it.Placement = at;
      return it;
    };
    auto bed = [&](std::string_view id, const std::string& name, std::vector<store::NewBedItem> items,
                   const std::vector<std::string>& itemIDs) {
      store::NewBed nb;
      nb.Name = name;
      v1::SliceSettings s;
      s.set_process("0.20mm Standard @BBL X1C");
      s.set_filament("Bambu PLA Basic @BBL X1C");
      nb.Settings = s;
      v1::Target t;
      t.set_model("X1C");
      nb.Target = t;
      nb.Items = std::move(items);
      auto made = st.CreateBed(bg, nb);
      ASSERT_TRUE(made) << made.error().text();
      // The bed and its items change their ids together.
      exec(st, "PRAGMA foreign_keys = OFF");
      exec(st, fmt::format("UPDATE beds SET id = '{}' WHERE id = '{}'", id, *made));
      exec(st, fmt::format("UPDATE bed_items SET bed_id = '{}' WHERE bed_id = '{}'", id, *made));
      exec(st, "PRAGMA foreign_keys = ON");
      auto got = st.Bed(bg, id);
      ASSERT_TRUE(got) << got.error().text();
      for (size_t i = 0; i < itemIDs.size(); ++i) {
        exec(st, fmt::format("UPDATE bed_items SET id = '{}' WHERE id = '{}'", itemIDs[i], got->items(int(i)).id()));
      }
    };
    // Clear of the area the X1C keeps clear at the plate's front left.
    auto first = item("block.stl", 40, 40);
    first.Engrave = true;
    first.Uid = "k3x9q2";
    auto second = item("block.stl", 90, 40);
    second.Engrave = true;
    second.Uid = "m7p2w4";
    v1::TextMark left, up;
    left.set_id("1a2b3c");
    left.set_text("LEFT");
    up.set_id("1a9d8e");
    up.set_text("UP");
    second.TextMarks = {left, up};
    auto teeth = item("comb.stl", 40, 100);
    teeth.Supports = v1::SUPPORTS_TREE;
    teeth.Color = "#FF6A13";
    teeth.ColorCode = "10300";
    teeth.Overrides = {{"wall_loops", "3"}};
    v1::ItemVolume zone;
    zone.set_id("2");
    zone.set_kind(v1::VOLUME_KIND_MODIFIER);
    zone.set_name("infill zone");
    zone.set_mesh_sha256(parts["zone.stl"].sha);
    (*zone.mutable_settings())["sparse_infill_density"] = "40%";
    (*zone.mutable_settings())["infill_direction"] = "45";
    teeth.Volumes = {zone};
    bed(kTray, "Tray", {first, second, teeth}, {std::string(kFirst), std::string(kSecond), std::string(kComb)});
    bed(kFull, "Full", {item("slab.stl", 3, 3)}, {"ef5500000005"});
    bed(kEmpty, "Empty", {}, {});
    auto minted = st.MintToken(bg, "ann", "app");
    ASSERT_TRUE(minted) << minted.error().text();
    app = *minted;
    ASSERT_TRUE(st.Close());

    serve = std::make_unique<testkit::ServeProcess>(dir.path());
    ASSERT_NE(serve->port(), 0) << serve->log();
    // The server empties its uploads folder, where it keeps the font, as it starts.
    fs::create_directories(dir / "data" / "uploads" / "font");
    fs::copy_file(*font, dir / "data" / "uploads" / "font" / font->filename());
    // The text marks given their places, as the first save of the bed would.
    auto c = client();
    auto placed = c->lay->Edit(bg, kTray, "the marks placed", [](std::vector<v1::Bed>&) { return base::ok(); });
    ASSERT_TRUE(placed) << placed.error().text();
  }

  static void exec(store::Store& st, const std::string& sql) {
    EXPECT_TRUE(st.db().exec(base::Context::background(), sql)) << sql;
  }

  fs::path home() const { return dir / "home"; }

  // The tarvo program with these words; through the app's bridge when it runs, else
  // with the server and token in the environment.
  testkit::ProcessResult tarvo(std::vector<std::string> words, bool bridged = false) {
    testkit::ProcessOptions o;
    o.env = {{"HOME", home().string()}, {"TMPDIR", (dir / "tmp").string()}};
    if (!bridged) o.env.insert({{"TARVO_SERVER", serve->url()}, {"TARVO_TOKEN", app}});
    o.unset = {"TARVO_BY", "GITHUB_ACTIONS", "CLAUDECODE", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};
    if (bridged) o.unset.insert(o.unset.end(), {"TARVO_SERVER", "TARVO_TOKEN"});
    fs::create_directories(dir / "tmp");
    words.insert(words.begin(), testkit::tarvoBin());
    auto r = testkit::runProcess(words, o);
    EXPECT_EQ(r.out.find(app), std::string::npos) << "the token was printed";
    EXPECT_EQ(r.err.find(app), std::string::npos) << "the token was printed";
    return r;
  }
  // A command that must succeed, and its output.
  std::string ok(const std::vector<std::string>& words, bool bridged = false) {
    auto r = tarvo(words, bridged);
    EXPECT_EQ(r.status, 0) << fmt::format("{}", fmt::join(words, " ")) << ": " << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  }
  // A command that must fail, and its sentence.
  std::string refused(const std::vector<std::string>& words) {
    auto r = tarvo(words);
    EXPECT_EQ(r.status, 1) << fmt::format("{}", fmt::join(words, " ")) << ": " << r.out;
    EXPECT_EQ(r.out, "") << "nothing is printed before a failure";
    if (!r.err.starts_with("tarvo: ") || !r.err.ends_with("\n")) return "unworded: " + r.err;
    return r.err.substr(7, r.err.size() - 8);
  }

  std::unique_ptr<cli::Client> client() {
    return cli::clientOf(cli::Connection{serve->url(), app, hop::Via{false, true, serve->url()}}, "test", "");
  }
  v1::Bed bedNow(std::string_view id) {
    v1::GetBedRequest q;
    q.set_id(std::string(id));
    auto c = client();
    auto got = cli::call(base::Context::background(), c->bedSvc, &BedServiceClient::GetBed, q);
    EXPECT_TRUE(got) << got.error().text();
    return got ? got->bed() : v1::Bed{};
  }
  v1::BedItem itemNow(std::string_view bed, std::string_view id) {
    const v1::Bed now = bedNow(bed);
    for (const auto& it : now.items()) {
      if (it.id() == id) return it;
    }
    ADD_FAILURE() << "no item " << id << " on " << bed;
    return {};
  }
  // What each saved version of a bed's set says of its change, newest first.
  std::vector<std::string> versions(std::string_view bed) {
    v1::ListBedVersionsRequest q;
    q.set_group_id(std::string(bed));
    auto c = client();
    auto got = cli::call(base::Context::background(), c->bedSvc, &BedServiceClient::ListBedVersions, q);
    EXPECT_TRUE(got) << got.error().text();
    std::vector<std::string> out;
    if (got) {
      for (const auto& v : got->versions()) out.push_back(v.what());
    }
    return out;
  }

  // The output held to testdata/items/NAME, the test's folder written as {dir}.
  // Other texts that change from run to run are given as words to write in their place.
  void matches(const std::string& name, std::string out, std::map<std::string, std::string> words = {}) {
    words[dir.path().string()] = "{dir}";
    for (const auto& [text, word] : words) {
      for (size_t at; (at = out.find(text)) != std::string::npos;) out.replace(at, text.size(), word);
    }
    const fs::path file = fs::path(TARVO_SOURCE_DIR) / "cmd/tarvo/testdata/items" / name;
    EXPECT_EQ(out, testkit::expectedText(file, out)) << name;
  }
};

// A PNG file that decodes whole, and its size.
std::pair<uint32_t, uint32_t> pngSize(const fs::path& path) {
  const std::string bytes = testkit::readFile(path);
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&pi, bytes.data(), bytes.size())) return {0, 0};
  pi.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(pi));
  if (!png_image_finish_read(&pi, nullptr, pixels.data(), 0, nullptr)) return {0, 0};
  return {pi.width, pi.height};
}

TEST_F(Items, ItemWordsNameOneItemOrSayWhyNot) {
  const std::string tray(kTray);
  const size_t saved = versions(kTray).size();
  struct Case {
    std::string word;
    std::string_view id;  // the item named, or empty
    std::string error;
  };
  const Case cases[] = {
      {"2", kSecond, ""},
      {" 3 ", kComb, ""},
      {"cd3300000003", kComb, ""},
      {"ab2", kSecond, ""},
      {"CD", kComb, ""},  // the start of an id, in any case
      {"Comb", kComb, ""},
      {"comb.STL", kComb, ""},
      {"AB", "", "\"AB\" starts the ids of 2 parts (1, 2): say more of the id, or its number"},
      {"block", "", "\"block\" is 2 parts (1, 2): name one by its number or its id"},
      {"4", "", "the bed holds 3 parts: 4 is not one of them"},
      {"0", "", "the bed holds 3 parts: 0 is not one of them"},
      {"comb.st", "", "the bed has no part \"comb.st\": tarvo bed 7a100000 lists them"},
      {" ", "", "say which part of the bed: its number, its id or its name"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.word);
    if (tc.id.empty()) {
      EXPECT_EQ(refused({"bed", tray, "item", tc.word}), tc.error);
      continue;
    }
    auto shown = json::parse(ok({"bed", tray, "item", tc.word, "--json"}));
    EXPECT_EQ(shown["id"], tc.id);
  }
  EXPECT_EQ(refused({"bed", tray, "item"}), "say which part of the bed (its number, id or name)");
  EXPECT_EQ(refused({"bed", tray, "item", "1", "turn"}),
            "a part of a bed takes paint, faces, marks, engravings or support-faces, or flags that change it: tarvo help");
  EXPECT_EQ(refused({"bed", tray, "remove", "1", "block"}), "\"block\" is 2 parts (1, 2): name one by its number or its id");
  EXPECT_EQ(versions(kTray).size(), saved) << "looking saves nothing";
}

TEST_F(Items, AnItemAndItsBedAsText) {
  matches("bed.txt", ok({"bed", std::string(kTray)}));
  matches("item.txt", ok({"bed", "7a1", "item", "comb"}));
  matches("item-first.txt", ok({"bed", "7a1", "item", "1"}));
  // The item with --json is the item of the bed as the server gives it.
  TARVO_NEED_PEER();
  const std::string shown = ok({"bed", "7a1", "item", "3", "--json"});
  auto theirs = testkit::peerJson(dir.path(), {{"tarvo.v1.BedItem", *wire::encode(itemNow(kTray, kComb))}});
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(shown, theirs[0] + "\n");
}

TEST_F(Items, ChangesAreSavedWithTheServersWords) {
  const std::string tray(kTray);
  // How the comb prints.
  matches("changed.txt", ok({"bed", tray, "item", "comb", "--color", "bed", "--supports", "normal", "--support-angle",
                             "45°", "--enforcers-only", "on", "--drop-shape", "2", "--drop-setting", " wall_loops,"}));
  auto comb = itemNow(kTray, kComb);
  EXPECT_EQ(comb.color(), "");
  EXPECT_EQ(comb.supports(), v1::SUPPORTS_NORMAL);
  EXPECT_TRUE(comb.supports_only_marked());
  EXPECT_EQ(comb.volumes_size(), 0);
  EXPECT_EQ((std::map<std::string, std::string>(comb.overrides().begin(), comb.overrides().end())),
            (std::map<std::string, std::string>{{"support_threshold_angle", "45"}}));
  EXPECT_EQ(versions(kTray).front(), "colored comb and 4 more changes");

  // A colour by its Bambu name, on the bed's filament.
  ok({"bed", tray, "item", "2", "--color", " orange "});
  auto second = itemNow(kTray, kSecond);
  EXPECT_EQ(second.color(), "#FF6A13");
  EXPECT_EQ(second.color_code(), "10300");
  EXPECT_EQ(refused({"bed", tray, "item", "2", "--color", "Sunset"}).substr(0, 34), "PLA Basic has no color named Sunse");

  // The first block's uid: a code of its own, a line under it, the third place, deeper.
  ok({"bed", tray, "item", "1", "--uid-code", " Ab-12 ", "--uid-text", "shelf", "--choice", "1", "--depth", "0.4"});
  auto first = itemNow(kTray, kFirst);
  EXPECT_EQ(first.uid(), "ab-12");
  EXPECT_TRUE(first.uid_custom());
  EXPECT_EQ(first.engrave_text(), "shelf");
  EXPECT_EQ(first.engrave_choice(), 1);
  EXPECT_EQ(first.engrave_depth(), 0.4);
  // --best-place after --choice wins, and a new code is the server's to choose.
  ok({"bed", tray, "item", "1", "--choice", "1", "--uid-code", "NEW", "--best-place"});
  first = itemNow(kTray, kFirst);
  EXPECT_EQ(first.engrave_choice(), 0);
  EXPECT_FALSE(first.uid_custom());
  EXPECT_EQ(first.uid().size(), 6u);
  // A depth the place cannot take is refused with its bound, not taken for every slice
  // to fail on.
  const std::string deep = refused({"bed", tray, "item", "1", "--depth", "99"});
  EXPECT_TRUE(deep.starts_with("--depth 99 mm is deeper than block's uid can be cut at its place: at most ")) << deep;
  EXPECT_TRUE(deep.ends_with(" mm there (tarvo bed " + tray.substr(0, 8) + " item " + first.id().substr(0, 8) +
                             " engravings lists the places and their depths)"))
      << deep;
  EXPECT_EQ(itemNow(kTray, kFirst).engrave_depth(), 0.4);

  // Flags that are wrong end the command before anything is saved.
  const size_t saved = versions(kTray).size();
  const std::pair<std::vector<std::string>, std::string> wrong[] = {
      {{"--color", "any"}, "a part's color is a Bambu name, #RRGGBB, or bed for the bed's"},
      {{"--supports", "lots"}, "a part's supports are bed (the bed's), off, normal or tree"},
      {{"--support-angle", "0.5"},
       "--support-angle is how far from flat a face may lean and still get supports, 1 to 90 degrees, or bed"},
      {{"--uid", "maybe"}, "--uid is on or off"},
      {{"--drop-shape", "9"}, "block has no shape 9"},
      {{"--drop-setting", "brim"}, "block has no setting of its own, brim"},
      {{"--choice", "-1"}, "--choice counts the places from 0, the best"},
      {{"--depth", "0,3"}, "--depth takes a depth in mm (0 for the usual)"},
      {{"--at", "20"}, "--at takes X,Y in mm from the plate's front left, like --at 20,35"},
      {{"--yaw", "left"}, "--yaw takes degrees, counterclockwise seen from above"},
      {{"--face", "best"}, "a face is auto, drawn, or a number from the list of faces (tarvo bed BED item ITEM faces)"},
      {{"--face", "13"}, "the part has 6 faces to lie on"},
      {{"--to", tray, "--color", "red"}, "--to moves the part as it is: change its --color on its new bed after"},
      {{"--to", tray}, "it is on that bed already"},
      {{"--to", "7c3", "--yaw", "90"}, "--yaw with --to turns it at a place on its new bed: say where with --at X,Y"},
  };
  for (const auto& [flags, sentence] : wrong) {
    std::vector<std::string> words{"bed", tray, "item", "2"};
    words.insert(words.end(), flags.begin(), flags.end());
    EXPECT_EQ(refused(words), sentence);
  }
  EXPECT_EQ(versions(kTray).size(), saved);
}

TEST_F(Items, FacesTurnAndPlaceAPart) {
  const std::string tray(kTray);
  const size_t before = versions(kTray).size();
  // The face it lies on already: nothing to save.
  auto faces = json::parse(ok({"faces", "block", "--json"}));
  ASSERT_EQ(faces["faces"].size(), 6u);
  EXPECT_FALSE(faces["faces"][0].contains("picture"));
  matches("same-face.txt", ok({"bed", tray, "item", "2", "--face", "1"}));
  EXPECT_EQ(versions(kTray).size(), before);

  // Another face: turned, then given room again.
  matches("face.txt", ok({"bed", tray, "item", "2", "--face", "3"}));
  auto second = itemNow(kTray, kSecond);
  EXPECT_FALSE(cli::sameRotation(&second.rotation(), nullptr));
  EXPECT_EQ(versions(kTray)[0], "arranged 1 part");
  EXPECT_EQ(versions(kTray)[1], "laid block on a face");

  // Placed by hand, and put back as drawn in the same save.
  ok({"bed", tray, "item", "2", "--face", "drawn", "--at", "150,150", "--yaw", "90"});
  second = itemNow(kTray, kSecond);
  EXPECT_TRUE(cli::sameRotation(&second.rotation(), nullptr));
  EXPECT_EQ(second.placement().x(), 150);
  EXPECT_EQ(second.placement().yaw_degrees(), 90);

  // The engine refuses a place off the plate or on another part, and nothing is saved.
  const size_t placed = versions(kTray).size();
  EXPECT_EQ(refused({"bed", tray, "item", "2", "--at", "240,20"}),
            "block is off the plate: give it another place with --at X,Y, or leave --at out for tarvo to find it room");
  EXPECT_EQ(refused({"bed", tray, "item", "2", "--at", "10,10"}),
            "block is in an area the printer keeps clear: give it another place with --at X,Y, or leave --at out for "
            "tarvo to find it room");
  EXPECT_EQ(refused({"bed", tray, "item", "2", "--at", "50,45"}),
            "block is on another block: give it another place with --at X,Y, or leave --at out for tarvo to find it room");
  EXPECT_EQ(versions(kTray).size(), placed);
  EXPECT_EQ(itemNow(kTray, kSecond).placement().x(), 150);

  // The best face, turned where the engine laid it.
  ok({"bed", tray, "item", "2", "--face", "auto", "--yaw", "45"});
  second = itemNow(kTray, kSecond);
  EXPECT_EQ(second.placement().yaw_degrees(), 45);
}

TEST_F(Items, MovedRemovedAndLaidOut) {
  const std::string tray(kTray);
  // A plate with no room refuses the part, and neither bed changes.
  EXPECT_EQ(refused({"bed", tray, "item", "1", "--to", std::string(kFull)}),
            "that plate has no room for block: arrange it, or give each a place");
  EXPECT_EQ(bedNow(kTray).items_size(), 3);
  EXPECT_EQ(bedNow(kFull).items_size(), 1);

  EXPECT_EQ(refused({"bed", tray, "item", "1", "--to", std::string(kFull), "--at", "100,100"}),
            "block is on slab: give it another place with --at X,Y, or leave --at out for tarvo to find it room");
  // Once the tray is sliced (two seconds after its last change), its slice holds the
  // block's uid, so the block moved to another bed is given a new one.
  ASSERT_TRUE(testkit::eventually([&] { return !bedNow(kTray).slice_id().empty(); }));
  const std::string moved = ok({"bed", tray, "item", "1", "--to", "7c3", "--at", "20,30"});
  const v1::BedItem block = bedNow(kEmpty).items(0);
  EXPECT_NE(block.uid(), "k3x9q2");
  EXPECT_EQ(block.uid().size(), 6u);
  matches("moved.txt", moved, {{"uid " + block.uid(), "uid {uid}"}});
  EXPECT_EQ(block.placement().x(), 20);
  EXPECT_EQ(bedNow(kTray).items_size(), 2);

  EXPECT_EQ(refused({"bed", tray, "arrange", "1", "--by-part"}),
            "--by-part arranges every part of the bed and its folder: tarvo bed BED arrange --by-part");
  EXPECT_EQ(refused({"bed", tray, "orient", "--every-plate"}),
            "--every-plate arranges every part of the folder: tarvo bed BED arrange --every-plate");
  matches("arranged.txt", ok({"bed", tray, "arrange"}));
  EXPECT_EQ(versions(kTray).front(), "arranged");
  matches("oriented.txt", ok({"bed", tray, "orient", "comb"}));
  EXPECT_EQ(versions(kTray).front(), "oriented 1 part");

  // A plate for each part: the comb goes to a bed made like the tray, in one folder.
  const std::string byPart = ok({"bed", tray, "arrange", "--by-part"});
  const v1::Bed now = bedNow(kTray);
  ASSERT_EQ(now.items_size(), 1);
  v1::ListBedsRequest q;
  q.set_group_id(now.group_id());
  auto c = client();
  auto set = cli::call(base::Context::background(), c->bedSvc, &BedServiceClient::ListBeds, q);
  ASSERT_TRUE(set) << set.error().text();
  ASSERT_EQ(set->beds_size(), 2);
  const std::string made = set->beds(1).id();
  EXPECT_EQ(set->beds(1).items(0).id(), kComb);
  matches("by-part.txt", byPart, {{made, "{made}"}});

  EXPECT_EQ(refused({"bed", tray, "remove"}), "say which parts to take off: tarvo bed BED remove ITEM...");
  matches("removed.txt", ok({"bed", tray, "remove", "block", "1", "ab2"}));
  EXPECT_EQ(bedNow(kTray).items_size(), 0);
  EXPECT_EQ(bedNow(made).items_size(), 1) << "the other plate of the folder keeps its part";
}

TEST_F(Items, MarksAsTheyWillBeCutAndMovedByHand) {
  const std::string tray(kTray);
  matches("marks.txt", ok({"bed", tray, "item", "2", "marks"}));
  EXPECT_EQ(ok({"bed", tray, "item", "comb", "marks"}), "comb.stl has no mark: its uid is off and it has no text.\n");
  EXPECT_EQ(ok({"bed", tray, "item", "comb", "marks", "--json"}), "[]\n");

  // The records are the engine's marks, as this process's layout client places them.
  auto records = json::parse(ok({"bed", tray, "item", "2", "marks", "--json"}));
  auto c = client();
  const auto ctx = base::Context::background();
  auto placed = c->lay->Marks(ctx, itemNow(kTray, kSecond));
  ASSERT_TRUE(placed) << placed.error().text();
  ASSERT_EQ(records.size(), placed->size());
  std::map<std::string, json> byId;
  for (size_t i = 0; i < placed->size(); ++i) {
    const auto& m = (*placed)[i];
    const auto& r = records[i];
    ASSERT_TRUE(m.Place) << m.ID << m.Problem;
    EXPECT_EQ(r.value("id", ""), m.ID);
    EXPECT_EQ(r["uid"], m.Uid);
    EXPECT_EQ(r["text"], m.Text);
    EXPECT_EQ(r["face"], m.Face);
    EXPECT_EQ(r["corner_mm"], json::array({m.Place->Origin.X, m.Place->Origin.Y, m.Place->Origin.Z}));
    EXPECT_EQ(r["along"], json::array({m.Place->U.X, m.Place->U.Y, m.Place->U.Z}));
    EXPECT_EQ(r["facing"], json::array({m.Place->Normal.X, m.Place->Normal.Y, m.Place->Normal.Z}));
    EXPECT_EQ(r["letters_mm"], m.Place->CapHeight);
    EXPECT_EQ(r["width_mm"], m.Width);
    EXPECT_FALSE(r.contains("problem"));
    byId[m.ID] = r;
  }
  ASSERT_TRUE(byId.contains("") && byId.contains("1a2b3c"));

  // The uid's mark made 5 mm tall and moved 5 mm along its text and 2 mm down.
  ok({"bed", tray, "item", "2", "--size", "5", "--shift", "5,-2"});
  auto second = itemNow(kTray, kSecond);
  ASSERT_TRUE(second.has_engrave_place());
  const json& uid = byId[""];
  auto vec = [](const json& j) { return mesh::Vec3{j[0].get<double>(), j[1].get<double>(), j[2].get<double>()}; };
  const mesh::Vec3 corner = vec(uid["corner_mm"]), along = vec(uid["along"]), facing = vec(uid["facing"]);
  const mesh::Vec3 want = corner.Add(along.Mul(5)).Add(facing.Cross(along).Mul(-2));
  const auto& got = second.engrave_place();
  EXPECT_NEAR(got.x(), want.X, 1e-9);
  EXPECT_NEAR(got.y(), want.Y, 1e-9);
  EXPECT_NEAR(got.z(), want.Z, 1e-9);
  EXPECT_EQ(got.cap_height(), 5);
  EXPECT_EQ(mesh::Vec3(got.u_x(), got.u_y(), got.u_z()), along);

  // A text mark named by the start of its id and by its whole id: one copy, both changes.
  ok({"bed", tray, "item", "2", "--text", "1a2=Right", "--text-size", "1a2b3c=6"});
  second = itemNow(kTray, kSecond);
  ASSERT_EQ(second.text_marks_size(), 2);
  EXPECT_EQ(second.text_marks(0).text(), "Right");
  EXPECT_EQ(second.text_marks(0).place().cap_height(), 6);
  EXPECT_EQ(second.text_marks(0).place().x(), byId["1a2b3c"]["corner_mm"][0].get<double>());
  EXPECT_EQ(versions(kTray).front(), "changed the text on block");

  // A new text is given its place when it is saved; an old one goes.
  ok({"bed", tray, "item", "2", "--add-text", " Back ", "--drop-text", "1a9d8e"});
  second = itemNow(kTray, kSecond);
  ASSERT_EQ(second.text_marks_size(), 2);
  EXPECT_EQ(second.text_marks(1).text(), "Back");
  EXPECT_EQ(second.text_marks(1).id().size(), 6u);
  EXPECT_TRUE(second.text_marks(1).has_place());

  // The registry's version cut apart, then sized; the code with the uid.
  EXPECT_EQ(refused({"bed", tray, "item", "1", "--version-mark", "apart", "--version-size", "4"}),
            "--version-size and --version-shift move a mark of its own, and this part's version is not cut apart: "
            "--version-mark apart first");
  ok({"bed", tray, "item", "1", "--version-mark", "apart", "--code-mark", "on"});
  ok({"bed", tray, "item", "1", "--version-size", "4", "--version-shift", "0,1"});
  auto first = itemNow(kTray, kFirst);
  EXPECT_EQ(first.version_mark().mode(), v1::PART_MARK_MODE_APART);
  EXPECT_EQ(first.version_mark().place().cap_height(), 4);
  EXPECT_EQ(first.code_mark().mode(), v1::PART_MARK_MODE_UNSPECIFIED);
  matches("marks-apart.txt", ok({"bed", tray, "item", "1", "marks"}));

  const size_t saved = versions(kTray).size();
  const std::pair<std::vector<std::string>, std::string> wrong[] = {
      {{"--version-mark", "With"}, "--version-mark: takes with, apart or off, not \"With\""},
      {{"--shift", "5"}, "--shift takes two numbers, mm along the text and mm up: 5,-2"},
      {{"--size", " 4"}, "--size takes the height of its letters in mm"},
      {{"--text", "1a2b3c"}, "--text takes ID=WORDS"},
      {{"--text-size", "1a2b3c=big"}, "--text-size takes ID=MM, the height of its letters"},
      {{"--text-shift", "1a2b3c=1"}, "--text-shift takes two numbers, mm along the text and mm up: 5,-2"},
      {{"--drop-text", "zz"}, "the part has no text mark \"zz\" (tarvo bed BED item ITEM marks lists them)"},
  };
  for (const auto& [flags, sentence] : wrong) {
    std::vector<std::string> words{"bed", tray, "item", "2"};
    words.insert(words.end(), flags.begin(), flags.end());
    EXPECT_EQ(refused(words), sentence);
  }
  // The uid is off as the item was read, whatever this command says of it.
  EXPECT_EQ(refused({"bed", tray, "item", "comb", "--uid", "on", "--size", "4"}),
            "--size and --shift are for the uid's mark, and its uid is off");
  EXPECT_EQ(versions(kTray).size(), saved);
}

// Every value an item's flags give is held to its bounds before the engraver's font is
// asked for (a shell without its own copy cannot have it here), and where pictures go
// before the server is asked; a place farther out than any plate is said as off the
// plate, and a choice of place past those the uid fits with how many it fits. Nothing
// is saved.
TEST_F(Items, WhatIsGivenIsCheckedBeforeTheFontOrTheServerIsAsked) {
  const std::string tray(kTray);
  fs::remove_all(home() / ".cache");
  const size_t saved = versions(kTray).size();
  const std::string file = (dir / "empty.stl").string(), folder = (dir / "pictures").string();
  testkit::writeFile(file, "");
  fs::create_directories(folder);
  const std::string letters = "a mark's letters are 2 to 15 mm tall, not ";
  const std::pair<std::vector<std::string>, std::string> wrong[] = {
      {{"bed", tray, "item", "2", "--size", "0"}, "--size: " + letters + "0"},
      {{"bed", tray, "item", "2", "--shift", "abc"}, "--shift takes two numbers, mm along the text and mm up: 5,-2"},
      {{"bed", tray, "item", "2", "--add-text", ""}, "--add-text: a mark needs some text"},
      {{"bed", tray, "item", "2", "--text", "1a2b3c= "}, "--text: a mark needs some text"},
      {{"bed", tray, "item", "2", "--text-size", "1a2b3c=99"}, "--text-size: " + letters + "99"},
      {{"bed", tray, "item", "1", "--version-size", "1e300"}, "--version-size: " + letters + "1e+300"},
      {{"bed", tray, "item", "2", "--uid-code", " "},
       "--uid-code takes a code of letters, digits and hyphens, or new for one tarvo gives"},
      {{"bed", tray, "item", "2", "--at", "-1e308,5"},
       "block is off the plate: give it another place with --at X,Y, or leave --at out for tarvo to find it room"},
      {{"faces", "block", "--pictures", file}, file + " is a file, not a folder: give --pictures a folder"},
      {{"bed", tray, "item", "1", "faces", "--pictures", file + "/x"},
       file + " is a file, so there is no folder " + file + "/x: give --pictures a folder"},
      {{"bed", tray, "item", "1", "engravings", "--pictures", file}, file + " is a file, not a folder: give --pictures a folder"},
      {{"bed", tray, "item", "comb", "support-faces", "--pictures", file},
       file + " is a file, not a folder: give --pictures a folder"},
      {{"bed", tray, "--picture", folder}, folder + " is a folder: give --picture the file to write"},
      {{"bed", tray, "slice", "--out", file + "/tray.3mf"},
       file + " is a file, so there is no folder " + file + ": give --out a file in a folder"},
  };
  for (const auto& [words, sentence] : wrong) EXPECT_EQ(refused(words), sentence) << fmt::format("{}", fmt::join(words, " "));

  // The places the first block's uid fits, as the server counts them.
  v1::ListEngravingsRequest eq;
  const auto first = itemNow(kTray, kFirst);
  eq.set_entry_id(first.entry_id());
  eq.set_revision_id(first.revision_id());
  eq.set_uid(first.uid());
  eq.set_text(cli::stackedText(first));
  auto places = cli::call(base::Context::background(), client()->librarySvc, &LibraryServiceClient::ListEngravings, eq);
  ASSERT_TRUE(places) << places.error().text();
  ASSERT_GT(places->total(), 1);
  const std::string most = fmt::format("--choice is at most {}: block has {} places for its uid (tarvo bed 7a100000 "
                                       "item ab110000 engravings lists them)",
                                       places->total() - 1, places->total());
  EXPECT_EQ(refused({"bed", tray, "item", "1", "--choice", "999"}), most);
  EXPECT_EQ(refused({"bed", tray, "item", "1", "--choice", "99999999999999999999"}), most);
  EXPECT_EQ(refused({"bed", tray, "item", "1", "--choice", std::to_string(places->total())}), most);
  EXPECT_EQ(versions(kTray).size(), saved);
  EXPECT_EQ(itemNow(kTray, kFirst).engrave_choice(), first.engrave_choice());
  EXPECT_FALSE(fs::exists(folder + "/tray.3mf"));
}

TEST_F(Items, TextMarksSharingAStartAreToldApartByMore) {
  EXPECT_EQ(refused({"bed", std::string(kTray), "item", "2", "--drop-text", "1a"}),
            "\"1a\" is the start of more than one text mark");
}

TEST_F(Items, PicturesAreWrittenAndJsonIsTheAnswer) {
  TARVO_NEED_PEER();
  const std::string tray(kTray);
  auto c = client();
  const auto ctx = base::Context::background();
  auto sizes = [](const fs::path& folder, std::string_view stem, int n) {
    for (int i = 0; i < n; ++i) {
      auto file = folder / fmt::format("{}-{}.png", stem, i);
      EXPECT_EQ(pngSize(file), (std::pair<uint32_t, uint32_t>{360, 360})) << file;
    }
  };

  // A part's faces, in the folder asked for and in the usual one.
  matches("faces.txt", ok({"faces", "block", "--pictures", (dir / "faces").string()}));
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(pngSize(dir / "faces" / fmt::format("face-{}.png", i)).first, 360u);
  const std::string shown = ok({"faces", "block", "--pictures=", "--json"});
  const fs::path usual = dir / "tmp" / fmt::format("tarvo-{}", ::getuid()) /
                         (cli::shortId(parts["block.stl"].entry) + "-faces");
  EXPECT_EQ(pngSize(usual / "face-6.png").second, 360u);
  v1::ListFacesRequest fq;
  fq.set_entry_id(parts["block.stl"].entry);
  fq.set_limit(6);
  fq.set_picture_size(360);
  auto faces = cli::call(ctx, c->librarySvc, &LibraryServiceClient::ListFaces, fq);
  ASSERT_TRUE(faces) << faces.error().text();
  for (auto& f : *faces->mutable_faces()) f.clear_picture();

  // An item's engraving places.
  const fs::path engravings = dir / "engravings";
  matches("engravings.txt", ok({"bed", tray, "item", "1", "engravings", "--pictures", engravings.string()}));
  auto records = json::parse(ok({"bed", tray, "item", "1", "engravings", "--pictures", engravings.string(), "--json"}));
  auto first = itemNow(kTray, kFirst);
  v1::ListEngravingsRequest eq;
  eq.set_entry_id(first.entry_id());
  eq.set_revision_id(first.revision_id());
  eq.set_uid(first.uid());
  eq.set_text(cli::stackedText(first));
  EXPECT_EQ(eq.text(), "v3\nA1");
  auto places = cli::call(ctx, c->librarySvc, &LibraryServiceClient::ListEngravings, eq);
  ASSERT_TRUE(places) << places.error().text();
  ASSERT_GT(places->engravings_size(), 0);
  EXPECT_EQ(records["total"], places->total());
  ASSERT_EQ(records["engravings"].size(), size_t(places->engravings_size()));
  for (int i = 0; i < places->engravings_size(); ++i) {
    const auto& e = places->engravings(i);
    const auto& r = records["engravings"][size_t(i)];
    EXPECT_EQ(r["choice"], e.choice());
    EXPECT_EQ(r["face"], e.face());
    EXPECT_EQ(r["normal"], json::array({e.normal_x(), e.normal_y(), e.normal_z()}));
    EXPECT_EQ(r["area_mm2"], e.area());
    EXPECT_EQ(r["cap_height_mm"], e.cap_height());
    EXPECT_EQ(r["depth_mm"], e.depth());
    EXPECT_EQ(r["max_depth_mm"], e.max_depth());
    EXPECT_EQ(r["picture"], (engravings / fmt::format("engraving-{}.png", e.choice())).string());
  }
  sizes(engravings, "engraving", places->engravings_size());

  // The comb's overhangs: the largest twelve of fifteen.
  const fs::path overhangs = dir / "overhangs";
  matches("support-faces.txt", ok({"bed", tray, "item", "comb", "support-faces", "--pictures", overhangs.string()}));
  sizes(overhangs, "support-face", 12);
  EXPECT_FALSE(fs::exists(overhangs / "support-face-12.png"));
  auto listed = json::parse(ok({"bed", tray, "item", "comb", "support-faces", "--pictures", overhangs.string(), "--json"}));
  v1::ListSupportFacesRequest sq;
  sq.set_entry_id(parts["comb.stl"].entry);
  auto regions = cli::call(ctx, c->librarySvc, &LibraryServiceClient::ListSupportFaces, sq);
  ASSERT_TRUE(regions) << regions.error().text();
  EXPECT_EQ(regions->total(), 15);
  json want = {{"total", 15}, {"faces", json::array()}};
  for (const auto& f : regions->faces()) {
    want["faces"].push_back({{"face", f.face()}, {"area_mm2", f.area()}, {"min_z_mm", f.min_z()}, {"max_z_mm", f.max_z()},
                             {"picture", (overhangs / fmt::format("support-face-{}.png", f.face())).string()}});
  }
  EXPECT_EQ(listed, want);
  // A part that stands without overhangs.
  EXPECT_EQ(ok({"bed", tray, "item", "1", "support-faces", "--pictures", overhangs.string()}),
            "Lying so, the part has no overhang: nothing needs supports.\n");
  EXPECT_EQ(ok({"bed", tray, "item", "1", "support-faces", "--json", "--pictures", overhangs.string()}),
            "{\n  \"total\": 0,\n  \"faces\": []\n}\n");

  auto theirs = testkit::peerJson(dir.path(), {{"tarvo.v1.ListFacesResponse", *wire::encode(*faces)}});
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(shown, theirs[0] + "\n");
}

TEST_F(Items, SupportPaintIsSavedAndReadBack) {
  const std::string tray(kTray);
  auto c = client();
  v1::ListSupportFacesRequest sq;
  sq.set_entry_id(parts["comb.stl"].entry);
  auto regions = cli::call(base::Context::background(), c->librarySvc, &LibraryServiceClient::ListSupportFaces, sq);
  ASSERT_TRUE(regions) << regions.error().text();

  matches("painted.txt", ok({"bed", tray, "item", "comb", "paint", "--enforce", "0, 2", "--block", "1"}));
  auto comb = itemNow(kTray, kComb);
  EXPECT_EQ(std::vector<int>(comb.support_paint().faces().begin(), comb.support_paint().faces().end()),
            (std::vector<int>{0, 2}));
  EXPECT_EQ(std::vector<int>(comb.support_paint().blocked().begin(), comb.support_paint().blocked().end()),
            std::vector<int>(regions->faces(1).triangles().begin(), regions->faces(1).triangles().end()));
  EXPECT_EQ(versions(kTray).front(), "painted supports on comb");

  // The server measures the height against the part as it lies.
  EXPECT_EQ(refused({"bed", tray, "item", "comb", "paint", "--below", "2.5"}),
            "comb: no overhang of the part, lying so, is below 2.5 mm");
  EXPECT_NE(ok({"bed", tray, "item", "comb", "paint", "--below", "5.5"}).find("painted below 5.5 mm"), std::string::npos);
  comb = itemNow(kTray, kComb);
  EXPECT_EQ(comb.support_paint().below_mm(), 5.5);
  EXPECT_TRUE(comb.support_paint().blocked().empty());

  const size_t saved = versions(kTray).size();
  const std::pair<std::vector<std::string>, std::string> wrong[] = {
      {{}, "say where supports go or not: --enforce N,N (the faces' numbers) or --below MM, and --block N,N, or take "
           "the paint off with --clear"},
      {{"--enforce", "0", "--below", "2", "--block", "1"},
       "paint supports on faces (--enforce N,N) or below a height (--below MM), not both"},
      {{"--below", "0"}, "--below takes a height above the plate in mm"},
      {{"--below", "low"}, "--below takes a height above the plate in mm"},
      {{"--enforce", "0,,2"}, "--enforce takes face numbers, 0,2 (tarvo bed BED item ITEM support-faces lists them)"},
      {{"--enforce", "-1"}, "--enforce takes face numbers, 0,2 (tarvo bed BED item ITEM support-faces lists them)"},
      {{"--block", "12"},
       "--block 12: the part, lying so, has 15 overhangs, and this lists the largest 12 (tarvo bed BED item ITEM "
       "support-faces)"},
      {{"--clear", "--block", "1"}, "--clear takes the paint off: leave out --enforce, --below and --block"},
  };
  for (const auto& [flags, sentence] : wrong) {
    std::vector<std::string> words{"bed", tray, "item", "comb", "paint"};
    words.insert(words.end(), flags.begin(), flags.end());
    EXPECT_EQ(refused(words), sentence);
  }
  // A block lying flat has no overhangs at all, and nothing more is said.
  EXPECT_EQ(refused({"bed", tray, "item", "1", "paint", "--below", "5", "--block", "1"}),
            "--block 1: the part, lying so, has no overhangs: leave out --block");
  EXPECT_EQ(versions(kTray).size(), saved);

  ok({"bed", tray, "item", "comb", "paint", "--clear"});
  EXPECT_FALSE(itemNow(kTray, kComb).has_support_paint());
  EXPECT_EQ(versions(kTray).front(), "cleared the painted supports of comb");
}

// --json of a change is the answer of the save that made it, as the server sent it.
TEST_F(Items, JsonOfAChangeIsTheSaveAnswer) {
  TARVO_NEED_PEER();
  const fs::path calls = dir / "calls";
  appstandin::App account(home() / ".config" / "tarvo",
                          {.server = serve->url(), .token = app, .account = true, .bridgeToken = "bridge-1", .record = calls});
  const std::string shown =
      ok({"bed", std::string(kTray), "item", "2", "--color", "#0A2989", "--uid-text", "top", "--json"}, true);
  std::string answer;
  for (const auto& e : fs::directory_iterator(calls)) {
    json call = json::parse(testkit::readFile(e.path()));
    if (std::string(call["path"]).ends_with("/SaveSets")) {
      ASSERT_TRUE(answer.empty()) << "one save";
      answer = *base::base64Decode(call["body"].get<std::string>());
    }
  }
  ASSERT_FALSE(answer.empty());
  // In the order of their keys, as this side writes maps.
  auto sorted = wire::decode<v1::SaveSetsResponse>(answer);
  ASSERT_TRUE(sorted) << sorted.error().text();
  auto theirs = testkit::peerJson(dir.path(), {{"tarvo.v1.SaveSetsResponse", *wire::encode(*sorted)}});
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(shown, theirs[0] + "\n");
  EXPECT_EQ(itemNow(kTray, kSecond).color(), "#0A2989");
}

}  // namespace
}  // namespace tarvo
