#include "SafeFile.h"

#include "PathWalk.h"
#include "UniqueFd.h"
#include "folderOps.h"
#include "platform.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <openssl/crypto.h>

using namespace folderOps;

namespace {

SafeFile::Hook createdHook;
SafeFile::Hook placingHook;

QString spelledOut(const QString &fname)
{
    return QDir::cleanPath(QFileInfo(fname).absoluteFilePath());
}

// The temporary file of one write, named relative to the folder it was
// made in: removed from that very folder unless it was renamed into place,
// wherever the folder's name leads by then.
class TempFile
{
public:
    explicit TempFile(int folder) : folder(folder) {}
    ~TempFile()
    {
        if (!name.isEmpty())
            ::unlinkat(folder, name.constData(), 0);
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    void placed() { name.clear(); }
    const int folder;
    QByteArray name;
};

// Creates a new file with a name of our own in the folder. O_EXCL makes
// sure it is ours alone, O_NOFOLLOW that no link planted under that name is
// followed, and mode 0600 that nobody else may open it, whatever the umask,
// the folder's group or its default access list would grant: it is widened
// to what it is meant to be only once its bytes are written and on disk.
int createTemp(TempFile &temp, int &err)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        const quint64 r = QRandomGenerator::system()->generate64();
        temp.name = ".rozi-" + QByteArray::number(r, 36) + ".tmp";
        const int fd = ::openat(temp.folder, temp.name.constData(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            err = 0;
            return fd;
        }
        if (errno != EEXIST) {
            err = errno;
            temp.name.clear();
            return -1;
        }
    }
    err = EEXIST;
    temp.name.clear();
    return -1;
}

// An access list as the kernel keeps it in its attribute: a version word,
// then entries of tag, permissions and id (2, 2 and 4 bytes, little-endian).
const quint16 TAG_USER_OBJ = 0x01, TAG_GROUP_OBJ = 0x04, TAG_MASK = 0x10, TAG_OTHER = 0x20;

// The umask in force, read without changing it.
mode_t currentUmask()
{
    QFile status("/proc/self/status");
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("Umask:"))
                return mode_t(line.mid(6).trimmed().toUInt(nullptr, 8) & 0777);
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// Who may reach a file once it is in place: its mode, and, where it
// replaces a file of the operator's, that file's group and access list.
struct Access
{
    // The file it replaces was the operator's: group and list are its.
    bool keepsOld = false;
    // -1: as the file was made (a secret, 0600).
    int mode = -1;
    gid_t group = gid_t(-1);
    QByteArray list;
};

// The little-endian 16-bit word at at, read byte by byte from a list whose
// size the caller checked.
quint16 word(const QByteArray &list, qsizetype at)
{
    return quint16(uchar(list.at(at)) | uchar(list.at(at + 1)) << 8);
}

// What a new file gets that is made with mode 0666 in the folder: the
// umask takes its bits, or, under a default access list, the list's
// owner, group (its mask) and other entries, as the kernel has it.
bool newFileAccess(int folder, Access *access, int &err)
{
    QByteArray list;
    if (!listOf(folder, DEFAULT_LIST, &list)) {
        err = errno;
        return false;
    }
    if (list.isEmpty()) {
        access->mode = int(0666 & ~currentUmask());
        return true;
    }
    int owner = 0, group = -1, mask = -1, others = 0;
    for (qsizetype at = 4; at + 8 <= list.size(); at += 8) {
        const quint16 tag = word(list, at);
        const int perm = word(list, at + 2) & 06;
        if (tag == TAG_USER_OBJ)
            owner = perm;
        else if (tag == TAG_GROUP_OBJ)
            group = perm;
        else if (tag == TAG_MASK)
            mask = perm;
        else if (tag == TAG_OTHER)
            others = perm;
    }
    access->mode = owner << 6 | (mask >= 0 ? mask : qMax(group, 0)) << 3 | others;
    return true;
}

// Gives the new file, written and on disk, the access it is meant to have.
// A file that replaces the operator's keeps who may reach it: its group
// (the folder may have given the new one its own, a setgid team folder its
// team's), and where that group cannot be given, the group the file has
// instead gets nothing; its access list, or none where it had none (not
// what a default list of the folder grants). The mode comes last: under an
// access list its group bits are the list's mask.
bool widen(int fd, const Access &access, int &err)
{
    if (access.mode < 0)
        return true;
    mode_t mode = mode_t(access.mode);
    if (access.keepsOld) {
        QByteArray list = access.list;
        struct stat made;
        if (::fstat(fd, &made) != 0) {
            err = errno;
            return false;
        }
        if (made.st_gid != access.group && ::fchown(fd, uid_t(-1), access.group) != 0) {
            if (list.isEmpty())
                mode &= ~mode_t(070);
            else
                list = withoutOwningGroup(list);
        }
        if (!giveList(fd, list)) {
            err = errno;
            return false;
        }
    }
    if (::fchmod(fd, mode) != 0) {
        err = errno;
        return false;
    }
    return true;
}

bool writeAll(int fd, const char *data, qint64 len, int &err)
{
    while (len > 0) {
        const ssize_t n = ::write(fd, data, size_t(len));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            return false;
        }
        data += n;
        len -= n;
    }
    return true;
}

