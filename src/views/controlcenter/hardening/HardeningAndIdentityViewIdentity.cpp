// The app identity card of the Identity & Hardening tab.
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <cmath>

#include "coordinator/ProtectionCoordinator.h"
#include "models/StoredTextTranslation.h"
#include "models/Unicode.h"
#include "views/QBTheme.h"
#include "views/controlcenter/hardening/HardeningAndIdentityView.h"
#include "views/controlcenter/hardening/HardeningAndIdentityViewParts.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/GlassCard.h"

namespace qb {

using Style::mono;
using hardeningview::text;

namespace {

// The switch has no default, so a compiler with switch warnings on can point at a newly added
// health value. The return after it covers a value outside the enumerators and falls back to the
// muted tone.
QColor healthColor(IdentityHealth health) {
    switch (health) {
        case IdentityHealth::verified: return QBTheme::good();
        case IdentityHealth::notInstalled: return QBTheme::textMuted();
        case IdentityHealth::tamperedOrHijacked: return QBTheme::critical();
    }
    return QBTheme::textMuted();
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// Gives an empty string when there is no hash, which the card takes as a sign to leave the line
// out. Otherwise the hash is cut to its first 24 graphemes, so a 64-digit hex digest shows 24
// digits and an ellipsis. The tail is the signing authority when one is known, else the localized
// status badge, so the text after the dot is chosen even for a signature without an authority.
QString HardeningAndIdentityView::digestLine(const CodeSignatureSummary& signature, ResolvedLanguage lang) {
    if (!signature.sha256) return {};
    const std::string tail = signature.signingAuthority ? *signature.signingAuthority : signature.localizedStatusBadge(lang);
    return qs("SHA-256: " + unicode::graphemePrefix(*signature.sha256, 24) + "… · " + tail);
}

// Names the evidence behind a verified state, and stays empty for other health values so that the
// card adds no line. The package branch is tried first: a signature with the platform flag, a
// bundle ID and a team ID gets the package wording. A platform flag without a bundle ID falls
// through to the team ID, and with neither the result is empty although the health is verified.
QString HardeningAndIdentityView::verificationLine(const AppIdentityReport& report, ResolvedLanguage lang) {
    if (report.health != IdentityHealth::verified) return {};
    const CodeSignatureSummary& s = report.signature;
    if (s.isApplePlatformBinary && s.bundleID)
        return qs(L10n::tr("Verified by its Debian package " + *s.bundleID + ": every file matches dpkg's digests",
                           "Potwierdzono pakietem Debiana " + *s.bundleID + ": każdy plik zgodny ze skrótami dpkg",
                           lang));
    if (s.teamID)
        return qs(L10n::tr("Verified by its signed bundle: publisher team ID " + *s.teamID,
                           "Potwierdzono podpisem aplikacji: identyfikator zespołu wydawcy " + *s.teamID, lang));
    return {};
}

// Builds the card's content anew from the coordinator's current reports, so no row is updated in
// place. Texts that may be missing come from digestLine and verificationLine, whose empty result
// means no label, so a row's height varies with what is known about its application.
void HardeningAndIdentityView::rebuildIdentityCard(ResolvedLanguage lang) {
    QVBoxLayout* stack = freshContent(identityCard_, 12);
    QWidget* content = stack->parentWidget();
    QWidget* header = cardHeader(content, "checkmark.seal.fill",
                                 text("APP IDENTITY & ANTI-HIJACK VERIFICATION",
                                      "WERYFIKACJA TOŻSAMOŚCI APLIKACJI I OCHRONA PRZED PODMIANĄ", lang),
                                 6);
    header->layout()->addWidget(Style::label(
        text("Debian Package Digest & Signed-Bundle Check", "Kontrola skrótów pakietu Debiana i podpisu aplikacji", lang), mono(10.5),
        QBTheme::textMuted(), header));
    stack->addWidget(header);

    // Both are reset before the early return below. With no reports they would otherwise still
    // describe the rows of the previous build.
    identityRows_.clear();
    identityDividers_ = 0;
    const auto& reports = context_.coordinator->identityReports.get();
    if (reports.empty()) return;  // the header alone
    auto* list = new QVBoxLayout;
    list->setSpacing(0);
    stack->addLayout(list);
    for (size_t i = 0; i < reports.size(); ++i) {
        const AppIdentityReport& report = reports[i];
        // One tone, taken from the health, colours both the icon and the badge, so the two cannot
        // disagree within a row.
        const QColor tone = healthColor(report.health);
        auto* row = new QWidget(content);
        // The row is named after the report's ID, while its children carry the same fixed names in
        // each row. A lookup by child name therefore has to start from the row, not from the card.
        row->setObjectName(qs(report.id));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 10, 0, 10);
        line->setSpacing(12);
        QLabel* icon = hardeningview::iconLabel(report.iconSymbol, tone, 16, row);
        icon->setObjectName(QStringLiteral("icon"));
        // The fixed width keeps the text columns of all rows aligned, however wide the single
        // symbols are.
        icon->setFixedWidth(28);
        icon->setAlignment(Qt::AlignCenter);
        line->addWidget(icon);

        auto* column = new QVBoxLayout;
        column->setSpacing(3);
        auto* names = new QHBoxLayout;
        names->setSpacing(8);
        auto* name = Style::label(qs(L10n::localizedVaultName(report.id, report.vaultName, lang)),
                                               Style::font(13.5, QFont::DemiBold), QBTheme::textPrimary(),
                                               row);
        name->setObjectName(QStringLiteral("name"));
        auto* vendor = Style::label(qs(L10n::localizedVaultVendor(report.vendor, lang)), mono(11),
                                                 QBTheme::textMuted(), row);
        vendor->setObjectName(QStringLiteral("vendor"));
        names->addWidget(name);
        names->addWidget(vendor);
        names->addStretch(1);
        column->addLayout(names);
        // An application with no place on this system shows none.
        if (!report.appPath.empty()) {
            // Cut in the middle, so that both the leading directories and the file name stay
            // readable in a narrow window. The lines below are cut at their end, because their
            // start carries the meaning.
            auto* path =
                hardeningview::elidedLine(qs(report.appPath), mono(10.5), QBTheme::textSecondary(), Qt::ElideMiddle, row);
            path->setObjectName(QStringLiteral("path"));
            column->addWidget(path);
        }
        if (const QString source = verificationLine(report, lang); !source.isEmpty()) {
            auto* sourceLabel = hardeningview::elidedLine(source, mono(10), QBTheme::good(), Qt::ElideRight, row);
            sourceLabel->setObjectName(QStringLiteral("verifiedBy"));
            column->addWidget(sourceLabel);
        }
        if (const QString digest = digestLine(report.signature, lang); !digest.isEmpty()) {
            auto* digestLabel = hardeningview::elidedLine(digest, mono(10), QBTheme::textMuted(), Qt::ElideRight, row);
            digestLabel->setObjectName(QStringLiteral("digest"));
            column->addWidget(digestLabel);
        }
        // Each issue gets its own label, wrapped to two lines instead of being elided to one like
        // the path and digest. An empty list adds nothing.
        for (const std::string& issue : report.issues) {
            auto* issueLabel = Style::label(qs("⚠ " + L10n::localizedIdentityIssue(issue, lang)),
                                                         mono(10.5, QFont::DemiBold), QBTheme::critical(), row);
            issueLabel->setObjectName(QStringLiteral("issue"));
            Style::wrapLines(issueLabel, 2);
            column->addWidget(issueLabel);
        }
        // The stretch of 1 gives the text column the spare width, which pushes the badge to the
        // right edge.
        line->addLayout(column, 1);

        // Upper case is applied after translation, so it works on the localized title. Fill and
        // border are the same tone at 14% and 38% opacity.
        QWidget* badge = hardeningview::badge(qs(localizedTitle(report.health, lang)).toUpper(), mono(10, QFont::Bold),
                                              tone, QBTheme::withOpacity(tone, 0.14), QBTheme::withOpacity(tone, 0.38),
                                              7, 9, 4, row);
        badge->setObjectName(QStringLiteral("badge"));
        line->addWidget(badge);
        list->addWidget(row);
        identityRows_.push_back(row);
        // Dividers go between rows and not after the last one: three reports give two dividers,
        // and a single report gives none. The counter follows the widgets actually added.
        if (i + 1 < reports.size()) {
            list->addWidget(hardeningview::divider(content));
            ++identityDividers_;
        }
    }
}

}  // namespace qb
