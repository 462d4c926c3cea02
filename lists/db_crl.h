#ifndef ROZI_DB_CRL_H
#define ROZI_DB_CRL_H

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "a1time.h"
#include "db_base.h"
#include "pki_crl.h"
#include "pki_x509.h"
#include "SafeFile.h"

class db_x509;

// The revocation-list list. Every list is linked to the certificate that
// issued it (found by subject, authority key identifier and signature) and
// marks the certificates it revokes; new lists are issued for a CA
// certificate of the certificate list.
//
// The marks a list places on certificates live in memory only and are made
// again whenever the list is attached: they never reach a certificate's
// record, not even when that record is saved for another reason (a
// certificate keeps the mark apart from the operator's state).
class db_crl : public db_base
{
    Q_OBJECT

public:
    db_crl(const QString &dbFile, QMainWindow *mainwin, DbLists *lists = nullptr);
    ~db_crl() override;

    static QString duplicateText(const pki_crl *held);

    // What the issuing dialog hands to makeCrl.
    struct IssueParams
    {
        a1time lastUpdate;
        a1time nextUpdate;
        const EVP_MD *digest = nullptr;
        bool authKeyId = false;
        bool issuerAltName = false;
    };

    pki_base *createPKI() override;
    // A list whose encoding equals one already held is refused with an
    // information box and deleted, the held one returned. The list owns
    // item when the call returns; when it throws, item is still the
    // caller's.
    pki_base *importPKI(pki_base *item) override;
    // Issuer link, revocation marks, then the insertion. Never throws: a
    // list whose issuer cannot be found stays unlinked and marks nothing.
    void attachPKI(pki_base *item) override;
    // The marks a list leaving placed go with it.
    void detachPKI(const QModelIndex &index) override;
    void popupMenu(QContextMenuEvent *event, const QModelIndex &index) override;
    // The next-update column is empty for a list without next update.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // Marks every certificate the list revokes, through the certificate
    // list's (issuer, serial) index: what its issuer and the copies of its
    // issuer that it speaks for signed.
    void markRevoked(pki_crl *crl);
    // The certificate the list names with serial, null when none.
    pki_x509 *revokedCert(pki_crl *crl, const a1int &serial) const;
    // Every list issued by cert loses its issuer link.
    void forgetIssuer(pki_x509 *cert);
    // cert has entered the certificate list: the lists of its name link to
    // it when it is the issuer the rule prefers, and mark what they revoke
    // at once, as reading the database again would.
    void issuerArrived(pki_x509 *cert);
    // cert has left the certificate list: the lists it issued link to the
    // next issuer that qualifies, if any.
    void issuerLeft(pki_x509 *cert);
    // certs have a new signer: they are marked revoked exactly when a list
    // of that signer names them, as reading the database again would.
    void markNewlySigned(const QList<pki_x509 *> &certs);

    // The issuing dialog for issuer; errors are shown, not thrown.
    void issueCrl(pki_x509 *issuer);
    // Builds, signs and stores a new list for issuer, then saves the
    // issuer's new CRL expiry. Nothing is changed when it throws (a
    // cancelled password prompt, an issuer that cannot sign, dates in the
    // wrong order). Returns the list now held, null when an equal list was
    // already there (nothing stored).
    pki_crl *makeCrl(pki_x509 *issuer, const IssueParams &params);

    // Writes crl to fileName; an empty name writes nothing, otherwise the
    // file's directory becomes the working directory.
    void exportCrl(pki_crl *crl, const QString &fileName, bool pem, SafeFile::Agreement agreed = SafeFile::Agreement());
    // Reads one CRL file and imports it; the list held afterwards.
    pki_base *importFile(const QString &fileName);

public slots:
    void store() override;
    void load();
    void showPki(pki_base *item) override;

protected:
    // A failed batch takes back the marks its lists placed.
    void importBatchDone(bool committed) override;

private:
    db_x509 *certList() const;
    // The issuer the rule prefers: of the certificates with the list's
    // issuer name that issued it (pki_crl::issuedBy), the one
    // pki_x509::preferredSigner puts first.
    pki_x509 *findIssuerOf(pki_crl *crl) const;
    // What a list speaks for. Its issuer's copies (same name and key, a
    // renewed CA among them) are all verified by its key; those its
    // authority key identifier names (every copy for a list without one)
    // answer for all they signed, and of what the other copies signed, the
    // list speaks for what the named ones could have signed as well.
    struct crlScope
    {
        pki_x509 *issuer = nullptr;
        QList<pki_x509 *> copies;
        QList<pki_x509 *> named;
    };
    crlScope scopeOf(pki_crl *crl) const;
    static bool speaksFor(const crlScope &scope, pki_x509 *cert);
    // The certificates under the scope with that serial.
    QList<pki_x509 *> withSerial(const crlScope &scope, const ASN1_INTEGER *serial) const;
    // The certificates crl marks under its present issuer.
    QList<pki_x509 *> markedBy(pki_crl *crl) const;
    // Links the lists concerned afresh, marking for a new issuer.
    void relink(const std::function<bool(pki_crl *)> &concerned);
    pki_crl *findSameEncoding(const pki_crl *crl) const;

    // What each mark placed inside an open import batch replaced, in the
    // order placed: if the batch fails, its lists leave the list, and so
    // must their marks.
    struct placedMark
    {
        QPointer<pki_x509> cert;
        pki_x509::revocationState before;
    };
    QList<placedMark> batchMarks;

    // Entry by serial of each list, for certificates that get a signer
    // one by one; the last entry of a serial counts, as when marking.
    struct entryIndex
    {
        // Null once the list is gone: a new list at the same address
        // gets an index of its own.
        QPointer<pki_crl> crl;
        QHash<QByteArray, int> at;
    };
    static QByteArray serialKey(const ASN1_INTEGER *serial);
    const QHash<QByteArray, int> &entriesOf(pki_crl *crl) const;
    mutable QHash<const pki_crl *, entryIndex> entryIndexes;
};

#endif
