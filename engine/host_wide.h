// The host engine's hot loops eight lanes wide (both modes' distances,
// the log-sum-exp's exps, a fit's first and second moments), in a file of
// its own that is built for AVX-512 where the compiler can: taken at run
// time where the running processor has AVX-512, over the four-lane loops
// that the rest of the engine runs everywhere. Both widths do each value's
// arithmetic in the same order (a point's own in a lane, or a sum's lanes
// of points), so both give the same bits.
#pragma once

#include "host_panels.h"

namespace velmora_log::host {

// The squared whitened distances q[0 .. width) of the panel's points x
// (rows kRow apart, whole blocks of kBlock) from one cluster, W lower
// triangular and mu its centre, d scratch of dim x kWhitenedAtOnce: four
// lanes at a time, or eight (only where Wide_Lanes()).
void Full_Distances_Four(const double *W, const double *mu, Index dim, const double *x,
                         Index width, double *d, double *q);
void Full_Distances_Wide(const double *W, const double *mu, Index dim, const double *x,
                         Index width, double *d, double *q);

// Diagonal mode's squared whitened distances of the panel's points x
// (rows kRow apart, whole blocks of kBlock) from all K clusters (centres
// mu, inverse standard deviations s, dim x K) into q's rows, kPanel apart:
// four lanes at a time, or eight (only where Wide_Lanes()).
void Diagonal_Distances_Four(const double *mu, const double *s, Index dim, Index K,
                             const double *x, Index width, double *q);
void Diagonal_Distances_Wide(const double *mu, const double *s, Index dim, Index K,
                             const double *x, Index width, double *q);

// The log-sum-exp's exps of a panel's terms (host_exp.h's Exp_Terms),
// four lanes at a time, or eight (only where Wide_Lanes()).
void Exp_Terms_Four(Index K, bool posteriors, Index width, double *terms, const double *top,
                    double *sum);
void Exp_Terms_Wide(Index K, bool posteriors, Index width, double *terms, const double *top,
                    double *sum);

// The fit's second moments' products (Upper_Gram in host_panels.h), four
// lanes at a time, or eight (only where Wide_Lanes()).
void Upper_Gram_Four(const double *A, Index rows, double *product, Index ld);
void Upper_Gram_Wide(const double *A, Index rows, double *product, Index ld);

// The fit's moments over a panel (Diagonal_Moments and Scale_Panel in
// host_panels.h), four lanes at a time, or eight (only where
// Wide_Lanes()).
void Diagonal_Moments_Four(int B, const double *x, Index dim, const double *const *wr,
                           const double *const *about, double *const *record);
void Diagonal_Moments_Wide(int B, const double *x, Index dim, const double *const *wr,
                           const double *const *about, double *const *record);
void Scale_Panel_Four(const double *x, Index dim, const double *wr, const double *about,
                      double *root, double *a, double *record);
void Scale_Panel_Wide(const double *x, Index dim, const double *wr, const double *about,
                      double *root, double *a, double *record);

// Whether the eight-lane loops are built (the file was compiled for
// AVX-512): a constant, without an instruction of AVX-512.
bool Wide_Built();

// Whether this process takes the eight-lane loops: built, and the
// running processor and its system have AVX-512 (under valgrind, whose
// processor has none, they do not).
bool Wide_Lanes();

}  // namespace velmora_log::host
