/*
 * Shows the vaults as a searchable list grouped by category, under a header with a summary. The
 * coordinator's signals lead to refresh(), which rereads the language, rewrites the texts and
 * calls rebuildList(); typing in the search field calls rebuildList() alone. That method replaces
 * the list's widgets and records them in groups_ and rows_, whose pointers hold only until the
 * next rebuild. The custom secret's fields live in this view, and addCustomVaultFromSheet() passes
 * them to the coordinator before closing the sheet.
 */
#include "views/controlcenter/vaults/VaultsView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "coordinator/ProtectionCoordinator.h"
#include "models/RawEnum.h"
#include "models/StoredTextTranslation.h"
#include "models/Unicode.h"
#include "views/CoordinatorSignals.h"
#include "views/QBTheme.h"
#include "views/SymbolIcons.h"
#include "views/controlcenter/vaults/CustomSecretSheet.h"
#include "views/controlcenter/vaults/VaultRow.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/GlassCard.h"
#include "views/widgets/Hairline.h"
#include "views/widgets/PaintedButton.h"
#include "views/widgets/Style.h"

namespace qb {

namespace {

using Style::makeSearchField;
using Style::mono;

QString text(std::string_view english, std::string_view polish, ResolvedLanguage lang) {
    return QString::fromStdString(L10n::tr(english, polish, lang));
}

// The rows' dividers run along their bottom edges.
class RowWithDivider : public QWidget {
public:
    // Takes over a row created without a parent, so deleting this wrapper deletes the row and its
    // divider with it. rebuildList relies on that and deletes only the wrappers.
    explicit RowWithDivider(VaultRow* row) {
        auto* stack = new QVBoxLayout(this);
        stack->setContentsMargins(0, 0, 0, 0);
        stack->setSpacing(0);
        row->setParent(this);
        stack->addWidget(row);
        stack->addWidget(new Hairline(this));
    }
};

}  // namespace

// The labels and the list start empty. refresh() at the end fills them, so the first display and a
// later change of language take the same path, and it must come after every widget it writes to
// exists.
VaultsView::VaultsView(const ControlCenterContext& context, QWidget* parent) : QWidget(parent), context_(context) {
    lang_ = context_.l10n->activeLanguage.get();
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 24, 24, 24);
    root->setSpacing(18);

    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    auto* titleBlock = new QVBoxLayout;
    titleBlock->setSpacing(4);
    title_ = Style::label(QString(), Style::font(23, QFont::Bold), QBTheme::textPrimary(), this);
    summary_ = Style::shrinkingLabel(mono(12), QBTheme::textSecondary(), 0.9, this);
    titleBlock->addWidget(title_);
    titleBlock->addWidget(summary_);
    header->addLayout(titleBlock, 1);

    PaintedButton::Look protect;
    protect.symbol = "plus.circle.fill";
    protect.iconSize = 11.5;
    protect.font = mono(11.5, QFont::DemiBold);
    protect.foreground = QBTheme::textPrimary();
    protect.spacing = 6;
    protect.fill = QBTheme::withOpacity(QBTheme::accent(), 0.22);
    protect.border = QBTheme::withOpacity(QBTheme::accent(), 0.5);
    protect.radius = 9;
    protect.paddingX = 12;
    protect.paddingY = 8;
    protect_ = new PaintedButton(protect, this);
    connect(protect_, &QAbstractButton::clicked, this, [this] { setShowingAddCustomSheet(true); });
    header->addWidget(protect_);

    const auto search = makeSearchField(240, this);
    searchField_ = search.edit;
    // Runs on each edit, clearing included. Only the list is rebuilt, since the summary does not
    // depend on the search.
    connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& typed) {
        searchText_ = typed.toStdString();
        rebuildList();
    });
    header->addWidget(search.panel);
    root->addLayout(header);

    auto* scroll = Style::scrollArea();
    listContent_ = new QWidget;
    listLayout_ = new QVBoxLayout(listContent_);
    listLayout_->setContentsMargins(22, 14, 22, 14);
    listLayout_->setSpacing(4);
    // This stretch stays the last item for the view's whole life. It pushes short lists to the
    // top, and rebuildList both inserts before it and stops removing when only it is left.
    listLayout_->addStretch();
    // The scroll area takes ownership of the content widget here, which is why that was created
    // without a parent.
    scroll->setWidget(listContent_);
    listContent_->setAutoFillBackground(false);  // setWidget turns it on
    root->addWidget(qbGlassCard(scroll, 14, QBTheme::glassBorder()), 1);

    // What the rows show comes from these; every redraw also asks the disk again.
    for (auto signal : {&CoordinatorSignals::vaultsChanged, &CoordinatorSignals::lastHighlightedVaultIDChanged,
                        &CoordinatorSignals::isCanaryDeployedChanged, &CoordinatorSignals::activeLanguageChanged})
        connect(context_.signals, signal, this, [this] { refresh(); });
    refresh();
}

VaultsView::~VaultsView() = default;

