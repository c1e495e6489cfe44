#include "console.h"
#include "display.h"
#include "drawing.h"

#include "PM.h"
#include "bruteForce.h"
#include "demo.h"
#include "physicalWorld.h"
#include "stopwatch.h"
#include "sweepAndPrune.h"

#include <opencv2/highgui.hpp>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <iostream>

namespace {

constexpr int worldWidth = 800;
constexpr int worldHeight = 600;
constexpr float timeStep = 0.1f;
constexpr int frameMilliseconds = 100;
constexpr int escapeKey = 27;
const char* const windowName = "output";

bool windowClosed() { return cv::getWindowProperty(windowName, cv::WND_PROP_VISIBLE) < 1; }

}  // namespace

int main() {
    if (!haveDisplay("korvel_opencv")) return 1;
    // The window is the program; the console lines are a by-product. When
    // whoever reads them goes away (korvel_opencv | head -3), writing fails
    // with EPIPE instead of killing the program, std::cout turns bad and drops
    // the rest, and the window runs on until Escape.
    std::signal(SIGPIPE, SIG_IGN);
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    Demo demo = Demo::create(worldWidth, worldHeight, timeStep, [] { return std::rand(); });
    dumpCorners(std::cout, *demo.sap->xList);
    demo.createPairMatrix();

    cv::Mat image(worldHeight, worldWidth, CV_8UC3);
    // A plain image window: no toolbar or status bar from the Qt backend.
    cv::namedWindow(windowName, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
    for (;;) {
        // Both counts are taken on the state that this frame draws.
        const double sapSeconds = Stopwatch::time([&] { return demo.pm->all_collisions(); });
        const double bruteForceSeconds = Stopwatch::time([&] { return demo.bruteForce->all_collisions(); });
        std::cout << timingLine(sapSeconds, bruteForceSeconds) << std::endl;
        drawWorld(image, *demo.world, *demo.pm);
        cv::imshow(windowName, image);
        demo.world->step();
        const int key = cv::waitKey(frameMilliseconds);
        if ((key & 0xff) == escapeKey || windowClosed()) break;
    }
    demo.destroy();
    return 0;
}
