// The import batch: several lists writing through one handle per file, held
// back until one commit, and what a failed commit gives back.
#include "db_base.h"

#include <QHash>
#include <QPointer>
#include <QSet>

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "db_file.h"
#include "errorEx.h"
#include "pki_base.h"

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
    if (!later.isEmpty()) {
        // Named as a failure names them: what the batch added to the lists
        // whose file committed (a signed certificate, the items imported).
        QStringList stored;
        for (db_base *list : std::as_const(members)) {
            if (failed.contains(list->batchFile))
                continue;
            for (const QPointer<pki_base> &item : std::as_const(list->batchAdded))
                if (item)
                    stored << item->getIntName();
        }
        showKept(namedItems(stored) + QString::fromUtf8("已保存；旧的副本将在下次打开数据库时清除"), later);
    }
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
