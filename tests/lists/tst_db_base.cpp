#include <QtTest>

#include <QAbstractItemModelTester>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMainWindow>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>

#include <QMessageBox>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScreen>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "CertTreeView.h"
#include "DiskFaults.h"
#include "FailingWrites.h"
#include "IoTrace.h"
#include "MessageBox.h"
#include "RezTreeView.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "db_base.h"
#include "testItem.h"
#include "testList.h"
#include "db_file.h"
#include "db_reader.h"
#include "errorOf.h"
#include "errorEx.h"
#include "pki_base.h"
#include "pki_temp.h"
#include "utf8Cut.h"

namespace {

QByteArray bodyOf(const QString &payload, const QString &serial = QString())
{
    testItem item("x", payload, serial);
    return item.toData();
}

// Everything written to standard output while f runs.
QByteArray captureStdout(const std::function<void()> &f)
{
    fflush(stdout);
    QTemporaryFile tmp;
    if (!tmp.open())
        return "capture failed";
    const int saved = dup(STDOUT_FILENO);
    dup2(tmp.handle(), STDOUT_FILENO);
    f();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    tmp.seek(0);
    return tmp.readAll();
}

// The names stored as live records of the test type, in file order.
QStringList storedNames(const QString &file, int type = ITEM_TYPE)
{
    QStringList names;
    db_file f(file);
    while (f.find(type, QString()) == 0) {
        db_header head;
        f.getHeader(&head);
        names << db_file::headerName(head);
        if (f.next(RECORD_DELETED) != 0)
            break;
    }
    return names;
}

void addRecord(const QString &file, const QString &name, const QByteArray &body,
               int version = ITEM_VERSION, int type = ITEM_TYPE)
{
    db_file f(file);
    f.addRecord(body, version, type, name);
}

// The names a view shows in column col, top to bottom.
QStringList shownColumn(const RezTreeView &view, int col = 0)
{
    QStringList texts;
    const QAbstractItemModel *m = view.model();
    for (int r = 0; r < m->rowCount(); r++)
        texts << m->index(r, col).data().toString();
    return texts;
}

} // namespace

class tst_db_base : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void readSkipsNewerAndDamagedRecords();
    void readFailureStaysWithItsRecord_data();
    void readFailureStaysWithItsRecord();
    void readEmptyAndForeignRecords();
    void readRealTemplates();
    void readFileErrorEndsConstruction();
    void addNaming_data();
    void addNaming();
    void addWithoutBodyStoresNothing();
    void addFailureLeavesItemOutside();
    void addBatch();
    void addBatchStopsAtFailure();
    void savePKIReplacesRecord();
    void findAndNamesInPreOrder();
    void modelShape();
    void headerData_data();
    void headerData();
    void rename_data();
    void rename();
    void renameThroughSortedView();
    void renameInMemoryList();
    void renameFailureKeepsName_data();
    void renameFailureKeepsName();
    void deleteCurrent();
    void deleteFailureKeepsItem();
    void deleteAsk_data();
    void deleteAsk();
    void deleteSelectedRows();
    void deleteSelectedCancelled();
    void deleteSelectedParentAndChild();
    void storeAndShowSelected();
    void showItemByNameAndIndex();
    void edit();
    void dump();
    void dumpUnwritable();
    void rowsStayCorrectUnderManyChildren();

    void deleteSelectedInOneBatch_data();
    void deleteSelectedInOneBatch();
    void deleteSelectedFailingMidway_data();
    void deleteSelectedFailingMidway();
    void deleteSelectedKilledMidway_data();
    void deleteSelectedKilledMidway();
    void deleteQuestionFitsTheScreen();

    void failedRenameAgreesWithFile_data();
    void failedRenameAgreesWithFile();
    void recordMissingUnderItsNameIsSaid_data();
    void recordMissingUnderItsNameIsSaid();
    void failedDeleteAgreesWithFile_data();
    void failedDeleteAgreesWithFile();
    void deleteKeptAfterItsCommitIsSaid_data();
    void deleteKeptAfterItsCommitIsSaid();

private:
    // A list of count items "i0000", "i0001", ... with payloads "p0", "p1", ...
    void fillList(testList &list, int count);
    // Selects the rows of view (the list's own order: the view is not
    // sorted) as whole rows.
    static void selectRows(RezTreeView &view, const QList<int> &rows);

    QString dbPath() const { return dir->filePath("test.vdb"); }
    void attachTester(QAbstractItemModel *m)
    {
        new QAbstractItemModelTester(m, QAbstractItemModelTester::FailureReportingMode::QtTest, m);
    }

    QTemporaryDir *dir = nullptr;
    ScriptedShell *shell = nullptr;
    QList<std::pair<QString, QStringList>> asked;
    int answer = 0;
    int counterAtStart = 0;
};

void tst_db_base::initTestCase()
{
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &buttons) {
        asked << std::make_pair(text, buttons);
        return answer;
    });
}

void tst_db_base::init()
{
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    shell = new ScriptedShell;
    asked.clear();
    answer = 0;
    counterAtStart = pki_base::getCounter();
}

void tst_db_base::cleanup()
{
    delete shell;
    shell = nullptr;
    delete dir;
    dir = nullptr;
    // Every list made by a test is gone by now, and with it every item.
    QCOMPARE(pki_base::getCounter(), counterAtStart);
}

void tst_db_base::readSkipsNewerAndDamagedRecords()
{
    addRecord(dbPath(), "alpha", bodyOf("a"));
    addRecord(dbPath(), "future", bodyOf("f"), ITEM_VERSION + 7);
    addRecord(dbPath(), "broken", QByteArray("abc", 3)); // no terminating NUL
    addRecord(dbPath(), "other type", bodyOf("o"), ITEM_VERSION, KEY_RECORD);
    addRecord(dbPath(), "gone", bodyOf("g"));
    {
        db_file f(dbPath());
        QCOMPARE(f.find(ITEM_TYPE, "gone"), 0);
        f.eraseRecord();
    }
    addRecord(dbPath(), "omega", bodyOf("o"));

    testList *list = nullptr;
    const QByteArray out = captureStdout([&] { list = new testList(dbPath()); });
    std::unique_ptr<testList> owner(list);
    attachTester(list);

    QCOMPARE(list->itemNames(), QStringList({ "alpha", "omega" }));
    QCOMPARE(out.count("Item[future]: Version 8 > known version: 1 -> ignored\n"), 1);
    QCOMPARE(out.count("Version"), 1);
    QCOMPARE(shell->errors.size(), 1);
    QVERIFY2(shell->errors.at(0).endsWith(" broken"), qPrintable(shell->errors.at(0)));
    QVERIFY(shell->errors.at(0).contains("数据库记录已损坏"));
    // Skipped records stay in the file for a program that understands them.
    QVERIFY(storedNames(dbPath()).contains("future"));
    QVERIFY(storedNames(dbPath()).contains("broken"));
    QCOMPARE(static_cast<testItem *>(list->findByName("omega"))->payload, QString("o"));
}

