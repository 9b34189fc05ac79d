// Helpers shared by the store's tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/store/beds.h"
#include "internal/store/rows.h"
#include "internal/store/store.h"
#include "internal/testkit/testkit.h"

namespace tarvo::store::testing {

inline base::Context bg() { return base::Context::background(); }

// Opens a store in dir with the built-in scripts up to target (0: all).
inline std::unique_ptr<Store> openAt(const std::filesystem::path& dir, int target = 0) {
  auto s = Store::openWith(dir.string(), builtinScripts(), target);
  if (!s) ADD_FAILURE() << "open: " << s.error().text();
  return s ? std::move(*s) : nullptr;
}

// A clock whose wall time is a variable the test sets, forwards or back; its
// monotonic time and timers are a fake clock's.
class WallClock final : public base::Clock {
 public:
  explicit WallClock(const int64_t& wall) : wall_(wall) {}
  int64_t nowMs() const override { return wall_; }
  base::SteadyTime steadyNow() const override { return fake_.steadyNow(); }
  base::Timer at(base::SteadyTime when, std::function<void()> fn) const override {
    return fake_.at(when, std::move(fn));
  }

 private:
  const int64_t& wall_;
  base::FakeClock fake_;
};

// A new store in a fresh folder, its clock reading now.
class StoreTest : public ::testing::Test {
 protected:
  explicit StoreTest(int64_t start = 1000) : now(start) {}
  void SetUp() override {
    s = openAt(dir.path());
    ASSERT_TRUE(s);
    s->SetClock(clock);
  }

  testkit::TempDir dir;
  int64_t now;
  WallClock clock{now};
  std::unique_ptr<Store> s;
};

// Runs statements one by one, failing the test on an error.
inline void run(Store& s, std::initializer_list<std::string_view> stmts) {
  for (auto st : stmts) {
    auto r = s.db().exec(bg(), st);
    ASSERT_TRUE(r.has_value()) << st << ": " << r.error().text();
  }
}

// One statement with arguments, failing the test on an error.
inline void exec(Store& s, std::string_view sql, Args args) {
  auto r = s.db().exec(bg(), sql, args);
  ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().text();
}

// Every row of a query, each as its columns' text joined by "|".
inline std::vector<std::string> rows(Store& s, std::string_view sql, Args args = {}) {
  std::vector<std::string> out;
  auto r = s.db().query(bg(), sql, args, [&](const Row& row) {
    std::string line;
    for (int i = 0; i < row.columns(); i++) {
      if (i) line += "|";
      line += row.isNull(i) ? "NULL" : row.text(i);
    }
    out.push_back(line);
    return base::ok();
  });
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text());
  return out;
}

}  // namespace tarvo::store::testing
