#ifndef ROZI_NESTEDMODALWATCH_H
#define ROZI_NESTEDMODALWATCH_H

#include <QList>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

class QTimer;

// Watches, for as long as it lives, for modal widgets opened on top of
// outer (a detail dialog opened from a link in another one). Each is
// handed to f once and closed behind it, so a check that fails inside f
// leaves nothing open; outer itself is never touched. Made before the
// click that may open such a dialog, it also tells that none opened.
class NestedModalWatch
{
public:
    NestedModalWatch(QWidget *outer, std::function<void(QWidget *)> f);
    ~NestedModalWatch();
    NestedModalWatch(const NestedModalWatch &) = delete;
    NestedModalWatch &operator=(const NestedModalWatch &) = delete;

    // How many widgets were handed to f.
    int seen() const { return count; }

private:
    void poll();

    QPointer<QWidget> outer;
    std::function<void(QWidget *)> f;
    std::unique_ptr<QTimer> timer;
    QList<QPointer<QWidget>> handled;
    int count = 0;
    bool busy = false;
};

#endif
