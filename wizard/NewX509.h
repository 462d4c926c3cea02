#ifndef ROZI_NEWX509_H
#define ROZI_NEWX509_H

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

#include <openssl/x509v3.h>

#include "NewX509Settings.h"
#include "a1time.h"
#include "ui_NewX509.h"
#include "x509ext.h"
#include "x509extList.h"
#include "x509name.h"

class NewX509Sources;
class QLineEdit;
class QListWidget;
class QPixmap;
class a1int;
class errorEx;
class pki_key;
class pki_temp;
class pki_x509;
class pki_x509req;

// The dialog that makes certificate requests, certificates and templates.
// It only gathers and checks the operator's choices: the list that opened
// it builds, signs and stores the item after acceptance, reading the
// accessors below and the widgets fromReqCB, copyReqExtCB, serialNr,
// foreignSignRB, hashAlgo, description, notBefore and notAfter.
class NewX509 : public QDialog, public Ui::NewX509
{
    Q_OBJECT

public:
    // sources may be null (no database items at all); it must outlive the
    // dialog.
    NewX509(QWidget *parent, NewX509Sources *sources, const NewX509Settings &settings);
    ~NewX509() override;

    void setHeaderImage(const QPixmap &pixmap);
    void setupRequestMode();
    void setupCertMode();
    void setupTemplateMode(pki_temp *t);
    // REQ_RECORD, CERT_RECORD or TEMP_RECORD once a mode is set, else 0.
    int getItemType() const { return itemType; }

    // Subject and request attributes. A subject entry the library refuses,
    // or a further entry of an unknown type, throws errorEx; with mayThrow
    // false the message is shown here first and the errorEx thrown is the
    // empty (cancelling) one, so no caller ever goes on with a shorter
    // subject.
    x509name subjectFromForm(bool mayThrow = true);
    void showSubject(const x509name &name);
    QString missingMandatoryNames();
    // The comma-joined short names the library knows, in their order; an
    // unknown or empty name can never be filled in and is dropped.
    static QString knownShortNames(const QString &names);
    // The library's long and short names of nid, empty for an unknown one.
    static QString nidLongName(int nid);
    static QString nidShortName(int nid);
    void addRequestAttributes(pki_x509req *req);

    // Choices, null when the chooser names no usable item.
    pki_key *selectedKey() const;
    pki_x509req *selectedRequest() const;
    // Only a signer that can sign now: not revoked, not expired.
    pki_x509 *selectedSigner() const;
    void updateDigestMode();
    void updateAuthKeyIdOption();
    void presetSigner(pki_x509 *signer);
    // Signs with preferred when it can sign, else with the first
    // certificate that can: an item signed for someone is never made
    // self-signed unless the operator chooses so.
    void presetSignerOrFirst(pki_x509 *preferred);
    void presetRequest(pki_x509req *req);

    // Templates.
    // Throws errorEx (and leaves t unchanged) when the subject is refused.
    void storeToTemplate(pki_temp *t);
    void loadFromTemplate(pki_temp *t);
    void presetTemplate(pki_temp *t);
    void selectTemplate(pki_temp *t);
    void selectTemplateName(const QString &name);
    static int listSelectionBits(QListWidget *list);
    static void selectListBits(QListWidget *list, int bits);

    // Extensions. For a self-signed certificate pass the new certificate
    // (with its public key set) as subject and issuer.
    void setExtContext(pki_x509 *subject, pki_x509 *issuer, pki_x509req *req);
    // Every builder throws errorEx naming the extension and the library's
    // reasons when its text is refused; an unused field gives an empty
    // entry, which every consumer skips.
    x509extList buildAllExtensions();
    x509ext buildBasicConstraints();
    x509ext buildSubjectKeyId();
    x509ext buildAuthorityKeyId();
    x509ext buildKeyUsage();
    x509ext buildExtKeyUsage();
    x509ext buildSubjectAltName();
    x509ext buildIssuerAltName();
    x509ext buildCrlDistPoint();
    x509ext buildAuthInfoAccess();
    x509extList buildNetscapeExts();
    QString authInfoAccessText() const;
    void setAuthInfoAccessText(const QString &text);

    void editExtensionText(QLineEdit *field, const QString &types, int nid);

    // The serial typed for a self-signed certificate; throws errorEx when
    // it is empty, zero or longer than 20 bytes.
    QString checkedSerialText() const;
    // A random positive serial of 127 bits, as hexadecimal text.
    static QString randomSerialText();

signals:
    void genKey();
    void showReq(const QString &name);

public slots:
    void newKeyDone(const QString &name);

private slots:
    void on_fromReqCB_clicked();
    void on_keyList_currentIndexChanged(int);
    void on_reqList_currentIndexChanged(int);
    void on_extDNadd_clicked();
    void on_extDNdel_clicked();
    void on_applyTime_clicked();
    void on_editSubAlt_clicked();
    void on_editIssAlt_clicked();
    void on_editCrlDist_clicked();
    void on_editAuthInfAcc_clicked();
    void on_foreignSignRB_toggled(bool on);
    void on_selfSignRB_toggled(bool on);
    void on_subKey_clicked();
    void on_genKeyBUT_clicked();
    void on_showReqBut_clicked();
    void on_certList_currentIndexChanged(int);
    void on_applyTemplate_clicked();
    void on_okButton_clicked();
    void on_usedKeysToo_toggled(bool on);

private:
    // One warning box with "确认(&O)", "放弃(&A)" and, when three is set,
    // "继续(&C)"; returns the index pressed. Esc does nothing.
    int warn(const QString &text, bool three);
    // Whether serial is in use under the issuer name issuer (signer's, or
    // for signer null the new certificate's own): the operator is told
    // which certificate holds it, and the checks end.
    bool serialInUse(const x509name &issuer, const a1int &serial, const pki_x509 *signer);
    void buildSubject(x509name &into);
    void applySigner(pki_x509 *signer);
    bool signerUsable(pki_x509 *signer) const;
    x509ext makeExt(int nid, const QString &text, bool withContext) const;
    x509ext makeAltName(int nid, const QString &text, const QString &dropInRequest) const;
    // Builds everything in a scratch item like the one the list will make,
    // so a refused text shows while the operator can still correct it.
    // Returns the signed request's extensions that the form's replace.
    x509extList trialBuild();
    // Texts of the form's extension fields that give raw DER or ASN1
    // values, which bypass every check of their content.
    QStringList rawExtensionTexts() const;
    static bool isRawValue(const QString &text);

    NewX509Sources *sources;
    QList<int> ekuNids;
    QList<int> dnNids;
    QList<int> aiaNids;
    QList<int> attrNids;
    QList<QLineEdit *> attrEdits;
    QLineEdit *nameEdits[7];
    QString mandatoryDn;
    X509V3_CTX extCtx;
    int itemType;
    QStringList allKeyNames;
    QStringList unusedKeyNames;
    // The dates before a foreign signer clamped them, and what the clamp
    // made of them: a return to self-signing gives back the former while
    // the operator has not changed the latter.
    a1time unclampedFrom, unclampedTo, clampedFrom, clampedTo;
    bool clamped;
};

#endif
