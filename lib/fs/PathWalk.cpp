#include "PathWalk.h"
#include "folderOps.h"

#include "platform.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <mutex>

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

QString quotedUser(uid_t uid)
{
    return QString::fromUtf8("“") + accountName(uid) + QString::fromUtf8("”");
}

QString quotedGroup(gid_t gid)
{
    struct group *gr = ::getgrgid(gid);
    return QString::fromUtf8("“") + (gr ? QString::fromLocal8Bit(gr->gr_name) : QString::number(gid))
           + QString::fromUtf8("”");
}

// Whether a group may hold an account besides the operator and root: a
// member it lists, or an account whose own group it is. A group the group
// database does not know may hold anyone who was given it.
bool groupHoldsOthers(gid_t gid)
{
    struct group *gr = ::getgrgid(gid);
    if (!gr)
        return true;
    for (char **member = gr->gr_mem; member && *member; member++) {
        struct passwd *pw = ::getpwnam(*member);
        if (!pw || !trusted(pw->pw_uid))
            return true;
    }
    // The account database is walked with one shared cursor.
    static std::mutex scanning;
    const std::lock_guard<std::mutex> guard(scanning);
    bool others = false;
    ::setpwent();
    while (struct passwd *pw = ::getpwent()) {
        if (pw->pw_gid == gid && !trusted(pw->pw_uid)) {
            others = true;
            break;
        }
    }
    ::endpwent();
    return others;
}

// The access list's entries, as the kernel keeps them in the extended
// attribute: a version word, then tag, permissions and id for each.
enum AclTag : quint16 { AclUser = 0x02, AclGroupObj = 0x04, AclGroup = 0x08 };

struct AclEntry
{
    quint16 tag;
    quint16 perm;
    quint32 id;
};

// False when the folder has no access list; error set when it could not be
// read (then nobody can say who may write).
bool readAcl(int folder, QList<AclEntry> *entries, bool *error)
{
    *error = false;
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(folder);
    QByteArray buffer(4096, '\0');
    const ssize_t n = ::getxattr(self.constData(), "system.posix_acl_access", buffer.data(), size_t(buffer.size()));
    if (n < 0) {
        *error = errno != ENODATA && errno != ENOTSUP;
        return false;
    }
    if (n < 4 || (n - 4) % 8 != 0) {
        *error = true;
        return false;
    }
    auto word16 = [&](ssize_t at) { return quint16(quint8(buffer[at]) | quint8(buffer[at + 1]) << 8); };
    for (ssize_t at = 4; at < n; at += 8) {
        AclEntry e;
        e.tag = word16(at);
        e.perm = word16(at + 2);
        e.id = quint32(word16(at + 4)) | quint32(word16(at + 6)) << 16;
        entries->append(e);
    }
    return true;
}

} // namespace

QString PathWalk::othersMayWrite(int folder, const struct stat &st, GroupCache *groups)
{
    GroupCache own;
    if (!groups)
        groups = &own;
    auto holdsOthers = [&](gid_t gid) {
        auto it = groups->constFind(gid);
        if (it == groups->constEnd())
            it = groups->insert(gid, groupHoldsOthers(gid));
        return it.value();
    };
    const QString by = QString::fromUtf8("（可写入者：");
    if (st.st_mode & S_IWOTH)
        return by + QString::fromUtf8("所有用户）");
    if (!(st.st_mode & S_IWGRP))
        return QString();
    // Under an access list the group bits are its mask; the entries say
    // who it lets write.
    QList<AclEntry> acl;
    bool aclError = false;
    if (!readAcl(folder, &acl, &aclError)) {
        if (aclError)
            return by + QString::fromUtf8("访问控制列表中的用户或组）");
        return holdsOthers(st.st_gid) ? by + QString::fromUtf8("组") + quotedGroup(st.st_gid)
                                            + QString::fromUtf8("的成员）")
                                      : QString();
    }
    for (const AclEntry &e : std::as_const(acl)) {
        if (!(e.perm & 02))
            continue;
        if (e.tag == AclUser && !trusted(uid_t(e.id)))
            return by + QString::fromUtf8("访问控制列表中的用户") + quotedUser(uid_t(e.id))
                   + QString::fromUtf8("）");
        if (e.tag == AclGroupObj && holdsOthers(st.st_gid))
            return by + QString::fromUtf8("组") + quotedGroup(st.st_gid) + QString::fromUtf8("的成员）");
        if (e.tag == AclGroup && holdsOthers(gid_t(e.id)))
            return by + QString::fromUtf8("访问控制列表中的组") + quotedGroup(gid_t(e.id))
                   + QString::fromUtf8("的成员）");
    }
    return QString();
}

