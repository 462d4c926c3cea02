#include "db_x509.h"

#include <QAbstractItemView>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QMainWindow>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

#include "CertDetail.h"
#include "CertExtend.h"
#include "ClickLabel.h"
#include "DbWizardSources.h"
#include "ExportCert.h"
#include "ExportFileName.h"
#include "DuplicateReport.h"
#include "ExportTarget.h"
#include "MessageBox.h"
#include "NewX509.h"
#include "NewX509Sources.h"
#include "RezTreeView.h"
#include "ShellBridge.h"
#include "Validity.h"
#include "a1int.h"
#include "a1time.h"
#include "dbLists.h"
#include "db_file.h"
#include "db_crl.h"
#include "db_key.h"
#include "db_x509req.h"
#include "errorEx.h"
#include "hashBox.h"
#include "importFiles.h"
#include "load_cert.h"
#include "load_pkcs12.h"
#include "load_pkcs7.h"
#include "loadPixmap.h"
#include "oidFiles.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_pkcs12.h"
#include "pki_pkcs7.h"
#include "pki_temp.h"
#include "pki_x509.h"
#include "pki_x509req.h"
#include "platform.h"
#include "ui_CaProperties.h"
#include "ui_TrustState.h"
#include "x509extList.h"
#include "x509name.h"

bool db_x509::treeView = true;

