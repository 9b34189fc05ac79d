// HistoryService over a running server: notes, paging limits and the uid forms.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/server/testutil.h"
#include "tarvo/v1/tarvo.pb.h"

namespace tarvo::server {
namespace {

using testing::Running;

// Stores three finished prints directly, then calls the service over HTTP and checks the status
// and JSON text of the replies. Notes are also checked in the store, to show that the trimmed text
// is what was kept.
TEST(History, NotesPagesAndUidForms) {
  Running r;
  auto bg = base::Context::background();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // The times 1000, 1001 and 1002 give the prints a known order, which the paging checks rely
    // on.
    auto j = r.st().ExternalJob(bg, "P1", fmt::format("print {}", i), "sub", "1", 1000 + i);
    ASSERT_TRUE(j);
    ASSERT_TRUE(r.st().EndJob(bg, j->id(), v1::JOB_STATE_SUCCEEDED, "", "printer"));
    ids.push_back(j->id());
  }
  auto call = [&](std::string proc, std::string body) {
    return r.call("POST", "/tarvo.v1.HistoryService/" + proc, r.app, std::move(body));
  };

  // Two of three: the newest prints, 1002 and 1001, are on the page and the oldest is not. The
  // cursor is the time of the last one shown, 1001.
  auto page = call("ListJobs", R"({"limit":2})");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find(ids[2]), std::string::npos);
  EXPECT_NE(page.body.find(ids[1]), std::string::npos);
  EXPECT_EQ(page.body.find(ids[0]), std::string::npos);
  EXPECT_NE(page.body.find(R"("nextBefore":"1001")"), std::string::npos) << page.body;
  // Limit 0 falls back to 100, so the three prints fit on one page and no cursor is sent.
  auto all = call("ListJobs", R"({"limit":0})");
  EXPECT_EQ(all.body.find("nextBefore"), std::string::npos) << all.body;

  auto noted = call("SetJobNote", fmt::format(R"({{"id":"{}","note":"  warped corner \n"}})", ids[0]));
  ASSERT_EQ(noted.status, 200) << noted.body;
  EXPECT_EQ(r.st().Job(bg, ids[0])->note(), "warped corner");
  ASSERT_EQ(call("SetJobNote", fmt::format(R"({{"id":"{}","note":"   "}})", ids[0])).status, 200);
  EXPECT_EQ(r.st().Job(bg, ids[0])->note(), "");
  EXPECT_EQ(call("SetJobNote", R"({"id":"nope","note":"x"})").status, 404);

  auto got = call("GetJob", fmt::format(R"({{"id":"{}"}})", ids[1]));
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_NE(got.body.find("attempts"), std::string::npos);
  EXPECT_EQ(call("GetJob", R"({"id":"nope"})").status, 404);

  // 404 means the form was accepted but no copy has that uid; 400 means the form was refused. 65
  // letters are one more than allowed.
  struct Case {
    std::string uid;
    int status;
  } uids[] = {{"  AB12CD ", 404}, {"ab_12", 400}, {"", 400}, {std::string(65, 'a'), 400}, {"a/../b", 400}};
  for (const auto& c : uids) {
    auto res = call("LookupUid", nlohmann::json{{"uid", c.uid}}.dump());
    EXPECT_EQ(res.status, c.status) << c.uid << " " << res.body;
  }
  // Every character here is dropped by the search, so the reply is the empty message.
  auto none = call("SearchUids", R"({"text":"-- !"})");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{}");
}

}  // namespace
}  // namespace tarvo::server
