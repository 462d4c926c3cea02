// The list as keeper of its records: storing new items and changed ones,
// reading the records at open, saying what a write kept or left unchanged,
// the dump and the slots every list shares. The model, the import batch and
// deleting have files of their own.
#include "db_base.h"

#include <QDir>
#include <QScopeGuard>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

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
    return unchanged(namedItems(names) + QString::fromUtf8("未保存"), failure, fileName);
}

QString db_base::namedItems(const QStringList &names)
{
    return names.isEmpty() ? QString::fromUtf8("导入的项") : quotedNames(names).trimmed();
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
