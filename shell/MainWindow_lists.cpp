// The main window's lists: making them and wiring them to the views, the
// wizard's dialogs and its view of the database, and deleting them.
#include "MainWindow.h"

#include <QPixmap>

#include "DbWizardSources.h"
#include "NewX509.h"
#include "RezTreeView.h"
#include "db_crl.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"

MainWindow::ListMaker MainWindow::listMaker;

// The lists are made and wired to one another in one place, shared with
// the tests; the window adds its own wiring: views, the wizard's dialogs
// and its sources.
void MainWindow::createLists()
{
    DbListsFactory factory(dbFileName, this, &dbLists);
    factory.maker = listMaker;
    // Each list is the window's to delete as soon as it exists, should a
    // later one fail.
    factory.made = [this](int kind, db_base *list) {
        models[DbListsFactory::order().indexOf(kind)] = list;
    };
    factory.create();
    connectLists();

    // Icon sizes of the views follow their items' pictures.
    const QPixmap *first[5] = { pki_key::icons[0], pki_x509req::icons[0], pki_x509::icons[0],
                                pki_temp::icon, pki_crl::icon };
    const auto views = tabViews();
    // The tree's decoration comes first: the name column is fitted to the
    // indented names when the rows arrive.
    certView->setRootIsDecorated(db_x509::treeView);
    for (int i = 0; i < 5; i++) {
        if (first[i])
            views[i]->setIconSize(first[i]->size());
        models[i]->setView(views[i]);
        views[i]->setModel(models[i]);
    }
    BNviewState->setText(db_x509::treeView ? QString::fromUtf8("罗列显示(&V)")
                                           : QString::fromUtf8("层叠显示(&V)"));
}

// What the window wires itself: the wizards the lists open, and the
// wizard's view of the database.
void MainWindow::connectLists()
{
    db_x509req *reqs = dbLists.reqDb;
    db_x509 *certs = dbLists.certDb;
    db_temp *temps = dbLists.tempDb;

    if (certs)
        connect(certs, &db_base::connNewX509, this, &MainWindow::connNewX509);
    if (reqs)
        connect(reqs, &db_base::connNewX509, this, &MainWindow::connNewX509);

    wizardSources.reset(new DbWizardSources(&dbLists));
    if (reqs)
        reqs->setWizardSources(wizardSources.get());
    if (certs)
        certs->setWizardSources(wizardSources.get());
    if (temps)
        temps->setWizardSources(wizardSources.get());
    applyWizardSettings();
}

NewX509Settings MainWindow::wizardSettings() const
{
    NewX509Settings settings;
    settings.ekuNids = ekuNids;
    settings.dnNids = dnNids;
    settings.aiaNids = aiaNids;
    settings.mandatoryDn = mandatory_dn;
    return settings;
}

// The wizard is told again whenever the mandatory subject entries change
// (settings read, options accepted).
void MainWindow::applyWizardSettings()
{
    const NewX509Settings settings = wizardSettings();
    if (dbLists.reqDb)
        dbLists.reqDb->setWizardSettings(settings);
    if (dbLists.certDb)
        dbLists.certDb->setWizardSettings(settings);
    if (dbLists.tempDb)
        dbLists.tempDb->setWizardSettings(settings);
}

void MainWindow::connNewX509(NewX509 *dlg)
{
    if (!dlg)
        return;
    if (db_key *keys = dbLists.keyDb) {
        // A generated key goes to the wizard that asked for it, and to no
        // other: one made from the key tab leaves an open wizard's choice.
        connect(dlg, &NewX509::genKey, keys, [keys, dlg] { keys->newItemFor(dlg); });
        connect(keys, &db_key::keyDoneFor, dlg, [dlg](QObject *requester, const QString &name) {
            if (requester == dlg)
                dlg->newKeyDone(name);
        });
    }
    if (db_x509req *reqs = dbLists.reqDb)
        connect(dlg, &NewX509::showReq, reqs, qOverload<const QString &>(&db_base::showItem));
}

// The views let go first, then the lists are deleted in the order
// revocation lists, requests, certificates, templates, keys.
void MainWindow::deleteLists()
{
    for (RezTreeView *v : tabViews())
        v->setModel(nullptr);
    const QList<db_base *> published = DbListsFactory::listsOf(dbLists);
    DbListsFactory::destroy(&dbLists);
    // A list the factory did not publish (a stand-in of another class) is
    // the window's alone to delete.
    for (db_base *&list : models) {
        if (!published.contains(list))
            delete list;
        list = nullptr;
    }
    wizardSources.reset();
}

db_base *MainWindow::listOf(int kind) const
{
    return kind >= 0 && kind < 5 ? models[kind] : nullptr;
}
