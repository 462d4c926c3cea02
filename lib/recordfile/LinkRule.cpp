#include "LinkRule.h"

#include <QDir>
#include <QFile>
#include <QList>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As many links as the kernel follows in one path.
const int MAX_LINKS = 40;

QByteArray joined(const QList<QByteArray> &parts)
{
    QByteArray path;
    for (const QByteArray &part : parts)
        path += "/" + part;
    return path.isEmpty() ? QByteArray("/") : path;
}

QString shown(const QByteArray &path)
{
    return QDir::toNativeSeparators(QFile::decodeName(path));
}

// True when nothing but empty parts and "." is left: the part just taken
// names the file itself.
bool namesTheFile(const QList<QByteArray> &rest)
{
    for (const QByteArray &part : rest)
        if (!part.isEmpty() && part != ".")
            return false;
    return true;
}

// A folder everyone may write into: entries there may be another user's.
bool sharedFolder(const QByteArray &dir, uid_t *owner)
{
    struct stat st;
    if (::stat(dir.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    *owner = st.st_uid;
    return (st.st_mode & S_IWOTH) != 0;
}

// Where the link open as fd points, read from that very link: the owner
// checked and the target read cannot belong to two different links.
bool readLink(int fd, QByteArray *target)
{
    QByteArray buffer(PATH_MAX, '\0');
    errno = 0;
    const ssize_t n = ::readlinkat(fd, "", buffer.data(), size_t(buffer.size()));
    if (n < 0 || n >= buffer.size())
        return false;
    buffer.truncate(int(n));
    *target = buffer;
    return true;
}

QString refused(const QString &why, const QByteArray &link, const QByteArray &target)
{
    QString text = QString::fromUtf8("不能通过这个链接写入：") + why + "\n'" + shown(link) + "'";
    if (!target.isEmpty())
        text += QString::fromUtf8("\n指向：\n'") + shown(target) + "'";
    return text + QString::fromUtf8("\n请换一个文件名。");
}

} // namespace

LinkRule::Result LinkRule::resolve(const QString &name)
{
    Result res;
    res.path = name;
    if (name.isEmpty()) {
        res.ok = true;
        return res;
    }
    QByteArray start = QFile::encodeName(name);
    if (!start.startsWith('/'))
        start = QFile::encodeName(QDir::currentPath()) + "/" + start;

    // The path is walked one part at a time, as the kernel resolves it; a
    // ".." after a link leads out of the folder the link points into.
    QList<QByteArray> rest = start.split('/');
    QList<QByteArray> real;
    int links = 0;
    bool nameIsLink = false;
    // A link that led to the file itself sat in a shared folder.
    bool sharedChain = false;
    while (!rest.isEmpty()) {
        const QByteArray part = rest.takeFirst();
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            if (!real.isEmpty())
                real.removeLast();
            continue;
        }
        real.append(part);
        const QByteArray here = joined(real);
        const bool theFile = namesTheFile(rest);
        const int fd = ::open(here.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // Nothing further to resolve: a new name, or a path whose
            // failure the write itself reports.
            const bool missing = errno == ENOENT && theFile;
            QByteArray path = here;
            for (const QByteArray &left : rest)
                if (!left.isEmpty())
                    path += "/" + left;
            if (missing && sharedChain) {
                res.refusal = refused(
                    QString::fromUtf8("它在所有人都可写入的文件夹中，指向的文件不存在。"), start,
                    path);
                return res;
            }
            res.ok = true;
            res.path = QFile::decodeName(path);
            if (nameIsLink)
                res.linkTarget = res.path;
            return res;
        }
        struct stat st;
        const bool isLink = ::fstatat(fd, "", &st, AT_EMPTY_PATH) == 0 && S_ISLNK(st.st_mode);
        QByteArray target;
        int readError = 0;
        if (isLink && !readLink(fd, &target))
            readError = errno ? errno : ENAMETOOLONG;
        ::close(fd);
        if (!isLink)
            continue;
        real.removeLast();
        const QByteArray folder = joined(real);
        QByteArray shownTarget = target.startsWith('/') ? target : folder + "/" + target;
        shownTarget = QFile::encodeName(QDir::cleanPath(QFile::decodeName(shownTarget)));
        uid_t folderOwner = 0;
        const bool shared = sharedFolder(folder, &folderOwner);
        if (shared && st.st_uid != ::geteuid() && st.st_uid != folderOwner) {
            res.refusal = refused(
                QString::fromUtf8("它是别人放在所有人都可写入的文件夹中的链接。"), here, shownTarget);
            return res;
        }
        if (readError || ++links > MAX_LINKS) {
            res.refusal = refused(readError ? QString::fromLocal8Bit(strerror(readError))
                                            : QString::fromUtf8("经过的链接太多。"),
                                  here, QByteArray());
            return res;
        }
        if (theFile) {
            nameIsLink = true;
            sharedChain = sharedChain || shared;
        }
        if (target.startsWith('/'))
            real.clear();
        rest = target.split('/') + rest;
    }
    res.ok = true;
    res.path = QFile::decodeName(joined(real));
    if (nameIsLink)
        res.linkTarget = res.path;
    return res;
}
