// The floating alert panel on a real coordinator with a manual main queue: which event it shows
// after each change of the pending list and the log, and when it hides.
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QToolButton>
#include <QWidget>

#include "coordinator/CoordinatorHarness.h"
#include "views/alert/CriticalAlertCardView.h"
#include "views/alert/FloatingAlertPanelController.h"

namespace qb {
namespace {

using testing::CoordinatorHarness;

// Puts the controller on a real coordinator, with the process interceptor, clock and queue coming
// from the harness. A detection goes through the coordinator to onCriticalAlert and from there to
// the panel; a menu choice goes back from the card to the coordinator, whose changed lists then
// decide what the panel shows.
class PanelTest : public ::testing::Test {
protected:
    PanelTest() : coordinator(h.make(/*autoStartMonitoring=*/true)) {
        // Moves the manual queue on before the controller exists, so start-up work due by then
        // runs with no panel to react to it.
        h.queue->advance(1);
        controller = std::make_unique<FloatingAlertPanelController>(
            coordinator, [this](const AccessEvent& e) { details.push_back(e.id); }, [this] { ++beeps; },
            h.localization);
        // The fixture makes this connection, not the controller. The lambda uses the controller
        // member, so a test that destroys the controller has to clear the callback before the next
        // alert. The flag true asks for the sound, which beeps counts.
        coordinator->onCriticalAlert = [this](const AccessEvent& e) { controller->presentAlert(e, true); };
    }
    // No event loop runs here, so objects waiting for deferred deletion are deleted by hand, while
    // the fixture's members still exist.
    ~PanelTest() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // A read of the key reported by the engine: held in the armed mode, a critical alert.
    AccessEvent held(int32_t pid, const std::string& relative = ".ssh/id_ed25519") {
        h.monitor->onDetection(testing::actor(pid), h.home + "/" + relative, "reads", "VNode/libproc", false,
                               std::nullopt, std::nullopt);
        h.queue->drain();
        // The log keeps its newest entry at the front, so this is the event just reported.
        return coordinator->accessLog.get().front();
    }
    // A stopped event, as the strict mode logs one.
    AccessEvent stopped(int32_t pid) {
        // Goes straight into the coordinator and doesn't drain, since the panel is expected to
        // change during the call. The note matters: a later test sends the same text again to show
        // that an equal note counts as no change.
        testing::EventSpec s;
        s.pid = pid;
        s.verdict = AccessVerdict::stopped;
        s.timestamp = h.clock->now();
        s.note = "Denied & terminated (SIGKILL)";
        const AccessEvent e = testing::event(s);
        coordinator->ingestDetectedEvent(e, std::nullopt);
        return e;
    }
    // An allowed read, logged only.
    AccessEvent allowedRead(int32_t pid) {
        // Only builds the event, with the spec's default verdict; the caller passes it to the
        // coordinator.
        testing::EventSpec s;
        s.pid = pid;
        s.timestamp = h.clock->now();
        return testing::event(s);
    }
    // Copies the id out, because the displayed event behind the reference changes with the next
    // alert and is empty while the panel is hidden.
    std::optional<Uuid> shownID() const {
        const auto& shown = controller->currentDisplayedEvent();
        return shown ? std::optional<Uuid>(shown->id) : std::nullopt;
    }
    void choose(QMenu* menu, int item) {
        std::vector<QAction*> actions;
        for (QAction* a : menu->actions())
            if (!a->isSeparator()) actions.push_back(a);
        // A failed ASSERT returns from this helper only, so the calling test carries on without
        // the choice having been made.
        ASSERT_LT(size_t(item), actions.size());
        actions[size_t(item)]->trigger();
        // Lets work posted by the verdict finish, so callers can check the interceptor and the
        // panel at once.
        h.queue->drain();
    }
    void allowOnce() { choose(controller->card()->allowMenu(), 0); }

