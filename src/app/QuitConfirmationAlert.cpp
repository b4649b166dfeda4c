/*
 * Builds and runs the modal warning shown before quitting, and reports the chosen button together
 * with the state of the check box. The caller supplies the title and message already worded, while
 * the button and check box labels are picked here by language.
 */
#include "app/QuitConfirmationAlert.h"

#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

#include "views/QBTheme.h"
#include "views/SymbolIcons.h"
#include "views/widgets/Style.h"

namespace qb {
namespace {

QString tr(std::string_view english, std::string_view polish, ResolvedLanguage lang) {
    return QString::fromStdString(L10n::tr(english, polish, lang));
}

}  // namespace

QuitConfirmationAlert::Texts QuitConfirmationAlert::texts(ResolvedLanguage lang) {
    return {tr("Keep Protecting", "Kontynuuj ochronę", lang),
            tr("Quit & Stop Protection", "Zakończ i wyłącz ochronę", lang),
            tr("Don't ask again when quitting", "Nie pytaj ponownie przy zamykaniu", lang)};
}

QuitConfirmationAlert::Answer QuitConfirmationAlert::ask(const QuitConfirmationDetails& details, ResolvedLanguage lang) {
    const Texts t = texts(lang);
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("Quellbarrow"));
    box.setText(QString::fromStdString(details.title));
    box.setInformativeText(QString::fromStdString(details.message));
    const QIcon appIcon = QApplication::windowIcon();
    // Either branch replaces the standard icon set above.
    if (!appIcon.isNull()) {
        box.setIconPixmap(appIcon.pixmap(64, 64));
    } else {
        box.setIconPixmap(SymbolIcons::pixmap("exclamationmark.shield.fill", QBTheme::warning(), 64,
                                              box.devicePixelRatioF()));
        box.setAccessibleDescription(QStringLiteral("Quit Quellbarrow"));
    }
    // Buttons and check boxes read a single "&" as a mnemonic.
    QPushButton* keep = box.addButton(Style::mnemonicFree(t.keepProtecting), QMessageBox::AcceptRole);
    QPushButton* quit = box.addButton(Style::mnemonicFree(t.quitAndStop), QMessageBox::DestructiveRole);
    // Both the default and the escape button keep protection, so a stray Enter or Escape does not
    // quit.
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    auto* checkBox = new QCheckBox(Style::mnemonicFree(t.dontAskAgain));
    checkBox->setChecked(false);
    // The box takes ownership of the check box, which therefore stays readable until the box goes
    // out of scope.
    box.setCheckBox(checkBox);
    box.setWindowModality(Qt::ApplicationModal);

    box.show();
    box.raise();
    box.activateWindow();
    box.exec();

    Answer answer;
    // With custom buttons the result of exec() is opaque, so the choice is read by comparing
    // pointers.
    answer.quit = box.clickedButton() == quit;
    // Reported whichever button was pressed: ticking the box and keeping protection gives quit
    // false and suppress true.
    answer.suppress = checkBox->isChecked();
    return answer;
}

}  // namespace qb
