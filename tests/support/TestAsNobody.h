#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempHome.h"

namespace qb::test {

// What one test of a suite binary did when run again as nobody: its wait status (none when it
// did not end in time) and everything it wrote to standard output.
struct NobodyRun {
    std::optional<int> status;
    std::string output;
};

// Runs the tests of `binary` that `filter` selects as nobody (uid and gid 65534, no groups), for
// the ordinary user's road of a suite that root runs. Only root can drop to nobody.
inline NobodyRun runTestsAsNobody(const std::string& binary, const std::string& filter, int timeoutMs) {
    TempHome scratch;
    const std::string log = scratch.at("output.txt");
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return {.status = std::nullopt, .output = "cannot create " + log};
    auto options = SpawnOptions::notWaiting();
    options.standardOutput = out;
    auto child = ChildProcess::spawn(
        "/usr/bin/setpriv",
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", binary, "--gtest_filter=" + filter}, options);
    ::close(out);
    NobodyRun run{.status = child.wait(timeoutMs), .output = {}};
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    run.output = text.str();
    return run;
}

}  // namespace qb::test
