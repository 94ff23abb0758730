// Distances, densities and the whole call P = Velmora(X,Mu,Sigma,Pi)
// against an independent long double reference.
#include <cublas.h>

#include <cfloat>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "Velmora.h"
#include "common/library_test.h"
#include "common/mixture_fixture.h"

namespace {

using test_host::Array;
using test_host::make_array;
using test_host::make_matrix;

// P = Velmora(X, Mu, Sigma, Pi) through the entry point.
std::vector<double> Call_Velmora(const Array &x, const Array &mu, const Array &sigma,
                                 const Array &pi) {
  // The four inputs go in the order X, Mu, Sigma, Pi, and exactly one output is requested.
  const mxArray *in[] = {x.get(), mu.get(), sigma.get(), pi.get()};
  mxArray *out[1] = {nullptr};
  mexFunction(1, out, 4, in);
  Array p(out[0]);
  // The densities must come back as a single row.
  EXPECT_EQ(mxGetM(p.get()), 1u);
  return p->data;
}

std::vector<double> Call_Velmora(const Mixture &m) {
  // Diagonal covariances take one column of variances per cluster, and full ones take dim-by-dim
  // blocks side by side. For example, dim 3 and K 4 give 4 columns when diagonal and 12 when full.
  const int sigma_cols = m.diagonal ? m.num_clust : m.dim * m.num_clust;
  return Call_Velmora(make_matrix(m.dim, m.num_data, m.X), make_matrix(m.dim, m.num_clust, m.Mu),
                      make_matrix(m.dim, sigma_cols, m.Sigma), make_matrix(1, m.num_clust, m.Pi));
}

// One parameter set: the data dimension, the cluster count and whether Sigma holds diagonal
// variances or full matrices.
struct MixtureCase {
  int dim, num_clust;
  bool diagonal;
};

// Printed by its fields: gtest would print its bytes, padding and all.
void PrintTo(const MixtureCase &c, std::ostream *os) {
  *os << "dim " << c.dim << ", K " << c.num_clust << (c.diagonal ? ", diagonal" : ", full");
}

class MixtureTest : public LibraryTest, public testing::WithParamInterface<MixtureCase> {};

TEST_P(MixtureTest, DensitiesMatchTheLongDoubleReference) {
  const auto [dim, num_clust, diagonal] = GetParam();
  // Each case uses 257 data points and a seed built from its parameters. For example, dim 17 and K
  // 7 give seed 100 + 170 + 7 = 277.
  const Mixture m = Make_Mixture(dim, 257, num_clust, diagonal, 100 + dim * 10 + num_clust);
  const std::vector<double> p = Call_Velmora(m);
  EXPECT_LE(Largest_Relative_Error(Reference_Densities(m), p), 1e-12);
  // A clean run prints the finish line and no line containing "ERR".
  EXPECT_NE(test_host::console().find("Velmora finished, total time: "), std::string::npos);
  EXPECT_EQ(test_host::console().find("ERR"), std::string::npos);
}

// Five dimensions, three cluster counts and both covariance forms give 30 cases.
std::vector<MixtureCase> Mixture_Cases() {
  std::vector<MixtureCase> cases;
  for (int dim : {1, 2, 3, 17, 64})
    for (int k : {1, 2, 7})
      for (bool diagonal : {true, false}) cases.push_back({dim, k, diagonal});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Mixtures, MixtureTest, testing::ValuesIn(Mixture_Cases()),
                         [](const testing::TestParamInfo<MixtureCase> &info) {
                           // Builds names such as "dim17_K7_full" from letters, digits and
                           // underscores only, one distinct name per case.
                           return "dim" + std::to_string(info.param.dim) + "_K" +
                                  std::to_string(info.param.num_clust) +
                                  (info.param.diagonal ? "_diagonal" : "_full");
                         });

// The same covariance values, once as a 3x12 matrix and once as a 3x3x4 array, must give
// bit-identical densities.
TEST_F(LibraryTest, StackedAndSideBySideCovariancesGiveIdenticalDensities) {
  const Mixture m = Make_Mixture(3, 50, 4, false, 7);
  const std::vector<double> flat = Call_Velmora(m);
  const std::vector<double> stacked =
      Call_Velmora(make_matrix(3, 50, m.X), make_matrix(3, 4, m.Mu),
                   make_array({3, 3, 4}, m.Sigma), make_matrix(1, 4, m.Pi));
  EXPECT_TRUE(Same_Bits(flat, stacked));
}

// Priors given as a 1x3 row and as a 3x1 column must give bit-identical results.
TEST_F(LibraryTest, PriorsAsAColumnGiveTheSameDensities) {
  const Mixture m = Make_Mixture(2, 20, 3, true, 8);
  const std::vector<double> row = Call_Velmora(m);
  const std::vector<double> column =
      Call_Velmora(make_matrix(2, 20, m.X), make_matrix(2, 3, m.Mu), make_matrix(2, 3, m.Sigma),
                   make_matrix(3, 1, m.Pi));
  EXPECT_TRUE(Same_Bits(row, column));
}

TEST_F(LibraryTest, ExtraColumnsPastTheLastFullBlockAreNeverRead) {
  Mixture m = Make_Mixture(3, 30, 2, false, 9);
  const std::vector<double> p = Call_Velmora(m);
  std::vector<double> sigma = m.Sigma;
  // The full Sigma for dim 3 and K 2 is 3x6, so six NaNs make it 3x8. Any read of them would turn
  // densities into NaN and break bit equality.
  sigma.insert(sigma.end(), 6, std::numeric_limits<double>::quiet_NaN());  // 2 extra columns
  const std::vector<double> padded =
      Call_Velmora(make_matrix(3, 30, m.X), make_matrix(3, 2, m.Mu), make_matrix(3, 8, sigma),
                   make_matrix(1, 2, m.Pi));
  EXPECT_TRUE(Same_Bits(p, padded));
}

// This is the standard normal density: 1/sqrt(2π) at 0 and exp(-1/2)/sqrt(2π) at 1.
TEST_F(LibraryTest, OneUnitGaussian) {
  const std::vector<double> p =
      Call_Velmora(make_matrix(1, 2, {0.0, 1.0}), make_matrix(1, 1, {0.0}),
                   make_matrix(1, 1, {1.0}), make_matrix(1, 1, {1.0}));
  EXPECT_NEAR(p[0], 0.3989422804014327, 1e-16);
  EXPECT_NEAR(p[1], 0.24197072451914337, 1e-16);
}

// Two identical components with priors 0.25 and 0.75 form the same mixture as one component with
// prior 1. Summing two terms may round differently, which is why the tolerance is 4 epsilon.
TEST_F(LibraryTest, TwoIdenticalClustersSplitTheirPrior) {
  const std::vector<double> x{-1.0, 0.0, 0.5, 2.0};
  const std::vector<double> one =
      Call_Velmora(make_matrix(1, 4, x), make_matrix(1, 1, {0.3}), make_matrix(1, 1, {2.0}),
                   make_matrix(1, 1, {1.0}));
  const std::vector<double> two =
      Call_Velmora(make_matrix(1, 4, x), make_matrix(1, 2, {0.3, 0.3}),
                   make_matrix(1, 2, {2.0, 2.0}), make_matrix(1, 2, {0.25, 0.75}));
  EXPECT_TRUE(Close(one, two, 4 * DBL_EPSILON));
}

TEST_F(LibraryTest, DistanceIsZeroAtTheCentreAndEuclideanUnderTheIdentity) {
  // Two 3-dimensional points, (1,2,3) and (1,2,4), lie at squared distances 0 and 1 from mu under
  // a unit covariance.
  const std::vector<double> x{1, 2, 3, 1, 2, 4}, mu{1, 2, 3};
  DeviceBuffer d_x(x), d_mu(mu), d_temp1(6), d_temp2(6), d_dist(2);
  DeviceBuffer d_ones(std::vector<double>(3, 1.0));
  DeviceBuffer d_identity(std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1});
  // cuBLAS must be initialised before the distance calls and shut down after them.
  cublasInit();
  for (int diagonal : {1, 0}) {
    // The global flag picks how the inverse covariance is read: a vector of per-dimension values
    // (all ones here) when diagonal, or a full matrix (the identity here) otherwise.
    DIAGONAL_ESTIMATE = diagonal;
    MahalanobisDistance(d_x.get(), d_mu.get(), d_temp1.get(),
                        diagonal ? d_ones.get() : d_identity.get(), d_temp2.get(), 3, 2,
                        d_dist.get());
    EXPECT_EQ(d_dist.download(), (std::vector<double>{0.0, 1.0})) << "diagonal " << diagonal;
  }
  cublasShutdown();
  // The guard check catches any write past the scratch buffers, which are sized dim * n = 6, or
  // past the two-entry result.
  EXPECT_TRUE(d_temp1.guards_intact() && d_temp2.guards_intact() && d_dist.guards_intact());
}

