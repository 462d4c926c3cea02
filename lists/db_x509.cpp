// The certificate list itself: its columns, revealing a certificate, the
// import slots and the detail dialog. The signer tree, the finders, the
// counters, signing, the actions and export have files of their own.
#include "db_x509.h"

#include <QItemSelectionModel>
#include <QMainWindow>
#include <QTabWidget>

#include <memory>

#include "CertDetail.h"
#include "ClickLabel.h"
#include "NewX509Sources.h"
#include "RezTreeView.h"
#include "a1time.h"
#include "dbLists.h"
#include "db_crl.h"
#include "db_key.h"
#include "importFiles.h"
#include "load_cert.h"
#include "load_pkcs12.h"
#include "load_pkcs7.h"
#include "loadPixmap.h"
#include "pki_crl.h"
#include "pki_x509.h"

// One flag shared by every certificate list, on by default.
bool db_x509::treeView = true;

pki_x509 *db_x509::certOf(pki_base *item)
{
    return qobject_cast<pki_x509 *>(item);
}

void db_x509::setBigCertPicture(QLabel *label)
{
    // The label is left unchanged when the picture is missing or empty.
    const std::unique_ptr<QPixmap> pm(loadPixmap("bigcert.png"));
    if (label && pm && !pm->isNull())
        label->setPixmap(*pm);
}

db_x509::db_x509(const QString &dbFile, QMainWindow *mainwin, DbLists *lists)
    : db_x509super(dbFile, mainwin, lists)
{
    rootItem->setIntName("[x509 root]");
    headers << QString("内部名称") << QString("公开名称") << QString("序列号")
            << QString("失效日期") << QString("信任状态") << QString("吊销状态");
    deleteText = "删除证书";
    if (mainwin)
        view = mainwin->findChild<RezTreeView *>("certView");
    dumpDir = "certificates";
    readPKIs();
}

db_x509::~db_x509() = default;

void db_x509::revealCert(pki_x509 *cert)
{
    RezTreeView *v = getView();
    // Returns when there is no view or the certificate has no row in it.
    const QModelIndex idx = v ? v->proxyIndex(indexOf(cert)) : QModelIndex();
    if (!idx.isValid())
        return;
    // A tab page sits in the tab widget's stack, so the widget whose grandparent is a QTabWidget
    // is the page to bring forward.
    for (QWidget *page = v; page->parentWidget(); page = page->parentWidget()) {
        if (auto *tabs = qobject_cast<QTabWidget *>(page->parentWidget()->parentWidget())) {
            tabs->setCurrentWidget(page);
            break;
        }
    }
    // Every ancestor is expanded so the row is visible before it is scrolled to and selected as a
    // whole row.
    for (QModelIndex up = idx.parent(); up.isValid(); up = up.parent())
        v->expand(up);
    v->scrollTo(idx);
    v->setCurrentIndex(idx);
    v->selectionModel()->select(idx, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

const pki_crl *db_x509::lastCrlFor(const pki_x509 *cert) const
{
    // A list linked to another copy of this CA (same name and key) speaks
    // for this one too unless it names that copy alone.
    QList<pki_x509 *> copies;
    bool copiesKnown = false;
    const pki_crl *last = nullptr;
    a1time lastMade, lastNext;
    // caCopies is worked out only once, and only when a list from another issuer turns up.
    for (pki_base *item : lists->crlDb->allItems()) {
        const auto *crl = qobject_cast<const pki_crl *>(item);
        if (!crl || !crl->getIssuer())
            continue;
        if (crl->getIssuer() != cert) {
            if (!copiesKnown) {
                copies = caCopies(const_cast<pki_x509 *>(cert));
                copiesKnown = true;
            }
            if (!copies.contains(crl->getIssuer()) || !crl->identifies(cert))
                continue;
        }
        const a1time made = crl->getLastUpdate();
        const a1time next = crl->getNextUpdate();
        // The newest lastUpdate wins. When two lists were made at the same time, the one with the
        // later nextUpdate wins.
        if (!last || lastMade < made || (!(made < lastMade) && lastNext < next)) {
            last = crl;
            lastMade = made;
            lastNext = next;
        }
    }
    return last;
}

QVariant db_x509::data(const QModelIndex &index, int role) const
{
    // Only CAs that are not revoked and can sign get the list status in column 5; every other cell
    // comes from the base class.
    if (index.isValid() && index.column() == 5 && role == Qt::DisplayRole && lists && lists->crlDb) {
        const pki_x509 *cert = certOf(itemOf(index));
        if (cert && !cert->isRevoked() && cert->canSign()) {
            const pki_crl *last = lastCrlFor(cert);
            if (!last)
                return QString::fromUtf8("尚未生成吊销列表");
            // The date the list gives, not the certificate's own: a copy of
            // the CA that made none of its lists never had that set.
            const bool dated = X509_CRL_get0_nextUpdate(last->getCrl()) != nullptr;
            // A list without a nextUpdate shows the label with no date after it.
            return QString::fromUtf8("吊销列表有效期：") +
                   (dated ? last->getNextUpdate().toDateString() : QString());
        }
    }
    return db_x509super::data(index, role);
}

QString db_x509::duplicateText(const pki_x509 *held)
{
    return "数据库中已有此证书：\n'" + held->getIntName() + "'\n不能再导入";
}

QString db_x509::noKeyText(const pki_x509 *cert)
{
    return "找不到此证书的私钥：" + cert->getIntName();
}

pki_base *db_x509::createPKI()
{
    return new pki_x509(QString());
}

pki_x509 *db_x509::current() const
{
    return currentIdx.isValid() ? certOf(itemOf(currentIdx)) : nullptr;
}

// ---- import slots, details --------------------------------------------------------

void db_x509::load()
{
    load_cert l;
    importFiles(mainwin, lists, l);
}

void db_x509::loadPKCS12()
{
    load_pkcs12 l;
    importFiles(mainwin, lists, l);
}

void db_x509::loadPKCS7()
{
    load_pkcs7 l;
    importFiles(mainwin, lists, l);
}

void db_x509::showPki(pki_base *item)
{
    pki_x509 *cert = certOf(item);
    // Items that are not certificates are ignored. A double click on the private key opens it in
    // the key list; a double click on the signer opens it in this list.
    if (!cert)
        return;
    CertDetail dlg(mainwin);
    dlg.setCert(cert);
    if (lists && lists->keyDb)
        connect(dlg.privKey, &ClickLabel::doubleClicked, lists->keyDb,
                qOverload<const QString &>(&db_base::showItem));
    connect(dlg.signCert, &ClickLabel::doubleClicked, this,
            qOverload<const QString &>(&db_base::showItem));
    dlg.exec();
}
