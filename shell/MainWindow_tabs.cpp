// The main window's tabs: what their buttons and a double click in their
// views do to the list behind each tab.
#include "MainWindow.h"

#include "RezTreeView.h"
#include "db_crl.h"
#include "db_key.h"
#include "db_temp.h"
#include "db_x509.h"
#include "db_x509req.h"
#include "importFiles.h"
#include "load_cert.h"
#include "load_key.h"
#include "load_pkcs12.h"
#include "load_pkcs7.h"
#include "load_req.h"

// Each kind is also the index listOf looks up, in the order of tabViews and the models array: key
// 0, request 1, certificate 2, template 3, revocation list 4. Any value outside 0..4 yields no
// list, so the action does nothing.
enum { keyKind, reqKind, certKind, tempKind, crlKind };

// Runs op on the list of the given kind when a database is open.
void MainWindow::onList(int kind, const std::function<void(db_base *)> &op)
{
    // The open flag is checked before the list, so no action runs between close_database and the
    // next successful opening.
    if (!dbOpen)
        return;
    db_base *list = listOf(kind);
    // A kind whose list was never made gives null here and is skipped without a message.
    if (!list)
        return;
    showingErrors([&] {
        op(list);
    });
}

void MainWindow::showFromView(int kind, RezTreeView *view, const QModelIndex &index)
{
    // sourceIndex turns the view's index into the index the list itself understands before
    // showItem. The view and the index are captured by value, and the lambda runs at once inside
    // onList.
    onList(kind, [view, index](db_base *list) { list->showItem(view->sourceIndex(index)); });
}

std::function<void(db_base *)> MainWindow::selected(void (db_base::*op)(RezTreeView *), RezTreeView *view)
{
    // Binds a selection operation of db_base to one view. For example,
    // selected(&db_base::deleteSelected, keyView) deletes the rows selected in keyView from
    // whichever list onList hands it.
    return [op, view](db_base *list) { (list->*op)(view); };
}

// An operation of one list class; a list of another class (a test's
// stand-in) does nothing.
template <class List> static std::function<void(db_base *)> on(void (List::*op)())
{
    // qobject_cast yields null for a list of another class, so the call is skipped silently rather
    // than made on the wrong type.
    return [op](db_base *list) {
        if (List *l = qobject_cast<List *>(list))
            (l->*op)();
    };
}

// The file imports of the key, request and certificate tabs go through the
// import collector with the kind's descriptor, like the command line.
template <class Load> std::function<void(db_base *)> MainWindow::importWith()
{
    // The list argument is ignored because importFiles sorts into all of dbLists. The kind given
    // to onList only decides whether the import runs, that is, whether a database is open and that
    // kind's list exists.
    return [this](db_base *) {
        // A fresh descriptor of the file kind is made for each click.
        Load load;
        importFiles(this, &dbLists, load);
    };
}

void MainWindow::on_keyView_doubleClicked(const QModelIndex &i) { showFromView(keyKind, keyView, i); }
void MainWindow::on_reqView_doubleClicked(const QModelIndex &i) { showFromView(reqKind, reqView, i); }
void MainWindow::on_certView_doubleClicked(const QModelIndex &i) { showFromView(certKind, certView, i); }
void MainWindow::on_tempView_doubleClicked(const QModelIndex &i) { showFromView(tempKind, tempView, i); }
void MainWindow::on_crlView_doubleClicked(const QModelIndex &i) { showFromView(crlKind, crlView, i); }

void MainWindow::on_BNnewKey_clicked() { onList(keyKind, on<db_key>(&db_key::newItem)); }
void MainWindow::on_BNexportKey_clicked() { onList(keyKind, selected(&db_base::storeSelected, keyView)); }
void MainWindow::on_BNimportKey_clicked() { onList(keyKind, importWith<load_key>()); }
// This is the same action as on_BNimportPKCS12_clicked. It runs only while a certificate list
// exists.
void MainWindow::on_BNimportPFX_clicked() { onList(certKind, importWith<load_pkcs12>()); }
void MainWindow::on_BNdetailsKey_clicked() { onList(keyKind, selected(&db_base::showSelected, keyView)); }
void MainWindow::on_BNdeleteKey_clicked() { onList(keyKind, selected(&db_base::deleteSelected, keyView)); }

// qOverload<> picks the newItem that takes no arguments, since db_x509req has more than one
// newItem.
void MainWindow::on_BNnewReq_clicked() { onList(reqKind, on<db_x509req>(qOverload<>(&db_x509req::newItem))); }
void MainWindow::on_BNexportReq_clicked() { onList(reqKind, selected(&db_base::storeSelected, reqView)); }
void MainWindow::on_BNimportReq_clicked() { onList(reqKind, importWith<load_req>()); }
void MainWindow::on_BNdetailsReq_clicked() { onList(reqKind, selected(&db_base::showSelected, reqView)); }
void MainWindow::on_BNdeleteReq_clicked() { onList(reqKind, selected(&db_base::deleteSelected, reqView)); }

void MainWindow::on_BNnewCert_clicked() { onList(certKind, on<db_x509>(&db_x509::newItem)); }
void MainWindow::on_BNexportCert_clicked() { onList(certKind, selected(&db_base::storeSelected, certView)); }
void MainWindow::on_BNimportCert_clicked() { onList(certKind, importWith<load_cert>()); }
void MainWindow::on_BNdetailsCert_clicked() { onList(certKind, selected(&db_base::showSelected, certView)); }
void MainWindow::on_BNdeleteCert_clicked() { onList(certKind, selected(&db_base::deleteSelected, certView)); }
void MainWindow::on_BNimportPKCS12_clicked() { onList(certKind, importWith<load_pkcs12>()); }
void MainWindow::on_BNimportPKCS7_clicked() { onList(certKind, importWith<load_pkcs7>()); }

// The view's root decoration follows the list's mode at once, also when
// no list could switch.
void MainWindow::on_BNviewState_clicked()
{
    onList(certKind, on<db_x509>(&db_x509::toggleView));
    // This line reads the flag after the toggle. When no db_x509 list could toggle, the flag is
    // unchanged and the decoration is simply set to it again.
    certView->setRootIsDecorated(db_x509::treeView);
}

void MainWindow::on_BNnewTemp_clicked() { onList(tempKind, on<db_temp>(&db_temp::newItem)); }
void MainWindow::on_BNchangeTemp_clicked() { onList(tempKind, selected(&db_base::showSelected, tempView)); }
void MainWindow::on_BNdeleteTemp_clicked() { onList(tempKind, selected(&db_base::deleteSelected, tempView)); }
// Templates and revocation lists are imported through their own list's load, not through the
// import collector.
void MainWindow::on_BNimportTemp_clicked() { onList(tempKind, on<db_temp>(&db_temp::load)); }
void MainWindow::on_BNexportTemp_clicked() { onList(tempKind, selected(&db_base::storeSelected, tempView)); }

void MainWindow::on_BNexportCrl_clicked() { onList(crlKind, selected(&db_base::storeSelected, crlView)); }
void MainWindow::on_BNimportCrl_clicked() { onList(crlKind, on<db_crl>(&db_crl::load)); }
void MainWindow::on_BNdetailsCrl_clicked() { onList(crlKind, selected(&db_base::showSelected, crlView)); }
void MainWindow::on_BNdeleteCrl_clicked() { onList(crlKind, selected(&db_base::deleteSelected, crlView)); }
