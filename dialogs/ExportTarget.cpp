#include "ExportTarget.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <sys/stat.h>

#include "LinkRule.h"
#include "MessageBox.h"
#include "SafeFile.h"
#include "db_lock.h"
#include "errorEx.h"

namespace {

bool statOf(const QString &path, struct stat *st)
{
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), st) == 0;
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
bool leadsNowhere(const LinkRule::Result &where)
{
    struct stat st;
    return where.ok && !where.replacesLink && !where.linkTarget.isEmpty() && where.error == 0
           && ::lstat(QFile::encodeName(where.path).constData(), &st) != 0 && errno == ENOENT;
}

QString normalized(const QString &name)
{
    return QDir::cleanPath(QFileInfo(name).absoluteFilePath());
}

} // namespace

ExportTarget ExportTarget::forDatabase(const QString &dbFile)
{
    ExportTarget t;
    if (dbFile.isEmpty())
        return t;
    t.protect(dbFile);
    t.protect(db_lock::lockFileName(dbFile));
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
    const LinkRule::Result where = LinkRule::resolve(name, LinkRule::Links::Written);
    if (!where.replacesLink && isProtected(name))
        return QString::fromUtf8("不能导出到这个文件：它是当前打开的数据库（或数据库的锁文件），"
                                 "写入会毁掉数据库。\n'") +
               shown + QString::fromUtf8("'\n请换一个文件名。");
    if (!where.ok)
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
    if (where.error == EISDIR && !QFileInfo(where.path).isDir())
        return QString::fromUtf8("以“/”结尾的名称指的是文件夹，不是文件：\n'") + shown +
               QString::fromUtf8("'\n请去掉末尾的“/”，或者在后面加上文件名。");
    const QFileInfo info(where.path);
    if (!where.replacesLink && info.isDir())
        return QString::fromUtf8("这是一个文件夹，不是文件：\n'") + shown +
               QString::fromUtf8("'\n请在后面加上文件名。");
    // The folder is the walk's path without its last part, "." included:
    // for "new/." it is "new", which a tidied path would lose.
    QString folder = where.path.section('/', 0, -2, QString::SectionSkipEmpty |
                                                    QString::SectionIncludeLeadingSep);
    if (folder.isEmpty())
        folder = "/";
    const QString dir = QDir::toNativeSeparators(folder);
    const QFileInfo dirInfo(folder);
    if (!dirInfo.isDir())
        return QString::fromUtf8("要保存文件的文件夹不存在：\n'") + dir +
               QString::fromUtf8("'\n请先建立这个文件夹，或者选择一个已有的文件夹。");
    if (!dirInfo.isWritable())
        return QString::fromUtf8("不能在这个文件夹中保存文件：\n'") + dir +
               QString::fromUtf8("'\n请选择另一个文件夹。");
    return QString();
}

QString ExportTarget::replaceQuestion(const QString &name)
{
    // A link's own name says nothing of the file that is replaced.
    const LinkRule::Result where = LinkRule::resolve(name, LinkRule::Links::Written);
    const QString target = where.linkTarget;
    if (where.replacesLink)
        return QString::fromUtf8("文件已经存在：\n'") + QDir::toNativeSeparators(name) +
               QString::fromUtf8("'\n它是一个链接，指向：\n'") + QDir::toNativeSeparators(target) +
               QString::fromUtf8("'\n别人可能放过或换过这个链接：导出的文件会取代链接本身，"
                                 "它指向的文件不变。\n要替换这个链接吗？");
    if (!target.isEmpty() && leadsNowhere(where))
        return QString::fromUtf8("这个名称是一个链接：\n'") + QDir::toNativeSeparators(name) +
               QString::fromUtf8("'\n它指向的文件还不存在：\n'") + QDir::toNativeSeparators(target) +
               QString::fromUtf8("'\n导出的文件会新建在链接指向的地方。\n要在那里新建这个文件吗？");
    if (!target.isEmpty())
        return QString::fromUtf8("文件已经存在：\n'") + QDir::toNativeSeparators(name) +
               QString::fromUtf8("'\n它是一个链接，指向：\n'") + QDir::toNativeSeparators(target) +
               QString::fromUtf8("'\n要用导出的内容替换它指向的这个文件吗？");
    return QString::fromUtf8("文件已经存在：\n'") + QDir::toNativeSeparators(name) +
           QString::fromUtf8("'\n要用导出的内容替换它吗？");
}

bool ExportTarget::confirm(QWidget *parent, const QString &name, const QString &pickedName) const
{
    const QString why = refusal(name);
    if (!why.isEmpty()) {
        MessageBox::warning(parent, why);
        return false;
    }
    if (name.isEmpty())
        return true;
    // The save-file dialog's question names only the link, not the file
    // that would be replaced: a link is asked about here in any case. What
    // it asked about was noted when it returned (picked()).
    struct stat st;
    const bool there = ::lstat(QFile::encodeName(name).constData(), &st) == 0;
    if (there && !pickedName.isEmpty() && normalized(pickedName) == normalized(name) && !S_ISLNK(st.st_mode))
        return true;
    // What the operator agrees to here is what the write may replace: a
    // file or link that appears or is swapped in later (while this
    // question or a password prompt is up, say) is not written over
    // unasked.
    SafeFile::expect(name);
    // A link is something at the name even when it leads nowhere.
    if (!there)
        return true;
    // Keeping the file is the default: Return or Esc replaces nothing.
    const bool makesNew = leadsNowhere(LinkRule::resolve(name, LinkRule::Links::Written));
    const QStringList buttons{ MessageBox::cancelText,
                               QString::fromUtf8(makesNew ? "新建(&N)" : "替换(&R)") };
    return MessageBox::ask(parent, QMessageBox::Question, replaceQuestion(name), buttons,
                           QString(), 0) == 1;
}

QString ExportTarget::picked(const QString &name)
{
    if (name.isEmpty() || !QFileInfo::exists(name))
        return QString();
    SafeFile::expect(name);
    return name;
}

void ExportTarget::check(const QString &name) const
{
    const QString why = refusal(name);
    if (!why.isEmpty())
        throw errorEx(why);
}
