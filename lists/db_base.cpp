#include "db_base.h"

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHash>
#include <QItemSelectionModel>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QRect>
#include <QScopeGuard>
#include <QScreen>
#include <QSet>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "MessageBox.h"
#include "RezTreeView.h"
#include "SafeFile.h"
#include "ShellBridge.h"
#include "db_file.h"
#include "errorEx.h"
#include "pki_base.h"

namespace {

const char *const MEMORY_ONLY_FILE = "/dev/null";

// The dynamic property of an item brought back from its deleted record:
// the name that record carried.
const char *const STORED_NAME_PROPERTY = "rozi_storedName";

// The item after p in pre-order below root; null after the last one.
pki_base *nextInPreOrder(pki_base *p, const pki_base *root)
{
    if (p->childCount() > 0)
        return p->child(0);
    while (p && p != root) {
        pki_base *parent = p->getParent();
        if (!parent)
            return nullptr;
        const int r = p->row();
        if (r >= 0 && r + 1 < parent->childCount())
            return parent->child(r + 1);
        p = parent;
    }
    return nullptr;
}

} // namespace

db_base::db_base(const QString &dbFile_, QMainWindow *mainwin_, DbLists *lists_)
    : QAbstractItemModel(nullptr),
      dbFile(dbFile_),
      mainwin(mainwin_),
      view(nullptr),
      dumpDir("base"),
      rootItem(nullptr),
      lists(lists_)
{
    // The base createPKI, not an override: the derived part does not exist
    // yet.
    rootItem = db_base::createPKI();
}

db_base::~db_base()
{
    delete rootItem;
}

bool db_base::inMemoryOnly() const
{
    return dbFile == QLatin1String(MEMORY_ONLY_FILE);
}

// ---- virtual operations ----------------------------------------------------

pki_base *db_base::createPKI()
{
    return new pki_base("rootItem");
}

void db_base::keepStoredName(pki_base *item)
{
    if (item)
        item->setProperty(STORED_NAME_PROPERTY, item->getIntName());
}

void db_base::storeNew(db_file &file, pki_base *item)
{
    const QByteArray body = item->toData();
    if (body.isEmpty())
        return;
    // The unique-name rule would take "Inter CA_1" back to "Inter CA" when
    // that is free, and so swap the names of two items restored in that
    // order: a restored item keeps its own name while it is free.
    const QString own = item->getIntName();
    const QVariant stored = item->property(STORED_NAME_PROPERTY);
    const bool restored = stored.isValid() && stored.toString() == own;
    QString name;
    try {
        name = restored && !own.isEmpty() && !file.nameInUse(own, item->getType())
                   ? own
                   : file.uniqueName(own, item->getType());
        file.addRecord(body, item->getVersion(), item->getType(), name);
    } catch (const errorEx &e) {
        // Inside a batch the batch's commit says what it did not store.
        if (file.inBatch())
            throw;
        throw notStored(own, e, dbFile);
    }
    // Renamed only once stored: a failed append leaves the item as it came.
    item->setIntName(name);
    item->setProperty(STORED_NAME_PROPERTY, QVariant());
    if (!file.inBatch())
        showKept(QString::fromUtf8("'%1'已保存；文件的整理将在下次打开数据库时完成").arg(name), file);
}

// The failure's own text names the file already.
void db_base::showKept(const QString &kept, const QString &failure)
{
    if (!failure.isEmpty())
        ShellBridge::error(errorEx(kept + QString::fromUtf8("：") + failure));
}

void db_base::showKept(const QString &kept, const db_file &file)
{
    showKept(kept, file.afterCommitFailure());
}

errorEx db_base::unchanged(const QString &notDone, const errorEx &failure, const QString &fileName)
{
    if (failure.isEmpty() || db_file::inDoubt(fileName))
        return failure;
    return errorEx(notDone + QString::fromUtf8("，数据库没有改动：") + failure.getString());
}

errorEx db_base::notStored(const QString &name, const errorEx &failure, const QString &fileName)
{
    return unchanged("'" + name + QString::fromUtf8("'未保存"), failure, fileName);
}

errorEx db_base::notStored(const QStringList &names, const errorEx &failure, const QString &fileName)
{
    if (names.size() == 1)
        return notStored(names.first(), failure, fileName);
    const QString what = names.isEmpty() ? QString::fromUtf8("导入的项") : quotedNames(names).trimmed();
    return unchanged(what + QString::fromUtf8("未保存"), failure, fileName);
}