    // Members are destroyed in reverse order: the controller before the coordinator, and the
    // coordinator before the harness it runs on.
    CoordinatorHarness h;
    std::shared_ptr<ProtectionCoordinator> coordinator;
    std::unique_ptr<FloatingAlertPanelController> controller;
    std::vector<Uuid> details;
    int beeps = 0;
};

TEST_F(PanelTest, ASecondHeldEventReplacesTheCardWithASound) {
    EXPECT_FALSE(controller->isPanelVisible());
    // The window is created with the first alert, not with the controller.
    EXPECT_EQ(controller->panel(), nullptr);
    const AccessEvent first = held(500);
    ASSERT_TRUE(controller->isPanelVisible());
    EXPECT_EQ(shownID(), first.id);
    EXPECT_EQ(controller->card()->event().id, first.id);
    EXPECT_EQ(beeps, 1);
    QWidget* panel = controller->panel();

    const AccessEvent second = held(501);
    // The first event is still pending although its card is gone; it can come back once the second
    // is settled.
    EXPECT_EQ(coordinator->pendingHeldEvents.get().size(), 2u);
    EXPECT_EQ(shownID(), second.id);
    EXPECT_EQ(controller->card()->event().id, second.id);
    EXPECT_EQ(beeps, 2);
    EXPECT_EQ(controller->panel(), panel);  // one panel, reused

    // The floating, non-activating window at the top right of the primary screen.
    const Qt::WindowFlags flags = panel->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_TranslucentBackground));
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The panel is never lower than 265, and grows when the card needs more at a width of 440.
    const int height = std::max(265, controller->card()->heightForWidth(440));
    // Leaves 18 free at the right and 14 at the top. On an available area 1440 wide starting at 0,
    // x is 1440 - 440 - 18 = 982.
    EXPECT_EQ(panel->geometry(), QRect(available.x() + available.width() - 440 - 18, available.y() + 14, 440, height));
}

