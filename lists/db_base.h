#ifndef ROZI_DB_BASE_H
#define ROZI_DB_BASE_H

#include <QAbstractItemModel>
#include <QHash>
#include <QList>
#include <QModelIndex>
#include <QPointer>
#include <QScopeGuard>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "errorEx.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QContextMenuEvent;
class QMainWindow;
class NewX509;
class RezTreeView;
class db_file;
class pki_base;
struct DbLists;

// An item list: a tree model over the items of one record type, and the
// keeper of their records in the database file. The list never interprets
// a record body; each derived list adds its own rules (duplicates, signing
// tree, key links, menus, dialogs) by overriding the virtual operations.
//
// Every operation that touches the file opens its own short-lived db_file
// on dbFile. A list made on "/dev/null" lives only in memory (the import
// collector's pending items): it never opens the file.
//
// The model follows the rules of Qt's tree models: rows hang only under
// column 0, every change is announced with the matching begin/end calls and
// an empty range is never announced. Sorting belongs to the views' proxies.
class db_base : public QAbstractItemModel
{
    Q_OBJECT

public:
    // Shows, after a write that returned, what failed after its commit
    // point, if anything (empty failure: nothing): kept says what was
    // stored, which stands.
    static void showKept(const QString &kept, const QString &failure);
    static void showKept(const QString &kept, const db_file &file);
    // The counterpart of showKept, for a write that failed before its
    // commit point and so left the file and the lists as they were: the
    // error says what was not done ("'名'未保存") and that the database
    // did not change, then gives the record file's own text, which names
    // the file. A cancel (empty) and a failure whose outcome is unknown
    // (db_file::inDoubt: the window closes the database and says why) pass
    // as they are.
    static errorEx unchanged(const QString &notDone, const errorEx &failure, const QString &fileName);
    // unchanged for what was not stored: one item's name, or several.
    static errorEx notStored(const QString &name, const errorEx &failure, const QString &fileName);
    static errorEx notStored(const QStringList &names, const errorEx &failure, const QString &fileName);
    db_base(const QString &dbFile, QMainWindow *mainwin, DbLists *lists = nullptr);
    ~db_base() override;

    // From this many items on, addPKIs resets the model instead of
    // announcing every row.
    enum { BULK_RESET_ITEMS = 10000 };
    // From this many rows on, a deletion of the selected rows resets the
    // model instead of announcing every row: a sorted view pays for each
    // removal with a walk of all the rows it shows.
    enum { BULK_DELETE_ITEMS = 100 };
    // The role the views' sort proxies sort by: the items' sortData, typed
    // values in the order of the column texts.
    enum { SortRole = Qt::UserRole + 1 };

    // A batch of imports into one or more lists. While it is open, every
    // file operation of its lists (adding, saving, erasing, renaming) goes
    // through one record-file handle per database file, in one db_file
    // batch: the records reach the disk with one sync at commit, unique
    // names come from one walk per record type, and replacing a record
    // finds the old copy in an index instead of walking the file. Changes a
    // list would store again and again (an issuer's serial counter) are
    // stored once, when the batch commits.
    //
    // Lists on "/dev/null" take no part. A list may belong to one batch at
    // a time; a list in a batch is no part of another (addPKIs inside an
    // open batch uses it).
    //
    // Only a returned commit means the batch's items are on disk; a commit
    // that returned keeps them all, and a failure after its commit point
    // (flagging replaced copies) is shown as such. When commit fails, the
    // file is as it was before the batch, every item the batch added is
    // taken back out of its list and handed to the caller (takenBack), and
    // an errorEx that names them (notStored) propagates. Destroying an uncommitted
    // batch commits it; a failure then is printed, and the items it took
    // back are deleted.
    class importBatch
    {
    public:
        explicit importBatch(const QList<db_base *> &lists);
        ~importBatch();
        importBatch(const importBatch &) = delete;
        importBatch &operator=(const importBatch &) = delete;

        void commit();
        // The items taken back by a failed commit, in the order they were
        // added; the caller owns them.
        QList<pki_base *> takenBack() const { return backItems; }

