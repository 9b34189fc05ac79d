// The camera stream against the simulator's TLS camera server.
#include "internal/bambu/camera.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "internal/testkit/testkit.h"
#include "tools/printersim/printersim.h"

namespace tarvo::bambu {
namespace {

using namespace std::chrono_literals;
namespace sim = printersim;

// The serial the test certificate is made for, and the one read() expects by default.
constexpr const char* kSerial = "0309DA470200042";
constexpr const char* kCode = "camcode1";

// Only the start and end markers around a filler, body + 4 bytes long; trimJPEG() needs no more
// than that.
std::string jpeg(size_t body, char fill) {
  std::string p = "\xFF\xD8";
  p += std::string(body, fill);
  p += "\xFF\xD9";
  return p;
}

// The pure helpers, checked without a camera or a certificate.
TEST(CameraParts, LoginAddressAndTrim) {
  std::string p = cameraLogin(kCode);
  ASSERT_EQ(p.size(), 80u);
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  EXPECT_EQ(p.substr(0, 16), std::string("\x40\0\0\0\0\x30\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(p.substr(16, 32), std::string("bblp") + std::string(28, '\0'));
  EXPECT_EQ(p.substr(48, 32), std::string(kCode) + std::string(32 - std::strlen(kCode), '\0'));
  std::string longCode(40, 'k');
  // Marks the last byte that still fits, so a cut at 31 or 33 would show.
  longCode[31] = 'Z';
  EXPECT_EQ(cameraLogin(longCode).substr(48), longCode.substr(0, 32));

  EXPECT_EQ(cameraAddress("192.168.1.9", 6000), "192.168.1.9:6000");
  EXPECT_EQ(cameraAddress("fe80::1", 6000), "[fe80::1]:6000");
  EXPECT_EQ(cameraAddress("printer.lan", 6000), "printer.lan:6000");

  struct Case {
    std::string in;
    size_t keep;
  };
  const Case cases[] = {
      {jpeg(10, 'a') + std::string(4, '\0'), 14},
      {jpeg(10, 'a'), 14},
      {std::string("\xFF\xD8 no end"), 9},
      {std::string("\xFF\xD9 mid \xFF\xD9 end\x00", 14), 9},
      {"", 0},
  };
  // The fourth case has two end markers, at 7 and at 12 less 5 bytes of tail: the later one ends
  // at 9, so 9 bytes are kept.
  for (const Case& c : cases) EXPECT_EQ(trimJPEG(c.in), c.keep);
}

// Gives each test a fresh certificate in its own directory and a shortcut that collects pictures
// from the simulator.
class Camera : public ::testing::Test {
 protected:
  void SetUp() override {
    // Certificates are made with the openssl program. Without it the test fails, unless skipping
    // has been allowed.
    if (sim::findProgram("openssl").empty()) {
      if (sim::mayskip()) GTEST_SKIP() << "openssl is not installed";
      FAIL() << "openssl is needed";
    }
    cert = sim::makeCert(dir.path(), kSerial);
    ASSERT_FALSE(cert.cert.empty());
  }
  // Reads until the stream ends; the pictures handed over.
  base::Status read(sim::Camera& cam, std::vector<std::string>& got, size_t stopAfter = 100,
                    std::chrono::milliseconds limit = 20s, const std::string& serial = kSerial) {
    return frames(base::Context::background(), "127.0.0.1", serial, kCode,
                  [&](std::string p) {
                    got.push_back(std::move(p));
                    // Counted after the push, so stopAfter = 1 ends the stream with exactly one
                    // picture. The default of 100 leaves the ending to the camera or the limit.
                    return got.size() < stopAfter;
                  },
                  {.port = cam.port(), .limit = limit});
  }
  testkit::TempDir dir;
  sim::Cert cert;
};

// Covers padding after the end marker, a picture without a marker, which must come through whole,
// and one that needs no trimming.
TEST_F(Camera, FramesArriveTrimmed) {
  std::string first = jpeg(1000, 'a') + std::string(4, '\0');
  std::string second = "no end marker here";
  sim::Camera cam(cert, {{first}, {second}, {jpeg(5, 'c')}});
  std::vector<std::string> got;
  auto st = read(cam, got, 3);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // The third picture ends the stream through the callback, which is why the status above is a
  // success.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], jpeg(1000, 'a'));
  EXPECT_EQ(got[1], second);
  EXPECT_EQ(got[2], jpeg(5, 'c'));
  ASSERT_EQ(cam.logins().size(), 1u);
  EXPECT_EQ(cam.logins()[0], cameraLogin(kCode));
}

// Both edges of the accepted range, 4 to 8,388,608 bytes, and the first value beyond each.
TEST_F(Camera, FrameSizes) {
  struct Case {
    int64_t announced;
    std::string error;  // "" when the picture is read
  };
  const Case cases[] = {
      {3, "bambu: camera frame of 3 bytes"},
      {8'388'609, "bambu: camera frame of 8388609 bytes"},
      {8'388'608, ""},
      {4, ""},
  };
  for (const Case& c : cases) {
    sim::Frame f;
    f.announced = c.announced;
    // A refused size gets no picture bytes, so the error has to come from the header alone.
    f.bytes = c.error.empty() ? std::string(static_cast<size_t>(c.announced), 'x') : std::string();
    sim::Camera cam(cert, {f});
    std::vector<std::string> got;
    auto st = read(cam, got, 1);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << c.announced << ": " << st.error().text();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].size(), static_cast<size_t>(c.announced));
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_TRUE(got.empty());
    }
  }
}

// The limit applies to each picture: the first arrives in time, and the stalled second one ends
// the stream.
TEST_F(Camera, StallEndsAfterTheLimit) {
  sim::Frame stall;
  stall.stall = true;
  sim::Camera cam(cert, {{jpeg(3, 'a')}, stall});
  std::vector<std::string> got;
  auto t0 = std::chrono::steady_clock::now();
  auto st = read(cam, got, 100, 1s);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), fmt::format("read tcp 127.0.0.1:{}: i/o timeout", cam.port()));
  EXPECT_EQ(got.size(), 1u);
  // The clock starts before the dial, so the whole one-second limit lies within the measured time.
  // The upper bound is loose to allow for a slow machine.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
}