TEST_F(PanelTest, AStreamOfAlertsKeepsOnlyTheShownCard) {
    for (int i = 0; i < 20; ++i) {
        stopped(600 + i);
        h.queue->drain();
        // A card replaced through deleteLater would remain a child of the panel until these events
        // are sent, and would be counted below.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    ASSERT_NE(controller->panel(), nullptr);
    int cards = 0;
    for (QObject* child : controller->panel()->children()) cards += dynamic_cast<CriticalAlertCardView*>(child) != nullptr;
    EXPECT_EQ(cards, 1);
    // The loop uses pids 600 to 619, so this is the last alert.
    EXPECT_EQ(controller->card()->event().actor.pid, 619);
}

TEST_F(PanelTest, AllowingTheShownEventShowsTheNewestRemainingSilentlyAndTheLastHidesThePanel) {
    const AccessEvent a = held(500);
    const AccessEvent b = held(501);
    const AccessEvent c = held(502);
    ASSERT_EQ(shownID(), c.id);
    ASSERT_EQ(beeps, 3);

    allowOnce();
    EXPECT_EQ(h.interceptor->resumed, (std::vector<int32_t>{502}));
    // Of the two events left, the newer one is shown. The sound count stays at 3 because falling
    // back to a waiting event is not a new alert.
    EXPECT_EQ(shownID(), b.id);
    EXPECT_EQ(controller->card()->event().id, b.id);
    EXPECT_TRUE(controller->isPanelVisible());
    EXPECT_EQ(beeps, 3);

    allowOnce();
    EXPECT_EQ(shownID(), a.id);
    allowOnce();
    EXPECT_EQ(h.interceptor->resumed, (std::vector<int32_t>{502, 501, 500}));
    EXPECT_TRUE(coordinator->pendingHeldEvents.get().empty());
    EXPECT_FALSE(controller->isPanelVisible());
    EXPECT_FALSE(controller->currentDisplayedEvent());
    EXPECT_EQ(beeps, 3);
}

TEST_F(PanelTest, DenyKillsTheShownProcessAndShowsTheNext) {
    const AccessEvent a = held(500);
    held(501);
    choose(controller->card()->denyMenu(), 0);
    EXPECT_EQ(h.interceptor->terminated, (std::vector<int32_t>{501}));
    EXPECT_EQ(shownID(), a.id);
    // The first denial brought event a onto the card, so this choice acts on process 500. Both
    // deny items end in a termination.
    choose(controller->card()->denyMenu(), 1);  // with a permanent block rule
    EXPECT_EQ(h.interceptor->terminated, (std::vector<int32_t>{501, 500}));
    EXPECT_FALSE(controller->isPanelVisible());
}

TEST_F(PanelTest, AnotherPendingEventOfTheSameProcessAndVaultKeepsTheCard) {
    const AccessEvent shown = held(500);
    AccessEvent again = shown;
    again.id = Uuid::random();
    // Sets the list directly, and the panel reacts without a drain. The id is new but the process
    // and vault are the same, which is enough to keep the shown event with its old id.
    coordinator->pendingHeldEvents.set(AccessEventList{again});
    EXPECT_EQ(shownID(), shown.id);
    EXPECT_EQ(controller->card()->event().id, shown.id);

    // An event of another process only: the newest of the list, silently.
    AccessEvent other = shown;
    other.id = Uuid::random();
    // With another pid the shown event no longer has a match in the list, so the front entry takes
    // its place.
    other.actor.pid = 777;
    coordinator->pendingHeldEvents.set(AccessEventList{other});
    EXPECT_EQ(shownID(), other.id);
    EXPECT_EQ(beeps, 1);

    coordinator->pendingHeldEvents.set(AccessEventList{});
    EXPECT_FALSE(controller->isPanelVisible());
}

TEST_F(PanelTest, AStoppedEventStaysUntilItsEntryLeavesTurnsAllowedOrGetsANewNote) {
    // The three ways in which a stopped event's log entry can cease to support its card.
    enum class Change { removed, allowed, newNote };
    for (Change change : {Change::removed, Change::allowed, Change::newNote}) {
        SCOPED_TRACE(int(change));
        // Adding the loop value keeps the pids of the rounds apart: 500, 501 and 502 here, then
        // 600 and 700 onwards for the other two kinds.
        held(500 + int(change));  // waits beneath it
        const AccessEvent stop = stopped(600 + int(change));
        ASSERT_EQ(shownID(), stop.id);

        // Other changes of the log and the pending list leave it.
        held(700 + int(change));
        EXPECT_NE(shownID(), stop.id);  // a new critical alert does replace it
        // Puts the stopped event back on the card, silently, after the new alert replaced it.
        controller->presentAlert(stop, false);
        coordinator->ingestDetectedEvent(allowedRead(800), std::nullopt);
        // Sends the verdict and note the entry already has, so an update that changes nothing must
        // not take the card away.
        coordinator->updateEventState(stop.id, stop.actor.pid, AccessVerdict::stopped,
                                      "Denied & terminated (SIGKILL)");  // the same note
        EXPECT_EQ(shownID(), stop.id);

        switch (change) {
            // Clearing the log removes the stopped entry but leaves the pending list alone, so
            // there is still a held event to fall back to.
            case Change::removed: coordinator->clearAccessLog(); break;
            case Change::allowed:
                coordinator->updateEventState(stop.id, stop.actor.pid, AccessVerdict::allowed, "Allowed");
                break;
            case Change::newNote:
                coordinator->updateEventState(stop.id, stop.actor.pid, AccessVerdict::stopped, "Another note");
                break;
        }
        ASSERT_FALSE(coordinator->pendingHeldEvents.get().empty());
        // The front of the pending list is the newest held event, the one from the 700 range.
        EXPECT_EQ(shownID(), coordinator->pendingHeldEvents.get().front().id);
        EXPECT_TRUE(controller->isPanelVisible());
        // Settle what is pending for the next round.
        for (const auto& e : AccessEventList(coordinator->pendingHeldEvents.get())) coordinator->dismissPendingAlert(e);
        controller->dismissPanel();
    }
}

TEST_F(PanelTest, DismissKeepsTheProcessFrozenAndThePanelHiddenUntilTheNextAlert) {
    const AccessEvent a = held(500);
    held(501);
    // Dismissing gives no verdict: the process stays held and both events stay pending.
    controller->card()->dismissButton()->click();
    EXPECT_FALSE(controller->isPanelVisible());
    EXPECT_FALSE(controller->currentDisplayedEvent());
    EXPECT_TRUE(h.interceptor->held.contains(501));
    EXPECT_TRUE(h.interceptor->resumed.empty());
    EXPECT_EQ(coordinator->pendingHeldEvents.get().size(), 2u);

    // Takes one event off the pending list while 501 still waits. A change of the list alone must
    // not bring back a dismissed panel; the new alert further down does.
    coordinator->allowEvent(a, RuleDuration::once, false);  // the pending list changes
    coordinator->ingestDetectedEvent(allowedRead(800), std::nullopt);
    h.queue->drain();
    EXPECT_FALSE(controller->isPanelVisible());

    const AccessEvent c = held(502);
    EXPECT_TRUE(controller->isPanelVisible());
    EXPECT_EQ(shownID(), c.id);
}

TEST_F(PanelTest, DetailsOpensTheEventAndHidesThePanel) {
    const AccessEvent a = held(500);
    controller->card()->detailsButton()->click();
    // The handler receives the shown event itself, and opening the details leaves its process
    // held, as dismissing does.
    EXPECT_EQ(details, (std::vector<Uuid>{a.id}));
    EXPECT_FALSE(controller->isPanelVisible());
    EXPECT_TRUE(h.interceptor->held.contains(500));
}

TEST_F(PanelTest, DisablingProtectionHidesThePanelAndOtherModesDoNotShowIt) {
    held(500);
    coordinator->setGlobalProtectionMode(VaultProtectionMode::disabled);
    EXPECT_FALSE(controller->isPanelVisible());
    EXPECT_FALSE(controller->currentDisplayedEvent());
    // Arming again must not restore the panel that disabling closed; it takes a new alert.
    coordinator->setGlobalProtectionMode(VaultProtectionMode::armedHold);
    h.queue->drain();
    EXPECT_FALSE(controller->isPanelVisible());

    held(501);
    ASSERT_TRUE(controller->isPanelVisible());
    coordinator->setGlobalProtectionMode(VaultProtectionMode::watchOnly);
    EXPECT_TRUE(controller->isPanelVisible());
}

TEST_F(PanelTest, WithoutTheCoordinatorNothingIsShownAndAVerdictHidesThePanel) {
    const AccessEvent a = held(500);
    CriticalAlertCardView* card = controller->card();
    coordinator->onCriticalAlert = nullptr;
    // With the coordinator gone, presentAlert leaves the old card, its event and the sound count
    // as they were.
    coordinator.reset();  // the controller does not keep it alive
    AccessEvent b = a;
    b.id = Uuid::random();
    controller->presentAlert(b, true);
    EXPECT_EQ(controller->card(), card);
    EXPECT_EQ(card->event().id, a.id);
    EXPECT_EQ(beeps, 1);
    // The old card still takes a verdict and the panel closes, but no process is resumed, since
    // there is no coordinator left to carry it out.
    choose(card->allowMenu(), 0);
    EXPECT_FALSE(controller->isPanelVisible());
    EXPECT_TRUE(h.interceptor->resumed.empty());
}

TEST_F(PanelTest, AControllerGoneBeforeTheCoordinatorLeavesNothingSubscribed) {
    held(500);
    controller.reset();
    // The fixture's lambda would otherwise use the controller pointer that was just reset when the
    // next alert arrives.
    coordinator->onCriticalAlert = nullptr;
    held(501);
    // This, the held event above and clearing the log below touch the mode, the pending list and
    // the log, which the panel reacts to in other tests. The test passes by getting through them
    // without touching the destroyed controller.
    coordinator->setGlobalProtectionMode(VaultProtectionMode::disabled);
    coordinator->clearAccessLog();
    SUCCEED();
}

TEST(PanelPlacementTest, TopRightOfTheAvailableAreaOrOfAnAssumedScreen) {
    // With no screen the area is taken to start at 0 and be 1440 wide: 982 + 440 + 18 = 1440. The
    // height is passed through unchanged.
    EXPECT_EQ(FloatingAlertPanelController::topRightFrame({440, 265}, nullptr), QRect(982, 14, 440, 265));
    EXPECT_EQ(FloatingAlertPanelController::topRightFrame({440, 300}, nullptr), QRect(982, 14, 440, 300));
    QScreen* screen = FloatingAlertPanelController::placementScreen();
    ASSERT_NE(screen, nullptr);
    const QRect available = screen->availableGeometry();
    // QRect::right() is the last column inside the rectangle, hence the + 1; 458 is the width of
    // 440 plus the margin of 18.
    EXPECT_EQ(FloatingAlertPanelController::topRightFrame({440, 270}, screen),
              QRect(available.right() + 1 - 458, available.top() + 14, 440, 270));
}

// A language change rewraps every text of the card: the panel follows its new height, so no
// fact is cut off or drawn over another, in either direction.
TEST_F(PanelTest, ThePanelFollowsTheCardsHeightWhenTheLanguageChanges) {
    // A name whose headline takes two lines in English and three in Polish.
    h.monitor->onDetection(testing::actor(500, "token-harvester", "/usr/bin/token-harvester"),
                           h.home + "/.ssh/id_ed25519", "reads", "VNode/libproc", false, std::nullopt, std::nullopt);
    h.queue->drain();
    ASSERT_TRUE(controller->isPanelVisible());
    QWidget* panel = controller->panel();
    // Checks that the card has exactly the height its texts need, that the panel follows it down
    // to the minimum of 265, and that the visible children lie inside the card. It returns the
    // height so that the languages can be compared.
    auto fits = [&](const char* language) {
        QCoreApplication::processEvents();
        CriticalAlertCardView* card = controller->card();
        const int height = card->heightForWidth(440);
        EXPECT_EQ(card->height(), height) << language;
        EXPECT_EQ(panel->height(), std::max(265, height)) << language;
        for (QWidget* child : card->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!child->isVisible()) continue;
            EXPECT_TRUE(card->rect().contains(child->geometry())) << language;
        }
        return height;
    };
    const int english = fits("en");
    h.localization->setPreference(AppLanguage::polish, {"en"});
    h.queue->drain();
    const int polish = fits("pl");
    // With equal heights the test would prove nothing about resizing.
    EXPECT_NE(polish, english);  // the Polish texts take more lines
    h.localization->setPreference(AppLanguage::english, {"en"});
    h.queue->drain();
    // Going back has to undo the change in height as well, so a panel that only ever grows would
    // fail here.
    EXPECT_EQ(fits("en again"), english);
}

}  // namespace
}  // namespace qb
