#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/server/bedsettings/bedsettings.h"
#include "internal/server/dispatch/dispatch.h"
#include "internal/server/slices/slices.h"
#include "internal/server/testutil.h"
#include "internal/slicer/presets.h"
#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/wire/wire.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using testing::Running;

base::Context bg() { return base::Context::background(); }

void exec(store::Store& st, std::string_view sql, store::Args args = {}) {
  auto r = st.db().exec(bg(), sql, args);
  ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

std::string one(store::Store& st, std::string_view sql) {
  std::string out = "<none>";
  auto r = st.db().queryRow(bg(), sql, {}, [&](const store::Row& row) { out = row.text(0); });
  EXPECT_TRUE(r) << sql << ": " << r.error().text();
  return out;
}

// What a server left behind when it stopped: printers with their last prints,
// starts not yet confirmed, slices a worker was making and copies with no uid.
void leftBehind(store::Store& st) {
  auto ctx = bg();
  ASSERT_TRUE(st.SeePrinter(ctx, "01P00B000000002", "Zed", "", "printers"));
  ASSERT_TRUE(st.SeePrinter(ctx, "01P00A000000001", "Alpha", "X1C", "printers"));
  ASSERT_TRUE(st.SeePrinter(ctx, "01P00C000000003", "Mid", "P1S", "laptop"));
  ASSERT_TRUE(st.SetCodesAside(ctx, "01P00A000000001", {"0300_0001_0001"}));
  ASSERT_TRUE(st.SetControlAllowed(ctx, "01P00A000000001", false));
  ASSERT_TRUE(st.SetBroken(ctx, "01P00C000000003", true, "belt", "ann"));
  // Zed's last print was cancelled, Alpha's succeeded after an earlier cancel.
  auto z = st.ExternalJob(ctx, "01P00B000000002", "z", "sub", "t1", 10);
  ASSERT_TRUE(z);
  ASSERT_TRUE(st.EndJob(ctx, z->id(), v1::JOB_STATE_CANCELED, "", "person"));
  exec(st, "UPDATE jobs SET ended_at = 100 WHERE id = ?", {z->id()});
  auto a1 = st.ExternalJob(ctx, "01P00A000000001", "a1", "sub", "t2", 10);
  ASSERT_TRUE(a1);
  ASSERT_TRUE(st.EndJob(ctx, a1->id(), v1::JOB_STATE_CANCELED, "", "person"));
  exec(st, "UPDATE jobs SET ended_at = 100 WHERE id = ?", {a1->id()});
  auto a2 = st.ExternalJob(ctx, "01P00A000000001", "a2", "sub", "t3", 20);
  ASSERT_TRUE(a2);
  ASSERT_TRUE(st.EndJob(ctx, a2->id(), v1::JOB_STATE_SUCCEEDED, "", "printer"));
  exec(st, "UPDATE jobs SET ended_at = 200 WHERE id = ?", {a2->id()});

  // Starts sent before the stop: one to a printer, one handed off; a print under way.
  exec(st,
       "INSERT INTO jobs (id, state, name, printer_id, started_at, chain) VALUES "
       "('startP', 2, 'p', '01P00A000000001', 0, 'startP'), ('startH', 2, 'h', '', 0, 'startH'), "
       "('printing', 3, 'q', '01P00C000000003', 5, 'printing')");

  // A bed with two engraved copies written before uids were reserved.
  exec(st, "INSERT INTO folders (id, kind, name, added_at) VALUES ('lib', 1, 'Library', 0)");
  exec(st,
       "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
       "VALUES ('e-Clip', 'lib', 'Clip', 'Clip', 1, 0, 0)");
  exec(st,
       "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
       "VALUES ('r-Clip', 'e-Clip', 1, 'abc', 1, 0, 2)");
  auto bed = st.CreateBed(ctx, store::NewBed{});
  ASSERT_TRUE(bed) << bed.error().text();
  exec(st,
       "INSERT INTO bed_items (id, bed_id, position, entry_id, revision_id, engrave) VALUES "
       "('m1', ?, 0, 'e-Clip', 'r-Clip', 1), ('m2', ?, 1, 'e-Clip', 'r-Clip', 1)",
       {*bed, *bed});

  // One slice a worker was making, one waiting, one made.
  exec(st,
       "INSERT INTO slices (id, name, state, created_at, bed_id) VALUES "
       "('cut', 's', 2, 1, ?), ('wait', 's', 1, 2, ?), ('done', 's', 3, 3, ?)",
       {*bed, *bed, *bed});

}

TEST(Restore, WhatTheStoreKeptComesBack) {
  base::FakeClock clock(1'800'000'000'000);
  Running r(nullptr, [&](Config& cfg) {
    leftBehind(*cfg.Store);
    cfg.Store->SetClock(clock);
  });
  ASSERT_TRUE(r.srv);

  // Every stored printer is offline until its agent reports it, in name order.
  auto list = r.srv->printerList();
  ASSERT_EQ(list.size(), 3u);
  struct Want {
    std::string id, name, model, agent;
    bool stopped, control, broken;
    int codes;
  } want[] = {
      {"01P00A000000001", "Alpha", "X1C", "printers", false, false, false, 1},
      {"01P00C000000003", "Mid", "P1S", "laptop", false, true, true, 0},
      {"01P00B000000002", "Zed", "", "printers", true, true, false, 0},
  };
  for (size_t i = 0; i < list.size(); i++) {
    const auto& p = list[i];
    const auto& w = want[i];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(p.id(), w.id);
    EXPECT_EQ(p.name(), w.name);
    EXPECT_EQ(p.model(), w.model);
    EXPECT_EQ(p.agent(), w.agent);
    EXPECT_EQ(p.status(), v1::PRINTER_STATUS_OFFLINE);
    EXPECT_FALSE(p.online());
    EXPECT_EQ(p.stopped(), w.stopped);
    EXPECT_EQ(p.control_allowed(), w.control);
    EXPECT_EQ(p.has_broken() && p.broken().note() == "belt", w.broken);
    EXPECT_EQ(p.codes_aside_size(), w.codes);
  }
  EXPECT_EQ(list[0].codes_aside(0), "0300_0001_0001");
  EXPECT_TRUE(r.srv->printer("01P00B000000002").has_value());

  // Starts are awaited again from the restart; a print under way is not a start.
  auto p = r.srv->dispatch().awaited("startP");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Since, 1'800'000'000'000);
  EXPECT_FALSE(p->HandedOff);
  auto h = r.srv->dispatch().awaited("startH");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Since, 1'800'000'000'000);
  EXPECT_TRUE(h->HandedOff);
  EXPECT_FALSE(r.srv->dispatch().awaited("printing"));

  // The slice a worker was making waits again; the others keep their states.
  EXPECT_EQ(one(r.st(), "SELECT group_concat(id || ':' || state, ',') FROM (SELECT * FROM slices ORDER BY id)"),
            "cut:1,done:3,wait:1");

  // Each engraved copy has a uid of its own, and the restore said so once.
  EXPECT_EQ(one(r.st(), "SELECT count(DISTINCT uid) FROM bed_items WHERE uid <> ''"), "2");
  int said = 0;
  for (const auto& l : r.lines) {
    if (l.find("msg=\"uids: reserved a uid for each copy of the beds made before, which are sliced again with "
               "them\" beds=1") != std::string::npos)
      said++;
  }
  EXPECT_EQ(said, 1);
}