TEST_F(LibraryTest, DistanceIntoTheFirstScratchEqualsASeparateResult) {
  const Mixture m = Make_Mixture(5, 40, 1, false, 12);
  std::vector<double> inv(25);
  // Only one cluster exists, so Sigma is the single 5x5 matrix inverted here.
  CholeskyInv(const_cast<double *>(m.Sigma.data()), inv.data(), 5, false);
  DeviceBuffer d_x(m.X), d_mu(m.Mu), d_inv(inv), d_t1(200), d_t2(200), d_dist(40);
  DIAGONAL_ESTIMATE = 0;
  cublasInit();
  MahalanobisDistance(d_x.get(), d_mu.get(), d_t1.get(), d_inv.get(), d_t2.get(), 5, 40,
                      d_dist.get());
  // This call writes the result into its own first scratch buffer. Its first 40 values must match,
  // bit for bit, the run that used a separate output.
  MahalanobisDistance(d_x.get(), d_mu.get(), d_t1.get(), d_inv.get(), d_t2.get(), 5, 40,
                      d_t1.get());
  cublasShutdown();
  std::vector<double> first = d_t1.download();
  first.resize(40);
  EXPECT_TRUE(Same_Bits(d_dist.download(), first));
}

TEST_F(LibraryTest, DiagonalCovarianceOfUnitWeightsIsTheMeanSquaredDeviation) {
  const int dim = 3, n = 37;
  const std::vector<double> x = Random_Values(dim * n, 13), mu{0.1, -0.2, 0.3};
  // Rounds up to 16-column blocks: 37 points give 3 blocks, so the partial buffer holds 9 values.
  const int blocks = (n + 15) / 16;
  DeviceBuffer d_x(x), d_mu(mu), d_w(n, 1.0), d_partial(dim * blocks), d_out(dim);
  Diagonal_Covariance_Matrix(d_x.get(), d_mu.get(), d_partial.get(), d_w.get(), 1.0 / n,
                             d_out.get(), dim, n);
  const std::vector<double> out = d_out.download();
  for (int i = 0; i < dim; ++i) {
    double s = 0;
    // X is column-major, so x[i + j*dim] is dimension i of point j. With unit weights and scale
    // 1/n, the expected value is the mean squared deviation.
    for (int j = 0; j < n; ++j) s += (x[i + j * dim] - mu[i]) * (x[i + j * dim] - mu[i]);
    EXPECT_NEAR(out[i], s / n, 1e-15) << "dimension " << i;
  }
}

