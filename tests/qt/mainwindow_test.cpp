/*
 * Checks the Qt window against the world it displays: the form's layout, the state before the
 * first tick, the meta object and the effect of ticks. Most tests take a window whose timer is
 * stopped and run ticks themselves, by a direct call or by name through the meta object. Scene
 * items are compared with the boxes by index, so rectItems and the world's boxes must keep the
 * same order. The last test leaves the timer on and waits for it.
 */
#include "mainwindow.h"

#include "ui_mainwindow.h"

#include "AABB.h"
#include "PM.h"
#include "physicalWorld.h"
#include "sweepAndPrune.h"

#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QMenuBar>
#include <QMetaMethod>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTimer>
#include <QtTest>

#include <vector>

namespace {

// Widens to double before subtracting, so the width isn't rounded to float first and can be
// compared with the item's rectangle.
QRectF rectOf(const AABB& b) {
    return {double(b.minX), double(b.minY), double(b.maxX) - double(b.minX), double(b.maxY) - double(b.minY)};
}

// Colliding is tested first, so it wins if both states hold for a box.
QColor colourOf(const PM& pm, AABB* box) {
    if (pm.is_colliding(box)) return {255, 0, 0};
    return pm.is_semicolliding(box) ? QColor(128, 128, 0) : QColor(0, 128, 0);
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

    // The timer is stopped so that only the test runs ticks.
    static std::unique_ptr<MainWindow> window() {
        auto w = std::make_unique<MainWindow>();
        // Timer events arrive only through the event loop, so none can run between construction
        // and this stop.
        w->timer->stop();
        return w;
    }

    // A failed QCOMPARE returns from this helper only. The test is marked as failed, but its
    // caller carries on.
    static void checkItemsFollowBoxes(const MainWindow& w) {
        const auto& boxes = *w.world->boxes;
        // Equal counts also mean that the scene holds nothing besides the boxes' rectangles.
        QCOMPARE(w.scene->items().size(), qsizetype(boxes.size()));
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            QCOMPARE(w.rectItems[i]->rect(), rectOf(*boxes[i]));
            QCOMPARE(w.rectItems[i]->pen().color(), colourOf(*w.pm, boxes[i]));
            QCOMPARE(w.rectItems[i]->pen().width(), 1);
            QCOMPARE(w.rectItems[i]->brush().color(), QColor(0, 0, 0));
        }
        QCOMPARE(w.scene->sceneRect(), QRectF(0, 0, 500, 500));
    }

private slots:
    void form() {
        const auto w = window();
        QCOMPARE(w->objectName(), QString("MainWindow"));
        QCOMPARE(w->windowTitle(), QString("MainWindow"));
        QCOMPARE(w->size(), QSize(706, 566));
        const struct {
            QWidget* widget;
            const char* name;
        } widgets[] = {{w->ui->centralwidget, "centralwidget"}, {w->ui->graphicsView, "graphicsView"},
                       {w->ui->label, "label"},                 {w->ui->label_2, "label_2"},
                       {w->ui->menubar, "menubar"},             {w->ui->statusbar, "statusbar"}};
        for (const auto& c : widgets) QCOMPARE(c.widget->objectName(), QString(c.name));
        QCOMPARE(w->centralWidget(), w->ui->centralwidget);
        QCOMPARE(w->menuBar(), w->ui->menubar);
        QCOMPARE(w->statusBar(), w->ui->statusbar);
        QCOMPARE(w->ui->graphicsView->geometry(), QRect(10, 10, 500, 500));
        QCOMPARE(w->ui->label->geometry(), QRect(530, 20, 151, 24));
        QCOMPARE(w->ui->label_2->geometry(), QRect(530, 60, 151, 24));
        QCOMPARE(w->ui->graphicsView->parentWidget(), w->ui->centralwidget);
        QCOMPARE(w->ui->graphicsView->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(w->ui->graphicsView->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QVERIFY(w->ui->menubar->actions().isEmpty());
        QVERIFY(w->ui->statusbar->currentMessage().isEmpty());
    }

    void beforeTheFirstTick() {
        const auto w = window();
        QVERIFY(w->ui->label->text().isEmpty());
        QVERIFY(w->ui->label_2->text().isEmpty());
        const std::size_t n = w->world->boxes->size();
        QVERIFY(n >= 5 && n <= 14);
        QCOMPARE(w->pm->size, int(n));
        QCOMPARE(w->sap->pm, w->pm);
        QCOMPARE(w->scene->items().size(), qsizetype(n));
        QCOMPARE(w->scene->backgroundBrush(), QBrush(QColor(0, 0, 0, 255), Qt::SolidPattern));
        QCOMPARE(w->ui->graphicsView->scene(), w->scene);
        for (std::size_t i = 0; i < n; ++i) {
            const AABB& b = *w->world->boxes->at(i);
            QCOMPARE(w->rectItems[i]->rect(), rectOf(b));
            // Pens are white until a tick has run; state colours appear only afterwards, as
            // checkItemsFollowBoxes expects.
            QCOMPARE(w->rectItems[i]->pen().color(), QColor(255, 255, 255, 255));
            QCOMPARE(w->rectItems[i]->pen().width(), 1);
            QVERIFY(b.minX >= 0 && b.minY >= 0 && b.maxX <= 498 && b.maxY <= 498);
        }
        // stop() leaves the interval and the repeat mode in place, so both can still be read.
        QCOMPARE(w->timer->interval(), 100);
        QVERIFY(!w->timer->isSingleShot());
    }

    void metaObject() {
        const auto w = window();
        QCOMPARE(w->qt_metacast("MainWindow"), static_cast<void*>(w.get()));
        // For names other than its own the class must answer as its base does, including null for
        // an unknown class. The qualified call bypasses the override.
        for (const char* base : {"QMainWindow", "QWidget", "QObject", "NoSuchClass"})
            QCOMPARE(w->qt_metacast(base), w->QMainWindow::qt_metacast(base));
        QCOMPARE(w->qt_metacast(nullptr), nullptr);
        const QMetaObject* meta = w->metaObject();
        QCOMPARE(meta->className(), "MainWindow");
        QCOMPARE(meta->superClass(), &QMainWindow::staticMetaObject);
        // The class adds exactly one method to its base, so methodOffset() is the index of
        // timeout().
        QCOMPARE(meta->methodCount(), QMainWindow::staticMetaObject.methodCount() + 1);
        const QMetaMethod slot = meta->method(meta->methodOffset());
        QCOMPARE(slot.methodSignature(), QByteArray("timeout()"));
        QCOMPARE(slot.methodType(), QMetaMethod::Slot);
        QCOMPARE(slot.access(), QMetaMethod::Public);
    }

    // One tick is one world step: its boxes end where a twin world, stepped
    // once from the same boxes, puts them.
    void invokingTimeoutRunsOneTick() {
        const auto w = window();
        physicalWorld twin(500, 500, 0.1f);
        SweepAndPrune twinSap;
        twin.sap = &twinSap;
        // addBox takes whole numbers and a size instead of a far corner, so the copy is exact only
        // while the boxes have whole coordinates, before any tick.
        for (const AABB* b : *w->world->boxes)
            twin.addBox(int(b->minX), int(b->minY), int(b->maxX - b->minX), int(b->maxY - b->minY), b->velX, b->velY);
        // The PM is sized by the box count, so it is built after the boxes are added and attached
        // before the initial check uses it.
        PM twinPm(int(twin.boxes->size()));
        twinSap.pm = &twinPm;
        twinSap.initialCheckIntersections();
        twin.step();

        // Window and test share a thread, so the call runs at once and the tick is complete before
        // the comparison. An unknown name would return false.
        QVERIFY(QMetaObject::invokeMethod(w.get(), "timeout"));
        for (std::size_t i = 0; i < twin.boxes->size(); ++i) {
            const AABB &a = *w->world->boxes->at(i), &b = *twin.boxes->at(i);
            QCOMPARE(rectOf(a), rectOf(b));
            QCOMPARE(a.velX, b.velX);
        }
    }

    void ticks() {
        const auto w = window();
        // Accepts plain and exponent forms, such as 0.000123 and 1.5e-06. An exponent must carry
        // its sign.
        const QRegularExpression sap("^SAP: -?[0-9.]+(e[-+][0-9]+)?$"), bf("^BF: -?[0-9.]+(e[-+][0-9]+)?$");
        for (int tick = 0; tick < 300; ++tick) {
            w->timeout();
            checkItemsFollowBoxes(*w);
            QVERIFY2(sap.match(w->ui->label->text()).hasMatch(), qPrintable(w->ui->label->text()));
            QVERIFY2(bf.match(w->ui->label_2->text()).hasMatch(), qPrintable(w->ui->label_2->text()));
        }
    }

    void timerDrivesTicks() {
        // Built directly, not through window(), so the timer keeps running. The wait processes
        // events, and at an interval of 100 ms the first tick is due long before the 5 second
        // limit.
        MainWindow w;
        QTRY_VERIFY_WITH_TIMEOUT(!w.ui->label->text().isEmpty(), 5000);
    }
};

QTEST_MAIN(MainWindowTest)
#include "mainwindow_test.moc"
