#pragma once

// Waiting on the Qt event loop, and reading screenshots, for the Qt test suites.
#include <QColor>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <cstdlib>
#include <functional>
#include <vector>

#include "views/ViewRefresh.h"

namespace qb::test {

// Runs the event loop until `done` holds; false once the deadline passed.
inline bool runUntil(const std::function<bool()>& done, int timeoutMs = 30000) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Brings every view whose refresh still waits (hidden, or spaced out) up to date, as showing it
// or waiting out the spacing would.
inline void flushViewRefreshes() {
    // A refresh may replace other views, refreshes and all.
    std::vector<QPointer<ViewRefresh>> refreshes;
    for (QWidget* top : QApplication::topLevelWidgets())
        for (ViewRefresh* refresh : top->findChildren<ViewRefresh*>()) refreshes.emplace_back(refresh);
    for (const auto& refresh : refreshes)
        if (refresh) refresh->flush();
}

// Runs the event loop for `ms`.
inline void settle(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// How many pixels are close to the colour.
inline int pixelsNear(const QImage& image, const QColor& color, int tolerance = 40) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - color.red()) < tolerance && std::abs(c.green() - color.green()) < tolerance &&
                std::abs(c.blue() - color.blue()) < tolerance)
                ++count;
        }
    return count;
}

}  // namespace qb::test
