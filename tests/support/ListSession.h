#ifndef ROZI_LISTSESSION_H
#define ROZI_LISTSESSION_H

#include <QList>
#include <QString>

#include <optional>

#include "DbPasswordOwner.h"
#include "dbLists.h"
// The record kinds (KEY_RECORD ...) name the lists a session opens.
#include "db_file.h"

class QMainWindow;
class ScriptedShell;

// What a list test sets up around each test function: a scripted shell
// working in the test's directory, the database password, a main window
// and a database file of the test's own, with the lists of the kinds asked
// for opened on it as the shell opens them. A test class derives from it,
// begins a session in init() and ends it in cleanup(); watchers of its own
// on the lists (model testers) come and go through the two hooks, so that
// every reopening brings them back.
class ListSession
{
public:
    ListSession() = default;
    ListSession(const ListSession &) = delete;
    ListSession &operator=(const ListSession &) = delete;
    // Ends a session a test left open.
    virtual ~ListSession();

protected:
    // Clears the error queue, installs a shell working in dir, makes
    // password the database password (a null one leaves none set), makes
    // the main window and names a new database in dir. The lists of kinds
    // (record types) are opened by openLists(), not here: a test may want
    // the window prepared first.
    void beginSession(const QString &dir, const QString &password, const QList<int> &kinds);
    // Closes the lists, then deletes the window and the shell (the lists
    // hold the window, so they go first) and forgets the password.
    void endSession();

    // Makes the lists of the session's kinds on dbName; opened again after
    // closeLists(), they read back what was stored.
    void openLists();
    // Deletes the lists there are; lists is clear afterwards.
    void closeLists();
    // Names a database not used before in this test class.
    void nextDatabase();

    // Called once the lists are made, and before they are deleted.
    virtual void listsOpened() {}
    virtual void listsClosing() {}

    DbLists lists;
    QMainWindow *mainwin = nullptr;
    ScriptedShell *shell = nullptr;
    QString dbName;
    // Where the template list finds its predefined templates; empty (as
    // each session begins): the installation directory.
    QString predefDir;

private:
    QString dir;
    QList<int> kinds;
    int dbCount = 0;
    bool begun = false;
    // The database password, held for the session as an open database
    // holds it.
    std::optional<DbPasswordOwner> databasePassword;
};

#endif
