// The most memory taken through operator new while a Peak lives, beyond what was
// taken when it began: how tests see that a refusal came before the work.
#pragma once

#include <cstdint>

namespace tarvo::mesh::testing {

class Peak {
 public:
  Peak();
  ~Peak();
  Peak(const Peak&) = delete;
  Peak& operator=(const Peak&) = delete;
  // Bytes, at the highest point since construction.
  int64_t bytes() const;

 private:
  int64_t base_;
};

}  // namespace tarvo::mesh::testing
