// Tests only: a real nginx serving a folder over HTTPS on a free port, with a
// certificate authority made for the test (its certificate names 127.0.0.1 and
// localhost). Tests write files under root() and read nginx's access log.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/testkit/testkit.h"

namespace tarvo::testkit {

class Nginx {
 public:
  // locations: lines added to the server block as they are (redirect rules).
  explicit Nginx(std::string_view locations = "") {
    namespace fs = std::filesystem;
    auto d = dir_.path();
    fs::create_directories(d / "root");
    fs::create_directories(d / "logs");
    auto run = [](std::vector<std::string> argv) {
      auto r = runProcess(argv);
      EXPECT_EQ(r.status, 0) << r.err;
    };
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", (d / "ca.key").string(), "-out", (d / "ca.pem").string(), "-days", "1", "-subj", "/CN=Test CA"});
    run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (d / "server.key").string(), "-out", (d / "server.csr").string(), "-subj", "/CN=127.0.0.1"});
    writeFile(d / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    run({"/usr/bin/openssl", "x509", "-req", "-in", (d / "server.csr").string(), "-CA", (d / "ca.pem").string(),
         "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "server.pem").string(), "-days", "1",
         "-extfile", (d / "ext.cnf").string()});
    port_ = freePort();
    writeFile(d / "nginx.conf", fmt::format(R"(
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
{2}
  }}
}}
)",
                                            d.string(), port_, locations));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", (d / "nginx.conf").c_str(), "-g", "daemon off;",
              nullptr);
      ::_exit(127);
    }
    // Ready once it answers.
    EXPECT_TRUE(eventually(
        [&] {
          auto r = runProcess({"/usr/bin/curl", "-s", "-o", "/dev/null", "--cacert", caFile(), origin() + "/"});
          return r.status == 0;
        },
        std::chrono::seconds(30)));
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port() const { return port_; }
  std::string caFile() const { return (dir_.path() / "ca.pem").string(); }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::filesystem::path root() const { return dir_.path() / "root"; }
  // How many times the access log shows request (e.g. "GET /x.json").
  int logged(std::string_view request) const {
    std::string log = readFile(dir_.path() / "logs" / "access.log");
    int n = 0;
    for (size_t at = 0; (at = log.find(request, at)) != std::string::npos; ++at) ++n;
    return n;
  }

 private:
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tarvo::testkit
