#include "db_crl.h"

#include <QContextMenuEvent>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMainWindow>
#include <QMenu>
#include <QPixmap>

#include <algorithm>
#include <memory>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ClickLabel.h"
#include "CrlDetail.h"
#include "ExportDer.h"
#include "ExportFileName.h"
#include "DuplicateReport.h"
#include "ExportTarget.h"
#include "MessageBox.h"
#include "NewCrl.h"
#include "RezTreeView.h"
#include "ShellBridge.h"
#include "dbLists.h"
#include "db_x509.h"
#include "errorEx.h"
#include "importFiles.h"
#include "load_crl.h"
#include "loadPixmap.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "x509ext.h"
#include "x509rev.h"

namespace {

pki_crl *crlOf(pki_base *item)
{
    return qobject_cast<pki_crl *>(item);
}

void setPicture(QLabel *label)
{
    const std::unique_ptr<QPixmap> pm(loadPixmap("bigcrl.png"));
    if (pm && !pm->isNull())
        label->setPixmap(*pm);
}

const int nextUpdateColumn = 4;

}

db_crl::db_crl(const QString &dbFile, QMainWindow *mainwin, DbLists *lists)
    : db_base(dbFile, mainwin, lists)
{
    rootItem->setIntName("[crl root]");
    headers << QString("名称") << QString("签署者") << QString("公开名称")
            << QString("已吊销计数") << QString("下次更新");
    deleteText = "删除吊销列表";
    if (mainwin)
        view = mainwin->findChild<RezTreeView *>("crlView");
    dumpDir = "crls";
    readPKIs();
}

db_crl::~db_crl() = default;

QString db_crl::duplicateText(const pki_crl *held)
{
    return "数据库中已有此吊销列表：\n'" + held->getIntName() + "'\n不能再导入";
}

pki_base *db_crl::createPKI()
{
    return new pki_crl(QString());
}

db_x509 *db_crl::certList() const
{
    return lists ? lists->certDb : nullptr;
}

pki_crl *db_crl::findSameEncoding(const pki_crl *crl) const
{
    // Equal encodings have equal issuers and dates: only lists that agree
    // on those are encoded and compared.
    QByteArray der;
    for (pki_base *item : allItems()) {
        pki_crl *held = crlOf(item);
        if (!held || held == crl || !held->compare(crl))
            continue;
        if (der.isNull()) {
            der = crl->encoding();
            if (der.isEmpty())
                return nullptr;
        }
        if (held->encoding() == der)
            return held;
    }
    return nullptr;
}

pki_base *db_crl::importPKI(pki_base *item)
{
    pki_crl *crl = crlOf(item);
    if (!crl)
        throw errorEx("不是吊销列表，不能导入吊销列表列表", "db_crl");
    // Two lists with the same issuer and dates but other entries are two
    // lists: only an identical encoding is a duplicate.
    if (pki_crl *held = findSameEncoding(crl)) {
        DuplicateReport::refused(nullptr, duplicateText(held), held->getIntName());
        delete crl;
        return held;
    }
    addPKI(crl);
    return crl;
}

pki_x509 *db_crl::findIssuerOf(pki_crl *crl) const
{
    db_x509 *certs = certList();
    if (!certs)
        return nullptr;
    // Every certificate of the issuer's name, the preferred first: a list
    // takes its issuer by the rule a certificate takes its signer, so the
    // choice is the same after any change as after reading.
    const x509name name = crl->getIssuerName();
    QList<pki_x509 *> candidates;
    pki_base *hit = nullptr;
    while ((hit = certs->findBySubject(name, hit))) {
        if (pki_x509 *cert = qobject_cast<pki_x509 *>(hit))
            candidates << cert;
    }
    if (candidates.size() > 1)
        std::stable_sort(candidates.begin(), candidates.end(), pki_x509::preferredSigner);
    for (pki_x509 *cert : std::as_const(candidates)) {
        if (crl->issuedBy(cert))
            return cert;
    }
    return nullptr;
}

