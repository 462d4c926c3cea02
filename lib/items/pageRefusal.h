#ifndef ROZI_PAGEREFUSAL_H
#define ROZI_PAGEREFUSAL_H

#include <QByteArray>
#include <QString>

#include "fileKind.h"

// What an import page says of a file it does not take, from the one look
// at the file taken before any decoder ran: the file's name, what it holds
// (another kind of item, a format no page reads, no block of any kind) and
// why this page leaves it. A file of the page's own kind that does not
// decode is damaged, and says so.
class pageRefusal
{
public:
    // what names the page's kind as a file ("吊销列表文件").
    pageRefusal(const QString &fname, const QString &what, const QByteArray &data, const fileKind::Look &look)
        : fname(fname), what(what), look(look), empty(data.isEmpty())
    {
    }

    // Whether the look found the page's own kind: a block of it, or DER of
    // its shape.
    bool holdsOwn(fileKind::Kind own) const;
    // "'f'不是<what>：..." and what the file holds instead.
    QString text() const;
    // The file holds the page's kind, which does not decode.
    QString damaged() const;

    // Whether a PEM block of data carries the label label; the library's
    // readers take a label up to a NUL, so a label that goes on behind one
    // counts too. For labels fileKind names no kind.
    static bool holdsLabel(const QByteArray &data, const char *label);

private:
    QString fname;
    QString what;
    fileKind::Look look;
    bool empty;
};

#endif
