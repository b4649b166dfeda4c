// The whole road with the real file-access monitor as an ordinary user, whose kernel client the
// kernel itself refuses: the lifecycle monitor and the scan find the reader.
#include <gtest/gtest.h>

#include <thread>

#include "coordinator/LiveProtectionHarness.h"
#include "support/Unprivileged.h"

namespace qb {
namespace {

using namespace std::chrono_literals;

// A reader that keeps a Chromium cookie store open, at its Linux location, is frozen and
// logged under the Chrome vault.
TEST(UnprivilegedProtectionEndToEndTest, AReaderOfChromiumCookiesIsFrozen) {
    const std::string failure = testing::runUnprivileged([]() -> std::string {
        testing::LiveProtectionHarness h;
        const std::string cookies = h.secretFile(".config/chromium/Default/Cookies", "SQLite format 3");
        h.restartWithRealMonitor();
        if (h.coordinator->endpointSecurityStatus.get() != EndpointSecurityStatus::rootPrivilegesRequired())
            return "the kernel client was not refused";
        auto reader = h.spawn(test::testChildPath(), {"qb_test_child", "open:" + cookies + ":1"});
        std::optional<AccessEvent> pending;
        for (int i = 0; i < 1000 && !pending; ++i) {
            std::this_thread::sleep_for(10ms);
            h.queue->drain();
            pending = h.onlyPending();
        }
        std::string result;
        if (!pending)
            result = "the reader was never held";
        else if (pending->actor.pid != reader.pid())
            result = "another process was held";
        else if (pending->vaultID != "browser.chrome")
            result = "logged under " + pending->vaultID;
        else if (pending->touchedPath != cookies)
            result = "touched " + pending->touchedPath;
        else if (!test::waitForState(reader.pid(), 'T'))
            result = "the reader is not stopped";
        else if (!h.sender.refused().empty())
            result = "the guard refused a signal";
        EXPECT_TRUE(h.stopMonitoringAndWait());
        return result;
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace qb