// Whatever goes wrong with one record (making its item, reading its body,
// hanging it into the tree), and whatever it throws, stays with that
// record: it is shown with the record's name and every other record loads.
void tst_db_base::readFailureStaysWithItsRecord_data()
{
    QTest::addColumn<QString>("failAt");
    QTest::addColumn<bool>("ownError");
    QTest::newRow("making the item, our error") << "create" << true;
    QTest::newRow("making the item, any exception") << "create" << false;
    QTest::newRow("reading the body, any exception") << "read" << false;
    QTest::newRow("attaching, our error") << "attach" << true;
    QTest::newRow("attaching, any exception") << "attach" << false;
}

void tst_db_base::readFailureStaysWithItsRecord()
{
    QFETCH(QString, failAt);
    QFETCH(bool, ownError);
    addRecord(dbPath(), "first", bodyOf("1"));
    addRecord(dbPath(), "bad", bodyOf("bad"));
    addRecord(dbPath(), "last", bodyOf("3"));

    // An item that throws on its body "bad"; a list that fails making or
    // attaching the item of the second record.
    class failingItem : public testItem
    {
    public:
        explicit failingItem(bool own) : own(own) {}
        void fromData(const unsigned char *p, const db_header *head) override
        {
            testItem::fromData(p, head);
            if (payload == "bad" && !own)
                throw std::runtime_error("unreadable");
        }
        bool own;
    };
    class failingList : public testList
    {
    public:
        failingList(const QString &f, const QString &at, bool own)
            : testList(f, nullptr, false), at(at), own(own)
        {
            readPKIs();
        }
        pki_base *createPKI() override
        {
            // The template item comes first, then one per record.
            if (at == "create" && ++made == 3)
                fail();
            return new failingItem(at == "read" ? own : true);
        }
        void attachPKI(pki_base *item) override
        {
            if (at == "attach" && item->getIntName() == "bad")
                fail();
            testList::attachPKI(item);
        }
        void fail()
        {
            if (own)
                throw errorEx("kaputt");
            throw std::bad_alloc();
        }
        QString at;
        bool own;
        int made = 0;
    };

    failingList list(dbPath(), failAt, ownError);
    QCOMPARE(list.itemNames(), QStringList({ "first", "last" }));
    QCOMPARE(shell->errors.size(), 1);
    QVERIFY2(shell->errors.first().endsWith(" bad"), qPrintable(shell->errors.first()));
    QCOMPARE(storedNames(dbPath()), QStringList({ "first", "bad", "last" }));
}

void tst_db_base::readEmptyAndForeignRecords()
{
    // A list on a new file reads nothing; a file with records of other
    // types only, nothing either.
    {
        testList list(dbPath());
        QCOMPARE(list.rowCount(), 0);
    }
    addRecord(dbPath(), "k", bodyOf("k"), 1, KEY_RECORD);
    testList list(dbPath());
    QCOMPARE(list.rowCount(), 0);
    QVERIFY(shell->errors.isEmpty());
}

void tst_db_base::readRealTemplates()
{
    // The list calls the real items' body readers.
    class tempList : public db_base
    {
    public:
        explicit tempList(const QString &f) : db_base(f, nullptr) { readPKIs(); }
        pki_base *createPKI() override { return new pki_temp(); }
    };
    pki_temp t("web server");
    t.nsComment = "kommentar";
    addRecord(dbPath(), t.getIntName(), t.toData(), t.getVersion(), t.getType());
    tempList list(dbPath());
    QCOMPARE(list.itemNames(), QStringList("web server"));
    auto *loaded = static_cast<pki_temp *>(list.findByName("web server"));
    QCOMPARE(loaded->nsComment, QString("kommentar"));
    QCOMPARE(list.index(0, 0).data().toString(), QString("web server"));
}

void tst_db_base::readFileErrorEndsConstruction()
{
    // A database that cannot be opened: the list is not made, the error
    // goes to the caller (the shell shows it) and nothing is left behind.
    QVERIFY(QDir().mkdir(dbPath()));
    QVERIFY(errorOf([&] { testList list(dbPath()); }).contains(dbPath()));
    QVERIFY(shell->errors.isEmpty());
}

void tst_db_base::addNaming_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // The item comes back from a deleted record under name (keepStoredName);
    // renamed is the name it was given after that, if any.
    QTest::addColumn<bool>("restored");
    QTest::addColumn<QString>("renamed");
    QTest::newRow("number dropped") << QStringList() << "server_2" << "server" << false << "";
    QTest::newRow("free name kept") << QStringList("client") << "server" << "server" << false << "";
    QTest::newRow("taken name numbered") << QStringList("server") << "server" << "server_1" << false << "";
    QTest::newRow("number replaced") << QStringList({ "server", "server_1" }) << "server_7" << "server_2"
                                     << false << "";
    QTest::newRow("not a number") << QStringList("a_b") << "a_b" << "a_b_1" << false << "";
    QTest::newRow("empty") << QStringList() << "" << "_1" << false << "";
    const QString longName = QString(40, QChar(0x00e4)); // 80 bytes of UTF-8
    QTest::newRow("long name cut") << QStringList() << longName << cutUtf8(longName, 79) << false << "";

    QTest::newRow("restored, number kept") << QStringList() << "server_2" << "server_2" << true << "";
    QTest::newRow("restored, number kept beside its base")
        << QStringList({ "server" }) << "server_2" << "server_2" << true << "";
    QTest::newRow("restored, name taken") << QStringList({ "server", "server_2" }) << "server_2" << "server_1"
                                          << true << "";
    QTest::newRow("restored, not a number") << QStringList("a_b") << "a_b" << "a_b_1" << true << "";
    QTest::newRow("restored, empty") << QStringList() << "" << "_1" << true << "";
    const QString longNumbered = cutUtf8(longName, 77) + "_3"; // 78 bytes
    QTest::newRow("restored, long name kept") << QStringList() << longNumbered << longNumbered << true << "";
    QTest::newRow("restored, then renamed") << QStringList() << "server_2" << "client" << true << "client_3";
}

void tst_db_base::addNaming()
{
    QFETCH(QStringList, existing);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    QFETCH(bool, restored);
    QFETCH(QString, renamed);
    for (const QString &n : existing)
        addRecord(dbPath(), n, bodyOf(n));
    testList list(dbPath());
    attachTester(&list);
    QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);

    auto *item = new testItem(name, "new");
    if (restored)
        db_base::keepStoredName(item);
    if (!renamed.isEmpty())
        item->setIntName(renamed);
    QCOMPARE(list.importPKI(item), static_cast<pki_base *>(item));
    QCOMPARE(item->getIntName(), expected);
    QCOMPARE(storedNames(dbPath()), existing + QStringList(expected));
    QCOMPARE(list.findByName(expected), static_cast<pki_base *>(item));
    QCOMPARE(inserted.size(), 1);
    QCOMPARE(inserted.at(0).at(1).toInt(), int(existing.size()));
    QCOMPARE(list.index(int(existing.size()), 0).data().toString(), expected);
}

