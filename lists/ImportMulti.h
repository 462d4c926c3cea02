#ifndef ROZI_IMPORTMULTI_H
#define ROZI_IMPORTMULTI_H

#include <QDialog>
#include <QElapsedTimer>
#include <QList>
#include <QModelIndex>

#include <functional>
#include <memory>
#include <optional>

#include "db_base.h"
#include "ui_ImportMulti.h"

class QMainWindow;
class QProgressDialog;
class errorEx;
class pki_base;
struct DbLists;

// The import collector: holds the items loaded from files (or rebuilt from
// deleted records) until the operator decides which go into the database.
// Containers (PKCS#7, PKCS#12, the several certificates of one file) are
// unpacked into their items on arrival; what a file held beside its items
// and was not read is told then.
//
// Pending items live in a private list that exists only in memory. An item
// leaves the collector only when a list has taken it in, or when the
// operator removes it: with no database open it stays pending, and so does
// a key whose password prompt was cancelled or an item a list failed to
// store.
//
// "Import all" and "import selected" store their items in one batch
// (db_base::importBatch): one sync when the action ends, not one per item.
// Each item still meets its list's rules and messages one by one. When the
// batch cannot be made durable, the items it had added leave their lists
// and are pending again, and the error names them.
class ImportMulti : public QDialog, public Ui::ImportMulti
{
    Q_OBJECT

public:
    // lists: the lists of the open database (all null while none is open).
    ImportMulti(QMainWindow *mainwin, DbLists *lists);
    ~ImportMulti() override;

    // Takes ownership of item (null: nothing) and files it as pending, or
    // unpacks a container and deletes it. Errors of the container getters
    // propagate; the container is then still the caller's.
    void addItem(pki_base *item);
    int entries() const;
    // No pending item: nothing. One item and not force: imported at once
    // (the dialog is shown only if it stays pending). Otherwise the dialog.
    void execute(bool force);
    // Imports the pending item behind an index of the private list.
    void importIndex(const QModelIndex &index);

    // How the collector asks the shell to open a database when none is
    // open; asked at most once per import action.
    void setDatabaseOpener(std::function<void()> opener) { openDatabase = std::move(opener); }

    db_base *pendingList() const { return itemList; }
    // After this many errors in a row an import click offers to stop.
    static constexpr int ERROR_RUN = 3;
    QList<pki_base *> pendingItems() const;

public slots:
    void on_butRemove_clicked();
    void on_butImport_clicked();
    void on_butDetails_clicked();
    void on_butOk_clicked();

private:
    // The list that takes items of class name cls in; null when the kind is
    // unknown or its list is not open.
    db_base *targetFor(const QString &cls) const;
    static bool isStoredKind(const QString &cls);
    // Whether a database is open with the list cls needs. A database whose
    // opening stopped half-way (some lists missing) counts as none.
    bool databaseReady(const QString &cls) const;
    // Imports one pending item, opening the action's batch once a database
    // is there. False when it stays pending (no database); errors propagate
    // with the item pending again.
    bool importItem(pki_base *item, bool *askedToOpen, bool detached,
                    std::optional<db_base::importBatch> *batch);
    // importItem with its error shown: empty when it failed, else what
    // importItem said.
    std::optional<bool> tryImport(pki_base *item, bool *askedToOpen, bool detached,
                                  std::optional<db_base::importBatch> *batch);
    // Commits the action's batch; on failure shows the error and returns
    // the items that are pending again (the caller puts them back).
    QList<pki_base *> commitBatch(std::optional<db_base::importBatch> *batch);
    QList<db_base *> openLists() const;
    // After an error, counted in *errorRun: once ERROR_RUN errors came in
    // a row, asks whether to stop; true when the operator chose to.
    bool offerToStop(int *errorRun);
    void unknownKind(const QString &cls);
    QList<pki_base *> selectedItems() const;
    // An import that runs longer than a second shows how far it got and
    // lets the window paint now and then; called after each item.
    void importProgress(int done, int total);
    void endProgress();
    QElapsedTimer importClock;
    qint64 lastPaint = 0;
    std::unique_ptr<QProgressDialog> progress;

    db_base *itemList;
    QMainWindow *mainwin;
    DbLists *lists;
    std::function<void()> openDatabase;
};

#endif
