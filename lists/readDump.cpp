#include "readDump.h"

#include <QFile>
#include <QIODevice>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "db_base.h"
#include "errorEx.h"
#include "pass_info.h"
#include "pki_base.h"
#include "pki_key.h"

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

QByteArray hexDecode(const QByteArray &text)
{
    const int n = text.size();
    QByteArray out((n + 1) / 2, Qt::Uninitialized);
    char *dst = out.data();
    for (int i = 0; i < n; i += 2) {
        const int high = hexValue(text.at(i));
        const int low = i + 1 < n ? hexValue(text.at(i + 1)) : 0;
        *dst++ = char(high * 16 + low);
    }
    return out;
}

QString readDumpLine(QIODevice *dev)
{
    QByteArray line = dev->readLine();
    if (line.isEmpty() && dev->atEnd())
        return QString();
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromLatin1(line.constData(), line.size());
}

namespace {

int sectionOf(const QString &name)
{
    static const char *const names[] = {"keydb", "reqdb", "certdb", "tempdb", "crldb", "settings"};
    for (int i = 0; i < 6; i++)
        if (name == QLatin1String(names[i]))
            return i;
    return -1;
}

[[noreturn]] void formatError(QFile &file, const QString &fileName, qint64 lineNo,
                              const QString &what)
{
    file.close();
    throw errorEx(fileName + QString(" 第 %1 行：").arg(lineNo) + what, "readDump");
}

// Bytes up to the first zero byte, as 8-bit text.
QString nameOf(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromLatin1(bytes.constData(), nul < 0 ? bytes.size() : nul);
}

}

int readDump(const QString &fileName, db_base *const lists[5], char *pwhashOut, int size)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        throw errorEx(fileName, QString::fromLocal8Bit(strerror(errno)));

    int section = -1;
    bool expectName = true;
    bool nameIsPwhash = false;
    std::unique_ptr<pki_base> pending;
    qint64 lineNo = 0;

    for (;;) {
        const QString line = readDumpLine(&file);
        if (line.isNull())
            break;
        lineNo++;
        if (line.startsWith(' ')) {
            db_base *list = section >= 0 && section < 5 && lists ? lists[section] : nullptr;
            const bool isName = expectName;
            expectName = !expectName;
            const QByteArray bytes = hexDecode(line.trimmed().toLatin1());
            if (!pwhashOut && list) {
                if (isName) {
                    pending.reset(list->createPKI());
                    if (!pending)
                        formatError(file, fileName, lineNo, "无法新建数据项");
                    pending->setIntName(nameOf(bytes));
                } else if (pending) {
                    const QString name = pending->getIntName();
                    try {
                        pending->fromOldData(reinterpret_cast<const unsigned char *>(bytes.constData()),
                                             bytes.size());
                        // The list leaves an item it throws on with the
                        // caller: pending lets go only once it has it.
                        list->importPKI(pending.get());
                        pending.release();
                    } catch (const errorEx &) {
                        printf("Error catched for '%s'\n", name.toLocal8Bit().constData());
                        pending.reset();
                    }
                }
            } else if (pwhashOut && section == 5) {
                if (isName) {
                    nameIsPwhash = nameOf(bytes) == "pwhash";
                } else if (nameIsPwhash) {
                    if (size > 0) {
                        const QByteArray value = nameOf(bytes).toLatin1();
                        const int n = qMin(int(value.size()), size - 1);
                        memset(pwhashOut, 0, size_t(size));
                        memcpy(pwhashOut, value.constData(), size_t(n));
                    }
                    file.close();
                    return 0;
                }
            }
            continue;
        }
        // Key line.
        if (!expectName) {
            printf("Binary value expected\n");
            formatError(file, fileName, lineNo, "数据项缺少其值");
        }
        pending.reset();
        const QStringList parts = line.split('=');
        if (parts.size() != 2) {
            printf("No '=' found in: '%s'\n", line.toLocal8Bit().constData());
            continue;
        }
        if (parts.at(0) == "database")
            section = sectionOf(parts.at(1));
    }
    file.close();
    return 0;
}

bool isOldDump(const QString &fileName)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        throw errorEx(fileName, QString::fromLocal8Bit(strerror(errno)));
    for (QString line = readDumpLine(&file); !line.isNull(); line = readDumpLine(&file)) {
        if (line.startsWith(' '))
            continue;
        const QStringList parts = line.split('=');
        if (parts.size() == 2 && parts.at(0) == "database" && sectionOf(parts.at(1)) >= 0)
            return true;
    }
    return false;
}

bool oldDumpPasswordFits(const QByteArray &entry)
{
    return entry.size() <= MAX_PASS_LENGTH - 1 && !entry.contains('\0');
}

bool oldDumpPasswordMatches(const QByteArray &entry, const QByteArray &pwhash)
{
    if (!oldDumpPasswordFits(entry))
        return false;
    return pki_key::passwordDigest(entry.constData()).toLatin1() == pwhash;
}
