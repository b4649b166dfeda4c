// The credential hardening card of the Identity & Hardening tab.
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "coordinator/ProtectionCoordinator.h"
#include "models/StoredTextTranslation.h"
#include "views/QBTheme.h"
#include "views/controlcenter/hardening/HardeningAndIdentityView.h"
#include "views/controlcenter/hardening/HardeningAndIdentityViewParts.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/GlassCard.h"

namespace qb {

using Style::mono;
using hardeningview::text;

namespace {

// fromStdString reads the bytes as UTF-8, which the Polish letters and the middle dot in this
// card's texts depend on.
QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// English adds the "s" for every count but 1: 1 gives "Locked 1 item to 0700/0600", and 0 gives
// "Locked 0 items to 0700/0600". Polish has three forms, so the choice among them is left to
// polishPlural.
QString HardeningAndIdentityView::hardenedResultLine(int count, ResolvedLanguage lang) {
    const std::string n = std::to_string(count);
    if (lang == ResolvedLanguage::polish)
        return qs("Zabezpieczono " + n + " " + L10n::polishPlural(count, "element", "elementy", "elementów") +
                  " (0700/0600)");
    return qs("Locked " + n + " item" + (count == 1 ? "" : "s") + " to 0700/0600");
}

void HardeningAndIdentityView::hardenCredentials() {
    // The count is kept with the view and shown at once; the rows follow the new audit.
    lastHardenedCount_ = context_.coordinator->hardenAllShellCredentials();
    // Rebuilds explicitly, since a redraw triggered by the audit signal during the call above
    // would still have used the old count. This runs inside the click of a button that the rebuild
    // replaces, so it relies on freshContent deferring the deletion.
    rebuildHardeningCard(context_.l10n->activeLanguage.get());
}

// Draws the header, then one list with the credential files first and the kernel settings after
// them. It runs on a new audit, a language change and after hardening, and takes all it shows from
// the published audit items and lastHardenedCount_.
void HardeningAndIdentityView::rebuildHardeningCard(ResolvedLanguage lang) {
    QVBoxLayout* stack = freshContent(hardeningCard_, 12);
    QWidget* content = stack->parentWidget();
    QWidget* header = cardHeader(content, "key.horizontal.fill",
                                 text("SHELL & CLOUD CREDENTIAL HARDENING (POSIX + CHATTR +I IMMUTABLE FLAG)",
                                      "UTWARDZANIE POŚWIADCZEŃ POWŁOKI I CHMURY (POSIX + FLAGA NIEZMIENNOŚCI CHATTR +I)",
                                      lang),
                                 6);
    // The old label goes with the old content, so the pointer is cleared before the test. What is
    // tested is whether a count is stored, not its value: after a run that locked nothing, the
    // line still appears with 0.
    hardenedResult_ = nullptr;
    if (lastHardenedCount_) {
        hardenedResult_ = Style::label(hardenedResultLine(*lastHardenedCount_, lang),
                                                    mono(10.5, QFont::DemiBold), QBTheme::good(), header);
        header->layout()->addWidget(hardenedResult_);
    }
    hardenButton_ = new PaintedButton(hardeningview::prominentLook("lock.fill", mono(11, QFont::Bold), QBTheme::accent()),
                                      header);
    hardenButton_->setText(text("Harden Permissions (0700/0600)", "Utwardź uprawnienia (0700/0600)", lang));
    connect(hardenButton_, &QAbstractButton::clicked, this, [this] { hardenCredentials(); });
    header->layout()->addWidget(hardenButton_);
    stack->addWidget(header);

    // These lists point to rows of the content just replaced, so they are emptied before new rows
    // are added.
    hardeningRows_.clear();
    kernelSettingRows_.clear();
    hardeningDividers_ = 0;
    hardeningEmpty_ = nullptr;
    // Items that don't exist on this system are dropped. The others are copied into two groups,
    // each keeping the published order.
    std::vector<CredentialAuditItem> files;
    std::vector<CredentialAuditItem> settings;
    for (const auto& item : context_.coordinator->credentialAuditItems.get())
        if (item.exists) (item.isKernelSetting() ? settings : files).push_back(item);
    // Only the files count here, so kernel settings may still be listed below this text.
    if (files.empty()) {
        hardeningEmpty_ = Style::label(
            text("No local shell credential files (~/.ssh, ~/.aws, ~/.azure, ~/.kube, ~/.gnupg) detected yet.",
                 "Nie wykryto jeszcze lokalnych plików poświadczeń powłoki (~/.ssh, ~/.aws, ~/.azure, ~/.kube, "
                 "~/.gnupg).",
                 lang),
            mono(11.5), QBTheme::textSecondary(), content);
        hardeningEmpty_->setContentsMargins(0, 8, 0, 8);
        stack->addWidget(hardeningEmpty_);
    }

    auto* list = new QVBoxLayout;
    list->setSpacing(0);
    stack->addLayout(list);
    // One loop runs over both groups as if they were joined. With 3 files and 2 settings, total is
    // 5: i = 2 is files[2], i = 3 is settings[0] and i = 4 is settings[1].
    const size_t total = files.size() + settings.size();
    for (size_t i = 0; i < total; ++i) {
        const bool setting = i >= files.size();
        const CredentialAuditItem& item = setting ? settings[i - files.size()] : files[i];
        const QColor tone = item.isSecure ? QBTheme::good() : QBTheme::warning();
        auto* row = new QWidget(content);
        row->setObjectName(qs(item.id));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 9, 0, 9);
        line->setSpacing(12);
        QLabel* icon = hardeningview::iconLabel(item.isSecure ? "checkmark.circle.fill" : "exclamationmark.triangle.fill",
                                                tone, 14, row);
        icon->setObjectName(QStringLiteral("icon"));
        line->addWidget(icon);

        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        auto* label = Style::label(qs(L10n::localizedCredentialAuditLabel(item.id, item.label, lang)),
                                                Style::font(12.5, QFont::DemiBold), QBTheme::textPrimary(),
                                                row);
        label->setObjectName(QStringLiteral("label"));
        column->addWidget(label);
        // Eliding in the middle keeps the start of the path and the end of the recommendation
        // visible when the row is narrow.
        auto* detail = hardeningview::elidedLine(qs(item.path + " · " + L10n::localizedCredentialRecommendation(item.recommendation, lang)),
                                       mono(10.5), item.isSecure ? QBTheme::textSecondary() : QBTheme::warning(),
                                       Qt::ElideMiddle, row);
        detail->setObjectName(QStringLiteral("detail"));
        column->addWidget(detail);
        line->addLayout(column, 1);

        if (!setting) {
            QWidget* mode = hardeningview::badge(text("MODE", "TRYB", lang) + " " + qs(item.posixPermissionsOctal),
                                                 mono(10.5, QFont::DemiBold), tone, hardeningview::white(0.06),
                                                 std::nullopt, 6, 8, 3, row);
            mode->setObjectName(QStringLiteral("mode"));
            line->addWidget(mode);

            const bool locked = item.isImmutableLocked;
            // The click handler below captures the item by value. It has to, because files and
            // settings are locals that are gone by the time the user clicks.
            auto* lock = new PaintedButton(
                hardeningview::borderedLook(locked ? "lock.shield.fill" : "lock.open", mono(10.5, QFont::DemiBold),
                                            locked ? std::optional<QColor>(QBTheme::good()) : std::nullopt),
                row);
            lock->setObjectName(QStringLiteral("lock"));
            lock->setText(locked ? text("Immutable (chattr +i)", "Niezmienny (chattr +i)", lang)
                                 : text("Mutable", "Zapisywalny", lang));
            // The item as drawn: the coordinator asks for the opposite of the flag it shows.
            connect(lock, &QAbstractButton::clicked, this,
                    [this, item] { context_.coordinator->toggleImmutableLock(item); });
            line->addWidget(lock);
        }
        list->addWidget(row);
        (setting ? kernelSettingRows_ : hardeningRows_).push_back(row);
        // A divider follows each row but the last, including between the final file and the first
        // setting, so 5 rows give 4 dividers and the count covers both groups.
        if (i + 1 < total) {
            list->addWidget(hardeningview::divider(content));
            ++hardeningDividers_;
        }
    }
}

}  // namespace qb
