// Under a real X server: the Protected Vaults tab and its custom secret sheet over a real
// coordinator in a temporary home, in both languages, saved as PNG files to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>

#include "coordinator/LiveProtectionHarness.h"
#include "views/CoordinatorSignals.h"
#include "views/QBTheme.h"
#include "views/controlcenter/vaults/CustomSecretSheet.h"
#include "views/controlcenter/vaults/VaultRow.h"
#include "views/controlcenter/vaults/VaultsView.h"
#include "views/widgets/PaintedButton.h"

namespace qb {
namespace {

// Draws the vaults tab and its sheet as real widgets on an X display and writes four PNG files,
// two for each language, with a few checks on the way. The coordinator is given its vaults, modes
// and highlight before the view is built, so the first picture already shows them. Later changes
// reach the widgets once the harness queue is drained, and each picture waits for a spell of event
// processing first.
void settle(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The 300 ms of event processing lets pending layout and paint work finish before the grab. The
// image is also handed back so that a caller can check its size.
QImage shoot(QWidget& widget, const QString& name) {
    settle(300);
    const QImage image = widget.grab().toImage();
    QDir().mkpath(QB_SCREENSHOT_DIR);
    image.save(QString(QB_SCREENSHOT_DIR) + "/" + name + ".png");
    return image;
}

TEST(VaultsScreenshotTest, TheTabAndTheSheetInBothLanguages) {
    // The run stops here on another platform plugin such as offscreen, since the pictures are
    // meant to come from a real X server.
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    testing::LiveProtectionHarness harness;
    harness.queue->drain();
    CoordinatorSignals signals(harness.coordinator, harness.queue, harness.localization);
    auto& coordinator = *harness.coordinator;
    harness.secretFile(".ssh/id_ed25519");
    harness.secretFile(".aws/credentials");
    harness.secretFile("Projects/.env");
    coordinator.addCustomVault("Production .env Secrets", "~/Projects/.env", {"node", "python3"});
    // One vault off and one on strict, so the picture shows rows in differing modes.
    coordinator.setVaultMode("shell.azure", VaultProtectionMode::disabled);
    coordinator.setVaultMode("shell.aws", VaultProtectionMode::strictStop);
    coordinator.lastHighlightedVaultID.set("shell.ssh");
    harness.queue->drain();

    auto window = std::make_unique<QWidget>();
    window->setAutoFillBackground(true);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Window, QBTheme::canvas());
    window->setPalette(palette);
    auto* view = new VaultsView({harness.coordinator, &signals, harness.localization}, window.get());
    window->resize(1160, 1400);
    view->resize(window->size());
    window->show();
    QElapsedTimer clock;
    clock.start();
    while (!window->isVisible() && clock.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    shoot(*window, "vaults-en");
    EXPECT_TRUE(view->row("shell.ssh")->highlighted());
    view->protectButton()->click();
    ASSERT_NE(view->sheet(), nullptr);
    view->sheet()->nameField()->setText("Prod env");
    const QImage sheetEnglish = shoot(*view->sheet(), "vaults-sheet-en");
    // A grab is measured in device pixels, so 520 holds at a scale factor of 1.
    EXPECT_EQ(sheetEnglish.width(), 520);
    view->sheet()->cancelButton()->click();

    // The language changes under the open window; the same view must redraw its texts.
    coordinator.appLanguage.set(AppLanguage::polish);
    harness.queue->drain();
    shoot(*window, "vaults-pl");
    EXPECT_EQ(view->protectButton()->text(), "Chroń własny sekret");
    view->protectButton()->click();
    shoot(*view->sheet(), "vaults-sheet-pl");
    EXPECT_EQ(view->sheet()->addButton()->text(), "Dodaj chroniony sekret");
    view->sheet()->cancelButton()->click();
    coordinator.stopMonitoring();
}

}  // namespace
}  // namespace qb