namespace {

pki_x509 *certOf(pki_base *item)
{
    return qobject_cast<pki_x509 *>(item);
}

void setBigCertPicture(QLabel *label)
{
    const std::unique_ptr<QPixmap> pm(loadPixmap("bigcert.png"));
    if (label && pm && !pm->isNull())
        label->setPixmap(*pm);
}

// Asks whether a validity cut to the signer's is fine; any answer but
// "继续(&C)" stops the flow silently.
void confirmClamped(QWidget *parent)
{
    const QStringList buttons{ QString("继续(&C)"), QString("放弃(&A)") };
    if (MessageBox::ask(parent, QMessageBox::Information,
                        "证书有效期须调整到签发者证书的有效期范围内", buttons) != 0)
        throw errorEx(QString());
}

} // namespace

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
    const QModelIndex idx = v ? v->proxyIndex(indexOf(cert)) : QModelIndex();
    if (!idx.isValid())
        return;
    for (QWidget *page = v; page->parentWidget(); page = page->parentWidget()) {
        if (auto *tabs = qobject_cast<QTabWidget *>(page->parentWidget()->parentWidget())) {
            tabs->setCurrentWidget(page);
            break;
        }
    }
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
    if (index.isValid() && index.column() == 5 && role == Qt::DisplayRole && lists && lists->crlDb) {
        const pki_x509 *cert = certOf(itemOf(index));
        if (cert && !cert->isRevoked() && cert->canSign()) {
            const pki_crl *last = lastCrlFor(cert);
            if (!last)
                return QString::fromUtf8("尚未生成吊销列表");
            // The date the list gives, not the certificate's own: a copy of
            // the CA that made none of its lists never had that set.
            const bool dated = X509_CRL_get0_nextUpdate(last->getCrl()) != nullptr;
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

// ---- signer links -----------------------------------------------------------

bool db_x509::linkSigner(pki_x509 *cert, pki_x509 *candidate)
{
    const bool had = cert->getSigner() != nullptr;
    if (!cert->verifySigner(candidate))
        return false;
    if (!had)
        signers.addLink(candidate, cert);
    return true;
}

void db_x509::unlinkSigner(pki_x509 *cert)
{
    if (pki_x509 *s = cert->getSigner()) {
        signers.removeLink(s, cert);
        cert->forgetSigner(s);
    }
    loopBreaks.remove(cert);
}

pki_base *db_x509::findIssuer(pki_base *item)
{
    pki_x509 *cert = certOf(item);
    if (!cert)
        return nullptr;
    if (pki_x509 *s = cert->getSigner())
        return s;
    if (linkSigner(cert, cert))
        return cert;
    // Only certificates whose subject is the issuer can have signed it. Of
    // those that did, the preferred one is taken, whatever order they came
    // in: the choice is the same after any change as after reading.
    QList<pki_x509 *> candidates = signers.withSubject(cert->issuerKey());
    candidates.removeAll(cert);
    if (candidates.size() > 1)
        std::sort(candidates.begin(), candidates.end(), pki_x509::preferredSigner);
    for (pki_x509 *candidate : std::as_const(candidates)) {
        if (linkSigner(cert, candidate))
            return candidate;
    }
    return nullptr;
}

QList<pki_x509 *> db_x509::chainOf(pki_x509 *cert)
{
    QList<pki_x509 *> chain;
    QSet<pki_x509 *> seen;
    for (pki_x509 *c = cert; c && !seen.contains(c); c = c->getSigner()) {
        seen.insert(c);
        chain << c;
        if (c->getSigner() == c)
            break;
    }
    return chain;
}

// ---- tree -------------------------------------------------------------------

pki_base *db_x509::treeParentOf(pki_x509 *cert) const
{
    pki_x509 *s = cert->getSigner();
    if (!treeView || !s || s == cert || loopBreaks.contains(cert))
        return rootItem;
    return s;
}

bool db_x509::isTreeAncestor(const pki_base *ancestor, const pki_base *item) const
{
    for (const pki_base *p = item; p && p != rootItem; p = p->getParent()) {
        if (p == ancestor)
            return true;
    }
    return false;
}

void db_x509::breakLoops(const QList<pki_x509 *> &certs)
{
    // Each certificate has one signer link at most, so the links form
    // chains that end at a root, at nothing, or in one loop. Walking each
    // chain once finds every loop; the member that arrived first stays at
    // the top level, so the tree below it is a tree.
    loopBreaks.clear();
    QHash<const pki_x509 *, char> state; // 1: on the current walk, 2: done
    for (pki_x509 *start : certs) {
        QList<pki_x509 *> path;
        pki_x509 *p = start;
        while (p && !state.contains(p) && p->getSigner() != p) {
            state.insert(p, 1);
            path << p;
            p = p->getSigner();
        }
        if (p && state.value(p) == 1) {
            const int from = int(path.indexOf(p));
            pki_x509 *first = p;
            for (int i = from; i < path.size(); i++) {
                if (arrival.value(path.at(i)) < arrival.value(first))
                    first = path.at(i);
            }
            loopBreaks.insert(first);
        }
        for (pki_x509 *q : path)
            state.insert(q, 2);
    }
}

void db_x509::rebuildTree(QList<pki_x509 *> certs)
{
    std::sort(certs.begin(), certs.end(), [this](const pki_x509 *a, const pki_x509 *b) {
        return arrival.value(a) < arrival.value(b);
    });
    while (rootItem->takeFirstChild()) {
    }
    for (pki_x509 *c : certs) {
        while (c->takeFirstChild()) {
        }
    }
    breakLoops(certs);
    for (pki_x509 *c : certs)
        treeParentOf(c)->appendChild(c);
}

void db_x509::readPKIs()
{
    reading = true;
    readBatch.clear();
    auto place = [this] {
        reading = false;
        const QList<pki_x509 *> batch = readBatch;
        readBatch.clear();
        if (batch.isEmpty())
            return;
        beginResetModel();
        for (pki_x509 *c : batch) {
            arrival.insert(c, nextArrival++);
            signers.add(c);
        }
        for (pki_x509 *c : batch)
            findIssuer(c);
        QList<pki_x509 *> all;
        for (pki_base *item : allItems())
            if (pki_x509 *c = certOf(item))
                all << c;
        all << batch;
        rebuildTree(all);
        for (const pki_x509 *c : std::as_const(loopBreaks)) {
            printf("Recursive signing: '%s' <-> '%s'\n", c->getIntName().toLocal8Bit().constData(),
                   c->getSigner()->getIntName().toLocal8Bit().constData());
        }
        fflush(stdout);
        for (pki_x509 *c : batch) {
            keyEntered(c);
            noteSigningKey(c);
        }
        endResetModel();
        recalcTrust();
        signers.prepareSerials();
    };
    try {
        db_x509super::readPKIs();
    } catch (...) {
        place();
        throw;
    }
    place();
}

void db_x509::attachPKI(pki_base *item)
{
    pki_x509 *cert = certOf(item);
    if (!cert) {
        db_x509super::attachPKI(item);
        return;
    }
    if (reading) {
        readBatch << cert;
        return;
    }
    unlinkSigner(cert);
    cert->setParent(nullptr);
    findIssuer(cert);
    arrival.insert(cert, nextArrival++);
    appendUnder(treeParentOf(cert), cert);
    signers.add(cert);

    // Adopt what the new certificate signed: certificates without a signer
    // link, and those whose signer it is preferred to (a renewed CA). They
    // move all at once: a CA arriving after thousands of its certificates
    // moves them in one change of the model, which a sorting view sorts
    // once. A CA renewed under thousands of certificates compares with
    // their signer once.
    QHash<const pki_x509 *, bool> preferred;
    const auto preferredTo = [&](const pki_x509 *held) {
        auto it = preferred.find(held);
        if (it == preferred.end())
            it = preferred.insert(held, pki_x509::preferredSigner(cert, held));
        return *it;
    };
    QList<Move> adopted, toTop;
    QList<pki_x509 *> relinked{ cert };
    for (pki_x509 *x : signers.withIssuer(cert->subjectKey())) {
        if (x == cert)
            continue;
        pki_x509 *held = x->getSigner();
        if (held == x || (held && (!preferredTo(held) || !x->signedBy(cert))))
            continue;
        if (held)
            unlinkSigner(x);
        if (!linkSigner(x, cert))
            continue;
        relinked << x;
        if (!treeView)
            continue;
        if (isTreeAncestor(x, cert)) {
            loopBreaks.insert(x);
            printf("Recursive signing: '%s' <-> '%s'\n", x->getIntName().toLocal8Bit().constData(),
                   cert->getIntName().toLocal8Bit().constData());
            fflush(stdout);
            // It leaves its old signer for the top level.
            if (held)
                toTop << Move{ x, rootItem };
            continue;
        }
        adopted << Move{ x, cert };
    }
    moveItems(toTop);
    if (inImportBatch()) {
        // A bundle brings CA after CA: their certificates move when the
        // batch ends, all in one change, which a sorting view sorts once.
        pendingAdoptions << adopted;
    } else {
        for (pki_base *x : moveItems(adopted))
            loopBreaks.insert(certOf(x));
    }
    if (keyEntered(cert))
        keyLinkChanged(cert);
    else
        noteSigningKey(cert);
    // Revocation lists it is preferred for take it as their issuer now,
    // not at the next reading.
    if (crlIssuerArrived)
        crlIssuerArrived(cert, relinked);

    // Only the new certificate and what it signed (and below) can have a
    // different chain now.
    QList<pki_x509 *> todo{ cert };
    QSet<pki_x509 *> seen{ cert };
    while (!todo.isEmpty()) {
        pki_x509 *c = todo.takeFirst();
        c->calcEffTrust();
        for (pki_x509 *d : signers.issued(c)) {
            if (!seen.contains(d)) {
                seen.insert(d);
                todo << d;
            }
        }
    }
}

void db_x509::detachPKI(const QModelIndex &idx)
{
    if (!idx.isValid())
        return;
    pki_x509 *cert = certOf(itemOf(idx));
    if (!cert) {
        db_x509super::detachPKI(idx);
        return;
    }
    // The tree is brought up to date first.
    adoptPending();
    keyLeaving(cert);
    withSigningKey.remove(cert);
    signers.remove(cert);
    arrival.remove(cert);
    unlinkSigner(cert);
    const QList<pki_x509 *> orphans = signers.takeIssued(cert);
    for (pki_x509 *o : orphans) {
        o->forgetSigner(cert);
        loopBreaks.remove(o);
    }

    // The certificates below it in the tree come back first, in order, all
    // in one change of the model (a CA may have thousands), before its own
    // row goes.
    QList<Move> rehung;
    for (int i = 0; i < cert->childCount(); i++) {
        pki_x509 *c = certOf(cert->child(i));
        if (!c)
            continue;
        findIssuer(c);
        pki_base *parent = treeParentOf(c);
        if (parent != rootItem && isTreeAncestor(c, parent)) {
            loopBreaks.insert(c);
            parent = rootItem;
        }
        rehung << Move{ c, parent };
    }
    for (pki_base *c : moveItems(rehung))
        loopBreaks.insert(certOf(c));
    takeFromTree(cert);
    // The rest stay where they are (the top level): left there by the loop
    // rule, or the view is flat.
    for (pki_x509 *o : orphans) {
        if (o != cert && !o->getSigner()) {
            findIssuer(o);
            if (treeView && o->getSigner() && o->getSigner() != o &&
                o->getParent() == rootItem)
                loopBreaks.insert(o);
        }
    }
    if (forgetCrlIssuer)
        forgetCrlIssuer(cert);
    if (crlIssuerArrived) {
        QList<pki_x509 *> relinked;
        for (pki_x509 *o : orphans)
            if (o != cert)
                relinked << o;
        crlIssuerArrived(nullptr, relinked);
    }
}

bool db_x509::detachesAlone(pki_base *item) const
{
    // A CA hands on what it issued and its revocation lists, which changes
    // other rows; adoptions still pending move rows first.
    pki_x509 *cert = certOf(item);
    return db_x509super::detachesAlone(item) && pendingAdoptions.isEmpty() &&
           (!cert || (!cert->isCa() && signers.issued(cert).isEmpty()));
}

void db_x509::toggleView()
{
    adoptPending();
    QList<pki_x509 *> all;
    for (pki_base *item : allItems())
        if (pki_x509 *c = certOf(item))
            all << c;
    // The set of certificates does not change, so neither do the links:
    // only the places are rebuilt, as one layout change. The views keep
    // their selection and sort once.
    relayout([&] {
        treeView = !treeView;
        rebuildTree(all);
    });
    if (mainwin) {
        if (auto *b = mainwin->findChild<QPushButton *>("BNviewState"))
            b->setText(treeView ? QString("罗列显示(&V)") : QString("层叠显示(&V)"));
    }
}

void db_x509::recalcTrust()
{
    for (pki_base *item : allItems())
        if (pki_x509 *c = certOf(item))
            c->calcEffTrust();
}

// ---- finders ------------------------------------------------------------------

pki_base *db_x509::findBySubject(const x509name &name, pki_base *after) const
{
    // Only the certificates filed under the name's key are compared: a
    // revocation list looks for its issuer on every open, and comparing
    // names decodes them.
    const X509NamePtr n(name.get());
    bool passed = after == nullptr;
    for (pki_x509 *c : signers.withSubject(n.get())) {
        if (!passed) {
            passed = c == after;
            continue;
        }
        if (c->getSubject() == name)
            return c;
    }
    return nullptr;
}

pki_base *db_x509::findByIssuerSerial(pki_base *issuer, const a1int &serial) const
{
    return findByIssuerSerial(issuer, serial.get0());
}

pki_base *db_x509::findByIssuerSerial(pki_base *issuer, const ASN1_INTEGER *serial) const
{
    pki_x509 *signer = certOf(issuer);
    if (!signer)
        return nullptr;
    bool others = false;
    pki_x509 *first = signers.firstWithIssuerSerial(signer, serial, &others);
    return others ? firstInTree(signers.withIssuerSerial(signer, serial)) : first;
}

pki_x509 *db_x509::findByIssuerNameSerial(const x509name &issuer, const a1int &serial) const
{
    // Only the certificates filed under the name's and the serial's key,
    // the serial compared first: comparing names decodes them.
    const X509NamePtr n(issuer.get());
    QList<pki_x509 *> found;
    for (pki_x509 *c : signers.withIssuerNameSerial(n.get(), serial.get0())) {
        if (c->getSerial() == serial && c->getIssuer() == issuer)
            found << c;
    }
    return certOf(firstInTree(found));
}

QList<pki_x509 *> db_x509::issuedCerts(pki_base *issuer) const
{
    QList<pki_x509 *> result;
    pki_x509 *signer = certOf(issuer);
    if (!signer)
        return result;
    const QList<pki_x509 *> issued = signers.issued(signer);
    if (issued.isEmpty())
        return result;
    const QSet<pki_x509 *> set(issued.cbegin(), issued.cend());
    for (pki_base *item : allItems())
        if (pki_x509 *c = certOf(item); c && set.contains(c))
            result << c;
    return result;
}

QList<pki_x509 *> db_x509::caCopies(pki_x509 *ca) const
{
    QList<pki_x509 *> copies;
    if (!ca)
        return copies;
    copies << ca;
    const QList<pki_x509 *> named = signers.withSubject(ca->subjectKey());
    // Certificates that issue nothing (a renewed end entity) count each for
    // itself; asked last, as it decodes the certificate.
    if (named.size() < 2 || !ca->isCa())
        return copies;
    // The key's bytes settle most candidates without decoding a name.
    const QByteArray key = ca->publicKeyDer();
    if (key.isEmpty())
        return copies;
    for (pki_x509 *c : named) {
        if (c != ca && c->publicKeyDer() == key && c->isCa() && c->getSubject() == ca->getSubject())
            copies << c;
    }
    return copies;
}

a1int db_x509::maxIssuedSerial(pki_base *issuer) const
{
    pki_x509 *signer = certOf(issuer);
    if (!signer)
        return a1int();
    a1int highest = signer->getCaSerial();
    for (pki_x509 *copy : caCopies(signer)) {
        if (copy->getCaSerial() > highest)
            highest = copy->getCaSerial();
        highest = highestIssuedSerial(copy, highest);
    }
    return highest;
}

a1int db_x509::highestIssuedSerial(pki_x509 *signer, a1int floor) const
{
    for (pki_x509 *c : signers.issued(signer)) {
        const a1int s = c->getSerial();
        if (s > floor)
            floor = s;
    }
    return floor;
}

QStringList db_x509::signerNames() const
{
    // Few certificates hold a CA's key: only those are asked, then put in
    // tree order by their rows from the top.
    QList<QPair<QList<int>, pki_x509 *>> found;
    for (const QPointer<pki_x509> &held : withSigningKey) {
        pki_x509 *c = held.data();
        if (!c || !c->canSign() || c->isRevoked() || c->checkValidity() == -1)
            continue;
        QList<int> rows;
        const pki_base *p = c;
        for (; p && p != rootItem; p = p->getParent())
            rows.prepend(p->row());
        if (p == rootItem)
            found.append({ rows, c });
    }
    std::sort(found.begin(), found.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    QStringList names;
    for (const auto &f : std::as_const(found))
        names << f.second->getIntName();
    return names;
}

void db_x509::noteSigningKey(pki_x509 *cert)
{
    // The key is asked first: most certificates have none, and asking
    // whether one is a CA reads its extensions.
    if (cert && cert->canSign())
        withSigningKey.insert(cert, cert);
    else
        withSigningKey.remove(cert);
}

void db_x509::keyLinkChanged(pki_base *item)
{
    noteSigningKey(certOf(item));
    db_x509super::keyLinkChanged(item);
}

pki_x509 *db_x509::findSigner(const QString &name) const
{
    return certOf(findByName(name));
}

QStringList db_x509::namesWithKey() const
{
    QStringList names;
    for (pki_base *item : allItems()) {
        pki_x509 *c = certOf(item);
        if (c && c->getPrivKey())
            names << c->getIntName();
    }
    return names;
}

QList<pki_x509 *> db_x509::certList(bool onlyTrusted) const
{
    QList<pki_x509 *> list;
    for (pki_base *item : allItems()) {
        pki_x509 *c = certOf(item);
        // A revoked certificate is never handed out as trusted, whatever
        // setting a database of earlier builds stored with it.
        if (c && (!onlyTrusted || (c->trustInForce() == trustAlways && !c->isRevoked())))
            list << c;
    }
    return list;
}

pki_base *db_x509::selectedCert() const
{
    if (!view || view->getBaseModel() != this)
        return nullptr;
    const QModelIndexList sel = view->selectedSourceIndexes();
    if (sel.isEmpty())
        return nullptr;
    return certOf(itemOf(sel.first()));
}

// ---- import rule ----------------------------------------------------------------

void db_x509::raiseCounters(const QList<pki_x509 *> &copies, const a1int &next, const pki_x509 *unsaved)
{
    for (pki_x509 *copy : copies) {
        if (!(copy->getCaSerial() < next))
            continue;
        setCounter(copy, next);
        if (copy != unsaved)
            storeCounter(copy);
    }
}

void db_x509::keepCaSerialAbove(pki_x509 *signer, const a1int &serial)
{
    // Every copy of the signer (same name, same key) gives serials under
    // the one issuer: each must count past what any of them issued.
    a1int next = serial;
    ++next;
    raiseCounters(caCopies(signer), next);
}

a1int db_x509::nextSerial(pki_x509 *signer, a1int *counter) const
{
    // The copies of a CA (renewed, or re-issued with its key) issue under
    // one name and key, so they share one sequence: the next serial lies
    // past every copy's counter, and never repeats the signer's own serial
    // or one that any copy has issued.
    const QList<pki_x509 *> copies = caCopies(signer);
    a1int serial = signer->getCaSerial();
    for (pki_x509 *copy : copies) {
        if (copy->getCaSerial() > serial)
            serial = copy->getCaSerial();
    }
    const a1int own = signer->getSerial();
    for (;; ++serial) {
        if (serial == own)
            continue;
        bool used = false;
        for (pki_x509 *copy : copies)
            used = used || signers.firstWithIssuerSerial(copy, serial.get0());
        if (!used)
            break;
    }
    if (counter) {
        *counter = serial;
        ++*counter;
    }
    return serial;
}

a1int db_x509::takeSerial(pki_x509 *signer)
{
    a1int counter;
    const a1int serial = nextSerial(signer, &counter);
    setCounter(signer, counter);
    // The other copies are stored at once; the signer is the caller's to
    // store, with what it signed.
    raiseCounters(caCopies(signer), counter, signer);
    return serial;
}

void db_x509::setCounter(pki_x509 *cert, const a1int &next)
{
    if (inImportBatch()) {
        bool known = false;
        for (const counterState &c : std::as_const(countersBefore))
            known = known || c.cert == cert;
        if (!known)
            countersBefore << counterState{ cert, cert->getCaSerial() };
    }
    cert->setCaSerial(next);
}

pki_x509 *db_x509::withCounters(const std::function<pki_x509 *()> &make)
{
    if (inImportBatch() || inMemoryOnly())
        return make();
    importBatch batch({ this });
    pki_x509 *made = nullptr;
    try {
        made = make();
    } catch (...) {
        // Stopped before the certificate was stored (a refused validity, a
        // cancelled password, a failed append): what the batch appended
        // (the signer's counter) is given up, the counters go back, and
        // the batch has nothing left to store.
        std::optional<db_file> none;
        fileHandle(none).rollback();
        counterRaised.clear();
        for (const counterState &c : std::exchange(countersBefore, {}))
            if (c.cert)
                c.cert->setCaSerial(c.before);
        try {
            batch.commit();
        } catch (const errorEx &) {
            qDeleteAll(batch.takenBack());
        }
        throw;
    }
    try {
        batch.commit();
    } catch (const errorEx &) {
        qDeleteAll(batch.takenBack());
        throw;
    }
    return made;
}

void db_x509::adoptPending()
{
    const QList<Move> pending = std::exchange(pendingAdoptions, {});
    // A certificate may have been adopted twice in the batch (a better
    // signer came later): it goes where its link points now, once.
    QList<Move> moves;
    QSet<const pki_base *> seen;
    for (auto it = pending.crbegin(); it != pending.crend(); ++it) {
        pki_x509 *x = certOf(it->item);
        if (!x || seen.contains(x))
            continue;
        seen.insert(x);
        pki_x509 *s = x->getSigner();
        if (s && s != x && !loopBreaks.contains(x))
            moves.prepend(Move{ x, s });
    }
    if (moves.isEmpty())
        return;
    QSet<pki_base *> parents;
    for (const Move &m : moves)
        parents.insert(m.to);
    for (pki_base *x : moveItems(moves))
        loopBreaks.insert(certOf(x));
    // Children keep the order they came in, and certificates that came
    // after their CA hang below it already: where they now stand before
    // ones that came earlier, the CA's children are put in order.
    const auto earlier = [this](pki_base *a, pki_base *b) {
        return arrival.value(certOf(a)) < arrival.value(certOf(b));
    };
    QList<pki_base *> unordered;
    for (pki_base *p : std::as_const(parents)) {
        for (int i = 1; i < p->childCount(); i++) {
            if (earlier(p->child(i), p->child(i - 1))) {
                unordered << p;
                break;
            }
        }
    }
    if (unordered.isEmpty())
        return;
    relayout([&] {
        for (pki_base *p : std::as_const(unordered)) {
            QList<pki_base *> kids;
            for (int i = 0; i < p->childCount(); i++)
                kids << p->child(i);
            std::stable_sort(kids.begin(), kids.end(), earlier);
            p->takeChildren(QSet<const pki_base *>(kids.cbegin(), kids.cend()));
            for (pki_base *k : std::as_const(kids))
                p->appendChild(k);
        }
    });
}

void db_x509::importBatchEnding()
{
    adoptPending();
    // A counter that cannot be stored fails the batch: the certificates
    // signed under it must not count without it (importBatchDone then
    // puts every raised counter back).
    const QList<QPointer<pki_x509>> raised = std::exchange(counterRaised, {});
    for (const QPointer<pki_x509> &signer : raised) {
        // Gone, or no longer in the list: nothing to store.
        if (signer && indexOf(signer).isValid())
            savePKI(signer);
    }
}

void db_x509::importBatchDone(bool committed)
{
    const QList<counterState> before = std::exchange(countersBefore, {});
    if (committed)
        return;
    for (const counterState &c : before)
        if (c.cert)
            c.cert->setCaSerial(c.before);
}

pki_base *db_x509::importPKI(pki_base *item)
{
    pki_x509 *cert = certOf(item);
    if (!cert)
        throw errorEx("不是证书，不能导入证书列表", "db_x509");
    for (pki_x509 *held : signers.withSubject(cert->subjectKey())) {
        if (cert->compare(held)) {
            DuplicateReport::refused(mainwin, duplicateText(held), held->getIntName());
            delete cert;
            return held;
        }
    }
    // The counter is set before the record is stored: a certificate that
    // has issued nothing the list knows issues its own serial + 1 next. A
    // counter the certificate brings along (a renewed CA) is never lowered:
    // serials it handed out under the old counter stay unique.
    const a1int carried = cert->getCaSerial();
    a1int first = cert->getSerial();
    ++first;
    cert->setCaSerial(carried > first ? carried : first);
    try {
        addPKI(cert);
    } catch (...) {
        cert->setCaSerial(carried);
        throw;
    }
    // The list owns the certificate now: later failures are shown, not
    // thrown, so the caller never deletes an item of the list.
    try {
        pki_x509 *signer = cert->getSigner();
        if (signer && signer != cert)
            keepCaSerialAbove(signer, cert->getSerial());
        // Certificates it or another copy of it signed (those that arrived
        // before it among them) may carry higher serials, and the other
        // copies may have counted further: all copies go on from the
        // highest. Only a counter that is behind is stored again.
        const QList<pki_x509 *> copies = caCopies(cert);
        a1int next = cert->getSerial();
        for (pki_x509 *copy : copies)
            next = highestIssuedSerial(copy, next);
        ++next;
        for (pki_x509 *copy : copies) {
            if (copy->getCaSerial() > next)
                next = copy->getCaSerial();
        }
        raiseCounters(copies, next);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
    return cert;
}

// ---- creation, signing, renewal ---------------------------------------------------

void db_x509::setWizardSources(NewX509Sources *sources)
{
    wizardSources = sources;
}

NewX509Sources *db_x509::getWizardSources()
{
    if (wizardSources)
        return wizardSources;
    if (!ownSources)
        {
        DbLists self;
        self.certDb = this;
        ownSources.reset(new DbWizardSources(lists, self));
    }
    return ownSources.get();
}

void db_x509::setWizardSettings(const NewX509Settings &settings)
{
    wizardSettings = settings;
}

void db_x509::runWizard(pki_temp *temp, pki_x509req *req, pki_x509 *signer, bool firstSigner)
{
    if (wizardSettings.ekuNids.isEmpty() && wizardSettings.dnNids.isEmpty() &&
        wizardSettings.aiaNids.isEmpty())
        wizardSettings = DbWizardSources::installedSettings();
    const std::unique_ptr<NewX509> dlg(new NewX509(mainwin, getWizardSources(), wizardSettings));
    emit connNewX509(dlg.get());
    dlg->setupCertMode();
    if (temp)
        dlg->presetTemplate(temp);
    if (req)
        dlg->presetRequest(req);
    if (firstSigner)
        dlg->presetSignerOrFirst(signer);
    else if (signer)
        dlg->presetSigner(signer);
    if (dlg->exec() != QDialog::Accepted)
        return;
    revealCert(newCert(dlg.get()));
}

void db_x509::newItem()
{
    try {
        runWizard(nullptr, nullptr, certOf(selectedCert()));
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_x509::newCert(pki_temp *temp)
{
    try {
        // Made for someone: signed by a CA unless the operator turns to
        // self-signing.
        runWizard(temp, nullptr, certOf(selectedCert()), true);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_x509::newCert(pki_x509req *req)
{
    try {
        pki_x509 *signer = certOf(selectedCert());
        runWizard(nullptr, req, signer, true);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

pki_x509 *db_x509::newCert(NewX509 *w)
{
    return withCounters([&] { return signFromWizard(w); });
}

pki_x509 *db_x509::signFromWizard(NewX509 *w)
{
    std::unique_ptr<pki_key> tempKey;
    pki_key *key = nullptr;
    pki_x509req *req = nullptr;
    x509name subject;
    QString name;
    if (w->fromReqCB->isChecked()) {
        req = w->selectedRequest();
        if (!req)
            return nullptr;
        key = req->getPrivKey();
        if (!key) {
            // The request's own public key; the key list never sees it.
            tempKey.reset(req->getPubKey());
            key = tempKey.get();
        }
        subject = req->getSubject();
        name = req->getIntName();
    } else {
        key = w->selectedKey();
        if (!key)
            return nullptr;
        subject = w->subjectFromForm(false);
        name = w->description->text();
    }
    if (!key)
        throw errorEx("你选择的密钥不是私钥，不能用于签署。");
    if (subject.entryCount() == 0)
        throw errorEx("证书的主题不能为空，请至少填写一项身份信息，通常是“公开名称”。");

    std::unique_ptr<pki_x509> cert(new pki_x509(QString()));
    cert->setIntName(name);
    cert->setSubject(subject);
    cert->setPubKey(key);

    pki_x509 *signer = nullptr;
    pki_key *signKey = nullptr;
    a1int serial;
    if (w->foreignSignRB->isChecked()) {
        signer = w->selectedSigner();
        if (!signer)
            return nullptr;
        serial = takeSerial(signer);
        // Stored with what it signs, in the same batch; anything that
        // stops the signing takes it back, so what was not stored is the
        // certificate being signed.
        try {
            savePKI(signer);
        } catch (const errorEx &e) {
            throw notStored(name, e, dbFile);
        }
        signKey = signer->getPrivKey();
        cert->setTrust(trustInherit);
    } else {
        signer = cert.get();
        signKey = key;
        serial.setHex(w->checkedSerialText());
        cert->setTrust(trustAlways);
    }
    w->setExtContext(cert.get(), signer, nullptr);
    if (!signKey || signKey->isPubKey())
        throw errorEx("你选择的密钥不是私钥，不能用于签署。");

    cert->setIssuer(signer->getSubject());
    cert->setSerial(serial);
    cert->setNotBefore(w->notBefore->toA1time());
    cert->setNotAfter(w->notAfter->toA1time());
    // A self-signed certificate is its own limit.
    if (signer != cert.get() && cert->clampValidityToSigner(signer) > 0)
        confirmClamped(mainwin);

    // The request's extensions first, so the wizard's key identifiers may
    // refer to them; then each kind once: lists of both are joined, a
    // single value of the wizard's replaces the request's.
    x509extList exts;
    if (req && w->copyReqExtCB->isChecked()) {
        exts = req->getExtensions();
        for (const x509ext &ext : exts)
            cert->addExtension(ext);
    }
    exts.merge(w->buildAllExtensions());
    for (const x509ext &ext : exts)
        cert->addExtension(ext);

    cert->sign(signKey, w->hashAlgo->currentDigest());
    pki_x509 *result = nullptr;
    try {
        result = certOf(importPKI(cert.get()));
    } catch (const errorEx &e) {
        throw notStored(name, e, dbFile);
    }
    cert.release();
    return result;
}

pki_x509 *db_x509::renewCert(pki_x509 *cert, const a1time &from, const a1time &to)
{
    if (!cert)
        return nullptr;
    pki_x509 *signer = cert->getSigner();
    if (!signer || !signer->getPrivKey() || signer->getPrivKey()->isPubKey())
        return nullptr;
    return withCounters([&] {
        std::unique_ptr<pki_x509> copy(new pki_x509(cert));
        const a1int serial = takeSerial(signer);
        // The batch gives up everything when a write fails: what was not
        // stored is the renewed certificate.
        try {
            savePKI(signer);
        } catch (const errorEx &e) {
            throw notStored(copy->getIntName(), e, dbFile);
        }
        copy->setSerial(serial);
        copy->setNotBefore(from);
        copy->setNotAfter(to);
        if (signer != cert && copy->clampValidityToSigner(signer) > 0)
            confirmClamped(mainwin);
        copy->sign(signer->getPrivKey(), cert->getDigest());
        pki_x509 *result = nullptr;
        try {
            result = certOf(importPKI(copy.get()));
        } catch (const errorEx &e) {
            throw notStored(copy->getIntName(), e, dbFile);
        }
        copy.release();
        return result;
    });
}

void db_x509::storeCounter(pki_x509 *signer)
{
    if (!inImportBatch())
        savePKI(signer);
    else if (!counterRaised.contains(signer))
        counterRaised << signer;
}

void db_x509::extendCert()
{
    try {
        pki_x509 *cert = current();
        if (!cert)
            return;
        CertExtend dlg(mainwin);
        if (dlg.exec() != QDialog::Accepted)
            return;
        renewCert(cert, dlg.notBefore->toA1time(), dlg.notAfter->toA1time());
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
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

// ---- trust, revocation, issuer properties --------------------------------------------

bool db_x509::applyTrust(pki_x509 *cert, int newTrust)
{
    if (!cert || newTrust < trustNone || newTrust > trustAlways)
        return false;
    if (newTrust == cert->trustInForce())
        return false;
    // The setting underneath a list's mark is what goes back, not the
    // trustNone the mark shows.
    const pki_x509::revocationState old = cert->getRevocationState();
    cert->setTrust(newTrust);
    try {
        savePKI(cert);
    } catch (...) {
        cert->setRevocationState(old);
        throw;
    }
    const QModelIndex idx = indexOf(cert);
    if (idx.isValid())
        emit dataChanged(idx, idx.siblingAtColumn(columnCount(idx.parent()) - 1));
    return true;
}

void db_x509::setTrust()
{
    pki_x509 *cert = current();
    if (!cert)
        return;
    try {
        QDialog dlg(mainwin);
        Ui::TrustState form;
        form.setupUi(&dlg);
        setBigCertPicture(form.image);
        const int shown = cert->trustInForce();
        // Nothing to inherit from: the middle choice cannot apply.
        form.trust1->setEnabled(cert->getSigner() != cert);
        (shown == trustAlways ? form.trust2 : shown == trustInherit ? form.trust1 : form.trust0)
            ->setChecked(true);
        form.certName->setText(cert->getIntName());
        if (dlg.exec() != QDialog::Accepted)
            return;
        const int t = form.trust2->isChecked() ? trustAlways
                      : form.trust1->isChecked() ? trustInherit
                                                 : trustNone;
        applyTrust(cert, t);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_x509::setMultiTrust(QAbstractItemView *v)
{
    if (!v || !v->selectionModel())
        return;
    QList<QPersistentModelIndex> rows;
    for (const QModelIndex &idx : v->selectionModel()->selectedIndexes()) {
        if (idx.model() == this && idx.column() == 0)
            rows << QPersistentModelIndex(idx);
    }
    for (const QPersistentModelIndex &idx : rows) {
        if (!idx.isValid())
            continue;
        currentIdx = idx;
        setTrust();
    }
    currentIdx = QModelIndex();
}

void db_x509::revoke()
{
    pki_x509 *cert = current();
    if (!cert)
        return;
    // A save that fails leaves the record as it was, and memory with it.
    const pki_x509::revocationState before = cert->getRevocationState();
    try {
        cert->setRevoked(true);
        savePKI(cert);
    } catch (const errorEx &e) {
        cert->setRevocationState(before);
        ShellBridge::error(e);
    }
    emit dataChanged(currentIdx, currentIdx.siblingAtColumn(columnCount() - 1));
}

void db_x509::unRevoke()
{
    pki_x509 *cert = current();
    if (!cert)
        return;
    // A save that fails leaves the record as it was, and memory with it.
    const pki_x509::revocationState before = cert->getRevocationState();
    try {
        cert->setRevoked(false);
        savePKI(cert);
    } catch (const errorEx &e) {
        cert->setRevocationState(before);
        ShellBridge::error(e);
    }
    emit dataChanged(currentIdx, currentIdx.siblingAtColumn(columnCount() - 1));
}

void db_x509::revokeCert(const x509rev &entry, const pki_x509 *issuer)
{
    pki_x509 *cert =
        certOf(findByIssuerSerial(const_cast<pki_x509 *>(issuer), entry.getSerial()));
    if (cert)
        cert->revoke(entry.getDate());
}

void db_x509::genCrl()
{
    pki_x509 *cert = current();
    if (!cert || !issueCrl)
        return;
    try {
        issueCrl(cert);
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

QString db_x509::caSerialRefusal(const pki_x509 *cert, const QString &serialHex)
{
    const QString text = serialHex.trimmed();
    bool hex = !text.isEmpty();
    for (QChar c : text)
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!hex)
        return QString::fromUtf8("下一个序列号必须是十六进制数（只含0-9和A-F），例如1F。");
    a1int serial;
    serial.setHex(text);
    if (cert && serial < cert->getCaSerial())
        return QString::fromUtf8("下一个序列号不能小于当前的序列号%1：比它小的序列号可能已经签发过。")
            .arg(cert->getCaSerial().toHex());
    return QString();
}

void db_x509::applyCaProperties(pki_x509 *cert, const QString &serialHex, int days,
                                const QString &templateName)
{
    if (!cert)
        return;
    // Everything is checked before anything changes.
    const QString refusal = caSerialRefusal(cert, serialHex);
    if (!refusal.isEmpty())
        throw errorEx(refusal);
    a1int serial;
    serial.setHex(serialHex.trimmed());
    const a1int oldSerial = cert->getCaSerial();
    const int oldDays = cert->getCrlDays();
    const QString oldTemplate = cert->getCaTemplate();
    cert->setCrlDays(days);
    cert->setCaSerial(serial);
    cert->setCaTemplate(templateName);
    try {
        savePKI(cert);
    } catch (...) {
        cert->setCaSerial(oldSerial);
        cert->setCrlDays(oldDays);
        cert->setCaTemplate(oldTemplate);
        throw;
    }
}

void db_x509::caProperties()
{
    pki_x509 *cert = current();
    if (!cert)
        return;
    try {
        QDialog dlg(mainwin);
        Ui::CaProperties form;
        form.setupUi(&dlg);
        form.serial->setText(cert->getCaSerial().toHex());
        // Room for a serial of 20 bytes, read from its first digit.
        form.serial->setMinimumWidth(form.serial->fontMetrics().horizontalAdvance(QString(40, 'D')) +
                                     form.serial->fontMetrics().averageCharWidth() * 2);
        form.serial->setCursorPosition(0);
        form.days->setSuffix(" 天");
        form.days->setMaximum(1000000);
        form.days->setValue(cert->getCrlDays());
        setBigCertPicture(form.image);
        if (templateNames)
            form.temp->addItems(templateNames());
        form.temp->setCurrentIndex(form.temp->findText(cert->getCaTemplate()));
        form.certName->setText(cert->getIntName());
        dlg.adjustSize();
        // A refused value is said in plain words, and the dialog comes back
        // with everything the operator typed.
        for (;;) {
            if (dlg.exec() != QDialog::Accepted)
                return;
            const QString refusal = caSerialRefusal(cert, form.serial->text());
            if (!refusal.isEmpty()) {
                MessageBox::warning(&dlg, refusal);
                form.serial->setFocus();
                form.serial->selectAll();
                continue;
            }
            try {
                applyCaProperties(cert, form.serial->text(), form.days->value(),
                                  form.temp->currentText());
            } catch (const errorEx &e) {
                ShellBridge::error(e);
                continue;
            }
            return;
        }
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_x509::toRequest()
{
    pki_x509 *cert = current();
    if (!cert)
        return;
    try {
        pki_key *key = cert->getPrivKey();
        if (!key || key->isPubKey())
            throw errorEx(noKeyText(cert));
        std::unique_ptr<pki_x509req> req(new pki_x509req(QString()));
        req->setIntName(cert->getIntName());
        // Signed as the wizard signs a request: with the operator's default
        // digest, or for a DSA key one the library can sign DSA with.
        const EVP_MD *md = hashBox::defaultDigest(key->getKeyType() == EVP_PKEY_DSA);
        req->createReq(key, cert->getSubject(), md ? md : key->getDefaultDigest(),
                       cert->getCertExtensions());
        if (!lists || !lists->reqDb)
            return;
        lists->reqDb->importPKI(req.get());
        req.release();
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

// ---- context menu ------------------------------------------------------------------

void db_x509::popupMenu(QContextMenuEvent *event, const QModelIndex &idx)
{
    currentIdx = idx;
    QMenu menu(mainwin);
    menu.addAction("新建证书", this, qOverload<>(&db_x509::newItem));
    menu.addAction("导入", this, &db_x509::load);
    menu.addAction("导入PKCS#12", this, &db_x509::loadPKCS12);
    menu.addAction("导入PKCS#7", this, &db_x509::loadPKCS7);
    pki_x509 *cert = idx.isValid() ? certOf(itemOf(idx)) : nullptr;
    if (cert) {
        menu.addAction("更名", this, &db_base::edit);
        menu.addAction("显示明细", this, qOverload<>(&db_base::showItem));
        QMenu *exp = menu.addMenu("导出");
        exp->addAction("文件", this, &db_x509::store);
        exp->addAction("证书申请", this, &db_x509::toRequest)->setEnabled(cert->getPrivKey());
        menu.addAction("删除", this, &db_base::delete_ask);
        menu.addAction("信任", this, &db_x509::setTrust)->setEnabled(!cert->isRevoked());
        menu.addSeparator();
        QMenu *ca = menu.addMenu("颁发者功能");
        ca->addAction("属性", this, &db_x509::caProperties);
        ca->addAction("生成吊销列表", this, &db_x509::genCrl);
        ca->setEnabled(cert->canSign());
        menu.addSeparator();
        pki_x509 *signer = cert->getSigner();
        const bool bySigner = signer && signer != cert && signer->canSign();
        menu.addAction("证书延期", this, &db_x509::extendCert)->setEnabled(bySigner);
        if (cert->isRevoked())
            menu.addAction("恢复", this, &db_x509::unRevoke)->setEnabled(bySigner);
        else
            menu.addAction("吊销", this, &db_x509::revoke)->setEnabled(bySigner);
    }
    menu.exec(event ? event->globalPos() : QCursor::pos());
    currentIdx = QModelIndex();
}

// ---- export ----------------------------------------------------------------------

void db_x509::store()
{
    pki_x509 *cert = current();
    if (!cert)
        return;
    try {
        pki_key *key = cert->getPrivKey();
        const QString proposed = ShellBridge::workingDir() + QDir::separator() +
                                 cert->getFileSafeName() + ".crt";
        ExportCert dlg(mainwin, proposed, key && key->isPrivKey());
        dlg.setTarget(ExportTarget::forDatabase(getDbFile()));
        if (certList(true).isEmpty())
            dlg.setEmptyRows({ fmtPEMTrusted, fmtPKCS7Trusted });
        setBigCertPicture(dlg.image);
        if (dlg.exec() != QDialog::Accepted)
            return;
        const QString fname = ExportFileName::resolved(dlg.filename->text());
        if (fname.isEmpty())
            return;
        ExportTarget::forDatabase(getDbFile()).check(fname);
        ShellBridge::changeWorkingDir(QFileInfo(fname).absolutePath());
        exportCert(cert, fname, dlg.exportFormat->currentIndex());
    } catch (const errorEx &e) {
        ShellBridge::error(e);
    }
}

void db_x509::exportCert(pki_x509 *cert, const QString &fname, int format)
{
    if (!cert || fname.isEmpty())
        return;
    ExportTarget::forDatabase(getDbFile()).check(fname);
    switch (format) {
    case fmtPEM:
        cert->writeCert(fname, true, false);
        break;
    case fmtPEMChain:
        pki_x509::writeCerts(chainOf(cert), fname);
        break;
    case fmtPEMTrusted:
    case fmtPEMAll:
        writeCertsPem(fname, format == fmtPEMTrusted);
        break;
    case fmtDER:
        cert->writeCert(fname, false, false);
        break;
    case fmtPKCS7:
    case fmtPKCS7Chain:
    case fmtPKCS7Trusted:
    case fmtPKCS7All:
        writePkcs7File(cert, fname, format - fmtPKCS7);
        break;
    case fmtPKCS12:
    case fmtPKCS12Chain:
        writePkcs12File(cert, fname, format == fmtPKCS12Chain);
        break;
    case fmtPEMCertKey:
    case fmtPEMCertPKCS8: {
        pki_key *key = cert->getPrivKey();
        if (!key || !key->isPrivKey()) {
            MessageBox::warning(mainwin, noKeyText(cert));
            return;
        }
        // Key and certificate go into the file in one write, as a secret
        // (0600 from the start): never a key file waiting for its
        // certificate, whose name another user could swap in between.
        key->writeKey(fname, format == fmtPEMCertKey ? pki_key::formatPem : pki_key::formatPkcs8Pem,
                      nullptr, nullptr, cert->fileBytes(fname, true));
        break;
    }
    default:
        break;
    }
}

void db_x509::writeCertsPem(const QString &fname, bool onlyTrusted)
{
    ExportTarget::forDatabase(getDbFile()).check(fname);
    const QList<pki_x509 *> certs = certList(onlyTrusted);
    if (certs.isEmpty()) {
        MessageBox::information(mainwin, "没有可导出的证书，未写入文件：" + fname);
        return;
    }
    pki_x509::writeCerts(certs, fname);
}

void db_x509::writePkcs7File(pki_base *item, const QString &fname, int mode)
{
    ExportTarget::forDatabase(getDbFile()).check(fname);
    pki_x509 *cert = certOf(item);
    QList<pki_x509 *> certs;
    switch (mode) {
    case 0:
        if (cert)
            certs << cert;
        break;
    case 1:
        certs = chainOf(cert);
        break;
    case 2:
    case 3:
        certs = certList(mode == 2);
        break;
    default:
        break;
    }
    if (certs.isEmpty()) {
        MessageBox::information(mainwin, "没有可导出的证书，未写入文件：" + fname);
        return;
    }
    pki_pkcs7 p7(QString{});
    for (pki_x509 *c : certs)
        p7.addCert(c);
    p7.writePkcs7(fname, false);
}

void db_x509::writePkcs12File(pki_base *item, const QString &fname, bool chain)
{
    pki_x509 *cert = certOf(item);
    if (!cert)
        return;
    pki_key *key = cert->getPrivKey();
    if (!key || !key->isPrivKey()) {
        MessageBox::warning(mainwin, noKeyText(cert));
        return;
    }
    if (fname.isEmpty())
        return;
    ExportTarget::forDatabase(getDbFile()).check(fname);
    pki_pkcs12 p12(cert->getIntName(), cert, key, ShellBridge::passWrite);
    if (chain) {
        const QList<pki_x509 *> up = chainOf(cert);
        for (int i = 1; i < up.size(); i++)
            p12.addCaCert(up.at(i));
    }
    // The new password is asked before the file is touched; a cancelled
    // prompt leaves an existing file as it was.
    p12.writePkcs12(QDir::toNativeSeparators(fname));
}
