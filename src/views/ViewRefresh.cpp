/*
 * A request runs the callback at once, starts a single-shot timer for the rest of the spacing, or
 * leaves the stale flag for the Show event; all three routes end in run().
 */
#include "views/ViewRefresh.h"

#include <QEvent>
#include <QWidget>

namespace qb {

ViewRefresh::ViewRefresh(QWidget& view, std::function<void()> refresh, int spacingMs)
    : QObject(&view), view_(view), refresh_(std::move(refresh)), spacingMs_(spacingMs) {
    later_.setSingleShot(true);
    connect(&later_, &QTimer::timeout, this, [this] {
        if (view_.isVisible()) run();  // hidden meanwhile: it stays stale until shown
    });
    view_.installEventFilter(this);
}

void ViewRefresh::request() {
    stale_ = true;
    if (!view_.isVisible() || later_.isActive()) return;
    const qint64 since = sinceLast_.isValid() ? sinceLast_.elapsed() : spacingMs_;
    if (since >= spacingMs_)
        run();
    else
        later_.start(int(spacingMs_ - since));
}

void ViewRefresh::flush() {
    if (stale_) run();
}

bool ViewRefresh::eventFilter(QObject* watched, QEvent* event) {
    // Shown: what it shows must be current before it is painted.
    if (watched == &view_ && event->type() == QEvent::Show) flush();
    return QObject::eventFilter(watched, event);
}

void ViewRefresh::run() {
    later_.stop();
    // Cleared before the callback, so that a request made during it marks the view stale again and
    // waits for the timer.
    stale_ = false;
    sinceLast_.start();
    refresh_();
}

}  // namespace qb