    private:
        void end();

        QList<db_base *> members;
        std::vector<std::unique_ptr<db_file>> files;
        QList<pki_base *> backItems;
        bool open = false;
    };

    // A new empty item of the list's type; the base makes a plain pki_base.
    virtual pki_base *createPKI();
    // Gives item a name no live record of its type carries, appends its
    // record (when it has a body) and hangs it into the tree with
    // attachPKI. The list owns item afterwards; when storing fails the
    // errorEx propagates (outside a batch saying that item was not stored:
    // notStored) and item stays the caller's, untouched by the tree.
    virtual void addPKI(pki_base *item);
    // Marks item as brought back from a deleted record: when a list stores
    // it, it keeps the name it carries now (its record's name) unless a
    // live record of its kind carries that name; only then does it get a
    // unique name. Renamed before it is stored, it is named as any other.
    static void keepStoredName(pki_base *item);
    // Replaces the stored record of an item that changed. Outside a batch
    // a failure says, as addPKI's does, that the item was not stored.
    virtual void savePKI(pki_base *item);
    // Loads every live record of the list's type; called once by each
    // derived constructor. A record of a newer body version is skipped with
    // a line on standard output, a body that cannot be read is reported
    // with the record's name and skipped; file errors propagate.
    virtual void readPKIs();
    // Takes item in under the list's rules and returns the item that is in
    // the list afterwards; the base just adds it.
    virtual pki_base *importPKI(pki_base *item);
    // Hangs item into the tree; the base appends it under the root item.
    virtual void attachPKI(pki_base *item);
    // Takes the item behind index out of the tree without deleting it. It
    // works from the item's own position, so an index whose row has become
    // stale still names the right item.
    virtual void detachPKI(const QModelIndex &index);
    // Whether detaching item changes nothing in this model but its own
    // row, so rows next to each other can go as one removal. The base:
    // when it has no children (they would move).
    virtual bool detachesAlone(pki_base *item) const;
    // The list's context menu for a click at index (invalid: empty space).
    virtual void popupMenu(QContextMenuEvent *event, const QModelIndex &index);

    // Model interface. The item of an index is its internal pointer; the
    // invalid index stands for the root item.
    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // Renames the item (edit role only); true only when the record got the
    // new name. The name is cut as a record header holds it, so the name
    // shown is exactly the name stored.
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    // The item behind an index of this list; the root item for an invalid
    // index.
    pki_base *itemOf(const QModelIndex &index) const;
    // Index (row, column 0) of an item of the tree; invalid for the root
    // item and for null.
    QModelIndex indexOf(pki_base *item) const;
    // Appends item below parent (null or item itself: the root item) with
    // the model's insertion notifications.
    void appendUnder(pki_base *parent, pki_base *item);
    // Takes item out of its parent with the model's removal notifications;
    // the item keeps its parent pointer and is not deleted. Nothing happens
    // when item is not in the tree.
    void takeFromTree(pki_base *item);
    // Moves items of the tree to the ends of their new parents' children
    // (null: the root item), in the order given, as one change of the
    // model: one row move when they are one run of rows under one parent
    // and go to one parent, otherwise one layout change that keeps every
    // persistent index (selections, expanded rows) on its item. A view's
    // sort proxy then sorts once, not once per row. An item that would end
    // up below itself goes to the root item instead; those are returned.
    struct Move {
        pki_base *item;
        pki_base *to;
    };
    QList<pki_base *> moveItems(const QList<Move> &moves);

    // First item in pre-order whose internal name is name; null when none.
    pki_base *findByName(const QString &name) const;
    // First item in pre-order that item->compare() finds equal; null for a
    // null item or when none is.
    pki_base *findEqual(const pki_base *item) const;
    // Internal names of all items in pre-order.
    QStringList itemNames() const;
    // All items in pre-order.
    QList<pki_base *> allItems() const;

    // Writes every item into dir/dumpDir; throws "无法新建目录'…'" when
    // that directory neither exists nor can be made.
    void dump(const QString &dir);

