/*
 * Freezes, continues and kills processes by signal, keeps a table of the frozen ones, and decides
 * which processes may be signalled at all. A hold passes the safety rules, opens a pidfd, is
 * announced to the keeper, sends SIGSTOP and only then enters heldProcesses_; a verdict takes the
 * entry out first and compares start times before it signals. Between the two, checkHolds compares
 * the table with the live process states, stops an escaped process once more and kills it the
 * second time. lock_ guards the table, the keeper and the change handler. The rules at the end
 * work on names, paths and arguments alone.
 */
#include "engine/ProcessInterceptor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/FileSystem.h"
#include "engine/ProcessInspector.h"
#include "engine/TextMatch.h"
#include "models/Unicode.h"
#include "platform/ProcessNames.h"

namespace qb {

using namespace text;

namespace {

constexpr size_t kMaxShellsFileBytes = 1 << 20;


// A name from this set protects a process only together with its path, except where no path can be
// read. The transparent std::less<> lets a string_view be looked up without building a string.
const std::set<std::string, std::less<>>& protectedSystemNames() {
    static const std::set<std::string, std::less<>> names = {
        "launchd", "WindowServer", "Finder", "Dock", "loginwindow", "SystemUIServer", "kernel_task", "secd",
        "securityd", "authd", "trustd", "Quellbarrow", "AuthenticationServicesAgent", "PasswordBreachAgent",
        "SafariBookmarksSyncAgent", "SafariLaunchAgent", "SafariHistoryServiceAgent", "SafariNotificationAgent",
        "Passwords", "Keychain Access", "cookied", "nsurlsessiond", "cloudd", "accountsd", "akd",
        "LocalAuthenticationRemoteService", "networkserviceproxy", "identityservicesd", "apsd", "rapportd",
        "sharingd", "bird", "passd", "CommCenter", "airportd", "symptomsd", "imagent", "IMDPersistenceAgent",
        "IMTransferAgent", "suggestd", "sociallayerd", "Notes", "messagesescrowd", "AppleIDSettings", "cfprefsd",
        "ssh-agent", "gpg-agent", "mdworker_shared", "mdworker", "mds", "mds_stores", "corespotlightd", "backupd",
        "backupd-helper", "syspolicyd"};
    return names;
}

// The session that has to answer the alert: init, buses, display server, compositor, login.
const std::set<std::string, std::less<>>& linuxProtectedNames() {
    static const std::set<std::string, std::less<>> names = {
        "systemd", "init", "dbus-daemon", "dbus-broker", "dbus-broker-launch", "Xorg", "Xwayland", "gnome-shell",
        "gnome-session-binary", "mutter", "kwin_x11", "kwin_wayland", "plasmashell", "ksmserver", "xfwm4",
        "xfce4-session", "gdm", "gdm-session-worker", "sddm", "lightdm", "login", "agetty", "sshd", "polkitd",
        "pipewire", "wireplumber", "pulseaudio", "at-spi-bus-launcher", "at-spi2-registryd", "xdg-desktop-portal"};
    return names;
}

// Each prefix ends in a slash, so "/usr/bin/" does not cover "/usr/binary/tool". A prefix alone
// protects nothing: the file name must be a protected one too.
constexpr std::string_view kProtectedPathPrefixes[] = {
    "/System/Library/", "/System/Applications/", "/System/Volumes/Preboot/Cryptexes/", "/System/Cryptexes/",
    "/usr/bin/", "/usr/sbin/", "/usr/libexec/", "/bin/", "/sbin/",
    // Linux
    "/usr/lib/", "/lib/"};

// Compared as whole paths, and only for gpg-agent, which may live outside the system directories.
constexpr std::string_view kTrustedGPGAgentPaths[] = {"/usr/local/MacGPG2/bin/gpg-agent", "/opt/homebrew/bin/gpg-agent"};

// These count as login shells even when /etc/shells cannot be read.
constexpr std::string_view kDefaultLoginShells[] = {
    "/bin/zsh", "/bin/bash", "/bin/sh", "/opt/homebrew/bin/zsh", "/opt/homebrew/bin/bash", "/opt/homebrew/bin/fish",
    "/usr/local/bin/zsh", "/usr/local/bin/bash", "/usr/local/bin/fish"};

// Paths below this begin with "/System/" too, so they must be ruled out before any test of that
// wider prefix.
constexpr std::string_view kDataVolume = "/System/Volumes/Data/";
// Bounds the climb through parent PIDs, which are read one at a time while processes come and go.
constexpr size_t kAncestorWalkLimit = 64;

// Lines split at every line break Unicode knows (LF, VT, FF, CR, NEL, LS, PS).
std::vector<std::string_view> splitLines(std::string_view text) {
    // The views point into text, which must outlive them. There is at least one line, and CR LF
    // counts as two breaks: "a\r\nb" gives "a", "" and "b", so the caller has to skip empty lines.
    std::vector<std::string_view> lines;
    size_t start = 0, i = 0;
    auto cut = [&](size_t breakLength) {
        lines.push_back(text.substr(start, i - start));
        i += breakLength;
        start = i;
    };
    // Works on bytes. The length checks make a multi-byte break cut off at the end of the text
    // count as ordinary bytes instead of reading past it.
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x0A && c <= 0x0D) {
            cut(1);
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
            cut(2);
        } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            cut(3);
        } else {
            ++i;
        }
    }
    lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const InterceptOutcome& outcome) {
    switch (outcome.kind()) {
        case InterceptOutcome::Kind::permissionDenied: return out << "permissionDenied(" << outcome.errorNumber() << ")";
        case InterceptOutcome::Kind::held: return out << "held";
        case InterceptOutcome::Kind::stopped: return out << "stopped";
        case InterceptOutcome::Kind::resumed: return out << "resumed";
        case InterceptOutcome::Kind::processAlreadyExited: return out << "processAlreadyExited";
        case InterceptOutcome::Kind::targetProcessRecycled: return out << "targetProcessRecycled";
    }
    return out;
}

