/*
 * Manages the list of certificate requests. A request enters through importPKI, which asks
 * findEqual about an earlier copy; findEqual looks in byEncoding, a digest index that attachPKI
 * and detachPKI keep in step with the tree. The wizard path builds a request in runRequestWizard
 * and passes it to importPKI, so wizard requests and file imports follow the same duplicate rule.
 * popupMenu sets currentIdx for the slots its actions run (store, signReq) and clears it once the
 * menu closes.
 */
#include "db_x509req.h"

#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenu>

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "ClickLabel.h"
#include "DbWizardSources.h"
#include "ExportDer.h"
#include "ExportFileName.h"
#include "DuplicateReport.h"
#include "ExportTarget.h"
#include "MessageBox.h"
#include "NewX509.h"
#include "NewX509Sources.h"
#include "ReqDetail.h"
#include "RezTreeView.h"
#include "ShellBridge.h"
#include "dbLists.h"
#include "db_key.h"
#include "derOf.h"
#include "errorEx.h"
#include "hashBox.h"
#include "importFiles.h"
#include "loadPixmap.h"
#include "load_req.h"
#include "oidFiles.h"
#include "pki_key.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"
#include "platform.h"
#include "x509extList.h"
#include "x509name.h"

namespace {

// Null when item is null or is not a pki_x509req, so every caller tests the result before using
// it.
pki_x509req *reqOf(pki_base *item)
{
    return qobject_cast<pki_x509req *>(item);
}

}

db_x509req::db_x509req(const QString &dbFile, QMainWindow *mainwin, DbLists *lists)
    : db_x509super(dbFile, mainwin, lists), wizardSources(nullptr)
{
    rootItem->setIntName("[req root]");
    headers << QString("名称") << QString("主题");
    deleteText = "删除证书申请";
    // This runs inside this class's constructor body, so any virtual call it makes reaches this
    // class's overrides, and byEncoding already exists.
    readPKIs();
    // The view is looked up only when a main window is given; without one it stays as the base set
    // it.
    if (mainwin)
        view = mainwin->findChild<RezTreeView *>("reqView");
    dumpDir = "requests";
}

db_x509req::~db_x509req() = default;

void db_x509req::setWizardSources(NewX509Sources *sources)
{
    wizardSources = sources;
}

NewX509Sources *db_x509req::getWizardSources() const
{
    // Sources handed over through setWizardSources come first; otherwise ownSources is used, which
    // stays null until runRequestWizard first makes it.
    return wizardSources ? wizardSources : ownSources.get();
}

void db_x509req::setWizardSettings(const NewX509Settings &settings)
{
    wizardSettings = settings;
}

QString db_x509req::duplicateText(const pki_x509req *held)
{
    return "数据库中已有此证书申请：\n'" + held->getIntName() + "'\n不能再导入";
}

QString db_x509req::spkacExportText(const pki_x509req *req)
{
    return "证书申请'" + req->getIntName() +
           "'来自 Netscape SPKAC，没有自己的 PKCS#10 签名，不能导出为 PKCS#10 文件";
}

pki_base *db_x509req::createPKI()
{
    return new pki_x509req(QString());
}

pki_base *db_x509req::importPKI(pki_base *item)
{
    // The type check comes before anything changes, so on this throw the caller still owns item.
    pki_x509req *req = reqOf(item);
    if (!req)
        throw errorEx("不是证书申请，不能导入证书申请列表", "db_x509req");
    // On a duplicate the incoming request is deleted and the held one is returned, so the caller
    // must use the return value and not item.
    if (pki_x509req *held = reqOf(findEqual(req))) {
        DuplicateReport::refused(nullptr, duplicateText(held), held->getIntName());
        delete req;
        return held;
    }
    addPKI(req);
    return req;
}

namespace {

// A digest of the request's encoding; empty for a request without one.
QByteArray encodingDigest(const pki_x509req *req)
{
    // A null request, or one with no X509_REQ, gives an empty digest, which attachPKI never files.
    X509_REQ *x = req ? req->getReq() : nullptr;
    if (!x)
        return QByteArray();
    // Any errors the encoding leaves on OpenSSL's error queue are dropped here, so they do not
    // show up in a later error report.
    ERR_set_mark();
    const QByteArray digest = derDigest<X509_REQ>(x, i2d_X509_REQ);
    ERR_pop_to_mark();
    return digest;
}

} // namespace

