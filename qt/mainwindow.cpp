/*
 * Builds the scene and the demo world once, then lets a repeating timer drive the rest: each tick
 * moves the world, times two collision counts over the same positions and repaints the rectangles.
 * The constructor starts the timer last, after setting the pointers that timeout() reads. world,
 * sap, bruteForce and pm are copies of pointers held by core, so they are valid only until
 * core.destroy().
 */
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "AABB.h"
#include "PM.h"
#include "bruteForce.h"
#include "demo.h"
#include "physicalWorld.h"
#include "stopwatch.h"
#include "sweepAndPrune.h"

#include <QBrush>
#include <QColor>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QPen>
#include <QTimer>

#include <cstdlib>
#include <ctime>

namespace {

constexpr int worldSize = 500;
constexpr float timeStep = 0.1f;
constexpr int frameMilliseconds = 100;

QColor colourOf(BoxState state) {
    switch (state) {
    case BoxState::Colliding: return {255, 0, 0, 255};
    case BoxState::Semicolliding: return {128, 128, 0, 255};
    case BoxState::Free: break;
    }
    return {0, 128, 0, 255};
}

QPen outline(const QColor& colour) {
    QPen pen(colour);
    pen.setWidth(1);
    return pen;
}

QRectF rectOf(const AABB& box) {
    // QRectF takes a corner and a size, not two corners: minX 10 and maxX 25 give a width of 15.
    return {static_cast<double>(box.minX), static_cast<double>(box.minY),
            static_cast<double>(box.maxX) - static_cast<double>(box.minX),
            static_cast<double>(box.maxY) - static_cast<double>(box.minY)};
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui_MainWindow) {
    // Must come before Demo::create, which is handed std::rand; two starts within the same second
    // get the same sequence.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    ui->setupUi(this);

    scene = new QGraphicsScene(this);
    scene->setSceneRect(0, 0, worldSize, worldSize);
    ui->graphicsView->setScene(scene);
    const QBrush black(QColor(0, 0, 0, 255), Qt::SolidPattern);
    scene->setBackgroundBrush(black);

    core = Demo::create(worldSize, worldSize, timeStep, [] { return std::rand(); });
    core.createPairMatrix();
    world = core.world;
    sap = core.sap;
    bruteForce = core.bruteForce;
    pm = core.pm;

    const std::size_t count = world->boxes->size();
    rectItems = new QGraphicsRectItem*[count];
    const QPen white = outline(QColor(255, 255, 255, 255));
    for (std::size_t i = 0; i < count; ++i) rectItems[i] = scene->addRect(rectOf(*world->boxes->at(i)), white, black);
    ui->graphicsView->show();

    timer = new QTimer(this);
    timer->setInterval(frameMilliseconds);
    connect(timer, SIGNAL(timeout()), this, SLOT(timeout()));
    timer->start();
}

MainWindow::~MainWindow() {
    // Frees only the array of pointers. The items belong to the scene, which, like the timer, is a
    // child of the window and is deleted by Qt.
    delete[] rectItems;
    delete ui;
    core.destroy();
}

void MainWindow::timeout() {
    world->step();
    const double sapSeconds = Stopwatch::time([this] { return pm->all_collisions(); });
    const double bruteForceSeconds = Stopwatch::time([this] { return bruteForce->all_collisions(); });
    // rectItems was sized once in the constructor, so the box list must not grow after that.
    for (std::size_t i = 0; i < world->boxes->size(); ++i) {
        AABB* box = world->boxes->at(i);
        rectItems[i]->setPen(outline(colourOf(pm->state(box))));
        rectItems[i]->setRect(rectOf(*box));
    }
    ui->label->setText("SAP: " + QString::number(sapSeconds, 'g', 6));
    ui->label_2->setText("BF: " + QString::number(bruteForceSeconds, 'g', 6));
}
