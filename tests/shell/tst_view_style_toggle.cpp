#include <QtTest>

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>

#include "CertDetail.h"
#include "MainWindow.h"
#include "MessageBox.h"
#include "ModalDriver.h"
#include "RezTreeView.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "db_x509.h"
#include "hashBox.h"
#include "opensslInit.h"
#include "pki_x509.h"

namespace {

QString u(const char *s) { return QString::fromUtf8(s); }

// The texts in column 0 of a view, depth first, children in brackets.
QString shown(const QAbstractItemModel *m, const QModelIndex &parent = QModelIndex())
{
    QStringList parts;
    for (int r = 0; r < m->rowCount(parent); r++) {
        const QModelIndex idx = m->index(r, 0, parent);
        QString s = idx.data().toString();
        if (m->rowCount(idx) > 0)
            s += "(" + shown(m, idx) + ")";
        parts << s;
    }
    return parts.join(' ');
}

QModelIndex rowNamed(const QAbstractItemModel *m, const QString &name)
{
    const QModelIndexList found =
        m->match(m->index(0, 0), Qt::DisplayRole, name, 1, Qt::MatchExactly | Qt::MatchRecursive);
    return found.value(0);
}

QAction *helpEntry(MainWindow &mw, const QString &text)
{
    for (QAction *menu : mw.menuBar()->actions()) {
        if (!menu->menu())
            continue;
        for (QAction *a : menu->menu()->actions())
            if (a->text() == text)
                return a;
    }
    return nullptr;
}

} // namespace

// The certificate tab's view button in the real window, and the Help
// menu's style entry.
class tst_view_style_toggle : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void viewButtonSwitchesTheRealView();
    void viewButtonWithoutDatabase();
    void styleEntryToggles();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    // Opens a database with the chain root > inter > leaf in mw.
    void openWithChain(MainWindow &mw);

    QTemporaryDir dir;
    QStringList boxes;
    int dbCount = 0;
};

void tst_view_style_toggle::initTestCase()
{
    QVERIFY(opensslInit());
    hashBox::fillDigestTable();
    QVERIFY(dir.isValid());
    QVERIFY(TestPki::selfSigned(dir.path(), "root", "/CN=Toggle Root",
                                { "-addext", "basicConstraints=critical,CA:TRUE" }));
    QVERIFY(TestFiles::writeAll(path("ca.ext"), "basicConstraints=critical,CA:TRUE\n"));
    QVERIFY(TestPki::issued(dir.path(), "inter", "/CN=Toggle Inter", "root", 2, "ca.ext"));
    QVERIFY(TestPki::issued(dir.path(), "leaf", "/CN=Toggle Leaf", "inter", 3));
}

void tst_view_style_toggle::init()
{
    boxes.clear();
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        boxes << text;
        return 0;
    });
    db_x509::treeView = true;
}

void tst_view_style_toggle::cleanup()
{
    MessageBox::setAnswerer(nullptr);
    db_x509::treeView = true;
}

void tst_view_style_toggle::openWithChain(MainWindow &mw)
{
    const QString file = path(QString("toggle%1.vdb").arg(++dbCount));
    mw.readCommandLine({ "rozi", file });
    QVERIFY(mw.isDbOpen());
    // Out of order: the tree does not depend on it.
    for (const char *name : { "leaf", "root", "inter" }) {
        auto *c = new pki_x509(QString());
        c->loadFromFile(path(QString(name) + ".pem"));
        c->setIntName(name);
        mw.lists().certDb->importPKI(c);
    }
}