ProcessInterceptor::ProcessInterceptor(SignalSender& sender, const ProcessTable& table) : sender_(sender), table_(table) {}


// --- signalling ----------------------------------------------------------------------------------

InterceptOutcome ProcessInterceptor::signal(pid_t pid, ProcessHandle handle, int signalNumber,
                                            InterceptOutcome onSuccess) {
    // Callers pass the handle of an earlier look when they have one, so that the signal reaches
    // that very process; an empty handle means whichever process has the pid now.
    if (!handle) {
        auto opened = sender_.openHandle(pid);
        if (opened.error == ESRCH) return InterceptOutcome::processAlreadyExited();
        handle = std::move(opened.handle);  // without one (no pidfd support), kill(2)
    }
    // The sender answers 0 or an errno. Only ESRCH means that the process is gone; any other error
    // is handed on inside permissionDenied.
    const int error = sender_.send(pid, handle, signalNumber);
    if (error == 0) return onSuccess;
    if (error == ESRCH) return InterceptOutcome::processAlreadyExited();
    return InterceptOutcome::permissionDenied(error);
}

// Finding and erasing under one lock gives an entry to a single caller: of two verdicts racing for
// one pid, the second gets nothing. The caller then owes the keeper the release.
std::optional<ProcessInterceptor::HeldProcess> ProcessInterceptor::takeEntry(pid_t pid) {
    std::lock_guard guard(lock_);
    const auto it = heldProcesses_.find(pid);
    if (it == heldProcesses_.end()) return std::nullopt;
    HeldProcess entry = std::move(it->second);
    heldProcesses_.erase(it);
    return entry;
}