void db_crl::attachPKI(pki_base *item)
{
    pki_crl *crl = crlOf(item);
    if (crl) {
        try {
            // A list made here comes with its issuer; the rule decides all
            // the same, as it will when the list is read again.
            if (certList())
                crl->setIssuer(findIssuerOf(crl));
            markRevoked(crl);
        } catch (const errorEx &e) {
            // A list that cannot be linked still belongs in the list.
            printf("吊销列表'%s'：%s\n", crl->getIntName().toLocal8Bit().constData(),
                   e.getString().toLocal8Bit().constData());
        }
    }
    db_base::attachPKI(item);
}

void db_crl::detachPKI(const QModelIndex &index)
{
    pki_crl *crl = crlOf(itemOf(index));
    QList<pki_x509 *> marked;
    if (crl)
        marked = markedBy(crl);
    db_base::detachPKI(index);
    if (crl) {
        // It no longer counts for its issuer's certificates.
        crl->setIssuer(nullptr);
        entryIndexes.remove(crl);
        markNewlySigned(marked);
    }
}

db_crl::crlScope db_crl::scopeOf(pki_crl *crl) const
{
    crlScope scope;
    db_x509 *certs = certList();
    scope.issuer = crl ? crl->getIssuer() : nullptr;
    if (!certs || !scope.issuer)
        return scope;
    scope.copies = certs->caCopies(scope.issuer);
    for (pki_x509 *copy : std::as_const(scope.copies)) {
        if (copy == scope.issuer || crl->identifies(copy))
            scope.named << copy;
    }
    return scope;
}

bool db_crl::speaksFor(const crlScope &scope, pki_x509 *cert)
{
    pki_x509 *signer = cert ? cert->getSigner() : nullptr;
    if (!signer)
        return false;
    if (scope.named.contains(signer))
        return true;
    if (!scope.copies.contains(signer))
        return false;
    // Linked to a copy the list does not name: the list speaks for it when
    // a named copy could be its issuer too (no key identifier of its own
    // that rules that copy out). The library's chain may take either.
    for (pki_x509 *copy : scope.named) {
        if (cert->signedBy(copy))
            return true;
    }
    return false;
}

QList<pki_x509 *> db_crl::withSerial(const crlScope &scope, const ASN1_INTEGER *serial) const
{
    QList<pki_x509 *> found;
    db_x509 *certs = certList();
    if (!certs)
        return found;
    for (pki_x509 *copy : scope.copies) {
        // The certificate list finds certificates only; a checked cast
        // would touch every certificate once more.
        auto *cert = static_cast<pki_x509 *>(certs->findByIssuerSerial(copy, serial));
        if (cert && speaksFor(scope, cert))
            found << cert;
    }
    return found;
}

pki_x509 *db_crl::revokedCert(pki_crl *crl, const a1int &serial) const
{
    const QList<pki_x509 *> found = withSerial(scopeOf(crl), serial.get0());
    return found.isEmpty() ? nullptr : found.first();
}

QList<pki_x509 *> db_crl::markedBy(pki_crl *crl) const
{
    QList<pki_x509 *> marked;
    const crlScope scope = scopeOf(crl);
    if (!scope.issuer)
        return marked;
    for (int i = 0; i < crl->revokedCount(); i++) {
        const x509rev entry = crl->getRevoked(i);
        marked << withSerial(scope, entry.getSerial().get0());
    }
    return marked;
}

void db_crl::relink(const std::function<bool(pki_crl *)> &concerned)
{
    for (pki_base *item : allItems()) {
        pki_crl *crl = crlOf(item);
        if (!crl || !concerned(crl))
            continue;
        try {
            pki_x509 *issuer = findIssuerOf(crl);
            pki_x509 *old = crl->getIssuer();
            if (issuer == old)
                continue;
            // What it marked under the old issuer is marked afresh without
            // it.
            const QList<pki_x509 *> marked = markedBy(crl);
            crl->setIssuer(issuer);
            markNewlySigned(marked);
            markRevoked(crl);
        } catch (const errorEx &e) {
            ShellBridge::error(e);
        }
        const QModelIndex idx = indexOf(crl);
        emit dataChanged(idx, idx.siblingAtColumn(columnCount() - 1));
    }
}

