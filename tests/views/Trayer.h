#pragma once

// The tray host of the display suites: `trayer`, a child of the test, ended by its own id.
#include <QProcess>

namespace qb::test {

class Trayer {
public:
    Trayer() {
        process_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                                  "--height", "28", "--transparent", "false", "--tint", "0x202430", "--SetDockType",
                                  "true", "--expand", "false"});
    }
    ~Trayer() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }
    Trayer(const Trayer&) = delete;
    Trayer& operator=(const Trayer&) = delete;
    bool started() { return process_.waitForStarted(5000); }

private:
    QProcess process_;
};

}  // namespace qb::test
