/*
 * Builds every modal box from a list of button texts: ask either hands the texts to an installed
 * answerer or builds a QMessageBox, gives the escape button the reject role, the first the accept
 * role and the rest the action role, then maps the clicked button back to its index. information
 * and warning are ask with a single OK button.
 */
#include "MessageBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QList>
#include <QPushButton>

const QString MessageBox::programTitle = QString::fromUtf8("ROZI《vu》doza(专业版)");
const QString MessageBox::okText = QString::fromUtf8("确认(&O)");
const QString MessageBox::cancelText = QString::fromUtf8("取消(&C)");

static MessageBox::Answerer answerer;

void MessageBox::setAnswerer(Answerer a)
{
    answerer = std::move(a);
}

int MessageBox::ask(QWidget *parent, QMessageBox::Icon icon, const QString &text,
                    const QStringList &buttons, const QString &title, int escapeIndex)
{
    // An empty button list becomes one OK button, for the answerer as well.
    QStringList texts = buttons.isEmpty() ? QStringList(okText) : buttons;
    if (answerer)
        return answerer(icon, text, texts);

    QMessageBox box(icon, title.isEmpty() ? programTitle : title, text, QMessageBox::NoButton, parent);
    QList<QAbstractButton *> added;
    const int last = int(texts.size()) - 1;
    // escapeIndex -1, or any index out of range, picks the last button: with three buttons it
    // gives 2; noEscape gives -1, so no button gets the reject role.
    const int escape = escapeIndex == noEscape                         ? -1
                       : escapeIndex >= 0 && escapeIndex < texts.size() ? escapeIndex
                                                                        : last;
    for (int i = 0; i < texts.size(); i++) {
        // The escape role is checked first, so a single button with the default escape is a reject
        // button.
        QMessageBox::ButtonRole role = i == escape ? QMessageBox::RejectRole
                                    : i == 0       ? QMessageBox::AcceptRole
                                                   : QMessageBox::ActionRole;
        added << box.addButton(texts.at(i), role);
    }
    box.setDefaultButton(qobject_cast<QPushButton *>(added.first()));
    // Without an escape button (and no button in the reject role) the box
    // ignores Esc and the window's close button.
    if (escape >= 0)
        box.setEscapeButton(added.at(escape));
    box.exec();
    int idx = int(added.indexOf(box.clickedButton()));
    // When the box closes without a click on one of the added buttons, the escape index is
    // returned.
    return idx < 0 ? escape : idx;
}

void MessageBox::information(QWidget *parent, const QString &text)
{
    ask(parent, QMessageBox::Information, text, QStringList(okText));
}

void MessageBox::warning(QWidget *parent, const QString &text)
{
    ask(parent, QMessageBox::Warning, text, QStringList(okText));
}