namespace {

// Whether only the operator and root can change what an entry of the folder
// stands for. The folder's owner can; so can whoever the group, the others
// or an access list let write into it, unless the sticky bit keeps them from
// an entry that is not theirs. A group that holds nobody but the operator
// and root lets nobody else in.
bool entryKept(const struct stat &folder, const QString &othersWrite, const struct stat &entry)
{
    if (!trusted(folder.st_uid))
        return false;
    if (othersWrite.isEmpty())
        return true;
    return (folder.st_mode & S_ISVTX) && trusted(entry.st_uid);
}

int openPath(int at, const char *name, int extra = 0)
{
    return ::openat(at, name, O_PATH | O_CLOEXEC | extra);
}

// Fills in what the folder just reached says about its entries: a group's
// folder is as shared as everyone's, for the files in it.
void describeFolder(PathWalk::Place &place, PathWalk::GroupCache *groups)
{
    struct stat st;
    if (::fstat(place.folder.get(), &st) == 0) {
        place.writers = PathWalk::othersMayWrite(place.folder.get(), st, groups);
        place.shared = !place.writers.isEmpty();
        place.folderOwner = st.st_uid;
    }
}

// Who besides the operator and root could have changed an entry of the
// folder, for the operator to read: its owner, or whoever may write into it.
QString changedBy(const struct stat &folder, const QString &othersWrite)
{
    if (!trusted(folder.st_uid))
        return QString::fromUtf8("（文件夹属于用户") + quotedUser(folder.st_uid) + QString::fromUtf8("）");
    return othersWrite;
}

// A file is put at a name by renaming a new one over it; where the sticky
// bit keeps entries to their owners, another user's entry cannot be
// replaced so, and saying so before anything is written beats the system's
// bare refusal afterwards.
QString keptFromOperator(const struct stat &folder, const struct stat &entry, const QByteArray &here)
{
    // The folder's owner may replace any entry, and so may root.
    if (!(folder.st_mode & S_ISVTX) || trusted(entry.st_uid) || folder.st_uid == ::geteuid()
        || ::geteuid() == 0)
        return QString();
    return QString::fromUtf8("文件属于另一个用户（") + accountName(entry.st_uid)
           + QString::fromUtf8("），这个文件夹只允许文件的主人替换或删除它：\n'") + shown(here)
           + QString::fromUtf8("'\n请换一个文件名。");
}

PathWalk::Place walk(const QString &name, bool wantFolder, PathWalk::Links links)
{
    PathWalk::Place res;
    res.path = name;
    PathWalk::GroupCache groups;
    const bool written = links == PathWalk::Links::Written;
    // A write follows a link on the way only where nobody else could have
    // put or swapped it.
    const bool onlyKept = links != PathWalk::Links::AsKernel;
    if (name.isEmpty()) {
        res.error = ENOENT;
        return res;
    }
    const QByteArray given = QFile::encodeName(name);
    // A relative name starts where the kernel starts it: in the working
    // folder, whatever the folders above it let the operator do (one may
    // work in a folder of their own below one they may not search). The
    // working folder is the one the process stands in, not what its path
    // leads to now, so nothing above it can change what the name reaches.
    // Its path is only the text the walk's paths and messages begin with.
    const bool relative = !given.startsWith('/');
    const QByteArray here = relative ? QFile::encodeName(QDir::currentPath()) : QByteArray();
    const QByteArray start = relative ? below(here, given) : given;

    // The path is walked one part at a time, as the kernel resolves it,
    // each part opened relative to the folder before it without following
    // a link: a link is read, checked and spliced into the rest of the walk
    // by hand. A ".." leads to the parent of the folder actually reached.
    QList<QByteArray> rest = given.split('/');
    QList<QByteArray> real;
    for (const QByteArray &part : here.split('/'))
        if (!part.isEmpty())
            real.append(part);
    UniqueFd cur(relative ? openPath(AT_FDCWD, ".", O_DIRECTORY) : openPath(AT_FDCWD, "/", O_DIRECTORY));
    int linksMet = 0;
    bool nameIsLink = false;
    // A link that led to the file itself could have been put or aimed by
    // someone else.
    bool sharedChain = false;
    // Notes the first folder on the way where someone else could have
    // changed the entry passed.
    auto pass = [&](const struct stat &folderSt, const QString &othersWrite, const struct stat &entry,
                    const QByteArray &folderText) {
        if (!res.pathShared && !entryKept(folderSt, othersWrite, entry)) {
            res.pathShared = true;
            res.sharedAt = shown(folderText);
            res.sharedBy = changedBy(folderSt, othersWrite);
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
        describeFolder(res, &groups);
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
        // A link refused on the way, or where a folder is wanted (a dump's
        // folder for a list), is not mended by another file name.
        const QString advice = theFile && !wantFolder ? QString::fromUtf8("请换一个文件名。")
                                                      : QString::fromUtf8("请换一个文件夹。");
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
        const QString othersWrite = PathWalk::othersMayWrite(cur.get(), folderSt, &groups);
        if (!S_ISLNK(st.st_mode)) {
            pass(folderSt, othersWrite, st, folderText);
            if (theFile && !wantFolder) {
                if (folderMeant && !S_ISDIR(st.st_mode))
                    return fail(ENOTDIR, here);
                const QString kept = written && !S_ISDIR(st.st_mode) ? keptFromOperator(folderSt, st, here)
                                                                     : QString();
                if (!kept.isEmpty()) {
                    res.refusal = kept;
                    return res;
                }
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
        // Whoever may write into the folder besides its owner may have put
        // the link there: a group's members as much as everyone.
        const bool shared = !othersWrite.isEmpty();
        if (shared && st.st_uid != ::geteuid() && st.st_uid != folderSt.st_uid) {
            res.refusal = refused(
                (folderSt.st_mode & S_IWOTH)
                    ? QString::fromUtf8("它是别人放在所有人都可写入的文件夹中的链接。")
                    : QString::fromUtf8("它是别人放在其他用户可写入的文件夹中的链接") + othersWrite
                          + QString::fromUtf8("。"),
                here, shownTarget, advice);
            return res;
        }
        pass(folderSt, othersWrite, st, folderText);
        if (written && theFile && !wantFolder && res.pathShared) {
            // A link at the name that someone else could have put or
            // swapped is not written through: the new file takes its place.
            const QString kept = keptFromOperator(folderSt, st, here);
            if (!kept.isEmpty()) {
                res.refusal = kept;
                return res;
            }
            settle(part, here);
            res.linkTarget = shown(shownTarget);
            res.replacesLink = true;
            res.ok = true;
            return res;
        }
        if (onlyKept && res.pathShared) {
            res.refusal = refused(QString::fromUtf8("它所在的路径经过其他用户可写入的文件夹'") + res.sharedAt + "'"
                                      + res.sharedBy
                                      + QString::fromUtf8("，链接可能是别人放的，或被别人换过。"),
                                  here, shownTarget, QString::fromUtf8("请换一个文件夹。"));
            return res;
        }
        if (readError || ++linksMet > MAX_LINKS) {
            res.refusal = refused(readError ? folderOps::osError(readError)
                                            : QString::fromUtf8("经过的链接太多。"),
                                  here, QByteArray(), advice);
            return res;
        }
        // A link of the operator's (or root's) that the sticky bit keeps
        // is the operator's choice: nobody else can have aimed it at a name
        // still free, so a file is made there as through a private link.
        if (theFile) {
            nameIsLink = true;
            sharedChain = sharedChain || (shared && !entryKept(folderSt, othersWrite, st));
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

PathWalk::Place PathWalk::place(const QString &name, Links links)
{
    return walk(name, false, links);
}

PathWalk::Place PathWalk::folderOf(const QString &name, Links links)
{
    return walk(name, true, links);
}

bool PathWalk::mayAdopt(const Place &place, uid_t fileOwner)
{
    return trusted(fileOwner) || (!place.pathShared && !place.shared);
}

PathWalk::Result PathWalk::resolve(const QString &name, Links links)
{
    Result res;
    res.path = name;
    if (name.isEmpty()) {
        res.ok = true;
        return res;
    }
    // What cannot be walked (a missing folder, a folder named) is left for
    // the write itself to report; only a refusal stops here.
    const Place where = place(name, links);
    if (!where.refusal.isEmpty()) {
        res.refusal = where.refusal;
        return res;
    }
    res.ok = true;
    res.path = where.path;
    res.linkTarget = where.linkTarget;
    res.replacesLink = where.replacesLink;
    res.error = where.ok ? 0 : where.error;
    return res;
}
