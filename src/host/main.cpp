#include "ui/dashboard_engine.h"

#include <QApplication>

int main(int argc, char** argv) {
    // Before the application object; the engine itself starts with the dashboard.
    obrisk::ui::prepareWebEngine();
    QApplication app(argc, argv);
    return 0;
}
