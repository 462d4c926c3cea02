/*
 * Checks the tree views that show item lists through a sort proxy: RezTreeView and its certificate
 * subclass CertTreeView are given a testList and driven by model calls, key clicks and synthetic
 * context-menu events. Each test gets a fresh temporary directory for the list's database file,
 * and a ScriptedShell whose errors must be empty at cleanup, so a test that provokes an error must
 * clear it itself. Data-driven rows run one test body against both view kinds.
 * QAbstractItemModelTester is attached where sorting, inserts and row moves must keep the models
 * consistent, and every message box is answered with 0.
 */
#include <QtTest>

#include <QAbstractItemModelTester>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>

#include "CertTreeView.h"
#include "MessageBox.h"
#include "RezProxyModel.h"
#include "RezTreeView.h"
#include "ScriptedShell.h"
#include "db_base.h"
#include "errorEx.h"
#include "testItem.h"
#include "testList.h"

namespace {

// Returns either view behind the same base type, so a bool column of test data chooses the view
// kind.
std::unique_ptr<RezTreeView> makeView(bool cert)
{
    if (cert)
        return std::make_unique<CertTreeView>();
    return std::make_unique<RezTreeView>();
}

// Collects one column's display text over the top-level rows only, in the order the model (usually
// the proxy) presents them; child rows are not visited.
QStringList shownColumn(const QAbstractItemModel *m, int col)
{
    QStringList texts;
    for (int r = 0; r < m->rowCount(); r++)
        texts << m->index(r, col).data().toString();
    return texts;
}

// Sends the event synchronously to the viewport, with pos in viewport coordinates and the global
// position mapped from it, so the view's handler has run when the call returns.
void sendContextMenu(RezTreeView &view, const QPoint &pos)
{
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, view.viewport()->mapToGlobal(pos));
    QApplication::sendEvent(view.viewport(), &event);
}

} // namespace

// Registered so that QTest data columns can carry the throwing callbacks of
// contextMenuFailureIsShown.
Q_DECLARE_METATYPE(std::function<void()>)

class tst_views : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void construction_data();
    void construction();
    void indexConversions();
    void expandingWidensNameColumn_data();
    void expandingWidensNameColumn();
    void selectedSourceIndexes();
    void contextMenu();
    void contextMenuWithoutModel();
    void contextMenuFailureIsShown_data();
    void contextMenuFailureIsShown();
    void listGoneBeforeView();
    void serialOrdering_data();
    void serialOrdering();
    void equalSerialsStayAdjacent();
    void importIntoSortedView_data();
    void importIntoSortedView();
    void dataChangeAndPlace_data();
    void dataChangeAndPlace();
    void bulkImportIntoSortedView();
    void removeFromSortedView_data();
    void removeFromSortedView();

private:
    // Valid only after init has created dir.
    QString dbPath() const { return dir->filePath("views.vdb"); }
    void attachTester(QAbstractItemModel *m)
    {
        // The tester is parented to the model itself, so it is deleted with the model and checks
        // every change the model signals until then.
        new QAbstractItemModelTester(m, QAbstractItemModelTester::FailureReportingMode::QtTest, m);
    }

    // Created in init and deleted in cleanup, so each test function starts with an empty
    // directory.
    QTemporaryDir *dir = nullptr;
    // Collects the error messages shown by the code under test; cleanup fails the test if any
    // remain.
    ScriptedShell *shell = nullptr;
};

void tst_views::init()
{
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    shell = new ScriptedShell;
    // Any message box raised during a test returns answer 0 at once instead of waiting for input.
    MessageBox::setAnswerer([](QMessageBox::Icon, const QString &, const QStringList &) { return 0; });
}

void tst_views::cleanup()
{
    // Checked before deletion: a test that expects an error must clear shell->errors itself, as
    // contextMenuFailureIsShown does.
    QVERIFY(shell->errors.isEmpty());
    delete shell;
    delete dir;
}

void tst_views::construction_data()
{
    QTest::addColumn<bool>("cert");
    // The expected dynamicSortFilter of each view's proxy.
    QTest::addColumn<bool>("dynamic");
    // Both place new rows at once; the certificate view's rows still keep
    // their places when their data change (dataChangeAndPlace).
    QTest::newRow("plain") << false << true;
    QTest::newRow("certificates") << true << true;
}

