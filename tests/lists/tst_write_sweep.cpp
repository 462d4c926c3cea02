// The generic write paths of the lists and the record file under a failing
// disk: every file call of each path fails in turn (WriteSweep), and the
// lists, the file and a retry must agree afterwards.
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

#include "MessageBox.h"
#include "RezTreeView.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "WriteSweep.h"
#include "db_base.h"
#include "db_file.h"
#include "testItem.h"
#include "testList.h"

namespace {

const QStringList NAMES{"a", "b", "c"};

} // namespace

class tst_write_sweep : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void generalPaths_data();
    void generalPaths();

private:
    // The database of each run: three items, one erased record (what
    // undelete offers), and a replaced copy.
    void makeDatabase(const QString &kind);
    WriteSweep::Records shownRecords() const;
    void readLists();
    void undelete();

    QTemporaryDir *dir = nullptr;
    ScriptedShell *shell = nullptr;
    std::unique_ptr<testList> list;
    std::unique_ptr<RezTreeView> view;
    QString path;
};

void tst_write_sweep::initTestCase()
{
    // Every question (a deletion's) is answered with its first button.
    MessageBox::setAnswerer([](QMessageBox::Icon, const QString &, const QStringList &) { return 0; });
}

void tst_write_sweep::init()
{
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    shell = new ScriptedShell;
    path = dir->filePath("sweep.vdb");
}

void tst_write_sweep::cleanup()
{
    view.reset();
    list.reset();
    delete shell;
    shell = nullptr;
    delete dir;
    dir = nullptr;
}

void tst_write_sweep::readLists()
{
    view.reset();
    list = std::make_unique<testList>(path);
    view = std::make_unique<RezTreeView>();
    view->setModel(list.get());
}

WriteSweep::Records tst_write_sweep::shownRecords() const
{
    WriteSweep::Records shown;
    for (pki_base *item : list->allItems())
        shown.insert({item->getType(), item->getIntName()}, item->toData());
    return shown;
}

void tst_write_sweep::makeDatabase(const QString &kind)
{
    view.reset();
    list.reset();
    QFile::remove(path);
    {
        db_file::openDatabase(path);
        db_file db(path);
        for (const QString &name : NAMES) {
            testItem item(name, "payload " + name);
            db.addRecord(item.toData(), ITEM_VERSION, ITEM_TYPE, name);
        }
        testItem gone("gone", "erased payload");
        db.addRecord(gone.toData(), ITEM_VERSION, ITEM_TYPE, "gone");
        db.first();
        QCOMPARE(db.find(ITEM_TYPE, "gone"), 0);
        db.eraseRecord();
        testItem newer("b", "newer b");
        db.setRecord(newer.toData(), ITEM_VERSION, ITEM_TYPE, "b");
    }
    if (kind == "repair") {
        // What a writer that failed before its commit left: a record
        // marked unconfirmed that no confirmation covers, and a torn
        // record behind it.
        QFile f(path);
        QVERIFY(f.open(QIODevice::Append));
        testItem left("left", "unconfirmed");
        const QByteArray body = left.toData();
        QByteArray head(DB_HEADER_SIZE, '\0');
        const auto put = [&](int at, quint64 v, int n) {
            for (int i = n - 1; i >= 0; --i, v >>= 8)
                head[at + i] = char(v & 0xff);
        };
        put(0, DB_MAGIC, 4);
        put(4, quint64(DB_HEADER_SIZE + body.size()), 4);
        put(8, 1, 2);
        put(10, ITEM_TYPE, 2);
        put(12, ITEM_VERSION, 2);
        put(14, RECORD_UNCONFIRMED, 2);
        head.replace(16, 4, "left");
        f.write(head + body);
        f.write(head.left(40));
        // Opening the database is the path itself.
        return;
    }
    db_file::openDatabase(path);
    readLists();
    shell->errors.clear();
}

// The shell's undelete through the lists' generic path: the erased records
// not outdated, stored again in one import batch under their own names.
void tst_write_sweep::undelete()
{
    QList<pki_base *> found;
    // A read that fails leaves what was found so far ours, as does a batch
    // that cannot begin.
    auto guard = qScopeGuard([&found] { qDeleteAll(found); });
    {
        db_file db(path);
        for (db.first(RECORD_OUTDATED); !db.isEnd(); db.next(RECORD_OUTDATED)) {
            db_header head;
            db.getHeader(&head);
            if (!(head.flags & RECORD_DELETED) || head.type != ITEM_TYPE)
                continue;
            const QByteArray body = db.loadRecord(&head);
            auto *item = new testItem(db_file::headerName(head));
            item->fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
            db_base::keepStoredName(item);
            found << item;
        }
    }
    db_base::importBatch batch({list.get()});
    // The list owns what it took; the one that failed and those after it
    // are still ours.
    while (!found.isEmpty()) {
        list->addPKI(found.first());
        found.removeFirst();
    }
    try {
        batch.commit();
    } catch (const errorEx &) {
        qDeleteAll(batch.takenBack());
        throw;
    }
}

