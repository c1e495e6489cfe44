#pragma once

// The automatic layout: a band height chosen from the boxes' heights, and
// chosen again when the scene has doubled or halved in count or box height.

#include "bandMath.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvel::detail {

// Heights and low y of some of the live boxes.
struct HeightSample {
    std::vector<float> heights, ys;
};

class AutoLayout {
public:
    static constexpr std::size_t sampleSize = 1024;

    // Invariant: the count and typical height the bands were last chosen
    // for; height 0 before any were.
    std::size_t chosenCount = 0;
    float chosenHeight = 0;

    // Whether the bands must be chosen again: nothing placed yet, the count
    // doubled or halved, or (every so many steps) the typical height of a
    // random sample did, with most of the sample beyond the factor too, so
    // that a scene of two sizes in equal shares never flips between them.
    template <class Sample>
    bool drifted(const BandMath& math, std::size_t liveCount, std::uint32_t stepIndex, Sample&& sample) const {
        if (!math.placed()) return liveCount > 0;
        if (liveCount > 2 * chosenCount + 64 || 2 * liveCount + 64 < chosenCount) return true;
        if (stepIndex % checkSteps != 0) return false;
        HeightSample s = sample();
        const std::vector<float> heights = s.heights;
        float medianY = 0;
        const float typical = typicalHeight(s, medianY);
        return (typical > 2 * chosenHeight && mostly(heights, [&](float h) { return h > 2 * chosenHeight; })) ||
               (2 * typical < chosenHeight && mostly(heights, [&](float h) { return 2 * h < chosenHeight; }));
    }
    // Chooses bands for the sample; true when the band height changed.
    bool choose(BandMath& math, std::size_t liveCount, HeightSample sample);

    // The median height of the sample, or the tenth-lowest height when that
    // is under an eighth of the median, or for mostly flat boxes the mean of
    // those with a height, or for points a height that puts a few in a band;
    // 0 for no boxes. `medianY` is the median low y.
    static float typicalHeight(HeightSample& sample, float& medianY);

    // The band height for a typical box height: finite, with a finite
    // inverse, whatever the boxes.
    static float bandHeightFor(float typical);

private:
    template <class Test>
    static bool mostly(const std::vector<float>& heights, Test&& test) {
        std::size_t n = 0;
        for (float h : heights) n += test(h) ? 1 : 0;
        return 5 * n >= 3 * heights.size();  // three in five
    }
    static constexpr float heightsPerBand = 2.5f;
    static constexpr float shortFactor = 8;
    static constexpr std::uint32_t checkSteps = 32;
};

}  // namespace korvel::detail