void db_crl::issuerArrived(pki_x509 *cert)
{
    if (!cert || !certList() || rootItem->childCount() == 0)
        return;
    // Names are compared by their keys first: a bundle of many certificates
    // asks this once for each.
    const quint64 key = cert->subjectKey();
    relink([&](pki_crl *crl) {
        const X509NamePtr n(crl->getIssuerName().get());
        return SignerIndex::nameKey(n.get()) == key && crl->getIssuerName() == cert->getSubject();
    });
}

QByteArray db_crl::serialKey(const ASN1_INTEGER *serial)
{
    // Decoded integers are in their shortest form: equal values, equal
    // bytes.
    if (!serial)
        return QByteArray();
    QByteArray key(1, ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER ? '-' : '+');
    key.append(reinterpret_cast<const char *>(ASN1_STRING_get0_data(serial)), ASN1_STRING_length(serial));
    return key;
}

const QHash<QByteArray, int> &db_crl::entriesOf(pki_crl *crl) const
{
    entryIndex &held = entryIndexes[crl];
    if (held.crl != crl) {
        // A list's entries never change; the index is made on first use.
        held.crl = crl;
        held.at.clear();
        STACK_OF(X509_REVOKED) *entries = X509_CRL_get_REVOKED(crl->getCrl());
        const int count = entries ? sk_X509_REVOKED_num(entries) : 0;
        for (int i = 0; i < count; i++)
            held.at.insert(serialKey(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(entries, i))), i);
    }
    return held.at;
}

void db_crl::markNewlySigned(const QList<pki_x509 *> &certs)
{
    if (certs.isEmpty())
        return;
    db_x509 *holder = certList();
    QHash<pki_x509 *, QList<pki_crl *>> bySigner;
    QHash<const pki_crl *, int> position;
    for (pki_base *item : allItems()) {
        pki_crl *crl = crlOf(item);
        if (crl && crl->getIssuer()) {
            bySigner[crl->getIssuer()] << crl;
            position.insert(crl, int(position.size()));
        }
    }
    QHash<pki_x509 *, QList<pki_x509 *>> copiesOf;
    QHash<const pki_crl *, crlScope> scopes;
    for (pki_x509 *cert : certs) {
        if (!cert)
            continue;
        pki_x509 *signer = cert->getSigner();
        // The lists of every copy of the signer that speak for it.
        QList<pki_crl *> issued;
        if (signer && holder) {
            auto copies = copiesOf.find(signer);
            if (copies == copiesOf.end())
                copies = copiesOf.insert(signer, holder->caCopies(signer));
            for (pki_x509 *copy : std::as_const(*copies)) {
                for (pki_crl *crl : bySigner.value(copy)) {
                    auto scope = scopes.find(crl);
                    if (scope == scopes.end())
                        scope = scopes.insert(crl, scopeOf(crl));
                    if (speaksFor(*scope, cert))
                        issued << crl;
                }
            }
            if (copies->size() > 1)
                std::sort(issued.begin(), issued.end(), [&](const pki_crl *a, const pki_crl *b) {
                    return position.value(a) < position.value(b);
                });
        }
        if (issued.isEmpty() && !cert->isMarkedByList())
            continue;
        // The lists in the order reading attaches them: the last one that
        // names the certificate gives the date, as at the next opening; a
        // mark no list of the present signer gives goes.
        const QByteArray key = serialKey(cert->getSerial().get0());
        const X509_REVOKED *last = nullptr;
        for (pki_crl *crl : issued) {
            const int at = entriesOf(crl).value(key, -1);
            if (at >= 0)
                last = sk_X509_REVOKED_value(X509_CRL_get_REVOKED(crl->getCrl()), at);
        }
        if (!last && !cert->isMarkedByList())
            continue;
        if (inImportBatch())
            batchMarks << placedMark{ cert, cert->getRevocationState() };
        if (last) {
            cert->markRevokedByList(std::make_shared<const a1time>(X509_REVOKED_get0_revocationDate(last)));
        } else {
            pki_x509::revocationState state = cert->getRevocationState();
            state.listMark.reset();
            cert->setRevocationState(state);
            cert->calcEffTrust();
        }
        if (holder) {
            const QModelIndex idx = holder->indexOf(cert);
            if (idx.isValid())
                emit holder->dataChanged(idx, idx.siblingAtColumn(holder->columnCount() - 1));
        }
    }
}

