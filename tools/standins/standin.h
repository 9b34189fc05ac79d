// Tests only: the stand-ins of the notification app and the vision service
// (standin.py), of the identity service (identity.py) and of a part registry
// (registry.py) as processes on loopback HTTPS, with a certificate made for the test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/http/http.h"
#include "internal/testkit/testkit.h"

extern char** environ;

namespace tarvo::standins {

// Construction runs in a fixed order: make the certificate, spawn the script, wait for its port
// file, then build the client that control() uses. The checks are EXPECT, so a failed step is
// recorded and the constructor still runs on.
class Standin {
 public:
  // role: "vesk", "vision", "identity" or "registry".
  explicit Standin(std::string role, std::string secret = "s3cret-key-for-tests") : secret_(std::move(secret)) {
    auto cert = dir_ / "cert.pem", key = dir_ / "key.pem";
    auto r = testkit::runProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(), "-out",
                                  cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                                  "subjectAltName=IP:127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    caFile_ = cert.string();
    auto portFile = (dir_ / "port").string();
    // "vision" gives standin.py and "registry" gives registry.py; the role is still passed as the
    // first script argument.
    std::string script = role == "identity" || role == "registry" ? role + ".py" : "standin.py";
    std::vector<std::string> args{"/usr/bin/python3", std::string(TARVO_SOURCE_DIR) + "/tools/standins/" + script,
                                  role, cert.string(), key.string(), portFile, secret_};
    std::vector<char*> argv;
    // These pointers go into the strings of args, so args must stay unchanged until posix_spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, "/usr/bin/python3", nullptr, nullptr, argv.data(), environ), 0);
    // The port is not chosen here: the child reports it through this file, whose appearance is the
    // signal to go on.
    EXPECT_TRUE(testkit::eventually([&] { return std::filesystem::exists(portFile); }));
    port_ = testkit::readFile(portFile);
    http::ClientOptions o;
    o.caFile = caFile_;
    o.timeout = std::chrono::seconds(10);
    client_ = std::make_unique<http::Client>(o);
  }
  ~Standin() {
    // pid_ starts at -1, and kill(-1, ...) would signal every process the user may signal. The
    // waitpid reaps the child before the members, dir_ among them, are destroyed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  std::string url() const { return "https://127.0.0.1:" + port_; }
  const std::string& caFile() const { return caFile_; }
  const std::string& secret() const { return secret_; }

  // A control request; its answer decoded (null when it does not decode).
  nlohmann::json control(std::string_view method, std::string_view path, const nlohmann::json& body = nullptr) {
    http::ClientRequest req;
    req.method = std::string(method);
    req.url = url() + "/control/" + std::string(path);
    // A null body sends none, as in log(); an empty object is still sent, as "{}".
    if (!body.is_null()) req.body = body.dump();
    auto res = client_->send(base::Context::background(), std::move(req));
    EXPECT_TRUE(res) << (res ? "" : res.error().text());
    if (!res) return nullptr;
    // 64 << 20 is 67108864 bytes, or 64 MiB.
    auto text = (*res)->readAll(64 << 20);
    if (!text) return nullptr;
    return nlohmann::json::parse(*text, nullptr, false);
  }
  // The answer is dropped, but a failed send still fails the test through the EXPECT in control().
  void mode(std::string_view m, int seconds = 0) { control("POST", "mode", {{"mode", m}, {"seconds", seconds}}); }
  nlohmann::json log() { return control("GET", "log"); }

 private:
  testkit::TempDir dir_;
  std::string secret_;
  std::string caFile_;
  std::string port_;
  pid_t pid_ = -1;
  std::unique_ptr<http::Client> client_;
};

}  // namespace tarvo::standins