void tst_views::construction()
{
    QFETCH(bool, cert);
    QFETCH(bool, dynamic);
    auto view = makeView(cert);
    // Fixed view settings, checked before any model is set: edits start only on the edit key, and
    // sorting is on.
    QVERIFY(view->alternatingRowColors());
    QCOMPARE(view->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(view->editTriggers(), QAbstractItemView::EditTriggers(QAbstractItemView::EditKeyPressed));
    QVERIFY(!view->rootIsDecorated());
    QVERIFY(view->uniformRowHeights());
    QVERIFY(view->isSortingEnabled());
    QVERIFY(!view->getBaseModel());
    // Only the certificate view's proxy is a RezProxyModel; the plain view's proxy must fail this
    // cast.
    QCOMPARE(bool(qobject_cast<RezProxyModel *>(view->getProxy())), cert);
    QCOMPARE(view->getProxy()->dynamicSortFilter(), dynamic);

    testList list(dbPath());
    view->setModel(&list);
    // The list is kept as the base model but shown through the proxy, which starts sorted by
    // column 0 ascending.
    QCOMPARE(view->getBaseModel(), static_cast<db_base *>(&list));
    QCOMPARE(view->model(), static_cast<QAbstractItemModel *>(view->getProxy()));
    QCOMPARE(view->getProxy()->sourceModel(), static_cast<QAbstractItemModel *>(&list));
    QCOMPARE(view->getProxy()->sortColumn(), 0);
    QCOMPARE(view->getProxy()->sortOrder(), Qt::AscendingOrder);

    // Taking the list away (the certificate list rebuilding its tree) and
    // giving it back.
    view->setModel(nullptr);
    QVERIFY(!view->getBaseModel());
    // With no list the view still has its proxy as model, now empty, so callers of model() need no
    // null check.
    QCOMPARE(view->model()->rowCount(), 0);
    list.addPKI(new testItem("b", "1"));
    list.addPKI(new testItem("a", "2"));
    // Items added while the list was detached appear sorted once it is attached again: b then a is
    // shown as a, b.
    view->setModel(&list);
    QCOMPARE(shownColumn(view->model(), 0), QStringList({ "a", "b" }));
}

void tst_views::indexConversions()
{
    testList list(dbPath());
    RezTreeView view;
    view.setModel(&list);
    list.addPKI(new testItem("b", "1"));
    list.addPKI(new testItem("a", "2"));

    // Items b (source row 0) and a (source row 1) are sorted, so proxy row 0 is a, which maps to
    // source row 1; the column passes through unchanged.
    const QModelIndex proxyFirst = view.model()->index(0, 1);
    const QModelIndex src = view.sourceIndex(proxyFirst);
    QCOMPARE(src.model(), static_cast<const QAbstractItemModel *>(&list));
    QCOMPARE(src.row(), 1);
    QCOMPARE(src.column(), 1);
    QCOMPARE(view.proxyIndex(src), proxyFirst);
    // Indexes of the wrong model convert to nothing.
    QVERIFY(!view.sourceIndex(src).isValid());
    QVERIFY(!view.proxyIndex(proxyFirst).isValid());
    QVERIFY(!view.sourceIndex(QModelIndex()).isValid());
}

// After a database is opened every node is collapsed: the columns fit the
// top level only, and a node opened later must not cut its children's
// longer, indented names nor their other columns.
void tst_views::expandingWidensNameColumn_data()
{
    QTest::addColumn<bool>("allBelow");
    QTest::newRow("node by node") << false;
    // "*" opens every node below the current one in one go.
    QTest::newRow("all below, by \"*\"") << true;
}

void tst_views::expandingWidensNameColumn()
{
    QFETCH(bool, allBelow);
    testList list(dbPath());
    RezTreeView view;
    view.setRootIsDecorated(true);
    view.setModel(&list);
    auto *parent = new testItem("p", "1");
    list.addPKI(parent);
    auto *middle = new testItem("m", "2");
    list.appendUnder(parent, middle);
    // A grandchild with a 60-character name and a 50-character payload, far wider than the top
    // level, so revealing it must widen columns 0 and 1.
    list.appendUnder(middle, new testItem(QString(60, QChar('w')), QString(50, QChar('v'))));
    // Fits the columns while only the top row is visible; that width is the baseline the expanded
    // widths are compared with.
    view.resizeToContents();
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const int collapsed = view.columnWidth(0);

    const QModelIndex top = view.model()->index(0, 0);
    const QModelIndex mid = view.model()->index(0, 0, top);
    if (allBelow) {
        view.setCurrentIndex(top);
        QTest::keyClick(&view, Qt::Key_Asterisk);
    } else {
        view.expand(top);
        view.expand(mid);
    }
    const QModelIndex child = view.model()->index(0, 0, mid);
    QVERIFY(child.isValid());
    // QTRY_VERIFY keeps processing events, since the widening may be applied after the expand call
    // returns.
    QTRY_VERIFY(view.columnWidth(0) > collapsed);
    QVERIFY(view.visualRect(child).isValid());
    // The name column must cover the child's indentation relative to the top row plus the width of
    // its text.
    QVERIFY(view.columnWidth(0) >= view.visualRect(child).left() - view.visualRect(top).left()
                                       + view.fontMetrics().horizontalAdvance(child.data().toString()));
    // The other columns of the rows revealed are not cut either.
    QVERIFY(view.columnWidth(1) >= view.fontMetrics().horizontalAdvance(child.siblingAtColumn(1).data().toString()));

    // A width the operator made wider is kept.
    view.collapse(top);
    // After collapsing, a hand-set width wider than the content must survive re-expanding;
    // processEvents lets any deferred resize run before the check.
    view.setColumnWidth(0, 2000);
    view.expand(top);
    QCoreApplication::processEvents();
    QCOMPARE(view.columnWidth(0), 2000);
}

void tst_views::selectedSourceIndexes()
{
    testList list(dbPath());
    RezTreeView view;
    view.setModel(&list);
    for (const char *n : { "c", "a", "b" })
        list.addPKI(new testItem(n, n));
    QVERIFY(view.selectedSourceIndexes().isEmpty());

    // Two whole rows of a list with five columns.
    QAbstractItemModel *m = view.model();
    view.selectionModel()->select(m->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    view.selectionModel()->select(m->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const QModelIndexList selected = view.selectedSourceIndexes();
    // Two whole rows of five columns give ten indexes, each mapped back to the list rather than
    // the proxy.
    QCOMPARE(selected.size(), 10);
    QStringList firstColumn;
    for (const QModelIndex &idx : selected) {
        QCOMPARE(idx.model(), static_cast<const QAbstractItemModel *>(&list));
        if (idx.column() == 0)
            firstColumn << idx.data().toString();
    }
    firstColumn.sort();
    // Proxy rows 0 and 2 of the sorted a, b, c are a and c; sorting the names removes any
    // dependence on selection order.
    QCOMPARE(firstColumn, QStringList({ "a", "c" }));
}

void tst_views::contextMenu()
{
    testList list(dbPath());
    RezTreeView view;
    view.resize(400, 300);
    view.setModel(&list);
    list.addPKI(new testItem("b", "1"));
    list.addPKI(new testItem("a", "2"));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // On a row: the list index of the item under the mouse.
    const QRect second = view.visualRect(view.model()->index(1, 0));
    // After sorting, proxy row 1 is b, which is source row 0, so the popup must receive b's list
    // index.
    sendContextMenu(view, second.center());
    QCOMPARE(list.popups.size(), 1);
    QCOMPARE(QModelIndex(list.popups.at(0)), list.indexOf(list.findByName("b")));
    // On empty space below the last row: the invalid index.
    sendContextMenu(view, QPoint(5, view.viewport()->height() - 5));
    QCOMPARE(list.popups.size(), 2);
    QVERIFY(!list.popups.at(1).isValid());
}

void tst_views::contextMenuFailureIsShown_data()
{
    QTest::addColumn<std::function<void()>>("fail");
    QTest::addColumn<QString>("shown");
    // The expected text is what the shell shows: an errorEx's own message, or for other exceptions
    // a fixed prefix followed by what() in parentheses.
    QTest::newRow("our error") << std::function<void()>([] { throw errorEx("写入失败"); })
                               << "写入失败";
    QTest::newRow("memory exhausted") << std::function<void()>([] { throw std::bad_alloc(); })
                                      << "操作失败 (std::bad_alloc)";
    QTest::newRow("library's own") << std::function<void()>([] { throw std::runtime_error("odd"); })
                                   << "操作失败 (odd)";
}

// A menu action runs inside the event loop: whatever it throws is shown,
// and the view goes on.
void tst_views::contextMenuFailureIsShown()
{
    QFETCH(std::function<void()>, fail);
    QFETCH(QString, shown);
    testList list(dbPath());
    // The list's popup hook runs the throwing callback inside the view's event handling.
    list.onPopup = fail;
    RezTreeView view;
    view.setModel(&list);
    list.addPKI(new testItem("a", "1"));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    sendContextMenu(view, view.visualRect(view.model()->index(0, 0)).center());
    // The exception does not escape sendEvent and is reported exactly once; clearing it lets
    // cleanup pass.
    QCOMPARE(shell->errors, QStringList(shown));
    shell->errors.clear();
    list.onPopup = nullptr;
    sendContextMenu(view, view.visualRect(view.model()->index(0, 0)).center());
    // Both menus reached the list, including the one whose hook threw, so the view keeps working
    // after a failure.
    QCOMPARE(list.popups.size(), 2);
}

void tst_views::contextMenuWithoutModel()
{
    RezTreeView view;
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Without any list, the menu, the selection conversion and resizing must all do nothing rather
    // than fail.
    sendContextMenu(view, QPoint(5, 5));
    QVERIFY(view.selectedSourceIndexes().isEmpty());
    view.resizeToContents();
}

void tst_views::listGoneBeforeView()
{
    // Closing the database deletes the lists while the views live on.
    RezTreeView view;
    auto list = std::make_unique<testList>(dbPath());
    view.setModel(list.get());
    list->addPKI(new testItem("a", "1"));
    view.selectAll();
    // The list is deleted while the view still has a selection; the view must then drop its base
    // model and produce no source indexes or menu for it.
    list.reset();
    QVERIFY(!view.getBaseModel());
    QVERIFY(view.selectedSourceIndexes().isEmpty());
    sendContextMenu(view, QPoint(5, 5));
}

void tst_views::serialOrdering_data()
{
    QTest::addColumn<bool>("cert");
    QTest::addColumn<QStringList>("serials");
    QTest::addColumn<QStringList>("ascending");
    // The certificate view orders serial hex strings by value, the plain view by text: 0100, 1A,
    // 02 become 02, 1A, 0100 by value but 0100, 02, 1A as text.
    const QStringList serials{ "0100", "1A", "02" };
    QTest::newRow("certificates") << true << serials << QStringList({ "02", "1A", "0100" });
    QTest::newRow("plain") << false << serials << QStringList({ "0100", "02", "1A" });
    // Value order ignores length and text: FF (255) comes before 0100 (256), and 0A (10) before 10
    // (16).
    const QStringList byValue{ "FF", "10", "0A", "09", "0100", "010000" };
    QTest::newRow("certificates by value")
        << true << byValue << QStringList({ "09", "0A", "10", "FF", "0100", "010000" });
}

void tst_views::serialOrdering()
{
    QFETCH(bool, cert);
    QFETCH(QStringList, serials);
    QFETCH(QStringList, ascending);
    testList list(dbPath());
    auto view = makeView(cert);
    view->setModel(&list);
    // The tester watches the proxy through every sort below.
    attachTester(view->model());
    int n = 0;
    for (const QString &s : serials)
        list.addPKI(new testItem(QString("item%1").arg(n++), "p", s));

    view->sortByColumn(RezProxyModel::SERIAL_COLUMN, Qt::AscendingOrder);
    QCOMPARE(shownColumn(view->model(), 2), ascending);
    view->sortByColumn(RezProxyModel::SERIAL_COLUMN, Qt::DescendingOrder);
    // Descending is exactly the reverse of ascending here because the serials are distinct.
    std::reverse(ascending.begin(), ascending.end());
    QCOMPARE(shownColumn(view->model(), 2), ascending);
    // Other columns sort by their texts in both views.
    view->sortByColumn(1, Qt::AscendingOrder);
    // Sorting by the payload column first, where every value is p, then by name descending puts
    // the last-added name first; text order makes this hold only while there are fewer than ten
    // items.
    view->sortByColumn(0, Qt::DescendingOrder);
    QCOMPARE(shownColumn(view->model(), 0).first(), QString("item%1").arg(serials.size() - 1));
}

void tst_views::equalSerialsStayAdjacent()
{
    testList list(dbPath());
    CertTreeView view;
    view.setModel(&list);
    const QStringList serials{ "1A", "02", "1A", "0100", "02", "1A" };
    int n = 0;
    for (const QString &s : serials)
        list.addPKI(new testItem(QString("c%1").arg(n++), "p", s));
    view.sortByColumn(RezProxyModel::SERIAL_COLUMN, Qt::AscendingOrder);
    // Six items with three distinct serials must come out as runs of equal values in ascending
    // value order.
    QCOMPARE(shownColumn(view.model(), 2), QStringList({ "02", "02", "1A", "1A", "1A", "0100" }));
}

void tst_views::importIntoSortedView_data()
{
    QTest::addColumn<bool>("cert");
    QTest::addColumn<int>("column");
    // Names, payloads and serials rise together (a/01/01 up to x/24/18), so one expected name
    // order checks every sort column.
    QTest::newRow("plain by name") << false << 0;
    QTest::newRow("plain by payload") << false << 1;
    QTest::newRow("certificates by name") << true << 0;
    QTest::newRow("certificates by serial") << true << 2;
}

void tst_views::importIntoSortedView()
{
    QFETCH(bool, cert);
    QFETCH(int, column);
    testList list(dbPath());
    list.addPKI(new testItem("m", "13", "0D"));
    list.addPKI(new testItem("c", "03", "03"));
    auto view = makeView(cert);
    view->setModel(&list);
    // Testers on both the list and the proxy check the insert signals of the batch and the single
    // add.
    attachTester(&list);
    attachTester(view->model());
    view->sortByColumn(column, Qt::AscendingOrder);

    // Import several at once, out of order.
    QList<pki_base *> items{ new testItem("x", "24", "18"), new testItem("a", "01", "01"),
                             new testItem("k", "11", "0B"), new testItem("b", "02", "02") };
    // Four unsorted items in one batch, then one more alone, into a view that is already sorted.
    list.addPKIs(items);
    list.addPKI(new testItem("d", "04", "04"));

    const QAbstractItemModel *m = view->model();
    QCOMPARE(m->rowCount(), 7);
    for (int r = 0; r < m->rowCount(); r++) {
        // Every row shows its own item in every column.
        const pki_base *item = list.itemOf(view->sourceIndex(m->index(r, 0)));
        for (int c = 0; c < 5; c++)
            QCOMPARE(m->index(r, c).data(), item->columnData(c));
    }
    // The order holds at once, in both views.
    const QStringList sorted{ "a", "b", "c", "d", "k", "m", "x" };
    QCOMPARE(shownColumn(m, 0), sorted);
    for (int r = 0; r < m->rowCount(); r++) {
        const pki_base *item = list.itemOf(view->sourceIndex(m->index(r, 0)));
        QCOMPARE(m->index(r, 1).data(), item->columnData(1));
    }
}

void tst_views::dataChangeAndPlace_data()
{
    QTest::addColumn<bool>("cert");
    QTest::addColumn<Qt::SortOrder>("order");
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("newName");
    QTest::addColumn<QStringList>("afterRename");
    // Renaming the first shown row a to z: the plain view re-sorts it to the end, the certificate
    // view leaves it in place until sorted again.
    QTest::newRow("plain moves the row")
            << false << Qt::AscendingOrder << 0 << "z" << QStringList({ "b", "c", "z" });
    QTest::newRow("certificates keep it")
            << true << Qt::AscendingOrder << 0 << "z" << QStringList({ "z", "b", "c" });
    // In descending order row 2 holds a, so it is the one renamed.
    QTest::newRow("plain moves the row, descending")
            << false << Qt::DescendingOrder << 2 << "z" << QStringList({ "z", "c", "b" });
    QTest::newRow("certificates keep it, descending")
            << true << Qt::DescendingOrder << 2 << "z" << QStringList({ "c", "b", "z" });
}

void tst_views::dataChangeAndPlace()
{
    QFETCH(bool, cert);
    QFETCH(Qt::SortOrder, order);
    QFETCH(int, row);
    QFETCH(QString, newName);
    QFETCH(QStringList, afterRename);
    testList list(dbPath());
    for (const char *n : { "c", "a", "b" })
        list.addPKI(new testItem(n, n));
    auto view = makeView(cert);
    view->setModel(&list);
    attachTester(view->model());
    view->sortByColumn(0, order);
    QStringList sorted{ "a", "b", "c" };
    if (order == Qt::DescendingOrder)
        std::reverse(sorted.begin(), sorted.end());
    QCOMPARE(shownColumn(view->model(), 0), sorted);
    // setData through the proxy renames the item; processEvents lets any queued re-sort run before
    // the order is read.
    QVERIFY(view->model()->setData(view->model()->index(row, 0), newName));
    QCoreApplication::processEvents();
    QCOMPARE(shownColumn(view->model(), 0), afterRename);
    // A row that comes in still takes its sorted place.
    list.addPKI(new testItem("bb", "bb"));
    QStringList withNew = afterRename;
    // bb goes right after b when ascending and right before it when descending; for the plain
    // ascending row b, c, z becomes b, bb, c, z, for the certificate row z, b, c becomes z, b, bb,
    // c.
    withNew.insert(withNew.indexOf("b") + (order == Qt::AscendingOrder ? 1 : 0), "bb");
    QCOMPARE(shownColumn(view->model(), 0), withNew);
    // Clicking the header sorts again.
    view->sortByColumn(0, order == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder);
    view->sortByColumn(0, order);
    QStringList resorted = withNew;
    resorted.sort();
    if (order == Qt::DescendingOrder)
        std::reverse(resorted.begin(), resorted.end());
    QCOMPARE(shownColumn(view->model(), 0), resorted);
}

void tst_views::bulkImportIntoSortedView()
{
    // A list that hangs items named "sub..." under the first item, as the
    // certificate list hangs certificates under their signers.
    class treeList : public testList
    {
    public:
        treeList() : testList("/dev/null") {}
        void attachPKI(pki_base *item) override
        {
            const bool sub = item->getIntName().startsWith("sub");
            // Names starting with sub go under the first top-level row, all others to the top
            // level, so the first item attached must not be a sub item.
            appendUnder(sub ? rootItem->child(0) : nullptr, item);
        }
    };
    treeList list;
    list.attachPKI(new testItem("top", "t"));
    RezTreeView view;
    view.setModel(&list);
    attachTester(&list);
    attachTester(view.model());
    QSignalSpy resets(&list, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);

    // Exactly BULK_RESET_ITEMS items; the test expects addPKIs to signal one model reset and no
    // row inserts for this many.
    const int count = db_base::BULK_RESET_ITEMS;
    QList<pki_base *> items;
    for (int i = 0; i < count; i++)
        items << new testItem(QString("%1%2").arg(i % 10 ? "n" : "sub").arg((i * 7919) % count), "p");
    list.addPKIs(items);
    // addPKIs takes the items and empties the list passed in.
    QVERIFY(items.isEmpty());
    QCOMPARE(resets.size(), 1);
    QCOMPARE(inserted.size(), 0);
    // The sub items sit under top; every other item plus top is a top-level row.
    QCOMPARE(list.rowCount(), 1 + count - count / 10);
    QCOMPARE(list.rowCount(list.index(0, 0)), count / 10);

    // The view is sorted again at once, and later changes are announced
    // row by row as before.
    const QStringList shown = shownColumn(view.model(), 0);
    QStringList sorted = shown;
    sorted.sort();
    QCOMPARE(shown, sorted);
    // After the bulk reset a single attach is signalled as one row insert again, and a sorts to
    // the first row at once.
    list.attachPKI(new testItem("a", "p"));
    QCOMPARE(inserted.size(), 1);
    QCOMPARE(view.model()->index(0, 0).data().toString(), QString("a"));
}

void tst_views::removeFromSortedView_data()
{
    QTest::addColumn<bool>("cert");
    QTest::newRow("plain") << false;
    QTest::newRow("certificates") << true;
}

void tst_views::removeFromSortedView()
{
    QFETCH(bool, cert);
    testList list(dbPath());
    for (const char *n : { "d", "b", "e", "a", "c" })
        list.addPKI(new testItem(n, n));
    auto view = makeView(cert);
    view->setModel(&list);
    attachTester(view->model());
    // Shown sorted as a, b, c, d, e, so proxy rows 1 and 3 are b and d, and deleting them leaves
    // a, c, e.
    view->selectionModel()->select(view->model()->index(1, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    view->selectionModel()->select(view->model()->index(3, 0),
                                   QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list.deleteSelected(view.get());
    QCOMPARE(shownColumn(view->model(), 0), QStringList({ "a", "c", "e" }));
    // The list itself keeps its insertion order d, b, e, a, c without b and d.
    QCOMPARE(list.itemNames(), QStringList({ "e", "a", "c" }));
}

QTEST_MAIN(tst_views)
#include "tst_views.moc"
