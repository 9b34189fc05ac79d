#include "internal/stepmesh/predicates.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

// Built with -ffp-contract=off: the error-free transformations below depend on every
// product and sum being rounded on its own.

namespace tarvo::stepmesh {
namespace {

// ---- Floating-point expansions (Shewchuk): exact sums and products as lists of
// non-overlapping doubles, smallest first. Exact while no product underflows and
// nothing overflows; `inRange` checks the inputs for that.

inline void twoSum(double a, double b, double& x, double& y) {
  x = a + b;
  double bv = x - a;
  double av = x - bv;
  double br = b - bv;
  double ar = a - av;
  y = ar + br;
}

inline void fastTwoSum(double a, double b, double& x, double& y) {
  x = a + b;
  double bv = x - a;
  y = b - bv;
}

inline void twoDiff(double a, double b, double& x, double& y) {
  x = a - b;
  double bv = a - x;
  double av = x + bv;
  double br = bv - b;
  double ar = a - av;
  y = ar + br;
}

inline void split(double a, double& hi, double& lo) {
  double c = 134217729.0 * a;  // 2^27 + 1
  double big = c - a;
  hi = c - big;
  lo = a - hi;
}

inline void twoProduct(double a, double b, double& x, double& y) {
  x = a * b;
  double ahi, alo, bhi, blo;
  split(a, ahi, alo);
  split(b, bhi, blo);
  double err1 = x - ahi * bhi;
  double err2 = err1 - alo * bhi;
  double err3 = err2 - ahi * blo;
  y = alo * blo - err3;
}

// h = e + f, zero components dropped; h has room for elen + flen.
int expansionSum(int elen, const double* e, int flen, const double* f, double* h) {
  double Q, Qnew, hh;
  double enow = e[0], fnow = f[0];
  int ei = 0, fi = 0, hi = 0;
  if ((fnow > enow) == (fnow > -enow)) {
    Q = enow;
    enow = ++ei < elen ? e[ei] : 0;
  } else {
    Q = fnow;
    fnow = ++fi < flen ? f[fi] : 0;
  }
  if (ei < elen && fi < flen) {
    if ((fnow > enow) == (fnow > -enow)) {
      fastTwoSum(enow, Q, Qnew, hh);
      enow = ++ei < elen ? e[ei] : 0;
    } else {
      fastTwoSum(fnow, Q, Qnew, hh);
      fnow = ++fi < flen ? f[fi] : 0;
    }
    Q = Qnew;
    if (hh != 0) h[hi++] = hh;
    while (ei < elen && fi < flen) {
      if ((fnow > enow) == (fnow > -enow)) {
        twoSum(Q, enow, Qnew, hh);
        enow = ++ei < elen ? e[ei] : 0;
      } else {
        twoSum(Q, fnow, Qnew, hh);
        fnow = ++fi < flen ? f[fi] : 0;
      }
      Q = Qnew;
      if (hh != 0) h[hi++] = hh;
    }
  }
  while (ei < elen) {
    twoSum(Q, enow, Qnew, hh);
    enow = ++ei < elen ? e[ei] : 0;
    Q = Qnew;
    if (hh != 0) h[hi++] = hh;
  }
  while (fi < flen) {
    twoSum(Q, fnow, Qnew, hh);
    fnow = ++fi < flen ? f[fi] : 0;
    Q = Qnew;
    if (hh != 0) h[hi++] = hh;
  }
  if (Q != 0 || hi == 0) h[hi++] = Q;
  return hi;
}

// h = e * b, zero components dropped; h has room for 2 * elen.
int scaleExpansion(int elen, const double* e, double b, double* h) {
  double Q, sum, hh, product1, product0;
  int hi = 0;
  twoProduct(e[0], b, Q, hh);
  if (hh != 0) h[hi++] = hh;
  for (int i = 1; i < elen; ++i) {
    twoProduct(e[i], b, product1, product0);
    twoSum(Q, product0, sum, hh);
    if (hh != 0) h[hi++] = hh;
    fastTwoSum(product1, sum, Q, hh);
    if (hh != 0) h[hi++] = hh;
  }
  if (Q != 0 || hi == 0) h[hi++] = Q;
  return hi;
}

// A fixed-room expansion; N is large enough for every value formed below.
template <int N>
struct Exp {
  std::array<double, N> c;
  int n = 0;
  double sign() const { return n == 0 ? 0 : c[n - 1]; }
};

template <int N, int A, int B>
Exp<N> add(const Exp<A>& a, const Exp<B>& b) {
  static_assert(N >= A + B);
  Exp<N> r;
  r.n = expansionSum(a.n, a.c.data(), b.n, b.c.data(), r.c.data());
  return r;
}

template <int N>
Exp<N> negate(Exp<N> a) {
  for (int i = 0; i < a.n; ++i) a.c[i] = -a.c[i];
  return a;
}

template <int N, int A, int B>
Exp<N> mul(const Exp<A>& a, const Exp<B>& b) {
  static_assert(N >= 2 * A * B);
  Exp<N> acc, tmp;
  acc.n = 1;
  acc.c[0] = 0;
  std::array<double, 2 * A> part;
  for (int i = 0; i < b.n; ++i) {
    int pn = scaleExpansion(a.n, a.c.data(), b.c[i], part.data());
    tmp.n = expansionSum(acc.n, acc.c.data(), pn, part.data(), tmp.c.data());
    std::memcpy(acc.c.data(), tmp.c.data(), sizeof(double) * tmp.n);
    acc.n = tmp.n;
  }
  return acc;
}

Exp<2> diff(double a, double b) {
  Exp<2> r;
  double x, y;
  twoDiff(a, b, x, y);
  r.n = 0;
  if (y != 0) r.c[r.n++] = y;
  if (x != 0 || r.n == 0) r.c[r.n++] = x;
  return r;
}

int sgn(double x) { return x > 0 ? 1 : x < 0 ? -1 : 0; }

// Expansions stay exact when every nonzero input lies in [2^-180, 2^180]: the lowest
// set bit of any input is then at least 2^-233, so a product of four differences has
// no bit below 2^-932 (above the smallest normal double), and nothing nears overflow.
bool inRange(std::initializer_list<double> xs) {
  for (double x : xs) {
    double a = std::fabs(x);
    if (a != 0 && (a < 0x1p-180 || a > 0x1p180)) return false;
  }
  return true;
}

// ---- Big integers, for inputs outside that range: every coordinate is an integer
// times a common power of two, and the determinant is evaluated on the integers.

__extension__ typedef unsigned __int128 u128;

struct Big {
  bool neg = false;
  std::vector<uint64_t> m;  // magnitude, least significant limb first, no leading zeros