void tst_db_base::addWithoutBodyStoresNothing()
{
    testList list(dbPath());
    auto *item = new testItem("server_2");
    item->noBody = true;
    list.addPKI(item);
    QCOMPARE(item->getIntName(), QString("server_2"));
    QVERIFY(storedNames(dbPath()).isEmpty());
    QCOMPARE(list.itemNames(), QStringList("server_2"));
}

void tst_db_base::addFailureLeavesItemOutside()
{
    testList list(dbPath());
    attachTester(&list);
    testItem item("server_2", "p");
    item.failToData = true;
    QVERIFY(!errorOf([&] { list.addPKI(&item); }).isEmpty());
    QCOMPARE(item.getIntName(), QString("server_2"));
    QCOMPARE(list.rowCount(), 0);
    QVERIFY(!item.getParent());
}

void tst_db_base::addBatch()
{
    addRecord(dbPath(), "dup", bodyOf("old"));
    testList list(dbPath());
    attachTester(&list);
    // Restored items keep their names while free, among the names the
    // batch gives.
    auto restored = [](const QString &name, const QString &payload) {
        auto *item = new testItem(name, payload);
        db_base::keepStoredName(item);
        return item;
    };
    QList<pki_base *> items{ new testItem("dup", "1"), new testItem("dup", "2"), new testItem("solo", "3"),
                             restored("dup_4", "4"), new testItem("dup", "5"), restored("dup_3", "6") };
    list.addPKIs(items);
    QVERIFY(items.isEmpty());
    const QStringList names{ "dup", "dup_1", "dup_2", "solo", "dup_4", "dup_3", "dup_5" };
    QCOMPARE(list.itemNames(), names);
    QCOMPARE(storedNames(dbPath()), names);
}

void tst_db_base::addBatchStopsAtFailure()
{
    testList list(dbPath());
    attachTester(&list);
    auto *good = new testItem("good", "1");
    std::unique_ptr<testItem> bad(new testItem("bad", "2"));
    std::unique_ptr<testItem> after(new testItem("after", "3"));
    bad->failToData = true;
    QList<pki_base *> items{ good, bad.get(), after.get() };
    QVERIFY(!errorOf([&] { list.addPKIs(items); }).isEmpty());
    // What was not added is still the caller's, in order.
    QCOMPARE(items, QList<pki_base *>({ bad.get(), after.get() }));
    QCOMPARE(list.itemNames(), QStringList("good"));
    QCOMPARE(storedNames(dbPath()), QStringList("good"));
}

void tst_db_base::savePKIReplacesRecord()
{
    {
        testList list(dbPath());
        auto *item = new testItem("s", "short");
        list.addPKI(item);
        item->payload = "a much longer payload than before";
        list.savePKI(item);
        item->payload = "same length payload as the last one";
        list.savePKI(item);
    }
    testList list(dbPath());
    QCOMPARE(list.itemNames(), QStringList("s"));
    QCOMPARE(static_cast<testItem *>(list.findByName("s"))->payload,
             QString("same length payload as the last one"));
}

void tst_db_base::findAndNamesInPreOrder()
{
    testList list(dbPath(), nullptr, false);
    attachTester(&list);
    // a(b(c), d), e: built in memory, names deliberately shared.
    auto *a = new testItem("a", "pa");
    auto *b = new testItem("same", "pb");
    auto *c = new testItem("c", "pc");
    auto *d = new testItem("same", "pd");
    auto *e = new testItem("e", "pb");
    list.attachPKI(a);
    list.appendUnder(a, b);
    list.appendUnder(b, c);
    list.appendUnder(a, d);
    list.attachPKI(e);

    QCOMPARE(list.itemNames(), QStringList({ "a", "same", "c", "same", "e" }));
    QCOMPARE(list.findByName("same"), static_cast<pki_base *>(b));
    QCOMPARE(list.findByName("c"), static_cast<pki_base *>(c));
    QVERIFY(!list.findByName("Same"));
    QVERIFY(!list.findByName(""));

    testItem probe("probe", "pb");
    QCOMPARE(list.findEqual(&probe), static_cast<pki_base *>(b));
    testItem nobody("probe", "none");
    QVERIFY(!list.findEqual(&nobody));
    QVERIFY(!list.findEqual(nullptr));

    // Taking an item out hides it and its children from every search.
    list.detachPKI(list.indexOf(b));
    QCOMPARE(list.itemNames(), QStringList({ "a", "same", "e" }));
    QCOMPARE(list.findByName("same"), static_cast<pki_base *>(d));
    QCOMPARE(b->getParent(), static_cast<pki_base *>(a));
    delete b;
}

void tst_db_base::modelShape()
{
    testList list(dbPath(), nullptr, false);
    attachTester(&list);
    auto *a = new testItem("a", "p", "01");
    auto *b = new testItem("b", "q", "02");
    list.attachPKI(a);
    list.appendUnder(a, b);

    QCOMPARE(list.columnCount(), 5);
    QCOMPARE(list.rowCount(), 1);
    const QModelIndex ia = list.index(0, 0);
    QCOMPARE(list.rowCount(ia), 1);
    // Rows hang under column 0 only.
    QCOMPARE(list.rowCount(list.index(0, 2)), 0);
    QVERIFY(!list.index(0, 0, list.index(0, 2)).isValid());
    QVERIFY(!list.index(1, 0).isValid());
    QVERIFY(!list.index(0, 5).isValid());
    QVERIFY(!list.index(-1, 0).isValid());
    QCOMPARE(list.parent(list.index(0, 3, ia)), ia);
    QVERIFY(!list.parent(ia).isValid());

    QCOMPARE(list.data(list.index(0, 2, ia)).toString(), QString("02"));
    QCOMPARE(list.data(list.index(0, 0), Qt::EditRole).toString(), QString("a"));
    QVERIFY(!list.data(list.index(0, 1), Qt::DecorationRole).isValid());
    QVERIFY(!list.data(list.index(0, 1), Qt::ToolTipRole).isValid());
    QVERIFY(!list.data(QModelIndex()).isValid());

    QCOMPARE(list.flags(QModelIndex()), Qt::ItemFlags(Qt::NoItemFlags));
    QVERIFY(list.flags(ia) & Qt::ItemIsEditable);
    QVERIFY(list.flags(ia) & Qt::ItemIsSelectable);
    QVERIFY(!(list.flags(list.index(0, 1)) & Qt::ItemIsEditable));

    // Without titles the root item gives the column count.
    db_base bare(dbPath(), nullptr);
    QCOMPARE(bare.columnCount(), 1);
    QCOMPARE(bare.getRootItem()->getIntName(), QString("rootItem"));
    QCOMPARE(bare.getDumpDir(), QString("base"));
}