void tst_view_style_toggle::viewButtonSwitchesTheRealView()
{
    ScriptedShell shell;
    shell.queuePassword("");
    shell.queuePassword("");
    MainWindow mw;
    mw.resize(900, 600);
    mw.show();
    QVERIFY(QTest::qWaitForWindowExposed(&mw));
    openWithChain(mw);
    RezTreeView *view = mw.certView;
    QCOMPARE(shown(view->model()), QString("root(inter(leaf))"));
    QVERIFY(view->rootIsDecorated());
    QCOMPARE(mw.BNviewState->text(), u("罗列显示(&V)"));

    mw.BNviewState->click();
    QVERIFY(!db_x509::treeView);
    QCOMPARE(mw.BNviewState->text(), u("层叠显示(&V)"));
    QVERIFY(!view->rootIsDecorated());
    QCOMPARE(view->model()->rowCount(), 3);
    QCOMPARE(shown(view->model()).split(' ').size(), 3);

    // A double click on a row of the flat view opens the certificate shown
    // there, through the view's sorting.
    view->sortByColumn(0, Qt::DescendingOrder);
    const QModelIndex leafRow = rowNamed(view->model(), "leaf");
    QVERIFY(leafRow.isValid());
    QString opened;
    ModalDriver::whenModal([&](QWidget *w) {
        auto *dlg = qobject_cast<CertDetail *>(w);
        QVERIFY(dlg);
        opened = dlg->descr->text();
        dlg->accept();
    });
    view->scrollTo(leafRow);
    QTRY_VERIFY(view->visualRect(leafRow).isValid());
    const QPoint at = view->visualRect(leafRow).center();
    QCOMPARE(view->indexAt(at), leafRow);
    // As the system delivers it: a click, then the second press as a
    // double click.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTRY_COMPARE(opened, QString("leaf"));

    // Back to the tree; the links were never lost.
    mw.BNviewState->click();
    QVERIFY(db_x509::treeView);
    QCOMPARE(mw.BNviewState->text(), u("罗列显示(&V)"));
    QVERIFY(view->rootIsDecorated());
    view->sortByColumn(0, Qt::AscendingOrder);
    QCOMPARE(shown(view->model()), QString("root(inter(leaf))"));
    QVERIFY(boxes.isEmpty());
    QVERIFY2(shell.errors.isEmpty(), qPrintable(shell.errors.join('\n')));

    // The flat view holds for the next database opened.
    mw.BNviewState->click();
    openWithChain(mw);
    QCOMPARE(mw.BNviewState->text(), u("层叠显示(&V)"));
    QVERIFY(!mw.certView->rootIsDecorated());
    QCOMPARE(mw.certView->model()->rowCount(), 3);
}

void tst_view_style_toggle::viewButtonWithoutDatabase()
{
    ScriptedShell shell;
    MainWindow mw;
    QVERIFY(!mw.isDbOpen());
    // The button frame is disabled; its slot, reached anyway, switches
    // nothing that is not there and leaves the view as the mode says.
    QMetaObject::invokeMethod(&mw, "on_BNviewState_clicked");
    QVERIFY(db_x509::treeView);
    QVERIFY(mw.certView->rootIsDecorated());
    QVERIFY(boxes.isEmpty());
}

void tst_view_style_toggle::styleEntryToggles()
{
    ScriptedShell shell;
    MainWindow mw;
    mw.initStyle();
    QCOMPARE(QApplication::style()->name(), QString("fusion"));
    QAction *entry = helpEntry(mw, u("风格(&S)"));
    QVERIFY(entry);
    QVERIFY(entry->isEnabled());

    entry->trigger();
    QCOMPARE(QApplication::style()->name(), QString("windows"));
    // The window's own widgets take the new style at once.
    QCOMPARE(mw.style()->name(), QString("windows"));
    QCOMPARE(mw.BNviewState->style()->name(), QString("windows"));
    entry->trigger();
    QCOMPARE(QApplication::style()->name(), QString("fusion"));
    QCOMPARE(mw.certView->style()->name(), QString("fusion"));

    // "-s" always comes back to the first style, then the entry toggles
    // from there.
    entry->trigger();
    mw.readCommandLine({ "rozi", "-s" });
    QCOMPARE(QApplication::style()->name(), QString("fusion"));
    entry->trigger();
    QCOMPARE(QApplication::style()->name(), QString("windows"));
    QVERIFY(boxes.isEmpty());
}

QTEST_MAIN(tst_view_style_toggle)
#include "tst_view_style_toggle.moc"
