// What the shell's process tests share: the environment a command must not inherit,
// the printers, parts, folders, beds and prints written into the store before tarvo
// serve starts, and the outside protobuf implementation's JSON of answers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "cmd/tarvo/serve_process.h"
#include "internal/base/crypto.h"
#include "internal/slicer/presets.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"

extern char** environ;

namespace tarvo::testkit {

namespace fs = std::filesystem;

// What the environment of the test's own shell could change of a command.
inline std::vector<std::string> outside() {
  std::vector<std::string> names{"TARVO_SERVER", "TARVO_TOKEN",   "TARVO_BY", "GITHUB_ACTIONS", "CLAUDECODE",
                                 "XDG_CONFIG_HOME", "XDG_DATA_HOME", "DISPLAY", "BROWSER",        "TMPDIR"};
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("CODEX_")) names.emplace_back(v.substr(0, v.find('=')));
  }
  return names;
}

// The shell client run as a person runs it against a server: the test's own
// environment (outside()) left out, HOME in a folder of the test's, times in UTC.
inline ProcessResult runShell(const fs::path& home, const std::string& server, const std::string& token,
                              const std::vector<std::string>& words) {
  ProcessOptions o;
  o.env = {{"HOME", home.string()}, {"TARVO_SERVER", server}, {"TARVO_TOKEN", token}, {"TZ", "UTC"}};
  for (const auto& n : outside()) {
    if (!o.env.contains(n)) o.unset.push_back(n);
  }
  std::vector<std::string> argv{tarvoBin()};
  argv.insert(argv.end(), words.begin(), words.end());
  return runProcess(argv, o);
}

// The presets a slicing worker reports, written into a store before the server starts:
// beds are made and queued only for what can be sliced.
inline void putPresets(store::Store& st) {
  const auto bg = base::Context::background();
  auto profiles = slicer::LoadProfiles(fs::path(TARVO_SOURCE_DIR) /
                                       "internal/slicer/testdata/bambu-studio/resources/profiles/BBL");
  ASSERT_TRUE(profiles) << profiles.error().text();
  EXPECT_TRUE(st.PutValue(bg, "presets", *wire::encode(profiles->Catalog())));
  EXPECT_TRUE(st.PutValue(bg, "slicer", "02.00.00.00"));
}

// The printers, parts, beds and sliced beds the tests find, written before the server starts.
struct Seed {
  std::unique_ptr<store::Store> st;
  const base::Context bg = base::Context::background();

  // Every time written is clock's when one is given.
  explicit Seed(const fs::path& data, const base::Clock* clock = nullptr) {
    fs::create_directories(data);
    auto s = store::Store::Open(data.string());
    EXPECT_TRUE(s) << s.error().text();
    st = std::move(*s);
    if (clock) st->SetClock(*clock);
    exec("INSERT INTO folders (id, kind, name, added_at) VALUES ('lib', 1, 'Library', 0)");
    putPresets(*st);
  }
  ~Seed() { (void)st->Close(); }  // a test store: nothing to keep
  void exec(const std::string& sql) { EXPECT_TRUE(st->db().exec(bg, sql)) << sql; }

  void printer(const std::string& id, const std::string& name, const std::string& model) {
    EXPECT_TRUE(st->SeePrinter(bg, id, name, model, "printers"));
  }
  void part(const std::string& id, const std::string& path, const std::string& name) {
    exec(fmt::format("INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
                     "VALUES ('{0}', 'lib', '{1}', '{2}', 1, 0, 0)",
                     id, path, name));
    exec(fmt::format("INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
                     "VALUES ('r{0}', '{0}', 1, 'abc', 1, 0, 2)",
                     id));
  }
  std::string bed(const std::string& name, bool sliced, const std::string& folder = "") {
    store::NewBed nb;
    nb.Name = name;
    nb.FolderID = folder;
    if (sliced) {
      // For the X1Cs, with a quality the test presets have for them.
      v1::SliceSettings settings;
      settings.set_process("0.12mm Fine @BBL X1C");
      nb.Settings = settings;
      v1::Target x1c;
      x1c.set_model("X1C");
      nb.Target = x1c;
      store::NewBedItem it;
      it.EntryID = "e1";
      it.RevisionID = "re1";
      nb.Items = {it};
    }
    auto id = st->CreateBed(bg, nb);
    EXPECT_TRUE(id) << id.error().text();
    if (!sliced) return *id;
    v1::Slice sl;
    sl.set_id("s-" + *id);
    sl.set_bed_id(*id);
    sl.set_state(v1::SLICE_STATE_PENDING);
    EXPECT_TRUE(st->CreateSlice(bg, sl, {}, {"k-" + *id, "slicer"}));
    v1::FinishSliceRequest fin;
    fin.set_slice_id(sl.id());
    fin.set_ok(true);
    fin.set_output_sha256(base::sha256Hex("sliced"));
    fin.mutable_summary()->set_model("X1C");
    fin.mutable_summary()->set_estimate_seconds(1800);
    fin.mutable_summary()->set_grams(12.5);
    EXPECT_TRUE(st->FinishSlice(bg, fin));
    auto b = st->Bed(bg, *id);
    EXPECT_TRUE(st->SetBedSlice(bg, *id, sl.id(), b->updated_at()));
    return *id;
  }
};

// The outside implementation's canonical JSON of binary answers: {type, binary} in, JSON texts out.
inline std::vector<std::string> peerJson(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& answers) {
  std::string in;
  for (const auto& [type, binary] : answers) {
    in += nlohmann::json{{"type", type}, {"binary", base::base64Encode(binary)}}.dump() + "\n";
  }
  testkit::writeFile(dir / "peer.in", in);
  auto r = testkit::runProcess({"/usr/bin/env", "node", std::string(TARVO_SOURCE_DIR) + "/cmd/tarvo/testdata/tojson.mjs",
                                testkit::peersDir(), testkit::descriptorSet(), (dir / "peer.in").string(),
                                (dir / "peer.out").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::ifstream f(dir / "peer.out");
  for (std::string line; std::getline(f, line);) {
    auto j = nlohmann::json::parse(line);
    EXPECT_FALSE(j.contains("error")) << j;
    out.push_back(j.value("json", ""));
  }
  return out;
}

}  // namespace tarvo::testkit