void tst_db_base::headerData_data()
{
    QTest::addColumn<int>("section");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<int>("role");
    QTest::addColumn<QVariant>("expected");
    QTest::newRow("first") << 0 << int(Qt::Horizontal) << int(Qt::DisplayRole) << QVariant("名称");
    QTest::newRow("last") << 4 << int(Qt::Horizontal) << int(Qt::DisplayRole) << QVariant("乙");
    QTest::newRow("beyond") << 5 << int(Qt::Horizontal) << int(Qt::DisplayRole) << QVariant();
    QTest::newRow("negative") << -1 << int(Qt::Horizontal) << int(Qt::DisplayRole) << QVariant();
    QTest::newRow("vertical") << 0 << int(Qt::Vertical) << int(Qt::DisplayRole) << QVariant();
    QTest::newRow("tool tip") << 0 << int(Qt::Horizontal) << int(Qt::ToolTipRole) << QVariant();
}

void tst_db_base::headerData()
{
    QFETCH(int, section);
    QFETCH(int, orientation);
    QFETCH(int, role);
    QFETCH(QVariant, expected);
    testList list(dbPath(), nullptr, false);
    QCOMPARE(list.headerData(section, Qt::Orientation(orientation), role), expected);
}

void tst_db_base::rename_data()
{
    QTest::addColumn<QString>("newName");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("shown");
    const QString longName = QString(30, QChar(0x4e2d)); // 90 bytes of UTF-8
    QTest::newRow("free name") << "neu" << true << "neu";
    QTest::newRow("blanks kept") << " neu " << true << " neu ";
    QTest::newRow("taken") << "other" << false << "item";
    QTest::newRow("unchanged") << "item" << false << "item";
    QTest::newRow("empty") << "" << false << "item";
    QTest::newRow("long name cut") << longName << true << cutUtf8(longName, 79);
    // Pasted control characters: the record gets the name the item shows.
    QTest::newRow("tab") << "Sub\tCA" << true << "Sub_CA";
    QTest::newRow("line break and NUL") << QString("a\nb") + QChar(0) + "c" << true << "a_b_c";
}

void tst_db_base::rename()
{
    QFETCH(QString, newName);
    QFETCH(bool, accepted);
    QFETCH(QString, shown);
    testList list(dbPath());
    attachTester(&list);
    list.addPKI(new testItem("item", "1"));
    list.addPKI(new testItem("other", "2"));
    QSignalSpy changed(&list, &QAbstractItemModel::dataChanged);

    const QModelIndex idx = list.index(0, 0);
    QCOMPARE(list.setData(idx, newName, Qt::EditRole), accepted);
    QCOMPARE(list.data(idx).toString(), shown);
    QCOMPARE(changed.size(), accepted ? 1 : 0);
    // Memory and file agree, and the list reads back the same names.
    QCOMPARE(storedNames(dbPath()), QStringList({ shown, "other" }));
    testList reread(dbPath());
    QCOMPARE(reread.itemNames(), QStringList({ shown, "other" }));

    // Only the edit role renames.
    QVERIFY(!list.setData(idx, "x", Qt::DisplayRole));
    QVERIFY(!list.setData(QModelIndex(), "x", Qt::EditRole));

    // The record is found under the name shown: deleting it erases it, and
    // saving the item replaces it instead of adding a second live copy.
    auto *item = static_cast<testItem *>(list.itemOf(idx));
    item->payload = "changed";
    list.savePKI(item);
    QCOMPARE(storedNames(dbPath()), QStringList({ "other", shown }));
    list.setCurrentIdx(list.indexOf(item));
    list.deletePKI();
    QCOMPARE(storedNames(dbPath()), QStringList({ "other" }));
}

void tst_db_base::renameThroughSortedView()
{
    testList list(dbPath());
    RezTreeView view;
    view.setModel(&list);
    attachTester(view.model());
    list.addPKI(new testItem("b", "1"));
    list.addPKI(new testItem("a", "2"));
    QCOMPARE(shownColumn(view), QStringList({ "a", "b" }));

    // The editor commits through the proxy; a taken name is refused and the
    // view shows the old one.
    QVERIFY(!view.model()->setData(view.model()->index(1, 0), "a"));
    QCOMPARE(shownColumn(view), QStringList({ "a", "b" }));
    QVERIFY(view.model()->setData(view.model()->index(1, 0), "0"));
    QCOMPARE(shownColumn(view), QStringList({ "0", "a" }));
    QCOMPARE(shownColumn(view, 1), QStringList({ "1", "2" }));
}

void tst_db_base::renameFailureKeepsName_data()
{
    QTest::addColumn<FailingWrites::Failure>("failure");
    QTest::newRow("disk full") << FailingWrites::DiskFull;
    QTest::newRow("memory exhausted") << FailingWrites::OutOfMemory;
}

// The editor commits from the event loop: a rename the file does not take
// is shown, and the name stays as the file holds it.
void tst_db_base::renameFailureKeepsName()
{
    QFETCH(FailingWrites::Failure, failure);
    testList list(dbPath());
    list.addPKI(new testItem("item", "1"));
    bool renamed = true;
    {
        FailingWrites failing(failure);
        renamed = list.setData(list.index(0, 0), "neu", Qt::EditRole);
    }
    QVERIFY(!renamed);
    QCOMPARE(shell->errors.size(), 1);
    if (failure == FailingWrites::OutOfMemory)
        QVERIFY2(shell->errors.first().contains("'item'"), qPrintable(shell->errors.first()));
    shell->errors.clear();
    QCOMPARE(list.itemNames(), QStringList("item"));
    QCOMPARE(storedNames(dbPath()), QStringList("item"));
}

void tst_db_base::renameInMemoryList()
{
    testList list("/dev/null");
    attachTester(&list);
    QVERIFY(list.inMemoryOnly());
    list.attachPKI(new testItem("pending", "1"));
    QVERIFY(list.setData(list.index(0, 0), "renamed"));
    QCOMPARE(list.itemNames(), QStringList("renamed"));
    list.setCurrentIdx(list.index(0, 0));
    list.deletePKI();
    QCOMPARE(list.rowCount(), 0);
    QVERIFY(shell->errors.isEmpty());
}

