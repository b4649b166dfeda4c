// Under a real X server: the quit alert in both languages, grabbed from the screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "app/QuitConfirmationAlert.h"

namespace qb {
namespace {

// Shows the alert, grabs it once it is on screen and keeps protecting; returns the button texts.
QStringList shootAlert(ResolvedLanguage lang, const QString& name) {
    QStringList buttons;
    QObject context;
    auto* poll = new QTimer(&context);
    QElapsedTimer shown;
    QObject::connect(poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        if (!shown.isValid()) shown.start();
        if (shown.elapsed() < 400) return;  // let the window manager place and paint it
        poll->stop();
        QDir().mkpath(QB_SCREENSHOT_DIR);
        box->screen()->grabWindow(box->winId()).save(QString(QB_SCREENSHOT_DIR) + "/" + name + ".png");
        for (auto* button : box->buttons()) buttons << button->text();
        box->buttons().front()->click();
    });
    poll->start(20);
    const auto answer = QuitConfirmationAlert::ask(
        {.title = lang == ResolvedLanguage::polish ? "Zakończyć Quellbarrow?" : "Quit Quellbarrow?",
         .message = lang == ResolvedLanguage::polish ? "Ochrona sejfów zostanie wyłączona."
                                                     : "Your vaults will no longer be protected."},
        lang);
    EXPECT_FALSE(answer.quit);
    return buttons;
}

TEST(QuitAlertScreenshotTest, BothLanguages) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    EXPECT_EQ(shootAlert(ResolvedLanguage::english, "quit-alert-en").size(), 2);
    EXPECT_EQ(shootAlert(ResolvedLanguage::polish, "quit-alert-pl").size(), 2);
}

}  // namespace
}  // namespace qb
