#ifndef ROZI_ERROREX_H
#define ROZI_ERROREX_H

#include <QString>

#include <exception>

// The one exception type. An empty message means the operator cancelled
// something: it is caught like any other error and shown nowhere.
class errorEx
{
public:
    errorEx(const QString &text = QString(), const QString &origin = QString());
    // An exception that is not ours (memory exhausted, a library's own),
    // shown like ours, naming what the operation worked on when known.
    static errorEx unexpected(const std::exception &e, const QString &subject = QString());

    QString getString() const { return msg; }
    bool isEmpty() const { return msg.isEmpty(); }

private:
    QString msg;
};

#endif