void tst_db_base::deleteCurrent()
{
    testList list(dbPath());
    attachTester(&list);
    list.addPKI(new testItem("a", "1"));
    list.addPKI(new testItem("b", "2"));
    list.addPKI(new testItem("c", "3"));
    const int before = pki_base::getCounter();

    list.setCurrentIdx(list.index(1, 0));
    list.deletePKI();
    QCOMPARE(list.itemNames(), QStringList({ "a", "c" }));
    QCOMPARE(storedNames(dbPath()), QStringList({ "a", "c" }));
    QCOMPARE(pki_base::getCounter(), before - 1);
    QVERIFY(!list.getCurrentIdx().isValid());

    // Nothing current: nothing happens.
    list.deletePKI();
    QCOMPARE(list.rowCount(), 2);

    // An item without a record leaves the list all the same.
    auto *unstored = new testItem("u");
    unstored->noBody = true;
    list.addPKI(unstored);
    list.setCurrentIdx(list.indexOf(unstored));
    list.deletePKI();
    QCOMPARE(list.itemNames(), QStringList({ "a", "c" }));
    QVERIFY(shell->errors.isEmpty());
}

void tst_db_base::deleteFailureKeepsItem()
{
    testList list(dbPath());
    attachTester(&list);
    list.addPKI(new testItem("a", "1"));
    // The database cannot be opened any more: a directory has its name.
    const QString moved = dir->filePath("moved.vdb");
    QVERIFY(QFile::rename(dbPath(), moved));
    QVERIFY(QDir().mkdir(dbPath()));

    list.setCurrentIdx(list.index(0, 0));
    list.deletePKI();
    QCOMPARE(shell->errors.size(), 1);
    QCOMPARE(list.itemNames(), QStringList("a"));

    QVERIFY(QDir().rmdir(dbPath()));
    QVERIFY(QFile::rename(moved, dbPath()));
    list.deletePKI();
    QCOMPARE(list.rowCount(), 0);
    QVERIFY(storedNames(dbPath()).isEmpty());
}

void tst_db_base::deleteAsk_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QStringList>("remaining");
    QTest::newRow("delete") << 0 << QStringList("b");
    QTest::newRow("cancel") << 1 << QStringList({ "a", "b" });
}

void tst_db_base::deleteAsk()
{
    QFETCH(int, button);
    QFETCH(QStringList, remaining);
    QMainWindow mw;
    testList list(dbPath(), &mw);
    attachTester(&list);
    list.addPKI(new testItem("a", "1"));
    list.addPKI(new testItem("b", "2"));
    answer = button;

    list.delete_ask(); // nothing current: no question
    QVERIFY(asked.isEmpty());
    list.setCurrentIdx(list.index(0, 0));
    list.delete_ask();
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.at(0).first, QString("删除测试项: a ?\n"));
    QCOMPARE(asked.at(0).second, QStringList({ "删除(&D)", "取消(&C)" }));
    QCOMPARE(list.itemNames(), remaining);
    QCOMPARE(storedNames(dbPath()), remaining);
}

void tst_db_base::deleteSelectedRows()
{
    testList list(dbPath());
    RezTreeView view;
    view.setModel(&list);
    attachTester(&list);
    attachTester(view.model());
    for (const char *n : { "a", "b", "c", "d" })
        list.addPKI(new testItem(n, n));

    // Three columns selected in two rows.
    QItemSelection sel;
    QAbstractItemModel *m = view.model();
    sel.select(m->index(1, 0), m->index(1, 2));
    sel.select(m->index(3, 0), m->index(3, 2));
    view.selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
    QCOMPARE(view.selectedSourceIndexes().size(), 6);

    list.deleteSelected(&view);
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.at(0).first, QString("删除测试项: 'b' 'd'  ?\n"));
    QCOMPARE(list.itemNames(), QStringList({ "a", "c" }));
    QCOMPARE(storedNames(dbPath()), QStringList({ "a", "c" }));
    QCOMPARE(shownColumn(view), QStringList({ "a", "c" }));
    QVERIFY(!list.getCurrentIdx().isValid());

    // Nothing selected: no question.
    view.selectionModel()->clearSelection();
    list.deleteSelected(&view);
    QCOMPARE(asked.size(), 1);
}

void tst_db_base::deleteSelectedCancelled()
{
    testList list(dbPath());
    RezTreeView view;
    view.setModel(&list);
    list.addPKI(new testItem("a", "1"));
    view.selectAll();
    answer = 1;
    list.deleteSelected(&view);
    QCOMPARE(asked.size(), 1);
    QCOMPARE(list.itemNames(), QStringList("a"));
}

void tst_db_base::deleteSelectedParentAndChild()
{
    // A selected item deleted with its parent is not deleted twice.
    testList list(dbPath());
    RezTreeView view;
    view.setRootIsDecorated(true);
    view.setModel(&list);
    attachTester(&list);
    auto *parent = new testItem("p", "1");
    auto *child = new testItem("q", "2");
    list.addPKI(parent);
    list.takeFromTree(child); // not in the tree: nothing happens
    list.appendUnder(parent, child);
    list.addPKI(new testItem("r", "3"));
    view.expandAll();
    const QModelIndex pp = view.proxyIndex(list.indexOf(parent));
    const QModelIndex pc = view.proxyIndex(list.indexOf(child));
    QVERIFY(pc.isValid());
    view.selectionModel()->select(pp, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    view.selectionModel()->select(pc, QItemSelectionModel::Select | QItemSelectionModel::Rows);

    list.deleteSelected(&view);
    QCOMPARE(asked.at(0).first, QString("删除测试项: 'p' 'q'  ?\n"));
    QCOMPARE(list.itemNames(), QStringList("r"));
}

void tst_db_base::storeAndShowSelected()
{
    testList list(dbPath());
    RezTreeView view;
    view.setModel(&list);
    for (const char *n : { "a", "b", "c" })
        list.addPKI(new testItem(n, n));
    list.failStore << "a";
    view.selectAll();

    list.storeSelected(&view);
    QCOMPARE(list.stored, QStringList({ "a", "b", "c" }));
    QCOMPARE(shell->errors, QStringList("store failed: a"));
    QVERIFY(!list.getCurrentIdx().isValid());

    list.showSelected(&view);
    QCOMPARE(list.shown, QStringList({ "a", "b", "c" }));
    QVERIFY(!list.getCurrentIdx().isValid());

    list.storeSelected(nullptr);
    list.showSelected(nullptr);
    list.deleteSelected(nullptr);
    QCOMPARE(list.stored.size(), 3);
}

void tst_db_base::showItemByNameAndIndex()
{
    testList list(dbPath());
    list.addPKI(new testItem("a", "1"));
    list.showItem(QString("nobody"));
    QVERIFY(list.shown.isEmpty());
    list.showItem(QString("a"));
    list.showItem(list.index(0, 0));
    list.showItem(QModelIndex());
    list.showItem(); // nothing current
    list.setCurrentIdx(list.index(0, 0));
    list.showItem();
    QCOMPARE(list.shown, QStringList({ "a", "a", "a" }));

    // An index of a view's proxy is not an index of the list.
    RezTreeView view;
    view.setModel(&list);
    list.showItem(view.model()->index(0, 0));
    QCOMPARE(list.shown.size(), 3);
    list.showItem(view.sourceIndex(view.model()->index(0, 0)));
    QCOMPARE(list.shown.size(), 4);
}

void tst_db_base::edit()
{
    testList list(dbPath());
    RezTreeView view;
    view.setModel(&list);
    list.setView(&view);
    list.addPKI(new testItem("b", "1"));
    list.addPKI(new testItem("a", "2"));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    list.edit(); // nothing current
    QVERIFY(!view.viewport()->findChild<QLineEdit *>());
    list.setCurrentIdx(list.index(0, 0));
    list.edit();
    auto *editor = view.viewport()->findChild<QLineEdit *>();
    QVERIFY(editor);
    QCOMPARE(editor->text(), QString("b"));
    // The editor ends in a rename of the list's item.
    editor->setText("z");
    QTest::keyClick(editor, Qt::Key_Return);
    QTRY_COMPARE(list.itemNames(), QStringList({ "z", "a" }));
    QCOMPARE(storedNames(dbPath()), QStringList({ "z", "a" }));
}

void tst_db_base::dump()
{
    testList list(dbPath());
    list.addPKI(new testItem("a", "payload a"));
    list.addPKI(new testItem("../b", "payload b"));
    const QString target = dir->filePath("dump");
    QVERIFY(QDir().mkdir(target));

    list.dump(target);
    QCOMPARE(TestFiles::readAll(target + "/tests/a.txt"), QByteArray("payload a"));
    QCOMPARE(TestFiles::readAll(target + "/tests/" + pki_base("../b").getFileSafeName() + ".txt"),
             QByteArray("payload b"));
    QCOMPARE(QFileInfo(target + "/tests").permissions() & (QFile::ReadGroup | QFile::ReadOther),
             QFile::Permissions());
    // An existing sub-directory is used as it is.
    list.dump(target);
}

void tst_db_base::dumpUnwritable()
{
    testList list(dbPath());
    list.addPKI(new testItem("a", "1"));
    // A regular file where the directory should be: no sub-directory can
    // be made below it, whoever runs the test.
    const QString notADir = dir->filePath("plain");
    QVERIFY(TestFiles::writeAll(notADir, "x"));
    QCOMPARE(errorOf([&] { list.dump(notADir); }),
             QString("无法新建目录'" + notADir + "/tests'\n" + QString::fromLocal8Bit(strerror(ENOTDIR))));

    if (geteuid() != 0) {
        const QString locked = dir->filePath("locked");
        QVERIFY(QDir().mkdir(locked));
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner);
        const QString err = errorOf([&] { list.dump(locked); });
        QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(err, QString("无法新建目录'" + locked + "/tests'\n" + QString::fromLocal8Bit(strerror(EACCES))));
    }
}