void db_crl::issuerLeft(pki_x509 *cert)
{
    if (!cert)
        return;
    forgetIssuer(cert);
    relink([&](pki_crl *crl) { return !crl->getIssuer() && crl->getIssuerName() == cert->getSubject(); });
}

void db_crl::markRevoked(pki_crl *crl)
{
    db_x509 *certs = certList();
    if (!certs || !crl || !crl->getIssuer())
        return;
    const crlScope scope = scopeOf(crl);
    // The entries are read in place: a copy of each entry would cost as
    // much again as decoding the list.
    STACK_OF(X509_REVOKED) *entries = X509_CRL_get_REVOKED(crl->getCrl());
    const int count = entries ? sk_X509_REVOKED_num(entries) : 0;
    const ASN1_TIME *lastRaw = nullptr;
    std::shared_ptr<const a1time> date;
    // The rows marked under each parent, as first and last row.
    QHash<pki_base *, QPair<int, int>> changed;
    for (int i = 0; i < count; i++) {
        const X509_REVOKED *entry = sk_X509_REVOKED_value(entries, i);
        const ASN1_INTEGER *serial = X509_REVOKED_get0_serialNumber(entry);
        auto mark = [&](pki_x509 *cert) {
            // Lists revoke many certificates at one moment: a date is
            // converted once per run of equal dates and shared by the
            // certificates.
            const ASN1_TIME *raw = X509_REVOKED_get0_revocationDate(entry);
            if (!lastRaw || ASN1_STRING_cmp(raw, lastRaw) != 0) {
                date = std::make_shared<const a1time>(raw);
                lastRaw = raw;
            }
            if (inImportBatch())
                batchMarks << placedMark{ cert, cert->getRevocationState() };
            cert->markRevokedByList(date);
            const int row = cert->getParent() ? cert->row() : -1;
            if (row >= 0) {
                auto range = changed.find(cert->getParent());
                if (range == changed.end())
                    changed.insert(cert->getParent(), qMakePair(row, row));
                else
                    *range = qMakePair(qMin(range->first, row), qMax(range->second, row));
            }
        };
        if (scope.copies.size() == 1) {
            // The usual case, one certificate per name and key: what its
            // issuer signed. The certificate list finds certificates only;
            // a checked cast would touch every certificate once more.
            if (pki_base *hit = certs->findByIssuerSerial(scope.issuer, serial))
                mark(static_cast<pki_x509 *>(hit));
        } else {
            for (pki_x509 *cert : withSerial(scope, serial))
                mark(cert);
        }
    }
    // One change per parent over the rows marked: a view sorting the list
    // handles each change on its own, and a list may mark most of them.
    const int lastColumn = certs->columnCount() - 1;
    for (auto it = changed.cbegin(); it != changed.cend(); ++it) {
        const QModelIndex parent = certs->indexOf(it.key());
        if (!parent.isValid() && it.key() != certs->getRootItem())
            continue;
        emit certs->dataChanged(certs->index(it->first, 0, parent),
                                certs->index(it->second, lastColumn, parent));
    }
}

void db_crl::importBatchDone(bool committed)
{
    const QList<placedMark> marks = std::exchange(batchMarks, {});
    if (committed)
        return;
    db_x509 *certs = certList();
    // Newest first, so that a certificate two lists marked ends as before
    // the first.
    for (auto it = marks.crbegin(); it != marks.crend(); ++it) {
        if (!it->cert)
            continue;
        it->cert->setRevocationState(it->before);
        if (!certs)
            continue;
        const QModelIndex idx = certs->indexOf(it->cert);
        if (idx.isValid())
            emit certs->dataChanged(idx, idx.siblingAtColumn(certs->columnCount() - 1));
    }
}

