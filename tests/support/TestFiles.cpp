/*
 * Provides fixture I/O helpers. openssl runs the command line through QProcess with merged output
 * and bounded waits, and runOpenssl turns its result into either null or the output. The rest read
 * and write whole files, count records through db_file and list directories.
 */
#include "TestFiles.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtGlobal>

#include "db_file.h"

namespace TestFiles {

int openssl(const QStringList &args, const QString &dir, QByteArray *output, const QByteArray &input)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("openssl", args);
    if (!p.waitForStarted(10000))
        return -1;
    // The write channel is closed even without input, so openssl reading stdin sees end of input.
    if (!input.isEmpty())
        p.write(input);
    p.closeWriteChannel();
    // A run is given 10 s to start and 120 s to finish. A timeout or a crash both give -1.
    if (!p.waitForFinished(120000))
        return -1;
    if (output)
        *output = p.readAll();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

QByteArray runOpenssl(const QStringList &args, const QString &dir)
{
    QByteArray out;
    const int rc = openssl(args, dir, &out);
    if (rc != 0) {
        qWarning("openssl %s failed: %s", qPrintable(args.join(' ')), out.constData());
        return QByteArray();
    }
    // A success that prints nothing still returns non-null, so isNull() means failure only.
    return out.isEmpty() ? QByteArray("ok") : out;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    // An unreadable file reads as empty, the same as an empty file.
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

bool writeAll(const QString &path, const QByteArray &data)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The file is truncated first, and the result is true only when every byte was written.
    return f.write(data) == data.size();
}

QString dataDir()
{
    // This is empty when the variable is unset.
    return qEnvironmentVariable("ROZI_TEST_DATA");
}

int liveRecordCount(const QString &db, int type)
{
    int n = 0;
    db_file f(db);
    // Each round counts one match of find and then advances with next. A non-zero result from
    // either ends the count.
    while (f.find(type, QString()) == 0) {
        n++;
        if (f.next(RECORD_DELETED) != 0)
            break;
    }
    return n;
}

QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                               QDir::Name);
}

}
