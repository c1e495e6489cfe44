/*
 * Draws small worlds with drawWorld into an 800 by 600 image and reads single pixels back to check
 * outline colours, truncation of coordinates and labels. Each test places boxes in a Core and
 * calls pairs() before drawing, since drawWorld is given the pair states along with the world. The
 * helpers turn pixels into comparable colours, count coloured columns and find the extent of a
 * label.
 */
#include "drawing.h"

#include "worlds.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

using namespace korvel_test;

namespace {

// OpenCV indexes by row first, so x and y are swapped here. The unset fourth channel is 0, which
// lets the result compare equal to a three-value Scalar.
cv::Scalar at(const cv::Mat& image, int x, int y) {
    const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
    return {static_cast<double>(p[0]), static_cast<double>(p[1]), static_cast<double>(p[2])};
}

cv::Mat draw(Core& core) {
    // Starts from a grey that is not the background, so the test can tell whether drawWorld clears
    // the image.
    cv::Mat image(600, 800, CV_8UC3, cv::Scalar(7, 7, 7));
    drawWorld(image, *core.world, *core.sap->pm);
    return image;
}

TEST(Drawing, OutlinesColouredByState) {
    Core core(800, 600, 0.1f);
    core.add({{100, 100, 50, 50}, {120, 120, 50, 50},    // colliding pair
              {300, 100, 50, 50}, {320, 300, 50, 50},    // overlapping on X only
              {600, 400, 50, 50}});                      // free
    core.pairs();
    const cv::Mat image = draw(core);
    const struct {
        int box;
        cv::Scalar colour;
    } expected[] = {{0, colours::colliding},     {1, colours::colliding}, {2, colours::semicolliding},
                    {3, colours::semicolliding}, {4, colours::free}};
    for (const auto& e : expected) {
        const AABB& b = *core.box(static_cast<std::size_t>(e.box));
        // For box 0, spanning 100 to 150, the points read are (100, 145), (150, 145), (125, 150)
        // and (147, 147). They keep clear of the top edge, where labels stand, and of the other
        // box's outline.
        const int x0 = static_cast<int>(b.minX), x1 = static_cast<int>(b.maxX), y1 = static_cast<int>(b.maxY);
        EXPECT_EQ(at(image, x0, y1 - 5), e.colour) << e.box << " left edge";
        EXPECT_EQ(at(image, x1, y1 - 5), e.colour) << e.box << " right edge";
        EXPECT_EQ(at(image, (x0 + x1) / 2, y1), e.colour) << e.box << " bottom edge";
        EXPECT_EQ(at(image, x1 - 3, y1 - 3), cv::Scalar(0, 0, 0)) << e.box << " an outline, not filled";
    }
    EXPECT_EQ(at(image, 700, 50), cv::Scalar(0, 0, 0)) << "cleared to black";
}

// Columns count from the left of the image passed in, so for a cut-out the caller adds its offset.
// With no coloured pixel, first is -1.
int colouredColumns(const cv::Mat& image, int row, int* first) {
    int count = 0;
    *first = -1;
    for (int x = 0; x < image.cols; ++x)
        if (at(image, x, row) != cv::Scalar(0, 0, 0)) {
            if (*first < 0) *first = x;
            ++count;
        }
    return count;
}

TEST(Drawing, CoordinatesTruncateToPixels) {
    Core core(800, 600, 0.1f);
    core.add({{10, 100, 10, 50}, {400, 100, 0, 50}});
    core.pairs();
    // Set after pairs(), directly on the box. Truncation gives columns 10 and 20, where rounding
    // would put the left edge at 11.
    core.box(0)->minX = 10.9f;
    core.box(0)->maxX = 20.1f;
    const cv::Mat image = draw(core);
    int first = 0;
    // Between the top at 100 and the bottom at 150, so only the vertical edges cross this row.
    const int row = 130;
    EXPECT_EQ(colouredColumns(image(cv::Rect(0, 0, 300, 600)), row, &first), 2);
    EXPECT_EQ(first, 10);
    EXPECT_NE(at(image, 20, row), cv::Scalar(0, 0, 0));
    // Zero width: a vertical line in one column.
    EXPECT_EQ(colouredColumns(image(cv::Rect(300, 0, 500, 600)), row, &first), 1);
    EXPECT_EQ(first + 300, 400);
}

// White pixels of the label above a box's top left corner.
cv::Rect labelExtent(const cv::Mat& image, cv::Point corner) {
    // For the corner (300, 200) this covers x 295 to 414 and y 160 to 204. The area must lie
    // inside the image. The result is shifted back to full image coordinates.
    const cv::Rect area(corner.x - 5, corner.y - 40, 120, 45);
    cv::Mat white;
    cv::inRange(image(area), cv::Scalar(255, 255, 255), cv::Scalar(255, 255, 255), white);
    const cv::Rect r = cv::boundingRect(white);
    return {r.x + area.x, r.y + area.y, r.width, r.height};
}

TEST(Drawing, LabelsAreWhiteIdsOnTheTopEdge) {
    Core core(800, 600, 0.1f);
    // Twelve boxes far below use up ids 0 to 11, so the next one has a label of two digits.
    for (int i = 0; i < 12; ++i) core.add({20 + 60 * (i % 6), 500, 10, 10});
    core.add({300, 200, 80, 80});  // id 12
    core.pairs();
    cv::Mat image = draw(core);
    const cv::Rect label = labelExtent(image, {300, 200});
    int baseline = 0;
    const cv::Size text = cv::getTextSize("12", cv::FONT_HERSHEY_SIMPLEX | cv::FONT_ITALIC, 1.0, 1, &baseline);
    EXPECT_GT(label.area(), 0);
    // Hershey glyphs keep a small bearing inside their advance.
    EXPECT_GE(label.x, 300);
    EXPECT_LE(label.x, 310);
    // A single digit would fill only about half of the measured width and fail here.
    EXPECT_GT(label.width, text.width * 6 / 10) << "both digits of id 12";
    EXPECT_LE(label.width, text.width) << "no more than the two digits";
    EXPECT_NEAR(label.y + label.height, 200, 2) << "standing on the top edge";
    EXPECT_NEAR(label.height, text.height, 3);

    drawWorld(image, *core.world, *core.sap->pm);
    EXPECT_EQ(labelExtent(image, {300, 200}), label) << "redrawing does not pile labels up";
}

}  // namespace
