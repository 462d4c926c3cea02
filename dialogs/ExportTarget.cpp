#include "ExportTarget.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "InputFile.h"
#include "MessageBox.h"
#include "PathWalk.h"
#include "SafeFile.h"
#include "db_lock.h"
#include "errorEx.h"
#include "platform.h"

namespace {

// A path below the working folder is looked at from there as well: the
// process may stand in a folder of its own below one it may not search,
// where the path from the root leads nowhere but the file is there.
bool statOf(const QString &path, struct stat *st)
{
    if (path.isEmpty())
        return false;
    if (::stat(QFile::encodeName(path).constData(), st) == 0)
        return true;
    // Read before the working folder is asked for, which may set errno too.
    const bool mayNotSearch = errno == EACCES;
    const QString here = QDir::currentPath() + "/";
    return mayNotSearch && path.startsWith(here) && here != "/"
           && ::stat(QFile::encodeName(path.mid(here.size())).constData(), st) == 0;
}

// A name that does not exist yet, spelled the one way: its folder's real
// path and its own name.
QString spelled(const QString &name)
{
    const QFileInfo info(name);
    const QString dir = QFileInfo(info.absolutePath()).canonicalFilePath();
    return (dir.isEmpty() ? QDir::cleanPath(info.absolutePath()) : dir) + "/" + info.fileName();
}

// A link the write follows to a name where nothing stands yet: the write
// makes a new file there, it replaces nothing.
// Looked at in the folder the walk reached, not by its path again.
bool leadsNowhere(const PathWalk::Place &where)
{
    struct stat st;
    return where.ok && !where.replacesLink && !where.linkTarget.isEmpty()
           && ::fstatat(where.folder.get(), where.leaf.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0
           && errno == ENOENT;
}

} // namespace

ExportTarget ExportTarget::forDatabase(const QString &dbFile)
{
    ExportTarget t;
    if (dbFile.isEmpty())
        return t;
    t.openDatabases = true;
    // A database nobody holds open has no file to be known by yet: its name
    // and its lock's name are all there is.
    if (!db_lock::held(dbFile)) {
        t.protect(dbFile);
        t.protect(db_lock::lockFileName(dbFile));
    }
    return t;
}

void ExportTarget::protect(const QString &file)
{
    if (!file.isEmpty() && !files.contains(file))
        files << file;
}

bool ExportTarget::isProtected(const QString &name) const
{
    if (name.isEmpty())
        return false;
    struct stat target;
    const bool targetExists = statOf(name, &target);
    if (targetExists && openDatabases && db_lock::holds(target))
        return true;
    for (const QString &file : files) {
        struct stat prot;
        const bool protExists = statOf(file, &prot);
        if (targetExists && protExists) {
            if (target.st_dev == prot.st_dev && target.st_ino == prot.st_ino)
                return true;
        } else if (!targetExists && !protExists) {
            // Neither is there (a lock not taken yet): writing the name
            // would make the protected file.
            if (spelled(name) == spelled(file))
                return true;
        }
    }
    return false;
}

QString ExportTarget::refusal(const QString &name) const
{
    if (name.isEmpty())
        return QString();
    const QString shown = QDir::toNativeSeparators(name);
    // The writer follows a link only where the operator can have meant it;
    // the folder that must take the file is the one the name leads to. A
    // link it replaces instead is no way into the files it points at.
    const PathWalk::Place where = PathWalk::place(name, PathWalk::Links::Written);
    if (!where.replacesLink && isProtected(name))
        return QString::fromUtf8("不能导出到这个文件：它是当前打开的数据库（或数据库的锁文件），"
                                 "写入会毁掉数据库。\n'") +
               shown + QString::fromUtf8("'\n请换一个文件名。");
    if (!where.refusal.isEmpty())
        return where.refusal;
    // Where the walk stopped says more than a look at the name afterwards:
    // inside a folder that may not be searched every name seems missing.
    const QString stopped = QDir::toNativeSeparators(where.path);
    if (where.error == EACCES)
        return QString::fromUtf8("没有权限进入这个文件夹：\n'") + stopped +
               QString::fromUtf8("'\n请选择另一个文件夹。");
    if (where.error == ENOTDIR)
        return QString::fromUtf8("文件名中的这一部分是一个文件，不是文件夹：\n'") + stopped +
               QString::fromUtf8("'\n请换一个文件名。");
    // The walk holds the folder it ended on; a name ending in "/" where
    // nothing is ended nowhere.
    if (where.error == EISDIR && !where.folder.valid())
        return QString::fromUtf8("以“/”结尾的名称指的是文件夹，不是文件：\n'") + shown +
               QString::fromUtf8("'\n请去掉末尾的“/”，或者在后面加上文件名。");
    if (where.error == EISDIR)
        return QString::fromUtf8("这是一个文件夹，不是文件：\n'") + shown +
               QString::fromUtf8("'\n请在后面加上文件名。");
    // The folder is the walk's path without its last part, "." included:
    // for "new/." it is "new", which a tidied path would lose.
    QString folder = where.path.section('/', 0, -2, QString::SectionSkipEmpty |
                                                    QString::SectionIncludeLeadingSep);
    if (folder.isEmpty())
        folder = "/";
    const QString dir = QDir::toNativeSeparators(folder);
    // The folder reached is asked, not its path: a path from the root
    // may pass a folder the operator cannot search.
    const bool writable = where.ok ? ::faccessat(where.folder.get(), ".", W_OK, 0) == 0
                                   : QFileInfo(folder).isWritable();
    if (!where.ok && !QFileInfo(folder).isDir())
        return QString::fromUtf8("要保存文件的文件夹不存在：\n'") + dir +
               QString::fromUtf8("'\n请先建立这个文件夹，或者选择一个已有的文件夹。");
    if (!writable)
        return QString::fromUtf8("不能在这个文件夹中保存文件：\n'") + dir +
               QString::fromUtf8("'\n请选择另一个文件夹。");
    return QString();
}

QString ExportTarget::replaceQuestion(const QString &name)
{
    // A link's own name says nothing of the file that is replaced.
    const PathWalk::Place where = PathWalk::place(name, PathWalk::Links::Written);
    const QString target = where.linkTarget;
    const QString shown = QDir::toNativeSeparators(name);
    const QString shownTarget = QDir::toNativeSeparators(target);
    // What the write replaces: the entry itself, never where it leads.
    struct stat entry;
    const bool there = where.ok
                       && ::fstatat(where.folder.get(), where.leaf.constData(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    // In a folder others may write into, an entry there may be another
    // user's: the question says whose.
    const QString whose = there && where.shared && entry.st_uid != ::geteuid()
                              ? QString::fromUtf8("它属于另一个用户（") + accountName(entry.st_uid)
                                    + QString::fromUtf8("）。\n")
                              : QString();
    if (where.replacesLink) {
        struct stat led;
        if (::fstatat(where.folder.get(), where.leaf.constData(), &led, 0) != 0 && errno == ENOENT)
            return QString::fromUtf8("这个名称是一个链接：\n'") + shown +
                   QString::fromUtf8("'\n它指向的文件不存在：\n'") + shownTarget + "'\n" + whose +
                   QString::fromUtf8("别人可能放过或换过这个链接：导出的文件会取代链接本身。\n"
                                     "要替换这个链接吗？");
        return QString::fromUtf8("文件已经存在：\n'") + shown +
               QString::fromUtf8("'\n它是一个链接，指向：\n'") + shownTarget + "'\n" + whose +
               QString::fromUtf8("别人可能放过或换过这个链接：导出的文件会取代链接本身，"
                                 "它指向的文件不变。\n要替换这个链接吗？");
    }
    if (!target.isEmpty() && leadsNowhere(where))
        return QString::fromUtf8("这个名称是一个链接：\n'") + shown +
               QString::fromUtf8("'\n它指向的文件还不存在：\n'") + shownTarget +
               QString::fromUtf8("'\n导出的文件会新建在链接指向的地方。\n要在那里新建这个文件吗？");
    // A pipe or a device is no file: the export takes its name, and
    // whatever reads or writes through it finds a plain file instead.
    if (there && !S_ISREG(entry.st_mode)) {
        const QString kind = InputFile::kindText(entry.st_mode);
        if (!target.isEmpty())
            return QString::fromUtf8("这个名称是一个链接：\n'") + shown +
                   QString::fromUtf8("'\n它指向一个%1，不是普通文件：\n'").arg(kind) + shownTarget + "'\n" +
                   whose + QString::fromUtf8("导出的文件会取代这个%1。\n要替换它吗？").arg(kind);
        return QString::fromUtf8("这个名称下是一个%1，不是普通文件：\n'").arg(kind) + shown + "'\n" + whose +
               QString::fromUtf8("导出的文件会取代这个%1。\n要替换它吗？").arg(kind);
    }
    if (!target.isEmpty())
        return QString::fromUtf8("文件已经存在：\n'") + shown +
               QString::fromUtf8("'\n它是一个链接，指向：\n'") + shownTarget + "'\n" + whose +
               QString::fromUtf8("要用导出的内容替换它指向的这个文件吗？");
    return QString::fromUtf8("文件已经存在：\n'") + shown + "'\n" + whose +
           QString::fromUtf8("要用导出的内容替换它吗？");
}

bool ExportTarget::confirm(QWidget *parent, const QString &name, SafeFile::Agreement *agreed) const
{
    if (agreed)
        *agreed = SafeFile::Agreement();
    const QString why = refusal(name);
    if (!why.isEmpty()) {
        MessageBox::warning(parent, why);
        return false;
    }
    if (name.isEmpty())
        return true;
    // What the operator agrees to here is what the write may replace: a
    // file or link that appears or is swapped in later (while this
    // question or a password prompt is up, say) is not written over
    // unasked. Noted before it is looked at: one that appears in between
    // is asked about, and then refused by the write as not what was noted.
    SafeFile::Agreement seen = SafeFile::agree(name);
    struct stat st;
    const bool there = ::lstat(QFile::encodeName(name).constData(), &st) == 0;
    // A link is something at the name even when it leads nowhere.
    if (!there) {
        if (agreed)
            *agreed = std::move(seen);
        return true;
    }
    // Keeping the file is the default: Return or Esc replaces nothing.
    const bool makesNew = leadsNowhere(PathWalk::place(name, PathWalk::Links::Written));
    const QStringList buttons{ MessageBox::cancelText,
                               QString::fromUtf8(makesNew ? "新建(&N)" : "替换(&R)") };
    if (MessageBox::ask(parent, QMessageBox::Question, replaceQuestion(name), buttons, QString(), 0)
        != 1)
        return false;
    if (agreed)
        *agreed = std::move(seen);
    return true;
}

void ExportTarget::check(const QString &name) const
{
    const QString why = refusal(name);
    if (!why.isEmpty())
        throw errorEx(why);
}
