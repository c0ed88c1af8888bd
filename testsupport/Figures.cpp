#include "vesper_testsupport/Figures.h"

#include <algorithm>
#include <cmath>

namespace VesperTest {

Spread SpreadOf(std::vector<double> rounds)
{
    rounds.erase(std::remove_if(rounds.begin(), rounds.end(), [](double x) { return std::isnan(x); }),
                 rounds.end());
    Spread s;
    s.count = rounds.size();
    if (rounds.empty()) {
        return s;
    }
    std::sort(rounds.begin(), rounds.end());
    const std::size_t n = rounds.size();
    s.median = n % 2 == 1 ? rounds[n / 2] : (rounds[n / 2 - 1] + rounds[n / 2]) / 2;
    s.low = rounds.front();
    s.high = rounds.back();
    return s;
}

double Median(std::vector<double> rounds)
{
    return SpreadOf(std::move(rounds)).median;
}

}  // namespace VesperTest