db_file &db_base::fileHandle(std::optional<db_file> &own)
{
    if (batchFile)
        return *batchFile;
    own.emplace(dbFile);
    return *own;
}

void db_base::importBatchEnding() {}

void db_base::importBatchDone(bool) {}

void db_base::takeBackOnFailure(pki_base *item)
{
    if (batchFile && item)
        batchAdded << item;
}

void db_base::restoreBody(pki_base *item, const QByteArray &body)
{
    if (!item || body.isEmpty())
        return;
    db_header head{};
    head.len = uint32_t(DB_HEADER_SIZE + body.size());
    head.version = uint16_t(item->getVersion());
    head.type = uint16_t(item->getType());
    try {
        item->fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_base::addPKI(pki_base *item)
{
    if (!item)
        return;
    if (!inMemoryOnly()) {
        std::optional<db_file> own;
        db_file *file = nullptr;
        try {
            file = &fileHandle(own);
        } catch (const errorEx &e) {
            throw notStored(item->getIntName(), e, dbFile);
        }
        storeNew(*file, item);
    }
    if (batchFile)
        batchAdded << item;
    attachPKI(item);
}

db_base::ResetGuard db_base::bulkReset(bool bulk)
{
    if (bulk) {
        beginResetModel();
        silentChanges++;
    }
    return qScopeGuard(std::function<void()>([this, bulk] {
        if (bulk) {
            silentChanges--;
            endResetModel();
        }
    }));
}

void db_base::addPKIs(QList<pki_base *> &items)
{
    // One batch: the appends reach the disk with one sync at the end instead
    // of one per item, and unique names come from one walk of the file.
    // Inside an open importBatch its handle serves, and its commit syncs.
    std::optional<db_file> own;
    db_file *file = nullptr;
    if (!inMemoryOnly() && !items.isEmpty()) {
        file = &fileHandle(own);
        if (own)
            own->beginBatch();
    }
    const auto endBulk = bulkReset(items.size() >= BULK_RESET_ITEMS);
    QList<pki_base *> added;
    // A commit that fails stored none of them: they leave the list again
    // and are the caller's once more.
    const auto commitOwn = [&] {
        if (!own)
            return;
        try {
            own->commit();
        } catch (...) {
            for (pki_base *item : std::as_const(added)) {
                const QModelIndex idx = indexOf(item);
                if (idx.isValid())
                    detachPKI(idx);
            }
            items = added + items;
            try {
                throw;
            } catch (const errorEx &e) {
                QStringList names;
                for (const pki_base *item : std::as_const(items))
                    if (item)
                        names << item->getIntName();
                throw notStored(names, e, dbFile);
            }
        }
        showKept(QString::fromUtf8("%1项已保存；旧的副本将在下次打开数据库时清除").arg(added.size()), *own);
    };
    try {
        while (!items.isEmpty()) {
            pki_base *item = items.first();
            if (item && file)
                storeNew(*file, item);
            items.removeFirst();
            if (item && batchFile)
                batchAdded << item;
            if (item) {
                attachPKI(item);
                added << item;
            }
        }
    } catch (...) {
        // What was stored before the failure is kept: write it out.
        commitOwn();
        throw;
    }
    commitOwn();
}

void db_base::savePKI(pki_base *item)
{
    if (!item || inMemoryOnly())
        return;
    const QByteArray body = item->toData();
    if (body.isEmpty())
        return;
    std::optional<db_file> own;
    // Stored under another name than the item shows, the record would get
    // a second copy under this one, and the list and the file part ways.
    bool inFile = false;
    try {
        db_file &file = fileHandle(own);
        inFile = file.nameInUse(item->getIntName(), item->getType());
        if (inFile)
            file.setRecord(body, item->getVersion(), item->getType(), item->getIntName());
    } catch (const errorEx &e) {
        // Inside a batch the batch's commit says what it did not store.
        if (batchFile)
            throw;
        throw notStored(item->getIntName(), e, dbFile);
    }
    if (!inFile)
        throw notInFile(item);
    // Returned: the new copy counts, whatever failed after its commit.
    if (own)
        showKept(QString::fromUtf8("'%1'已保存；旧的副本将在下次打开数据库时清除").arg(item->getIntName()), *own);
}

errorEx db_base::notInFile(const pki_base *item) const
{
    return errorEx(QString::fromUtf8("数据库中没有'%1'的记录，什么也没有写入").arg(item->getIntName()),
                   dbFile);
}

// ---- import batches ----------------------------------------------------------

db_base::importBatch::importBatch(const QList<db_base *> &lists)
{
    QHash<QString, db_file *> byName;
    for (db_base *list : lists) {
        if (!list || list->inMemoryOnly() || list->batchFile || members.contains(list))
            continue;
        db_file *&file = byName[list->dbFile];
        if (!file) {
            try {
                files.push_back(std::make_unique<db_file>(list->dbFile));
            } catch (...) {
                // The lists taken so far are let go before the error passes.
                end();
                throw;
            }
            file = files.back().get();
            file->beginBatch();
        }
        list->batchFile = file;
        list->batchAdded.clear();
        members << list;
    }
    open = true;
}

db_base::importBatch::~importBatch()
{
    if (!open)
        return;
    try {
        commit();
    } catch (const errorEx &e) {
        fprintf(stderr, "%s\n", e.getString().toLocal8Bit().constData());
        // Nobody asked for them back: they are not stored, so they go.
        qDeleteAll(std::exchange(backItems, {}));
    }
}

void db_base::importBatch::end()
{
    open = false;
    for (db_base *list : std::as_const(members)) {
        list->batchFile = nullptr;
        list->batchAdded.clear();
    }
}

void db_base::importBatch::commit()
{
    if (!open)
        return;
    std::optional<errorEx> failure;
    QSet<const db_file *> failed;
    // What the lists held back goes in first, through the batch; it belongs
    // with what the batch added, so a failure gives the whole batch up.
    try {
        for (db_base *list : std::as_const(members))
            list->importBatchEnding();
    } catch (const errorEx &e) {
        failure.emplace(e);
        for (const std::unique_ptr<db_file> &file : files) {
            file->rollback();
            failed.insert(file.get());
        }
    }
    // Each file commits on its own: a commit that returned stored its
    // records, whatever failed after its commit point.
    QString later;
    for (const std::unique_ptr<db_file> &file : files) {
        if (failed.contains(file.get()))
            continue;
        try {
            file->commit();
            if (!file->afterCommitFailure().isEmpty())
                later = file->afterCommitFailure();
        } catch (const errorEx &e) {
            if (!failure)
                failure.emplace(e);
            failed.insert(file.get());
        }
    }
    showKept(QString::fromUtf8("导入的项已保存；旧的副本将在下次打开数据库时清除"), later);
    if (failure) {
        // Not one record of a failed commit is confirmed: the items it
        // added leave their lists again, as the file has them not.
        QString fileName;
        for (db_base *list : std::as_const(members)) {
            if (!failed.contains(list->batchFile)) {
                list->importBatchDone(true);
                continue;
            }
            for (const QPointer<pki_base> &item : std::as_const(list->batchAdded)) {
                if (!item)
                    continue;
                const QModelIndex idx = list->indexOf(item);
                if (idx.isValid())
                    list->detachPKI(idx);
                backItems << item.data();
            }
            fileName = list->dbFile;
            list->importBatchDone(false);
        }
        end();
        // Named as they are handed back (a merged key takes its own name
        // back).
        QStringList names;
        for (const pki_base *item : std::as_const(backItems))
            names << item->getIntName();
        throw notStored(names, *failure, fileName);
    }
    for (db_base *list : std::as_const(members))
        list->importBatchDone(true);
    end();
}

void db_base::readPKIs()
{
    if (inMemoryOnly())
        return;
    db_file file(dbFile);
    const std::unique_ptr<pki_base> templ(createPKI());
    const int type = templ->getType();
    const int known = templ->getVersion();

    while (file.find(type, QString()) == 0) {
        db_header head;
        const QByteArray body = file.loadRecord(&head);
        if (head.version > known) {
            printf("Item[%s]: Version %d > known version: %d -> ignored\n",
                   db_file::headerName(head).toUtf8().constData(), int(head.version), known);
            fflush(stdout);
        } else {
            // Everything that concerns one record, making the item included,
            // stays with that record: whatever it throws is shown with the
            // record's name and the walk goes on with the next one.
            const QString name = pki_base::storableName(db_file::headerName(head));
            std::unique_ptr<pki_base> item;
            try {
                item.reset(createPKI());
                item->setIntName(name);
                item->fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
                attachPKI(item.get());
                item.release();
            } catch (const errorEx &e) {
                ShellBridge::error(errorEx(e.getString() + " " + name));
            } catch (const std::exception &e) {
                ShellBridge::error(errorEx(QString::fromLocal8Bit(e.what()) + " " + name));
            }
            // An item that attachPKI hung into the tree before it threw
            // belongs to the list now.
            if (item && indexOf(item.get()).isValid())
                item.release();
        }
        if (file.next(RECORD_DELETED) != 0)
            break;
    }
}

pki_base *db_base::importPKI(pki_base *item)
{
    addPKI(item);
    return item;
}

void db_base::attachPKI(pki_base *item)
{
    appendUnder(rootItem, item);
}

void db_base::detachPKI(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    takeFromTree(itemOf(index));
}

bool db_base::detachesAlone(pki_base *item) const
{
    return item && item->childCount() == 0;
}

void db_base::popupMenu(QContextMenuEvent *, const QModelIndex &) {}

// ---- model interface -------------------------------------------------------

pki_base *db_base::itemOf(const QModelIndex &index) const
{
    if (!index.isValid())
        return rootItem;
    return static_cast<pki_base *>(index.internalPointer());
}

QModelIndex db_base::index(int row, int column, const QModelIndex &parent) const
{
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    pki_base *child = itemOf(parent)->child(row);
    return child ? createIndex(row, column, child) : QModelIndex();
}

QModelIndex db_base::parent(const QModelIndex &index) const
{
    if (!index.isValid())
        return QModelIndex();
    const pki_base *item = itemOf(index);
    pki_base *parentItem = item->getParent();
    if (!parentItem) {
        printf("Item: (%s) %s: parent == NULL\n", qPrintable(item->getClassName()),
               qPrintable(item->getIntName()));
        return QModelIndex();
    }
    if (parentItem == rootItem)
        return QModelIndex();
    return indexOf(parentItem);
}

int db_base::rowCount(const QModelIndex &parent) const
{
    // Rows hang under column 0 only.
    if (parent.column() > 0)
        return 0;
    return itemOf(parent)->childCount();
}

int db_base::columnCount(const QModelIndex &parent) const
{
    if (parent.isValid())
        return itemOf(parent)->getColumnCount();
    return headers.isEmpty() ? rootItem->getColumnCount() : int(headers.size());
}

QVariant db_base::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return QVariant();
    const pki_base *item = itemOf(index);
    switch (role) {
    case Qt::DecorationRole:
        return index.column() == 0 ? item->getIcon() : QVariant();
    case Qt::DisplayRole:
    case Qt::EditRole:
        return item->columnData(index.column());
    case SortRole:
        return item->sortData(index.column());
    default:
        return QVariant();
    }
}

bool db_base::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || role != Qt::EditRole)
        return false;
    pki_base *item = itemOf(index);
    // Mapped once, as the item maps every name (control characters made
    // "_", cut to what a record header holds): the record gets exactly the
    // name the item shows, so later finds by that name meet the record.
    const QString newName = pki_base::storableName(value.toString());
    if (newName.isEmpty() || newName == item->getIntName())
        return false;
    try {
        if (!inMemoryOnly()) {
            std::optional<db_file> own;
            if (fileHandle(own).renameRecord(item->getType(), item->getIntName(), newName) != 0)
                return false;
        }
    } catch (const errorEx &e) {
        ShellBridge::error(unchanged(QString::fromUtf8("'%1'未改名为'%2'").arg(item->getIntName(), newName), e,
                                     dbFile));
        return renamedAnyway(item, newName);
    } catch (const std::exception &e) {
        // Called by the view's editor from the event loop.
        ShellBridge::error(errorEx::unexpected(e, item->getIntName()));
        return false;
    }
    item->setIntName(newName);
    emit dataChanged(index, index);
    return true;
}

