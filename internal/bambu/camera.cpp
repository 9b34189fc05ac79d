/*
 * Logs in to a printer's camera over TLS and hands each picture to a callback until the callback
 * declines, the context ends or an error occurs. frames() does it in a fixed order: dial,
 * handshake with the certificate check, log-in packet, then a loop of 16-byte header and picture.
 * The socket is non-blocking, so each step retries its call and sleeps in waitFd() between tries,
 * where an eventfd lets a cancellation cut in. Conn owns the descriptors and TLS objects and frees
 * them on every return.
 */
#include "internal/bambu/camera.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/bambu/tls.h"

namespace tarvo::bambu {

namespace {

// 8,388,608 bytes, itself still accepted. It bounds the buffer allocated from a length the camera
// announces.
constexpr uint32_t kMaxFrame = 8u << 20;

// Lowest byte first, whatever the host's order: 0x3000 is stored as 00 30 00 00. The four bytes
// must already exist in out.
void putLE32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) out[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool isIP(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The connection: a socket, its TLS state and a wake-up for the cancellation.
struct Conn {
  int fd = -1;
  int wake = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string addr;
  // The TLS session goes before its context, and both before the socket they use.
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
  }
};

enum class Wait { Ready, Timeout, Canceled };

// Sleeps until the socket is ready, the deadline passes or the wake-up fires. Cancellation is
// tested first, so it wins when both descriptors are ready. Ready also covers socket errors, which
// the caller's next call brings out.
Wait waitFd(const Conn& c, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wait::Timeout;
    pollfd p[2] = {{c.fd, events, 0}, {c.wake, POLLIN, 0}};
    // Sleeps at most a second at a time, which also keeps the value within poll's int; the loop
    // then works out the time left again.
    int n = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) return Wait::Ready;  // let the next call report it
    if (n > 0 && p[1].revents) return Wait::Canceled;
    if (n > 0 && p[0].revents) return Wait::Ready;
  }
}

// Uses OpenSSL's queued error if there is one, else errno. Callers clear the queue before each TLS
// call, so an old error is not reported as this one's.
std::string sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  if (e == 0) return fmt::format("{}: {}", what, errno ? std::strerror(errno) : "connection closed");
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

}  // namespace

// Two little-endian numbers, then the user at byte 16 and the access code at byte 48, each
// zero-padded to 32 bytes.
std::string cameraLogin(std::string_view accessCode) {
  std::string p(80, '\0');
  putLE32(p, 0, 64);
  putLE32(p, 4, 0x3000);
  std::string_view user = "bblp";
  std::copy(user.begin(), user.end(), p.begin() + 16);
  // Cut to the 32 bytes left between 48 and 80, so that a longer code cannot write past the
  // packet.
  std::string_view code = accessCode.substr(0, 32);
  std::copy(code.begin(), code.end(), p.begin() + 48);
  return p;
}