// Creates, fills and flushes a temporary file in the folder, then gives it
// its access. On success temp names it and the file is complete on disk.
SafeFile::Result writeTemp(const QString &shownFolder, const char *data, qint64 len,
                           const Access &access, TempFile &temp)
{
    SafeFile::Result res;
    int err = 0;
    UniqueFd fd(createTemp(temp, err));
    if (!fd.valid()) {
        res.error = osError(err);
        return res;
    }
    res.opened = true;
    if (createdHook)
        createdHook(shownFolder + "/" + QFile::decodeName(temp.name));
    if (!writeAll(fd.get(), data, len, err) || ::fsync(fd.get()) != 0 || !widen(fd.get(), access, err)
        || !fd.close()) {
        res.error = osError(err ? err : errno);
        return res;
    }
    res.ok = true;
    return res;
}

// Moves from to a free name to in one folder; false with EEXIST when to is
// taken. Tries the kernel's no-replace rename, then a hard link (also never
// replaces), and only where neither exists a checked plain rename.
bool placeNoReplace(int folder, const QByteArray &from, const QByteArray &to, int &err)
{
#ifdef RENAME_NOREPLACE
    if (::renameat2(folder, from.constData(), folder, to.constData(), RENAME_NOREPLACE) == 0)
        return true;
    err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP)
        return false;
#endif
    if (::linkat(folder, from.constData(), folder, to.constData(), 0) == 0) {
        ::unlinkat(folder, from.constData(), 0);
        return true;
    }
    err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS)
        return false;
    struct stat st;
    if (::fstatat(folder, to.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        err = EEXIST;
        return false;
    }
    if (::renameat(folder, from.constData(), folder, to.constData()) == 0)
        return true;
    err = errno;
    return false;
}

// Nothing was written, for a reason the operator is to read as it is.
SafeFile::Result refused(const QString &fname, const QString &why)
{
    SafeFile::Result res;
    res.path = fname;
    res.opened = true;
    res.refused = true;
    res.error = why;
    return res;
}

// A name that could not be walked or was refused: nothing was written. A
// refusal is the operator's to read; a folder that cannot be reached is a
// file that cannot be opened.
SafeFile::Result unreachable(const QString &fname, const PathWalk::Place &where)
{
    if (!where.refusal.isEmpty())
        return refused(fname, where.refusal);
    SafeFile::Result res;
    res.path = fname;
    res.error = osError(where.error);
    return res;
}