// The camera accepts the log-in and then sends nothing, so only the cancellation can end the read
// this soon.
TEST_F(Camera, CancellationEndsAReadAtOnce) {
  sim::Frame stall;
  stall.stall = true;
  sim::Camera cam(cert, {stall});
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  // Cancelled once the camera has the log-in: the read then waits for a frame.
  std::thread canceller([&cam, cancel = cancel] {
    testkit::eventually([&] { return !cam.logins().empty(); });
    cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto st = frames(ctx, "127.0.0.1", kSerial, kCode, [](std::string) { return true; }, {.port = cam.port()});
  // Joined before any assertion, since a failed ASSERT returns at once and destroying a joinable
  // thread ends the program.
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::is(st.error(), base::ErrCanceled)) << st.error().text();
  // Well under the default limit of 20 s, so a timeout cannot pass for a cancellation.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// The stall forces a timeout, whose text shows the address with its brackets.
TEST_F(Camera, IPv6HostIsDialledInBrackets) {
  sim::Frame stall;
  stall.stall = true;
  sim::Camera cam(cert, {{jpeg(3, 'a')}, stall}, true);
  // The simulator gives port 0 when it cannot listen on ::1.
  if (cam.port() == 0) GTEST_SKIP() << "no IPv6 loopback here";
  std::vector<std::string> got;
  auto st = frames(base::Context::background(), "::1", kSerial, kCode,
                   [&](std::string p) {
                     got.push_back(std::move(p));
                     return true;
                   },
                   {.port = cam.port(), .limit = 1s});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(st.error().text(), fmt::format("read tcp [::1]:{}: i/o timeout", cam.port()));
}

// A viewer that leaves with frames still unread resets the connection; the
// camera's next write fails, and it must serve the next viewer, not keep writing.
TEST_F(Camera, AViewerLeavingMidStreamLeavesTheCameraToTheNext) {
  sim::Camera cam(cert, {{jpeg(3, 'a')}});
  // A frame every 20 ms against a callback that sleeps 300 ms: about 15 frames wait unread by the
  // time the viewer leaves.
  cam.setLoop(20ms);
  int seen = 0;
  auto first = frames(base::Context::background(), "127.0.0.1", kSerial, kCode,
                      [&](std::string) {
                        // Frames pile up unread meanwhile, as while a push to the server lasts.
                        std::this_thread::sleep_for(300ms);
                        // The second picture ends the first viewing without an error.
                        return ++seen < 2;
                      },
                      {.port = cam.port()});
  ASSERT_TRUE(first.has_value()) << first.error().text();
  std::vector<std::string> got;
  auto st = read(cam, got, 1, 5s);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(got, std::vector<std::string>{jpeg(3, 'a')});
  // One log-in for each viewer: the second was served by a new connection.
  EXPECT_EQ(cam.logins().size(), 2u);
}

// The certificate is genuine but names kSerial, while the caller expects a different printer.
TEST_F(Camera, CertificateForAnotherSerialFailsBeforeTheLogIn) {
  sim::Camera cam(cert, {{jpeg(3, 'a')}});
  std::vector<std::string> got;
  auto st = read(cam, got, 1, 20s, "0309DA000000000");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "bambu: camera certificate is for 0309DA470200042");
  EXPECT_TRUE(cam.logins().empty());  // the handshake failed: the camera never served it
}

}  // namespace
}  // namespace tarvo::bambu
