// Tests only: a client release feed served by a real nginx over HTTPS, with a
// certificate authority made for the test. Files the test writes under "updates"
// are served as they are; the access log tells how often the feed was read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/testkit/nginx.h"
#include "internal/testkit/testkit.h"

namespace tarvo::cloud::testing {

class Feed {
 public:
  Feed() : nginx_("    location = /moved.json { return 302 /updates/client-updates.json; }") {
    std::filesystem::create_directories(nginx_.root() / "updates");
  }

  std::string caFile() const { return nginx_.caFile(); }
  std::string origin() const { return nginx_.origin(); }
  std::string url() const { return origin() + "/updates/client-updates.json"; }
  void publish(std::string_view manifest) {
    testkit::writeFile(nginx_.root() / "updates" / "client-updates.json", manifest);
  }
  // How many requests for the feed nginx has logged.
  int reads() const { return nginx_.logged("GET /updates/client-updates.json"); }

 private:
  testkit::Nginx nginx_;
};

}  // namespace tarvo::cloud::testing
