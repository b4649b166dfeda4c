/*
 * Builds a window-modal form of three text fields whose contents live in the tab rather than in
 * the dialog. The fields are filled from the tab, and each edit is written straight back to it, so
 * a sheet built later starts from whatever the tab then holds. The add button's state is computed
 * from the tab's copy, not from the fields. Cancelling and adding are both handed to the tab;
 * nothing here closes the dialog itself.
 */
#include "views/controlcenter/vaults/CustomSecretSheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "views/QBTheme.h"
#include "views/controlcenter/vaults/VaultsView.h"
#include "views/widgets/Style.h"

namespace qb {

namespace {

using Style::mono;

QString text(std::string_view english, std::string_view polish, ResolvedLanguage lang) {
    return QString::fromStdString(L10n::tr(english, polish, lang));
}

// Alpha is written as a fraction from 0 to 1, while the colour channels stay 0 to 255: QColor(255,
// 255, 255, 15) ends in about 0.059.
QString css(const QColor& c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// An empty string also counts, since the search then finds nothing.
bool onlySpacesAndTabs(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

}  // namespace

// Pieces are kept exactly as typed, without trimming or dropping empty ones: "node, dotenv" gives
// "node" and " dotenv", "node," gives "node" and "", and an empty string gives one empty piece.
// The result therefore has at least one element.
std::vector<std::string> CustomSecretSheet::ownerList(std::string_view owners) {
    std::vector<std::string> pieces;
    for (size_t start = 0;;) {
        const size_t comma = owners.find(',', start);
        pieces.emplace_back(owners.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) return pieces;
        // After a trailing comma this equals the length, which substr still accepts; the next pass
        // adds an empty piece and returns.
        start = comma + 1;
    }
}

// The owners field has no say here, because it may be left empty.
bool CustomSecretSheet::addDisabled(std::string_view name, std::string_view path) {
    // Line breaks pass this test; the coordinator's own trimming then ignores the request.
    return onlySpacesAndTabs(name) || onlySpacesAndTabs(path);
}

// The tab is the Qt parent as well as the store behind tab_, which is a plain reference and must
// stay valid as long as the dialog is used.
CustomSecretSheet::CustomSecretSheet(VaultsView& tab, ResolvedLanguage lang)
    : QDialog(&tab), tab_(tab) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle(text("Protect Custom Secret", "Chroń własny sekret", lang));
    setFixedWidth(520);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, QBTheme::canvas());
    palette.setColor(QPalette::WindowText, QBTheme::textPrimary());
    palette.setColor(QPalette::Base, QBTheme::panel());
    palette.setColor(QPalette::Text, QBTheme::textPrimary());
    palette.setColor(QPalette::PlaceholderText, QBTheme::textMuted());
    palette.setColor(QPalette::Button, QBTheme::panelElevated());
    palette.setColor(QPalette::ButtonText, QBTheme::textPrimary());
    palette.setColor(QPalette::Highlight, QBTheme::accent());
    setPalette(palette);
    // The multi-argument arg() fills the placeholders in one pass, so the order of the colours
    // matters and %2, %3 and %4 can be used in several rules. The #cancel and #add selectors match
    // the object names set on the buttons below.
    setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; border: 1px solid %2; border-radius: 5px; padding: 4px 6px; color: %3; }"
                       "QLineEdit:focus { border-color: %4; }"
                       "QPushButton { border-radius: 6px; padding: 5px 14px; }"
                       "QPushButton#cancel { background: %5; border: 1px solid %2; color: %3; }"
                       "QPushButton#add { background: %4; border: none; color: white; }"
                       "QPushButton#add:disabled { background: %6; color: %7; }")
            .arg(css(QColor(255, 255, 255, 15)), css(QBTheme::glassBorder()), css(QBTheme::textPrimary()),
                 css(QBTheme::accent()), css(QColor(255, 255, 255, 26)), css(QBTheme::withOpacity(QBTheme::accent(), 0.3)),
                 css(QBTheme::withOpacity(Qt::white, 0.45))));

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(22, 22, 22, 22);
    stack->setSpacing(16);
    stack->setSizeConstraint(QLayout::SetFixedSize);  // height from the content
    stack->addWidget(Style::label(text("Protect Custom Secret File or Folder",
                                                    "Chroń własny plik lub katalog z sekretami", lang),
                                               Style::font(17, QFont::Bold), QBTheme::textPrimary(), this));
    auto* description = Style::label(
        text("Add a project `.env` file, private certificate directory, or custom vault path to monitor and block "
             "unauthorized processes.",
             "Dodaj plik `.env` projektu, katalog prywatnych certyfikatów lub własną ścieżkę sejfu, aby monitorować i "
             "blokować nieautoryzowane procesy.",
             lang),
        Style::font(12), QBTheme::textSecondary(), this);
    description->setWordWrap(true);
    // The layout fixes the dialog to its size hint, so the width rests on the content: 476 here
    // plus two margins of 22 gives 520. Change these numbers together.
    description->setFixedWidth(520 - 2 * 22);
    stack->addWidget(description);

    // The value goes in through the constructor, before textChanged is connected, so filling a
    // field does not write back to the tab.
    const auto field = [&](const QString& label, const QString& placeholder, const std::string& value) {
        auto* block = new QVBoxLayout;
        block->setSpacing(6);
        block->addWidget(Style::label(label, mono(10, QFont::Bold), QBTheme::textMuted(), this));
        auto* edit = new QLineEdit(QString::fromStdString(value), this);
        edit->setPlaceholderText(placeholder);
        edit->setFixedWidth(520 - 2 * 22);
        block->addWidget(edit);
        stack->addLayout(block);
        return edit;
    };
    name_ = field(text("DISPLAY NAME", "NAZWA WYŚWIETLANA", lang),
                  text("e.g. Production .env Secrets", "np. Sekrety produkcyjne .env", lang), tab_.customName());
    path_ = field(text("PATH (SUPPORTS ~/ EXPANSION)", "ŚCIEŻKA (OBSŁUGUJE ROZWINIĘCIE ~/)", lang),
                  text("e.g. ~/Work/myapp/.env", "np. ~/Work/aplikacja/.env", lang), tab_.customPath());
    owners_ = field(text("ALLOWED OWNER EXECUTABLES (COMMA-SEPARATED, LEAVE EMPTY TO HOLD ALL)",
                         "DOZWOLONE PROGRAMY WŁAŚCICIELA (PO PRZECINKU; PUSTE = WSTRZYMUJ WSZYSTKIE)", lang),
                    text("e.g. node, dotenv", "np. node, dotenv", lang), tab_.customOwners());
    connect(name_, &QLineEdit::textChanged, this, [this](const QString& typed) {
        // The setter must run first, because updateAddButton() reads the tab and would otherwise
        // judge the previous text.
        tab_.setCustomName(typed.toStdString());
        updateAddButton();
    });
    connect(path_, &QLineEdit::textChanged, this, [this](const QString& typed) {
        tab_.setCustomPath(typed.toStdString());
        updateAddButton();
    });
    connect(owners_, &QLineEdit::textChanged, this, [this](const QString& typed) { tab_.setCustomOwners(typed.toStdString()); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton(text("Cancel", "Anuluj", lang), this);
    cancel_->setObjectName("cancel");
    add_ = new QPushButton(text("Add Protected Secret", "Dodaj chroniony sekret", lang), this);
    add_->setObjectName("add");
    for (QPushButton* button : {cancel_, add_}) {
        // Push buttons inside a QDialog are auto-default unless this is cleared.
        button->setAutoDefault(false);  // no keyboard shortcut: Return in a field presses neither
        button->setDefault(false);
        button->setCursor(Qt::PointingHandCursor);
        buttons->addWidget(button);
    }
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    connect(add_, &QPushButton::clicked, this, [this] { tab_.addCustomVaultFromSheet(); });
    stack->addLayout(buttons);
    // Prefilled values emitted no signal to the handlers above, so the initial state has to be set
    // here, once add_ exists.
    updateAddButton();
}

// Replaces QDialog's own handling, so Escape and the window's close request also end up here. The
// base version is not called; hiding the sheet is left to the tab.
void CustomSecretSheet::reject() { tab_.setShowingAddCustomSheet(false); }

// Needs add_ to exist. A name of "x" with a path of two spaces leaves the button disabled.
void CustomSecretSheet::updateAddButton() { add_->setEnabled(!addDisabled(tab_.customName(), tab_.customPath())); }

}  // namespace qb