    // The tab buttons' operations on the rows selected in view (column 0 of
    // each selected row, in selection order). "store" is the export button:
    // it writes the items to files, never to the database.
    void storeSelected(RezTreeView *view);
    void showSelected(RezTreeView *view);
    // Asks once, then erases the records of all the items in one batch of
    // the file (one sync) and takes them out of the list, the view's
    // selection cleared first. When the file fails midway, one error is
    // shown and the list keeps exactly the items the file still holds.
    void deleteSelected(RezTreeView *view);

    // Erases item's record, then takes it out of the tree (detachPKI) and
    // deletes it with its children. When the erase fails the errorEx
    // propagates, and the item stays in the list exactly when its record
    // stays in the file. An item with a body whose record is not found by
    // its name goes from the list with an errorEx saying so.
    void deleteItem(pki_base *item);

    QString getDbFile() const { return dbFile; }
    bool inMemoryOnly() const;
    pki_base *getRootItem() const { return rootItem; }
    QModelIndex getCurrentIdx() const { return currentIdx; }
    void setCurrentIdx(const QModelIndex &idx) { currentIdx = idx; }
    RezTreeView *getView() const { return view; }
    void setView(RezTreeView *v) { view = v; }
    QMainWindow *getMainWin() const { return mainwin; }
    QString getDeleteText() const { return deleteText; }
    QString getDumpDir() const { return dumpDir; }
    const QList<QVariant> &getHeaders() const { return headers; }

signals:
    // Emitted by the lists that open the certificate and request wizard,
    // right after creating it, so that the main window can wire it.
    void connNewX509(NewX509 *dlg);

public slots:
    // The slots work on currentIdx; each shows its own errors.
    void deletePKI();
    void delete_ask();
    void edit();
    virtual void showItem();
    // Exports the current item to a file through its export dialog (the
    // database is written by addPKI and savePKI, never by store).
    virtual void store();
    virtual void showPki(pki_base *item);
    // index is an index of this list, not of a view's sort proxy.
    virtual void showItem(const QModelIndex &index);
    virtual void showItem(const QString &name);

protected:
    // Of several items found through an index, the first in the tree, as a
    // walk of the list would find it (one item needs no walk).
    template <class T>
    pki_base *firstInTree(const QList<T *> &found) const
    {
        if (found.size() <= 1)
            return found.value(0);
        for (pki_base *p : allItems())
            if (found.contains(p))
                return p;
        return nullptr;
    }
    // Takes item out of an index that files items under a key.
    template <class K, class T>
    static void dropFromIndex(QHash<K, QList<T *>> &index, const K &key, T *item)
    {
        const auto it = index.find(key);
        if (it == index.end())
            return;
        it->removeAll(item);
        if (it->isEmpty())
            index.erase(it);
    }

