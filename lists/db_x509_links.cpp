// The certificate list's signer links and the signing tree they make: finding
// a certificate's signer, placing certificates as they arrive and leave,
// breaking loops of signers, and switching between tree and flat view.
#include "db_x509.h"

#include <QMainWindow>
#include <QPushButton>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "pki_x509.h"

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
