/*
 * Holds one session's shell, window, password and database name. Databases are counted per
 * fixture, so each session opens a file of its own.
 */
#include "ListSession.h"

#include <QDir>
#include <QMainWindow>

#include <openssl/err.h>

#include "DbListsFactory.h"
#include "ScriptedShell.h"

ListSession::~ListSession()
{
    // begun makes this a no-op after endSession, so a session is never ended twice.
    if (begun)
        endSession();
}

void ListSession::beginSession(const QString &dir, const QString &password, const QList<int> &kinds)
{
    ERR_clear_error();
    this->dir = dir;
    this->kinds = kinds;
    predefDir.clear();
    shell = new ScriptedShell;
    shell->workDir = dir;
    // A null password sets none; an empty one is held as the empty password.
    if (!password.isNull()) {
        databasePassword.emplace();
        databasePassword->hold(password.toLatin1().constData());
    }
    mainwin = new QMainWindow;
    nextDatabase();
    begun = true;
}

void ListSession::endSession()
{
    closeLists();
    delete mainwin;
    mainwin = nullptr;
    delete shell;
    shell = nullptr;
    databasePassword.reset();
    begun = false;
}

void ListSession::openLists()
{
    DbListsFactory factory(dbName, mainwin, &lists);
    factory.predefDir = predefDir;
    factory.create(kinds);
    listsOpened();
}

void ListSession::closeLists()
{
    listsClosing();
    DbListsFactory::destroy(&lists);
}

void ListSession::nextDatabase()
{
    // The first database is db1.vdb, the next db2.vdb.
    dbName = QDir(dir).filePath(QString("db%1.vdb").arg(++dbCount));
}