void tst_db_base::rowsStayCorrectUnderManyChildren()
{
    // Rows are remembered, not searched: they must follow every change of
    // the child list.
    pki_base root("root");
    QList<pki_base *> expected;
    for (int i = 0; i < 300; i++) {
        expected << new pki_base(QString::number(i));
        root.appendChild(expected.last());
    }
    QCOMPARE(expected.at(299)->row(), 299);
    root.takeChild(expected.at(150));
    delete expected.takeAt(150);
    root.takeChild(expected.at(0));
    delete expected.takeAt(0);
    pki_base *moved = expected.takeLast();
    root.takeChild(moved);
    root.insertChild(10, moved);
    expected.insert(10, moved);
    pki_base *fresh = new pki_base("fresh");
    root.insertChild(0, fresh);
    expected.prepend(fresh);
    QCOMPARE(root.childCount(), int(expected.size()));
    for (int i = int(expected.size()) - 1; i >= 0; i--)
        QCOMPARE(expected.at(i)->row(), i);
    // A taken item keeps its parent pointer but has no row there.
    pki_base *taken = expected.at(5);
    root.takeChild(taken);
    QCOMPARE(taken->row(), -1);
    delete taken;
    // The pre-order walk and the list's index agree with the rows.
    testList list(dbPath(), nullptr, false);
    attachTester(&list);
    for (int i = 0; i < 50; i++)
        list.attachPKI(new testItem(QString::number(i)));
    pki_base *twenty = list.findByName("20");
    list.detachPKI(list.index(20, 0));
    delete twenty;
    QCOMPARE(list.rowCount(), 49);
    for (int i = 0; i < 49; i++)
        QCOMPARE(list.index(i, 0).data().toString(), QString::number(i < 20 ? i : i + 1));
    QCOMPARE(list.itemNames().size(), 49);
}

void tst_db_base::fillList(testList &list, int count)
{
    QList<pki_base *> items;
    for (int i = 0; i < count; i++)
        items << new testItem(QString("i%1").arg(i, 4, 10, QChar('0')), QString("p%1").arg(i));
    list.addPKIs(items);
}

void tst_db_base::selectRows(RezTreeView &view, const QList<int> &rows)
{
    QItemSelection sel;
    for (int r : rows)
        sel.select(view.model()->index(r, 0), view.model()->index(r, 0));
    view.selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void tst_db_base::deleteSelectedInOneBatch_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<int>>("rows");
    // Row removals and resets the views may be told of, at most.
    QTest::addColumn<int>("announcements");
    QTest::newRow("few, two runs") << 10 << QList<int>{ 1, 2, 5 } << 2;
    QTest::newRow("few, one run") << 10 << QList<int>{ 3, 4, 5, 6, 7 } << 1;
    QTest::newRow("few, every other row") << 10 << QList<int>{ 0, 2, 4, 6, 8 } << 5;
    QList<int> many;
    for (int r = 0; r < 150; r++)
        if (r % 5 != 0)
            many << r;
    // Thirty runs of four rows.
    QTest::newRow("many, thirty runs") << 150 << many << 30;
}

// However many rows go, their records are erased with one sync, the views
// are told once per run of rows at most, and list, file and view agree
// afterwards, with nothing left selected.
void tst_db_base::deleteSelectedInOneBatch()
{
    QFETCH(int, count);
    QFETCH(QList<int>, rows);
    QFETCH(int, announcements);
    testList list(dbPath());
    RezTreeView view;
    view.setModel(&list);
    attachTester(&list);
    attachTester(view.model());
    fillList(list, count);
    QStringList kept = list.itemNames();
    for (int i = int(rows.size()) - 1; i >= 0; i--)
        kept.removeAt(rows.at(i));
    selectRows(view, rows);
    QSignalSpy removals(&list, &QAbstractItemModel::rowsAboutToBeRemoved);
    QSignalSpy resets(&list, &QAbstractItemModel::modelAboutToBeReset);
    int syncs = 0;
    {
        IoTrace trace;
        list.deleteSelected(&view);
        syncs = trace.count("S");
    }
    // The confirmation naming the erasures (the commit point), then the
    // flags.
    QCOMPARE(syncs, 2);
    QVERIFY2(removals.size() + resets.size() <= announcements,
             qPrintable(QString("%1 removals, %2 resets").arg(removals.size()).arg(resets.size())));
    QCOMPARE(list.itemNames(), kept);
    QCOMPARE(storedNames(dbPath()), kept);
    QCOMPARE(shownColumn(view), kept);
    QVERIFY(view.selectionModel()->selectedIndexes().isEmpty());
    QVERIFY(!list.getCurrentIdx().isValid());
    QVERIFY(shell->errors.isEmpty());
}

