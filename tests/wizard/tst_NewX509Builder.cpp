#include <QtTest>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "FakeSources.h"
#include "MessageBox.h"
#include "NewX509.h"
#include "NewX509Builder.h"
#include "ScriptedShell.h"
#include "db_file.h"
#include "hashBox.h"
#include "opensslInit.h"

namespace {

x509name cnName(const QString &cn)
{
    x509name n;
    n.addEntryByNid(NID_commonName, cn);
    return n;
}

std::unique_ptr<pki_key> privateKey(const QString &name)
{
    auto key = std::make_unique<pki_key>(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    key->encryptWithEmptyPass();
    key->setIntName(name);
    return key;
}

// The key identifier the library derives from a public key ("hash"): the
// SHA-1 of its bits, printed as the library prints identifiers.
QString keyId(EVP_PKEY *pub)
{
    X509_PUBKEY *xpk = nullptr;
    if (X509_PUBKEY_set(&xpk, pub) != 1)
        return QString();
    const unsigned char *bits = nullptr;
    int length = 0;
    X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, xpk);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    EVP_Digest(bits, size_t(length), md, &mdLength, EVP_sha1(), nullptr);
    X509_PUBKEY_free(xpk);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<char *>(md), int(mdLength)).toHex(':').toUpper());
}

// "name[ critical]: value" of every extension, the value on one line.
QStringList extensionLines(const x509extList &exts)
{
    QStringList lines;
    for (const x509ext &e : exts) {
        lines << QString::fromLatin1(OBJ_nid2sn(e.getNid())) + (e.isCritical() ? " critical" : "") +
                     ": " + e.getValueText().trimmed().replace('\n', '|');
    }
    return lines;
}

} // namespace

// One way from an accepted wizard to a certificate, for the wizard's trial
// and the list's signing: subject and key from the request or the form,
// the issuer, and the extensions over the request's.
class tst_NewX509Builder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void builds_data();
    void builds();
    void nothingToBuild();

private:
    std::unique_ptr<NewX509> wizard();

    ScriptedShell shell;
    FakeSources sources;
    std::unique_ptr<pki_key> caKey, subjectKey, requestKey, ownKey;
    std::unique_ptr<pki_x509> ca;
    // Signed by the CA for someone whose key is elsewhere; made for a key
    // the database holds, which may sign its own certificate.
    std::unique_ptr<pki_x509req> request, ownRequest;
};

void tst_NewX509Builder::initTestCase()
{
    QVERIFY(opensslInit());
    hashBox::fillDigestTable();
    ShellBridge::install(&shell);
    MessageBox::setAnswerer([](QMessageBox::Icon, const QString &text, const QStringList &) {
        qWarning("unexpected box: %s", qPrintable(text));
        return 0;
    });

    caKey = privateKey("ca");
    subjectKey = privateKey("subject");
    // The request's key stays out of the database: the certificate gets
    // the request's public key.
    requestKey = privateKey("requester");
    ownKey = privateKey("own");

    ca = std::make_unique<pki_x509>(QString("Builder CA"));
    ca->setSubject(cnName("Builder CA"));
    ca->setIssuer(cnName("Builder CA"));
    ca->setPubKey(caKey.get());
    ca->setSerial(a1int(1));
    ca->setNotBefore(a1time().setNow(-10 * 86400));
    ca->setNotAfter(a1time().setNow(100 * 86400));
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, ca->getCert(), ca->getCert(), nullptr, nullptr, 0);
    ca->addExtension(x509ext().create(NID_basic_constraints, "critical,CA:TRUE", &ctx));
    ca->addExtension(x509ext().create(NID_subject_key_identifier, "hash", &ctx));
    ca->sign(caKey.get(), EVP_sha256());
    ca->linkPrivKey(caKey.get());

    // A list the wizard's joins, a single value it replaces, and one it
    // leaves alone.
    x509extList requested;
    requested << x509ext().create(NID_subject_alt_name, "DNS:req.example")
              << x509ext().create(NID_key_usage, "critical, keyEncipherment")
              << x509ext().create(NID_netscape_comment, "from the request");
    x509name requester;
    requester.addEntryByNid(NID_commonName, "Requester");
    requester.addEntryByNid(NID_organizationName, "Req Org");
    request = std::make_unique<pki_x509req>(QString("request"));
    request->createReq(requestKey.get(), requester, EVP_sha256(), requested);
    ownRequest = std::make_unique<pki_x509req>(QString("own request"));
    ownRequest->createReq(ownKey.get(), cnName("Own Requester"), EVP_sha256(), requested);
    ownRequest->linkPrivKey(ownKey.get());

    sources.keys = {caKey.get(), subjectKey.get(), ownKey.get()};
    sources.requests = {request.get(), ownRequest.get()};
    sources.certs = {ca.get()};
}

