/*
 * Tells the operator about a write that counted although a step after its commit failed, using the
 * failure text the database file keeps.
 */
#include "KeptWrite.h"

#include "ShellBridge.h"
#include "db_file.h"
#include "errorEx.h"

bool KeptWrite::report(const db_file &file, const QString &what)
{
    const QString failure = file.afterCommitFailure();
    // An empty failure text means nothing failed after the commit, so nothing is shown.
    if (failure.isEmpty())
        return false;
    ShellBridge::error(errorEx(text(what, failure)));
    return true;
}

QString KeptWrite::text(const QString &what, const QString &failure)
{
    return QString::fromUtf8("'%1'已保存；旧的副本将在下次打开数据库时清除：%2").arg(what, failure);
}
