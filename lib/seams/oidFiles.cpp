/*
 * Reads the installation's object-identifier files in pieces of at most 126 bytes: loadOidFile
 * registers colon-separated definitions with the library's object table, and loadNidList turns
 * listed names into NIDs. Both count each piece as a line for their warnings, which go through
 * MessageBox. Library calls are wrapped in an error-queue mark, so lookups that fail leave no
 * queued errors behind.
 */
#include "oidFiles.h"

#include <QFile>
#include <QStringList>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "MessageBox.h"
#include "openssl_ptr.h"
#include "platform.h"

// Lines are read in pieces of at most this many bytes; a longer line goes
// on in the next piece, which counts as a line of its own.
enum { MAX_LINE_BYTES = 126 };

static bool readPiece(QFile &file, QByteArray &line)
{
    // One byte more than MAX_LINE_BYTES, because readLine keeps room for a terminating zero, so
    // got is at most 126.
    char buf[MAX_LINE_BYTES + 1];
    qint64 got = file.readLine(buf, sizeof buf);
    if (got <= 0)
        return false;
    line = QByteArray(buf, int(got));
    return true;
}

static void warnLine(const char *what, const QString &path, int lineNo)
{
    MessageBox::warning(nullptr, QString::fromUtf8(what) + path + QString::fromUtf8(" 行：") +
                                     QString::number(lineNo));
}

static bool isDottedIdentifier(const QByteArray &oid)
{
    ERR_set_mark();
    Asn1ObjectPtr obj(OBJ_txt2obj(oid.constData(), 1));
    ERR_pop_to_mark();
    return obj != nullptr;
}

void loadOidFile()
{
    QString dir = installDir();
    if (!dir.isEmpty())
        loadOidFile(dir + "/oids.txt");
}

void loadOidFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QByteArray piece;
    for (int lineNo = 1; readPiece(file, piece); lineNo++) {
        QString line = QString::fromLatin1(piece).trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        QStringList fields = line.split(':');
        QByteArray oid = fields.value(0).trimmed().toLatin1();
        // A bad line stops the reading; definitions registered before it stay registered.
        if (fields.size() != 3 || !isDottedIdentifier(oid)) {
            warnLine("配置文件出错：", path, lineNo);
            return;
        }
        QByteArray sn = fields.at(1).trimmed().toLatin1();
        QByteArray ln = fields.at(2).trimmed().toLatin1();
        // A name the library already knows is refused with a queued
        // error; the definition we have is as good.
        ERR_set_mark();
        OBJ_create(oid.constData(), sn.constData(), ln.constData());
        ERR_pop_to_mark();
    }
}

QList<int> loadNidList(const QString &file)
{
    QList<int> nids;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return nids;
    QByteArray piece;
    for (int lineNo = 1; readPiece(in, piece); lineNo++) {
        int start = 0;
        // Leading blanks are skipped so that an indented '#' still marks a comment; trailing
        // blanks and the line end are trimmed below.
        while (start < piece.size() && (piece[start] == ' ' || piece[start] == '\t'))
            start++;
        if (start < piece.size() && piece[start] == '#')
            continue;
        int end = int(piece.size());
        while (end > start && QByteArray(" \t\r\n").contains(piece[end - 1]))
            end--;
        QByteArray name = piece.mid(start, end - start);
        ERR_set_mark();
        // A line of only blanks becomes NID_undef and draws the warning as well.
        int nid = name.isEmpty() ? NID_undef : OBJ_txt2nid(name.constData());
        ERR_pop_to_mark();
        if (nid == NID_undef)
            warnLine("未知的对象：", file, lineNo);
        else
            nids << nid;
    }
    return nids;
}