void tst_db_base::deleteSelectedFailingMidway_data()
{
    QTest::addColumn<int>("failingWrite");
    QTest::newRow("the confirmation") << 1;
    QTest::newRow("the second flag, after the commit") << 3;
}

// The file refuses its writes from one write of the deletion on: at most
// one message is shown for the whole deletion, and the list keeps exactly
// the items whose records are still in the file.
void tst_db_base::deleteSelectedFailingMidway()
{
    QFETCH(int, failingWrite);
    testList list(dbPath());
    RezTreeView view;
    view.setModel(&list);
    attachTester(&list);
    fillList(list, 8);
    selectRows(view, { 0, 2, 3, 5, 7 });
    {
        FailingWrites full(FailingWrites::DiskFull, failingWrite);
        list.deleteSelected(&view);
    }
    // The deletion commits as one at its confirmation: before it nothing
    // is erased, after it all is.
    QVERIFY(shell->errors.size() <= 1);
    const QStringList stored = storedNames(dbPath());
    QCOMPARE(list.itemNames(), stored);
    QCOMPARE(shownColumn(view), stored);
    for (const char *n : { "i0001", "i0004", "i0006" })
        QVERIFY(stored.contains(n));
    QCOMPARE(stored.size(), failingWrite == 1 ? 8 : 3);
}

void tst_db_base::deleteSelectedKilledMidway_data()
{
    QTest::addColumn<int>("killedAtWrite");
    QTest::newRow("before its confirmation") << 1;
    QTest::newRow("at the second flag") << 3;
    QTest::newRow("at the last flag") << 6;
}

// A process killed while its deletion reaches the disk leaves every item
// whole or gone: the file opens again and reads every record it keeps.
void tst_db_base::deleteSelectedKilledMidway()
{
    QFETCH(int, killedAtWrite);
    {
        testList list(dbPath());
        fillList(list, 8);
    }
    testList list(dbPath());
    RezTreeView view;
    view.setModel(&list);
    selectRows(view, { 0, 2, 3, 5, 7 });
    fflush(nullptr);
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        int writes = 0;
        IoTrace trace;
        trace.onCall([&](db_file::ioOp op, qint64, qint64) {
            if (op == db_file::IO_WRITE && ++writes >= killedAtWrite)
                _exit(0);
            return 0;
        });
        list.deleteSelected(&view);
        _exit(3);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);

    db_file::openDatabase(dbPath());
    testList reopened(dbPath());
    QVERIFY(shell->errors.isEmpty());
    const QStringList stored = storedNames(dbPath());
    QCOMPARE(reopened.itemNames(), stored);
    // Killed before its confirmation nothing is erased; after it all is.
    QCOMPARE(stored.size(), killedAtWrite == 1 ? 8 : 3);
    for (int i = 0; i < 8; i++) {
        const QString name = QString("i%1").arg(i, 4, 10, QChar('0'));
        pki_base *item = reopened.findByName(name);
        if (item)
            QCOMPARE(item->columnData(1).toString(), QString("p%1").arg(i));
        else
            QVERIFY2(QList<int>({ 0, 2, 3, 5, 7 }).contains(i), qPrintable(name));
    }
}

// The question about 2,000 items names what fits and counts the rest; the
// box stays within the screen.
void tst_db_base::deleteQuestionFitsTheScreen()
{
    QMainWindow mw;
    testList list(dbPath(), &mw);
    RezTreeView view;
    view.setModel(&list);
    fillList(list, 2000);
    view.selectAll();
    MessageBox::setAnswerer(nullptr);
    const auto answerAgain = qScopeGuard([this] { initTestCase(); });
    QString text;
    int boxHeight = -1;
    int screenHeight = -1;
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        poll.stop();
        text = box->text();
        boxHeight = box->frameGeometry().height();
        screenHeight = box->screen()->availableGeometry().height();
        box->reject();
    });
    poll.start();
    list.deleteSelected(&view);
    poll.stop();

    QVERIFY(boxHeight > 0);
    QVERIFY2(boxHeight <= screenHeight, qPrintable(QString("%1 > %2").arg(boxHeight).arg(screenHeight)));
    QCOMPARE(list.rowCount(), 2000);
    const QRegularExpression shape("^删除测试项: ((?:'i\\d{4}' )+)……以及另外(\\d+)项 \\?\\n$");
    const QRegularExpressionMatch m = shape.match(text);
    QVERIFY2(m.hasMatch(), qPrintable(text.left(300)));
    const QStringList shown = m.captured(1).split(' ', Qt::SkipEmptyParts);
    QVERIFY(!shown.isEmpty());
    QCOMPARE(m.captured(2).toInt(), 2000 - shown.size());
    for (int i = 0; i < shown.size(); i++)
        QCOMPARE(shown.at(i), QString("'i%1'").arg(i, 4, 10, QChar('0')));
}

void tst_db_base::failedRenameAgreesWithFile_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("name"); // shown and stored afterwards
    QTest::addColumn<int>("errors");
    QTest::newRow("sync fails") << "S1" << "item" << 1;
    QTest::newRow("disk fails every sync") << "S*" << "item" << 1;
    // The old name could not be put back: the list takes the new one, and
    // says so.
    QTest::newRow("old name cannot be written back") << "S*W2" << "neu" << 2;
}

// A rename whose sync fails leaves the list and the file with one name;
// with the disk working again, saving and deleting the item meet its
// record, and it does not come back when the file is read again.
void tst_db_base::failedRenameAgreesWithFile()
{
    QFETCH(QString, faults);
    QFETCH(QString, name);
    QFETCH(int, errors);
    testList list(dbPath());
    attachTester(&list);
    list.addPKI(new testItem("item", "1"));
    list.addPKI(new testItem("other", "2"));
    bool renamed = false;
    {
        DiskFaults failing(faults);
        renamed = list.setData(list.index(0, 0), "neu", Qt::EditRole);
    }
    QCOMPARE(renamed, name == "neu");
    QCOMPARE(shell->errors.size(), errors);
    if (errors > 1)
        QVERIFY2(shell->errors.last().contains("'neu'"), qPrintable(shell->errors.last()));
    shell->errors.clear();
    // Whether a name the file holds now stays is unknown: no write goes to
    // the file until it is opened again (the shell closes it).
    QCOMPARE(db_file::inDoubt(dbPath()), errors > 1);
    if (db_file::inDoubt(dbPath()))
        db_file::openDatabase(dbPath());
    QCOMPARE(list.itemNames(), QStringList({ name, "other" }));
    QCOMPARE(storedNames(dbPath()), QStringList({ name, "other" }));

    auto *item = static_cast<testItem *>(list.itemOf(list.index(0, 0)));
    item->payload = "changed";
    list.savePKI(item);
    QCOMPARE(storedNames(dbPath()), QStringList({ "other", name }));
    list.setCurrentIdx(list.indexOf(item));
    list.deletePKI();
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    QCOMPARE(list.itemNames(), QStringList("other"));
    QCOMPARE(storedNames(dbPath()), QStringList("other"));
    db_file::openDatabase(dbPath());
    testList reread(dbPath());
    QCOMPARE(reread.itemNames(), QStringList("other"));
}

