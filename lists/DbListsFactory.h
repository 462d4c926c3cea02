#ifndef ROZI_DBLISTSFACTORY_H
#define ROZI_DBLISTSFACTORY_H

#include <QList>
#include <QString>

#include <functional>

// The record kinds (KEY_RECORD ...) name the lists.
#include "db_file.h"

class QMainWindow;
class db_base;
struct DbLists;

// Makes the lists of an open database and wires them to one another: the
// one place that knows their order and which list hears which. Each list
// reads its records while it is built and is published in the DbLists at
// once, so the lists made after it find it (certificates their keys,
// revocation lists their issuers). Signals emitted while the lists read
// their records reach no one: the lists are wired only once all of them
// exist. What concerns the window (views, the wizard's settings) is the
// shell's to wire.
class DbListsFactory
{
public:
    // Makes the list of one kind (a record type); may throw errorEx.
    using Maker = std::function<db_base *(int kind, const QString &dbFile, QMainWindow *mainwin,
                                          DbLists *lists)>;

    // The record kinds of the five lists in the order they are made: keys,
    // requests, certificates, templates, revocation lists.
    static const QList<int> &order();

    DbListsFactory(const QString &dbFile, QMainWindow *mainwin, DbLists *lists);

    // Makes the lists of the kinds given, always in creation order, then
    // connects them. A list that throws leaves the ones made before it
    // published (and told to made), for the caller to delete.
    void create(const QList<int> &kinds = order());

    // The built-in list of one kind; null for a kind that has no list.
    db_base *makeList(int kind) const;
    // Wires the lists that are there to one another; a missing one is
    // passed over.
    static void connect(DbLists *lists);
    // Deletes the lists there are, those that hold links into others
    // (revocation lists, requests, certificates, templates) before the keys,
    // clearing each pointer before its list goes so that none reaches a
    // list already deleted. Leaves lists clear.
    static void destroy(DbLists *lists);
    // The lists there are, in creation order.
    static QList<db_base *> listsOf(const DbLists &lists);

    // Makes the lists instead of makeList (tests).
    Maker maker;
    // Told of each list as soon as it exists, before the next one is made.
    std::function<void(int kind, db_base *list)> made;
    // Where the template list finds its predefined templates; empty: the
    // installation directory.
    QString predefDir;

private:
    static void publish(DbLists *lists, int kind, db_base *list);

    QString dbFile;
    QMainWindow *mainwin;
    DbLists *lists;
};

#endif
