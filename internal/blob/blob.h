// Byte stores: files kept by the lower-case hex SHA-256 of their bytes. The blob
// index (size, kind, location) lives in the store; a byte store keeps the bytes at
// a location it makes and later opens again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarvo::blob {

// A byte stream read from its start.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes; 0 at the end.
  virtual base::Result<size_t> read(char* buf, size_t n) = 0;
  // Back to the start, for a store that must send the bytes again.
  virtual base::Status rewind() { return base::fail("blob: this reader cannot start over"); }
};

// A reader over a function (an HTTP request's body, for one).
class FuncReader final : public Reader {
 public:
  explicit FuncReader(std::function<base::Result<size_t>(char*, size_t)> f) : f_(std::move(f)) {}
  base::Result<size_t> read(char* buf, size_t n) override { return f_(buf, n); }

 private:
  std::function<base::Result<size_t>(char*, size_t)> f_;
};

// A reader over bytes in memory.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> read(char* buf, size_t n) override;
  base::Status rewind() override {
    at_ = 0;
    return {};
  }

 private:
  std::string s_;
  size_t at_ = 0;
};

// An open file read from its start; closed when the object goes.
class FileReader final : public Reader {
 public:
  static base::Result<std::unique_ptr<FileReader>> open(const std::filesystem::path& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  base::Result<size_t> read(char* buf, size_t n) override;
  base::Status rewind() override;
  const std::filesystem::path& path() const { return path_; }

 private:
  FileReader(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// Reads r to its end, at most limit bytes (more is an error naming the limit).
base::Result<std::string> readAll(Reader& r, size_t limit);

// Whether name is exactly 64 lower-case hexadecimal characters: the one test of a
// blob name before it becomes part of a path or a request.
bool isName(std::string_view name);

// The kinds of stored files, in report order; any other text counts as "other".
inline constexpr std::string_view kKinds[] = {"timelapse", "slice", "part", "onshape", "picture", "other"};
bool isKind(std::string_view kind);

// Where a location's file lies, from local facts only.
struct Location {
  std::string Path;       // the file's full path on this computer
  std::string Elsewhere;  // where it lies when that is not a path here
  bool Missing = false;   // it cannot be found where its location says
  std::string Away;       // a disconnected place that may hold it
};

// The file lies on a storage place whose disk is not connected.
struct AwayError {
  std::string Drive;
};
base::Error awayError(std::string drive);

// What Open gives: a body to read, or an address the caller fetches itself.
struct Opened {
  std::string address;
  std::unique_ptr<Reader> body;
};

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Result<Opened> Open(const base::Context& ctx, std::string_view location) = 0;
  // The caller has already checked that the bytes hash to name.
  virtual base::Result<std::string> Put(const base::Context& ctx, std::string_view name, int64_t size,
                                        std::string_view fileName, Reader& body) = 0;
  // The fan-out folders on this computer that hold this store's files; none for a
  // store elsewhere.
  virtual std::vector<std::filesystem::path> folders() const { return {}; }
};

class Locator {
 public:
  virtual ~Locator() = default;
  virtual Location Locate(std::string_view location) const = 0;
};

// An upload received into a temporary file.
struct Received {
  std::filesystem::path path;
  int64_t size = 0;
};

// Copies r into a new "tarvo-upload-*" file in folder while hashing it; refuses more
// than limit bytes and bytes that do not hash to name. Nothing is left behind on
// failure; on success the caller removes the file.
base::Result<Received> Receive(const std::filesystem::path& folder, Reader& r, std::string_view name,
                               int64_t limit);

// Writes r to root/NN/name through a temporary file, flushed and renamed into place.
// makeParents: create missing folders above the fan-out folder too.
base::Status writeFanOut(const std::filesystem::path& root, std::string_view name, Reader& r, bool makeParents);

// The file of name under a fan-out root.
std::filesystem::path fanOutPath(const std::filesystem::path& root, std::string_view name);

// Files in fan-out folders under Root.
class Dir final : public Store, public Locator {
 public:
  explicit Dir(std::filesystem::path root) : Root(std::move(root)) {}
  base::Result<Opened> Open(const base::Context& ctx, std::string_view location) override;
  base::Result<std::string> Put(const base::Context& ctx, std::string_view name, int64_t size,
                                std::string_view fileName, Reader& body) override;
  Location Locate(std::string_view location) const override;
  std::vector<std::filesystem::path> folders() const override { return {Root}; }

  std::filesystem::path Root;
};

// The name an upload is filed under at the asset service.
std::string assetFileName(std::string_view fileName);

}  // namespace tarvo::blob