// A rename that failed puts the record's old name back; when even that
// could not be written, the file holds the new name, and so does the list.
bool db_base::renamedAnyway(pki_base *item, const QString &newName)
{
    if (inMemoryOnly())
        return false;
    try {
        db_file file(dbFile);
        if (!file.nameInUse(newName, item->getType()) || file.nameInUse(item->getIntName(), item->getType()))
            return false;
    } catch (const errorEx &) {
        // What the file holds cannot be known: the list stays as it was.
        return false;
    }
    const QString oldName = item->getIntName();
    item->setIntName(newName);
    const QModelIndex idx = indexOf(item);
    if (idx.isValid())
        emit dataChanged(idx, idx);
    ShellBridge::error(errorEx(QString::fromUtf8("数据库中'%1'的记录已改名为'%2'，列表也显示新名称")
                                   .arg(oldName, newName)));
    return true;
}

QVariant db_base::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    if (section < 0 || section >= headers.size())
        return QVariant();
    return headers.at(section);
}

Qt::ItemFlags db_base::flags(const QModelIndex &index) const
{
    // Nothing may be done to the invisible root (item model rule).
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = QAbstractItemModel::flags(index);
    if (index.column() == 0)
        f |= Qt::ItemIsEditable;
    return f;
}

// ---- tree ------------------------------------------------------------------

