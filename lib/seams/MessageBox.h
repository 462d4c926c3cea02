#ifndef ROZI_MESSAGEBOX_H
#define ROZI_MESSAGEBOX_H

#include <QMessageBox>
#include <QString>
#include <QStringList>

#include <functional>

// The one helper behind every message box: it sets the program title, the
// parent and the buttons (built with addButton), and returns the index of
// the button pressed. Tests install an answerer and no box is shown.
class MessageBox
{
public:
    static const QString programTitle;
    static const QString okText;      // "确认(&O)"
    static const QString cancelText;  // "取消(&C)"

    // Shows a modal box with the given buttons (first = default) and
    // returns the index of the one pressed; Esc or closing picks the button
    // at escapeIndex (the last one when negative). With noEscape, Esc and
    // closing do nothing: the operator has to press one of the buttons.
    static constexpr int noEscape = -2;
    static int ask(QWidget *parent, QMessageBox::Icon icon, const QString &text,
                   const QStringList &buttons, const QString &title = QString(),
                   int escapeIndex = -1);
    static void information(QWidget *parent, const QString &text);
    static void warning(QWidget *parent, const QString &text);

    // Test hook: called instead of showing a box; receives icon, text and
    // button texts and returns the button index.
    using Answerer = std::function<int(QMessageBox::Icon, const QString &, const QStringList &)>;
    static void setAnswerer(Answerer a);
};

#endif