void tst_db_base::recordMissingUnderItsNameIsSaid_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("save") << "save";
    QTest::newRow("delete") << "delete";
    QTest::newRow("delete of the selected rows") << "deleteSelected";
}

// The record of a row carries another name than the row (renamed by a
// second window on the same file): a save must not write a second record
// under the row's name, and a delete that erases nothing says so.
void tst_db_base::recordMissingUnderItsNameIsSaid()
{
    QFETCH(QString, action);
    testList list(dbPath());
    RezTreeView view;
    view.setModel(&list);
    attachTester(&list);
    list.addPKI(new testItem("item", "1"));
    list.addPKI(new testItem("other", "2"));
    {
        db_file file(dbPath());
        QCOMPARE(file.renameRecord(ITEM_TYPE, "item", "elsewhere"), 0);
    }
    auto *item = static_cast<testItem *>(list.findByName("item"));
    if (action == "save") {
        item->payload = "changed";
        const QString err = errorOf([&] { list.savePKI(item); });
        QVERIFY2(err.contains("'item'"), qPrintable(err));
        QCOMPARE(list.itemNames(), QStringList({ "item", "other" }));
    } else {
        if (action == "delete") {
            list.setCurrentIdx(list.indexOf(item));
            list.deletePKI();
        } else {
            selectRows(view, { 0, 1 });
            list.deleteSelected(&view);
        }
        QCOMPARE(shell->errors.size(), 1);
        QVERIFY2(shell->errors.first().contains("'item'"), qPrintable(shell->errors.first()));
        QVERIFY(!shell->errors.first().contains("'other'"));
        QCOMPARE(list.itemNames(), QStringList(action == "delete" ? QStringList("other") : QStringList()));
    }
    QCOMPARE(storedNames(dbPath()), QStringList(action == "deleteSelected" ? QStringList("elsewhere")
                                                                           : QStringList({ "elsewhere", "other" })));
}

void tst_db_base::failedDeleteAgreesWithFile_data()
{
    QTest::addColumn<QString>("faults");
    QTest::addColumn<bool>("gone");
    // A sync that fails is the erasure failing: the flag is written back.
    QTest::newRow("flag written, sync fails") << "S1" << false;
    QTest::newRow("disk fails every sync") << "S*" << false;
    QTest::newRow("flag cannot be written") << "W1" << false;
    QTest::newRow("file cannot be read") << "R*" << false;
}

// Deleting the current row (the context menu's 删除) while the file
// fails: the row stays exactly when the record stays live, and a record
// flagged erased is what undelete offers once the row is gone.
void tst_db_base::failedDeleteAgreesWithFile()
{
    QFETCH(QString, faults);
    QFETCH(bool, gone);
    testList list(dbPath());
    attachTester(&list);
    list.addPKI(new testItem("a", "1"));
    list.addPKI(new testItem("b", "2"));
    list.setCurrentIdx(list.index(0, 0));
    {
        DiskFaults failing(faults);
        list.delete_ask();
    }
    QCOMPARE(shell->errors.size(), 1);
    shell->errors.clear();
    const QStringList stored = storedNames(dbPath());
    QCOMPARE(stored, gone ? QStringList("b") : QStringList({ "a", "b" }));
    QCOMPARE(list.itemNames(), stored);

    // With the disk working the row goes as any other.
    if (!gone) {
        list.setCurrentIdx(list.indexOf(list.findByName("a")));
        list.deletePKI();
        QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));
    }
    QCOMPARE(list.itemNames(), QStringList("b"));
    QCOMPARE(storedNames(dbPath()), QStringList("b"));
    testList reread(dbPath());
    QCOMPARE(reread.itemNames(), QStringList("b"));
}

void tst_db_base::deleteKeptAfterItsCommitIsSaid_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("faults");
    QTest::addColumn<QString>("said");
    QTest::addColumn<QStringList>("left");
    // The confirmation's sync (the commit point) works; flagging the
    // erased records afterwards does not.
    QTest::newRow("delete, the flag's sync fails") << "delete" << "S2" << "'a'" << QStringList({ "b", "c" });
    QTest::newRow("delete, the flag cannot be written") << "delete" << "W2" << "'a'" << QStringList({ "b", "c" });
    QTest::newRow("delete of the selected rows, the flags' sync fails")
        << "deleteSelected" << "S2" << "'a' 'b'" << QStringList("c");
    QTest::newRow("delete of the selected rows, a flag cannot be written")
        << "deleteSelected" << "W3" << "'a' 'b'" << QStringList("c");
}

// A delete that reached its commit point stands, whatever fails after it:
// the rows go, the records stay gone when the file is opened again, and
// the one message says what was deleted, as every kept write says what was
// kept.
void tst_db_base::deleteKeptAfterItsCommitIsSaid()
{
    QFETCH(QString, action);
    QFETCH(QString, faults);
    QFETCH(QString, said);
    QFETCH(QStringList, left);
    testList list(dbPath());
    RezTreeView view;
    view.setModel(&list);
    attachTester(&list);
    for (const char *name : { "a", "b", "c" })
        list.addPKI(new testItem(name, name));
    {
        DiskFaults failing(faults);
        if (action == "delete") {
            list.setCurrentIdx(list.index(0, 0));
            list.deletePKI();
        } else {
            selectRows(view, { 0, 1 });
            list.deleteSelected(&view);
        }
    }
    QVERIFY(!db_file::inDoubt(dbPath()));
    QCOMPARE(list.itemNames(), left);
    QCOMPARE(storedNames(dbPath()), left);
    QCOMPARE(shell->errors.size(), 1);
    const QString &message = shell->errors.first();
    QVERIFY2(message.startsWith(said + QString::fromUtf8("已删除；文件的整理将在下次打开数据库时完成：")),
             qPrintable(message));
    // The file's own text, which names the file, says what failed.
    QVERIFY2(message.contains("'" + dbPath() + "'"), qPrintable(message));
    db_file::openDatabase(dbPath());
    testList reread(dbPath());
    QCOMPARE(reread.itemNames(), left);
}

QTEST_MAIN(tst_db_base)
#include "tst_db_base.moc"
