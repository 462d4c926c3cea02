#ifndef ROZI_DB_X509_H
#define ROZI_DB_X509_H

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "NewX509Settings.h"
#include "SignerIndex.h"
#include "db_x509super.h"
#include "x509rev.h"

class NewX509;
class NewX509Sources;
class QAbstractItemView;
class QLabel;
class a1int;
class a1time;
class pki_crl;
class pki_temp;
class pki_x509;
class pki_x509req;
class x509name;

// The certificate list. Its items form the signing tree: every certificate
// hangs under the certificate whose key signed it, or at the top level when
// it signed itself or its signer is not in the list. The operator may
// switch to a flat list; the signer links stay the same.
//
// Signer links are found through a SignerIndex (subject name to
// certificates, issuer name to certificates), so placing one certificate
// costs a few hash look-ups and signature checks of certificates with the
// matching name, not a walk of the list. Opening a database reads every
// record first and builds the tree once. Every walk along signer links
// stops at a repeat, and the tree never makes a certificate its own
// ancestor: a certificate whose move would close a loop of signers keeps
// its link but stays at the top level.
class db_x509 : public db_x509super
{
    Q_OBJECT

public:
    db_x509(const QString &dbFile, QMainWindow *mainwin, DbLists *lists = nullptr);
    ~db_x509() override;

    // Tree (true) or flat view; shared by every list and kept across
    // databases.
    static bool treeView;

    static QString duplicateText(const pki_x509 *held);
    static QString noKeyText(const pki_x509 *cert);

    pki_base *createPKI() override;
    void readPKIs() override;
    // Refuses duplicates and keeps the issuers' serial counters above every
    // serial in use. The list owns item when the call returns; when it
    // throws, item is still the caller's.
    pki_base *importPKI(pki_base *item) override;
    void attachPKI(pki_base *item) override;
    void detachPKI(const QModelIndex &index) override;
    bool detachesAlone(pki_base *item) const override;
    void popupMenu(QContextMenuEvent *event, const QModelIndex &index) override;
    // Shows cert in the list's view: its tab comes to the front, the nodes
    // above it open, and it is scrolled to and selected. A certificate just
    // made would otherwise hide under a closed signer.
    void revealCert(pki_x509 *cert);
    // The revocation column of a CA shows when the last revocation list
    // that speaks for it (made by it or by another copy of it) runs out;
    // for a CA without one it says so instead of showing a date no list
    // carries.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // Signing tree.
    pki_base *findIssuer(pki_base *cert);
    void toggleView();
    void recalcTrust();
    // The certificates from cert up along the signer links: cert, its
    // signer, that one's signer... ending after a self-signed certificate,
    // one without a signer, or before a repeat.
    static QList<pki_x509 *> chainOf(pki_x509 *cert);

    // Finders.
    pki_base *findBySubject(const x509name &name, pki_base *after) const;
    pki_base *findByIssuerSerial(pki_base *issuer, const a1int &serial) const;
    pki_base *findByIssuerSerial(pki_base *issuer, const ASN1_INTEGER *serial) const;
    QList<pki_x509 *> issuedCerts(pki_base *issuer) const;
    // The certificate with that issuer name and serial, whoever signed it
    // (the first in the tree of several); null when there is none.
    pki_x509 *findByIssuerNameSerial(const x509name &issuer, const a1int &serial) const;
    // The largest of the counters of the issuer and its copies and the
    // serials any of them issued.
    a1int maxIssuedSerial(pki_base *issuer) const;
    // The CA certificates with ca's subject name and public key, ca first:
    // a renewed CA, or a root re-issued with its key, and the original.
    // They issue under one name and key. Just ca when it is no CA.
    QList<pki_x509 *> caCopies(pki_x509 *ca) const;
    // The serial signer gives the next certificate it signs; counter, when
    // given, receives what its counter then stands at. Nothing is counted.
    a1int nextSerial(pki_x509 *signer, a1int *counter = nullptr) const;
    // Certificates that may sign new ones: a CA with its private key,
    // neither revoked nor expired.
    QStringList signerNames() const;
    QStringList namesWithKey() const;
    QList<pki_x509 *> certList(bool onlyTrusted) const;
    pki_base *selectedCert() const;
    pki_x509 *findSigner(const QString &name) const;

    // Creation, signing and renewal. newCert runs the signing flow over an
    // accepted wizard and returns the certificate in the list afterwards,
    // null when nothing was made; errors propagate (the slots show them).
    // Both store the certificate and the signer's raised counter as one
    // batch of the file.
    pki_x509 *newCert(NewX509 *wizard);
    // A copy of cert under the signer's next serial, valid from..to, signed
    // again by the same signer; null when cert has no signer that can sign.
    pki_x509 *renewCert(pki_x509 *cert, const a1time &from, const a1time &to);

    // Exports; errors propagate. format is a certExportFormat row.
    void exportCert(pki_x509 *cert, const QString &fname, int format);
    void writeCertsPem(const QString &fname, bool onlyTrusted);
    void writePkcs7File(pki_base *cert, const QString &fname, int mode);
    void writePkcs12File(pki_base *cert, const QString &fname, bool chain);

    // Trust and issuer properties as the dialogs apply them; false when the
    // value was refused (nothing changed).
    bool applyTrust(pki_x509 *cert, int newTrust);
    // Why a text cannot be cert's next serial (not hexadecimal, or below
    // the serial it would give now); empty when it can.
    static QString caSerialRefusal(const pki_x509 *cert, const QString &serialHex);
    // Refuses what caSerialRefusal refuses with its text (errorEx).
    void applyCaProperties(pki_x509 *cert, const QString &serialHex, int days,
                           const QString &templateName);

