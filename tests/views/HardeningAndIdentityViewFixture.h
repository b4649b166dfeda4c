#pragma once

// A real coordinator in a temporary home (the engine faked, the hardener real over a code
// identity chosen by path) with the Identity & Hardening tab on it.

#include <sys/stat.h>
#include <sys/time.h>

#include <QCoreApplication>
#include <QLabel>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "coordinator/CoordinatorHarness.h"
#include "engine/CodeSignatureInspector.h"
#include "services/CredentialHardener.h"
#include "views/CoordinatorSignals.h"
#include "views/controlcenter/hardening/HardeningAndIdentityView.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/GlassCard.h"
#include "views/widgets/PaintedButton.h"
#include "views/widgets/ToggleSwitch.h"

namespace qb::testing {

// Signatures chosen by path; any other path is code nobody signed.
class PathCodeIdentity final : public CodeIdentity {
public:
    std::optional<CodeIdentityFacts> identifyPath(const std::string& path) override {
        const auto it = facts.find(path);
        if (it == facts.end()) return std::nullopt;
        return it->second;
    }
    std::optional<CodeIdentityFacts> identifyExecutable(const std::string&, int) override { return std::nullopt; }

    std::map<std::string, CodeIdentityFacts> facts;
};

class HardeningViewFixture {
public:
    HardeningViewFixture() {
        auto o = harness.options();
        o.hardener = hardener;
        coordinator = ProtectionCoordinator::make(o);
        harness.settlePosture();
        signals = std::make_unique<CoordinatorSignals>(coordinator, harness.queue, harness.localization);
    }
    virtual ~HardeningViewFixture() {
        view.reset();
        signals.reset();
        coordinator.reset();
    }

    HardeningAndIdentityView& makeView() {
        view.reset();
        view = std::make_unique<HardeningAndIdentityView>(
            ControlCenterContext{coordinator, signals.get(), harness.localization});
        view->resize(1180, 900);
        view->show();
        return *view;
    }

    // Runs what the coordinator posted: the adapter's signals redraw the cards.
    // Layouts are applied and replaced card contents deleted, as the event loop would.
    void settle() {
        harness.queue->drain();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // A posture refresh that has published.
    void rescan() {
        coordinator->refreshSecurityPosture();
        harness.settlePosture();
        settle();
    }
    void setLanguage(AppLanguage language) {
        coordinator->appLanguage.set(language);
        settle();
    }

    std::string writeFile(const std::string& relative, const std::string& content = "x", mode_t mode = 0644) const {
        const std::filesystem::path path = harness.home + "/" + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        ::chmod(path.c_str(), mode);
        return path.string();
    }
    static void setModifiedAt(const std::string& path, time_t seconds) {
        const timeval times[2] = {{seconds, 0}, {seconds, 0}};
        ::utimes(path.c_str(), times);
    }

    // The text a row's part shows, by the part's name ("name", "path", "tag", ...).
    // The views' own widget types carry no meta-object of their own: told apart by dynamic_cast.
    static QString partText(QWidget* row, const char* part) {
        auto* widget = row->findChild<QWidget*>(part);
        if (!widget) return QStringLiteral("<none>");
        if (auto* label = dynamic_cast<QLabel*>(widget)) return label->text();
        if (auto* elided = dynamic_cast<ElidedLabel*>(widget)) return elided->text();
        if (auto* button = dynamic_cast<PaintedButton*>(widget)) return button->text();
        if (auto* inner = widget->findChild<QLabel*>("badgeText")) return inner->text();
        return QStringLiteral("<unknown>");
    }
    template <class T>
    static T* part(QWidget* row, const char* name) {
        return dynamic_cast<T*>(row->findChild<QWidget*>(name));
    }
    static QStringList partTexts(QWidget* row, const char* part) {
        QStringList texts;
        for (auto* label : row->findChildren<QLabel*>(part)) texts << label->text();
        return texts;
    }
    static QColor labelColor(QLabel* label) { return label->palette().color(QPalette::WindowText); }
    static QString iconSymbol(QWidget* row) { return row->findChild<QLabel*>("icon")->property("symbol").toString(); }
    static QColor iconTint(QWidget* row) { return row->findChild<QLabel*>("icon")->property("tint").value<QColor>(); }

    CoordinatorHarness harness;
    std::shared_ptr<PathCodeIdentity> identity = std::make_shared<PathCodeIdentity>();
    CodeSignatureInspector inspector{identity};
    std::shared_ptr<CredentialHardener> hardener = std::make_shared<CredentialHardener>(inspector, *harness.clock);
    std::shared_ptr<ProtectionCoordinator> coordinator;
    std::unique_ptr<CoordinatorSignals> signals;
    std::unique_ptr<HardeningAndIdentityView> view;
};

}  // namespace qb::testing
