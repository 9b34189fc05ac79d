/*
 * Reads and writes zip archives held in memory, through libzip. Opening an archive checks its
 * entry count and declared sizes and keeps the names, whose positions are the indexes that later
 * reads take. Reads count the bytes that really come out against limits of their own, since a
 * declared size may be absent or wrong. The writer gathers entries, and libzip produces the zip
 * only on close, after which the writer accepts nothing more.
 */
#include "internal/slicer/archive.h"

#include <zip.h>

#include <deque>

#include "internal/base/text.h"

namespace tarvo::slicer {

namespace {

base::Error zipError(zip_error_t* ze) { return base::Error(zip_error_strerror(ze)); }

constexpr size_t chunk = 1 << 16;

// An opened entry, closed on every way out.
struct File {
  zip_file_t* f = nullptr;
  ~File() {
    if (f) zip_fclose(f);
  }
};

}  // namespace

struct Archive::Impl {
  zip_t* za = nullptr;
  ~Impl() {
    if (za) zip_discard(za);
  }
};

Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

base::Result<Archive> Archive::open(std::string_view bytes) {
  zip_error_t ze;
  zip_error_init(&ze);
  // The bytes are not copied (the 0 leaves them to the caller), so they must outlive the Archive.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (!src) {
    // Taken before zip_error_fini, which releases the text.
    auto e = zipError(&ze);
    zip_error_fini(&ze);
    return base::fail(e);
  }
  Archive a;
  a.impl_ = std::make_unique<Impl>();
  a.impl_->za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!a.impl_->za) {
    // libzip takes over src only when the open succeeds.
    zip_source_free(src);
    auto e = zipError(&ze);
    zip_error_fini(&ze);
    return base::fail(e);
  }
  zip_error_fini(&ze);
  zip_int64_t n = zip_get_num_entries(a.impl_->za, 0);
  if (n < 0 || n > maxEntries) return base::failf("the archive holds {} entries, more than {}", n, maxEntries);
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < n; i++) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(a.impl_->za, zip_uint64_t(i), ZIP_FL_ENC_RAW, &st) != 0) {
      return base::fail(zipError(zip_get_error(a.impl_->za)));
    }
    // An entry that declares no size adds nothing here; the reading methods still count it.
    if (st.valid & ZIP_STAT_SIZE) total += st.size;
    if (total > maxArchiveBytes) return base::failf("the archive inflates past {} bytes", maxArchiveBytes);
    // An entry without a name gets an empty one, so that names_[i] stays entry i.
    a.names_.emplace_back((st.valid & ZIP_STAT_NAME) && st.name ? st.name : "");
  }
  return a;
}

int32_t Archive::method(size_t i) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(impl_->za, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_METHOD)) return ZIP_CM_DEFLATE;
  // Only stored and deflated are told apart: bzip2, say, is reported as 8 too.
  return st.comp_method == ZIP_CM_STORE ? 0 : 8;
}

base::Result<std::string> Archive::readAll(size_t i, uint64_t limit) const {
  File f{zip_fopen_index(impl_->za, i, 0)};
  if (!f.f) return base::fail(zipError(zip_get_error(impl_->za)));
  std::string out;
  char buf[chunk];
  for (;;) {
    zip_int64_t got = zip_fread(f.f, buf, sizeof buf);
    if (got < 0) return base::fail(zipError(zip_file_get_error(f.f)));
    if (got == 0) break;
    // Tested before the append. With a limit of 100 and 90 bytes held, 10 more pass and 11 fail.
    if (out.size() + uint64_t(got) > limit) return base::failf("{} inflates past {} bytes", names_[i], limit);
    out.append(buf, size_t(got));
  }
  return out;
}

// Returns false only for a failure; a callback that ends the reading early gives true. The view
// passed to cb is valid only during that call.
bool Archive::streamLines(size_t i, size_t maxLine, bool (*cb)(void*, std::string_view), void* ctx) const {
  File f{zip_fopen_index(impl_->za, i, 0)};
  if (!f.f) return false;
  std::string line;
  char buf[chunk];
  uint64_t total = 0;
  for (;;) {
    zip_int64_t got = zip_fread(f.f, buf, sizeof buf);
    if (got < 0) return false;
    total += uint64_t(got);
    if (total > maxEntryBytes) return false;
    if (got == 0) break;
    std::string_view rest(buf, size_t(got));
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      // line carries over between chunks: "ab" followed by "c\r\n" is delivered as "abc". The
      // length test counts the '\r'.
      line.append(rest.substr(0, nl));
      if (line.size() > maxLine) return false;
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
      std::string_view l = line;
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (!cb(ctx, l)) return true;
      line.clear();
    }
  }
  // A last line with no newline is delivered as well.
  if (!line.empty()) {
    std::string_view l = line;
    if (l.back() == '\r') l.remove_suffix(1);
    cb(ctx, l);
  }
  return true;
}

