// Diagonal mode's squared whitened distances of a panel's points, written
// once for vectors of any width: host_panels.cpp takes them four lanes
// wide, host_wide.cpp eight (built for AVX-512). Internal linkage, as
// host_whiten.h's, so that the linker never takes one file's copy for the
// other's.
#pragma once

#include "host_panels.h"

namespace velmora_log::host {
namespace {

// Clusters k0 .. k0 + B - 1 (centres mu, inverse standard deviations s,
// dim each): a block of kBlock points at a time, their B sums held in
// registers while the coordinates stream past, each point's sum formed
// coordinate by coordinate in order (centred, scaled, squared), so that
// its bits are those of one cluster at a time, in lanes of any count.
template <typename Lanes, int B>
inline void Diagonal_Block(const double *mu, const double *s, Index dim, const double *x,
                           Index width, double *q) {
  using V = typename Lanes::V;
  constexpr int L = Lanes::kCount, Q = kBlock / L;
  static_assert(kBlock % L == 0, "whole vectors in a block");
  for (Index p = 0; p < width; p += kBlock) {
    V sum[B][Q] = {};
    for (Index i = 0; i < dim; ++i) {
      V a[Q];
      for (int v = 0; v < Q; ++v) a[v] = Lanes::Load(x + i * kRow + p + L * v);
      for (int c = 0; c < B; ++c) {
        const V centre = Lanes::Splat(mu[c * dim + i]), scale = Lanes::Splat(s[c * dim + i]);
        for (int v = 0; v < Q; ++v) {
          const V y = (a[v] - centre) * scale;
          sum[c][v] = Lanes::Fma(y, y, sum[c][v]);
        }
      }
    }
    for (int c = 0; c < B; ++c)
      for (int v = 0; v < Q; ++v) Lanes::Store(q + c * kPanel + p + L * v, sum[c][v]);
  }
}

// Every cluster's distances into q (K rows kPanel apart), four clusters
// at a time, then two, then one.
template <typename Lanes>
inline void Diagonal_Panel(const double *mu, const double *s, Index dim, Index K, const double *x,
                           Index width, double *q) {
  Index k = 0;
  for (; k + 4 <= K; k += 4)
    Diagonal_Block<Lanes, 4>(mu + k * dim, s + k * dim, dim, x, width, q + k * kPanel);
  for (; k + 2 <= K; k += 2)
    Diagonal_Block<Lanes, 2>(mu + k * dim, s + k * dim, dim, x, width, q + k * kPanel);
  for (; k < K; ++k)
    Diagonal_Block<Lanes, 1>(mu + k * dim, s + k * dim, dim, x, width, q + k * kPanel);
}

}  // namespace
}  // namespace velmora_log::host
