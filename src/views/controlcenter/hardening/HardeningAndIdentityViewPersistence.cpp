// The persistence watch card of the Identity & Hardening tab.
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

#include "coordinator/ProtectionCoordinator.h"
#include "models/StoredTextTranslation.h"
#include "models/Unicode.h"
#include "platform/UserDirectories.h"
#include "views/QBTheme.h"
#include "views/controlcenter/hardening/HardeningAndIdentityView.h"
#include "views/controlcenter/hardening/HardeningAndIdentityViewParts.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/GlassCard.h"
#include "views/widgets/Hairline.h"
#include "views/widgets/RoundedPanel.h"

namespace qb {

using Style::mono;
using hardeningview::text;

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The collapsed list's usual length. It acts as a floor and not as a hard cap, since
// visiblePersistenceLimit raises it when more entries have changed.
constexpr int persistenceRowLimit = 10;

}  // namespace

// Puts changed entries first, newest first among them, and then the unchanged ones by path. For
// example, unchanged /a, changed /z with time 5 and changed /b with time 9 come out as /b, /z, /a.
// The card relies on this order: it shows a prefix of the list, and the changed entries must all
// lie inside it.
std::vector<PersistenceWatchEntry> HardeningAndIdentityView::sortedPersistenceEntries(
    std::vector<PersistenceWatchEntry> entries) {
    // Paths compare by code point after composition, so canonically equal spellings tie.
    std::vector<std::pair<std::string, PersistenceWatchEntry>> keyed;
    keyed.reserve(entries.size());
    // The normalized path is computed once per entry rather than in each comparison. Reading
    // entry.path beside std::move(entry) works because std::move is just a cast: the key is
    // finished before emplace_back builds the pair and takes the entry's contents.
    for (auto& entry : entries) keyed.emplace_back(unicode::nfc(entry.path), std::move(entry));
    // The stable sort keeps the input order of entries that tie on all three criteria, so equal
    // paths do not swap places between rebuilds of the same list.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        const PersistenceWatchEntry& x = a.second;
        const PersistenceWatchEntry& y = b.second;
        if (x.isNewlyAddedOrChanged != y.isNewlyAddedOrChanged) return x.isNewlyAddedOrChanged;
        // The time counts only between two changed entries. Changed entries with equal times, and
        // all unchanged ones, fall through to the path comparison.
        if (x.isNewlyAddedOrChanged && x.modifiedAt != y.modifiedAt) return x.modifiedAt > y.modifiedAt;
        return a.first < b.first;
    });
    std::vector<PersistenceWatchEntry> sorted;
    sorted.reserve(keyed.size());
    for (auto& [key, entry] : keyed) sorted.push_back(std::move(entry));
    return sorted;
}

// Keeps changed entries from being hidden by the collapsed list: 3 changes give a limit of 10, and
// 14 changes give 14. This holds together with sortedPersistenceEntries, which puts the changed
// ones at the front.
int HardeningAndIdentityView::visiblePersistenceLimit(int changedCount) {
    return std::max(persistenceRowLimit, changedCount);
}

QString HardeningAndIdentityView::showAllTitle(int totalCount, ResolvedLanguage lang) {
    const std::string n = std::to_string(totalCount);
    return text("Show All (" + n + ")", "Pokaż wszystkie (" + n + ")", lang);
}

QString HardeningAndIdentityView::baselineSummary(int totalCount, ResolvedLanguage lang) {
    const std::string n = std::to_string(totalCount);
    if (lang == ResolvedLanguage::polish)
        return qs(n + " " + L10n::polishPlural(totalCount, "wpis zgodny", "wpisy zgodne", "wpisów zgodnych") + " z bazą");
    return qs(n + " entries match baseline");
}

// The English form adds an s for any count but 1: "Mark 1 Change Reviewed", "Mark 4 Changes
// Reviewed". Polish has three forms, so polishPlural picks the one that fits the number.
QString HardeningAndIdentityView::markReviewedTitle(int changedCount, ResolvedLanguage lang) {
    const std::string n = std::to_string(changedCount);
    if (lang == ResolvedLanguage::polish)
        return qs("Oznacz " + n + " " + L10n::polishPlural(changedCount, "zmianę", "zmiany", "zmian") +
                  " jako sprawdzone");
    return qs("Mark " + n + " Change" + (changedCount == 1 ? "" : "s") + " Reviewed");
}

