/*
 * The constructor lays out an empty grid for the name's entries, with a read-only RFC 2253 line
 * below it. setX509name later fills one grid row per entry and then the line.
 */
#include "DistName.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "CopyLabel.h"

DistName::DistName(QWidget *parent)
    : QWidget(parent)
{
    auto *outer = new QVBoxLayout(this);
    outer->setSpacing(6);
    outer->setContentsMargins(11, 11, 11, 11);

    grid = new QGridLayout();
    grid->setAlignment(Qt::AlignTop);
    grid->setSpacing(6);
    grid->setContentsMargins(11, 11, 11, 11);
    // Values take the width; captions keep theirs.
    grid->setColumnStretch(1, 1);
    outer->addLayout(grid);

    auto *line = new QHBoxLayout();
    line->addWidget(new QLabel(QStringLiteral("RFC 2253:"), this));
    rfc2253Line = new QLineEdit(this);
    rfc2253Line->setReadOnly(true);
    line->addWidget(rfc2253Line);
    outer->addLayout(line);
}

void DistName::setX509name(const x509name &n)
{
    for (int i = 0; i < n.entryCount(); i++) {
        const QStringList e = n.entryList(i);
        // Names come from outside: never let a value be read as markup.
        auto *caption = new QLabel(this);
        caption->setTextFormat(Qt::PlainText);
        // value() gives an empty string for a missing position. The caption uses the second item
        // and falls back to the first, which is also the tooltip.
        caption->setText(e.value(1).isEmpty() ? e.value(0) : e.value(1));
        caption->setToolTip(e.value(0));

        auto *value = new CopyLabel(this);
        value->setTextFormat(Qt::PlainText);
        value->setText(e.value(2));
        value->setFrameShape(QFrame::Panel);
        value->setFrameShadow(QFrame::Sunken);
        value->setToolTip(e.value(3));

        grid->addWidget(caption, i, 0);
        grid->addWidget(value, i, 1);
    }
    rfc2253Line->setText(n.oneLine(XN_FLAG_RFC2253));
    // Shows the start of a long name rather than its end.
    rfc2253Line->setCursorPosition(0);
    updateGeometry();
}

void DistName::resizeEvent(QResizeEvent *e)
{
    QWidget::resizeEvent(e);
}
