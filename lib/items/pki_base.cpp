/*
 * Gives every item the shared defaults: empty serialisation and display, names made storable in a
 * record header or usable as one path component, a tree of owned children whose rows are cached,
 * and helpers that turn the library's error queue and file failures into errorEx. Reads go through
 * InputFile and writes through SafeFile, and both report failures by throwing.
 */
#include "pki_base.h"

#include <cstdio>

#include <QFile>

#include <openssl/err.h>

#include "SafeFile.h"
#include "db_reader.h"
#include "opensslErrors.h"
#include "utf8Cut.h"

// Live items: each constructor adds one and each destructor takes one away.
int pki_base::counter = 0;

pki_base::pki_base(const QString &name, pki_base *parent)
    : QObject(nullptr),
      colCount(1),
      className("pki_base"),
      intName(storableName(name)),
      dataVersion(0),
      pkiType(0),
      parentItem(parent)
{
    counter++;
}

pki_base::~pki_base()
{
    // Children are owned: each deleted child deletes its own subtree in turn.
    while (!childItems.isEmpty())
        delete childItems.takeFirst();
    counter--;
}

void pki_base::writeToDir(const QString &) {}
void pki_base::fromData(const unsigned char *, const db_header *) {}
void pki_base::fromOldData(const unsigned char *, int) {}
QByteArray pki_base::toData() { return QByteArray(); }
// The base never compares equal and shows "invalid" in every column.
bool pki_base::compare(const pki_base *) const { return false; }
pki_base *pki_base::getParent() const { return parentItem; }
QVariant pki_base::columnData(int) const { return QVariant(QString("invalid")); }
QVariant pki_base::sortData(int col) const { return columnData(col); }
std::optional<bool> pki_base::sortsBefore(const pki_base *, int) const { return std::nullopt; }
QVariant pki_base::getIcon() const { return QVariant(); }

QString pki_base::storableName(const QString &name)
{
    // The record header keeps a name as NUL-terminated UTF-8: a NUL would
    // cut it there, and unpaired surrogates have no UTF-8 form to come back
    // from. Each of them, and every other control character, becomes "_"
    // as in file names ("www.bank.com\0.evil.com" never passes for
    // "www.bank.com").
    QString s = name;
    // A valid surrogate pair skips both halves; a lone half is replaced. Example: "a\0b" becomes
    // "a_b".
    for (int i = 0; i < s.size(); i++) {
        const QChar c = s.at(i);
        const ushort u = c.unicode();
        if (c.isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
            i++;
            continue;
        }
        if (u < 0x20 || (u >= 0x7f && u <= 0x9f) || c.isSurrogate())
            s[i] = QChar('_');
    }
    // The cut runs after replacement, so it measures the UTF-8 that is actually stored.
    return cutUtf8(s, MAX_NAME_BYTES);
}

void pki_base::setIntName(const QString &name)
{
    intName = storableName(name);
}

QString pki_base::getFileSafeName() const
{
    // One safe path component: export dialogs propose it and the directory
    // dump writes it, so nothing may lead outside the chosen directory.
    QString s = intName;
    for (QChar &c : s) {
        ushort u = c.unicode();
        if (c == ' ' || c == '&' || c == ';' || c == '`' || c == '/' || c == '\\' ||
            u < 0x20 || u == 0x7f)
            c = '_';
    }
    // Leading dots are stripped so the name cannot climb or hide: "../x" becomes ".._x" after the
    // loop, then "_x"; "..." becomes empty, then "_".
    int dots = 0;
    while (dots < s.size() && s.at(dots) == '.')
        dots++;
    s.remove(0, dots);
    if (s.isEmpty())
        s = "_";
    return s;
}

pki_base *pki_base::child(int row) const
{
    if (row < 0 || row >= childItems.size())
        return nullptr;
    return childItems.at(row);
}

int pki_base::row() const
{
    if (!parentItem)
        return 0;
    const QList<pki_base *> &siblings = parentItem->childItems;
    // The hint counts only if the sibling at that index really is this item; otherwise every
    // sibling is renumbered in one pass. If this item is not found among them, the result is -1.
    if (rowHint >= 0 && rowHint < siblings.size() && siblings.at(rowHint) == this)
        return rowHint;
    rowHint = -1;
    for (int i = 0; i < siblings.size(); i++)
        siblings.at(i)->rowHint = i;
    return rowHint;
}

void pki_base::appendChild(pki_base *item)
{
    childItems.append(item);
    item->parentItem = this;
    // Only the new item's hint is set; an insert leaves later siblings' hints stale, and row()
    // corrects them.
    item->rowHint = int(childItems.size()) - 1;
}

void pki_base::insertChild(int row, pki_base *item)
{
    childItems.insert(row, item);
    item->parentItem = this;
    item->rowHint = row;
}

void pki_base::takeChild(pki_base *item)
{
    // When the parent pointer does not match, a linear search is used. The item is not deleted and
    // keeps its parent pointer.
    int r = item && item->parentItem == this ? item->row() : int(childItems.indexOf(item));
    if (r >= 0)
        childItems.removeAt(r);
}

void pki_base::takeChildren(const QSet<const pki_base *> &items)
{
    if (items.isEmpty())
        return;
    // The survivors are compacted in place and each gets its new row as its hint.
    qsizetype kept = 0;
    for (qsizetype i = 0; i < childItems.size(); i++) {
        pki_base *c = childItems.at(i);
        if (items.contains(c))
            continue;
        c->rowHint = int(kept);
        childItems[kept++] = c;
    }
    childItems.resize(kept);
}

pki_base *pki_base::takeFirstChild()
{
    return childItems.isEmpty() ? nullptr : childItems.takeFirst();
}

