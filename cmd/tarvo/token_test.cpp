// tarvo token as a process: its lines, statuses and the database it makes.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "internal/testkit/testkit.h"

namespace {

using tarvo::testkit::ProcessResult;
using tarvo::testkit::runProcess;
using tarvo::testkit::TempDir;
using namespace std::chrono_literals;

// The arguments come by value, so the program's path goes in front of a copy and the caller's list
// stays as it was for its failure messages.
ProcessResult tarvo(std::vector<std::string> args) {
  args.insert(args.begin(), tarvo::testkit::tarvoBin());
  return runProcess(args);
}

// The sqlite3 shell from PATH (scripts/setup installs it).
std::string sqliteShell() {
  // Walks PATH one element at a time: with "/usr/bin:/bin" the first turn tries characters 0 to 7,
  // the second starts at 9, and at = 14 then passes the size of 13 and ends the loop. The <= lets
  // an empty last element have its turn too; an empty element gives the bare relative name, which
  // means the current directory, as in a shell.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    auto candidate = std::filesystem::path(path.substr(at, end - at)) / "sqlite3";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return "sqlite3";
}

// The statements go in on standard input, so SQL and the shell's own dot commands can be mixed in
// one session, a line each, and a transaction can stay open across them.
ProcessResult sql(const std::filesystem::path& db, const std::string& statements) {
  return runProcess({sqliteShell(), db.string()}, {.input = statements});
}

// Every case is a process of its own on one shared directory. None gets as far as minting or
// revoking a token, so their order does not matter. The cases without -data also show that a
// missing directory is reported before an unknown subcommand.
TEST(Token, FailuresAndTheirTexts) {
  TempDir dir;
  const std::string data = dir.path().string();
  // A -data that names a file, or a folder under one.
  const std::string file = data + "/empty.stl";
  tarvo::testkit::writeFile(file, "");
  struct Case {
    // The words after the program's name, then the whole of standard error, compared exactly.
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"token"}, "tarvo: token needs mint, list or revoke\n"},
      {{"token", "list"}, "tarvo: token needs -data\n"},
      {{"token", "bogus"}, "tarvo: token needs -data\n"},
      // The subcommand comes first: flags before it are not read.
      {{"token", "-data", data, "list"}, "tarvo: token needs -data\n"},
      {{"token", "mint", "laptop", "-data", data}, "tarvo: usage: tarvo token mint NAME app|agent -data DIR\n"},
      {{"token", "mint", "laptop", "app", "extra", "-data", data},
       "tarvo: usage: tarvo token mint NAME app|agent -data DIR\n"},
      {{"token", "revoke", "-data", data}, "tarvo: usage: tarvo token revoke NAME -data DIR\n"},
      {{"token", "revoke", "a", "b", "-data", data}, "tarvo: usage: tarvo token revoke NAME -data DIR\n"},
      {{"token", "revoke", "nobody", "-data", data},
       "tarvo: there is no token named \"nobody\": tarvo token list -data " + data + " lists them\n"},
      {{"token", "bogus", "-data", data}, "tarvo: token bogus: say mint, list or revoke\n"},
      {{"token", "mint", "laptop", "App", "-data", data},
       "tarvo: a token's role is app or agent, not \"App\": app for the app and the shell client, agent for tarvo "
       "agent\n"},
      {{"token", "mint", " ", "app", "-data", data},
       "tarvo: a token needs a name that is not blank: tarvo token mint NAME app|agent -data DIR\n"},
      {{"token", "mint", "", "app", "-data", data},
       "tarvo: a token needs a name that is not blank: tarvo token mint NAME app|agent -data DIR\n"},
      {{"token", "list", "-data", file}, "tarvo: " + file + " is a file, not a folder: give -data a folder\n"},
      {{"token", "mint", "laptop", "app", "-data", file},
       "tarvo: " + file + " is a file, not a folder: give -data a folder\n"},
      {{"token", "revoke", "laptop", "-data", file + "/server"},
       "tarvo: " + file + " is a file, so there is no folder " + file + "/server: give -data a folder\n"},
      // A folder that is not there is not made: a mistyped one would hold tokens no server reads.
      {{"token", "mint", "laptop", "app", "-data", data + "/no such"},
       "tarvo: there is no folder " + data + "/no such: give -data a tarvo server's folder, or make it first (mkdir '" +
           data + "/no such') for a server that has not started yet\n"},
      {{"token", "list", "-data", data + "/no such"},
       "tarvo: there is no folder " + data + "/no such: give -data a tarvo server's folder\n"},
      {{"token", "revoke", "laptop", "-data", data + "/no such"},
       "tarvo: there is no folder " + data + "/no such: give -data a tarvo server's folder\n"},
  };
  for (const auto& c : cases) {
    auto r = tarvo(c.args);
    std::string cmd;
    for (const auto& a : c.args) cmd += a + " ";
    EXPECT_EQ(r.status, 1) << cmd;
    // A refusal leaves standard output empty, so a script that captures the token from it never
    // takes an error text for one.
    EXPECT_EQ(r.out, "") << cmd;
    EXPECT_EQ(r.err, c.err) << cmd;
  }
  // A flag that does not exist ends with status 2, apart from the 1 of the refusals above.
  auto bad = tarvo({"token", "list", "-nosuch", "-data", data});
  EXPECT_EQ(bad.status, 2);
  // Neither mint, list nor revoke made the missing folder they were given.
  EXPECT_FALSE(std::filesystem::exists(dir / "no such"));
}

