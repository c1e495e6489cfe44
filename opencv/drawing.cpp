/*
 * Paints one frame of the world, asking the pair matrix for each box's state to choose its outline
 * colour. It only reads the world and the matrix, so the picture shows whatever state they hold at
 * the call.
 */
#include "drawing.h"

#include "AABB.h"
#include "PM.h"
#include "physicalWorld.h"

#include <opencv2/imgproc.hpp>

#include <string>

namespace {

cv::Scalar colourOf(BoxState state) {
    switch (state) {
    case BoxState::Colliding: return colours::colliding;
    case BoxState::Semicolliding: return colours::semicolliding;
    case BoxState::Free: break;
    }
    return colours::free;
}

cv::Point pixel(float x, float y) { return {static_cast<int>(x), static_cast<int>(y)}; }

}  // namespace

void drawWorld(cv::Mat& image, const physicalWorld& world, const PM& pm) {
    image.setTo(cv::Scalar::all(0));
    // Boxes are painted in list order, so where two overlap the later outline and label cover the
    // earlier.
    for (AABB* box : *world.boxes) {
        cv::rectangle(image, pixel(box->minX, box->minY), pixel(box->maxX, box->maxY), colourOf(pm.state(box)), 1,
                      cv::LINE_8, 0);
        // The text's bottom left sits on the box's top left corner.
        cv::putText(image, std::to_string(box->id), pixel(box->minX, box->minY),
                    cv::FONT_HERSHEY_SIMPLEX | cv::FONT_ITALIC, 1.0, colours::label, 1, cv::LINE_8);
    }
}
