/*
 * Opens a zip held in memory with libzip and streams its members out under a limit. Zip::open
 * takes the count from declaredMembers, hands the bytes to libzip only if that count is
 * acceptable, then fills members_ with one entry per libzip index. read relies on that match,
 * since it passes its index straight to libzip, and readAll collects what read delivers.
 */
#include "internal/zipview/zipview.h"

#include <zip.h>

#include <sys/stat.h>

#include <fmt/format.h>

namespace tarvo::zipview {
namespace {

// Reads n bytes, lowest first, starting from the highest: 40 0d gives 0x0d, then 0x0d40 = 3392.
// The cast keeps bytes above 0x7f from turning negative. The caller must make sure that at + n
// lies within b.
uint64_t le(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int k = n - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(k)]);
  return v;
}

constexpr size_t kChunk = 64 * 1024;

}  // namespace

struct Zip::Impl {
  zip_t* za = nullptr;
  ~Impl() {
    if (za) zip_discard(za);
  }
};

// Defaulted here because unique_ptr needs the whole of Impl to delete it, and the header only
// declares it.
Zip::Zip(Zip&&) noexcept = default;
Zip& Zip::operator=(Zip&&) noexcept = default;
Zip::~Zip() = default;

base::Result<uint64_t> declaredMembers(std::string_view b) {
  constexpr size_t kEnd = 22;
  if (b.size() < kEnd) return base::fail("not a zip archive");
  // The end record is 22 bytes plus a comment of at most 65535, so it cannot start earlier than
  // this.
  size_t lowest = b.size() > kEnd + 65535 ? b.size() - kEnd - 65535 : 0;
  // Searches backwards, so the last signature wins. The decrement in the condition makes the first
  // position size - 22 and still tries lowest, without stepping below zero inside the loop.
  for (size_t at = b.size() - kEnd + 1; at-- > lowest;) {
    if (b.compare(at, 4, "PK\x05\x06") != 0) continue;
    uint64_t n = le(b, at + 10, 2);
    // A zip64 locator just before the end record holds the true count.
    if (at >= 20 && b.compare(at - 20, 4, "PK\x06\x07") == 0) {
      uint64_t rec = le(b, at - 20 + 8, 8);
      if (rec <= b.size() - 56 && b.compare(rec, 4, "PK\x06\x06") == 0) n = le(b, rec + 32, 8);
    }
    return n;
  }
  return base::fail("not a zip archive");
}

base::Result<Zip> Zip::open(std::string_view bytes) {
  auto n = TARVO_TRY(declaredMembers(bytes));
  if (n > kMaxMembers) return base::failf("it lists {} files, more than {}", n, kMaxMembers);
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller: libzip neither copies nor frees it.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) {
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    return base::fail(why);
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) {
    // Only a successful open takes over src, so it is freed here. The message is copied before
    // zip_error_fini releases it.
    zip_source_free(src);
    std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    return base::fail(why);
  }
  zip_error_fini(&err);
  Zip z;
  z.impl_ = std::make_unique<Impl>();
  // From here Impl owns the archive, so every later return closes it.
  z.impl_->za = za;
  // libzip's own count is checked as well, since it need not match the one read from the end
  // record.
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0 || static_cast<uint64_t>(count) > kMaxMembers) {
    return base::failf("it lists {} files, more than {}", count, kMaxMembers);
  }
  z.members_.reserve(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    Member m;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      z.members_.push_back(std::move(m));  // kept in place so indexes stay; never a 3D file
      continue;
    }
    if (st.valid & ZIP_STAT_NAME) m.name = st.name;
    if (st.valid & ZIP_STAT_SIZE) m.size = st.size;
    m.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    bool folder = !m.name.empty() && (m.name.back() == '/' || m.name.back() == '\\');
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    bool plain = true;
    if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attr) == 0) {
      if (opsys == ZIP_OPSYS_UNIX) {
        // The upper 16 bits hold the Unix mode: 0120777 has type 0120000, a link, and is not
        // plain. Type 0 means no mode was written and passes as a file.
        auto type = (attr >> 16) & S_IFMT;
        plain = type == 0 || type == S_IFREG;
      } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
        plain = (attr & 0x10) == 0;  // the directory bit
      }
    }
    m.regular = plain && !folder && (st.valid & ZIP_STAT_NAME);
    z.members_.push_back(std::move(m));
  }
  return z;
}

base::Status Zip::read(size_t i, uint64_t limit, const std::function<base::Status(std::string_view)>& chunk) const {
  if (i >= members_.size()) return base::fail("no such member");
  zip_file_t* f = zip_fopen_index(impl_->za, i, 0);
  if (!f) return base::fail(zip_error_strerror(zip_get_error(impl_->za)));
  // Closes the member on every way out, including an error from chunk.
  struct Close {
    zip_file_t* f;
    ~Close() { zip_fclose(f); }
  } close{f};
  std::string buf(kChunk, '\0');
  uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) return base::fail(zip_error_strerror(zip_file_get_error(f)));
    if (n == 0) return base::ok();
    total += static_cast<uint64_t>(n);
    // Checked before the chunk is passed on, so the callback never sees more than limit bytes in
    // total.
    if (total > limit) return base::fail(base::Error::typed(TooLarge{limit}, fmt::format("more than {} bytes", limit)));
    TARVO_TRY(chunk(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
}

base::Result<std::string> Zip::readAll(size_t i, uint64_t limit) const {
  std::string out;
  // The declared size may lie, so the limit caps what is reserved. A bad index is left for read to
  // report.
  if (i < members_.size()) out.reserve(static_cast<size_t>(std::min<uint64_t>(members_[i].size, limit)));
  TARVO_TRY(read(i, limit, [&](std::string_view b) {
    out.append(b);
    return base::ok();
  }));
  return out;
}

}  // namespace tarvo::zipview
