#include "mainwindow.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    auto* window = new MainWindow(nullptr);  // lives until the process ends
    window->show();
    return QApplication::exec();
}