QModelIndex db_base::indexOf(pki_base *item) const
{
    if (!item || item == rootItem || !item->getParent())
        return QModelIndex();
    const int r = item->row();
    if (r < 0)
        return QModelIndex();
    return createIndex(r, 0, item);
}

void db_base::appendUnder(pki_base *parent, pki_base *item)
{
    if (!item)
        return;
    if (!parent || parent == item)
        parent = rootItem;
    const QModelIndex parentIndex = indexOf(parent);
    if (silentChanges > 0 || (parent != rootItem && !parentIndex.isValid())) {
        // Inside a reset, or below a parent outside the tree (shown
        // nowhere): nothing to announce.
        parent->appendChild(item);
        return;
    }
    const int n = parent->childCount();
    beginInsertRows(parentIndex, n, n);
    parent->appendChild(item);
    endInsertRows();
}

void db_base::takeFromTree(pki_base *item)
{
    const QModelIndex idx = indexOf(item);
    if (!idx.isValid())
        return;
    pki_base *parentItem = item->getParent();
    if (silentChanges > 0) {
        parentItem->takeChild(item);
        return;
    }
    beginRemoveRows(parent(idx), idx.row(), idx.row());
    parentItem->takeChild(item);
    endRemoveRows();
}

QList<pki_base *> db_base::moveItems(const QList<Move> &moves)
{
    QList<Move> todo;
    todo.reserve(moves.size());
    for (Move m : moves) {
        if (!m.to)
            m.to = rootItem;
        if (m.item && m.item != rootItem && m.item->getParent() && m.item->getParent() != m.to &&
            indexOf(m.item).isValid())
            todo << m;
    }
    QList<pki_base *> refused;
    if (todo.isEmpty())
        return refused;

    // The tree itself: every old parent loses its movers in one pass, then
    // each is appended where it goes. A mover whose new parent lies below
    // it (through the other moves too) would leave the tree in a loop: it
    // goes to the root item.
    auto apply = [&] {
        QHash<pki_base *, QSet<const pki_base *>> leaving;
        for (const Move &m : std::as_const(todo))
            leaving[m.item->getParent()].insert(m.item);
        for (auto it = leaving.cbegin(); it != leaving.cend(); ++it)
            it.key()->takeChildren(it.value());
        for (const Move &m : std::as_const(todo))
            m.to->appendChild(m.item);
        for (const Move &m : std::as_const(todo)) {
            // Only a mover can close a loop; one that merely hangs below a
            // loop comes back with the mover that closed it.
            QSet<const pki_base *> seen;
            const pki_base *p = m.item->getParent();
            while (p && p != rootItem && p != m.item && !seen.contains(p)) {
                seen.insert(p);
                p = p->getParent();
            }
            if (p == m.item) {
                m.item->getParent()->takeChild(m.item);
                rootItem->appendChild(m.item);
                refused << m.item;
            }
        }
    };
    if (silentChanges > 0) {
        apply();
        return refused;
    }

    // One run of rows from one parent to one other: a plain move.
    pki_base *from = todo.first().item->getParent();
    pki_base *to = todo.first().to;
    const int first = todo.first().item->row();
    bool oneRun = true;
    for (int i = 0; i < todo.size() && oneRun; i++) {
        const Move &m = todo.at(i);
        oneRun = m.item->getParent() == from && m.to == to && m.item->row() == first + i;
    }
    if (oneRun) {
        const int last = first + int(todo.size()) - 1;
        bool below = false;
        for (const pki_base *p = to; p && p != rootItem && !below; p = p->getParent())
            below = p->getParent() == from && p->row() >= first && p->row() <= last;
        if (!below && beginMoveRows(indexOf(from), first, last, indexOf(to), to->childCount())) {
            apply();
            endMoveRows();
            return refused;
        }
    }

    // Anything else: one layout change.
    relayout(apply);
    return refused;
}

