/*
 * A bold, centred label in a sunken panel on a white background. A double click first gets
 * QLabel's own handling and then emits doubleClicked with the label's current text. The red and
 * green setters go through the static setTextColor, which changes only the text colour of the
 * active and inactive groups.
 */
#include "ClickLabel.h"

#include <QFont>
#include <QPalette>

ClickLabel::ClickLabel(QWidget *parent)
    : QLabel(parent)
{
    QFont f = font();
    f.setBold(true);
    setFont(f);
    setFrameShape(QFrame::Panel);
    setFrameShadow(QFrame::Sunken);
    setAlignment(Qt::AlignCenter);
    setToolTip(QString::fromUtf8("双击查看明细"));

    // Without auto-fill the widget does not paint its Window brush, so the white set below would
    // not show.
    setAutoFillBackground(true);
    QPalette pal = palette();
    QBrush white(QColor(255, 255, 255));
    pal.setBrush(QPalette::Active, QPalette::Window, white);
    pal.setBrush(QPalette::Inactive, QPalette::Window, white);
    setPalette(pal);
}

void ClickLabel::mouseDoubleClickEvent(QMouseEvent *e)
{
    // The base handler runs first, so the signal goes out after the label's own double-click
    // handling.
    QLabel::mouseDoubleClickEvent(e);
    emit doubleClicked(text());
}

void ClickLabel::setTextColor(QWidget *w, const QColor &c)
{
    QPalette pal = w->palette();
    pal.setColor(QPalette::Active, QPalette::WindowText, c);
    pal.setColor(QPalette::Inactive, QPalette::WindowText, c);
    w->setPalette(pal);
}

void ClickLabel::setRedText()
{
    setTextColor(this, QColor(192, 32, 32));
}

void ClickLabel::setGreenText()
{
    setTextColor(this, QColor(32, 192, 32));
}

void ClickLabel::clearToolTip()
{
    setToolTip(QString());
}
