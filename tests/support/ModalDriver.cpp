#include "ModalDriver.h"

#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "pki_key.h"

namespace ModalDriver {

void whenModal(const std::function<void(QWidget *)> &f)
{
    auto *t = new QTimer;
    t->setInterval(5);
    QObject::connect(t, &QTimer::timeout, [t, f] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w)
            return;
        t->stop();
        t->deleteLater();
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

void setDatabasePassword(const QString &pw)
{
    pki_key::clearDbPassword();
    qstrncpy(pki_key::dbPassword, pw.toLatin1().constData(), MAX_PASS_LENGTH);
    pki_key::dbPasswordHash = pki_key::passwordDigest(pki_key::dbPassword);
}

} // namespace ModalDriver
