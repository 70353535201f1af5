// Sums of doubles that come out bit for bit as numpy's (and so pandas')
// float64 sums do, so that a plan computed here and one checked with a data
// frame agree on every last digit. numpy adds pairwise, eight partial sums
// at a time, which differs from a running total in the last bits.
#pragma once

#include <cstddef>

namespace velkor {

namespace detail {

inline double pairwise_sum(const double* a, std::size_t n) {
  constexpr std::size_t kBlock = 128;
  if (n < 8) {
    double res = 0.;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  if (n <= kBlock) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

}  // namespace detail

// numpy.add.reduce of a contiguous float64 array: the identity 0 plus the
// pairwise sum.
inline double float_sum(const double* values, std::size_t n) { return 0. + detail::pairwise_sum(values, n); }

}  // namespace velkor