void tst_write_sweep::generalPaths_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("insert") << "insert";
    QTest::newRow("batch import") << "import";
    QTest::newRow("save of an item") << "save";
    QTest::newRow("rename of an item") << "rename";
    QTest::newRow("single delete") << "delete";
    QTest::newRow("batch delete") << "deleteSelected";
    QTest::newRow("undelete") << "undelete";
    QTest::newRow("compaction at close") << "compact";
    QTest::newRow("repair at open") << "repair";
}

void tst_write_sweep::generalPaths()
{
    QFETCH(QString, kind);
    WriteSweep::Path sweep;
    sweep.dbFile = path;
    sweep.setUp = [&] { makeDatabase(kind); };
    // A message about what was kept (saved or deleted) after the commit
    // point reports no failure of the write.
    sweep.errorsShown = [&] {
        int failures = 0;
        for (const QString &e : std::as_const(shell->errors))
            failures += e.contains(QString::fromUtf8("已保存")) || e.contains(QString::fromUtf8("已删除；")) ? 0 : 1;
        return failures;
    };
    // An import stores the items added before one that failed; a deletion
    // whose outcome is unknown may have erased some of its records.
    if (kind == "import")
        sweep.partial = [](const WriteSweep::Records &before, const WriteSweep::Records &records) {
            WriteSweep::Records withD = before, withA = before;
            withD.insert({ITEM_TYPE, "d"}, testItem("d", "payload d").toData());
            withA.insert({ITEM_TYPE, "a_1"}, testItem("a_1", "second a").toData());
            return records == withD || records == withA;
        };
    if (kind == "deleteSelected")
        sweep.partial = [](const WriteSweep::Records &before, const WriteSweep::Records &records) {
            WriteSweep::Records withoutA = before, withoutC = before;
            withoutA.remove({ITEM_TYPE, "a"});
            withoutC.remove({ITEM_TYPE, "c"});
            return records == withoutA || records == withoutC;
        };
    sweep.shown = [&] {
        if (!list)
            readLists();
        return shownRecords();
    };
    sweep.reopen = [&] { readLists(); };
    sweep.act = [&] {
        if (kind == "insert") {
            auto item = std::make_unique<testItem>("a", "another a");
            list->addPKI(item.get());
            item.release();
        } else if (kind == "import") {
            // As the import collector does: an item that cannot be stored
            // is reported, the others go on.
            db_base::importBatch batch({list.get()});
            std::optional<errorEx> failed;
            for (auto *item : {new testItem("d", "payload d"), new testItem("a", "second a")}) {
                try {
                    list->addPKI(item);
                } catch (const errorEx &e) {
                    delete item;
                    failed.emplace(e);
                }
            }
            try {
                batch.commit();
            } catch (const errorEx &) {
                qDeleteAll(batch.takenBack());
                throw;
            }
            if (failed)
                throw *failed;
        } else if (kind == "save") {
            auto *item = static_cast<testItem *>(list->findByName("a"));
            const QString was = item->payload;
            item->payload = "changed a";
            try {
                list->savePKI(item);
            } catch (const errorEx &) {
                item->payload = was;
                throw;
            }
        } else if (kind == "rename") {
            list->setData(list->indexOf(list->findByName("a")), "z");
        } else if (kind == "delete") {
            list->deleteItem(list->findByName("c"));
        } else if (kind == "deleteSelected") {
            QItemSelection sel;
            for (const char *name : {"a", "c"}) {
                const QModelIndex idx = view->proxyIndex(list->indexOf(list->findByName(name)));
                sel.select(idx, idx);
            }
            view->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            list->deleteSelected(view.get());
        } else if (kind == "undelete") {
            undelete();
        } else if (kind == "compact") {
            // The lists are closed with it; what they showed is what the
            // database must hold when opened again.
            db_file db(path);
            if (db.compact(RECORD_DELETED | RECORD_OUTDATED) != 0)
                throw errorEx("compaction failed");
        } else if (kind == "repair") {
            view.reset();
            list.reset();
            // A failed open shows the error and no list; the lists are
            // read when the database is opened again (shown).
            db_file::openDatabase(path);
            readLists();
        }
    };
    const QStringList problems = WriteSweep::run(sweep);
    QVERIFY2(problems.isEmpty(), qPrintable(QString("%1 problems, the first:\n").arg(problems.size())
                                            + problems.mid(0, 15).join('\n')));
}

QTEST_MAIN(tst_write_sweep)
#include "tst_write_sweep.moc"
