#include "app/AppComposition.h"


namespace qb {

AppServices composeProtection(const AppEnvironment& environment) {
    AppServices services;
    services.policyEngine = std::make_shared<const PolicyEngine>();
    services.interceptor = std::make_shared<ProcessInterceptor>(environment.signalSender, environment.processTable);
    // Before anything can be frozen: monitoring starts with the coordinator. From here on a
    // process is held only while a keeper runs that would continue it should we end.
    if (!environment.keeperExecutable.empty()) {
        services.keeper = KeeperSupervisor::forProgram(environment.keeperExecutable);
        services.interceptor->useKeeper(services.keeper);
    }
    services.signatureInspector = &CodeSignatureInspector::shared();
    services.hardener = std::make_shared<CredentialHardener>(*services.signatureInspector);
    services.autoStartManager = std::make_shared<AutoStartManager>(environment.configHome);
    // Its own defaults: the bundle's manifest address or the built-in one, the pinned hosts and
    // the staging folder.
    services.autoUpdateManager = std::make_shared<AutoUpdateManager>();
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
    options.keeper = services.keeper;
    options.policyEngine = services.policyEngine;
    options.mainQueue = environment.mainQueue;
    options.sessionEvents = environment.sessionEvents;
    options.localization = environment.localization;
    options.preferredLanguages = environment.preferredLanguages;
    options.hardener = services.hardener;
    // The environment outlives the services: the coordinator shares the sender without owning it.
    options.signalSender = std::shared_ptr<SignalSender>(std::shared_ptr<void>(), &environment.signalSender);
    options.configHome = environment.configHome;
    options.autoStartManager = services.autoStartManager;
    options.autoUpdateManager = services.autoUpdateManager;
    options.confirmInstallWhilePending = environment.confirmInstallWhilePending;
    options.requestTermination = environment.requestTermination;
    options.revealInFileManager = environment.revealInFileManager;
    options.executablePath = environment.executablePath;
    // Ten intakes a second under a stream of routine reads: the log's views refresh four times a
    // second, and alerts do not wait.
    options.routineReportWindowSeconds = 0.1;
    options.autoStartMonitoring = true;
    options.runningUnderTests = environment.runningUnderTests;
    services.coordinator = ProtectionCoordinator::make(options);
    return services;
}

}  // namespace qb