void db_base::relayout(const std::function<void()> &change)
{
    if (silentChanges > 0) {
        change();
        return;
    }
    emit layoutAboutToBeChanged();
    const QModelIndexList before = persistentIndexList();
    change();
    // The items stay the same: each persistent index follows its item to
    // its new row.
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex &idx : before) {
        pki_base *item = itemOf(idx);
        const QModelIndex now = indexOf(item);
        after << (now.isValid() ? createIndex(now.row(), idx.column(), item) : QModelIndex());
    }
    changePersistentIndexList(before, after);
    emit layoutChanged();
}

pki_base *db_base::findByName(const QString &name) const
{
    for (pki_base *p = nextInPreOrder(rootItem, rootItem); p; p = nextInPreOrder(p, rootItem)) {
        if (p->getIntName() == name)
            return p;
    }
    return nullptr;
}

pki_base *db_base::findEqual(const pki_base *item) const
{
    if (!item)
        return nullptr;
    for (pki_base *p = nextInPreOrder(rootItem, rootItem); p; p = nextInPreOrder(p, rootItem)) {
        if (item->compare(p))
            return p;
    }
    return nullptr;
}

QList<pki_base *> db_base::allItems() const
{
    QList<pki_base *> items;
    for (pki_base *p = nextInPreOrder(rootItem, rootItem); p; p = nextInPreOrder(p, rootItem))
        items << p;
    return items;
}