    // What the wizard is offered. The shell hands over sources that know
    // all five lists (they must outlive this list); without them the list
    // offers its own, knowing keys, requests and signers.
    void setWizardSources(NewX509Sources *sources);
    NewX509Sources *getWizardSources();
    void setWizardSettings(const NewX509Settings &settings);

    // Links to the template and revocation-list lists, set by the shell
    // when it creates those lists.
    std::function<QStringList()> templateNames;
    std::function<void(pki_x509 *)> issueCrl;
    // A certificate left the list: the revocation lists it issued look for
    // their issuer again.
    std::function<void(pki_x509 *)> forgetCrlIssuer;
    // A certificate entered the list (null: none did) and relinked have a
    // new signer: revocation lists the newcomer issued may take it as
    // their issuer, and those of the new signers mark what they revoke.
    std::function<void(pki_x509 *, const QList<pki_x509 *> &)> crlIssuerArrived;

public slots:
    void load();
    void newItem();
    void revokeCert(const x509rev &entry, const pki_x509 *issuer);
    void store() override;
    void showPki(pki_base *item) override;
    void setMultiTrust(QAbstractItemView *view);
    void setTrust();
    void extendCert();
    void revoke();
    void unRevoke();
    void genCrl();
    void caProperties();
    void toRequest();
    void newCert(pki_temp *temp);
    void newCert(pki_x509req *req);
    void loadPKCS12();
    void loadPKCS7();

private:
    // The certificate an item of the list is; null for anything else.
    static pki_x509 *certOf(pki_base *item);
    // The big certificate picture the list's dialogs show.
    static void setBigCertPicture(QLabel *label);
    pki_x509 *current() const;
    // Of the revocation lists that speak for cert, the one made last (by
    // its last update, then its next); null when there is none.
    const pki_crl *lastCrlFor(const pki_x509 *cert) const;
    // The largest of floor and the serials of the certificates signer
    // issued.
    a1int highestIssuedSerial(pki_x509 *signer, a1int floor) const;
    // Sets cert's signer link to candidate when candidate signed it, and
    // records the link in the index.
    bool linkSigner(pki_x509 *cert, pki_x509 *candidate);
    void unlinkSigner(pki_x509 *cert);
    // The placing rule: the signer in the tree view unless cert signed
    // itself, has no signer or its move would close a loop.
    pki_base *treeParentOf(pki_x509 *cert) const;
    bool isTreeAncestor(const pki_base *ancestor, const pki_base *item) const;
    // Places every certificate afresh from the links (inside a model reset).
    void rebuildTree(QList<pki_x509 *> certs);
    void breakLoops(const QList<pki_x509 *> &certs);
    // With firstSigner, signer is taken when it can sign, else the first
    // certificate that can; otherwise signer only, when given.
    void runWizard(pki_temp *temp, pki_x509req *req, pki_x509 *signer, bool firstSigner = false);
    void keepCaSerialAbove(pki_x509 *signer, const a1int &serial);
    // Raises the counters of copies below next to next and stores them
    // (inside an import batch, when it ends); unsaved is left to the caller
    // to store.
    void raiseCounters(const QList<pki_x509 *> &copies, const a1int &next,
                       const pki_x509 *unsaved = nullptr);
    // The next serial signer issues, taken from its counter.
    a1int takeSerial(pki_x509 *signer);
    // Sets cert's counter; inside an import batch the counter it had
    // before is kept, to be put back when the batch does not commit.
    void setCounter(pki_x509 *cert, const a1int &next);
    // Stores signer's raised counter: at once, or inside an import batch
    // once, when it ends.
    void storeCounter(pki_x509 *signer);
    // Runs make, which takes a serial from a signer and imports what it
    // signed with it, as one import batch: the certificate and the
    // counters it raised reach the file together or not at all. When the
    // batch fails, what it took back is deleted and the errorEx propagates.
    pki_x509 *withCounters(const std::function<pki_x509 *()> &make);
    // newCert's work, inside withCounters.
    pki_x509 *signFromWizard(NewX509 *w);
    // Inside an import batch a raised issuer counter is saved once, when
    // the batch ends, however many certificates of that issuer arrive.
    void importBatchEnding() override;
    // A batch that did not commit leaves the counters as the file has them.
    void importBatchDone(bool committed) override;
    QList<QPointer<pki_x509>> counterRaised;
    struct counterState
    {
        QPointer<pki_x509> cert;
        a1int before;
    };
    QList<counterState> countersBefore;
    // Inside an import batch, the certificates that CAs adopted move when
    // the batch ends (or before anything leaves the tree).
    void adoptPending();
    QList<Move> pendingAdoptions;

    SignerIndex signers;
    // The CA certificates that held their private key when it was last
    // linked: the signer list asks these, not every certificate. Entries
    // are checked again when asked, so one that left the list, lost its
    // key or was revoked meanwhile is never offered.
    void noteSigningKey(pki_x509 *cert);
    void keyLinkChanged(pki_base *item) override;
    QHash<const pki_x509 *, QPointer<pki_x509>> withSigningKey;
    // Arrival order of the certificates, so a rebuild keeps children in
    // the order they came.
    QHash<const pki_x509 *, quint64> arrival;
    quint64 nextArrival = 0;
    // Certificates left at the top level of the tree view although they
    // have a signer: their move would have closed a loop.
    QSet<const pki_x509 *> loopBreaks;
    // While the records are read, certificates are collected and placed
    // all at once afterwards.
    bool reading = false;
    QList<pki_x509 *> readBatch;

    NewX509Sources *wizardSources = nullptr;
    std::unique_ptr<NewX509Sources> ownSources;
    NewX509Settings wizardSettings;
};

#endif
