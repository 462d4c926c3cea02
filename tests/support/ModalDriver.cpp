/*
 * Drives modal dialogs, popup menus and file dialogs from inside the event loops that show them.
 * whenModal and whenPopup start a timer that checks every 5 ms for the active modal widget or
 * popup menu, and hand the first one found to the callback. The menu helpers walk a QMenu's
 * actions by a text path joined with '/'. chooseFile keeps accepting a QFileDialog until it
 * closes.
 */
#include "ModalDriver.h"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>


namespace ModalDriver {

void whenModal(const std::function<void(QWidget *)> &f)
{
    // The timer has no parent and is started before the caller blocks in exec(); deleteLater is
    // the only thing that frees it.
    auto *t = new QTimer;
    t->setInterval(5);
    QObject::connect(t, &QTimer::timeout, [t, f] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w)
            return;
        // The timer is stopped before f runs because f may start a nested event loop in which the
        // timer would fire again.
        t->stop();
        t->deleteLater();
        // f may delete the widget, so the guard tells whether there is still something to close.
        QPointer<QWidget> open(w);
        f(w);
        if (open && open->isVisible())
            open->close();
    });
    t->start();
}

void whenPopup(const std::function<void(QMenu *)> &f)
{
    auto *t = new QTimer;
    t->setInterval(5);
    QObject::connect(t, &QTimer::timeout, [t, f] {
        auto *m = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!m)
            return;
        t->stop();
        t->deleteLater();
        f(m);
    });
    t->start();
}

namespace {

void collectEntries(QMenu *menu, const QString &prefix, bool offAbove, bool disabledOnly,
                    QStringList *into)
{
    for (QAction *a : menu->actions()) {
        if (a->isSeparator())
            continue;
        const QString text = prefix + a->text();
        // Being off is passed down, so every entry under a disabled submenu is listed as off. For
        // example, a disabled "Export" holding an enabled "PEM" yields "Export" and "Export/PEM".
        const bool off = offAbove || !a->isEnabled();
        if (!disabledOnly || off)
            *into << text;
        if (a->menu())
            collectEntries(a->menu(), text + "/", off, disabledOnly, into);
    }
}

} // namespace

QStringList menuEntries(QMenu *menu, bool disabledOnly)
{
    QStringList entries;
    collectEntries(menu, QString(), false, disabledOnly, &entries);
    return entries;
}

bool chooseEntry(QMenu *menu, const QString &path)
{
    QMenu *in = menu;
    QAction *found = nullptr;
    const QStringList parts = path.split('/');
    for (int i = 0; i < parts.size() && in; i++) {
        found = nullptr;
        for (QAction *a : in->actions()) {
            // The first action whose text matches wins, and the text is compared as it stands.
            if (!a->isSeparator() && a->text() == parts.at(i)) {
                found = a;
                break;
            }
        }
        if (!found || !found->isEnabled())
            return false;
        const bool last = i + 1 == parts.size();
        if (!last && !found->menu())
            return false;
        in = last ? nullptr : found->menu();
    }
    // A path that ends at a submenu is refused, because it has nothing to trigger.
    if (!found || found->menu())
        return false;
    menu->hide();
    found->trigger();
    return true;
}

void chooseFile(QFileDialog *dialog, const QString &file)
{
    const QFileInfo info(file);
    // With 200 tries of about 10 ms each, the dialog gets roughly two seconds to take the name.
    for (int tries = 0; dialog->isVisible() && tries < 200; tries++) {
        dialog->setDirectory(info.absolutePath());
        if (QLineEdit *typed = dialog->findChild<QLineEdit *>("fileNameEdit"))
            typed->setText(info.fileName());
        static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept
        if (dialog->isVisible())
            QTest::qWait(10);
    }
}

} // namespace ModalDriver
