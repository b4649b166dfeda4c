// The shared labels as they paint: in their own colour also inside a tappable row, and with the
// accents of Polish capitals inside their bounds.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QHBoxLayout>

#include "views/QBTheme.h"
#include "views/ScreenWalker.h"
#include "views/widgets/ElidedLabel.h"
#include "views/widgets/Style.h"

namespace qb {
namespace {

using test::paintedTexts;

// QAbstractButton leaves paintEvent pure virtual, so the row must define it. The empty body draws
// nothing itself, which leaves the label's text as the only text in the row.
struct Row : QAbstractButton {
    void paintEvent(QPaintEvent*) override {}
};

TEST(LabelTest, ALabelInsideATappableRowPaintsInItsOwnColour) {
    Row row;
    auto* line = new QHBoxLayout(&row);
    QLabel* time = Style::label(QStringLiteral("06:13:20"), Style::mono(10), QBTheme::textMuted(), &row);
    line->addWidget(time);
    row.resize(200, 30);
    row.show();
    const auto texts = paintedTexts(*time);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].color.rgba(), QBTheme::textMuted().rgba());
}

TEST(LabelTest, TheAccentsOfPolishCapitalsStayInsideTheLabels) {
    const QString words = QStringLiteral("DZIENNIK DOSTĘPU NA ŻYWO · ŚCIEŻKA ZASOBU · ZEZWÓL");
    const QFont small = Style::mono(10, QFont::Bold);
    QLabel* plain = Style::label(words, small, QBTheme::textMuted());
    ElidedLabel oneLine(words, small, QBTheme::textMuted());
    ElidedLabel wrapped(words + QStringLiteral(" · ") + words, small, QBTheme::textMuted());
    wrapped.setMaxLines(2);
    for (QWidget* label : {static_cast<QWidget*>(plain), static_cast<QWidget*>(&oneLine), static_cast<QWidget*>(&wrapped)}) {
        // The wrapped label gets a fixed width of 300 and the height it asks for at that width.
        // The other two get their own size hints, so the bounds checked below are the ones the
        // labels themselves request.
        label->resize(label == &wrapped ? 300 : label->sizeHint().width(),
                      label == &wrapped ? wrapped.heightForWidth(300) : label->sizeHint().height());
        const auto texts = paintedTexts(*label);
        ASSERT_FALSE(texts.empty());
        for (const auto& t : texts) {
            // Half a pixel of slack absorbs rounding: with a room top of 0, ink starting at -0.4
            // passes and at -0.6 fails.
            EXPECT_GE(t.ink.top(), t.room.top() - 0.5) << t.text.toStdString();
            EXPECT_LE(t.ink.bottom(), t.room.bottom() + 0.5) << t.text.toStdString();
        }
    }
    // Created without a parent, so no other widget deletes it.
    delete plain;
}

}  // namespace
}  // namespace qb