pki_base *pki_base::walk(pki_base *previous)
{
    // Returns the child after previous, or the first child when previous is null. Past the last
    // child, or when previous is not a child (next becomes size), it continues after this item in
    // its parent. Example: with children [a,b], walk(b) returns parent->walk(this), and at the
    // root it returns null.
    int next = 0;
    if (previous) {
        int r = previous->parentItem == this ? previous->row() : int(childItems.indexOf(previous));
        next = r < 0 ? int(childItems.size()) : r + 1;
    }
    if (next < childItems.size())
        return childItems.at(next);
    if (parentItem)
        return parentItem->walk(this);
    return nullptr;
}

void pki_base::throwError(const QString &msg) const
{
    // An empty message throws nothing.
    if (msg.isEmpty())
        return;
    fprintf(stderr, "%s\n", qPrintable(QString("错误：") + msg));
    throw errorEx(msg, getClassName());
}

void pki_base::checkAlloc(const void *p) const
{
    if (!p)
        throwError("内存不足");
}

static QString joinEntries(const QStringList &entries)
{
    QString text;
    for (const QString &e : entries)
        text += e + "\n";
    return text;
}

void pki_base::checkOpensslError(const QString &msg) const
{
    // Draining empties the queue; nothing is thrown when it held nothing, and msg goes before the
    // entries.
    QString text = joinEntries(drainOpensslErrors(true));
    if (text.isEmpty())
        return;
    if (!msg.isEmpty())
        text = msg + "\n" + text;
    throw errorEx(text, getClassName());
}

void pki_base::failed(const QString &what) const
{
    // checkOpensslError throws when anything is queued; only otherwise does what go out alone.
    checkOpensslError(what);
    throw errorEx(what, getClassName());
}

void pki_base::fileOpenError(const QString &file, const QString &why) const
{
    // The queue is drained here so its entries join this message instead of a later one.
    QString queued = joinEntries(drainOpensslErrors(true));
    QString text = "打开文件出错：'" + file + "'";
    if (!why.isEmpty())
        text += "\n" + why;
    if (!queued.isEmpty())
        text += "\n" + queued;
    throw errorEx(text, getClassName());
}

QByteArray pki_base::fileContents(const QString &fname) const
{
    InputFile file(fname);
    QByteArray data;
    if (file.readAll(&data))
        return data;
    if (file.tooLarge())
        throw errorEx(InputFile::tooLargeText(fname), getClassName());
    // fileOpenError never returns, so no value is needed after it.
    fileOpenError(fname, file.refusal());
}

static void reportWrite(const pki_base *item, const SafeFile::Result &res, const QString &fname)
{
    if (res.ok)
        return;
    // Order matters: an unopened file gets the open error, a refusal is reported in SafeFile's own
    // words, and any other failure gets the write error plus its detail.
    if (!res.opened)
        item->fileOpenError(fname);
    // A refusal names the file and says that nothing was written, and why.
    if (res.refused)
        throw errorEx(res.error, item->getClassName());
    QString text = "写入文件出错：'" + fname + "'";
    if (!res.error.isEmpty())
        text += "\n" + res.error;
    throw errorEx(text, item->getClassName());
}

void pki_base::replaceFile(const QString &fname, const QByteArray &data, bool secret,
                           SafeFile::Agreement agreed) const
{
    replaceFile(fname, data.constData(), data.size(), secret, std::move(agreed));
}

void pki_base::replaceFile(const QString &fname, const char *data, qint64 len, bool secret,
                           SafeFile::Agreement agreed) const
{
    reportWrite(this,
                SafeFile::replace(fname, data, len, secret ? SafeFile::Secret : SafeFile::Public,
                                  std::move(agreed)),
                fname);
}

void pki_base::appendFile(const QString &fname, const QByteArray &data,
                          SafeFile::Agreement agreed) const
{
    reportWrite(this, SafeFile::append(fname, data, std::move(agreed)), fname);
}

void pki_base::writeDumpFile(const QString &dir, const QString &stem, const QString &suffix,
                             const QByteArray &data, bool secret) const
{
    writeDumpFile(dir, stem, suffix, data.constData(), data.size(), secret);
}

void pki_base::writeDumpFile(const QString &dir, const QString &stem, const QString &suffix,
                             const char *data, qint64 len, bool secret) const
{
    const SafeFile::Result res = SafeFile::createUnique(
        dir, stem, suffix, data, len, secret ? SafeFile::Secret : SafeFile::Public);
    // Reports the path SafeFile chose when it gave one, else the requested name.
    reportWrite(this, res, res.path.isEmpty() ? dir + "/" + stem + suffix : res.path);
}

bool pki_base::clearOpensslErrors()
{
    // Reports whether anything was queued before clearing it.
    bool had = ERR_peek_error() != 0;
    ERR_clear_error();
    return had;
}

QString pki_base::baseName(const QString &path)
{
    // Paths come with "/" here and may still carry "\" from elsewhere.
    int sep = int(qMax(path.lastIndexOf('\\'), path.lastIndexOf('/')));
    int dot = int(path.lastIndexOf('.'));
    // Only a dot after the last separator starts a suffix: "C:\d/n.tar.gz" gives "n.tar", and
    // "d.x/f" gives "f".
    if (dot > sep)
        return path.mid(sep + 1, dot - sep - 1);
    return path.mid(sep + 1);
}

int pki_base::readLegacyInt(db_reader &cursor)
{
    const unsigned char *p = cursor.take(4);
    // Four bytes little-endian, read as signed: ff ff ff ff gives -1.
    uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    return int32_t(v);
}