// Why the folder the walk reached takes no file of the operator's: it is
// another user's, who may take away or swap whatever is put in it, however
// its mode reads. Root, who reaches every file anyway, is trusted besides
// the operator; for files to be put in (forFiles), only where nobody else
// may write into root's folder. Empty when it takes them.
QString othersFolder(const QString &name, const PathWalk::Place &where, bool forFiles)
{
    struct stat st;
    if (::fstat(where.folder.get(), &st) != 0)
        return osError(errno);
    if (st.st_uid == ::geteuid())
        return QString();
    const QString writers = PathWalk::othersMayWrite(where.folder.get(), st);
    if (st.st_uid == 0 && !(forFiles && !writers.isEmpty()))
        return QString();
    QString text = st.st_uid == 0
                       ? QString::fromUtf8("其他用户也可以写入这个文件夹") + writers +
                             QString::fromUtf8("，不会在其中写入任何文件：\n'")
                       : QString::fromUtf8("文件夹属于另一个用户（") + accountName(st.st_uid) +
                             QString::fromUtf8("），不会在其中写入任何文件：\n'");
    text += QDir::toNativeSeparators(name) + "'";
    if (!where.linkTarget.isEmpty())
        text += QString::fromUtf8("\n指向：\n'") + QDir::toNativeSeparators(where.linkTarget) + "'";
    return text;
}

// The access a public file gets at the name: that of the file it replaces
// (old, open as oldFd) where that is the operator's; another user's file
// (left in a shared folder, or renamed there over the name a moment ago)
// would hand its chosen access to the operator's export. Otherwise what a
// new file gets in the folder. Bits beyond the permissions are never
// carried over.
bool publicAccess(int folder, int oldFd, const struct stat *old, Access *access, int &err)
{
    if (!old || !S_ISREG(old->st_mode) || old->st_uid != ::geteuid())
        return newFileAccess(folder, access, err);
    access->keepsOld = true;
    access->mode = int(old->st_mode & 0777);
    access->group = old->st_gid;
    if (!listOf(oldFd, ACCESS_LIST, &access->list)) {
        err = errno;
        return false;
    }
    return true;
}

QString changedText(const QString &fname)
{
    return QString::fromUtf8("确认之后，这个名称下的内容变了（出现、换掉或删除了一个文件或链接），"
                             "没有写入：\n'") +
           QDir::toNativeSeparators(fname) + QString::fromUtf8("'\n请重新导出，再确认一次。");
}

// Whether the folder the walk reached is the one the operator agreed to
// write in.
bool sameFolder(const SafeFile::Agreement &seen, const PathWalk::Place &where)
{
    struct stat folder;
    return ::fstat(where.folder.get(), &folder) == 0 && folder.st_dev == seen.folderDev
           && folder.st_ino == seen.folderIno;
}

// Whether the entry at name in folder is the one agreed to (an entry, not
// where a link leads).
bool isAgreedEntry(int folder, const QByteArray &name, const SafeFile::Agreement &seen)
{
    struct stat st;
    return ::fstatat(folder, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == seen.dev
           && st.st_ino == seen.ino;
}

enum class Swap { Done, NotThere, Unsupported, Failed };

// Swaps the entries from and to of the folder in one step.
Swap exchange(int folder, const QByteArray &from, const QByteArray &to, int &err)
{
#ifdef RENAME_EXCHANGE
    if (::renameat2(folder, from.constData(), folder, to.constData(), RENAME_EXCHANGE) == 0)
        return Swap::Done;
    err = errno;
    if (err == ENOENT)
        return Swap::NotThere;
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)
        return Swap::Unsupported;
    return Swap::Failed;
#else
    (void)folder, (void)from, (void)to, (void)err;
    return Swap::Unsupported;
#endif
}

