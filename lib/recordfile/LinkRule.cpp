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

QByteArray below(const QByteArray &folder, const QByteArray &part)
{
    return folder.endsWith('/') ? folder + part : folder + "/" + part;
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

QString refused(const QString &why, const QByteArray &link, const QByteArray &target,
                const QString &advice = QString::fromUtf8("请换一个文件名。"))
{
    QString text = QString::fromUtf8("不能通过这个链接写入：") + why + "\n'" + shown(link) + "'";
    if (!target.isEmpty())
        text += QString::fromUtf8("\n指向：\n'") + shown(target) + "'";
    return text + "\n" + advice;
}

bool trusted(uid_t uid)
{
    return uid == ::geteuid() || uid == 0;
}

// Whether only the operator and root can change what an entry of the folder
// stands for. The folder's owner can; so can whoever may write into it,
// unless the sticky bit keeps them from an entry that is not theirs. Under
// an access list the group bits are its mask: what any entry besides the
// owner's and the others' can at most do.
bool entryKept(const struct stat &folder, const struct stat &entry)
{
    if (!trusted(folder.st_uid))
        return false;
    if ((folder.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    return (folder.st_mode & S_ISVTX) && trusted(entry.st_uid);
}

int openPath(int at, const char *name, int extra = 0)
{
    return ::openat(at, name, O_PATH | O_CLOEXEC | extra);
}

// Fills in what the folder just reached says about its entries: a group's
// folder is as shared as everyone's, for the files in it.
void describeFolder(LinkRule::Place &place)
{
    struct stat st;
    if (::fstat(place.folder.get(), &st) == 0) {
        place.shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        place.folderOwner = st.st_uid;
    }
}

LinkRule::Place walk(const QString &name, bool wantFolder, LinkRule::Links links)
{
    LinkRule::Place res;
    res.path = name;
    if (name.isEmpty()) {
        res.error = ENOENT;
        return res;
    }
    QByteArray start = QFile::encodeName(name);
    if (!start.startsWith('/'))
        start = QFile::encodeName(QDir::currentPath()) + "/" + start;

    // The path is walked one part at a time, as the kernel resolves it,
    // each part opened relative to the folder before it without following
    // a link: a link is read, checked and spliced into the rest of the walk
    // by hand. A ".." leads to the parent of the folder actually reached.
    QList<QByteArray> rest = start.split('/');
    QList<QByteArray> real;
    UniqueFd cur(openPath(AT_FDCWD, "/", O_DIRECTORY));
    int linksMet = 0;
    bool nameIsLink = false;
    // A link that led to the file itself sat in a shared folder.
    bool sharedChain = false;
    // Notes the first folder on the way where someone else could have
    // changed the entry passed.
    auto pass = [&](const struct stat &folderSt, const struct stat &entry, const QByteArray &folderText) {
        if (!res.pathShared && !entryKept(folderSt, entry)) {
            res.pathShared = true;
            res.sharedAt = shown(folderText);
        }
    };
    auto fail = [&](int err, const QByteArray &path) {
        res.error = err;
        res.path = QFile::decodeName(path);
        return std::move(res);
    };
    // The walk ends in the folder reached, with the last part of the name.
    auto settle = [&](const QByteArray &leaf, const QByteArray &path) {
        res.folder = std::move(cur);
        res.leaf = leaf;
        res.path = QFile::decodeName(path);
        if (nameIsLink)
            res.linkTarget = res.path;
        describeFolder(res);
    };
    if (!cur.valid()) {
        const int err = errno;
        return fail(err, start);
    }
    while (!rest.isEmpty()) {
        const QByteArray part = rest.takeFirst();
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..") {
            UniqueFd up(openPath(cur.get(), "..", O_DIRECTORY));
            if (!up.valid()) {
                const int err = errno;
                return fail(err, joined(real));
            }
            cur = std::move(up);
            if (!real.isEmpty())
                real.removeLast();
            continue;
        }
        const QByteArray folderText = joined(real);
        const QByteArray here = below(folderText, part);
        const bool theFile = namesTheFile(rest);
        // "name/" and "name/." name a folder, as they do to the kernel.
        const bool folderMeant = theFile && !rest.isEmpty();
        UniqueFd fd(openPath(cur.get(), part.constData(), O_NOFOLLOW));
        if (!fd.valid()) {
            const int err = errno;
            // Only the folder the part is looked up in needs searching.
            if (err == EACCES)
                return fail(err, folderText);
            // A file is not made under a name that means a folder; in a
            // folder that is not there ("new/.") nothing is made at all.
            if (err == ENOENT && folderMeant && !wantFolder && !rest.contains("."))
                return fail(EISDIR, here);
            QByteArray path = here;
            for (const QByteArray &left : rest)
                if (!left.isEmpty())
                    path += "/" + left;
            if (err != ENOENT || !theFile || wantFolder || folderMeant)
                return fail(err, path);
            // A new name in the folder reached.
            if (sharedChain) {
                res.refusal = refused(
                    QString::fromUtf8("它在所有人都可写入的文件夹中，指向的文件不存在。"), start,
                    path);
                return res;
            }
            settle(part, path);
            res.ok = true;
            return res;
        }
        struct stat st, folderSt;
        if (::fstatat(fd.get(), "", &st, AT_EMPTY_PATH) != 0 || ::fstat(cur.get(), &folderSt) != 0) {
            const int err = errno;
            return fail(err, here);
        }
        if (!S_ISLNK(st.st_mode)) {
            pass(folderSt, st, folderText);
            if (theFile && !wantFolder) {
                if (folderMeant && !S_ISDIR(st.st_mode))
                    return fail(ENOTDIR, here);
                settle(part, here);
                if (S_ISDIR(st.st_mode)) {
                    res.error = EISDIR;
                    return res;
                }
                res.ok = true;
                return res;
            }
            if (!S_ISDIR(st.st_mode))
                return fail(ENOTDIR, here);
            cur = std::move(fd);
            real.append(part);
            continue;
        }
        QByteArray target;
        int readError = 0;
        if (!readLink(fd.get(), &target))
            readError = errno ? errno : ENAMETOOLONG;
        QByteArray shownTarget = target.startsWith('/') ? target : below(folderText, target);
        shownTarget = QFile::encodeName(QDir::cleanPath(QFile::decodeName(shownTarget)));
        const bool shared = (folderSt.st_mode & S_IWOTH) != 0;
        if (shared && st.st_uid != ::geteuid() && st.st_uid != folderSt.st_uid) {
            res.refusal = refused(
                QString::fromUtf8("它是别人放在所有人都可写入的文件夹中的链接。"), here, shownTarget);
            return res;
        }
        pass(folderSt, st, folderText);
        if (links == LinkRule::Links::OnlyKept && res.pathShared) {
            res.refusal = refused(QString::fromUtf8("它所在的路径经过其他用户可写入的文件夹'") + res.sharedAt
                                      + QString::fromUtf8("'，链接可能是别人放的，或被别人换过。"),
                                  here, shownTarget, QString::fromUtf8("请换一个文件夹。"));
            return res;
        }
        if (readError || ++linksMet > MAX_LINKS) {
            res.refusal = refused(readError ? QString::fromLocal8Bit(strerror(readError))
                                            : QString::fromUtf8("经过的链接太多。"),
                                  here, QByteArray());
            return res;
        }
        if (theFile) {
            nameIsLink = true;
            sharedChain = sharedChain || shared;
        }
        if (target.startsWith('/')) {
            real.clear();
            UniqueFd root(openPath(AT_FDCWD, "/", O_DIRECTORY));
            if (!root.valid()) {
                const int err = errno;
                return fail(err, "/");
            }
            cur = std::move(root);
        }
        rest = target.split('/') + rest;
    }
    // The walk ended on a folder: "/", a name ending in "..", or folderOf().
    settle(QByteArray(), joined(real));
    if (wantFolder)
        res.ok = true;
    else
        res.error = EISDIR;
    return res;
}

} // namespace

LinkRule::Place LinkRule::place(const QString &name)
{
    return walk(name, false, Links::AsKernel);
}

LinkRule::Place LinkRule::folderOf(const QString &name, Links links)
{
    return walk(name, true, links);
}

bool LinkRule::mayAdopt(const Place &place, uid_t fileOwner)
{
    return trusted(fileOwner) || (!place.pathShared && !place.shared);
}

LinkRule::Result LinkRule::resolve(const QString &name)
{
    Result res;
    res.path = name;
    if (name.isEmpty()) {
        res.ok = true;
        return res;
    }
    // What cannot be walked (a missing folder, a folder named) is left for
    // the write itself to report; only a refusal stops here.
    const Place where = place(name);
    if (!where.refusal.isEmpty()) {
        res.refusal = where.refusal;
        return res;
    }
    res.ok = true;
    res.path = where.path;
    res.linkTarget = where.linkTarget;
    res.error = where.ok ? 0 : where.error;
    return res;
}