// Ignores case and takes the first match. A failed read looks the same as a missing entry.
std::optional<std::string> entry(const Archive& a, std::string_view name) {
  std::string want = base::toLower(name);
  for (size_t i = 0; i < a.names().size(); i++) {
    if (base::toLower(a.names()[i]) != want) continue;
    auto r = a.readAll(i);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  return std::nullopt;
}

std::optional<size_t> firstNamed(const Archive& a, std::string_view prefix, std::string_view suffix) {
  for (size_t i = 0; i < a.names().size(); i++) {
    const std::string& n = a.names()[i];
    // The size test stops prefix and suffix from overlapping: "abc" does not match "ab" with "bc".
    if (n.starts_with(prefix) && n.ends_with(suffix) && n.size() >= prefix.size() + suffix.size()) return i;
  }
  return std::nullopt;
}

struct ArchiveWriter::Impl {
  zip_source_t* src = nullptr;
  zip_t* za = nullptr;
  std::deque<std::string> held;  // entry bytes live until the archive is closed
  std::string failed;
  ~Impl() {
    if (za) zip_discard(za);
    if (src) zip_source_free(src);
  }
};

ArchiveWriter::ArchiveWriter() : impl_(std::make_unique<Impl>()) {
  zip_error_t ze;
  zip_error_init(&ze);
  impl_->src = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (impl_->src) {
    // Closing or discarding the archive gives up one reference; this second one keeps the source
    // for close to read back.
    zip_source_keep(impl_->src);
    impl_->za = zip_open_from_source(impl_->src, ZIP_TRUNCATE, &ze);
  }
  if (!impl_->za) impl_->failed = zip_error_strerror(&ze);
  zip_error_fini(&ze);
}
ArchiveWriter::ArchiveWriter(ArchiveWriter&&) noexcept = default;
ArchiveWriter::~ArchiveWriter() = default;

base::Status ArchiveWriter::put(std::string_view name, std::string_view bytes, int32_t method) {
  if (!impl_->za) return base::fail(impl_->failed.empty() ? "zip: the archive is closed" : impl_->failed);
  // A deque does not move its elements as it grows, so pointers given to libzip earlier stay
  // valid.
  const std::string& kept = impl_->held.emplace_back(bytes);
  zip_source_t* s = zip_source_buffer(impl_->za, kept.data(), kept.size(), 0);
  if (!s) return base::fail(zipError(zip_get_error(impl_->za)));
  // An entry of the same name is replaced. On success the archive owns s; on failure it is freed
  // here.
  zip_int64_t idx = zip_file_add(impl_->za, std::string(name).c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(s);
    return base::fail(zipError(zip_get_error(impl_->za)));
  }
  // The fixed time keeps the moment of writing out of the entry.
  if (zip_set_file_compression(impl_->za, zip_uint64_t(idx), method == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(impl_->za, zip_uint64_t(idx), 0, 0x21, 0) != 0) {
    return base::fail(zipError(zip_get_error(impl_->za)));
  }
  return base::ok();
}

base::Result<std::string> ArchiveWriter::close() {
  if (!impl_->za) return base::fail(impl_->failed.empty() ? "zip: the archive is closed" : impl_->failed);
  // On failure za stays open, and Impl's destructor discards it.
  if (zip_close(impl_->za) != 0) {
    auto e = zipError(zip_get_error(impl_->za));
    return base::fail(e);
  }
  // zip_close has freed the archive, so the pointer is cleared to keep the destructor from
  // discarding it again.
  impl_->za = nullptr;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(impl_->src, &st) != 0 || zip_source_open(impl_->src) != 0) {
    return base::fail(zipError(zip_source_error(impl_->src)));
  }
  std::string out(size_t(st.size), '\0');
  zip_int64_t got = out.empty() ? 0 : zip_source_read(impl_->src, out.data(), out.size());
  zip_source_close(impl_->src);
  if (got < 0 || size_t(got) != out.size()) return base::fail(zipError(zip_source_error(impl_->src)));
  return out;
}

}  // namespace tarvo::slicer