  void trim() {
    while (!m.empty() && m.back() == 0) m.pop_back();
    if (m.empty()) neg = false;
  }
  int sign() const { return m.empty() ? 0 : neg ? -1 : 1; }
};

int cmpMag(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = a.size(); i-- > 0;) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

std::vector<uint64_t> addMag(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  const auto& l = a.size() >= b.size() ? a : b;
  const auto& s = a.size() >= b.size() ? b : a;
  std::vector<uint64_t> r(l.size() + 1);
  uint64_t carry = 0;
  for (size_t i = 0; i < l.size(); ++i) {
    u128 t = static_cast<u128>(l[i]) + (i < s.size() ? s[i] : 0) + carry;
    r[i] = static_cast<uint64_t>(t);
    carry = static_cast<uint64_t>(t >> 64);
  }
  r[l.size()] = carry;
  return r;
}

// a - b with |a| >= |b|.
std::vector<uint64_t> subMag(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  std::vector<uint64_t> r(a.size());
  uint64_t borrow = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    uint64_t bi = i < b.size() ? b[i] : 0;
    uint64_t d = a[i] - bi - borrow;
    borrow = (a[i] < bi || (a[i] == bi && borrow)) ? 1 : 0;
    r[i] = d;
  }
  return r;
}

Big add(const Big& a, const Big& b) {
  Big r;
  if (a.neg == b.neg) {
    r.m = addMag(a.m, b.m);
    r.neg = a.neg;
  } else if (cmpMag(a.m, b.m) >= 0) {
    r.m = subMag(a.m, b.m);
    r.neg = a.neg;
  } else {
    r.m = subMag(b.m, a.m);
    r.neg = b.neg;
  }
  r.trim();
  return r;
}

Big sub(const Big& a, Big b) {
  b.neg = !b.neg;
  b.trim();
  return add(a, b);
}

Big mul(const Big& a, const Big& b) {
  Big r;
  if (a.m.empty() || b.m.empty()) return r;
  r.m.assign(a.m.size() + b.m.size(), 0);
  for (size_t i = 0; i < a.m.size(); ++i) {
    uint64_t carry = 0;
    for (size_t j = 0; j < b.m.size(); ++j) {
      u128 t = static_cast<u128>(a.m[i]) * b.m[j] + r.m[i + j] + carry;
      r.m[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    r.m[i + b.m.size()] = carry;
  }
  r.neg = a.neg != b.neg;
  r.trim();
  return r;
}

// The integer significand and exponent of x (x = m * 2^e, m odd or zero).
void decompose(double x, int64_t& m, int& e) {
  if (x == 0) {
    m = 0;
    e = 0;
    return;
  }
  int ex;
  double f = std::frexp(x, &ex);
  m = static_cast<int64_t>(std::ldexp(f, 53));
  e = ex - 53;
  while ((m & 1) == 0) {
    m /= 2;
    ++e;
  }
}

// The doubles as integers on their common lowest exponent.
template <size_t N>
std::array<Big, N> toBig(const std::array<double, N>& xs) {
  std::array<int64_t, N> ms;
  std::array<int, N> es;
  int emin = 1 << 20;
  for (size_t i = 0; i < N; ++i) {
    decompose(xs[i], ms[i], es[i]);
    if (ms[i] != 0 && es[i] < emin) emin = es[i];
  }
  std::array<Big, N> r;
  for (size_t i = 0; i < N; ++i) {
    if (ms[i] == 0) continue;
    uint64_t mag = static_cast<uint64_t>(ms[i] < 0 ? -ms[i] : ms[i]);
    int shift = es[i] - emin;
    size_t limbs = static_cast<size_t>(shift / 64), bits = static_cast<size_t>(shift % 64);
    r[i].m.assign(limbs + 2, 0);
    r[i].m[limbs] = mag << bits;
    r[i].m[limbs + 1] = bits == 0 ? 0 : mag >> (64 - bits);
    r[i].neg = ms[i] < 0;
    r[i].trim();
  }
  return r;
}

bool allFinite(std::initializer_list<double> xs) {
  for (double x : xs) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

int orientBig(Pt2 a, Pt2 b, Pt2 c) {
  // Callers refuse non-finite coordinates first; should one slip through, it gets no
  // sign rather than an integer conversion of infinity.
  if (!allFinite({a.x, a.y, b.x, b.y, c.x, c.y})) return 0;
  auto v = toBig(std::array<double, 6>{a.x, a.y, b.x, b.y, c.x, c.y});
  Big acx = sub(v[0], v[4]), bcy = sub(v[3], v[5]), acy = sub(v[1], v[5]), bcx = sub(v[2], v[4]);
  return sub(mul(acx, bcy), mul(acy, bcx)).sign();
}

int incircleBig(Pt2 a, Pt2 b, Pt2 c, Pt2 d) {
  if (!allFinite({a.x, a.y, b.x, b.y, c.x, c.y, d.x, d.y})) return 0;
  auto v = toBig(std::array<double, 8>{a.x, a.y, b.x, b.y, c.x, c.y, d.x, d.y});
  Big adx = sub(v[0], v[6]), ady = sub(v[1], v[7]);
  Big bdx = sub(v[2], v[6]), bdy = sub(v[3], v[7]);
  Big cdx = sub(v[4], v[6]), cdy = sub(v[5], v[7]);
  Big alift = add(mul(adx, adx), mul(ady, ady));
  Big blift = add(mul(bdx, bdx), mul(bdy, bdy));
  Big clift = add(mul(cdx, cdx), mul(cdy, cdy));
  Big bc = sub(mul(bdx, cdy), mul(cdx, bdy));
  Big ca = sub(mul(cdx, ady), mul(adx, cdy));
  Big ab = sub(mul(adx, bdy), mul(bdx, ady));
  return add(add(mul(alift, bc), mul(blift, ca)), mul(clift, ab)).sign();
}

}  // namespace

int orientExact(Pt2 a, Pt2 b, Pt2 c) {
  if (!inRange({a.x, a.y, b.x, b.y, c.x, c.y})) return orientBig(a, b, c);
  auto acx = diff(a.x, c.x), bcy = diff(b.y, c.y), acy = diff(a.y, c.y), bcx = diff(b.x, c.x);
  auto l = mul<8>(acx, bcy);
  auto r = mul<8>(acy, bcx);
  auto det = add<16>(l, negate(r));
  return sgn(det.sign());
}

int incircleExact(Pt2 a, Pt2 b, Pt2 c, Pt2 d) {
  if (!inRange({a.x, a.y, b.x, b.y, c.x, c.y, d.x, d.y})) return incircleBig(a, b, c, d);
  auto adx = diff(a.x, d.x), ady = diff(a.y, d.y);
  auto bdx = diff(b.x, d.x), bdy = diff(b.y, d.y);
  auto cdx = diff(c.x, d.x), cdy = diff(c.y, d.y);
  auto alift = add<16>(mul<8>(adx, adx), mul<8>(ady, ady));
  auto blift = add<16>(mul<8>(bdx, bdx), mul<8>(bdy, bdy));
  auto clift = add<16>(mul<8>(cdx, cdx), mul<8>(cdy, cdy));
  auto bc = add<16>(mul<8>(bdx, cdy), negate(mul<8>(cdx, bdy)));
  auto ca = add<16>(mul<8>(cdx, ady), negate(mul<8>(adx, cdy)));
  auto ab = add<16>(mul<8>(adx, bdy), negate(mul<8>(bdx, ady)));
  auto det = add<1536>(add<1024>(mul<512>(alift, bc), mul<512>(blift, ca)), mul<512>(clift, ab));
  return sgn(det.sign());
}

// The filters' error bounds hold while no product underflows: a nonzero difference
// below these sends the test to the exact path (overflow does too, through the
// comparisons failing on infinities and NaNs).
static inline bool tiny(double x, double below) { return x != 0 && std::fabs(x) < below; }

int orient(Pt2 a, Pt2 b, Pt2 c) {
  double acx = a.x - c.x, bcy = b.y - c.y, acy = a.y - c.y, bcx = b.x - c.x;
  if (tiny(acx, 0x1p-500) || tiny(bcy, 0x1p-500) || tiny(acy, 0x1p-500) || tiny(bcx, 0x1p-500)) {
    return orientExact(a, b, c);
  }
  double l = acx * bcy;
  double r = acy * bcx;
  double det = l - r;
  double err = (std::fabs(l) + std::fabs(r)) * 3.3306690738754716e-16;
  if (det > err) return 1;
  if (-det > err) return -1;
  return orientExact(a, b, c);
}

int incircle(Pt2 a, Pt2 b, Pt2 c, Pt2 d) {
  double adx = a.x - d.x, ady = a.y - d.y;
  double bdx = b.x - d.x, bdy = b.y - d.y;
  double cdx = c.x - d.x, cdy = c.y - d.y;
  constexpr double lim = 0x1p-250;
  if (tiny(adx, lim) || tiny(ady, lim) || tiny(bdx, lim) || tiny(bdy, lim) || tiny(cdx, lim) ||
      tiny(cdy, lim)) {
    return incircleExact(a, b, c, d);
  }
  double alift = adx * adx + ady * ady;
  double blift = bdx * bdx + bdy * bdy;
  double clift = cdx * cdx + cdy * cdy;
  double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
  double cdxady = cdx * ady, adxcdy = adx * cdy;
  double adxbdy = adx * bdy, bdxady = bdx * ady;
  double det = alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
  double permanent = (std::fabs(bdxcdy) + std::fabs(cdxbdy)) * alift +
                     (std::fabs(cdxady) + std::fabs(adxcdy)) * blift +
                     (std::fabs(adxbdy) + std::fabs(bdxady)) * clift;
  double err = 1.1102230246251577e-15 * permanent;
  if (det > err) return 1;
  if (-det > err) return -1;
  return incircleExact(a, b, c, d);
}

}  // namespace tarvo::stepmesh
