// Installation of a staged update in place of the running bundle, and the relaunch.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "models/Unicode.h"
#include "platform/BundleInfo.h"
#include "platform/FileSystem.h"
#include "platform/FileTree.h"
#include "platform/Uuid.h"
#include "services/AutoUpdateError.h"
#include "services/AutoUpdateManager.h"
#include "services/AutoUpdateSecurityPolicy.h"

namespace qb {

namespace {

// Works on the text alone: "/Applications/Quellbarrow.app" gives "/Applications", "/x" gives "/",
// and a bare name gives ".". A trailing slash would leave the folder itself as the result, so the
// install standardizes the target first.
std::string parentFolder(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The errno a file operation failed with; 0 for any other error.
int errnoOf(const std::exception& error) {
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    if (system == nullptr) return 0;
    // Other categories number their errors in their own way, so a value equal to EPERM there would
    // mean something else. The 0 returned for them matches neither code classifyBundleWriteError
    // looks for.
    const auto& category = system->code().category();
    return category == std::generic_category() || category == std::system_category() ? system->code().value() : 0;
}

// The errno of the error that caused this one, when it carries one.
int causeErrnoOf(const std::exception& error) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    if (nested == nullptr || !nested->nested_ptr()) return 0;
    try {
        // Rethrowing is how a nested exception gives back its cause with its type intact. The
        // search goes one level deep; a cause of the cause is not looked at.
        nested->rethrow_nested();
    } catch (const std::exception& cause) {
        return errnoOf(cause);
    } catch (...) {
    }
    return 0;
}

// renameReplacing reports failure as an errno value. Wrapping it in the generic category lets
// errnoOf recognize it when the error is classified.
std::system_error systemError(int error, const std::string& path) {
    return std::system_error(error, std::generic_category(), path);
}

std::exception_ptr mainThreadGone() {
    return std::make_exception_ptr(std::runtime_error("The application ended before the update could be installed."));
}

}  // namespace

// One task handed to the main thread, settled once: by the task, by its being dropped unrun, or
// by an abandon.
struct AutoUpdateManager::MainThreadHop {
    std::mutex lock;
    std::condition_variable changed;
    // Guarded, like failure, by lock. Once true it stays true, and failure no longer changes.
    bool settled = false;
    // Null when the step finished normally; otherwise what the waiting thread rethrows.
    std::exception_ptr failure;

