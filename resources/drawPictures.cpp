// Draws the program's pictures (item icons, header pictures, the program
// icon) into a directory. The PNG files it writes are kept in
// resources/pictures; run it again after changing a drawing:
//   cmake --build build --target draw_pictures
//   QT_QPA_PLATFORM=offscreen build/resources/draw_pictures resources/pictures

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>
#include <functional>

namespace {

// Shared palette; shapes take shades of it with lighter() and darker(), where 150 gives 1.5 times
// the brightness and 120 divides it by 1.2.
const QColor gold(222, 172, 48);
const QColor goldDark(150, 106, 18);
const QColor paper(252, 252, 246);
const QColor ink(70, 80, 96);
const QColor green(40, 160, 70);
const QColor red(200, 46, 46);
const QColor blue(52, 104, 178);

using Drawing = std::function<void(QPainter &, const QRectF &)>;

// Paints one picture on a transparent w by h image, handing the drawing the whole image as its
// rectangle, and writes dir/name as PNG; a failed write prints to standard error and gives false.
bool save(const QString &dir, const char *name, int w, int h, const Drawing &draw)
{
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p, QRectF(0, 0, w, h));
    // The painter is ended before saving, so the file gets the finished picture.
    p.end();
    const QString path = dir + "/" + name;
    if (!img.save(path, "PNG")) {
        fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

// A key lying flat: round bow with a hole on the left, shaft and bit.
void drawKey(QPainter &p, const QRectF &r, bool whole)
{
    // All measures scale with the height; for key.png's 36 by 18 rectangle bowR is 6.48, and the
    // bow's centre sits 7.56 pixels in from the left.
    const qreal h = r.height();
    const qreal bowR = h * 0.36;
    const QPointF bow(r.left() + bowR + h * 0.06, r.center().y());
    QPainterPath shape;
    shape.addEllipse(bow, bowR, bowR);
    const qreal shaftH = h * 0.18;
    const qreal shaftTop = bow.y() - shaftH / 2;
    const qreal shaftEnd = r.right() - h * 0.05;
    // The shaft starts inside the ring, at 70% of the bow's radius, so the two pieces overlap.
    shape.addRect(QRectF(bow.x() + bowR * 0.7, shaftTop, shaftEnd - bow.x() - bowR * 0.7, shaftH));
    // Teeth of the bit.
    const qreal toothW = h * 0.12;
    // Teeth hang from the shaft's top and, at 38% and 30% of the height, stick out below it.
    shape.addRect(QRectF(shaftEnd - toothW * 1.2, shaftTop, toothW, h * 0.38));
    shape.addRect(QRectF(shaftEnd - toothW * 3.2, shaftTop, toothW, h * 0.30));
    QPainterPath hole;
    hole.addEllipse(bow, bowR * 0.42, bowR * 0.42);
    // simplified() merges the overlapping pieces into one outline, so the pen draws no seams
    // inside the key.
    shape = shape.simplified().subtracted(hole);

    QLinearGradient g(r.topLeft(), r.bottomLeft());
    if (whole) {
        g.setColorAt(0, gold.lighter(130));
        g.setColorAt(1, gold);
        p.setBrush(g);
        // The pen is a twentieth of the height but at least one pixel: 0.9 at height 18 becomes 1.
        p.setPen(QPen(goldDark, qMax<qreal>(1.0, h / 20)));
        p.drawPath(shape);
    } else {
        // Only the public half: the outline, and the left half filled.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(goldDark, qMax<qreal>(1.0, h / 20)));
        p.drawPath(shape);
        // save and restore keep the clip to this grey pass, which also strokes the outline's left
        // half again.
        p.save();
        p.setClipRect(QRectF(r.left(), r.top(), r.width() / 2, r.height()));
        g.setColorAt(0, QColor(190, 190, 190));
        g.setColorAt(1, QColor(150, 150, 150));
        p.setBrush(g);
        p.drawPath(shape);
        p.restore();
    }
}

// A sheet of paper with lines of text.
void drawSheet(QPainter &p, const QRectF &r, const QColor &lineColor = ink)
{
    // The fold cuts 28% of the width off the top-right corner, about 4.3 pixels on an item icon's
    // 15.2-wide sheet, and the cut-off triangle is shaded grey.
    const qreal fold = r.width() * 0.28;
    QPainterPath sheet;
    sheet.moveTo(r.topLeft());
    sheet.lineTo(r.right() - fold, r.top());
    sheet.lineTo(r.right(), r.top() + fold);
    sheet.lineTo(r.bottomRight());
    sheet.lineTo(r.bottomLeft());
    sheet.closeSubpath();
    p.setPen(QPen(ink, qMax<qreal>(1.0, r.height() / 18)));
    p.setBrush(paper);
    p.drawPath(sheet);
    QPainterPath corner;
    corner.moveTo(r.right() - fold, r.top());
    corner.lineTo(r.right() - fold, r.top() + fold);
    corner.lineTo(r.right(), r.top() + fold);
    p.setBrush(QColor(220, 220, 210));
    p.drawPath(corner);
    p.setPen(QPen(lineColor, qMax<qreal>(1.0, r.height() / 16)));
    const int lines = 3;
    for (int i = 0; i < lines; i++) {
        // Lines sit at 42%, 59% and 76% of the height; drawCrlSheet strikes through at the same
        // heights, so the two change together.
        const qreal y = r.top() + r.height() * (0.42 + i * 0.17);
        const qreal right = r.right() - r.width() * (i == lines - 1 ? 0.45 : 0.18);
        p.drawLine(QPointF(r.left() + r.width() * 0.18, y), QPointF(right, y));
    }
}

// A round seal with two ribbon tails.
void drawSeal(QPainter &p, const QPointF &c, qreal radius, const QColor &color)
{
    // The tails are drawn first and end at the centre, so the disc drawn over them hides their
    // inner ends.
    p.setPen(Qt::NoPen);
    p.setBrush(color.darker(120));
    QPolygonF tail1, tail2;
    tail1 << c + QPointF(-radius * 0.6, 0) << c + QPointF(-radius * 0.9, radius * 1.7)
          << c + QPointF(-radius * 0.3, radius * 1.3) << c + QPointF(0, 0);
    tail2 << c + QPointF(radius * 0.6, 0) << c + QPointF(radius * 0.9, radius * 1.7)
          << c + QPointF(radius * 0.3, radius * 1.3) << c + QPointF(0, 0);
    p.drawPolygon(tail1);
    p.drawPolygon(tail2);
    QRadialGradient g(c - QPointF(radius / 3, radius / 3), radius * 1.4);
    g.setColorAt(0, color.lighter(150));
    g.setColorAt(1, color);
    p.setBrush(g);
    p.setPen(QPen(color.darker(150), qMax<qreal>(0.8, radius / 6)));
    p.drawEllipse(c, radius, radius);
}

// A bold cross, as on something no longer good.
void drawCross(QPainter &p, const QRectF &r, const QColor &color)
{
    // The stroke is a fifth of the width, at least 1.5, with round caps: 3.2 on bigcrl's 16-pixel
    // cross.
    p.setPen(QPen(color, qMax<qreal>(1.5, r.width() / 5), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(r.topLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomLeft());
}

// A question mark drawn with strokes, for a request waiting for its answer.
void drawQuestion(QPainter &p, const QRectF &r, const QColor &color)
{
    // The hook rises from 30% of the height, with control points 5% above the top, curves down on
    // the right, then bends back to end on the centre line at 70%.
    QPainterPath q;
    q.moveTo(r.left() + r.width() * 0.1, r.top() + r.height() * 0.3);
    q.cubicTo(r.left() + r.width() * 0.1, r.top() - r.height() * 0.05,
              r.right(), r.top() - r.height() * 0.05, r.right() - r.width() * 0.05, r.top() + r.height() * 0.32);
    q.cubicTo(r.right() - r.width() * 0.1, r.top() + r.height() * 0.5,
              r.center().x(), r.top() + r.height() * 0.45, r.center().x(), r.top() + r.height() * 0.7);
    p.setPen(QPen(color, qMax<qreal>(2.2, r.width() / 5), Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawPath(q);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    const qreal dot = qMax<qreal>(2.2, r.width() / 5);
    p.drawEllipse(QPointF(r.center().x(), r.bottom() - dot / 2), dot / 1.6, dot / 1.6);
}

// A small globe, for requests that came from a web browser.
void drawGlobe(QPainter &p, const QPointF &c, qreal radius)
{
    QRadialGradient g(c - QPointF(radius / 3, radius / 3), radius * 1.5);
    g.setColorAt(0, blue.lighter(170));
    g.setColorAt(1, blue);
    p.setBrush(g);
    p.setPen(QPen(blue.darker(150), qMax<qreal>(0.8, radius / 7)));
    p.drawEllipse(c, radius, radius);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 200), qMax<qreal>(0.6, radius / 9)));
    p.drawEllipse(c, radius * 0.45, radius);
    p.drawLine(QPointF(c.x() - radius, c.y()), QPointF(c.x() + radius, c.y()));
    p.drawLine(QPointF(c.x(), c.y() - radius), QPointF(c.x(), c.y() + radius));
}

// Lines of a ruled grid, for a template waiting to be filled in.
void drawTemplateSheet(QPainter &p, const QRectF &r)
{
    drawSheet(p, r, QColor(160, 170, 185));
    // The dashed frame is inset 14% at the sides, 30% at the top and 10% at the bottom.
    p.setPen(QPen(blue, qMax<qreal>(1.0, r.height() / 16), Qt::DashLine));
    p.setBrush(Qt::NoBrush);
    p.drawRect(r.adjusted(r.width() * 0.14, r.height() * 0.3, -r.width() * 0.14, -r.height() * 0.1));
}

// A list with struck-out entries.
void drawCrlSheet(QPainter &p, const QRectF &r)
{
    drawSheet(p, r);
    p.setPen(QPen(red, qMax<qreal>(1.0, r.height() / 14)));
    // Each stroke climbs 8% of the height from left to right and is centred on one of drawSheet's
    // text lines.
    for (int i = 0; i < 3; i++) {
        const qreal y = r.top() + r.height() * (0.42 + i * 0.17);
        p.drawLine(QPointF(r.left() + r.width() * 0.1, y + r.height() * 0.04),
                   QPointF(r.right() - r.width() * 0.1, y - r.height() * 0.04));
    }
}

// Item icons: a sheet on the left, a badge on the right.
QRectF iconSheet(const QRectF &r)
{
    // The sheet keeps 1.5 pixels of margin and is 0.8 heights wide: in a 40 by 19 icon it spans
    // 1.5 to 16.7 across and 1.5 to 17.5 down.
    return QRectF(r.left() + 1.5, r.top() + 1.5, r.height() * 0.8, r.height() - 3);
}

QRectF iconBadge(const QRectF &r)
{
    // The badge lies right of the sheet in the middle 60% of the height: 18.05 to 39.05 across and
    // 3.8 to 15.2 down at 40 by 19.
    return QRectF(r.left() + r.height() * 0.95, r.top() + r.height() * 0.2, r.width() - r.height() * 1.0,
                  r.height() * 0.6);
}

void certIcon(QPainter &p, const QRectF &r, bool valid, bool withKey)
{
    const QRectF s = iconSheet(r);
    drawSheet(p, s);
    const QPointF seal(s.right() - s.width() * 0.2, s.bottom() - s.height() * 0.32);
    // The seal's radius is 24% of the sheet height, 3.84 for a 16-high sheet, and its centre lies
    // in the sheet's lower right.
    const qreal radius = s.height() * 0.24;
    drawSeal(p, seal, radius, valid ? green : red);
    if (!valid) {
        const qreal c = radius * 0.55;
        p.setPen(QPen(Qt::white, 1.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(seal + QPointF(-c, -c), seal + QPointF(c, c));
        p.drawLine(seal + QPointF(c, -c), seal + QPointF(-c, c));
    }
    if (withKey)
        drawKey(p, iconBadge(r), true);
}

// Header pictures: a soft banner with the emblem large on its right side.
void banner(QPainter &p, const QRectF &r, const QColor &tint, const std::function<void(const QRectF &)> &emblem)
{
    QPainterPath round;
    round.addRoundedRect(r.adjusted(1, 1, -1, -1), 10, 10);
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, Qt::white);
    g.setColorAt(1, tint.lighter(170));
    p.setPen(QPen(tint, 1.5));
    p.setBrush(g);
    p.drawPath(round);
    // Quiet diagonal stripes behind the emblem.
    p.save();
    p.setClipPath(round);
    p.setPen(QPen(QColor(tint.red(), tint.green(), tint.blue(), 40), 6));
    // Each stripe rises r.height() over a run of r.height(), so it lies at 45 degrees; starting
    // one height left of 0 covers the bottom-left corner, with x counted from 0 as in save's
    // rectangle.
    for (qreal x = -r.height(); x < r.width(); x += 22)
        p.drawLine(QPointF(x, r.bottom()), QPointF(x + r.height(), r.top()));
    p.restore();
    // The emblem gets 28% to 92% of the width and 12% to 88% of the height: at 200 by 94, 56 to
    // 184 across and 11.28 to 82.72 down.
    emblem(QRectF(r.left() + r.width() * 0.28, r.top() + r.height() * 0.12, r.width() * 0.64,
                  r.height() * 0.76));
}

QRectF centredSheet(const QRectF &area)
{
    // The sheet sits at the area's left edge, full height and 0.78 times as wide: 55.7 for the
    // 71.44-high emblem area.
    const qreal h = area.height();
    return QRectF(area.left(), area.top(), h * 0.78, h);
}

void appIcon(QPainter &p, const QRectF &r)
{
    // A 6% margin, then a box with corners 18% of its width; at 32 pixels the margin is 1.92 and
    // the box 28.16 wide.
    const qreal m = r.width() * 0.06;
    QRectF box = r.adjusted(m, m, -m, -m);
    QPainterPath round;
    round.addRoundedRect(box, box.width() * 0.18, box.width() * 0.18);
    QLinearGradient g(box.topLeft(), box.bottomRight());
    g.setColorAt(0, blue.lighter(160));
    g.setColorAt(1, blue.darker(120));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawPath(round);
    const QRectF s(box.left() + box.width() * 0.16, box.top() + box.height() * 0.12, box.width() * 0.5,
                   box.height() * 0.66);
    drawSheet(p, s);
    drawSeal(p, QPointF(s.right() - s.width() * 0.18, s.bottom() - s.height() * 0.2), s.width() * 0.16, green);
    drawKey(p, QRectF(box.left() + box.width() * 0.3, box.top() + box.height() * 0.66, box.width() * 0.62,
                      box.height() * 0.24),
            true);
}

} // namespace

int main(int argc, char *argv[])
{
    // The application object is made before any painting; the one argument is the output
    // directory, created with its parents if needed.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: draw_pictures <directory>\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(dir);
    // Every save runs even after a failure; ok ends false if any failed, and main then returns 1,
    // or 2 on a usage error.
    bool ok = true;

    // Keys are inset 2 pixels at the sides and 1 above and below, leaving 36 by 18.
    ok &= save(dir, "key.png", 40, 20, [](QPainter &p, const QRectF &r) { drawKey(p, r.adjusted(2, 1, -2, -1), true); });
    ok &= save(dir, "halfkey.png", 40, 20, [](QPainter &p, const QRectF &r) { drawKey(p, r.adjusted(2, 1, -2, -1), false); });

    ok &= save(dir, "req.png", 40, 19, [](QPainter &p, const QRectF &r) {
        drawSheet(p, iconSheet(r));
        const QRectF b = iconBadge(r);
        // The question mark starts 4 pixels into the badge, is 11 wide and leaves 2 pixels above
        // and below.
        drawQuestion(p, QRectF(b.left() + 4, r.top() + 2, 11, r.height() - 4), blue);
    });
    ok &= save(dir, "reqkey.png", 40, 19, [](QPainter &p, const QRectF &r) {
        drawSheet(p, iconSheet(r));
        drawKey(p, iconBadge(r), true);
    });
    ok &= save(dir, "spki.png", 40, 19, [](QPainter &p, const QRectF &r) {
        drawSheet(p, iconSheet(r));
        const QRectF b = iconBadge(r);
        // The radius, 8.55 or 0.75 of the 11.4-high badge, makes the globe overhang the badge;
        // centred at 9.5 it spans 0.95 to 18.05, within the 19-pixel icon.
        drawGlobe(p, QPointF(b.left() + b.height() * 0.9, b.center().y()), b.height() * 0.75);
    });
    ok &= save(dir, "validcert.png", 40, 19, [](QPainter &p, const QRectF &r) { certIcon(p, r, true, false); });
    ok &= save(dir, "validcertkey.png", 40, 19, [](QPainter &p, const QRectF &r) { certIcon(p, r, true, true); });
    ok &= save(dir, "invalidcert.png", 40, 19, [](QPainter &p, const QRectF &r) { certIcon(p, r, false, false); });
    ok &= save(dir, "invalidcertkey.png", 40, 19, [](QPainter &p, const QRectF &r) { certIcon(p, r, false, true); });
    ok &= save(dir, "template.png", 40, 19, [](QPainter &p, const QRectF &r) { drawTemplateSheet(p, iconSheet(r)); });
    ok &= save(dir, "crl.png", 40, 19, [](QPainter &p, const QRectF &r) { drawCrlSheet(p, iconSheet(r)); });

    ok &= save(dir, "bigkey.png", 200, 94, [](QPainter &p, const QRectF &r) {
        // Trimming 15% from the top and bottom leaves the key 70% of the emblem's height.
        banner(p, r, gold, [&p](const QRectF &e) { drawKey(p, e.adjusted(0, e.height() * 0.15, 0, -e.height() * 0.15), true); });
    });
    ok &= save(dir, "bigcsr.png", 200, 94, [](QPainter &p, const QRectF &r) {
        banner(p, r, blue, [&p](const QRectF &e) {
            const QRectF s = centredSheet(e);
            drawSheet(p, s);
            drawQuestion(p, QRectF(s.right() + e.width() * 0.12, e.top() + 4, e.height() * 0.45, e.height() - 8), blue);
        });
    });
    ok &= save(dir, "bigcert.png", 200, 94, [](QPainter &p, const QRectF &r) {
        banner(p, r, green, [&p](const QRectF &e) {
            const QRectF s = centredSheet(e);
            drawSheet(p, s);
            drawSeal(p, QPointF(s.right() - s.width() * 0.2, s.bottom() - s.height() * 0.28), s.height() * 0.17, green);
            // The key runs from 6 pixels past the sheet to the emblem's right edge, 36% of its
            // height and centred on it.
            drawKey(p, QRectF(s.right() + 6, e.center().y() - e.height() * 0.18, e.right() - s.right() - 6, e.height() * 0.36), true);
        });
    });
    ok &= save(dir, "bigtemp.png", 200, 94, [](QPainter &p, const QRectF &r) {
        banner(p, r, QColor(120, 90, 170), [&p](const QRectF &e) {
            const QRectF s = centredSheet(e);
            drawTemplateSheet(p, s);
            drawTemplateSheet(p, s.translated(s.width() * 0.9, 0));
        });
    });
    ok &= save(dir, "bigcrl.png", 200, 94, [](QPainter &p, const QRectF &r) {
        banner(p, r, red, [&p](const QRectF &e) {
            const QRectF s = centredSheet(e);
            drawCrlSheet(p, s);
            drawSeal(p, QPointF(s.right() + e.width() * 0.22, e.center().y() - 6), e.height() * 0.2, red);
            // The 16 by 16 cross starts 8 left of the seal's x and 14 above the middle, so its
            // centre is the seal's, 6 above the middle.
            drawCross(p, QRectF(s.right() + e.width() * 0.22 - 8, e.center().y() - 14, 16, 16), Qt::white);
        });
    });
    ok &= save(dir, "netscape.png", 107, 107, [](QPainter &p, const QRectF &r) {
        // The globe's radius is 40% of the width, 42.8 at 107 pixels, and the key lies over its
        // lower part.
        drawGlobe(p, r.center(), r.width() * 0.4);
        drawKey(p, QRectF(r.left() + r.width() * 0.3, r.top() + r.height() * 0.62, r.width() * 0.62, r.height() * 0.24), true);
    });
    for (int size : { 32, 48, 64, 128, 256 }) {
        const QByteArray name = "rozi-" + QByteArray::number(size) + ".png";
        // appIcon fits the Drawing signature as it is; each size is written as rozi-<size>.png.
        ok &= save(dir, name.constData(), size, size, appIcon);
    }
    return ok ? 0 : 1;
}