// Puts the complete new file (temp) in place of the file the operator
// agreed to replace. The check is made at the rename itself: the two are
// exchanged in one step, and what came out from under the name must be the
// entry agreed to; anything else (put there by someone who may write into
// the folder, an instant before) is exchanged back and kept, and the write
// refused. Where the file system cannot exchange, the entry is checked
// right before a plain rename.
bool placeOverAgreed(int folder, TempFile &temp, const QByteArray &leaf,
                     const SafeFile::Agreement &seen, bool &changed, int &err)
{
    changed = false;
    // The agreed file went away meanwhile: nothing is replaced, and the
    // name takes the file only while it is still free.
    const auto intoFreeName = [&] {
        if (placeNoReplace(folder, temp.name, leaf, err)) {
            temp.placed();
            return true;
        }
        changed = err == EEXIST;
        return false;
    };
    switch (exchange(folder, temp.name, leaf, err)) {
    case Swap::Done:
        if (isAgreedEntry(folder, temp.name, seen))
            return true;   // temp now names the replaced file, removed with it
        changed = true;
        if (exchange(folder, temp.name, leaf, err) == Swap::Done
            || ::renameat(folder, temp.name.constData(), folder, leaf.constData()) == 0)
            return false;
        // What came out cannot be put back: it stays under the temporary
        // name rather than be removed with it.
        temp.placed();
        return false;
    case Swap::NotThere:
        return intoFreeName();
    case Swap::Unsupported:
        break;
    case Swap::Failed:
        return false;
    }
    struct stat st;
    if (::fstatat(folder, leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            err = errno;
            return false;
        }
        return intoFreeName();
    }
    if (st.st_dev != seen.dev || st.st_ino != seen.ino) {
        changed = true;
        return false;
    }
    if (::renameat(folder, temp.name.constData(), folder, leaf.constData()) != 0) {
        err = errno;
        return false;
    }
    temp.placed();
    return true;
}

// Puts data under where.leaf in where.folder, with access. seen: what the
// operator agreed to replace there, checked at the step that puts the new
// file in place: a name agreed free takes it only while it is free, an
// agreed file is replaced only while it stands there.
SafeFile::Result replaceIn(const QString &fname, const PathWalk::Place &where, const char *data,
                           qint64 len, const Access &access,
                           const SafeFile::Agreement *seen = nullptr)
{
    TempFile temp(where.folder.get());
    SafeFile::Result res = writeTemp(QFileInfo(where.path).absolutePath(), data, len, access, temp);
    res.path = fname;
    if (!res.ok)
        return res;
    if (seen && !sameFolder(*seen, where))
        return refused(fname, changedText(fname));
    if (placingHook)
        placingHook(QFileInfo(where.path).absolutePath() + "/" + QFile::decodeName(temp.name));
    int err = 0;
    bool changed = false;
    bool placed;
    if (!seen) {
        placed = ::renameat(where.folder.get(), temp.name.constData(), where.folder.get(),
                            where.leaf.constData()) == 0;
        if (placed)
            temp.placed();
        else
            err = errno;
    } else if (seen->exists) {
        placed = placeOverAgreed(where.folder.get(), temp, where.leaf, *seen, changed, err);
    } else {
        placed = placeNoReplace(where.folder.get(), temp.name, where.leaf, err);
        changed = !placed && err == EEXIST;
        if (placed)
            temp.placed();
    }
    if (!placed) {
        if (changed)
            return refused(fname, changedText(fname));
        res.ok = false;
        res.error = osError(err);
        return res;
    }
    syncFolder(where.folder.get());
    return res;
}

// The agreement a write of fname goes by: the one it was handed, when it
// is for that name. A write given none, or one for another name, is one
// nobody was asked about.
SafeFile::Agreement agreementFor(const QString &fname, SafeFile::Agreement handed)
{
    if (handed.given() && handed.name == spelledOut(fname))
        return handed;
    return SafeFile::Agreement();
}

} // namespace

QString SafeFile::plainStem(const QString &stem)
{
    QString s = stem;
    for (QChar &c : s) {
        const ushort u = c.unicode();
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f)
            c = '_';
    }
    while (s.startsWith('.'))
        s.remove(0, 1);
    return s.isEmpty() ? QString("_") : s;
}

