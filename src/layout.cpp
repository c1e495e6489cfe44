#include "layout.h"

#include <algorithm>
#include <cmath>

namespace korvel::detail {

float AutoLayout::typicalHeight(HeightSample& sample, float& medianY) {
    auto& heights = sample.heights;
    auto& ys = sample.ys;
    if (heights.empty()) return 0;
    const auto middle = [](std::vector<float>& v) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    medianY = middle(ys);
    const float median = middle(heights);
    if (median > 0) return median;
    float sum = 0;
    std::size_t tall = 0;
    for (float v : heights)
        if (v > 0) sum += v, ++tall;
    if (tall > 0) return sum / static_cast<float>(tall);
    const auto [lo, hi] = std::minmax_element(ys.begin(), ys.end());
    const float extent = *hi - *lo;
    return extent > 0 ? extent / std::sqrt(static_cast<float>(ys.size())) / heightsPerBand : 1 / heightsPerBand;
}

float AutoLayout::bandHeightFor(float typical) {
    // Subnormal boxes and boxes as tall as the float range get bands of the
    // nearest height whose inverse is finite too.
    constexpr float least = 0x1p-120f, most = 0x1p120f;
    return std::clamp(typical * heightsPerBand, least, most);
}

bool AutoLayout::choose(BandMath& math, std::size_t liveCount, HeightSample sample) {
    float medianY = 0;
    const float typical = typicalHeight(sample, medianY);
    chosenCount = liveCount;
    chosenHeight = typical;
    if (typical <= 0) return false;  // no boxes yet: keep what there is
    const float height = bandHeightFor(typical);
    if (height == math.height) return false;
    math.set(height, medianY);
    return true;
}

}  // namespace korvel::detail