// A zero second variance makes the determinant zero. Both errors must appear in this order before
// the finish line, and every density becomes NaN.
TEST_F(LibraryTest, AZeroVarianceReportsBothTextsAndGivesNaN) {
  const std::vector<double> p =
      Call_Velmora(make_matrix(2, 3, {0, 0, 1, 1, 2, 2}), make_matrix(2, 1, {0, 0}),
                   make_matrix(2, 1, {1.0, 0.0}), make_matrix(1, 1, {1.0}));
  for (double v : p) EXPECT_TRUE(std::isnan(v));
  const std::string console = test_host::console();
  EXPECT_NE(console.find("THE FOLLOWING ERRORS OCCURED:\nERR: GaussPDF: Invalid Determinant\n"
                         "ERR: GaussPDF: invalid Denum Gauss\nVelmora finished"),
            std::string::npos)
      << console;
  EXPECT_TRUE(Errors.empty());  // drained by the run
}

// With zero clusters there are no terms to add, so each of the three points gets density 0.
TEST_F(LibraryTest, NoClustersLeavePAllZero) {
  const std::vector<double> p = Call_Velmora(make_matrix(2, 3, {1, 2, 3, 4, 5, 6}),
                                             make_matrix(2, 0), make_matrix(2, 0),
                                             make_matrix(1, 0));
  EXPECT_EQ(p, std::vector<double>(3, 0.0));
}

}  // namespace