// The steps build on each other: the first list makes the database, and the later ones use the
// tokens minted before them.
TEST(Token, MintListRevoke) {
  TempDir dir;
  const std::string data = dir.path().string();
  // With no umask and a folder open to everyone, the 0600 checked below can only come from tarvo
  // itself; a umask of 077 would give that mode to a file created with 0666 as well.
  mode_t old = ::umask(0);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  auto empty = tarvo({"token", "list", "-data", data});
  ::umask(old);
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "tarvo.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Only the token goes to standard output, and the remark about it to standard error, so the
  // output can be captured as it is.
  auto minted = tarvo({"token", "mint", "laptop", "app", "-data", data});
  ASSERT_EQ(minted.status, 0) << minted.err;
  EXPECT_TRUE(RE2::FullMatch(minted.out, "tarvo_[0-9a-f]{12}_[0-9a-f]{48}\n")) << minted.out;
  EXPECT_EQ(minted.err, "minted laptop (app); it is shown once\n");
  // This name has 30 characters, more than the 24 of the list's name column, for the check of the
  // layout below.
  auto agent = tarvo({"token", "mint", "a-rather-long-name-for-a-token", "agent", "-data", data});
  ASSERT_EQ(agent.status, 0) << agent.err;
  // A name taken: the way on, and the token of that name stays as it was.
  auto taken = tarvo({"token", "mint", "laptop", "agent", "-data", data});
  // The name alone decides: asking for another role does not help, and the list below still shows
  // laptop as app.
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.out, "");
  EXPECT_EQ(taken.err, "tarvo: there is a token named \"laptop\" already: mint this one under another name, or revoke "
                       "that one first (tarvo token revoke laptop -data " + data + ")\n");

  // A last use to show; the clock's date in this computer's zone.
  ASSERT_EQ(sql(dir.path() / "tarvo.db", "UPDATE tokens SET last_used_at = 1781520245000 WHERE name = 'laptop';").status,
            0);
  // The same moment as in the UPDATE, in seconds instead of milliseconds. The expected text is
  // worked out with localtime_r because it differs from zone to zone.
  std::time_t used = 1781520245;
  std::tm tm{};
  localtime_r(&used, &tm);
  char usedText[32];
  std::strftime(usedText, sizeof usedText, "%Y-%m-%d %H:%M:%S", &tm);
  std::time_t today = std::time(nullptr);
  localtime_r(&today, &tm);
  char made[16];
  std::strftime(made, sizeof made, "%Y-%m-%d", &tm);

  // The extra word is an operand, which list does not look at.
  auto list = tarvo({"token", "list", "ignored", "-data", data});
  EXPECT_EQ(list.status, 0) << list.err;
  // "laptop" is filled up to 24 characters and "app" to 6, each followed by one more blank. The
  // long name is not cut but pushes its own line to the right. A last use of 0 reads as never.
  EXPECT_EQ(list.out, std::string("laptop                   app    made ") + made + ", last used " + usedText + "\n" +
                          "a-rather-long-name-for-a-token agent  made " + made + ", last used never\n");

  auto revoked = tarvo({"token", "revoke", "laptop", "-data", data});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out + revoked.err, "");
  // The name is gone after the first revoke, so the second one fails and points to the list.
  auto again = tarvo({"token", "revoke", "laptop", "-data", data});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "tarvo: there is no token named \"laptop\": tarvo token list -data " + data + " lists them\n");
}

// Another process holding the write lock for a while is waited for.
TEST(Token, WaitsForAWriterBeside) {
  TempDir dir;
  const std::string data = dir.path().string();
  // Makes the database with its tables first; the writer below needs kv to be there.
  ASSERT_EQ(tarvo({"token", "list", "-data", data}).status, 0);
  auto locked = dir.path() / "locked";
  // A jthread joins by itself when an ASSERT leaves the test early, where a plain std::thread
  // still running would end the whole process.
  std::jthread writer([&] {
    // BEGIN IMMEDIATE takes the write lock at once. The shell works through its input in order, so
    // the marker file appears only when the lock is held, and COMMIT comes only after the sleep.
    auto r = sql(dir.path() / "tarvo.db", "BEGIN IMMEDIATE;\nINSERT INTO kv (key, value) VALUES ('w', x'01');\n"
                                          ".shell touch " + locked.string() + "\n.shell sleep 1.5\nCOMMIT;\n");
    EXPECT_EQ(r.status, 0) << r.err;
  });
  ASSERT_TRUE(tarvo::testkit::eventually([&] { return std::filesystem::exists(locked); }));
  // The writer holds the lock 1.5 s from here.
  auto start = std::chrono::steady_clock::now();
  auto list = tarvo({"token", "list", "-data", data});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "");
  auto minted = tarvo({"token", "mint", "laptop", "app", "-data", data});
  EXPECT_EQ(minted.status, 0) << minted.err;
  // The time covers list and mint together. The bound is 1 s and not the full 1.5 s, which leaves
  // half a second for noticing the marker file late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
  // The writer must have committed before its row is counted.
  writer.join();
  EXPECT_EQ(tarvo({"token", "list", "-data", data}).out.substr(0, 7), "laptop ");
  // Both writes are kept: the token minted while waiting and the row of the process that held the
  // lock.
  EXPECT_EQ(sql(dir.path() / "tarvo.db", "SELECT count(*) FROM kv WHERE key = 'w';").out, "1\n");
}

}  // namespace