std::vector<ProtectedVault> VaultsView::filteredVaults(const std::vector<ProtectedVault>& vaults,
                                                       const std::string& searchText, ResolvedLanguage lang) {
    // Trimming and lower-casing make "  SSH " search for "ssh". A query of nothing but spaces
    // becomes empty and keeps every vault.
    const std::string query = unicode::lowercased(unicode::trimmed(searchText));
    if (query.empty()) return vaults;
    // A plain substring test, with the field lower-cased as the query was. The lambda also serves
    // as the predicate for the paths below.
    const auto contains = [&](std::string_view field) {
        return unicode::lowercased(field).find(query) != std::string::npos;
    };
    // The result holds copies in the input's order, so it does not depend on the list passed in.
    std::vector<ProtectedVault> kept;
    for (const auto& vault : vaults) {
        // Tried in this order; the first hit decides. Paths as stored: "~" is not expanded.
        const bool hit = contains(vault.name) || contains(L10n::localizedVaultName(vault.id, vault.name, lang)) ||
                         contains(vault.vendor) || contains(L10n::localizedVaultVendor(vault.vendor, lang)) ||
                         contains(rawValue(vault.category)) || contains(localizedTitle(vault.category, lang)) ||
                         std::any_of(vault.monitoredPaths.begin(), vault.monitoredPaths.end(), contains);
        if (hit) kept.push_back(vault);
    }
    return kept;
}

QString VaultsView::vaultSummarySubtitle(const std::vector<ProtectedVault>& vaults, ResolvedLanguage lang) {
    const auto active = [&](VaultCategory category) {
        return std::to_string(std::count_if(vaults.begin(), vaults.end(), [&](const ProtectedVault& v) {
            // All three conditions must hold. Of five browser vaults, one disabled and another
            // with no Linux counterpart, 3 are counted.
            return v.category == category && v.mode != VaultProtectionMode::disabled && v.hasLinuxCounterpart();
        }));
    };
    const std::string browsers = active(VaultCategory::browser);
    const std::string passwords = active(VaultCategory::passwordManager);
    const std::string shells = active(VaultCategory::shellCredential);
    if (lang == ResolvedLanguage::polish)
        return QString::fromStdString("Ochrona: " + browsers + " przeglądarek, " + passwords +
                                      " menedżerów haseł i baz kluczy, " + shells + " magazynów kluczy powłoki");
    return QString::fromStdString("Guarding " + browsers + " browsers, " + passwords + " password vaults & keyrings, " +
                                  shells + " shell credential stores");
}

// The first rule that applies decides: the canary category, then team IDs, executable names,
// bundle prefixes, and last the fallback text. A vault with both team IDs and executable names
// therefore shows only the team.
QString VaultsView::ownerSummary(const ProtectedVault& vault, ResolvedLanguage lang) {
    const OwnerMatcher& owners = vault.ownerMatcher;
    if (vault.category == VaultCategory::canaryTrap)
        return text("Zero owners (Tripwire)", "Brak właścicieli (pułapka)", lang);
    // The sets are ordered by code point already: the text is stable.
    const auto joined = [](auto begin, auto end, std::string_view separator) {
        std::string out;
        // The separator goes before each item but the first, so "a" and "b" give "a, b" and an
        // empty range gives an empty string.
        for (auto it = begin; it != end; ++it) out += (it == begin ? "" : std::string(separator)) + *it;
        return out;
    };
    if (!owners.allowedTeamIDs.empty())
        return text("Team ", "Zespół ", lang) +
               QString::fromStdString(joined(owners.allowedTeamIDs.begin(), owners.allowedTeamIDs.end(), ","));
    if (!owners.allowedExecutableNames.empty()) {
        const auto& names = owners.allowedExecutableNames;
        auto end = names.begin();
        // The step is limited to the set's size, because advancing past the end is undefined. Five
        // names show the first three in the set's order; two names show both.
        std::advance(end, std::min<size_t>(3, names.size()));
        return QString::fromStdString("CLI: " + joined(names.begin(), end, ", "));
    }
    if (!owners.allowedBundleIDPrefixes.empty()) {
        // Apple's identifiers name macOS programs: where a Linux owner is listed too, that one shows.
        const auto& prefixes = owners.allowedBundleIDPrefixes;
        // From "com.apple.a" and "org.b" this picks "org.b". If all of them are Apple's, the first
        // is shown; front() has an element because the list was just found not empty.
        const auto linuxOwner = std::find_if(prefixes.begin(), prefixes.end(),
                                             [](const std::string& prefix) { return !prefix.starts_with("com.apple."); });
        return QString::fromStdString(linuxOwner != prefixes.end() ? *linuxOwner : prefixes.front());
    }
    return text("Signed owner only", "Tylko podpisany właściciel", lang);
}

void VaultsView::refresh() {
    // Read before anything else, because rebuildList and the rows it creates take their language
    // from lang_.
    lang_ = context_.l10n->activeLanguage.get();
    const ResolvedLanguage lang = lang_;
    title_->setText(text("Your vault", "Chronione sejfy", lang));
    // The summary gets the coordinator's full list, not the filtered one, so a search does not
    // change its numbers.
    summary_->setText(vaultSummarySubtitle(context_.coordinator->vaults.get(), lang));
    protect_->setText(text("Protect Custom Secret", "Chroń własny sekret", lang));
    searchField_->setPlaceholderText(text("Search vaults…", "Szukaj sejfów…", lang));
    rebuildList();
}

