// SQL text made at compile time from the generated enums' values. Statements
// bind enum values as arguments; the few that must hold a constant (a plan held
// to an index, a text reused inside another) build it here, so that no
// statement carries an enum's number written by hand.
#pragma once

#include <cstddef>
#include <string_view>

namespace tarvo::store::sqltext {

// A fixed text of N characters, usable as a compile-time constant.
template <size_t N>
struct Text {
  char s[N + 1] = {};
  constexpr std::string_view view() const { return {s, N}; }
  constexpr operator std::string_view() const { return view(); }
};

template <size_t M>
constexpr Text<M - 1> lit(const char (&a)[M]) {
  Text<M - 1> t;
  for (size_t i = 0; i + 1 < M; i++) t.s[i] = a[i];
  return t;
}

constexpr size_t digits(long long v) {
  size_t n = v <= 0 ? 1 : 0;
  for (long long x = v; x != 0; x /= 10) n++;
  return n;
}

// The decimal text of an enum value (or any integer).
template <auto V>
constexpr auto num() {
  constexpr long long v = static_cast<long long>(V);
  Text<digits(v)> t;
  long long x = v < 0 ? -v : v;
  for (size_t i = digits(v); i-- > 0;) {
    t.s[i] = static_cast<char>('0' + x % 10);
    x /= 10;
    if (i == 0 && v < 0) t.s[0] = '-';
  }
  return t;
}

template <size_t A, size_t B>
constexpr Text<A + B> operator+(const Text<A>& a, const Text<B>& b) {
  Text<A + B> t;
  for (size_t i = 0; i < A; i++) t.s[i] = a.s[i];
  for (size_t i = 0; i < B; i++) t.s[A + i] = b.s[i];
  return t;
}

template <size_t A, size_t M>
constexpr auto operator+(const Text<A>& a, const char (&b)[M]) {
  return a + lit(b);
}

template <size_t M, size_t B>
constexpr auto operator+(const char (&a)[M], const Text<B>& b) {
  return lit(a) + b;
}

// "1, 2, 3": the values for an IN list.
template <auto First, auto... Rest>
constexpr auto list() {
  if constexpr (sizeof...(Rest) == 0) {
    return num<First>();
  } else {
    return num<First>() + ", " + list<Rest...>();
  }
}

}  // namespace tarvo::store::sqltext
