// The host engine's panels: loading, log terms, log-sum-exp.
#include "host_panels.h"
#include "host_diagonal.h"
#include "host_lanes.h"
#include "host_whiten.h"
#include "host_wide.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "host_exp.h"
#include "parallel.h"

namespace velmora_log::host {

namespace {

// Panels are the unit of work here, with calls in the order Reserve, Load_Panel, Log_Terms,
// Log_Sum_Exp. Load_Panel copies a run of points into coordinate rows kRow apart, padded with
// zeros. Log_Terms gives each cluster a row of log weight minus half the squared whitened
// distance. Log_Sum_Exp turns those rows into log densities and, if asked, posteriors. Each kernel
// goes to its four-lane or wide copy through Wide_Lanes, which is decided once.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A positive whole number from the environment, or 0.
Index From_Environment(const char *name) {
  const char *text = std::getenv(name);
  if (text == nullptr || *text == '\0') return 0;
  char *end = nullptr;
  // Text with anything after the digits, such as "8x", gives 0, as does any value of 0 or below; a
  // value over 1024, such as 2000, is capped at 1024.
  const long long v = std::strtoll(text, &end, 10);
  return *end == '\0' && v > 0 ? std::min<long long>(v, 1024) : 0;
}

}  // namespace

Index Threads() {
  // The first of the two variables that holds a positive whole number sets the count; if neither
  // does, the host's cores do.
  for (const char *name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"})
    if (const Index v = From_Environment(name)) return v;
  return Host_Cores();
}

void Panel_Work::Reserve(Index dim, Index K) {
  x.resize(static_cast<size_t>(dim * kRow));
  d.resize(static_cast<size_t>(dim * kWhitenedAtOnce));
  // The terms keep at least one row even when K is 0.
  terms.resize(static_cast<size_t>(std::max<Index>(K, 1) * kPanel));
  for (std::vector<double> *v : {&top, &sum, &log_p}) v->resize(static_cast<size_t>(kPanel));
}

void Load_Panel(const double *X, Index point_stride, Index coord_stride, Index dim, Index first,
                Index count, Panel_Work &w, bool narrow) {
  // A narrow load rounds count up to a whole number of kBlock points; otherwise the whole panel is
  // used. Lanes from count up to width are zeroed.
  const Index width = narrow ? (count + kBlock - 1) / kBlock * kBlock : kPanel;
  w.width = width;
  double *x = w.x.data();
  // Each coordinate's points lie side by side in X, so every row is one straight copy.
  if (point_stride == 1) {
    for (Index i = 0; i < dim; ++i) {
      const double *from = X + first + i * coord_stride;
      std::copy(from, from + count, x + i * kRow);
      std::fill(x + i * kRow + count, x + i * kRow + width, 0.0);
    }
    return;
  }
  // Points as columns: a transpose, four points by four coordinates in
  // registers where their coordinates lie side by side, and the rest a few
  // points at a time so that their columns stay in cache while every row is
  // written.
  Index done = 0;
  // Shuffle trace: even gives a0 b0 a2 b2 and odd gives a1 b1 a3 b3. The low halves of ab0 and cd0
  // then give a0 b0 c0 d0 for row i, and the high halves give a2 b2 c2 d2 for row i + 2.
  if (coord_stride == 1) {
    typedef long long Lane_Picks __attribute__((vector_size(4 * sizeof(long long))));
    const Lane_Picks even = {0, 4, 2, 6}, odd = {1, 5, 3, 7}, low = {0, 1, 4, 5},
                     high = {2, 3, 6, 7};
    for (; done + 4 <= count; done += 4) {
      const double *from = X + (first + done) * point_stride;
      Index i = 0;
      for (; i + 4 <= dim; i += 4) {
        const Quad a = Load_Quad(from + i), b = Load_Quad(from + point_stride + i),
                   c = Load_Quad(from + 2 * point_stride + i),
                   d = Load_Quad(from + 3 * point_stride + i);
        const Quad ab0 = __builtin_shuffle(a, b, even), ab1 = __builtin_shuffle(a, b, odd),
                   cd0 = __builtin_shuffle(c, d, even), cd1 = __builtin_shuffle(c, d, odd);
        Store_Quad(x + i * kRow + done, __builtin_shuffle(ab0, cd0, low));
        Store_Quad(x + (i + 1) * kRow + done, __builtin_shuffle(ab1, cd1, low));
        Store_Quad(x + (i + 2) * kRow + done, __builtin_shuffle(ab0, cd0, high));
        Store_Quad(x + (i + 3) * kRow + done, __builtin_shuffle(ab1, cd1, high));
      }
      // These are the coordinates left over when dim is not a multiple of four.
      for (; i < dim; ++i)
        for (Index p = done; p < done + 4; ++p) x[i * kRow + p] = X[(first + p) * point_stride + i];
    }
  }
  constexpr Index kColumns = 8;
  // This loop takes the points the transpose left over, or every point when coordinates are not
  // contiguous (done is still 0 then).
  for (Index p0 = done; p0 < count; p0 += kColumns) {
    const Index p1 = std::min(count, p0 + kColumns);
    for (Index i = 0; i < dim; ++i)
      for (Index p = p0; p < p1; ++p)
        x[i * kRow + p] = X[(first + p) * point_stride + i * coord_stride];
  }
  if (count < width)
    for (Index i = 0; i < dim; ++i) std::fill(x + i * kRow + count, x + i * kRow + width, 0.0);
}

namespace {

// t[p] = log_w - q[p] / 2 over the panel, a NaN q (an overflow) as
// infinite; four at a time with a select, which the compiler left as a
// scalar loop with a branch.
void Terms_Of(const double *q, double log_w, Index width, double *t) {
  const Quad inf = {kInf, kInf, kInf, kInf};
  for (Index p = 0; p < width; p += 4) {
    const Quad v = Load_Quad(q + p);
    // v != v holds only for NaN, so an overflowed distance gives a term of -inf.
    Store_Quad(t + p, log_w - 0.5 * (v != v ? inf : v));
  }
}

}  // namespace

void Full_Distances_Four(const double *W, const double *mu, Index dim, const double *x,
                         Index width, double *d, double *q) {
  Whiten_Panel<Four_Lanes>(W, mu, dim, x, width, d, q);
}

void Diagonal_Distances_Four(const double *mu, const double *s, Index dim, Index K,
                             const double *x, Index width, double *q) {
  Diagonal_Panel<Four_Lanes>(mu, s, dim, K, x, width, q);
}

void Exp_Terms_Four(Index K, bool posteriors, Index width, double *terms, const double *top,
                    double *sum) {
  Exp_Terms<Four_Lanes>(K, posteriors, width, terms, top, sum);
}

bool Wide_Lanes() {
  // Asked here, in a file built without AVX-512, and once.
  static const bool wide = Wide_Built() && __builtin_cpu_supports("avx512f");
  return wide;
}

void Log_Terms(const Panel_Mixture &m, Panel_Work &w) {
  const Index dim = m.dim, width = w.width;
  const double *x = w.x.data();
  double *d = w.d.data();
  if (!m.full) {
    // The distances go straight into the terms' rows.
    double *q = w.terms.data();
    (Wide_Lanes() ? Diagonal_Distances_Wide : Diagonal_Distances_Four)(m.mu, m.whitening, dim, m.K,
                                                                       x, width, q);
    for (Index k = 0; k < m.K; ++k) {
      double *t = q + k * kPanel;
      const double log_w = m.log_w[k];
      Terms_Of(t, log_w, width, t);
    }
    return;
  }
  // Full mode borrows w.sum as distance scratch. This works only because Log_Sum_Exp refills sum
  // before reading it.
  double *q = w.sum.data();
  const auto distances = Wide_Lanes() ? Full_Distances_Wide : Full_Distances_Four;
  for (Index k = 0; k < m.K; ++k) {
    distances(m.whitening + k * dim * dim, m.mu + k * dim, dim, x, width, d, q);
    double *t = w.terms.data() + k * kPanel;
    const double log_w = m.log_w[k];
    Terms_Of(q, log_w, width, t);
  }
}

void Log_Sum_Exp(Index K, bool posteriors, Panel_Work &w) {
  const Index width = w.width;
  double *top = w.top.data(), *sum = w.sum.data(), *log_p = w.log_p.data();
  std::fill(top, top + width, -kInf);
  std::fill(sum, sum + width, 0.0);
  for (Index k = 0; k < K; ++k) {
    const double *t = w.terms.data() + k * kPanel;
    // Each point's largest term over the clusters.
    for (Index p = 0; p < width; ++p) top[p] = t[p] > top[p] ? t[p] : top[p];
  }
  // Every term -inf leaves a NaN sum: NaN posteriors.
  (Wide_Lanes() ? Exp_Terms_Wide : Exp_Terms_Four)(K, posteriors, width, w.terms.data(), top, sum);
  // A top of -inf is set explicitly, because the NaN sum would otherwise turn log_p into NaN.
  for (Index p = 0; p < width; ++p) log_p[p] = top[p] == -kInf ? -kInf : top[p] + std::log(sum[p]);
  if (!posteriors) return;
  for (Index k = 0; k < K; ++k) {
    double *t = w.terms.data() + k * kPanel;
    // Each point's terms are divided by its sum to give the posteriors.
    for (Index p = 0; p < width; ++p) t[p] /= sum[p];
  }
}

double Lane_Dot(const double *a, const double *b) {
  Lanes acc = {};
  // This runs over the whole kPanel, not width, and Fold sums the lanes in a fixed order.
  for (Index p = 0; p < kPanel; p += kLanes) acc += Load_Lanes(a + p) * Load_Lanes(b + p);
  return Fold(acc);
}

}  // namespace velmora_log::host