    bool isSettled() {
        std::lock_guard guard(lock);
        return settled;
    }
    // The first outcome wins. After done() has settled the hop with null, the later destruction of
    // Unrun tries to settle it with an error, and that attempt must be ignored.
    void settle(std::exception_ptr outcome) {
        {
            std::lock_guard guard(lock);
            if (settled) return;
            settled = true;
            failure = std::move(outcome);
        }
        changed.notify_all();
    }
};

// Turns an asynchronous step into a blocking call: the hop is shared by the waiting thread, the
// queued task and the copies of `done`, and whichever event comes first ends the wait. An empty
// step counts as done.
void AutoUpdateManager::hopToMainAndWait(MainQueue& queue, const MainThreadStep& step) {
    if (!step) return;
    auto hop = std::make_shared<MainThreadHop>();
    {
        // The flag is tested and the hop published under one lock. An abandon therefore either
        // comes first and is seen here, or comes later and finds the hop in currentHop_; otherwise
        // a wait could slip between the two and not be ended.
        std::lock_guard guard(hopLock_);
        if (mainThreadAbandoned_) std::rethrow_exception(mainThreadGone());
        currentHop_ = hop;
    }
    // Whichever copy of the task or of its `done` goes last settles the hop, if the step did not.
    struct Unrun {
        explicit Unrun(std::shared_ptr<MainThreadHop> h) : hop(std::move(h)) {}
        Unrun(const Unrun&) = delete;
        Unrun& operator=(const Unrun&) = delete;
        ~Unrun() { hop->settle(mainThreadGone()); }
        std::shared_ptr<MainThreadHop> hop;
    };
    // The shared pointer keeps the task copyable while all its copies share one Unrun. The step is
    // held by value, so the task has its own copy of the function object.
    auto task = [unrun = std::make_shared<Unrun>(hop), step] {
        if (unrun->hop->isSettled()) return;  // abandoned: the install has given up on it
        try {
            // `done` holds the Unrun too, so a step that returns early and finishes later does not
            // count as dropped while a copy of `done` is alive.
            step([unrun] { unrun->hop->settle(nullptr); });
        } catch (...) {
            unrun->hop->settle(std::current_exception());
        }
    };
    // Queuing from the main thread would deadlock: that thread would sit in the wait below and not
    // reach the task.
    if (queue.isCurrent())
        task();
    else
        queue.async(std::move(task));
    // There is no timeout. The predicate also covers a hop settled before the wait began, as when
    // the task ran directly above.
    std::unique_lock wait(hop->lock);
    hop->changed.wait(wait, [&] { return hop->settled; });
    if (hop->failure) std::rethrow_exception(hop->failure);
}

// The flag is not reset here or by the hops, so a later hopToMainAndWait with a step throws before
// queuing it. The hop is settled after hopLock_ is released, so the two locks are not held
// together.
void AutoUpdateManager::abandonMainThreadWaits() {
    std::shared_ptr<MainThreadHop> waiting;
    {
        std::lock_guard guard(hopLock_);
        mainThreadAbandoned_ = true;
        waiting = currentHop_.lock();
    }
    if (waiting) waiting->settle(mainThreadGone());
}

std::string AutoUpdateManager::resolveUntranslocatedBundleURL(const std::string& path) {
    // Purely lexical: "/Applications/./Quellbarrow.app/" becomes "/Applications/Quellbarrow.app",
    // and symbolic links are not resolved. Normalizing can leave a trailing slash, which the loop
    // strips without reducing "/" to nothing.
    std::string standardized = std::filesystem::path(path).lexically_normal().string();
    while (standardized.size() > 1 && standardized.back() == '/') standardized.pop_back();
    return standardized;
}

void AutoUpdateManager::validateTargetInstallBundleURL(const std::string& path) {
    const std::string target = resolveUntranslocatedBundleURL(path);
    if (!target.ends_with(".app") || target.starts_with("/Volumes/") ||
        target.find("/AppTranslocation/") != std::string::npos || target.find("/DerivedData/") != std::string::npos ||
        target.find("/QuellbarrowDerivedData/") != std::string::npos)
        throw AutoUpdateError::readOnlyOrTranslocatedInstallLocation(target);
    // The swap is made by renames within the parent folder, so it is that folder's write
    // permission that counts.
    const std::string folder = parentFolder(target);
    if (!isWritableByUs(folder)) throw AutoUpdateError::installationWritePermissionDenied(folder);
}

AutoUpdateError AutoUpdateManager::classifyBundleWriteError(const std::exception& error, const std::string& targetPath,
                                                            const std::string& parentDir) {
    if (const auto* update = dynamic_cast<const AutoUpdateError*>(&error)) {
        // copyAppBundleWithDitto turns a failed copy into stagingDirectoryInsecure, which keeps
        // the system's message but not its errno. That kind is therefore classified by its text;
        // other update errors pass through unchanged.
        if (update->kind() != AutoUpdateError::Case::stagingDirectoryInsecure) return *update;
        const std::string detail = unicode::lowercased(update->detail());
        if (detail.find("operation not permitted") != std::string::npos)
            return AutoUpdateError::appManagementPermissionRequired(targetPath);
        // If the parent folder is writable, its permissions do not explain the denial, so the
        // error names the bundle rather than the folder.
        if (detail.find("permission denied") != std::string::npos)
            return isWritableByUs(parentDir) ? AutoUpdateError::appManagementPermissionRequired(targetPath)
                                               : AutoUpdateError::installationWritePermissionDenied(parentDir);
        return *update;
    }
    const int code = errnoOf(error);
    const int cause = causeErrnoOf(error);
    // EPERM is tested first, in the error and in its cause, so it takes precedence when the other
    // of the two carries EACCES.
    if (code == EPERM || cause == EPERM) return AutoUpdateError::appManagementPermissionRequired(targetPath);
    if (code == EACCES || cause == EACCES) return AutoUpdateError::installationWritePermissionDenied(parentDir);
    return AutoUpdateError::installationWritePermissionDenied(error.what());
}

std::unique_ptr<SpawnedProcess> AutoUpdateManager::launchReplacementApplicationInstance(const std::string& bundlePath) {
    const auto info = BundleInfo::read(bundlePath);
    const auto executable = info ? info->executableName() : std::nullopt;
    if (!executable) throw AutoUpdateError::relaunchFailed("No main executable declared in '" + bundlePath + "'.");
    const std::string path = bundlePath + "/Contents/MacOS/" + *executable;
    // A session of its own detaches the new process from this one's controlling terminal, so it
    // can outlive the application it replaces.
    auto started = SpawnedProcess::start(path, {path}, {.newSession = true, .inputFromNull = true});
    if (!started.process) throw AutoUpdateError::relaunchFailed(std::strerror(started.error));
    return std::move(started.process);
}

// The order matters: check, copy beside the target, verify the copy, prepare the running
// application, then swap by rename, relaunch and terminate. Until the first rename the installed
// bundle is untouched, so a failure up to there needs no more than the temporary copy removed.
void AutoUpdateManager::installVerifiedStagedAppAndRelaunch(
    const std::string& stagedAppURL, const UpdateManifest& manifest, const std::string& targetAppURL,
    MainQueue& mainQueue, const MainThreadStep& prepareForRelaunch,
    const std::function<void(const std::string&)>& relaunchHandler,
    const std::function<void()>& triggerCleanTermination) {
    const std::string target = resolveUntranslocatedBundleURL(targetAppURL);
    validateTargetInstallBundleURL(target);
    const std::string requirement = AutoUpdateSecurityPolicy::pinnedDeveloperIDRequirementString();
    // Time may have passed since staging, so the bundle is verified again before anything is
    // written beside the target.
    verifyStagedAppBundle(stagedAppURL, manifest.version, manifest.buildNumber, requirement, publisherKeys_);

    const std::string parent = parentFolder(target);
    // Both names are siblings of the target because a rename cannot cross file systems. A tag of
    // "1a2b3c4d" gives ".Quellbarrow-update-1a2b3c4d.app" for the copy and
    // ".Quellbarrow-backup-1a2b3c4d.app" for the old version.
    const std::string tag = Uuid::random().string().substr(0, 8);
    const std::string temporary = parent + "/.Quellbarrow-update-" + tag + ".app";
    const std::string backup = parent + "/.Quellbarrow-backup-" + tag + ".app";
    FileTree::remove(temporary);
    FileTree::remove(backup);

    try {
        copyAppBundleWithDitto(stagedAppURL, temporary);
    } catch (const std::exception& error) {
        FileTree::remove(temporary);
        throw classifyBundleWriteError(error, target, parent);
    }
    try {
        stripQuarantineRecursively(temporary);
        // This copy is what will be installed, so the check of the staged original does not stand
        // in for its own.
        verifyStagedAppBundle(temporary, manifest.version, manifest.buildNumber, requirement, publisherKeys_);
    } catch (...) {
        FileTree::remove(temporary);
        throw;
    }

    try {
        hopToMainAndWait(mainQueue, prepareForRelaunch);
    } catch (...) {
        FileTree::remove(temporary);
        throw;
    }

    // A missing target is allowed: there is then no backup to make and none to restore.
    const bool hadTarget = fileStatus(target, LinkPolicy::refuse).has_value();
    if (hadTarget) {
        if (const int error = renameReplacing(target, backup)) {
            FileTree::remove(temporary);
            throw classifyBundleWriteError(systemError(error, target), target, parent);
        }
    }
    // Between the two renames nothing stands at the target path, which is why a failure here first
    // moves the backup back.
    if (const int error = renameReplacing(temporary, target)) {
        FileTree::remove(temporary);
        if (hadTarget && fileStatus(backup, LinkPolicy::refuse)) {
            // The installed version must not stay hidden under the backup's name unreported:
            // a failed move back is the failure, and the backup is kept for the user.
            if (const int restoreError = renameReplacing(backup, target))
                throw classifyBundleWriteError(systemError(restoreError, backup), target, parent);
        }
        throw classifyBundleWriteError(systemError(error, target), target, parent);
    }
    // The old version is given up once the new one is in place; a failure from here on leaves the
    // new bundle installed.
    FileTree::remove(backup);
    stripQuarantineRecursively(target);

    // The staged path is <session>/Staged/Quellbarrow.app, so the session lies two levels up. The
    // prefix test keeps a bundle staged elsewhere from having its grandparent folder deleted.
    const std::string session = parentFolder(parentFolder(stagedAppURL));
    if (lastComponent(session).starts_with("session-")) FileTree::remove(session);
    // Nothing registers applications here: the relaunch starts the installed executable itself.

    if (relaunchHandler)
        relaunchHandler(target);
    else
        launchReplacementApplicationInstance(target);
    // Termination comes last, so a relaunch that throws leaves the current application running.
    if (triggerCleanTermination)
        hopToMainAndWait(mainQueue, [&triggerCleanTermination](const std::function<void()>& done) {
            triggerCleanTermination();
            done();
        });
}

}  // namespace qb
