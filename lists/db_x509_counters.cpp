// The certificate list's import rule and serial counters: duplicates refused,
// every copy of an issuer counting past the serials in use, the counters
// stored with what was signed under them, and the moves a batch holds back.
#include "db_x509.h"

#include <QMainWindow>

#include <algorithm>
#include <optional>
#include <utility>

#include "DuplicateReport.h"
#include "ShellBridge.h"
#include "a1int.h"
#include "db_file.h"
#include "errorEx.h"
#include "pki_x509.h"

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