void VaultsView::rebuildList() {
    // Deleted later: a row's own menu may still be unwinding from the choice that led here.
    while (listLayout_->count() > 1) {
        // takeAt hands over the layout item but not its widget: the unique_ptr frees the item, and
        // the widget needs its own deletion. It is hidden at once because it remains a child of
        // the list until the event loop deletes it. Each item before the stretch holds a widget,
        // so widget() is not null here.
        std::unique_ptr<QLayoutItem> item(listLayout_->takeAt(0));
        item->widget()->hide();
        item->widget()->deleteLater();
    }
    // The old row pointers must go now, or row() could return a row that is about to be deleted.
    rows_.clear();
    groups_.clear();
    // This local copy must stay unchanged until the loops end, since members points into it. The
    // rows copy what they keep.
    const auto shown = filteredVaults(context_.coordinator->vaults.get(), searchText_, lang_);
    // The enumeration sets the order of the groups; inside a group the coordinator's order
    // remains.
    for (VaultCategory category : allCases<VaultCategory>()) {
        std::vector<const ProtectedVault*> members;
        for (const auto& vault : shown)
            if (vault.category == category) members.push_back(&vault);
        if (members.empty()) continue;  // no header, no placeholder
        const QString title = QString::fromStdString(localizedTitle(category, lang_));
        // The count covers only the vaults that passed the search.
        groups_.push_back({category, title, int(members.size())});
        // count() - 1 is the stretch's index, so each insertion lands just before it. With the
        // stretch alone the header goes to 0, and the next widget goes to 1.
        listLayout_->insertWidget(listLayout_->count() - 1, groupHeader(title, symbolName(category), int(members.size())));
        for (const ProtectedVault* vault : members) {
            VaultRow* row = vaultRow(*vault);
            listLayout_->insertWidget(listLayout_->count() - 1, new RowWithDivider(row));
            // The inner row is recorded, not its wrapper, so that row() can compare vault IDs.
            rows_.push_back(row);
        }
    }
}

QWidget* VaultsView::groupHeader(const QString& title, std::string_view symbol, int count) {
    auto* header = new QWidget(listContent_);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 16, 0, 6);
    row->setSpacing(8);
    auto* icon = new QLabel(header);
    // The pixmap is made for the screen's pixel ratio, so the symbol stays sharp on scaled
    // displays.
    icon->setPixmap(SymbolIcons::pixmap(symbol, QBTheme::textMuted(), 11, devicePixelRatioF()));
    row->addWidget(icon);
    QFont titleFont = mono(10.5, QFont::Bold);
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, 1.1);
    // The string's own upper-casing, Polish letters included.
    row->addWidget(Style::label(title.toUpper(), titleFont, QBTheme::textMuted(), header));
    row->addWidget(new Hairline(header), 1);
    row->addWidget(Style::label(QString::number(count), mono(10.5, QFont::DemiBold), QBTheme::textMuted(), header));
    return header;
}

// Created without a parent: the caller must wrap it in a RowWithDivider at once, which adopts it.
VaultRow* VaultsView::vaultRow(const ProtectedVault& vault) { return new VaultRow(context_, vault, lang_); }

// Searches only the rows now in the list, so a vault hidden by the search gives nullptr just as an
// unknown ID does. Do not keep the pointer across a rebuild.
VaultRow* VaultsView::row(const std::string& vaultID) const {
    for (VaultRow* r : rows_)
        if (r->vaultID() == vaultID) return r;
    return nullptr;
}

// Repeating the current state does nothing more: a second true leaves the open sheet alone, and
// false without a sheet only stores the flag.
void VaultsView::setShowingAddCustomSheet(bool showing) {
    showingAddCustomSheet_ = showing;
    if (showing && !sheet_) {
        sheet_ = new CustomSecretSheet(*this, lang_);
        // open() returns at once instead of waiting for the dialog to finish, so sheet_ has to
        // remember it until it is closed.
        sheet_->open();
    } else if (!showing && sheet_) {
        CustomSecretSheet* closing = sheet_;
        // Cleared before hiding, so a nested call with false finds nothing left to close, and a
        // new sheet can open while the old one still awaits deletion.
        sheet_ = nullptr;
        closing->hide();
        closing->deleteLater();  // may be running its own button's slot
    }
}

void VaultsView::addCustomVaultFromSheet() {
    // As typed: the coordinator trims the name, the path and each owner, and drops empty owners.
    context_.coordinator->addCustomVault(customName_, customPath_, CustomSecretSheet::ownerList(customOwners_));
    // Cleared only after the coordinator has received it. The path and the owners stay for the
    // next sheet.
    customName_.clear();
    setShowingAddCustomSheet(false);
}

}  // namespace qb
