/*
 * Builds a main window with one tree view per list in a tab widget and opens the database.
 * DbListsFactory then creates the lists, and each list model is paired with the view at the same
 * position. The destructor detaches the views before the lists are destroyed.
 */
#include "BenchWindow.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QTabWidget>

#include "CertTreeView.h"
#include "DbListsFactory.h"
#include "RezTreeView.h"
#include "db_file.h"
#include "db_x509.h"

BenchWindow::BenchWindow(const QString &db)
{
    tabs = new QTabWidget(&mainwin);
    // The names follow the enum order KEYS to CRLS, which must also be listsOf's order, since
    // models[i] is paired with views[i].
    const char *names[VIEWS] = { "keyView", "reqView", "certView", "tempView", "crlView" };
    for (int i = 0; i < VIEWS; i++) {
        views[i] = i == CERTIFICATES ? new CertTreeView : new RezTreeView;
        views[i]->setObjectName(names[i]);
        tabs->addTab(views[i], names[i]);
    }
    // The lists look for the window's view-state button.
    auto *button = new QPushButton(&mainwin);
    button->setObjectName("BNviewState");
    mainwin.setCentralWidget(tabs);
    tabs->setCurrentIndex(CERTIFICATES);
    mainwin.resize(1000, 700);
    mainwin.show();
    db_file::openDatabase(db);
    DbListsFactory factory(db, &mainwin, &lists);
    factory.create();
    const QList<db_base *> models = DbListsFactory::listsOf(lists);
    // When the factory yields fewer lists than views, the remaining views keep no model.
    for (int i = 0; i < VIEWS && i < models.size(); i++) {
        models[i]->setView(views[i]);
        views[i]->setModel(models[i]);
    }
    views[CERTIFICATES]->setRootIsDecorated(db_x509::treeView);
    QCoreApplication::processEvents();
}

BenchWindow::~BenchWindow()
{
    // Views drop their models first, so no view still refers to a list that destroy frees.
    for (RezTreeView *v : views)
        v->setModel(nullptr);
    DbListsFactory::destroy(&lists);
}

int BenchWindow::shownCertRows() const
{
    return views[CERTIFICATES]->model()->rowCount();
}
