#include "platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include "MessageBox.h"

#include <pwd.h>

static QString cachedInstallDir;

QString programDir()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section('/', 0, -2);
}

QString findInstallDir()
{
    QString dir = qEnvironmentVariable("ROZI_INSTALL_DIR");
    if (dir.isEmpty()) {
        QString exeDir = programDir();
        if (!exeDir.isEmpty() && QFileInfo::exists(exeDir + "/oids.txt"))
            dir = exeDir;
        else
            dir = QString::fromLocal8Bit(ROZI_DATA_DIR);
    }
    // Absolute, and without a trailing separator: callers append their own.
    dir = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    return QFileInfo(dir).isDir() ? dir : QString();
}

// The directory a search looked for, for the warning: where the operator
// has to put the files (or what to set ROZI_INSTALL_DIR to).
static QString searchedInstallDir()
{
    QString dir = qEnvironmentVariable("ROZI_INSTALL_DIR");
    if (dir.isEmpty())
        dir = QString::fromLocal8Bit(ROZI_DATA_DIR);
    return QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
}

QString installDir()
{
    // An empty result is not kept, so the next call searches again; but
    // the operator is told only once: every database opened, wizard and
    // help page asks again, and the answer would not change.
    static bool warned = false;
    if (cachedInstallDir.isEmpty())
        cachedInstallDir = findInstallDir();
    if (cachedInstallDir.isEmpty() && !warned) {
        warned = true;
        MessageBox::warning(nullptr, QString::fromUtf8("找不到安装目录：'") + searchedInstallDir() + "'");
    }
    return cachedInstallDir;
}

QString documentsDir()
{
    // A documents folder that does not exist would be proposed as a file
    // name by every file dialog that starts there: use the home folder.
    const QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!docs.isEmpty() && !QFileInfo(docs).isDir())
        return QDir::homePath();
    return docs;
}

QString accountName(uid_t uid)
{
    QByteArray buffer(16384, '\0');
    passwd pw;
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), size_t(buffer.size()), &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name) + QString::fromUtf8("，uid ") + QString::number(uid);
    return "uid " + QString::number(uid);
}
