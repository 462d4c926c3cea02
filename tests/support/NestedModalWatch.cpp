#include "NestedModalWatch.h"

#include <QApplication>
#include <QTimer>

NestedModalWatch::NestedModalWatch(QWidget *outer, std::function<void(QWidget *)> f)
    : outer(outer), f(std::move(f)), timer(new QTimer)
{
    timer->setInterval(5);
    QObject::connect(timer.get(), &QTimer::timeout, [this] { poll(); });
    timer->start();
}

NestedModalWatch::~NestedModalWatch() = default;

void NestedModalWatch::poll()
{
    // f runs inside the nested dialog's own event loop: the timer must
    // not hand the same dialog over again meanwhile.
    if (busy)
        return;
    QWidget *w = QApplication::activeModalWidget();
    if (!w || w == outer || !w->isVisible() || handled.contains(w))
        return;
    busy = true;
    handled << w;
    count++;
    QPointer<QWidget> open(w);
    f(w);
    if (open && open->isVisible())
        open->close();
    busy = false;
}
