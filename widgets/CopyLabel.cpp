/*
 * Label whose text can be selected, and so copied, by mouse or keyboard.
 */
#include "CopyLabel.h"

CopyLabel::CopyLabel(QWidget *parent)
    : QLabel(parent)
{
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}
