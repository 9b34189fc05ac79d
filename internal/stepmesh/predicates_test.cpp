// The predicates against exact rational arithmetic (GMP) on random and on nearly
// degenerate inputs, where the floating-point stage cannot decide.
#include "internal/stepmesh/predicates.h"

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include <gmpxx.h>
#include <gtest/gtest.h>

namespace tarvo::stepmesh {
namespace {

// The coordinates as integers over one common power of two (exactly, through GMP's
// rationals), so that the determinants are evaluated on integers.
template <size_t N>
std::array<mpz_class, N> scaled(const std::array<double, N>& xs) {
  std::array<mpq_class, N> q;
  long emin = 0;
  bool any = false;
  for (size_t i = 0; i < N; ++i) {
    mpq_set_d(q[i].get_mpq_t(), xs[i]);
    if (xs[i] != 0) {
      long e = -static_cast<long>(mpz_sizeinbase(q[i].get_den_mpz_t(), 2) - 1);
      if (!any || e < emin) emin = e;
      any = true;
    }
  }
  std::array<mpz_class, N> r;
  for (size_t i = 0; i < N; ++i) {
    mpq_class v = q[i];
    if (emin < 0) mpq_mul_2exp(v.get_mpq_t(), v.get_mpq_t(), static_cast<unsigned long>(-emin));
    r[i] = v.get_num();
  }
  return r;
}

int orientGmp(Pt2 a, Pt2 b, Pt2 c) {
  auto v = scaled(std::array<double, 6>{a.x, a.y, b.x, b.y, c.x, c.y});
  mpz_class acx = v[0] - v[4], bcy = v[3] - v[5], acy = v[1] - v[5], bcx = v[2] - v[4];
  return sgn(mpz_class(acx * bcy - acy * bcx));
}

int incircleGmp(Pt2 a, Pt2 b, Pt2 c, Pt2 d) {
  auto v = scaled(std::array<double, 8>{a.x, a.y, b.x, b.y, c.x, c.y, d.x, d.y});
  mpz_class adx = v[0] - v[6], ady = v[1] - v[7];
  mpz_class bdx = v[2] - v[6], bdy = v[3] - v[7];
  mpz_class cdx = v[4] - v[6], cdy = v[5] - v[7];
  mpz_class alift = adx * adx + ady * ady, blift = bdx * bdx + bdy * bdy, clift = cdx * cdx + cdy * cdy;
  return sgn(mpz_class(alift * (bdx * cdy - cdx * bdy) + blift * (cdx * ady - adx * cdy) +
                       clift * (adx * bdy - bdx * ady)));
}

// Moves x by k units in the last place.
double ulps(double x, int k) {
  for (; k > 0; --k) x = std::nextafter(x, std::numeric_limits<double>::infinity());
  for (; k < 0; ++k) x = std::nextafter(x, -std::numeric_limits<double>::infinity());
  return x;
}

// Counts how often each predicate disagrees with GMP over n generated cases.
template <class Gen>
void checkAgainstGmp(const char* what, int n, Gen gen) {
  std::mt19937_64 rng(12345);
  int orientWrong = 0, incircleWrong = 0;
  for (int i = 0; i < n; ++i) {
    Pt2 p[4];
    gen(rng, p);
    int o = orient(p[0], p[1], p[2]);
    int og = orientGmp(p[0], p[1], p[2]);
    if (o != og || orientExact(p[0], p[1], p[2]) != og) ++orientWrong;
    int ic = incircle(p[0], p[1], p[2], p[3]);
    int ig = incircleGmp(p[0], p[1], p[2], p[3]);
    if (ic != ig || incircleExact(p[0], p[1], p[2], p[3]) != ig) ++incircleWrong;
  }
  EXPECT_EQ(orientWrong, 0) << what;
  EXPECT_EQ(incircleWrong, 0) << what;
}

TEST(Predicates, AgreeWithRationalArithmetic) {
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> small(-3, 3);

  checkAgainstGmp("random", 150000, [&](std::mt19937_64& r, Pt2* p) {
    for (int i = 0; i < 4; ++i) p[i] = {unit(r) * 1000, unit(r) * 1000};
  });

  // Points on a line through two random points, each coordinate moved a few ulps.
  checkAgainstGmp("near line", 250000, [&](std::mt19937_64& r, Pt2* p) {
    Pt2 a{unit(r) * 100, unit(r) * 100}, b{unit(r) * 100, unit(r) * 100};
    for (int i = 0; i < 4; ++i) {
      double t = unit(r) * 3;
      p[i] = {ulps(a.x + t * (b.x - a.x), small(r)), ulps(a.y + t * (b.y - a.y), small(r))};
    }
  });

  // Points on a circle (rounded, then moved by at most one ulp), and exact ones on a
  // circle through grid points.
  checkAgainstGmp("near circle", 250000, [&](std::mt19937_64& r, Pt2* p) {
    Pt2 c{unit(r) * 50, unit(r) * 50};
    double rad = 1 + std::fabs(unit(r)) * 40;
    for (int i = 0; i < 4; ++i) {
      double t = unit(r) * 3.141592653589793;
      int k = small(r) % 2;
      p[i] = {ulps(c.x + rad * std::cos(t), k), ulps(c.y + rad * std::sin(t), -k)};
    }
  });
  checkAgainstGmp("on grid circle", 100000, [&](std::mt19937_64& r, Pt2* p) {
    // (3,4), (5,0), (0,5)... all at distance 5 from the centre, scaled by 0.1.
    static const Pt2 ring[] = {{5, 0}, {4, 3}, {3, 4}, {0, 5}, {-3, 4}, {-4, 3}, {-5, 0}, {-4, -3},
                               {-3, -4}, {0, -5}, {3, -4}, {4, -3}};
    double cx = std::round(unit(r) * 100) * 0.1, cy = std::round(unit(r) * 100) * 0.1;
    for (int i = 0; i < 4; ++i) {
      Pt2 q = ring[static_cast<size_t>(r() % 12)];
      p[i] = {cx + q.x * 0.1, cy + q.y * 0.1};
    }
  });

  // Extreme magnitudes, where products under- or overflow in floating point.
  checkAgainstGmp("extreme", 40000, [&](std::mt19937_64& r, Pt2* p) {
    std::uniform_int_distribution<int> ex(-1070, 1020);
    for (int i = 0; i < 4; ++i) {
      double base = std::ldexp(unit(r), ex(r));
      p[i] = {i % 2 ? base : ulps(base, small(r)), std::ldexp(unit(r), ex(r))};
    }
    if (r() % 2) p[3] = {ulps(p[0].x, 1), p[0].y};
  });
  checkAgainstGmp("tiny near line", 60000, [&](std::mt19937_64& r, Pt2* p) {
    std::uniform_int_distribution<int> ex(-1070, -900);
    double s = std::ldexp(1.0, ex(r));
    Pt2 a{unit(r) * s, unit(r) * s}, b{unit(r) * s, unit(r) * s};
    for (int i = 0; i < 4; ++i) {
      double t = unit(r) * 2;
      p[i] = {a.x + t * (b.x - a.x), ulps(a.y + t * (b.y - a.y), small(r) % 2)};
    }
  });
}

TEST(Predicates, Degenerate) {
  // Collinear where the floating-point determinant has the wrong sign or is not zero.
  Pt2 a{0.1, 0.1}, b{0.3, 0.3}, c{0.7, 0.7};
  EXPECT_EQ(orient(a, b, c), orientGmp(a, b, c));
  EXPECT_EQ(orient({0, 0}, {1, 1}, {2, 2}), 0);
  EXPECT_EQ(orient({0, 0}, {1, 0}, {0, 1}), 1);
  EXPECT_EQ(orient({0, 0}, {0, 1}, {1, 0}), -1);
  // Four points on one circle.
  EXPECT_EQ(incircle({1, 0}, {0, 1}, {-1, 0}, {0, -1}), 0);
  EXPECT_EQ(incircle({1, 0}, {0, 1}, {-1, 0}, {0, 0}), 1);
  EXPECT_EQ(incircle({1, 0}, {0, 1}, {-1, 0}, {2, 0}), -1);
  double big = std::numeric_limits<double>::max();
  EXPECT_EQ(orient({-big, -big}, {big, big}, {0, 0}), 0);
  EXPECT_EQ(orient({-big, -big}, {big, big}, {0, std::numeric_limits<double>::denorm_min()}), 1);
  EXPECT_EQ(incircle({big, 0}, {0, big}, {-big, 0}, {0, -big}), 0);
  // Not numbers: no crash and no trap of the sanitizers, whatever sign comes out.
  double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  (void)orient({inf, 0}, {0, 1}, {1, 0});  // only that it does not crash
  (void)orient({nan, 0}, {0, 1}, {1, 0});  // only that it does not crash
  (void)incircle({inf, 0}, {0, inf}, {-1, 0}, {0, -1});  // only that it does not crash
  (void)incircle({nan, 0}, {0, 1}, {-1, 0}, {0, -1});  // only that it does not crash
}

}  // namespace
}  // namespace tarvo::stepmesh
