#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <QWidget>

#include <memory>

#include "models/AccessEvent.h"
#include "models/Localization.h"

namespace qb {

// A verdict's badge: a dot and the upper-cased badge text in the verdict's tone on a tinted
// rounded rectangle. It follows the localization manager's language without being rebuilt.
class VerdictChip : public QWidget {
public:
    // Bound to the process's shared localization manager.
    explicit VerdictChip(AccessVerdict verdict, QWidget* parent = nullptr);
    VerdictChip(AccessVerdict verdict, std::shared_ptr<LocalizationManager> l10n, QWidget* parent = nullptr);
    ~VerdictChip() override;

    static QColor tint(AccessVerdict verdict);
    static QString text(AccessVerdict verdict, ResolvedLanguage lang);
    static QFont font();

    AccessVerdict verdict() const { return verdict_; }
    void setVerdict(AccessVerdict verdict);
    // The text shown now.
    QString text() const { return text(verdict_, language_); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void languageChanged(ResolvedLanguage lang);

    AccessVerdict verdict_;
    std::shared_ptr<LocalizationManager> l10n_;
    Published<ResolvedLanguage>::SubscriptionId subscription_ = 0;
    ResolvedLanguage language_ = ResolvedLanguage::english;
};

}  // namespace qb
