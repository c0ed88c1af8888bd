// One summary of a benchmark's rounds, the same for every benchmark: the median with the
// spread of the rounds around it.
#pragma once

#include <cstddef>
#include <vector>

namespace VesperTest {

struct Spread {
    double median = 0;      // the middle round; of an even count, the mean of the two middle ones
    double low = 0;         // the spread: the lowest round ...
    double high = 0;        // ... to the highest
    std::size_t count = 0;  // rounds counted (a NaN, a failed round, is left out)
};

Spread SpreadOf(std::vector<double> rounds);
// SpreadOf(rounds).median.
double Median(std::vector<double> rounds);

}  // namespace VesperTest