// PIDs below 2 count as our own, which keeps 0, init and the negative group targets of kill out of
// reach. The rest is a climb from our parent: if we are 700, our shell 500 and its terminal 400,
// then 500 matches at the first step and 400 at the second.
bool ProcessInterceptor::isSelfOrAncestor(pid_t pid) const {
    if (pid < 2 || pid == ::getpid()) return true;
    pid_t current = ::getppid();
    for (size_t step = 0; step < kAncestorWalkLimit && current >= 2; ++step) {
        if (current == pid) return true;
        const auto info = table_.statInfo(current);
        if (!info) break;
        current = info->ppid;
    }
    return false;
}

// readable tells the two kinds of false apart: no stat at all, so the process has gone, or a stat
// with another start time, so the pid was reused.
bool ProcessInterceptor::startTimeMatches(pid_t pid, const HeldProcessIdentity& identity, bool& readable) const {
    const auto info = table_.statInfo(pid);
    readable = info.has_value();
    if (!info) return false;
    return splitStartTime(info->startTime) == ProcessStartTime{identity.startSec, identity.startUsec};
}

InterceptOutcome ProcessInterceptor::holdProcess(pid_t pid, const std::string& processName,
                                                 const std::optional<std::string>& executablePath) {
    if (!isSafeToSignal(pid, processName, executablePath)) return InterceptOutcome::permissionDenied(EPERM);

    // The pidfd opened now names this very process for every later signal; its start time is
    // read before the stop, while the process named by the pidfd is the one under pid.
    auto opened = sender_.openHandle(pid);
    // Any other error leaves the handle empty, which is acceptable only when no keeper is set.
    if (opened.error == ESRCH) return InterceptOutcome::processAlreadyExited();
    ProcessHandle handle = opened.handle;
    auto info = table_.statInfo(pid);
    // The keeper hears of the hold before the stop, so no moment exists in which our end would
    // leave this process frozen; a continue it sends to a process that never stopped is harmless.
    // With a keeper, nothing is frozen that it has not taken: should our process end, nothing
    // else would continue it.
    const auto keeper = currentKeeper();
    // The tests run left to right, so keep is called only with a pidfd and a start time in hand.
    // Past this point a keeper implies that info is set, which the release below relies on.
    if (keeper && (!handle || !info || !keeper->keep(pid, handle, info->startTime)))
        return InterceptOutcome::permissionDenied(kNoKeeperError);
    const auto outcome = signal(pid, handle, SIGSTOP, InterceptOutcome::held());
    if (outcome != InterceptOutcome::held()) {
        // The stop failed, so the keeper must drop a process that we do not hold. The start time
        // passed is the one it was given in keep.
        if (keeper) keeper->release(pid, info->startTime);
        return outcome;
    }
    // A second try, reached only without a keeper. If it fails as well, no start time is recorded,
    // and the other methods read startSec 0 as unknown.
    if (!info) info = table_.statInfo(pid);

    HeldProcess entry;
    entry.handle = std::move(handle);
    entry.stoppedAt = std::chrono::steady_clock::now();
    if (info) entry.startTicks = info->startTime;
    const std::string given = executablePath.value_or(std::string());
    if (info) {
        const auto start = splitStartTime(info->startTime);
        entry.identity.startSec = start.sec;
        entry.identity.startUsec = start.usec;
        // The path read now is preferred to the caller's, which may come from an earlier look.
        entry.identity.executablePath = ProcessInspector::executablePath(pid, table_).value_or(given);
    } else {
        entry.identity.executablePath = given;
    }
    // Locked only for the insertion, after all system calls. An earlier entry for the same pid is
    // replaced.
    std::lock_guard guard(lock_);
    heldProcesses_[pid] = std::move(entry);
    return InterceptOutcome::held();
}

// The new keeper is set and the table copied under one lock, then the existing holds are handed
// over without it, so calls into the keeper do not block verdicts. A null keeper turns the keeping
// off.
void ProcessInterceptor::useKeeper(std::shared_ptr<HeldProcessKeeper> keeper) {
    std::vector<std::pair<pid_t, HeldProcess>> held;
    {
        std::lock_guard guard(lock_);
        keeper_ = keeper;
        held.assign(heldProcesses_.begin(), heldProcesses_.end());
    }
    if (!keeper) return;
    // An entry without a pidfd or start time cannot be handed over. A refusal here changes
    // nothing: the process stays held.
    for (const auto& [pid, entry] : held)
        if (entry.handle && entry.startTicks != 0) (void)keeper->keep(pid, entry.handle, entry.startTicks);
}