    // Adds many items with one open database file, in order, each as
    // addPKI does. Items are taken from the front of items as they are
    // added; when storing fails the errorEx propagates and items holds
    // exactly those not added, which stay the caller's.
    //
    // A sorted view places every new row on its own, at a cost that grows
    // with the rows it already shows. From BULK_RESET_ITEMS items on, the
    // views are told once that the whole list changed instead, and sort it
    // once; they lose their selection and expanded rows.
    void addPKIs(QList<pki_base *> &items);
    // Runs change, which moves items of the tree between places but adds
    // or removes none, as one layout change: every persistent index
    // (selections, expanded rows) follows its item.
    void relayout(const std::function<void()> &change);
    // Opens such a reset when bulk; the guard closes it.
    using ResetGuard = QScopeGuard<std::function<void()>>;
    ResetGuard bulkReset(bool bulk);
    // True while such a reset is open: tree changes are not announced.
    bool changesAreSilent() const { return silentChanges > 0; }
    // Gives item its unique name and appends its record (when it has a
    // body) through the open file. The one place where new records are
    // stored.
    void storeNew(db_file &file, pki_base *item);
    // The question of delete_ask and deleteSelected; true for "删除(&D)".
    bool askDelete(const QString &names) const;
    // The names of a question about many items, each quoted and followed
    // by a blank: as many as fill half the screen, the rest counted, so
    // that the box and its buttons stay on the screen.
    static QString quotedNames(const QStringList &names);
    // True while the list belongs to an open importBatch.
    bool inImportBatch() const { return batchFile != nullptr; }
    // Called once when the batch the list belongs to commits, before the
    // file is synced: the list stores what it held back for the batch's
    // end. What it stores belongs with what the batch added (a signer's
    // raised counter with the certificates it signed): an errorEx fails the
    // whole batch.
    virtual void importBatchEnding();
    // Called once the batch the list belongs to has ended: committed, or
    // failed after the items it added were taken back out of the list. A
    // list puts back what it set aside for the batch (a failed batch) or
    // lets it go (a committed one). Never throws.
    virtual void importBatchDone(bool committed);
    // Makes item one of the items a failed commit of the open batch takes
    // back out of the list and hands to the caller, as if the batch had
    // added it. Nothing outside a batch.
    void takeBackOnFailure(pki_base *item);
    // Puts back in memory what item held when body was its record body
    // (a save that failed leaves the record as it was). Errors of the
    // restore are shown: the caller is already reporting a failure.
    static void restoreBody(pki_base *item, const QByteArray &body);
    // The handle of the list's file operations: the batch's, or own
    // (opened on dbFile).
    db_file &fileHandle(std::optional<db_file> &own);

    QString dbFile;
    QString deleteText;
    QModelIndex currentIdx;
    QList<QVariant> headers;
    QMainWindow *mainwin;
    RezTreeView *view;
    QString dumpDir;
    pki_base *rootItem;
    // The sibling lists of the open database; null for a list that needs
    // none (tests, the import collector).
    DbLists *lists;

private:
    // Items as a message names them: quoted, as many as a box shows; "导入的
    // 项" when there are none to name.
    static QString namedItems(const QStringList &names);
    // The item after p in pre-order below root; null after the last one.
    static pki_base *nextInPreOrder(pki_base *p, const pki_base *root);
    // The error of a save or delete that finds no record by item's name.
    errorEx notInFile(const pki_base *item) const;
    // After a failed rename of item to newName: when the file holds the
    // new name (the old one could not be put back), the item takes it too,
    // and the operator is told; true then.
    bool renamedAnyway(pki_base *item, const QString &newName);
    // storeSelected and showSelected: action on each selected item.
    void forEachSelected(RezTreeView *view, void (db_base::*action)());
    // deleteSelected once asked: erases the records of items in one batch
    // of the file, then takes out of the tree and deletes the items whose
    // records are gone.
    void deleteItems(const QList<QPointer<pki_base>> &items, RezTreeView *view);
    // Erases the records of items in one batch of the file (one sync) and
    // returns the items whose records are gone from it: all of them, or
    // when the file fails (failure then holds the error), those a walk
    // finds gone. An item with a body whose record is not found by its name
    // is reported in failure, and counts as gone. When a step after the
    // commit point failed (the erasure stands), erased names what was
    // erased and later holds that failure, for showKept once the rows are
    // gone.
    QList<pki_base *> eraseRecords(const QList<pki_base *> &items, std::optional<errorEx> *failure,
                                   QString *erased, QString *later);
    // Of items, those whose records are gone from the file (or that never
    // had one), as one walk of the file finds them. None when the file
    // cannot be read: the list then keeps what it shows.
    QList<pki_base *> goneFromFile(const QList<pki_base *> &items) const;
    // How many items of doomed, from index from on, are rows next to each
    // other under one parent that detach alone (detachesAlone): they go
    // as one removal.
    qsizetype quietRun(const QList<QPointer<pki_base>> &doomed, qsizetype from) const;

    // While a model reset is open the tree changes without row
    // notifications.
    int silentChanges = 0;
    // The open importBatch's handle on dbFile, and the items that batch
    // added to this list.
    db_file *batchFile = nullptr;
    QList<QPointer<pki_base>> batchAdded;
};

#endif
