/*
 * Paints the tray and control icons at run time with one drawing routine. The two public functions
 * choose a disc colour and a glyph, Icon has that pair drawn in five sizes, and Draw paints a
 * single size.
 */
#include "app/OpenAIChatBot_Icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace qzv {

namespace {

enum TGlyph { gMicrophone, gSquare };

QPixmap Draw(int ASize, const QColor& ADisc, TGlyph AGlyph) {
    QPixmap LPixmap(ASize, ASize);
    // A new pixmap starts with undefined pixels, so the corners outside the disc have to be
    // cleared first.
    LPixmap.fill(Qt::transparent);
    QPainter P(&LPixmap);
    P.setRenderHint(QPainter::Antialiasing);
    // Everything is laid out on a 48-unit grid.
    P.scale(ASize / 48.0, ASize / 48.0);
    P.setPen(QPen(ADisc.darker(140), 2));
    P.setBrush(ADisc);
    // The outline is 2 units wide and reaches one unit past the ellipse, from 1 to 47, which still
    // fits the grid.
    P.drawEllipse(QRectF(2, 2, 44, 44));
    P.setBrush(Qt::white);
    if (AGlyph == gSquare) {
        P.setPen(Qt::NoPen);
        P.drawRoundedRect(QRectF(15, 15, 18, 18), 2, 2);
        return LPixmap;
    }
    // The capsule, its cradle and its stand.
    P.setPen(Qt::NoPen);
    P.drawRoundedRect(QRectF(19, 9, 10, 19), 5, 5);
    P.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
    P.setBrush(Qt::NoBrush);
    QPainterPath LCradle;
    LCradle.moveTo(14, 22);
    LCradle.cubicTo(14, 35, 34, 35, 34, 22);
    P.drawPath(LCradle);
    // The cradle's curve is lowest at y = (22 + 105 + 105 + 22) / 8 = 31.75, so a stand starting
    // at 32 meets it.
    P.drawLine(QPointF(24, 32), QPointF(24, 38));
    P.drawLine(QPointF(18, 39), QPointF(30, 39));
    return LPixmap;
}

QIcon Icon(const QColor& ADisc, TGlyph AGlyph) {
    QIcon LIcon;
    for (int LSize : {16, 22, 24, 32, 48}) LIcon.addPixmap(Draw(LSize, ADisc, AGlyph));
    return LIcon;
}

}  // namespace

QIcon TrayIcon(bool AListening) {
    return Icon(AListening ? QColor(0xD0, 0x30, 0x30) : QColor(0x80, 0x80, 0x88), gMicrophone);
}

QIcon ControlIcon(bool AListening) {
    return AListening ? Icon(QColor(0xD0, 0x30, 0x30), gSquare) : Icon(QColor(0x2E, 0x9E, 0x4F), gMicrophone);
}

}  // namespace qzv