QStringList db_base::itemNames() const
{
    QStringList names;
    for (pki_base *p = nextInPreOrder(rootItem, rootItem); p; p = nextInPreOrder(p, rootItem))
        names << p->getIntName();
    return names;
}

// ---- dump ------------------------------------------------------------------

void db_base::dump(const QString &dir)
{
    const QString target = dir + QDir::separator() + dumpDir;
    // The dump holds private keys: a folder it makes is the owner's alone,
    // and another user's folder takes none of them.
    const SafeFile::Result folder = SafeFile::ownFolder(dir, dumpDir);
    if (!folder.ok)
        throw errorEx(folder.opened ? folder.error : "无法新建目录'" + target + "'\n" + folder.error);
    for (pki_base *item : allItems())
        item->writeToDir(target);
}

// ---- deleting --------------------------------------------------------------

void db_base::deleteItem(pki_base *item)
{
    if (!item || item == rootItem)
        return;
    // The record goes first, as the batch delete erases: when the file
    // fails, the item stays in the list exactly when its record stays in
    // the file.
    std::optional<errorEx> failure;
    if (!eraseRecords({ item }, &failure).isEmpty()) {
        const QModelIndex idx = indexOf(item);
        if (idx.isValid())
            detachPKI(idx);
        delete item;
    }
    if (failure)
        throw *failure;
}

