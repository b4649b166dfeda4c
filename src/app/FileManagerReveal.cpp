/*
 * Asks the session bus's file manager to select a file, and opens the enclosing folder when that
 * request brings no proper reply.
 */
#include "app/FileManagerReveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

namespace qb {

namespace {

// A file manager that does not answer soon does not hold the interface up.
constexpr int kShowItemsTimeoutMs = 2000;

}  // namespace

void revealInFileManager(const std::string& path) {
    const QString file = QString::fromStdString(path);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
        call << QStringList{QUrl::fromLocalFile(file).toString()} << QString();
        // Blocks the calling thread until an answer or the timeout; a timeout or a missing service
        // comes back as an error message, which leads to the fallback.
        const QDBusMessage reply = bus.call(call, QDBus::Block, kShowItemsTimeoutMs);
        if (reply.type() == QDBusMessage::ReplyMessage) return;
    }
    // For /tmp/a/b.txt this opens /tmp/a, with nothing selected.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
}

}  // namespace qb
