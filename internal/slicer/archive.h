// ZIP archives as the slicer's files use them: sliced plate files and projects read from
// bytes in memory with bounds on entry counts and inflated sizes, and archives built in
// memory entry by entry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarvo::slicer {

// Bounds of every archive read here: an archive is refused before anything is
// inflated when it lists more entries or more inflated bytes than this, and an entry
// read stops with an error when it inflates past its own limit, whatever its header says.
inline constexpr int64_t maxEntries = 10'000;
inline constexpr uint64_t maxEntryBytes = uint64_t(1) << 30;
inline constexpr uint64_t maxArchiveBytes = uint64_t(4) << 30;

class Archive {
 public:
  // Opens bytes the caller keeps alive for the life of the archive. The error is the ZIP
  // library's text (or the bound passed), for callers to wrap.
  static base::Result<Archive> open(std::string_view bytes);
  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  // Entry names in archive order.
  const std::vector<std::string>& names() const { return names_; }
  // Entry i read whole.
  base::Result<std::string> readAll(size_t i, uint64_t limit = maxEntryBytes) const;
  // The compression method of entry i (0 stored, 8 Deflate).
  int32_t method(size_t i) const;

  // Entry i read line by line: each line without its line feed (and a carriage return
  // before it). Stops when f returns false, at the end, or at a line longer than
  // maxLine (false then, as for a read failure).
  template <class F>
  bool lines(size_t i, size_t maxLine, F&& f) const;

 private:
  Archive() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> names_;
  bool streamLines(size_t i, size_t maxLine, bool (*cb)(void*, std::string_view), void* ctx) const;
};

template <class F>
bool Archive::lines(size_t i, size_t maxLine, F&& f) const {
  return streamLines(i, maxLine, [](void* c, std::string_view l) { return (*static_cast<F*>(c))(l); }, &f);
}

// The first entry whose name equals name without regard to case, read whole; none when
// there is no such entry or reading it fails (a later entry of that name is not tried).
std::optional<std::string> entry(const Archive& a, std::string_view name);
// The index of the first entry, in archive order, whose name begins and ends so (exact case).
std::optional<size_t> firstNamed(const Archive& a, std::string_view prefix, std::string_view suffix);

// An archive built in memory.
class ArchiveWriter {
 public:
  ArchiveWriter();
  ArchiveWriter(ArchiveWriter&&) noexcept;
  ~ArchiveWriter();
  // One entry whose header holds only the name and the method (0 stored, 8 Deflate).
  base::Status put(std::string_view name, std::string_view bytes, int32_t method);
  // The archive's bytes; the writer is spent afterwards.
  base::Result<std::string> close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::slicer
