// Tests only: a client release feed served by a real nginx over HTTPS, with a
// certificate authority made for the test. Files the test writes under "updates"
// are served as they are; the access log tells how often the feed was read.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "internal/testkit/testkit.h"

namespace tarvo::cloud::testing {

class Feed {
 public:
  Feed() {
    namespace fs = std::filesystem;
    auto d = dir_.path();
    fs::create_directories(d / "root" / "updates");
    fs::create_directories(d / "logs");
    auto run = [](std::vector<std::string> argv) {
      auto r = testkit::runProcess(argv);
      EXPECT_EQ(r.status, 0) << r.err;
    };
    // A CA, and a certificate for 127.0.0.1 that it signs.
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", (d / "ca.key").string(), "-out", (d / "ca.pem").string(), "-days", "1", "-subj", "/CN=Test CA"});
    run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (d / "server.key").string(), "-out", (d / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
    testkit::writeFile(d / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    run({"/usr/bin/openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(),
         "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "server.pem").string(), "-days", "1",
         "-extfile", (d / "ext.cnf").string()});
    port_ = testkit::freePort();
    testkit::writeFile(d / "nginx.conf", fmt::format(R"(
pid {0}/nginx.pid;
master_process off;
user root;
error_log {0}/logs/error.log;
events {{ worker_connections 64; }}
http {{
  access_log {0}/logs/access.log;
  client_body_temp_path {0}/tmp;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {0}/server.pem;
    ssl_certificate_key {0}/server.key;
    root {0}/root;
    location = /moved.json {{ return 302 /updates/client-updates.json; }}
  }}
}}
)",
                                                     d.string(), port_));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", (d / "nginx.conf").c_str(), "-g", "daemon off;",
              nullptr);
      ::_exit(127);
    }
    // Ready once it answers.
    EXPECT_TRUE(testkit::eventually([&] {
      auto r = testkit::runProcess({"/usr/bin/curl", "-s", "-o", "/dev/null", "--cacert", caFile(),
                                    "https://127.0.0.1:" + std::to_string(port_) + "/"});
      return r.status == 0;
    }, std::chrono::seconds(30)));
  }
  ~Feed() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  std::string caFile() const { return (dir_.path() / "ca.pem").string(); }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return origin() + "/updates/client-updates.json"; }
  void publish(std::string_view manifest) {
    testkit::writeFile(dir_.path() / "root" / "updates" / "client-updates.json", manifest);
  }
  // How many requests for the feed nginx has logged.
  int reads() const {
    std::string log = testkit::readFile(dir_.path() / "logs" / "access.log");
    int n = 0;
    for (size_t at = 0; (at = log.find("GET /updates/client-updates.json", at)) != std::string::npos; ++at) ++n;
    return n;
  }

 private:
  testkit::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarvo::cloud::testing