void tst_NewX509Builder::cleanup()
{
    QVERIFY2(shell.errors.isEmpty(), qPrintable(shell.errors.join('\n')));
}

// A certificate wizard whose extensions page asks for a critical "not a
// CA", both key identifiers, digital signatures and one more DNS name.
std::unique_ptr<NewX509> tst_NewX509Builder::wizard()
{
    auto w = std::make_unique<NewX509>(nullptr, &sources, NewX509Settings());
    w->setupCertMode();
    w->basicCA->setCurrentIndex(2);
    w->bcCritical->setChecked(true);
    w->subKey->setChecked(true);
    w->authKey->setChecked(true);
    w->keyUsage->item(0)->setSelected(true);
    w->subAltName->setText("DNS:form.example");
    return w;
}

void tst_NewX509Builder::builds_data()
{
    // "form", or the request signed: "request" (its key elsewhere) or "own
    // request" (its key held).
    QTest::addColumn<QString>("from");
    QTest::addColumn<bool>("copyRequestExtensions");
    // "CA", or for a self-signed certificate how the signer is passed:
    // "none" as the wizard's trial does, "itself" as the list's signing.
    QTest::addColumn<QString>("signer");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("issuer");
    // <own id> is the new certificate's key identifier, <CA id> the CA's.
    QTest::addColumn<QStringList>("extensions");
    QTest::addColumn<QStringList>("replaced");

    // What the list's signing made of these choices before it built
    // through NewX509Builder.
    const QString caAuthority = "authorityKeyIdentifier: keyid:<CA id>|DirName:/CN=Builder CA|serial:01";
    const QString ownAuthority = "authorityKeyIdentifier: <own id>";
    const QStringList joined = {"subjectAltName: DNS:req.example, DNS:form.example",
                                "keyUsage: Digital Signature", "nsComment: from the request",
                                "basicConstraints critical: CA:FALSE",
                                "subjectKeyIdentifier: <own id>"};
    const QStringList formsOnly = {"basicConstraints critical: CA:FALSE",
                                   "subjectKeyIdentifier: <own id>"};
    const QStringList formsTail = {"keyUsage: Digital Signature", "subjectAltName: DNS:form.example"};
    const QString requester = "O=Req Org,CN=Requester";
    const QString own = "CN=Own Requester";
    const QString form = "CN=Form Subject,O=Form Org,C=CN";

    QTest::newRow("request with its extensions, signed by the CA")
        << "request" << true << "CA" << requester << "CN=Builder CA"
        << QStringList(joined + QStringList{caAuthority}) << QStringList{"keyUsage"};
    QTest::newRow("request without its extensions, signed by the CA")
        << "request" << false << "CA" << requester << "CN=Builder CA"
        << QStringList(formsOnly + QStringList{caAuthority} + formsTail) << QStringList();
    QTest::newRow("request with its extensions, self-signed")
        << "own request" << true << "itself" << own << own
        << QStringList(joined + QStringList{ownAuthority}) << QStringList{"keyUsage"};
    QTest::newRow("request without its extensions, self-signed")
        << "own request" << false << "none" << own << own
        << QStringList(formsOnly + QStringList{ownAuthority} + formsTail) << QStringList();
    QTest::newRow("form, self-signed")
        << "form" << false << "itself" << form << form
        << QStringList(formsOnly + QStringList{ownAuthority} + formsTail) << QStringList();
    QTest::newRow("form, self-signed as the trial passes it")
        << "form" << false << "none" << form << form
        << QStringList(formsOnly + QStringList{ownAuthority} + formsTail) << QStringList();
    QTest::newRow("form, signed by the CA")
        << "form" << false << "CA" << form << "CN=Builder CA"
        << QStringList(formsOnly + QStringList{caAuthority} + formsTail) << QStringList();
}

