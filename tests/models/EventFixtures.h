/*
 * Supplies ready-made processes and events to the model tests. process and event are adjustable
 * builders, while heldScriptEvent and fullEvent return fixed records whose ids, times and texts
 * are compared with golden files. Changing a value in those two therefore changes the expected
 * reports and JSON. Both start from process and then overwrite its pid, ppid and uid.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "models/AccessEvent.h"

namespace qb::fixtures {

// The text must be a valid UUID, as the parse result is dereferenced without a check.
inline Uuid uuid(const char* text) { return *Uuid::parse(text); }

// 2024-05-01T10:20:30Z
inline Date may1st() { return Date::fromUnix(1714558830); }

// Leaves ancestry and the code signature at their defaults, so a test that needs a signed process
// sets those fields itself.
inline ProcessInfoRecord process(std::string name, std::string executable, std::vector<std::string> arguments = {}) {
    ProcessInfoRecord p;
    p.pid = 4242;
    p.ppid = 4100;
    p.uid = 501;
    p.processName = std::move(name);
    p.executablePath = std::move(executable);
    p.arguments = std::move(arguments);
    return p;
}

// An allowed, unsettled event whose summary is computed from the vault name and path.
inline AccessEvent event(ProcessInfoRecord actor, std::string vaultID, std::string vaultName, VaultCategory category,
                         std::string path, AccessVerdict verdict = AccessVerdict::allowed,
                         ThreatKind kind = ThreatKind::ownerAccess) {
    // The id is random while the time is fixed, so two calls with the same arguments give events
    // that differ by id and do not compare equal. The verdict may be held, but the held flag stays
    // false until the caller sets it.
    return AccessEvent::make(Uuid::random(), may1st(), std::move(actor), std::move(vaultID), std::move(vaultName),
                             category, std::move(path), std::nullopt, "reads", verdict, kind, "Owner access.",
                             "VNode/libproc", false, std::nullopt);
}

// python3 running a script that reads an SSH key, frozen and waiting for the user.
inline AccessEvent heldScriptEvent() {
    ProcessInfoRecord actor = process("python3", "/usr/bin/python3.11",
                                      {"python3", "/tmp/.cache/steal.py", "--out", "/tmp/.cache/k"});
    actor.pid = 31337;
    actor.ppid = 31000;
    actor.uid = 1000;
    // Listed from the root down; the last entry, 31000, is the ppid set above.
    actor.ancestry = {{1, "launchd", "/sbin/launchd"},
                      {2900, "gnome-terminal-server", "/usr/libexec/gnome-terminal-server"},
                      {31000, "bash", "/usr/bin/bash"}};
    // signingAuthority is left unset, so the report for this event has no authority line.
    actor.codeSignature.isSigned = true;
    actor.codeSignature.isValid = true;
    actor.codeSignature.bundleID = "python3-minimal";
    actor.codeSignature.teamID = "QB7TEAM001";
    actor.codeSignature.sha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    return AccessEvent::make(uuid("6F9619FF-8B86-4011-B42D-00C04FC964FF"), may1st(), std::move(actor), "shell.ssh",
                             "SSH Keys (.ssh)", VaultCategory::shellCredential, "/home/ada/.ssh/id_ed25519",
                             std::nullopt, "reads", AccessVerdict::held, ThreatKind::shellOrScriptSecretAccess,
                             "python3 (steal.py) read SSH Keys (.ssh) at /home/ada/.ssh/id_ed25519.", "CLI Guard", true,
                             std::nullopt);
}

// Every optional fact present: a settled, stopped keychain dump by an injected platform binary.
// As an earlier version stored it: the keyring vault under its macOS name, summary included.
inline AccessEvent fullEvent() {
    ProcessInfoRecord actor = process("security", "/usr/bin/security",
                                      {"security", "dump-keychain", "-d", "login.keychain-db"});
    actor.pid = 812;
    actor.ppid = 1;
    // 4294967294 is 2^32 - 2, too large for a signed 32-bit integer, so the uid has to stay
    // unsigned on its way through report and JSON.
    actor.uid = 4294967294u;
    actor.suspiciousFlags = {"DYLD_INSERT_LIBRARIES", "--inspect"};
    actor.ancestry = {{1, "launchd", "/sbin/launchd"}, {880, "zsh", "/bin/zsh"}};
    actor.supplyChainManager = "npm";
    actor.sshAuthSockPath = "/tmp/ssh-XXXX/agent.880";
    actor.codeSignature.isSigned = true;
    actor.codeSignature.isValid = true;
    actor.codeSignature.isApplePlatformBinary = true;
    actor.codeSignature.signingAuthority = "Software Signing";
    actor.codeSignature.bundleID = "com.apple.security";
    actor.codeSignature.teamID = "";
    actor.codeSignature.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    // Summary and note are passed as text here, where the other builders pass std::nullopt for
    // both.
    return AccessEvent::make(uuid("0E3A1C2B-4D5E-4F60-8172-93A4B5C6D7E8"), may1st().adding(3599), std::move(actor),
                             "pm.keychain", "macOS Keychain", VaultCategory::passwordManager,
                             "/Users/ada/Library/Keychains/login.keychain-db", "macOS Keychain (login.keychain-db)", "exports",
                             AccessVerdict::stopped, ThreatKind::keychainCLIDump,
                             "security dumps the keychain from the command line.", "CLI Guard", false,
                             "Denied & permanently blocked (SIGKILL)");
}

}  // namespace qb::fixtures