std::string cameraAddress(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Searches backwards for FF D9, so a marker inside the picture does not cut it short. A 14-byte
// picture followed by 4 zero bytes gives 14; input under two bytes is returned whole.
size_t trimJPEG(std::string_view picture) {
  for (size_t i = picture.size(); i >= 2; i--) {
    if (static_cast<unsigned char>(picture[i - 2]) == 0xFF && static_cast<unsigned char>(picture[i - 1]) == 0xD9) {
      return i;
    }
  }
  return picture.size();
}

base::Status frames(const base::Context& ctx, const std::string& host, const std::string& serial,
                    const std::string& accessCode, const FrameFn& fn, const CameraOptions& opts) {
  Conn c;
  c.addr = cameraAddress(host, opts.port);
  // Non-blocking, so the write in the cancellation hook cannot hang.
  c.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (c.wake < 0) return base::failf("bambu: camera: {}", std::strerror(errno));
  int wakeFd = c.wake;
  // The cancellation wakes every wait at once, so a read in progress ends.
  base::DoneHook hook = ctx.onDone([wakeFd] {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);  // a wake already pending is enough
  });
  if (ctx.done()) return base::fail(ctx.cause());
  auto canceled = [&] { return base::fail(ctx.cause()); };

  // Dial.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(opts.port);
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::failf("dial tcp {}: {}", c.addr, gai_strerror(rc));
  }
  // One deadline shared by all the addresses tried and the TLS handshake, not one for each.
  auto until = std::chrono::steady_clock::now() + opts.limit;
  std::string dialErr = "no address";
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    c.fd = fd;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    if (errno == EINPROGRESS) {
      // A non-blocking connect ends by making the socket writable, whether it worked or not;
      // SO_ERROR then tells which.
      Wait w = waitFd(c, POLLOUT, until);
      if (w == Wait::Canceled) {
        ::freeaddrinfo(res);
        return canceled();
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (w == Wait::Ready && err == 0) break;
      dialErr = w == Wait::Timeout ? "i/o timeout" : std::strerror(err);
    } else {
      dialErr = std::strerror(errno);
    }
    ::close(fd);
    // Marks the closed socket as gone, so that Conn does not close the number again and the check
    // after the loop sees a failed dial.
    c.fd = -1;
  }
  ::freeaddrinfo(res);
  if (c.fd < 0) return base::failf("dial tcp {}: {}", c.addr, dialErr);

  // TLS, with the serial check inside the handshake: nothing is sent to a
  // camera whose certificate names another printer.
  PeerCheck check;
  check.serial = serial;
  c.ctx = newPrinterContext(&check);
  if (!c.ctx) return base::fail("bambu: camera: cannot make a TLS context");
  c.ssl = SSL_new(c.ctx);
  SSL_set_fd(c.ssl, c.fd);
  // Server name indication carries host names only, so an IP address is left out.
  if (!isIP(host)) SSL_set_tlsext_host_name(c.ssl, host.c_str());
  for (;;) {
    ERR_clear_error();
    int r = SSL_connect(c.ssl);
    if (r == 1) break;
    int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      Wait w = waitFd(c, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until);
      if (w == Wait::Canceled) return canceled();
      if (w == Wait::Timeout) return base::failf("bambu: camera handshake with {}: i/o timeout", c.addr);
      continue;
    }
    // The serial mismatch is the cause worth reporting; OpenSSL's own text would only say that
    // verification failed.
    if (check.sawCertificate && check.foundName != serial) {
      return base::failf("bambu: camera certificate is for {}", check.foundName);
    }
    if (!check.sawCertificate && SSL_get_verify_result(c.ssl) != X509_V_OK) {
      return base::fail("bambu: camera sent no certificate");
    }
    return base::fail(sslError(fmt::format("bambu: camera handshake with {}", c.addr)));
  }
  if (!check.sawCertificate) return base::fail("bambu: camera sent no certificate");

  // Exactly n bytes into buf, before until.
  auto readExact = [&](char* buf, size_t n, std::chrono::steady_clock::time_point limit) -> base::Status {
    size_t got = 0;
    while (got < n) {
      ERR_clear_error();
      // SSL_read may return less than asked for, hence the running offset. The cap keeps the
      // length within its int parameter.
      int r = SSL_read(c.ssl, buf + got, static_cast<int>(std::min<size_t>(n - got, 1 << 20)));
      if (r > 0) {
        got += static_cast<size_t>(r);
        continue;
      }
      int e = SSL_get_error(c.ssl, r);
      // TLS may need to write in order to read, or the reverse, so the wait follows what OpenSSL
      // asks for and not the direction of the call.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        Wait w = waitFd(c, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, limit);
        if (w == Wait::Canceled) return canceled();
        if (w == Wait::Timeout) return base::failf("read tcp {}: i/o timeout", c.addr);
        continue;
      }
      if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        return base::failf("read tcp {}: EOF", c.addr);
      }
      return base::fail(sslError(fmt::format("read tcp {}", c.addr)));
    }
    return base::ok();
  };

  // Log in.
  std::string login = cameraLogin(accessCode);
  size_t off = 0;
  auto writeUntil = std::chrono::steady_clock::now() + opts.limit;
  while (off < login.size()) {
    ERR_clear_error();
    int r = SSL_write(c.ssl, login.data() + off, static_cast<int>(login.size() - off));
    if (r > 0) {
      off += static_cast<size_t>(r);
      continue;
    }
    int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      Wait w = waitFd(c, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, writeUntil);
      if (w == Wait::Canceled) return canceled();
      if (w == Wait::Timeout) return base::failf("write tcp {}: i/o timeout", c.addr);
      continue;
    }
    return base::fail(sslError(fmt::format("write tcp {}", c.addr)));
  }

  for (;;) {
    if (ctx.done()) return canceled();
    // Header and picture share this limit, and every picture gets a new one: a camera may stream
    // for hours but not stall for longer than the limit.
    auto limit = std::chrono::steady_clock::now() + opts.limit;
    char header[16];
    TARVO_TRY(readExact(header, sizeof header, limit));
    // The length is the first three bytes, lowest first: 00 00 80 is 8,388,608, which passes, and
    // 01 00 80 is one too many.
    uint32_t size = static_cast<uint32_t>(static_cast<unsigned char>(header[0])) |
                    static_cast<uint32_t>(static_cast<unsigned char>(header[1])) << 8 |
                    static_cast<uint32_t>(static_cast<unsigned char>(header[2])) << 16;
    if (size < 4 || size > kMaxFrame) return base::failf("bambu: camera frame of {} bytes", size);
    std::string picture(size, '\0');
    TARVO_TRY(readExact(picture.data(), size, limit));
    picture.resize(trimJPEG(picture));
    // Runs on this thread, so a slow callback delays the next read, though the next picture's
    // limit starts only after it returns.
    if (!fn(std::move(picture))) return base::ok();
  }
}

}  // namespace tarvo::bambu
