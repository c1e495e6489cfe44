#pragma once

#include "demo.h"

#include <QMainWindow>

class AABB;
class BruteForce;
class PM;
class QGraphicsRectItem;
class QGraphicsScene;
class QTimer;
class SweepAndPrune;
class Ui_MainWindow;
class physicalWorld;

// The korvel_qt window: a 500 by 500 view of the world and the two timings.
// Every 100 ms timeout() steps the world, times the pair-matrix count against
// the brute-force count, and redraws the boxes coloured by state.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    QGraphicsScene* scene;
    QTimer* timer;
    Ui_MainWindow* ui;
    physicalWorld* world;
    SweepAndPrune* sap;
    BruteForce* bruteForce;
    PM* pm;
    // One item per box, element i drawing the box at position i of the box list.
    QGraphicsRectItem** rectItems;

public slots:
    void timeout();

private:
    // Owns world, sap, bruteForce and pm, which the window frees with itself.
    Demo core;
};
