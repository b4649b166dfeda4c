// Under a real X server: the Rules & Engine tab of the control-center window over a real
// coordinator in a temporary home, in both languages, saved as PNG files to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>

#include "coordinator/LiveProtectionHarness.h"
#include "views/CoordinatorSignals.h"
#include "views/controlcenter/ControlCenterView.h"
#include "views/controlcenter/RulesAndSettingsView.h"

namespace qb {
namespace {

void settle(testing::LiveProtectionHarness& h, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        h.queue->drain();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

TEST(RulesAndSettingsScreenshotTest, TheTabInBothLanguages) {
    testing::LiveProtectionHarness h;
    const Date now = h.clock->now();
    auto rule = [&](std::string name, RuleAction action, std::optional<std::string> vault, std::optional<Date> expiry) {
        TrustRule r;
        r.id = Uuid::random();
        r.executablePath = "/home/user/.local/share/very/long/path/to/a/tool/that/is/cut/in/the/middle/bin/" + name;
        r.processName = name;
        r.vaultID = std::move(vault);
        r.action = action;
        r.createdAt = now;
        r.expiresAt = expiry;
        return r;
    };
    h.coordinator->trustRules.set({rule("curl", RuleAction::allow, std::nullopt, now.adding(300)),
                                   rule("nc", RuleAction::deny, "shell.ssh", std::nullopt)});
    h.coordinator->hasFullDiskAccess.set(false);
    h.coordinator->maxAccessLogEvents.set(750);
    h.coordinator->selectedTab.set(ControlCenterTab::settings);
    h.queue->advance(1);  // the monitor's status copied after the start
    CoordinatorSignals signals(h.coordinator, h.queue, h.localization);
    ControlCenterView view({h.coordinator, &signals, h.localization});
    ASSERT_NE(dynamic_cast<RulesAndSettingsView*>(view.tabView()), nullptr);
    view.resize(1240, 1500);
    view.show();
    QElapsedTimer clock;
    clock.start();
    while (!view.isVisible() && clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QDir().mkpath(QB_SCREENSHOT_DIR);
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::polish}) {
        h.coordinator->appLanguage.set(language);
        settle(h, 400);
        const QImage image = view.grab().toImage();
        const QString name = language == AppLanguage::polish ? "rules-and-engine-pl" : "rules-and-engine-en";
        EXPECT_TRUE(image.save(QString(QB_SCREENSHOT_DIR) + "/" + name + ".png"));
        EXPECT_EQ(image.width(), 1240);
    }
    h.coordinator->stopMonitoring();
}

}  // namespace
}  // namespace qb
