#pragma once

#include <opencv2/core.hpp>

class PM;
class physicalWorld;

// Outline colours in the image's blue, green, red order.
namespace colours {
const cv::Scalar colliding(0, 0, 255);
const cv::Scalar semicolliding(0, 128, 128);
const cv::Scalar free(0, 128, 0);
const cv::Scalar label(255, 255, 255);
}  // namespace colours

// Clears `image` (8-bit, 3 channels) to black and draws every box of the world
// as an outline coloured by its state in `pm`, labelled in white with its id at
// its top left corner. Coordinates are truncated toward zero to pixels.
void drawWorld(cv::Mat& image, const physicalWorld& world, const PM& pm);
