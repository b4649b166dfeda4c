#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace qb {

// SIGTERM, SIGINT and SIGHUP (kill, Ctrl-C, the end of the session) reach the event loop: the
// handler only writes the signal's number to a pipe, which a socket notifier reads on the GUI
// thread. One instance per process.
class TerminationSignals final : public QObject {
public:
    using Handler = std::function<void(int signalNumber)>;

    explicit TerminationSignals(Handler handler, QObject* parent = nullptr);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Whether the handlers are in place.
    bool isInstalled() const { return installed_; }

private:
    void readPending();

    Handler handler_;
    QSocketNotifier* notifier_ = nullptr;
    bool installed_ = false;
};

}  // namespace qb
