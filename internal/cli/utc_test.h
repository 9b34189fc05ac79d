#pragma once
// What the text tests share: a zone set for one test (UTC for the text forms,
// whatever the machine's), and a client whose output is kept.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/cli/shell.h"

namespace tarvo::cli::texttest {

// The zone for one test, put back after it.
struct Zone {
  std::string old;
  bool had = false;
  explicit Zone(const char* tz) {
    if (const char* v = std::getenv("TZ")) {
      had = true;
      old = v;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    had ? (void)::setenv("TZ", old.c_str(), 1) : (void)::unsetenv("TZ");  // restores the test's environment
    ::tzset();
  }
};

struct Utc : Zone {
  Utc() : Zone("UTC") {}
};

// What a client printed into its memory stream since the last call; the stream
// starts again empty.
inline std::string takeText(Client& c, char*& buf, size_t& len) {
  std::fflush(c.out);
  std::string s(buf, len);
  std::fclose(c.out);
  std::free(buf);
  buf = nullptr;
  len = 0;
  c.out = open_memstream(&buf, &len);
  return s;
}

// A client on an address where nothing answers, on a fake clock at now, its output
// kept: a command that calls where it should have refused fails with the link's words.
struct Shown {
  Utc utc;
  base::FakeClock clock;
  std::unique_ptr<Client> c =
      clientOf({"http://127.0.0.1:1", "secret-token", hop::Via{false, false, "http://127.0.0.1:1"}}, "test", "");
  base::Context ctx = base::Context::background();
  char* buf = nullptr;
  size_t len = 0;

  explicit Shown(int64_t now) : clock(now) {
    c->clock = &clock;
    c->out = open_memstream(&buf, &len);
  }
  ~Shown() {
    std::fclose(c->out);
    std::free(buf);
  }
  // What was printed since the last call.
  std::string text() {
    return takeText(*c, buf, len);
  }
};

}  // namespace tarvo::cli::texttest
