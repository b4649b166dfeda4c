// Under a real X server: the Rules & Engine tab of the control-center window over a real
// coordinator in a temporary home, in both languages, saved as PNG files to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>

#include "coordinator/LiveProtectionHarness.h"
#include "views/CoordinatorSignals.h"
#include "views/controlcenter/ControlCenterView.h"
#include "views/controlcenter/rules/RulesAndSettingsView.h"

namespace qb {
namespace {

// Drives the control-center window from the harness: state is set on the coordinator or the fake
// source, carried over by the harness queue, and then read from the tab's widgets or grabbed as an
// image. The settling loop alternates between draining that queue and running Qt events until the
// time is up, because work from one side can give the other more to do. A change therefore has to
// be followed by settling before anything is checked or saved. The first test saves the tab with
// sample rules, and the second follows the kernel counters line through languages, new figures and
// loss of the active status.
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
    // Creation and expiry both come from one reading of the harness clock, not the system's. The
    // name ends the long path, so a path cut in the middle can still show it.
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
    // The tab was selected before the view was built, and the cast gives null if another tab came
    // up.
    ASSERT_NE(dynamic_cast<RulesAndSettingsView*>(view.tabView()), nullptr);
    view.resize(1240, 1500);
    view.show();
    QElapsedTimer clock;
    clock.start();
    while (!view.isVisible() && clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Saving an image does not create missing folders, so without this the save would return
    // false.
    QDir().mkpath(QB_SCREENSHOT_DIR);
    for (const AppLanguage language : {AppLanguage::english, AppLanguage::polish}) {
        h.coordinator->appLanguage.set(language);
        settle(h, 400);
        const QImage image = view.grab().toImage();
        const QString name = language == AppLanguage::polish ? "rules-and-engine-pl" : "rules-and-engine-en";
        EXPECT_TRUE(image.save(QString(QB_SCREENSHOT_DIR) + "/" + name + ".png"));
        // Counted in image pixels: it holds at a device pixel ratio of 1, and only if the
        // contents' minimum width fits into 1240.
        EXPECT_EQ(image.width(), 1240);
    }
    h.coordinator->stopMonitoring();
}

TEST(RulesAndSettingsScreenshotTest, TheKernelRowShowsTheGatesCountersOnlyWhileItIsActive) {
    testing::LiveProtectionHarness h;
    // Status and counters are both in place before the queue advances, so the same step picks them
    // up.
    h.source->status = EndpointSecurityStatus::activeKernelAuth();
    // The figures add up: 1180 + 20 + 4 = 1204 events, and the 4 answered by budget split into 1
    // allowed and 3 refused.
    h.source->setCounters({.events = 1204, .answeredByHandler = 1180, .answeredByReuse = 20, .answeredByBudget = 4,
                           .allowedByBudget = 1, .refusedByBudget = 3, .replyErrors = 0});
    h.coordinator->selectedTab.set(ControlCenterTab::settings);
    h.queue->advance(1);  // the status copied after the start, the counters read with it
    ASSERT_EQ(h.coordinator->endpointSecurityStatus.get(), EndpointSecurityStatus::activeKernelAuth());
    CoordinatorSignals signals(h.coordinator, h.queue, h.localization);
    ControlCenterView view({h.coordinator, &signals, h.localization});
    auto* tab = dynamic_cast<RulesAndSettingsView*>(view.tabView());
    ASSERT_NE(tab, nullptr);
    view.resize(1240, 900);
    view.show();
    QElapsedTimer clock;
    clock.start();
    while (!view.isVisible() && clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QDir().mkpath(QB_SCREENSHOT_DIR);

    // The number format differs by language: English groups 1204 as 1,204, while Polish leaves
    // four digits together.
    const struct {
        AppLanguage language;
        const char* line;
        const char* screenshot;
    } languages[] = {
        {AppLanguage::english,
         "1,204 opens · 1,180 judged · 20 reused · 4 timed out (1 allowed as decided before, 3 refused by budget) · 0 "
         "answer errors",
         "rules-and-engine-kernel-counters-en"},
        {AppLanguage::polish,
         "Otwarcia: 1204 · ocenione: 1180 · z wcześniejszej decyzji: 20 · po limicie czasu: 4 (w tym przepuszczone jak "
         "poprzednio: 1, odrzucone bez oceny: 3) · błędy odpowiedzi: 0",
         "rules-and-engine-kernel-counters-pl"},
    };
    for (const auto& l : languages) {
        h.coordinator->appLanguage.set(l.language);
        settle(h, 400);
        // Fetched again after each switch, so the check does not depend on the label outliving a
        // change of language.
        QLabel* line = tab->widgets().kernelCounters;
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->text().toStdString(), l.line);
        EXPECT_TRUE(line->isVisible());
        EXPECT_GT(line->height(), 0);
        EXPECT_TRUE(view.grab().toImage().save(QString(QB_SCREENSHOT_DIR) + "/" + l.screenshot + ".png"));
    }

    // New figures rewrite the line and leave the rest of the tab as it was.
    QLabel* const line = tab->widgets().kernelCounters;
    QLabel* const cardTitle = tab->widgets().layersCardTitle;
    // Five digits bring out the Polish grouping, a no-break space as in 23 456. Again 23000 + 400
    // + 56 = 23456, this time with all 56 refused.
    h.source->setCounters({.events = 23456, .answeredByHandler = 23000, .answeredByReuse = 400, .answeredByBudget = 56,
                           .allowedByBudget = 0, .refusedByBudget = 56, .replyErrors = 1});
    // Moves the harness queue on by one full refresh interval, so that the next reading of the
    // counters falls due.
    h.queue->advance(ProtectionCoordinator::kernelCountersRefreshIntervalSeconds);
    settle(h, 200);
    EXPECT_EQ(tab->widgets().kernelCounters, line);
    EXPECT_EQ(tab->widgets().layersCardTitle, cardTitle);
    EXPECT_EQ(line->text().toStdString(),
              "Otwarcia: 23\u00A0456 · ocenione: 23\u00A0000 · z wcześniejszej decyzji: 400 · po limicie czasu: 56 (w tym "
              "przepuszczone jak poprzednio: 0, odrzucone bez oceny: 56) · błędy odpowiedzi: 1");
    h.coordinator->appLanguage.set(AppLanguage::english);
    settle(h, 200);
    // A single error takes the singular, "1 answer error", where the earlier 0 took "answer
    // errors".
    EXPECT_EQ(tab->widgets().kernelCounters->text().toStdString(),
              "23,456 opens · 23,000 judged · 400 reused · 56 timed out (0 allowed as decided before, 56 refused by "
              "budget) · 1 answer error");

    // Not active: no line.
    h.coordinator->endpointSecurityStatus.set(EndpointSecurityStatus::rootPrivilegesRequired());
    settle(h, 200);
    EXPECT_EQ(tab->widgets().kernelCounters, nullptr);
    // Leaving the active status also resets the stored counters to their defaults, so old figures
    // do not linger behind the removed line.
    EXPECT_EQ(h.coordinator->kernelAuthorizationCounters.get(), EndpointSecurityBridge::Counters{});
    h.coordinator->stopMonitoring();
    settle(h, 200);
    // Stopping must not bring the line back.
    EXPECT_EQ(tab->widgets().kernelCounters, nullptr);
}

}  // namespace
}  // namespace qb
