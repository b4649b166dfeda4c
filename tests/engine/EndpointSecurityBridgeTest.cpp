#include <gtest/gtest.h>

#include <cerrno>

#include "engine/EndpointSecurityBridge.h"
#include "support/TempHome.h"
#include "support/Unprivileged.h"

namespace qb {
namespace {

using Status = EndpointSecurityStatus;

TEST(EndpointSecurityStatusTest, TitlesInBothLanguages) {
    struct Case {
        Status status;
        const char* english;
        const char* polish;
    };
    const Case cases[] = {
        {Status::activeKernelAuth(), "EndpointSecurity Kernel Auth Active", "Autoryzacja jądra EndpointSecurity aktywna"},
        {Status::entitlementNotPresent(), "User-Space VNode + libproc Guard Active (ES Entitlement Optional)",
         "Ochrona VNode + libproc aktywna (uprawnienie ES opcjonalne)"},
        {Status::rootPrivilegesRequired(), "User-Space Guard Active (Run Daemon as Root for ES Auth)",
         "Ochrona przestrzeni użytkownika aktywna (ES Auth wymaga root)"},
        {Status::fullDiskAccessRequired(), "Full Disk Access Needed for ES Client",
         "Klient ES wymaga Pełnego dostępu do dysku"},
        {Status::disabled(), "Paused", "Wstrzymano"},
        {Status::error("ES code 9"), "Fallback Guard Active (ES code 9)", "Aktywna ochrona zastępcza (ES code 9)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.status.displayTitle(), c.english);
        EXPECT_EQ(c.status.localizedDisplayTitle(ResolvedLanguage::english), c.english);
        EXPECT_EQ(c.status.localizedDisplayTitle(ResolvedLanguage::polish), c.polish);
        EXPECT_EQ(c.status.isKernelBlockingActive(), c.status.kind == Status::Kind::activeKernelAuth) << c.english;
    }
}

TEST(EndpointSecurityStatusTest, ErrorsCompareByMessage) {
    EXPECT_EQ(Status::error("Subscribe failed"), Status::error("Subscribe failed"));
    EXPECT_NE(Status::error("Subscribe failed"), Status::error("Invalid argument"));
    EXPECT_NE(Status::error("Subscribe failed"), Status::disabled());
}

TEST(EndpointSecurityBridgeTest, GroupCreationErrorsMapToStatuses) {
    struct Case {
        int errorNumber;
        uid_t euid;
        Status expected;
    };
    const Case cases[] = {
        {EPERM, 1000, Status::rootPrivilegesRequired()},
        {EPERM, 0, Status::entitlementNotPresent()},
        {EINVAL, 1000, Status::error("Invalid argument")},
        {EMFILE, 0, Status::error("Too many ES clients")},
        {ENOMEM, 0, Status::error("ES code " + std::to_string(ENOMEM))},
        {9, 1000, Status::error("ES code 9")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EndpointSecurityBridge::statusForClientError(c.errorNumber, c.euid), c.expected) << c.errorNumber;
}

TEST(EndpointSecurityBridgeTest, OrdinaryUserIsRefusedAndCanRetry) {
    EXPECT_EQ(EndpointSecurityBridge().status(), Status::disabled());
    test::TempHome home;
    const std::string file = home.writeFile("vault/key");
    EXPECT_EQ(testing::runUnprivileged([&]() -> std::string {
                  EndpointSecurityBridge bridge;
                  bool asked = false;
                  const auto handler = [&](const EndpointSecurityBridge::AuthOpenEvent&) { return asked = true; };
                  for (int attempt = 0; attempt < 2; ++attempt) {
                      const auto status = bridge.start({file}, handler);
                      if (status != Status::rootPrivilegesRequired()) return "start gave " + status.displayTitle();
                      if (bridge.status() != status) return "status not stored";
                  }
                  if (bridge.updateMarkedPaths({file})) return "marks moved without a client";
                  bridge.stop();
                  if (bridge.status() != Status::disabled()) return "stop left " + bridge.status().displayTitle();
                  return asked ? "handler called" : "";
              }),
              "");
}

}  // namespace
}  // namespace qb
