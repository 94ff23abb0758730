// The fit's moments over a panel four lanes of points at a time (eight in
// host_wide.cpp, with the same bits), and the choice between the two.
#include "host_lanes.h"
#include "host_moments.h"
#include "host_wide.h"

namespace velmora_log::host {

namespace {

// Rows a0, a0 + 1 against rows b0 + J0 .. b0 + B - 1 over the panel's
// points: sums s[j] and s[B + j] in four lanes of points.
template <int B, int J0>
inline void Pair_Sums(const double *x, const double *y, Quad (&s)[2 * B]) {
  for (Index p = 0; p < kPanel; p += 4) {
    const Quad x0 = Load_Quad(x + p), x1 = Load_Quad(x + kPanel + p);
    for (int j = J0; j < B; ++j) {
      Quad v = Load_Quad(y + j * kPanel + p);
      // Loaded once into a register, not once for each FMA.
#ifdef __AVX__
      asm("" : "+x"(v));
#endif
      s[j] = Fma(x0, v, s[j]);
      s[B + j] = Fma(x1, v, s[B + j]);
    }
  }
}

// Columns b0 .. b0 + B - 1 of the upper triangle: rows 0 .. b0 + B - 1 two
// at a time. In the block's corner (a0 >= b0) only the columns on and
// above the diagonal are formed.
template <int B>
inline void Gram_Columns(const double *A, Index b0, double *product, Index ld) {
  const double *y = A + b0 * kPanel;
  for (Index a0 = 0; a0 < b0 + B; a0 += 2) {
    Quad s[2 * B] = {};
    const double *x = A + a0 * kPanel;
    switch (a0 - b0) {
      case 2: Pair_Sums<B, 2>(x, y, s); break;
      case 4: Pair_Sums<B, B == 6 ? 4 : 0>(x, y, s); break;  // only B = 6 reaches here
      default: Pair_Sums<B, 0>(x, y, s); break;
    }
    for (int r = 0; r < 2; ++r)
      for (int j = 0; j < B; ++j) {
        if (a0 + r > b0 + j) continue;  // below the diagonal: not formed in a corner
        const Quad &v = s[B * r + j];
        product[a0 + r + (b0 + j) * ld] = (v[0] + v[1]) + (v[2] + v[3]);
      }
  }
}

}  // namespace

// Two rows against six (or four) at a time, their sums in registers in
// four lanes of points. Twelve sums in flight, not eight, keep both FMA
// pipes busy past their latency (5-15% faster at dim 32-64); the columns
// of four go first, where there are the fewest rows to pair. A block takes
// the whole panel at once: measured at dim 32-128, that beats slices that
// keep every row's slice in L1 by 7-10% an iteration (the rows come from
// L2 fast enough, and the sums stay in registers).
void Upper_Gram_Four(const double *A, Index rows, double *product, Index ld) {
  const Index sixes = rows / 6 / 2 * 2, fours = (rows - 6 * sixes) / 4;
  Index b0 = 0;
  for (Index f = 0; f < fours; ++f, b0 += 4) Gram_Columns<4>(A, b0, product, ld);
  for (; b0 < rows; b0 += 6) Gram_Columns<6>(A, b0, product, ld);
}

void Diagonal_Moments_Four(int B, const double *x, Index dim, const double *const *wr,
                           const double *const *about, double *const *record) {
  if (B == 2) Diagonal_Sums<Four_Lanes, 2>(x, dim, wr, about, record);
  else Diagonal_Sums<Four_Lanes, 1>(x, dim, wr, about, record);
}

void Scale_Panel_Four(const double *x, Index dim, const double *wr, const double *about,
                      double *root, double *a, double *record) {
  Scale_Rows<Four_Lanes>(x, dim, wr, about, root, a, record);
}

void Diagonal_Moments(int B, const double *x, Index dim, const double *const *wr,
                      const double *const *about, double *const *record) {
  (Wide_Lanes() ? Diagonal_Moments_Wide : Diagonal_Moments_Four)(B, x, dim, wr, about, record);
}

void Scale_Panel(const double *x, Index dim, const double *wr, const double *about, double *root,
                 double *a, double *record) {
  (Wide_Lanes() ? Scale_Panel_Wide : Scale_Panel_Four)(x, dim, wr, about, root, a, record);
}

void Upper_Gram(const double *A, Index rows, double *product, Index ld) {
  (Wide_Lanes() ? Upper_Gram_Wide : Upper_Gram_Four)(A, rows, product, ld);
}

}  // namespace velmora_log::host