void db_crl::forgetIssuer(pki_x509 *cert)
{
    if (!cert)
        return;
    for (pki_base *item : allItems()) {
        pki_crl *crl = crlOf(item);
        if (crl && crl->getIssuer() == cert) {
            crl->setIssuer(nullptr);
            const QModelIndex idx = indexOf(crl);
            emit dataChanged(idx, idx.siblingAtColumn(columnCount() - 1));
        }
    }
}

QVariant db_crl::data(const QModelIndex &index, int role) const
{
    if ((role == Qt::DisplayRole || role == SortRole) && index.column() == nextUpdateColumn) {
        const pki_crl *crl = crlOf(itemOf(index));
        if (crl && crl->getCrl() && !X509_CRL_get0_nextUpdate(crl->getCrl()))
            return QString();
    }
    return db_base::data(index, role);
}

// ---- issuing ------------------------------------------------------------------

pki_crl *db_crl::makeCrl(pki_x509 *issuer, const IssueParams &params)
{
    if (!issuer)
        return nullptr;
    pki_key *key = issuer->getPrivKey();
    if (!issuer->canSign() || !key || key->isPubKey())
        throw errorEx("证书'" + issuer->getIntName() + "'不能签发吊销列表：它没有私钥或不是CA证书",
                      "db_crl");
    if (!(params.lastUpdate < params.nextUpdate))
        throw errorEx("下次更新必须在上次更新之后", "db_crl");

    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer->getCert(), nullptr, nullptr, nullptr, 0);
    X509V3_set_ctx_nodb(&ctx);

    std::unique_ptr<pki_crl> crl(new pki_crl(QString()));
    crl->createCrl(issuer->getIntName(), issuer);
    if (params.authKeyId) {
        x509ext ext;
        crl->addExtension(ext.create(NID_authority_key_identifier, "keyid,issuer", &ctx));
    }
    if (params.issuerAltName && issuer->hasExtension(NID_subject_alt_name)) {
        x509ext ext;
        crl->addExtension(ext.create(NID_issuer_alt_name, "issuer:copy", &ctx));
    }
    // Every revoked certificate the list will speak for: the key verifies
    // it for every copy of the issuer, and the identifier, when it names
    // the issuer, narrows that to what the issuer could have signed.
    if (db_x509 *certs = certList()) {
        const crlScope scope = scopeOf(crl.get());
        for (pki_x509 *copy : scope.copies) {
            for (pki_x509 *cert : certs->issuedCerts(copy))
                if (cert->isRevoked() && speaksFor(scope, cert))
                    crl->addRevoked(cert->getRevocationEntry());
        }
    }
    crl->setLastUpdate(params.lastUpdate);
    crl->setNextUpdate(params.nextUpdate);
    // The signature may ask for the key's password; a cancel ends here with
    // nothing stored.
    crl->sign(key, params.digest ? params.digest : EVP_sha256());

    // The list is stored first; only a list really held moves the issuer's
    // CRL expiry.
    pki_crl *raw = crl.release();
    pki_base *held;
    try {
        held = importPKI(raw);
    } catch (...) {
        delete raw;
        throw;
    }
    if (held != raw)
        return nullptr;
    const a1time oldExpiry = issuer->getCrlExpiry();
    issuer->setCrlExpiry(params.nextUpdate);
    try {
        if (db_x509 *certs = certList())
            certs->savePKI(issuer);
    } catch (...) {
        issuer->setCrlExpiry(oldExpiry);
        throw;
    }
    return raw;
}

