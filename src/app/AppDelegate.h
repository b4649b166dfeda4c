#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

#include "app/AppComposition.h"
#include "coordinator/ProtectionCoordinator.h"
#include "models/Localization.h"

namespace qb {

// What the delegate needs of the menu-bar controller; the tray fills it in.
class MenuBarShell {
public:
    virtual ~MenuBarShell() = default;
    virtual bool isPopoverShown() const = 0;
    virtual void closePopover() = 0;
};

// The application's delegate: builds the services, the coordinator and the menu-bar controller
// once when launching finishes, keeps them for the life of the process, and owns the one way
// out. Qt has no veto on quitting, so every quit request (menu, tray, a termination callback)
// calls requestQuit(), which asks, stops monitoring and quits the event loop once the stop has
// reported back (or the wait for it has run out: then the held processes are let go at once).
class AppDelegate final : public QObject {
public:
    enum class TerminateReply { now, cancel };
    // How long a quit waits for the stop to report back: past the kernel gate's answer budget,
    // which bounds what a worker being joined may still be judging.
    static constexpr int kQuitStopWaitMilliseconds = 3000;
    using MenuBarFactory = std::function<std::unique_ptr<MenuBarShell>(
        const std::shared_ptr<ProtectionCoordinator>& coordinator, std::function<void()> requestQuit)>;

    struct Options {
        // Set by tests that want the delegate alone: nothing is built and quitting is immediate.
        bool runningUnderTests = false;
        // The composition root, bound to its environment.
        std::function<AppServices()> composeServices;
        // Absent: no menu-bar controller.
        MenuBarFactory makeMenuBarController;
        // The active language of the quit alert.
        std::shared_ptr<LocalizationManager> localization;
    };

    explicit AppDelegate(Options options, QObject* parent = nullptr);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();
    TerminateReply applicationShouldTerminate();
    void applicationWillTerminate();
    static bool applicationShouldTerminateAfterLastWindowClosed() { return false; }

    // Every quit request: quits the event loop when applicationShouldTerminate() allows it.
    void requestQuit();
    // SIGTERM, SIGINT, SIGHUP: stop monitoring and quit, without asking.
    void terminateFromSignal(int signalNumber);

    const std::shared_ptr<ProtectionCoordinator>& coordinator() const { return services_.coordinator; }
    const AppServices& services() const { return services_; }
    MenuBarShell* menuBarController() const { return menuBarController_.get(); }
    bool isAskingToQuit() const { return asking_; }
    // A quit was accepted; the event loop ends once the stop has reported back.
    bool isQuitting() const { return quitting_; }
    // Stops started by the delegate that have not reported back yet.
    int stopsAwaited() const { return stopsAwaited_; }

private:
    void stopMonitoring();
    // Quits the event loop once every stop has reported back, or when the wait runs out.
    void quitOnceStopped();
    void leaveEventLoop();

    Options options_;
    AppServices services_;
    std::unique_ptr<MenuBarShell> menuBarController_;
    bool launched_ = false;
    bool asking_ = false;
    bool quitting_ = false;
    bool left_ = false;
    int stopsAwaited_ = 0;
};

}  // namespace qb
