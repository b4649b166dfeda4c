/*
 * Shows the modal question asked before an update is installed, with the message and button labels
 * taken from the confirmation passed in.
 */
#include "app/UpdateInstallAlert.h"

#include <QMessageBox>
#include <QPushButton>

#include "views/widgets/Style.h"

namespace qb {

bool UpdateInstallAlert::ask(const UpdateInstallConfirmation& confirmation) {
    QMessageBox box;
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(QStringLiteral("Quellbarrow"));
    box.setText(QString::fromStdString(confirmation.message));
    box.setInformativeText(QString::fromStdString(confirmation.informativeText));
    // Buttons read a single "&" as a mnemonic: "Install & Restart" is shown as written.
    QPushButton* install =
        box.addButton(Style::mnemonicFree(QString::fromStdString(confirmation.installButton)), QMessageBox::AcceptRole);
    QPushButton* cancel =
        box.addButton(Style::mnemonicFree(QString::fromStdString(confirmation.cancelButton)), QMessageBox::RejectRole);
    // Enter installs by default, while Escape or closing the window counts as cancelling.
    box.setDefaultButton(install);
    box.setEscapeButton(cancel);
    box.setWindowModality(Qt::ApplicationModal);

    box.show();
    box.raise();
    box.activateWindow();
    box.exec();
    // Cancelling and closing both give false here. The box owns its buttons, so the pointer is
    // valid only while the box lives.
    return box.clickedButton() == install;
}

}  // namespace qb