void db_base::deletePKI()
{
    if (!currentIdx.isValid())
        return;
    pki_base *item = itemOf(currentIdx);
    try {
        deleteItem(item);
        currentIdx = QModelIndex();
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

bool db_base::askDelete(const QString &names) const
{
    const QString text = deleteText + ": " + names + " ?\n";
    const QStringList buttons{ QString::fromUtf8("删除(&D)"), MessageBox::cancelText };
    return MessageBox::ask(mainwin, QMessageBox::Information, text,
                           buttons) == 0;
}

QString db_base::quotedNames(const QStringList &names)
{
    // Measured as the box wraps its text, narrower than it is: the count
    // errs on the safe side.
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    const int width = qMax(200, qMin(area.width() / 2, 500) - 100);
    const int height = area.height() / 2;
    const QFontMetrics metrics(QApplication::font("QMessageBox"));
    QString text;
    int shown = 0;
    for (const QString &name : names) {
        const QString next = text + "'" + name + "' ";
        if (shown > 0 &&
            metrics.boundingRect(QRect(0, 0, width, INT_MAX), Qt::TextWordWrap, next).height() > height)
            break;
        text = next;
        shown++;
    }
    if (shown < names.size())
        text += QString::fromUtf8("……以及另外%1项").arg(names.size() - shown);
    return text;
}

void db_base::delete_ask()
{
    if (!currentIdx.isValid())
        return;
    if (askDelete(itemOf(currentIdx)->getIntName()))
        deletePKI();
}

namespace {

// The items of the column-0 cells among indexes, in their order, each
// once. Held weakly: deleting one item may delete others with it.
QList<QPointer<pki_base>> rowItems(const QModelIndexList &indexes, const db_base *model)
{
    QList<QPointer<pki_base>> items;
    QSet<const pki_base *> seen;
    for (const QModelIndex &idx : indexes) {
        if (!idx.isValid() || idx.column() != 0 || idx.model() != model)
            continue;
        pki_base *item = static_cast<pki_base *>(idx.internalPointer());
        if (!seen.contains(item)) {
            seen.insert(item);
            items << item;
        }
    }
    return items;
}

} // namespace

void db_base::deleteSelected(RezTreeView *v)
{
    if (!v)
        return;
    const QList<QPointer<pki_base>> items = rowItems(v->selectedSourceIndexes(), this);
    if (items.isEmpty())
        return;
    QStringList names;
    names.reserve(items.size());
    for (const QPointer<pki_base> &item : items)
        names << item->getIntName();
    if (!askDelete(quotedNames(names)))
        return;
    deleteItems(items, v);
    currentIdx = QModelIndex();
}

void db_base::deleteItems(const QList<QPointer<pki_base>> &items, RezTreeView *v)
{
    QList<pki_base *> todo;
    todo.reserve(items.size());
    for (const QPointer<pki_base> &item : items)
        if (item && indexOf(item).isValid())
            todo << item.data();
    if (todo.isEmpty())
        return;

    std::optional<errorEx> failure;
    const QList<pki_base *> gone = eraseRecords(todo, &failure);
    if (failure)
        ShellBridge::error(*failure);
    if (gone.isEmpty())
        return;

    // Every removal would move the view's selection row by row; the rows
    // selected are going anyway.
    if (v && v->selectionModel() && v->getBaseModel() == this)
        v->selectionModel()->clear();
    // Deeper items first, each parent's together, from its last row up:
    // taking a row renumbers only the rows behind it, which are gone
    // already, so every row still to go is found where it was instead of
    // by a walk of all its siblings, and rows next to each other meet as a
    // run. A parent goes after its children, whose rows stay put.
    struct Place {
        int depth;
        int parent; // in the order the parents first come
        int row;
        pki_base *item;
    };
    QHash<const pki_base *, int> parentOrder;
    QList<Place> places;
    places.reserve(gone.size());
    for (pki_base *item : std::as_const(gone)) {
        int depth = 0;
        for (const pki_base *p = item->getParent(); p && p != rootItem; p = p->getParent())
            depth++;
        auto parent = parentOrder.constFind(item->getParent());
        if (parent == parentOrder.cend())
            parent = parentOrder.insert(item->getParent(), int(parentOrder.size()));
        places << Place{ depth, parent.value(), item->row(), item };
    }
    std::sort(places.begin(), places.end(), [](const Place &a, const Place &b) {
        if (a.depth != b.depth)
            return a.depth > b.depth;
        if (a.parent != b.parent)
            return a.parent < b.parent;
        return a.row > b.row;
    });
    QList<QPointer<pki_base>> doomed;
    doomed.reserve(places.size());
    for (const Place &p : std::as_const(places))
        doomed << p.item;
    const bool bulk = doomed.size() >= BULK_DELETE_ITEMS && silentChanges == 0;
    // A reset folds every branch: those open stay open.
    QList<QPointer<pki_base>> expanded;
    if (bulk && v && v->getBaseModel() == this) {
        for (pki_base *p = nextInPreOrder(rootItem, rootItem); p; p = nextInPreOrder(p, rootItem))
            if (p->childCount() > 0 && v->isExpanded(v->proxyIndex(indexOf(p))))
                expanded << p;
    }
    {
        const auto endBulk = bulkReset(bulk);
        for (qsizetype i = 0; i < doomed.size();) {
            const qsizetype run = bulk ? 1 : quietRun(doomed, i);
            if (run > 1) {
                // Rows next to each other under one parent: the views are
                // told of them as one removal.
                pki_base *parentItem = doomed.at(i)->getParent();
                const int last = doomed.at(i)->row();
                beginRemoveRows(indexOf(parentItem), last - int(run) + 1, last);
                silentChanges++;
                for (qsizetype k = i; k < i + run; k++) {
                    detachPKI(indexOf(doomed.at(k)));
                    delete doomed.at(k).data();
                }
                silentChanges--;
                endRemoveRows();
                i += run;
                continue;
            }
            // Gone with an item deleted before it (its parent).
            const QPointer<pki_base> &item = doomed.at(i++);
            const QModelIndex idx = item ? indexOf(item) : QModelIndex();
            if (!idx.isValid())
                continue;
            detachPKI(idx);
            delete item.data();
        }
    }
    for (const QPointer<pki_base> &p : std::as_const(expanded))
        if (p && indexOf(p).isValid())
            v->expand(v->proxyIndex(indexOf(p)));
}

qsizetype db_base::quietRun(const QList<QPointer<pki_base>> &doomed, qsizetype from) const
{
    // doomed goes from the last row up: a run is each next item one row
    // above the one before, under the same parent.
    qsizetype n = 0;
    const pki_base *parentItem = nullptr;
    int row = -1;
    for (qsizetype k = from; k < doomed.size(); k++, n++) {
        pki_base *item = doomed.at(k);
        if (!item || !item->getParent() || !indexOf(item).isValid() || !detachesAlone(item))
            break;
        if (n > 0 && (item->getParent() != parentItem || item->row() != row - 1))
            break;
        parentItem = item->getParent();
        row = item->row();
    }
    return n;
}

QList<pki_base *> db_base::eraseRecords(const QList<pki_base *> &items, std::optional<errorEx> *failure)
{
    if (inMemoryOnly())
        return items;
    // All in one batch of the file: one sync for them all.
    QStringList missing;
    std::optional<db_file> own;
    try {
        db_file &file = fileHandle(own);
        if (own)
            own->beginBatch();
        for (pki_base *item : items) {
            file.first(RECORD_DELETED);
            if (file.find(item->getType(), item->getIntName()) == 0)
                file.eraseRecord();
            else if (!item->toData().isEmpty())
                missing << item->getIntName();
        }
        if (own)
            own->commit();
    } catch (const errorEx &e) {
        if (own)
            own->rollback();
        const QList<pki_base *> gone = goneFromFile(items);
        QStringList kept;
        for (const pki_base *item : items)
            if (!gone.contains(item))
                kept << item->getIntName();
        // Inside a batch its commit says what it did not store; with
        // nothing left in the file to erase the error stands alone.
        if (kept.isEmpty() || batchFile) {
            failure->emplace(e);
            return gone;
        }
        const QString what = kept.size() == 1 ? "'" + kept.first() + "'" : quotedNames(kept).trimmed();
        failure->emplace(unchanged(what + QString::fromUtf8("未删除"), e, dbFile));
        return gone;
    }
    // Nothing was erased for them: the file holds no record by their names,
    // and the list no longer shows them either.
    if (!missing.isEmpty())
        failure->emplace(QString::fromUtf8("数据库中没有这些项的记录，什么也没有删除：") + quotedNames(missing),
                         dbFile);
    return items;
}

QList<pki_base *> db_base::goneFromFile(const QList<pki_base *> &items) const
{
    QSet<QPair<int, QString>> live;
    try {
        db_file file(dbFile);
        for (file.first(RECORD_DELETED); !file.isEnd(); file.next(RECORD_DELETED)) {
            db_header head;
            file.getHeader(&head);
            live.insert({ int(head.type), pki_base::storableName(db_file::headerName(head)) });
        }
    } catch (const errorEx &) {
        // Already shown: what the file holds cannot be known.
        return {};
    }
    QList<pki_base *> gone;
    for (pki_base *item : items)
        if (!live.contains({ item->getType(), item->getIntName() }))
            gone << item;
    return gone;
}

// Runs action on each selected item in turn, the item made current for it.
// The items are held weakly, as an action may delete other items; an error
// ends the action on its item only.
void db_base::forEachSelected(RezTreeView *v, void (db_base::*action)())
{
    if (!v)
        return;
    for (const QPointer<pki_base> &item : rowItems(v->selectedSourceIndexes(), this)) {
        const QModelIndex idx = item ? indexOf(item) : QModelIndex();
        if (!idx.isValid())
            continue;
        currentIdx = idx;
        try {
            (this->*action)();
        } catch (const errorEx &e) {
            ShellBridge::error(e);
        }
    }
    currentIdx = QModelIndex();
}

void db_base::storeSelected(RezTreeView *v)
{
    forEachSelected(v, &db_base::store);
}

void db_base::showSelected(RezTreeView *v)
{
    forEachSelected(v, qOverload<>(&db_base::showItem));
}

// ---- slots -----------------------------------------------------------------

void db_base::edit()
{
    if (!currentIdx.isValid() || !view || view->getBaseModel() != this)
        return;
    const QModelIndex proxyIdx = view->proxyIndex(currentIdx);
    if (proxyIdx.isValid())
        view->edit(proxyIdx);
}

void db_base::showItem()
{
    if (currentIdx.isValid())
        showItem(currentIdx);
}

void db_base::store() {}

void db_base::showPki(pki_base *) {}

void db_base::showItem(const QModelIndex &index)
{
    if (!index.isValid() || index.model() != this)
        return;
    try {
        showPki(itemOf(index));
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_base::showItem(const QString &name)
{
    try {
        if (pki_base *item = findByName(name))
            showPki(item);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}
