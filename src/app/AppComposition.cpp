#include "app/AppComposition.h"

namespace qb {

AppServices composeProtection(const AppEnvironment& environment) {
    AppServices services;
    services.policyEngine = std::make_shared<const PolicyEngine>();
    services.interceptor = std::make_shared<ProcessInterceptor>(environment.signalSender, environment.processTable);
    services.signatureInspector = &CodeSignatureInspector::shared();
    services.hardener = std::make_shared<CredentialHardener>(*services.signatureInspector);
    services.autoStartManager = std::make_shared<AutoStartManager>(environment.configHome);
    services.processInspector = &ProcessInspector::shared();
    services.bridge = environment.bridge ? environment.bridge : std::make_shared<EndpointSecurityBridge>();

    ProcessLifecycleMonitor::Services lifecycle{.interceptor = *services.interceptor,
                                                .table = environment.processTable,
                                                .realHomeDirectory = environment.realHomeDirectory};
    services.lifecycleMonitor = std::make_shared<ProcessLifecycleMonitor>(*services.processInspector, lifecycle);

    services.monitor = FileAccessMonitor::make({.interceptor = *services.interceptor,
                                                .table = environment.processTable,
                                                .processInspector = services.processInspector,
                                                .bridge = services.bridge,
                                                .lifecycleMonitor = services.lifecycleMonitor,
                                                .runningUnderTests = environment.runningUnderTests,
                                                .realHomeDirectory = environment.realHomeDirectory});

    CoordinatorOptions options;
    options.homeDirectory = environment.homeDirectory;
    options.storageDirectory = environment.storageDirectory;
    options.monitor = services.monitor;
    options.interceptor = services.interceptor;
    options.policyEngine = services.policyEngine;
    options.mainQueue = environment.mainQueue;
    options.sessionEvents = environment.sessionEvents;
    options.localization = environment.localization;
    options.preferredLanguages = environment.preferredLanguages;
    options.autoStartManager = services.autoStartManager;
    options.executablePath = environment.executablePath;
    options.hardener = services.hardener;
    // The environment's sender outlives the services; the pointer does not own it.
    options.signalSender = std::shared_ptr<SignalSender>(std::shared_ptr<SignalSender>{}, &environment.signalSender);
    options.configHome = environment.configHome;
    options.autoStartMonitoring = true;
    options.runningUnderTests = environment.runningUnderTests;
    services.coordinator = ProtectionCoordinator::make(options);
    return services;
}

}  // namespace qb