// Returns a shared pointer by value, so the keeper stays alive for the caller even if useKeeper
// replaces it meanwhile.
std::shared_ptr<HeldProcessKeeper> ProcessInterceptor::currentKeeper() const {
    std::lock_guard guard(lock_);
    return keeper_;
}

// Zero ticks mean that the start time was never read, and such an entry was never given to a
// keeper. currentKeeper takes lock_, so callers let go of it first.
void ProcessInterceptor::tellKeeperReleased(pid_t pid, const HeldProcess& entry) const {
    if (entry.startTicks == 0) return;
    if (const auto keeper = currentKeeper()) keeper->release(pid, entry.startTicks);
}

// A pass of checkHolds that has already copied the old handler still reports to that one.
void ProcessInterceptor::setHoldChangeHandler(HoldChangeHandler handler) {
    std::lock_guard guard(lock_);
    holdChangeHandler_ = std::move(handler);
}

// One pass over the holds: copy the table, read each process without lock_, decide under lock_,
// then tell the keeper and the handler. checkLock_ keeps passes from overlapping. The handler runs
// after lock_ is released, so it may call resumeProcess or terminateProcess, but checkLock_ is
// still held then.
std::vector<ProcessInterceptor::HeldProcessChange> ProcessInterceptor::checkHolds() {
    std::lock_guard serial(checkLock_);
    std::vector<std::pair<pid_t, HeldProcess>> held;
    HoldChangeHandler handler;
    {
        std::lock_guard guard(lock_);
        held.assign(heldProcesses_.begin(), heldProcesses_.end());
        handler = holdChangeHandler_;
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<HeldProcessChange> changes;
    std::vector<std::pair<pid_t, HeldProcess>> released;
    for (const auto& [pid, entry] : held) {
        const ProcessStartTime recorded{entry.identity.startSec, entry.identity.startUsec};
        const auto info = table_.statInfo(pid);
        // While the pidfd has not ended, the pid names the process we froze, even when its stat
        // cannot be read for a moment; without a pidfd the start time tells.
        bool gone = entry.handle && pidfdHasExited(*entry.handle);
        // A zombie still has a stat and a pid, but nothing in it can run again.
        if (info && (info->state == 'Z' || info->state == 'X')) gone = true;
        // Another start time under the same pid means that the held process ended and its number
        // was given away.
        if (info && entry.identity.startSec != 0 && splitStartTime(info->startTime) != recorded) gone = true;
        // Without a pidfd nothing else vouches for the process, so a missing stat counts as its
        // end.
        if (!info && !entry.handle && entry.identity.startSec != 0) gone = true;
        // Nothing can be decided in this pass: either the stat is unreadable while the pidfd
        // lives, or neither a pidfd nor a start time identifies the process. The entry stays for
        // the next pass.
        if (!gone && (!info || (entry.identity.startSec == 0 && !entry.handle))) continue;
        // 'T' is stopped by a signal, 't' stopped by a tracer; both keep the process from running.
        const bool stopped = info && (info->state == 'T' || info->state == 't');

        // Decided on the table's entry as it stands, under the lock, so that a verdict's release
        // comes wholly before (nothing is signalled) or wholly after; each signal is one call.
        std::lock_guard guard(lock_);
        const auto it = heldProcesses_.find(pid);
        // The entry may have been taken since the copy was made, or replaced by a newer hold of
        // the same pid, which a different handle gives away.
        if (it == heldProcesses_.end() || it->second.handle != entry.handle) continue;
        HeldProcess& current = it->second;
        if (gone) {
            // Moved aside because tellKeeperReleased takes lock_ itself; the keeper is told after
            // the loop.
            released.emplace_back(pid, std::move(current));
            heldProcesses_.erase(it);
            changes.push_back({pid, HoldChange::ended});
            continue;
        }
        if (stopped) {
            // From now on a running state means that somebody else continued the process, and no
            // grace period applies.
            current.seenStopped = true;
            continue;
        }
        // Our own stop takes effect when the process next runs: until it was seen stopped, a
        // running state is ours to wait for, up to the grace period.
        if (!current.seenStopped && now - current.stoppedAt < std::chrono::duration<double>(current.graceSeconds))
            continue;
        // First escape. For example, one pass sees 'T' and the next 'R': the process is stopped
        // again and heldAgain reported. A further 'R' within the new grace period is waited out;
        // once 'T' was seen, the next 'R' leads to the SIGKILL below. If this stop fails, escapes
        // stays 0 and the next pass tries again.
        if (current.escapes == 0) {
            if (signal(pid, current.handle, SIGSTOP, InterceptOutcome::held()) != InterceptOutcome::held()) continue;
            current.escapes = 1;
            // Starts the wait afresh, so that the delay before the second stop takes effect is not
            // taken for a second escape.
            current.seenStopped = false;
            current.stoppedAt = now;
            current.graceSeconds = kRestopGraceSeconds;
            changes.push_back({pid, HoldChange::heldAgain});
            continue;
        }
        // Continued again within the same hold: someone keeps resuming it, and a hold that can be
        // undone at will holds nothing back.
        const auto outcome = signal(pid, current.handle, SIGKILL, InterceptOutcome::stopped());
        // A kill that was refused leaves the entry in the table, to be tried again in the next
        // pass.
        if (outcome != InterceptOutcome::stopped() && outcome != InterceptOutcome::processAlreadyExited()) continue;
        released.emplace_back(pid, std::move(current));
        heldProcesses_.erase(it);
        changes.push_back({pid, outcome == InterceptOutcome::stopped() ? HoldChange::terminated : HoldChange::ended});
    }
    for (const auto& [pid, entry] : released) tellKeeperReleased(pid, entry);
    if (handler)
        for (const auto& change : changes) {
            // Read from the copy, since the table's entry may have been moved away by now. The
            // search always finds the pid, because every change arose from an item of held.
            const auto& identity =
                std::find_if(held.begin(), held.end(), [&](const auto& item) { return item.first == change.pid; })
                    ->second.identity;
            handler(change.pid, ProcessStartTime{identity.startSec, identity.startUsec}, change.change);
        }
    return changes;
}

// The pid is forgotten whatever the outcome. A pid that we do not hold is still continued, but
// with no start time to compare.
InterceptOutcome ProcessInterceptor::resumeProcess(pid_t pid) {
    const auto entry = takeEntry(pid);
    // kill(0) and kill(-1) reach whole groups; we never continue ourselves or our ancestors.
    if (isSelfOrAncestor(pid)) return InterceptOutcome::permissionDenied(EPERM);
    ProcessHandle handle;
    if (entry) {
        handle = entry->handle;
        // With no recorded start time the check is skipped and the handle alone names the process.
        if (entry->identity.startSec != 0) {
            bool readable = false;
            const bool same = startTimeMatches(pid, entry->identity, readable);
            if (!readable) {
                tellKeeperReleased(pid, *entry);
                return InterceptOutcome::processAlreadyExited();
            }
            if (!same) {
                tellKeeperReleased(pid, *entry);
                return InterceptOutcome::targetProcessRecycled();
            }
        }
    }
    const auto outcome = signal(pid, std::move(handle), SIGCONT, InterceptOutcome::resumed());
    // Told only after the SIGCONT was tried, so the keeper covers the process up to that moment.
    if (entry) tellKeeperReleased(pid, *entry);
    return outcome;
}

InterceptOutcome ProcessInterceptor::terminateProcess(pid_t pid, const std::string& processName,
                                                      const std::optional<std::string>& executablePath) {
    const auto entry = takeEntry(pid);
    if (isSelfOrAncestor(pid)) return InterceptOutcome::permissionDenied(EPERM);

    // Open the pidfd before the checks, so that they and the kill concern one process.
    ProcessHandle handle = entry ? entry->handle : ProcessHandle();
    if (!handle) {
        auto opened = sender_.openHandle(pid);
        if (opened.error == ESRCH) return InterceptOutcome::processAlreadyExited();
        handle = std::move(opened.handle);
    }
    const auto info = table_.statInfo(pid);
    if (!info) return InterceptOutcome::processAlreadyExited();
    // The protection test uses the path the process has now, not the name or path the caller
    // gives.
    const std::string live = ProcessInspector::executablePath(pid, table_).value_or(std::string());
    if (!live.empty() && isProtectedSystemExecutable(live)) return InterceptOutcome::permissionDenied(EPERM);

    // Whatever comes of the kill, the process is ours no more.
    if (entry) tellKeeperReleased(pid, *entry);
    // The strongest evidence available decides. A recorded start time comes first; without one the
    // caller's path must equal the live path, so a given "/opt/a/tool" against a live
    // "/opt/b/tool" ends as recycled. Only when the live path cannot be read does the name decide.
    // A live path with nothing to compare it to has already passed the protection test.
    if (entry && entry->identity.startSec != 0) {
        if (splitStartTime(info->startTime) != ProcessStartTime{entry->identity.startSec, entry->identity.startUsec})
            return InterceptOutcome::targetProcessRecycled();
    } else if (executablePath && !executablePath->empty() && !live.empty()) {
        if (*executablePath != live) return InterceptOutcome::targetProcessRecycled();
    } else if (live.empty()) {
        if (isProtectedSystemName(processName)) return InterceptOutcome::permissionDenied(EPERM);
    }
    return signal(pid, std::move(handle), SIGKILL, InterceptOutcome::stopped());
}

std::set<pid_t> ProcessInterceptor::currentlyHeldPIDs() const {
    std::lock_guard guard(lock_);
    std::set<pid_t> pids;
    for (const auto& [pid, entry] : heldProcesses_) pids.insert(pid);
    return pids;
}

std::optional<ProcessStartTime> ProcessInterceptor::heldProcessStartTime(pid_t pid) const {
    HeldProcessIdentity identity;
    ProcessHandle handle;
    {
        // Identity and handle are copied so that the stat is read without holding the lock.
        std::lock_guard guard(lock_);
        const auto it = heldProcesses_.find(pid);
        if (it == heldProcesses_.end()) return std::nullopt;
        identity = it->second.identity;
        handle = it->second.handle;
    }
    if (pid < 1) return std::nullopt;
    if (identity.startSec == 0) {
        // Unread at the hold: while the pidfd has not ended the pid names the process we froze,
        // so its start time read now is the one it had then.
        if (!handle || pidfdHasExited(*handle)) return std::nullopt;
        const auto now = table_.statInfo(pid);
        // The pidfd is asked again after the read: a pid cannot be reused before its process
        // exits, so a process still alive now was the one whose stat was read.
        if (!now || pidfdHasExited(*handle)) return std::nullopt;
        return splitStartTime(now->startTime);
    }
    const ProcessStartTime recorded{identity.startSec, identity.startUsec};
    const auto info = table_.statInfo(pid);
    if (!info) {
        // A stat that cannot be read for a moment does not end the hold: while the pidfd has
        // not ended, the pid still names the process we froze.
        if (handle && !pidfdHasExited(*handle)) return recorded;
        return std::nullopt;
    }
    if (info->state == 'Z' || info->state == 'X') return std::nullopt;
    // The pid was given to another process since the hold.
    if (splitStartTime(info->startTime) != recorded) return std::nullopt;
    return recorded;
}

std::optional<ProcessStartTime> ProcessInterceptor::runningProcessStartTime(pid_t pid) const {
    if (pid < 1) return std::nullopt;
    const auto info = table_.statInfo(pid);
    if (!info || info->state == 'Z' || info->state == 'X') return std::nullopt;
    return splitStartTime(info->startTime);
}

// False as well when the stat cannot be read.
bool ProcessInterceptor::isProcessSuspended(pid_t pid) const {
    const auto info = table_.statInfo(pid);
    return info && info->isStopped();
}

// The swap empties the table in one step, so a checkHolds pass running at the same time finds no
// entry left and cannot stop a process that is being resumed here.
void ProcessInterceptor::resumeAllHeldProcesses() {
    std::map<pid_t, HeldProcess> taken;
    {
        std::lock_guard guard(lock_);
        taken.swap(heldProcesses_);
    }
    for (auto& [pid, entry] : taken) {
        bool matches = true;
        if (entry.identity.startSec != 0) {
            bool readable = false;
            matches = startTimeMatches(pid, entry.identity, readable);
        }
        // A reused or unreadable pid gets no signal, yet the keeper is told in either case, as the
        // table no longer has the entry.
        if (matches) signal(pid, entry.handle, SIGCONT, InterceptOutcome::resumed());
        tellKeeperReleased(pid, entry);
    }
}

// Does not use the table, which is empty after a restart; it looks at the user's processes
// themselves. Those with an unreadable path are left stopped.
void ProcessInterceptor::resumeSuspendedSystemDaemons() {
    for (pid_t pid : ProcessInspector::listUserPIDs(::getuid(), table_)) {
        const auto info = table_.statInfo(pid);
        if (!info || pid <= 1 || !info->isStopped() || isSelfOrAncestor(pid)) continue;
        const auto path = ProcessInspector::executablePath(pid, table_);
        if (!path || startsWith(*path, kDataVolume)) continue;
        // Wider than the protection rule: anything under "/System/" is continued, whatever its
        // name.
        if (isProtectedSystemExecutable(*path) || startsWith(*path, "/System/"))
            signal(pid, {}, SIGCONT, InterceptOutcome::resumed());
    }
}

// --- safety rules --------------------------------------------------------------------------------

bool ProcessInterceptor::isProtectedSystemName(std::string_view processName) {
    // Names must match exactly and in case, except for the "systemd-" family, such as
    // systemd-logind.
    return protectedSystemNames().count(processName) > 0 || linuxProtectedNames().count(processName) > 0 ||
           startsWith(processName, "systemd-");
}

// Refuses when either the live or the given path is protected: a given "/usr/bin/ssh-agent" is
// refused even if the pid now runs "/home/u/tool". The name is consulted only when neither path is
// known.
bool ProcessInterceptor::isSafeToSignal(pid_t pid, const std::string& processName,
                                        const std::optional<std::string>& executablePath) const {
    if (isSelfOrAncestor(pid)) return false;
    const std::string live = ProcessInspector::executablePath(pid, table_).value_or(std::string());
    // A path given from an earlier look may be stale: the pid may hold a system process now.
    if (!live.empty() && isProtectedSystemExecutable(live)) return false;
    const std::string given = executablePath.value_or(std::string());
    const std::string& path = given.empty() ? live : given;
    if (!path.empty()) return !isProtectedSystemExecutable(path);
    return !isProtectedSystemName(processName);
}

// Needs both a protected name and a system location: "/usr/sbin/sshd" is protected, while
// "/home/u/sshd" fails on its location and "/usr/bin/vim" on its name.
bool ProcessInterceptor::isProtectedSystemExecutable(std::string_view executablePath) {
    if (executablePath.empty() || startsWith(executablePath, kDataVolume)) return false;
    const std::string name = canonicalProcessName(lastPathComponent(executablePath));
    if (!isProtectedSystemName(name)) return false;
    for (auto prefix : kProtectedPathPrefixes)
        if (startsWith(executablePath, prefix)) return true;
    if (name != "gpg-agent") return false;
    for (auto trusted : kTrustedGPGAgentPaths)
        if (executablePath == trusted) return true;
    return false;
}

// Starts from the defaults and adds the absolute paths in the text that name one of four shells:
// "/usr/bin/zsh" is added, while "/usr/bin/tmux" and "# shells" are skipped. Text that is missing
// or not valid UTF-8 adds nothing.
std::set<std::string> ProcessInterceptor::buildLoginShellPaths(const std::optional<std::string>& shellsText) {
    std::set<std::string> paths(std::begin(kDefaultLoginShells), std::end(kDefaultLoginShells));
    if (!shellsText || !unicode::isValidUtf8(*shellsText)) return paths;
    for (auto rawLine : splitLines(*shellsText)) {
        const std::string line = unicode::trimmed(rawLine);
        if (line.empty() || line[0] != '/') continue;
        const std::string name = lastPathComponent(line);
        if (name != "zsh" && name != "bash" && name != "fish" && name != "sh") continue;
        paths.insert(line);
        // Both spellings are kept, because a running process reports the resolved file while the
        // list may name a link to it.
        if (auto resolved = resolvedPath(line)) paths.insert(std::move(*resolved));
    }
    return paths;
}

// Built once, at the first call; later changes to /etc/shells are not seen until the program
// restarts.
const std::set<std::string>& ProcessInterceptor::loginShellPaths() {
    static const std::set<std::string> paths = [] {
        return buildLoginShellPaths(readRegularFile("/etc/shells", kMaxShellsFileBytes, LinkPolicy::follow));
    }();
    return paths;
}

bool ProcessInterceptor::isShellSessionCommandLine(std::string_view executablePath,
                                                   const std::vector<std::string>& arguments) {
    const auto& shells = loginShellPaths();
    const std::string path(executablePath);
    // The path may be listed under a second spelling; an empty tableForm means that there is none
    // to look up.
    const std::string tableForm = unmergedUsrPath(path);
    if (!shells.count(path) && (tableForm.empty() || !shells.count(tableForm))) return false;
    for (const auto& arg : arguments)
        if (arg == "-c") return false;
    // Starts at 1 because argument 0 is the program's own name. {"-bash"} and {"bash", "-l"} pass,
    // while {"bash", "run.sh"} fails, as does {"bash", "-lc", "ls"} through its last word.
    for (size_t i = 1; i < arguments.size(); ++i)
        if (!startsWith(arguments[i], "-")) return false;
    return true;
}

bool ProcessInterceptor::isInteractiveShellSession(std::string_view executablePath,
                                                   const std::vector<std::string>& arguments,
                                                   bool standardInputIsTerminal) {
    return standardInputIsTerminal && isShellSessionCommandLine(executablePath, arguments);
}

bool ProcessInterceptor::isInteractiveShellSession(const ProcessInfoRecord& record, bool standardInputIsTerminal) {
    return isInteractiveShellSession(record.executablePath, record.arguments, standardInputIsTerminal);
}

// The offsets 9 and 8 are the lengths of the two prefixes. "/dev/pts/3" and "/dev/tty1" match;
// "/dev/tty", "/dev/ttyS0" and "/dev/pts/ptmx" do not, since only digits may follow.
bool ProcessInterceptor::isTerminalDevicePath(std::string_view path) {
    auto numbered = [](std::string_view rest) {
        return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (startsWith(path, "/dev/pts/")) return numbered(path.substr(9));
    if (startsWith(path, "/dev/tty")) return numbered(path.substr(8));
    return false;
}

bool ProcessInterceptor::standardInputIsTerminal(pid_t pid) const {
    if (pid < 1) return false;
    // Descriptor 0 is standard input. If its path cannot be read the answer is false, so the
    // process does not count as an interactive shell.
    const auto path = table_.descriptorPath(pid, 0);
    return path && isTerminalDevicePath(*path);
}

}  // namespace qb
