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
    // A tenth of the boxes far shorter than the median (thin lines among
    // tall boxes) set the bands instead: in bands of the median they would
    // crowd a few bands, while the tall boxes cost no more at coarser levels.
    const std::size_t tenth = heights.size() / 10;
    std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(tenth),
                     heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2));
    const float low = heights[tenth];
    if (low > 0 && low * shortFactor < median) return low;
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
