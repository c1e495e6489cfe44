/*
 * Opens the demo window and runs its event loop, or returns 1 when haveDisplay() fails.
 */
#include "mainwindow.h"

#include "display.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    if (!haveDisplay("korvel_qt")) return 1;
    QApplication application(argc, argv);
    MainWindow window(nullptr);
    window.show();
    return QApplication::exec();
}
