// A small FTP client over implicit TLS (the whole control connection is TLS
// from the first byte, port 990). One client keeps its control connection
// between calls, and every data connection resumes the control connection's
// TLS session, as servers that require session reuse ask. curl stays inside
// ftps.cpp: nothing here pulls it in.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

typedef struct x509_st X509;

namespace tarvo::http {

// Asked inside the TLS handshake with the peer's own (leaf) certificate; false
// ends the handshake, so no credential ever reaches a peer that fails it. When
// set, it replaces the chain and host name checks altogether.
using PeerVerify = std::function<bool(X509* leaf)>;

struct FtpsOptions {
  std::string host;  // a name, an IPv4 or an IPv6 address (without brackets)
  int port = 990;
  std::string user;
  std::string password;  // a secret: never logged, never in an error text
  PeerVerify verify;     // none: the usual trusted chain and host name checks
  std::chrono::milliseconds connectTimeout{30'000};
};

// The step a failed call stopped at, found with base::as<FtpsFailure>(err).
enum class FtpsStage { Reach, Login, Transfer };
struct FtpsFailure {
  FtpsStage stage = FtpsStage::Transfer;
};

// Fills buf with up to cap bytes; 0 at the end, kSourceFailed to stop the
// upload with an error (a short file must not pass for a whole one).
inline constexpr size_t kSourceFailed = SIZE_MAX;
using FtpsSource = std::function<size_t(char* buf, size_t cap)>;
// Takes the next bytes; false stops the copy with an error.
using FtpsSink = std::function<bool(std::string_view bytes)>;

// What a download does with bytes beyond its limit.
enum class OverLimit { Fail, Truncate };

// One line of a Unix-style listing.
struct FtpsEntry {
  char type = '-';  // '-' file, 'd' folder, 'l' link...
  std::string name;
  int64_t size = 0;
};

// Paths are absolute ("/cache/a.3mf"); one with a line break or NUL is refused
// before any connection. Every call ends early with the context's error when
// ctx ends; other failures carry an FtpsFailure.
class FtpsClient {
 public:
  static base::Result<FtpsClient> make(FtpsOptions opts);
  ~FtpsClient();
  FtpsClient(FtpsClient&&) noexcept;
  FtpsClient& operator=(FtpsClient&&) noexcept;

  base::Status upload(const base::Context& ctx, std::string_view path, const FtpsSource& src);
  base::Status uploadBytes(const base::Context& ctx, std::string_view path, std::string_view bytes);
  base::Status uploadFile(const base::Context& ctx, std::string_view path, const std::filesystem::path& file);

  base::Status download(const base::Context& ctx, std::string_view path, const FtpsSink& sink);
  // At most limit bytes: with OverLimit::Truncate the first limit bytes of a
  // longer file, with OverLimit::Fail an error.
  base::Result<std::string> downloadBytes(const base::Context& ctx, std::string_view path, size_t limit,
                                          OverLimit over = OverLimit::Fail);
  // Into file (0600, written whole or not at all); more than limit bytes fails.
  base::Status downloadFile(const base::Context& ctx, std::string_view path, const std::filesystem::path& file,
                            size_t limit);

  // The entries of a folder (LIST), lines that are not Unix-style skipped.
  base::Result<std::vector<FtpsEntry>> list(const base::Context& ctx, std::string_view folder);

  struct Impl;

 private:
  explicit FtpsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One line of a Unix-style listing ("-rw-r--r-- 1 u g 4 Jan 1 00:00 a.mp4").
std::optional<FtpsEntry> parseListLine(std::string_view line);

}  // namespace tarvo::http