// Takes a sorted copy of the coordinator's entries, derives the counts from it, and rebuilds the
// header and the rows from those. The rows are a prefix of the sorted list, whose length depends
// on showAllPersistenceEntries_.
void HardeningAndIdentityView::rebuildPersistenceCard(ResolvedLanguage lang) {
    const auto& coordinator = *context_.coordinator;
    const auto sorted = sortedPersistenceEntries(coordinator.persistenceEntries.get());
    const int total = int(sorted.size());
    const int changed = int(std::count_if(sorted.begin(), sorted.end(),
                                          [](const PersistenceWatchEntry& e) { return e.isNewlyAddedOrChanged; }));
    const int limit = visiblePersistenceLimit(changed);
    // With 25 entries, 12 of them changed, the limit is 12 and the collapsed card shows exactly
    // the changed ones. With 8 entries the minimum gives 8, which keeps the loop below inside the
    // vector.
    const size_t shown = showAllPersistenceEntries_ ? sorted.size() : std::min(sorted.size(), size_t(limit));

    persistenceCard_->setModifier(
        {14, changed > 0 ? QBTheme::withOpacity(QBTheme::warning(), 0.45) : QBTheme::glassBorder()});
    QVBoxLayout* stack = freshContent(persistenceCard_, 12);
    QWidget* content = stack->parentWidget();
    QWidget* header = cardHeader(content, "clock.badge.checkmark.fill",
                                 text("AUTOSTART & PERSISTENCE WATCH (AUTOSTART ENTRIES & SHELL PROFILES)",
                                      "NADZÓR AUTOSTARTU I TRWAŁOŚCI (WPISY AUTOSTARTU I PROFILE POWŁOKI)", lang),
                                 10);
    // Reset before the condition, so that the member does not keep pointing at the previous
    // build's button when this build makes none.
    showAll_ = nullptr;
    // The test ignores the expanded state, so the button stays in place as "Show Less" after
    // expanding. If the list later shrinks to the limit, the button goes away and the flag has no
    // effect, because both states then show all entries.
    if (total > limit) {
        PaintedButton::Look look;
        look.font = mono(10.5, QFont::DemiBold);
        look.foreground = QBTheme::accent();
        showAll_ = new PaintedButton(look, header);
        showAll_->setText(showAllPersistenceEntries_ ? text("Show Less", "Pokaż mniej", lang) : showAllTitle(total, lang));
        // The handler flips the state and rebuilds the whole card, reading the language at the
        // time of the click instead of capturing the one used for this build.
        connect(showAll_, &QAbstractButton::clicked, this, [this] {
            showAllPersistenceEntries_ = !showAllPersistenceEntries_;
            rebuildPersistenceCard(context_.l10n->activeLanguage.get());
        });
        header->layout()->addWidget(showAll_);
    }
    // After the branch below exactly one of the two is set: the button when something changed, the
    // summary when nothing did.
    markReviewed_ = nullptr;
    baselineSummary_ = nullptr;
    if (changed > 0) {
        PaintedButton::Look look = hardeningview::prominentLook(std::nullopt, mono(10.5, QFont::DemiBold), QBTheme::warning());
        // Set after prominentLook, which supplies a white label by default; the warning-coloured
        // fill gets black text here.
        look.foreground = Qt::black;
        look.paddingX = 8;
        look.paddingY = 3;
        markReviewed_ = new PaintedButton(look, header);
        markReviewed_->setText(markReviewedTitle(changed, lang));
        connect(markReviewed_, &QAbstractButton::clicked, this,
                [this] { context_.coordinator->acknowledgePersistenceChanges(); });
        header->layout()->addWidget(markReviewed_);
    } else {
        baselineSummary_ = Style::label(baselineSummary(total, lang), mono(10.5), QBTheme::good(), header);
        header->layout()->addWidget(baselineSummary_);
    }
    stack->addWidget(header);

    // Holds the rows of this build in display order, so the entries of an earlier build are
    // dropped first.
    persistenceRows_.clear();
    const std::string& home = coordinator.homeDirectory();
    for (size_t i = 0; i < shown; ++i) {
        const PersistenceWatchEntry& entry = sorted[i];
        const bool isChanged = entry.isNewlyAddedOrChanged;
        const QColor tone = isChanged ? QBTheme::warning() : QBTheme::good();
        auto* row = new RoundedPanel(6, isChanged ? QBTheme::withOpacity(QBTheme::warning(), 0.08) : QColor(Qt::transparent),
                                     std::nullopt, content);
        row->setObjectName(qs(entry.id));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(6, 4, 6, 4);
        line->setSpacing(10);
        QLabel* icon = hardeningview::iconLabel(isChanged ? "exclamationmark.triangle.fill" : "checkmark.circle", tone,
                                                12, row);
        icon->setObjectName(QStringLiteral("icon"));
        line->addWidget(icon);
        auto* location = hardeningview::elidedLine(qs(L10n::localizedPersistenceLocationType(entry.locationType, lang)),
                                         mono(10, QFont::DemiBold), QBTheme::textMuted(), Qt::ElideRight, row);
        location->setObjectName(QStringLiteral("location"));
        // A fixed width lines up the paths of all rows. A longer location name is elided instead
        // of pushing its path to the right.
        location->setFixedWidth(175);
        line->addWidget(location);
        auto* path = hardeningview::elidedLine(qs(UserDirectories::abbreviatingHome(entry.path, home)), mono(11),
                                     isChanged ? QBTheme::warning() : QBTheme::textPrimary(), Qt::ElideMiddle, row);
        path->setObjectName(QStringLiteral("path"));
        line->addWidget(path, 1);
        // isNewlyAdded is consulted only for a changed entry, so an unchanged one reads as clear
        // whatever that flag says.
        const QString tag = !isChanged          ? text("CLEAR", "OK", lang)
                            : entry.isNewlyAdded ? text("NEW", "NOWY", lang)
                                                 : text("MODIFIED", "ZMIENIONO", lang);
        auto* tagLabel = Style::label(tag, mono(10, QFont::Bold), tone, row);
        tagLabel->setObjectName(QStringLiteral("tag"));
        // Fixed horizontally, so in a narrow window the elided path gives up width and the tag
        // stays whole.
        tagLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        line->addWidget(tagLabel);
        stack->addWidget(row);
        persistenceRows_.push_back(row);
    }
}

}  // namespace qb
