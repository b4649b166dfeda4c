#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "models/AccessEventList.h"
#include "models/Localization.h"
#include "views/controlcenter/ControlCenterContext.h"

class QMenu;
class QTextEdit;
class QVBoxLayout;
class QToolButton;

namespace qb {

class PaintedButton;

// The inspector column's content for one event: the header with the copy controls and the verdict
// chip, the headline, the reason and resolution note, the verdict buttons while the process is
// held, and the labelled fields with their copy buttons. It shows and copies the event with the
// secrets of its command line masked; the verdicts act on the event as logged.
class ForensicInspector : public QWidget {
public:
    struct Hooks {
        std::optional<std::string> copiedFeedbackLabel;
        std::function<void(const QString& text, const QString& feedback)> copy;
    };
    struct Field {
        QString label;
        QString value;
        QTextEdit* valueText = nullptr;  // what is shown, cut in the middle past six lines
        PaintedButton* copyButton = nullptr;
    };

    ForensicInspector(const ControlCenterContext& context, AccessEventList::Shared event, ResolvedLanguage lang,
                      Hooks hooks, QWidget* parent = nullptr);

    const AccessEventList::Shared& event() const { return event_; }
    ResolvedLanguage language() const { return lang_; }
    // The event as shown and copied: its arguments masked.
    static AccessEvent maskedForDisplay(const AccessEvent& event);

    // The header copy button follows the list view's copy confirmation.
    void setCopiedFeedbackLabel(const std::optional<std::string>& label);

    // What is on screen, for tests.
    PaintedButton* headerCopyButton() const { return headerCopy_; }
    QToolButton* copyOptionsButton() const { return options_; }
    QMenu* copyOptionsMenu() const { return menu_; }
    const std::vector<Field>& fields() const { return fields_; }
    PaintedButton* allowOnceButton() const { return allowOnce_; }
    PaintedButton* allowFiveMinutesButton() const { return allowFive_; }
    PaintedButton* denyButton() const { return deny_; }
    QTextEdit* resolutionNoteText() const { return note_; }

private:
    void addField(QVBoxLayout* column, const QString& label, const QString& value);
    void buildMenu();
    QString copiedText() const;

    ControlCenterContext context_;
    AccessEventList::Shared event_;
    AccessEvent shown_;
    ResolvedLanguage lang_;
    Hooks hooks_;
    PaintedButton* headerCopy_ = nullptr;
    QToolButton* options_ = nullptr;
    QMenu* menu_ = nullptr;
    QTextEdit* note_ = nullptr;
    PaintedButton* allowOnce_ = nullptr;
    PaintedButton* allowFive_ = nullptr;
    PaintedButton* deny_ = nullptr;
    std::vector<Field> fields_;
};

}  // namespace qb
