// The fit's first and second moments over a panel, written once for
// vectors of any width: host_moments.cpp takes them four lanes wide,
// host_wide.cpp eight (built for AVX-512). Internal linkage, as
// host_whiten.h's, so that the linker never takes one file's copy for the
// other's.
//
// Every sum over the panel's points runs in kLanes lanes (lane j sums
// points j, j + kLanes, ... in order), folded in a fixed order: a vector
// of four holds half of them, one of eight all, and the bits are the same.
#pragma once

#include "host_panels.h"

namespace velmora_log::host {
namespace {

// Lanes: as in host_whiten.h, and Sqrt (correctly rounded, lane by lane).
// A sum's kLanes lanes take kVectors of its vectors.
template <typename Lanes>
constexpr int kVectors = static_cast<int>(kLanes) / Lanes::kCount;

// The kLanes lanes of a sum, held in kVectors vectors, folded as Fold
// folds them (its own copy: nothing here is shared with another file).
template <typename Lanes>
inline double Fold_Vectors(const typename Lanes::V (&acc)[kVectors<Lanes>]) {
  double l[kLanes];
  for (int q = 0; q < kVectors<Lanes>; ++q) Lanes::Store(l + q * Lanes::kCount, acc[q]);
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

// The sum of a panel's values v[0 .. kPanel).
template <typename Lanes>
inline double Sum_Lanes(const double *v) {
  using V = typename Lanes::V;
  constexpr int L = Lanes::kCount, Q = kVectors<Lanes>;
  V acc[Q] = {};
  for (Index p = 0; p < kPanel; p += kLanes)
    for (int q = 0; q < Q; ++q) acc[q] = acc[q] + Lanes::Load(v + p + L * q);
  return Fold_Vectors<Lanes>(acc);
}

// Diagonal mode, B clusters (see Diagonal_Moments in host_panels.h); the
// clusters share each load of the panel's coordinates.
template <typename Lanes, int B>
inline void Diagonal_Sums(const double *x, Index dim, const double *const *wr,
                          const double *const *about, double *const *record) {
  using V = typename Lanes::V;
  constexpr int L = Lanes::kCount, Q = kVectors<Lanes>;
  for (int b = 0; b < B; ++b) record[b][0] = Sum_Lanes<Lanes>(wr[b]);
  for (Index i = 0; i < dim; ++i) {
    V s[B][Q] = {}, m[B][Q] = {};
    for (Index p = 0; p < kPanel; p += kLanes)
      for (int q = 0; q < Q; ++q) {
        const V xv = Lanes::Load(x + i * kRow + p + L * q);
        for (int b = 0; b < B; ++b) {
          const V v = xv - Lanes::Splat(about[b][i]), wv = Lanes::Load(wr[b] + p + L * q) * v;
          s[b][q] = s[b][q] + wv;
          m[b][q] = Lanes::Fma(wv, v, m[b][q]);
        }
      }
    for (int b = 0; b < B; ++b) {
      record[b][1 + i] = Fold_Vectors<Lanes>(s[b]);
      record[b][1 + dim + i] = Fold_Vectors<Lanes>(m[b]);
    }
  }
}

// Full mode's first moments and scaled panel (see Scale_Panel in
// host_panels.h).
template <typename Lanes>
inline void Scale_Rows(const double *x, Index dim, const double *wr, const double *about,
                       double *root, double *a, double *record) {
  using V = typename Lanes::V;
  constexpr int L = Lanes::kCount, Q = kVectors<Lanes>;
  record[0] = Sum_Lanes<Lanes>(wr);
  for (Index p = 0; p < kPanel; p += L) Lanes::Store(root + p, Lanes::Sqrt(Lanes::Load(wr + p)));
  for (Index i = 0; i < dim; ++i) {
    const V c = Lanes::Splat(about[i]);
    V s[Q] = {};
    for (Index p = 0; p < kPanel; p += kLanes)
      for (int q = 0; q < Q; ++q) {
        const Index at = p + L * q;
        const V v = Lanes::Load(x + i * kRow + at) - c;
        s[q] = s[q] + Lanes::Load(wr + at) * v;
        Lanes::Store(a + i * kPanel + at, v * Lanes::Load(root + at));
      }
    record[1 + i] = Fold_Vectors<Lanes>(s);
  }
}

}  // namespace
}  // namespace velmora_log::host
