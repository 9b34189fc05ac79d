// Looking into zips from people: the members a zip lists, each read as a stream
// that stops at a limit, whatever the member's header says. The member count is
// read from the zip's own directory record and bounded before the zip library
// builds its table, so that a small zip listing millions of members is refused
// without the memory that table would take. Member names are data: nothing here
// turns them into paths.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarvo::zipview {

// Zips listing more members than this are refused before they are opened.
inline constexpr uint64_t kMaxMembers = 100'000;

struct Member {
  std::string name;   // as the zip gives it
  uint64_t size = 0;  // uncompressed, as declared
  bool regular = false;  // a plain file: not a folder, link, device, pipe or socket
  bool encrypted = false;
};

// A member read past its limit: it holds more than the caller takes.
struct TooLarge {
  uint64_t limit = 0;
};

class Zip {
 public:
  // Opens bytes the caller keeps alive while the Zip lives. Errors are plain
  // sentences ("not a zip archive", "it lists 200000 files, more than 100000").
  static base::Result<Zip> open(std::string_view bytes);
  Zip(Zip&&) noexcept;
  Zip& operator=(Zip&&) noexcept;
  ~Zip();

  const std::vector<Member>& members() const { return members_; }

  // Reads member i from its start in chunks; fails with TooLarge as soon as more
  // than limit bytes come, so at most limit + one chunk is ever inflated.
  base::Status read(size_t i, uint64_t limit, const std::function<base::Status(std::string_view)>& chunk) const;
  // Member i whole, at most limit bytes.
  base::Result<std::string> readAll(size_t i, uint64_t limit) const;

 private:
  Zip() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<Member> members_;
};

// The member count the zip's end record declares (zip64 included), or an error
// when there is no end record.
base::Result<uint64_t> declaredMembers(std::string_view bytes);

}  // namespace tarvo::zipview
