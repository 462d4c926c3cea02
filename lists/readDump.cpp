#include "readDump.h"

#include <QFile>
#include <QIODevice>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <memory>

#include "InputFile.h"
#include "db_base.h"
#include "errorEx.h"
#include "folderOps.h"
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

DumpLine readDumpLine(QIODevice *dev, QByteArray *line)
{
    line->clear();
    bool any = false;
    char piece[4096];
    for (;;) {
        const qint64 n = dev->readLine(piece, sizeof piece);
        if (n <= 0)
            break;
        any = true;
        line->append(piece, qsizetype(n));
        if (line->endsWith('\n'))
            break;
        // A line without an end in sight stops being read at its bound.
        if (line->size() > maxDumpLine(*line))
            return DumpLine::TooLong;
    }
    if (!any)
        return DumpLine::End;
    if (line->endsWith('\n'))
        line->chop(1);
    if (line->endsWith('\r'))
        line->chop(1);
    return line->size() > maxDumpLine(*line) ? DumpLine::TooLong : DumpLine::Read;
}

qint64 maxDumpLine(const QByteArray &start)
{
    // A data line holds one record in hexadecimal: no longer than the file
    // may be. Key lines were written as "database=<section>" only.
    return start.startsWith(' ') ? InputFile::MAX_BYTES : MAX_DUMP_KEY_LINE;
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

// A dump, open by lines: opened as every import opens its file, never
// read past the size every import is bounded by.
class DumpFile
{
public:
    explicit DumpFile(const QString &fileName) : name(fileName), input(fileName)
    {
        if (!input.isOpen()) {
            if (!input.refusal().isEmpty())
                throw errorEx(QString::fromUtf8("打开文件出错：'%1'\n%2").arg(name, input.refusal()),
                              "readDump");
            throw errorEx(name, folderOps::osError(input.error()));
        }
        if (input.size() > InputFile::MAX_BYTES)
            throw errorEx(InputFile::tooLargeText(name), "readDump");
        if (!dev.open(input.descriptor(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
            throw errorEx(name, dev.errorString());
    }

    // The next line into line; false at the end. A line longer than any
    // line of a dump, or a file grown past the bound, ends the read with
    // an error naming the file (and the line).
    bool next(QByteArray *line)
    {
        const DumpLine got = readDumpLine(&dev, line);
        if (got == DumpLine::End)
            return false;
        lineNo++;
        if (got == DumpLine::TooLong)
            fail(QString::fromUtf8("行太长，旧数据库备份中没有这样长的行"));
        if (dev.pos() > InputFile::MAX_BYTES)
            throw errorEx(InputFile::tooLargeText(name), "readDump");
        return true;
    }

    [[noreturn]] void fail(const QString &what)
    {
        dev.close();
        throw errorEx(name + QString(" 第 %1 行：").arg(lineNo) + what, "readDump");
    }

private:
    const QString name;
    InputFile input;
    QFile dev;
    qint64 lineNo = 0;
};

// Bytes up to the first zero byte, as 8-bit text.
QString nameOf(const QByteArray &bytes)
{
    const int nul = bytes.indexOf('\0');
    return QString::fromLatin1(bytes.constData(), nul < 0 ? bytes.size() : nul);
}

}

int readDump(const QString &fileName, db_base *const lists[5], char *pwhashOut, int size)
{
    DumpFile file(fileName);

    int section = -1;
    bool expectName = true;
    bool nameIsPwhash = false;
    std::unique_ptr<pki_base> pending;

    QByteArray line;
    while (file.next(&line)) {
        if (line.startsWith(' ')) {
            db_base *list = section >= 0 && section < 5 && lists ? lists[section] : nullptr;
            const bool isName = expectName;
            expectName = !expectName;
            const QByteArray bytes = hexDecode(line.trimmed());
            if (!pwhashOut && list) {
                if (isName) {
                    pending.reset(list->createPKI());
                    if (!pending)
                        file.fail("无法新建数据项");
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
                    return 0;
                }
            }
            continue;
        }
        // Key line.
        if (!expectName) {
            printf("Binary value expected\n");
            file.fail("数据项缺少其值");
        }
        pending.reset();
        const QString text = QString::fromLatin1(line);
        const QStringList parts = text.split('=');
        if (parts.size() != 2) {
            printf("No '=' found in: '%s'\n", text.toLocal8Bit().constData());
            continue;
        }
        if (parts.at(0) == "database")
            section = sectionOf(parts.at(1));
    }
    return 0;
}

bool isOldDump(const QString &fileName)
{
    DumpFile file(fileName);
    QByteArray line;
    try {
        while (file.next(&line)) {
            if (line.startsWith(' '))
                continue;
            const QStringList parts = QString::fromLatin1(line).split('=');
            if (parts.size() == 2 && parts.at(0) == "database" && sectionOf(parts.at(1)) >= 0)
                return true;
        }
    } catch (const errorEx &) {
        // A line no dump holds before its first section: not a dump.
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