void db_x509req::attachPKI(pki_base *item)
{
    // The base attaches the item and links its key first; only then is the request filed by its
    // digest.
    db_x509super::attachPKI(item);
    if (pki_x509req *req = reqOf(item)) {
        const QByteArray digest = encodingDigest(req);
        if (!digest.isEmpty())
            byEncoding[digest] << req;
    }
}

void db_x509req::detachPKI(const QModelIndex &index)
{
    if (!index.isValid())
        return;
    // Taken before the base detaches the row, while the index still refers to it.
    pki_x509req *req = reqOf(itemOf(index));
    db_x509super::detachPKI(index);
    if (req)
        dropFromIndex(byEncoding, encodingDigest(req), req);
}

pki_base *db_x509req::findEqual(const pki_base *item) const
{
    const auto *req = qobject_cast<const pki_x509req *>(item);
    if (!req)
        return db_x509super::findEqual(item);
    // An empty index cannot match anything, so no digest is computed.
    if (byEncoding.isEmpty())
        return nullptr;
    QList<pki_x509req *> equal;
    // The digest only narrows the search and compare decides. A request with an empty digest looks
    // up an empty key, under which nothing is filed, so the result is null.
    for (pki_x509req *c : byEncoding.value(encodingDigest(req)))
        if (req->compare(c))
            equal << c;
    // The same request twice: an old database may hold it.
    return firstInTree(equal);
}

QStringList db_x509req::requestNames() const
{
    return itemNames();
}

pki_x509req *db_x509req::findRequest(const QString &name) const
{
    return reqOf(findByName(name));
}

// ---- wizard -----------------------------------------------------------------------

void db_x509req::newItem()
{
    newItem(nullptr);
}

