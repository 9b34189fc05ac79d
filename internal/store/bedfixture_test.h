// A store on a temporary file with a settable clock, and small writers of the
// rows the bed and queue tests stand on (library parts, slices, jobs).
#pragma once

#include <gtest/gtest.h>

#include "internal/store/testutil.h"
#include "internal/uid/uid.h"

namespace tarvo::store::testing {

class BedStore : public StoreTest {
 protected:
  BedStore() : StoreTest(1'700'000'000'000) {}
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    run(*s, {"INSERT INTO folders (id, kind, name, added_at) VALUES ('lib', 1, 'Library', 0)"});
  }

  // A library part with one revision; returns the revision id (the entry is "e-" + name).
  std::string part(const std::string& name) {
    std::string e = "e-" + name, r = "r-" + name;
    auto a = s->db().exec(bg(),
                          "INSERT INTO entries (id, folder_id, path, name, kind, created_at, updated_at) "
                          "VALUES (?, 'lib', ?, ?, 1, 0, 0)",
                          {e, name, name});
    EXPECT_TRUE(a) << (a ? "" : a.error().text());
    auto b = s->db().exec(bg(),
                          "INSERT INTO revisions (id, entry_id, number, sha256, size, created_at, derive_state) "
                          "VALUES (?, ?, 1, 'abc', 1, 0, 2)",
                          {r, e});
    EXPECT_TRUE(b) << (b ? "" : b.error().text());
    return r;
  }

  static NewBedItem item(const std::string& name, bool engrave = false) {
    NewBedItem it;
    it.EntryID = "e-" + name;
    it.RevisionID = "r-" + name;
    it.Engrave = engrave;
    return it;
  }

  std::string bed(NewBed nb) {
    auto id = s->CreateBed(bg(), nb);
    EXPECT_TRUE(id) << (id ? "" : id.error().text());
    return id ? *id : "";
  }

  // A job row written directly, in any state.
  std::string job(const std::string& bedID, int state, int64_t startedAt = 0, const std::string& name = "j",
                  const std::string& slice = "") {
    std::string id = uid::ID();
    auto r = s->db().exec(bg(),
                          "INSERT INTO jobs (id, state, name, bed_id, started_at, chain, slice_id) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?)",
                          {id, state, name, bedID, startedAt, id, slice});
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return id;
  }

  // A slice of a bed holding the given copy uids of a revision.
  std::string slice(const std::string& bedID, const std::vector<std::string>& uids, const std::string& rev,
                    int64_t createdAt = 0) {
    std::string id = uid::ID();
    auto r = s->db().exec(bg(), "INSERT INTO slices (id, name, state, created_at, bed_id) VALUES (?, 's', 3, ?, ?)",
                          {id, createdAt, bedID});
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    int copy = 0;
    for (const auto& u : uids) {
      auto i = s->db().exec(bg(), "INSERT INTO instances (uid, slice_id, revision_id, copy) VALUES (?, ?, ?, ?)",
                            {u, id, rev, copy++});
      EXPECT_TRUE(i) << (i ? "" : i.error().text());
    }
    return id;
  }

  std::string one(std::string_view sql, Args args = {}) {
    auto r = rows(*s, sql, args);
    EXPECT_EQ(r.size(), 1u) << sql;
    return r.empty() ? "" : r[0];
  }
};

}  // namespace tarvo::store::testing
