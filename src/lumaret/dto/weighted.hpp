// The weighted price of a line from its pivot prices, in C doubles: the last price weighs
// w[0], the one before it w[1], every other w[2], and the result is sum(price * weight) /
// sum(weight), or 0.0 when the weights sum to zero. Each step is the IEEE operation the
// interpreter performs when every price and weight is an exact float or an int that a double
// holds exactly (an int operand of a float operation converts exactly, and the sums start
// from 0.0), so the result is the interpreter's bit for bit.
#pragma once

#include <cstddef>

namespace lumaret_lines {

// The weighted price of the prices `a` (na of them) followed by `b` (nb), as of one list.
inline double weighted_price(const double* a, std::ptrdiff_t na, const double* b, std::ptrdiff_t nb,
                             const double w[3]) {
  const std::ptrdiff_t count = na + nb;
  double norm = 0.0;
  double sum_val = 0.0;
  for (std::ptrdiff_t x = 0; x < count; ++x) {
    const double weight = x == count - 1 ? w[0] : x == count - 2 ? w[1] : w[2];
    const double value = x < na ? a[x] : b[x - na];
    norm = norm + weight;
    sum_val = sum_val + value * weight;
  }
  return norm != 0 ? sum_val / norm : 0.0;
}

inline double weighted_price(const double* values, std::ptrdiff_t count, const double w[3]) {
  return weighted_price(values, count, nullptr, 0, w);
}

}  // namespace lumaret_lines
