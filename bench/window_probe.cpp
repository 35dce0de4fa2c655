// Starts like Corvane and ends as soon as its window is shown; with "minimal", the same for a
// bare Qt Widgets window, and with "text" for one with a captioned button and a memo (the
// least that loads fonts and a style). For timing a whole start of the manager.
#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <cstring>

#include "window/AFormMain.h"

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "corvane";
    QApplication application(argc, argv);
    QWidget* window;
    if (std::strcmp(mode, "minimal") == 0) {
        window = new QWidget;
    } else if (std::strcmp(mode, "text") == 0) {
        window = new QWidget;
        new QPushButton(QStringLiteral("Create Process(Hide Console)"), window);
        new QPlainTextEdit(window);
    } else {
        window = new TForm1;
    }
    window->show();
    QTimer::singleShot(0, &application, &QApplication::quit);
    application.exec();
    delete window;
    return 0;
}