void SafeFile::setCreatedHook(Hook hook)
{
    createdHook = std::move(hook);
}

void SafeFile::setPlacingHook(Hook hook)
{
    placingHook = std::move(hook);
}

SafeFile::Result SafeFile::replace(const QString &fname, const QByteArray &data, Kind kind,
                                   Agreement agreed)
{
    return replace(fname, data.constData(), data.size(), kind, std::move(agreed));
}

SafeFile::Result SafeFile::replace(const QString &fname, const char *data, qint64 len, Kind kind,
                                   Agreement agreed)
{
    // A link is followed only where the operator can have meant it; its
    // target is replaced and the link stays. Everything after the walk
    // happens in the folder it checked.
    const Agreement seen = agreementFor(fname, std::move(agreed));
    const PathWalk::Place where = PathWalk::place(fname, PathWalk::Links::Written);
    if (!where.ok)
        return unreachable(fname, where);
    Result res;
    res.path = fname;
    // The mode, group and access list kept come from the entry itself,
    // never from where a link there points.
    struct stat st;
    UniqueFd old(::openat(where.folder.get(), where.leaf.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    const bool exists = old.valid() && ::fstat(old.get(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        res.error = osError(EISDIR);
        return res;
    }
    Access access;
    int err = 0;
    if (kind == Public && !publicAccess(where.folder.get(), old.get(), exists ? &st : nullptr, &access, err)) {
        res.error = osError(err);
        return res;
    }
    return replaceIn(fname, where, data, len, access, seen.given() ? &seen : nullptr);
}

SafeFile::Agreement SafeFile::agree(const QString &fname)
{
    Agreement seen;
    if (fname.isEmpty())
        return seen;
    const PathWalk::Place where = PathWalk::place(fname, PathWalk::Links::Written);
    struct stat folder;
    if (!where.ok || ::fstat(where.folder.get(), &folder) != 0)
        return seen;
    seen.name = spelledOut(fname);
    seen.folderDev = folder.st_dev;
    seen.folderIno = folder.st_ino;
    seen.folderHeld = UniqueFd(::fcntl(where.folder.get(), F_DUPFD_CLOEXEC, 0));
    // The entry is opened, not only looked at, so that what is noted is
    // what is held; a link is held as the link.
    UniqueFd entry(::openat(where.folder.get(), where.leaf.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (entry.valid() && ::fstat(entry.get(), &st) == 0)
        seen.entryHeld = std::move(entry);
    seen.exists = seen.entryHeld.valid()
                  || ::fstatat(where.folder.get(), where.leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (seen.exists) {
        seen.dev = st.st_dev;
        seen.ino = st.st_ino;
    }
    return seen;
}

SafeFile::Result SafeFile::append(const QString &fname, const QByteArray &data, Agreement agreed)
{
    const Agreement seen = agreementFor(fname, std::move(agreed));
    const PathWalk::Place where = PathWalk::place(fname, PathWalk::Links::Written);
    if (!where.ok)
        return unreachable(fname, where);
    Result res;
    res.path = fname;
    // The old contents and the mode kept come from one open file, never a
    // link: what was read is what the mode is taken from. A link the new
    // file replaces has no contents of the operator's: what it points to
    // is not copied next to it.
    QByteArray whole;
    UniqueFd old(where.replacesLink ? -1
                                    : ::openat(where.folder.get(), where.leaf.constData(),
                                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!old.valid() && !where.replacesLink && errno != ENOENT) {
        res.error = osError(errno);
        return res;
    }
    struct stat st;
    if (old.valid()) {
        if (::fstat(old.get(), &st) != 0) {
            res.error = osError(errno);
            return res;
        }
        if (!S_ISREG(st.st_mode)) {
            res.error = osError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
            return res;
        }
        QFile file;
        if (!file.open(old.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
            res.error = file.errorString();
            return res;
        }
        whole = file.readAll();
        if (file.error() != QFileDevice::NoError) {
            res.opened = true;
            res.error = file.errorString();
            return res;
        }
    }
    Access access;
    int err = 0;
    if (!publicAccess(where.folder.get(), old.get(), old.valid() ? &st : nullptr, &access, err)) {
        res.error = osError(err);
        return res;
    }
    whole += data;
    return replaceIn(fname, where, whole.constData(), whole.size(), access,
                     seen.given() ? &seen : nullptr);
}

SafeFile::Result SafeFile::createUnique(const QString &dir, const QString &stem,
                                        const QString &suffix, const char *data, qint64 len,
                                        Kind kind)
{
    // The folder itself may be reached through a link, but only one nobody
    // else could have put there: the files go where it leads, unasked.
    const PathWalk::Place where = PathWalk::folderOf(dir, PathWalk::Links::OnlyKept);
    if (!where.ok)
        return unreachable(QString(), where);
    const QString others = othersFolder(dir, where, true);
    if (!others.isEmpty())
        return refused(QString(), others);
    Access access;
    int err = 0;
    if (kind == Public && !newFileAccess(where.folder.get(), &access, err)) {
        Result res;
        res.error = osError(err);
        return res;
    }
    TempFile temp(where.folder.get());
    Result res = writeTemp(where.path, data, len, access, temp);
    if (!res.ok)
        return res;
    res.ok = false;
    const QString base = plainStem(stem);
    for (int n = 0; n < 100000; n++) {
        const QString name = n == 0 ? base + suffix : QString("%1_%2%3").arg(base).arg(n).arg(suffix);
        int err = 0;
        if (placeNoReplace(where.folder.get(), temp.name, QFile::encodeName(name), err)) {
            temp.placed();
            syncFolder(where.folder.get());
            res.ok = true;
            res.path = QDir(dir).filePath(name);
            return res;
        }
        if (err != EEXIST) {
            res.error = osError(err);
            return res;
        }
    }
    res.error = osError(EEXIST);
    return res;
}

SafeFile::Result SafeFile::ownFolder(const QString &parent, const QString &name)
{
    const QString dir = parent + "/" + name;
    // A folder made in another user's folder could be swapped for one of
    // theirs: the folder above is held to the same rule first.
    const PathWalk::Place above = PathWalk::folderOf(parent, PathWalk::Links::OnlyKept);
    if (!above.ok)
        return unreachable(dir, above);
    QString others = othersFolder(parent, above, false);
    if (!others.isEmpty())
        return refused(dir, others);
    // Made where the walk checked; a name already there is taken as it is
    // (a link, as PathWalk allows it) and walked.
    if (::mkdirat(above.folder.get(), QFile::encodeName(name).constData(), 0700) != 0 &&
        errno != EEXIST) {
        Result res;
        res.path = dir;
        res.error = osError(errno);
        return res;
    }
    const PathWalk::Place where = PathWalk::folderOf(dir, PathWalk::Links::OnlyKept);
    if (!where.ok)
        return unreachable(dir, where);
    others = othersFolder(dir, where, true);
    if (!others.isEmpty())
        return refused(dir, others);
    Result res;
    res.ok = true;
    res.path = dir;
    return res;
}

SafeFile::Result SafeFile::newFolder(const QString &path)
{
    const QString clean = QDir::cleanPath(path);
    const int cut = int(clean.lastIndexOf('/'));
    const QString parent = cut < 0 ? QString(".") : cut == 0 ? QString("/") : clean.left(cut);
    const PathWalk::Place above = PathWalk::folderOf(parent, PathWalk::Links::OnlyKept);
    if (!above.ok)
        return unreachable(path, above);
    Result res;
    res.path = path;
    if (::mkdirat(above.folder.get(), QFile::encodeName(clean.mid(cut + 1)).constData(), 0700) != 0) {
        res.error = osError(errno);
        return res;
    }
    res.ok = true;
    return res;
}
