#pragma once
// Times are read in UTC in the text tests, whatever the machine's zone.
#include <cstdlib>
#include <ctime>
#include <string>

namespace tarvo::cli::texttest {

struct Utc {
  std::string old;
  bool had = false;
  Utc() {
    if (const char* tz = std::getenv("TZ")) {
      had = true;
      old = tz;
    }
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~Utc() {
    had ? (void)::setenv("TZ", old.c_str(), 1) : (void)::unsetenv("TZ");
    ::tzset();
  }
};

}  // namespace tarvo::cli::texttest
