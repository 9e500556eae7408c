// The weighted price of a line from its pivot prices, in C doubles: the last price weighs
// w[0], the one before it w[1], every other w[2], and the result is sum(price * weight) /
// sum(weight), or 0.0 when the weights sum to zero. Each step is the IEEE operation the
// interpreter performs when every price and weight is an exact float or an int that a double
// holds exactly (an int operand of a float operation converts exactly, and the sums start
// from 0.0), so the result is the interpreter's bit for bit.
#pragma once

#include <cstddef>

namespace lumaret_lines {

inline double weighted_price(const double* values, std::ptrdiff_t count, const double w[3]) {
  double norm = 0.0;
  double sum_val = 0.0;
  for (std::ptrdiff_t x = 0; x < count; ++x) {
    const double weight = x == count - 1 ? w[0] : x == count - 2 ? w[1] : w[2];
    norm = norm + weight;
    sum_val = sum_val + values[x] * weight;
  }
  return norm != 0 ? sum_val / norm : 0.0;
}

}  // namespace lumaret_lines
