#include "host_wide.h"

#ifdef __AVX512F__
#include <immintrin.h>
#endif

#include <cstring>

#include "host_diagonal.h"
#include "host_exp.h"
#include "host_moments.h"
#include "host_whiten.h"

namespace velmora_log::host {

#ifdef __AVX512F__

// Nothing here is shared with the other files: everything the linker
// could take from this file for theirs (an inline function, a template)
// would carry AVX-512 to processors without it. Hence an unnamed
// namespace, and none of host_panels.h's inline functions used.
namespace {

typedef double Octo __attribute__((vector_size(8 * sizeof(double))));

struct Eight_Lanes {
  using V = Octo;
  typedef long long Bits __attribute__((vector_size(8 * sizeof(long long))));
  static constexpr int kCount = 8;
  static V Load(const double *from) {
    V v;
    std::memcpy(&v, from, sizeof v);
    return v;
  }
  static void Store(double *to, V v) { std::memcpy(to, &v, sizeof v); }
  static V Splat(double w) { return (V)_mm512_set1_pd(w); }
  static V Fma(V a, V b, V c) { return (V)_mm512_fmadd_pd((__m512d)a, (__m512d)b, (__m512d)c); }
  static V Sqrt(V v) { return (V)_mm512_sqrt_pd((__m512d)v); }
};

// Four points of a row in the low half, the next row's in the high.
inline __m512d Two_Rows(const double *x) {
  return _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_loadu_pd(x)),
                            _mm256_loadu_pd(x + kPanel), 1);
}

// Rows a0 .. a0 + 3 against rows b0 + J0 .. b0 + B - 1 over the panel's
// points. A vector holds two rows' four lanes of points (rows a0 + 2h and
// a0 + 2h + 1 in s[h]), each lane summing what the four-lane loop's does,
// in its order; a column's four points are loaded once, into both halves.
template <int B, int J0>
inline void Row_Quad_Sums(const double *x, const double *y, __m512d (&s)[2][B]) {
  for (Index p = 0; p < kPanel; p += 4) {
    const __m512d x01 = Two_Rows(x + p), x23 = Two_Rows(x + 2 * kPanel + p);
    for (int j = J0; j < B; ++j) {
      const __m512d v = _mm512_broadcast_f64x4(_mm256_loadu_pd(y + j * kPanel + p));
      s[0][j] = _mm512_fmadd_pd(x01, v, s[0][j]);
      s[1][j] = _mm512_fmadd_pd(x23, v, s[1][j]);
    }
  }
}

// Columns b0 .. b0 + B - 1 of the upper triangle (B 4 or 8): rows 0 ..
// b0 + B - 1 four at a time; in the block's corner the columns wholly
// below the diagonal are not formed.
template <int B>
void Gram_Columns_Wide(const double *A, Index b0, double *product, Index ld) {
  const double *y = A + b0 * kPanel;
  for (Index a0 = 0; a0 < b0 + B; a0 += 4) {
    __m512d s[2][B];
    for (auto &h : s)
      for (auto &v : h) v = _mm512_setzero_pd();
    if (B == 8 && a0 - b0 == 4)
      Row_Quad_Sums<B, B == 8 ? 4 : 0>(A + a0 * kPanel, y, s);
    else
      Row_Quad_Sums<B, 0>(A + a0 * kPanel, y, s);
    for (int h = 0; h < 2; ++h)
      for (int j = 0; j < B; ++j) {
        alignas(64) double v[8];
        _mm512_store_pd(v, s[h][j]);
        for (int r = 0; r < 2; ++r) {
          const Index a = a0 + 2 * h + r;
          if (a > b0 + j) continue;  // below the diagonal
          product[a + (b0 + j) * ld] = (v[4 * r] + v[4 * r + 1]) + (v[4 * r + 2] + v[4 * r + 3]);
        }
      }
  }
}

}  // namespace

bool Wide_Built() { return true; }

// Eight columns at a time, a four first where the rows leave one.
void Upper_Gram_Wide(const double *A, Index rows, double *product, Index ld) {
  Index b0 = 0;
  if (rows % 8 != 0) {
    Gram_Columns_Wide<4>(A, 0, product, ld);
    b0 = 4;
  }
  for (; b0 < rows; b0 += 8) Gram_Columns_Wide<8>(A, b0, product, ld);
}

void Full_Distances_Wide(const double *W, const double *mu, Index dim, const double *x,
                         Index width, double *d, double *q) {
  Whiten_Panel<Eight_Lanes>(W, mu, dim, x, width, d, q);
}

void Diagonal_Distances_Wide(const double *mu, const double *s, Index dim, Index K,
                             const double *x, Index width, double *q) {
  Diagonal_Panel<Eight_Lanes>(mu, s, dim, K, x, width, q);
}

void Exp_Terms_Wide(Index K, bool posteriors, Index width, double *terms, const double *top,
                    double *sum) {
  Exp_Terms<Eight_Lanes>(K, posteriors, width, terms, top, sum);
}

void Diagonal_Moments_Wide(int B, const double *x, Index dim, const double *const *wr,
                           const double *const *about, double *const *record) {
  if (B == 2) Diagonal_Sums<Eight_Lanes, 2>(x, dim, wr, about, record);
  else Diagonal_Sums<Eight_Lanes, 1>(x, dim, wr, about, record);
}

void Scale_Panel_Wide(const double *x, Index dim, const double *wr, const double *about,
                      double *root, double *a, double *record) {
  Scale_Rows<Eight_Lanes>(x, dim, wr, about, root, a, record);
}

#else

bool Wide_Built() { return false; }

void Upper_Gram_Wide(const double *A, Index rows, double *product, Index ld) {
  Upper_Gram_Four(A, rows, product, ld);
}

void Full_Distances_Wide(const double *W, const double *mu, Index dim, const double *x,
                         Index width, double *d, double *q) {
  Full_Distances_Four(W, mu, dim, x, width, d, q);
}

void Diagonal_Distances_Wide(const double *mu, const double *s, Index dim, Index K,
                             const double *x, Index width, double *q) {
  Diagonal_Distances_Four(mu, s, dim, K, x, width, q);
}

void Exp_Terms_Wide(Index K, bool posteriors, Index width, double *terms, const double *top,
                    double *sum) {
  Exp_Terms_Four(K, posteriors, width, terms, top, sum);
}

void Diagonal_Moments_Wide(int B, const double *x, Index dim, const double *const *wr,
                           const double *const *about, double *const *record) {
  Diagonal_Moments_Four(B, x, dim, wr, about, record);
}

void Scale_Panel_Wide(const double *x, Index dim, const double *wr, const double *about,
                      double *root, double *a, double *record) {
  Scale_Panel_Four(x, dim, wr, about, root, a, record);
}

#endif

}  // namespace velmora_log::host