void tst_NewX509Builder::builds()
{
    QFETCH(QString, from);
    QFETCH(bool, copyRequestExtensions);
    QFETCH(QString, signer);
    QFETCH(QString, subject);
    QFETCH(QString, issuer);
    QFETCH(QStringList, extensions);
    QFETCH(QStringList, replaced);

    pki_x509req *req = from == "request"       ? request.get()
                       : from == "own request" ? ownRequest.get()
                                               : nullptr;
    auto w = wizard();
    if (req) {
        w->presetRequest(req);
        w->copyReqExtCB->setChecked(copyRequestExtensions);
    } else {
        w->keyList->setCurrentIndex(w->keyList->findText("subject (RSA)"));
        w->commonName->setText("Form Subject");
        w->organisationName->setText("Form Org");
    }
    if (signer == "CA")
        w->presetSigner(ca.get());
    else
        w->selfSignRB->setChecked(true);
    w->updateAuthKeyIdOption();

    NewX509Builder build(w.get());
    QVERIFY(build.readSubjectAndKey(true));
    QCOMPARE(build.request(), req);
    pki_key *expectedKey = req == request.get()      ? requestKey.get()
                           : req == ownRequest.get() ? ownKey.get()
                                                     : subjectKey.get();
    QVERIFY(build.key());
    // The held private key itself; a public key of the request's own else.
    QCOMPARE(build.key() == ownKey.get(), req == ownRequest.get());
    QVERIFY(EVP_PKEY_eq(build.key()->getPublicKey(), expectedKey->getPublicKey()) == 1);

    pki_x509 cert(QString("built"));
    build.setSubjectAndKey(&cert);
    pki_x509 *by = signer == "CA" ? ca.get() : signer == "itself" ? &cert : nullptr;
    const x509extList gone = build.addIssuerAndExtensions(&cert, by);

    QCOMPARE(cert.getSubject().oneLine(XN_FLAG_RFC2253), subject);
    QCOMPARE(cert.getIssuer().oneLine(XN_FLAG_RFC2253), issuer);
    std::unique_ptr<pki_key> pub(cert.getPubKey());
    QVERIFY(pub && EVP_PKEY_eq(pub->getPublicKey(), expectedKey->getPublicKey()) == 1);
    const QString ownId = keyId(expectedKey->getPublicKey());
    const QString caId = keyId(caKey->getPublicKey());
    QVERIFY(!ownId.isEmpty() && !caId.isEmpty());
    QStringList wanted;
    for (const QString &line : extensions)
        wanted << QString(line).replace("<own id>", ownId).replace("<CA id>", caId);
    QCOMPARE(extensionLines(cert.getCertExtensions()), wanted);
    QStringList goneNames;
    for (const x509ext &e : gone)
        goneNames << QString::fromLatin1(OBJ_nid2sn(e.getNid()));
    QCOMPARE(goneNames, replaced);
}

// No key chosen for the form, or no request to sign: nothing to build.
void tst_NewX509Builder::nothingToBuild()
{
    auto w = wizard();
    w->fromReqCB->setChecked(false);
    w->keyList->setCurrentIndex(-1);
    NewX509Builder fromForm(w.get());
    QVERIFY(!fromForm.readSubjectAndKey(true));
    QCOMPARE(fromForm.key(), nullptr);

    w->presetRequest(request.get());
    w->reqList->setCurrentIndex(-1);
    NewX509Builder fromRequest(w.get());
    QVERIFY(!fromRequest.readSubjectAndKey(true));
    QCOMPARE(fromRequest.request(), nullptr);
    QCOMPARE(fromRequest.key(), nullptr);
}

QTEST_MAIN(tst_NewX509Builder)
#include "tst_NewX509Builder.moc"
