/*
 * Carries termination signals out of signal context through a pipe. Its ends are file-level
 * variables because a plain signal handler is passed no object. The constructor readies pipe and
 * notifier before installing the handlers, and the destructor restores the default actions before
 * closing the pipe, so a late signal does not write to a closed descriptor.
 */
#include "app/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <array>
#include <cerrno>

namespace qb {
namespace {

constexpr std::array kSignals{SIGTERM, SIGINT, SIGHUP};
int pipeRead = -1;
int pipeWrite = -1;

void onSignal(int number) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // Non-blocking: a full pipe already holds a pending request.
    [[maybe_unused]] const ssize_t written = ::write(pipeWrite, &byte, 1);
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(Handler handler, QObject* parent) : QObject(parent), handler_(std::move(handler)) {
    // A second instance stops here without a notifier, so its destructor leaves the first one's
    // pipe alone.
    if (pipeRead >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    pipeRead = fds[0];
    pipeWrite = fds[1];
    notifier_ = new QSocketNotifier(pipeRead, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::readPending);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    installed_ = true;
    // The call stands left of && so that one failure does not skip the remaining signals.
    for (int number : kSignals) installed_ = ::sigaction(number, &action, nullptr) == 0 && installed_;
}

TerminationSignals::~TerminationSignals() {
    if (!notifier_) return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : kSignals) ::sigaction(number, &action, nullptr);
    delete notifier_;
    ::close(pipeRead);
    ::close(pipeWrite);
    pipeRead = pipeWrite = -1;
}

void TerminationSignals::readPending() {
    unsigned char bytes[16];
    for (;;) {
        const ssize_t n = ::read(pipeRead, bytes, sizeof bytes);
        // The empty non-blocking pipe gives -1, which ends the loop.
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (handler_) handler_(bytes[i]);
        }
    }
}

}  // namespace qb