void db_x509req::newItem(pki_temp *temp)
{
    // Wizard errors are shown here and do not leave the slot.
    try {
        runRequestWizard(temp);
    } catch (errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_x509req::runRequestWizard(pki_temp *temp)
{
    // Made on the first run only when no sources were handed over; its DbLists knows only this
    // list as reqDb. Settings are replaced by the installed ones only when all three nid lists are
    // empty, whether never set or set empty.
    if (!wizardSources && !ownSources) {
        DbLists self;
        self.reqDb = this;
        ownSources.reset(new DbWizardSources(lists, self));
        if (wizardSettings.ekuNids.isEmpty() && wizardSettings.dnNids.isEmpty() &&
            wizardSettings.aiaNids.isEmpty())
            wizardSettings = DbWizardSources::installedSettings();
    }
    // The unique_ptr destroys the dialog on every exit, including the throws below.
    const std::unique_ptr<NewX509> dlg(new NewX509(mainwin, getWizardSources(), wizardSettings));
    // Receivers get the dialog before the template preset and before exec.
    emit connNewX509(dlg.get());
    if (temp)
        dlg->presetTemplate(temp);
    dlg->setupRequestMode();
    if (dlg->exec() != QDialog::Accepted)
        return;

    pki_key *key = dlg->selectedKey();
    // A subject the library refuses is shown by the wizard itself, which
    // then throws the empty (silent) error: nothing is made of it.
    const x509name subject = dlg->subjectFromForm(false);
    // A subject with no entries is refused before any request is made.
    if (subject.entryCount() == 0)
        throw errorEx("证书申请的主题不能为空，请至少填写一项身份信息，通常是“公开名称”。");
    // Held by the unique_ptr until importPKI returns, so a throw from createReq or importPKI frees
    // it.
    std::unique_ptr<pki_x509req> req(new pki_x509req(QString()));
    req->setIntName(dlg->description->text());
    // The extension context and request attributes are given to the dialog before the extensions
    // are built and the request is signed.
    dlg->setExtContext(nullptr, nullptr, req.get());
    dlg->addRequestAttributes(req.get());
    const x509extList extensions = dlg->buildAllExtensions();
    req->createReq(key, subject, dlg->hashAlgo->currentDigest(), extensions);
    if (req->getIntName().isEmpty())
        req->setAutoIntName();
    importPKI(req.get());
    // importPKI owns the request once it returns, even when it deleted it as a duplicate, so the
    // pointer is only released here.
    req.release();
}

void db_x509req::signReq()
{
    if (!currentIdx.isValid())
        return;
    // The certificate list receives the request through newCert; an invalid index or a non-request
    // does nothing.
    if (pki_x509req *req = reqOf(itemOf(currentIdx)))
        emit newCert(req);
}

// ---- import, export, details ----------------------------------------------------

void db_x509req::load()
{
    load_req l;
    importFiles(mainwin, lists, l);
}

void db_x509req::exportReq(pki_x509req *req, const QString &fileName, bool pem, SafeFile::Agreement agreed)
{
    if (!req)
        return;
    // An SPKAC request is refused before any file name is resolved.
    if (req->isSpki())
        throw errorEx(spkacExportText(req));
    const QString fname = ExportFileName::resolved(fileName);
    // An empty resolved name writes nothing and leaves the working directory as it was.
    if (fname.isEmpty())
        return;
    // The target is checked against the database file before the working directory moves and
    // before anything is written.
    ExportTarget::forDatabase(getDbFile()).check(fname);
    ShellBridge::changeWorkingDir(QFileInfo(fname).absolutePath());
    req->writeReq(fname, pem, std::move(agreed));
}

void db_x509req::store()
{
    if (!currentIdx.isValid())
        return;
    pki_x509req *req = reqOf(itemOf(currentIdx));
    if (!req)
        return;
    if (req->isSpki()) {
        // The menu entry is disabled for these; the tab's button says why.
        MessageBox::information(mainwin, spkacExportText(req));
        return;
    }
    try {
        // Default name: working directory, then the request's file-safe name, then ".pem".
        const QString fname = ShellBridge::workingDir() + QDir::separator() +
                              req->getFileSafeName() + ".pem";
        ExportDer dlg(mainwin, fname, "证书申请( *.pem *.der *.csr )");
        dlg.setTarget(ExportTarget::forDatabase(getDbFile()));
        const std::unique_ptr<QPixmap> pm(loadPixmap("bigcsr.png"));
        // The picture is set only when it loads and is not null.
        if (pm && !pm->isNull())
            dlg.image->setPixmap(*pm);
        dlg.label->setText("导出证书申请");
        if (dlg.exec() != QDialog::Accepted)
            return;
        // Format index 0 means PEM; any other index writes DER.
        exportReq(req, dlg.filename->text(), dlg.exportFormat->currentIndex() == 0, dlg.takeAgreement());
    } catch (errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_x509req::showPki(pki_base *item)
{
    pki_x509req *req = reqOf(item);
    if (!req)
        return;
    ReqDetail dlg(mainwin);
    dlg.setReq(req);
    // A double-click on the private key label opens that key in the key list, but only when a key
    // list exists.
    if (lists && lists->keyDb) {
        connect(dlg.privKey, &ClickLabel::doubleClicked, lists->keyDb,
                qOverload<const QString &>(&db_base::showItem));
    }
    dlg.exec();
}

// ---- context menu ----------------------------------------------------------------

void db_x509req::popupMenu(QContextMenuEvent *event, const QModelIndex &index)
{
    // store and signReq read currentIdx; menu.exec runs the chosen slot before it returns, so
    // clearing afterwards is safe.
    currentIdx = index;
    QMenu menu(mainwin);
    menu.addAction("新建证书申请", this, qOverload<>(&db_x509req::newItem));
    menu.addAction("导入", this, &db_x509req::load);
    if (index.isValid()) {
        menu.addAction("更名", this, &db_base::edit);
        menu.addAction("显示明细", this, qOverload<>(&db_base::showItem));
        menu.addAction("签署", this, &db_x509req::signReq);
        QAction *exp = menu.addAction("导出", this, &db_x509req::store);
        pki_x509req *req = reqOf(itemOf(index));
        // Export is disabled for SPKAC requests and for rows that are not requests; store checks
        // this again.
        exp->setEnabled(req && !req->isSpki());
        menu.addAction("删除", this, &db_base::delete_ask);
    }
    // With no event the menu opens at the cursor.
    menu.exec(event ? event->globalPos() : QCursor::pos());
    currentIdx = QModelIndex();
}
