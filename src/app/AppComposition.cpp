#include "app/AppComposition.h"

namespace qb {

AppServices composeProtection(const AppEnvironment& environment) {
    AppServices services;
    services.policyEngine = std::make_shared<const PolicyEngine>();
    services.interceptor = std::make_shared<ProcessInterceptor>(environment.signalSender, environment.processTable);
    services.signatureInspector = &CodeSignatureInspector::shared();
    services.processInspector = &ProcessInspector::shared();
    services.bridge = environment.bridge ? environment.bridge : std::make_shared<EndpointSecurityBridge>();

    ProcessLifecycleMonitor::Services lifecycle{.interceptor = *services.interceptor,
                                                .table = environment.processTable,
                                                .realHomeDirectory = environment.realHomeDirectory};
    services.lifecycleMonitor = std::make_shared<ProcessLifecycleMonitor>(*services.processInspector, lifecycle);

    FileAccessMonitor::Parts parts;
    parts.processInspector = services.processInspector;
    parts.interceptor = services.interceptor.get();
    parts.table = &environment.processTable;
    parts.bridge = services.bridge;
    parts.lifecycleMonitor = services.lifecycleMonitor;
    parts.runningUnderTests = environment.runningUnderTests;
    parts.realHomeDirectory = environment.realHomeDirectory;
    services.monitor = FileAccessMonitor::make(parts);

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
    options.autoStartMonitoring = true;
    options.runningUnderTests = environment.runningUnderTests;
    services.coordinator = ProtectionCoordinator::make(options);
    return services;
}

}  // namespace qb
