// Growing the large arrays of a mesh. Fresh memory costs a page fault per 4 KiB page,
// which for a million triangles outweighs the reading itself; large arrays therefore ask
// the kernel for huge pages before they are first touched, and grow by doubling into a
// new array that gets the same advice.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace tarvo::mesh::big {

// Advises huge pages for the 2 MiB-aligned part of a block not yet touched.
void advise(void* p, size_t bytes);

// Makes room for n elements, advising huge pages for the new block.
template <class T>
void reserve(std::vector<T>& v, size_t n) {
  if (n <= v.capacity()) return;
  std::vector<T> bigger;
  bigger.reserve(n);
  advise(bigger.data(), n * sizeof(T));
  bigger.insert(bigger.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  v.swap(bigger);
}

template <class T>
[[gnu::noinline]] void grow(std::vector<T>& v) {
  reserve(v, std::max<size_t>(1024, v.capacity() * 2));
}

template <class T>
void push(std::vector<T>& v, const T& x) {
  if (v.size() == v.capacity()) [[unlikely]] grow(v);
  v.push_back(x);
}

}  // namespace tarvo::mesh::big
