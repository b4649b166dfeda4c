#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

class QWidget;

namespace qb {

// Refreshes a view when what it shows has changed, so that a stream of events does not rebuild and
// repaint it at every one: while the view is hidden a change only marks it stale, and it refreshes
// once when it is shown; on screen it refreshes at once, unless it did less than `spacingMs` ago,
// then once when that time is up.
class ViewRefresh : public QObject {
    Q_OBJECT

public:
    static constexpr int defaultSpacingMs = 250;

    ViewRefresh(QWidget& view, std::function<void()> refresh, int spacingMs = defaultSpacingMs);

    // What the view shows has changed.
    void request();
    // A refresh that is still owed runs now.
    void flush();
    bool isStale() const { return stale_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void run();

    QWidget& view_;
    std::function<void()> refresh_;
    const int spacingMs_;
    QElapsedTimer sinceLast_;
    QTimer later_;
    bool stale_ = false;
};

}  // namespace qb