// The catalogue of the real Bambu Studio presets, as a worker reports it.
v1::PresetCatalog realCatalog() {
  auto p = slicer::LoadProfiles(std::filesystem::path(TARVO_SOURCE_DIR) /
                                "internal/slicer/testdata/bambu-studio/resources/profiles/BBL");
  EXPECT_TRUE(p) << p.error().text();
  return p ? p->Catalog() : v1::PresetCatalog{};
}

TEST(Restore, TheSlicerComesBackWithItsCatalogueAndColours) {
  auto cat = realCatalog();
  ASSERT_GT(cat.models_size(), 0);
  Running r(nullptr, [&](Config& cfg) {
    auto bytes = wire::encode(cat);
    ASSERT_TRUE(bytes) << bytes.error().text();
    ASSERT_TRUE(cfg.Store->PutValue(bg(), "presets", *bytes));
    ASSERT_TRUE(cfg.Store->PutValue(bg(), "slicer", "02.00.00.54"));
  });
  ASSERT_TRUE(r.srv);
  auto& sl = r.srv->bedSettings();
  {
    base::MutexLock g(r.srv->mu());
    ASSERT_TRUE(sl.presetsLocked());
    EXPECT_EQ(sl.presetsLocked()->SerializeAsString(), cat.SerializeAsString());
    EXPECT_EQ(sl.slicerVersionLocked(), "02.00.00.54");
    EXPECT_EQ(sl.colorsLocked().Name("GFA00", "", "#FF6A13"), (filament::Named{"PLA Basic", "Orange", "10300"}));
    EXPECT_EQ(sl.colorsLocked().IDOfPreset("Bambu PLA Basic @BBL X1C"), "GFA00");
  }
  std::string want = std::string("02.00.00.54") + '\0' + cat.source_fingerprint();
  EXPECT_EQ(sl.slicerIdentity(), base::hexEncode(base::sha256(want).substr(0, 16)));
}

TEST(Restore, NoCatalogueOrAnUnreadableOne) {
  for (std::string stored : {"", "\xff\xff not a catalogue"}) {
    Running r(nullptr, [&](Config& cfg) {
      if (!stored.empty()) {
        ASSERT_TRUE(cfg.Store->PutValue(bg(), "presets", stored));
      }
    });
    ASSERT_TRUE(r.srv);
    auto& sl = r.srv->bedSettings();
    {
      base::MutexLock g(r.srv->mu());
      EXPECT_FALSE(sl.presetsLocked());
      EXPECT_TRUE(sl.colorsLocked().Empty());
    }
    // No catalogue and no version: the hash of one zero byte.
    EXPECT_EQ(sl.slicerIdentity(), base::hexEncode(base::sha256(std::string(1, '\0')).substr(0, 16)));
  }
}

TEST(Restore, AnEmptyStoreSaysNothingAboutUids) {
  Running r;
  ASSERT_TRUE(r.srv);
  EXPECT_TRUE(r.srv->printerList().empty());
  for (const auto& l : r.lines) EXPECT_EQ(l.find("uids:"), std::string::npos) << l;
}

TEST(Restore, AFailedStoreReadStopsTheStart) {
  // Each read the restore cannot do without fails the start with the store's error.
  struct Case {
    std::string table;
  } cases[] = {{"printers"}, {"jobs"}, {"slices"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    testkit::TempDir dir;
    auto st = store::Store::Open(dir.path().string());
    ASSERT_TRUE(st);
    exec(**st, "DROP TABLE " + c.table);
    Config cfg;
    cfg.Store = st->get();
    cfg.Blobs = std::make_shared<blob::Dir>(dir.path() / "blobs");
    base::Logger quiet{[](std::string_view) {}, base::Level::Error};
    cfg.Log = &quiet;
    auto s = Server::New(bg(), cfg);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().text().find(c.table), std::string::npos) << s.error().text();
    auto closed = (*st)->Close();
    EXPECT_TRUE(closed) << closed.error().text();
  }
}

}  // namespace
}  // namespace tarvo::server