void db_crl::issueCrl(pki_x509 *issuer)
{
    if (!issuer)
        return;
    try {
        pki_key *key = issuer->getPrivKey();
        if (!issuer->canSign() || !key || key->isPubKey())
            throw errorEx("证书'" + issuer->getIntName() +
                              "'不能签发吊销列表：它没有私钥或不是CA证书",
                          "db_crl");
        NewCrl dlg(mainwin);
        a1time now;
        now.setNow();
        dlg.setLastUpdate(now);
        a1time next;
        next.setNow(long(issuer->getCrlDays()) * 86400);
        dlg.setNextUpdate(next);
        dlg.setDsaKey(key->getKeyType() == EVP_PKEY_DSA);
        dlg.setIssuerAltNameAvailable(issuer->hasExtension(NID_subject_alt_name));
        if (dlg.exec() != QDialog::Accepted)
            return;
        IssueParams p;
        p.lastUpdate = dlg.lastUpdate();
        p.nextUpdate = dlg.nextUpdate();
        p.digest = dlg.digest();
        p.authKeyId = dlg.authKeyId();
        p.issuerAltName = dlg.issuerAltName();
        makeCrl(issuer, p);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

// ---- files, details, menu -------------------------------------------------------

void db_crl::exportCrl(pki_crl *crl, const QString &fileName, bool pem, SafeFile::Agreement agreed)
{
    if (!crl)
        return;
    const QString fname = ExportFileName::resolved(fileName);
    if (fname.isEmpty())
        return;
    ExportTarget::forDatabase(getDbFile()).check(fname);
    ShellBridge::changeWorkingDir(QFileInfo(fname).absolutePath());
    crl->writeCrl(fname, pem, std::move(agreed));
}

void db_crl::store()
{
    if (!currentIdx.isValid())
        return;
    pki_crl *crl = crlOf(itemOf(currentIdx));
    if (!crl)
        return;
    try {
        const QString fname = ShellBridge::workingDir() + QDir::separator() +
                              crl->getFileSafeName() + ".pem";
        ExportDer dlg(mainwin, fname, "吊销列表( *.pem *.der *.crl )");
        dlg.setTarget(ExportTarget::forDatabase(getDbFile()));
        setPicture(dlg.image);
        dlg.label->setText("导出吊销列表");
        if (dlg.exec() != QDialog::Accepted)
            return;
        exportCrl(crl, dlg.filename->text(), dlg.exportFormat->currentIndex() == 0, dlg.takeAgreement());
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

pki_base *db_crl::importFile(const QString &fileName)
{
    std::unique_ptr<pki_crl> crl(new pki_crl(QString()));
    crl->loadFromFile(fileName);
    // importPKI leaves an item it throws on with its caller: it is let go
    // only once the list has it (or has deleted it as a duplicate).
    pki_base *held = importPKI(crl.get());
    crl.release();
    return held;
}

// Through the import road of every tab: the first file's directory
// becomes the working directory, several files go through the collector.
void db_crl::load()
{
    try {
        load_crl l;
        importFiles(mainwin, lists, l);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_crl::showPki(pki_base *item)
{
    pki_crl *crl = crlOf(item);
    if (!crl)
        return;
    try {
        CrlDetail dlg(mainwin);
        if (db_x509 *certs = certList()) {
            dlg.setCertLookup([this, crl](pki_x509 *, const a1int &serial) -> pki_base * {
                return revokedCert(crl, serial);
            });
            connect(dlg.issuerIntName, &ClickLabel::doubleClicked, certs,
                    qOverload<const QString &>(&db_base::showItem));
        }
        dlg.setCrl(crl);
        dlg.exec();
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_crl::popupMenu(QContextMenuEvent *event, const QModelIndex &index)
{
    currentIdx = index;
    QMenu menu(mainwin);
    menu.addAction("导入", this, &db_crl::load);
    if (index.isValid()) {
        menu.addAction("更名", this, &db_base::edit);
        menu.addAction("导出", this, &db_crl::store);
        menu.addAction("删除", this, &db_base::delete_ask);
    }
    menu.exec(event ? event->globalPos() : QCursor::pos());
    currentIdx = QModelIndex();
}
