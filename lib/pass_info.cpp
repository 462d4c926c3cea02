/*
 * Holds a password prompt's title, description and widget, defaulting the widget to a
 * QApplication's active window.
 */
#include "pass_info.h"

#include <QApplication>

pass_info::pass_info(const QString &t, const QString &d, QWidget *w)
    : QObject(nullptr), title(t), description(d), widget(w)
{
    if (!widget && qobject_cast<QApplication *>(QCoreApplication::instance()))
        widget = QApplication::activeWindow();
}
