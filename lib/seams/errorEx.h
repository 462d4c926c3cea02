#ifndef ROZI_ERROREX_H
#define ROZI_ERROREX_H

#include <QString>

// The one exception type. An empty message means the operator cancelled
// something: it is caught like any other error and shown nowhere.
class errorEx
{
public:
    errorEx(const QString &text = QString(), const QString &origin = QString());

    QString getString() const { return msg; }
    bool isEmpty() const { return msg.isEmpty(); }

private:
    QString msg;
};

#endif
