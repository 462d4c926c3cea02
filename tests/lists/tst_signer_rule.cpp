// Who signed what: a certificate hangs under an issuer the library would
// take (X509_check_issued and the signature), revocation lists link the
// same way, and the choice among several that qualify never depends on
// arrival or file order, so the tree after any change is the tree read
// back from the file.

#include <QtTest>

#include <QCryptographicHash>
#include <QMap>
#include <QTemporaryDir>

#include <memory>

#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "ExportCert.h"
#include "ListSession.h"
#include "MessageBox.h"
#include "ScriptedShell.h"
#include "TestFiles.h"
#include "dbLists.h"
#include "derOf.h"
#include "db_crl.h"
#include "db_file.h"
#include "db_key.h"
#include "db_x509.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_crl.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "x509Light.h"

namespace {

// Returns an empty pointer if generation fails; initTestCase checks every key before using any of
// them.
EvpPkeyPtr rsaKey()
{
    return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)));
}

EvpPkeyPtr dsaKey()
{
    // DSA needs two stages: first a parameter set (1024-bit) is generated, then a key is drawn
    // from it. Any failed call in either stage returns an empty pointer.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY *params = nullptr;
    if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), 1024) != 1 ||
        EVP_PKEY_paramgen(pctx.get(), &params) != 1)
        return EvpPkeyPtr();
    // Takes ownership of the parameters, so they are freed on every return below, including the
    // key-generation failure path.
    EvpPkeyPtr p(params);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(
        EVP_PKEY_CTX_new_from_pkey(nullptr, p.get(), nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY *key = nullptr;
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_keygen(kctx.get(), &key) != 1)
        return EvpPkeyPtr();
    return EvpPkeyPtr(key);
}

// The caller owns the returned name. build wraps it in X509NamePtr; the dirName branch hands it to
// the GENERAL_NAME, which AUTHORITY_KEYID_free later releases.
X509_NAME *cn(const QString &text)
{
    X509_NAME *n = X509_NAME_new();
    const QByteArray u = text.toUtf8();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(u.constData()),
                               int(u.size()), -1, 0);
    return n;
}

// The SHA-1 of the key's bits, as key identifiers are made.
QByteArray keyId(EVP_PKEY *key)
{
    // i2d_PUBKEY gives the whole SubjectPublicKeyInfo. mid(1) drops the first byte that keyBits
    // returns, so only what follows it is hashed. The same value serves as the subject key id and
    // as the key id in other certificates' authority identifiers.
    const QByteArray spki = derOf<EVP_PKEY>(key, i2d_PUBKEY);
    return QCryptographicHash::hash(x509Light::keyBits(spki).mid(1), QCryptographicHash::Sha1);
}

// The authority key identifier a certificate carries: any of the key id,
// the issuer's issuer name (dirName) and the issuer's serial.
struct Akid {
    // An empty field means "absent". So { {}, "Top", 7 } carries only issuer name and serial, and
    // a default Akid adds no extension at all.
    QByteArray keyId;
    QString issuerOfIssuer;
    // -1 marks an absent serial; 0 and above are written.
    long serial = -1;
    // True if at least one of the three parts is set; build adds the extension only then.
    bool present() const { return !keyId.isEmpty() || !issuerOfIssuer.isEmpty() || serial >= 0; }
};

// What a test certificate is made of: names, keys, validity and extensions.
struct CertRecipe {
    // The recipes in initTestCase are positional brace lists in this field order: subject, issuer,
    // key, signKey, serial, fromDays, toDays, akid, skid, keyUsage, ca. Reordering fields silently
    // changes every certificate.
    QString subject;
    QString issuer;
    EVP_PKEY *key = nullptr;
    // Signs the certificate. Self-signed roots set key and signKey to the same key; a child uses
    // its issuer's key here.
    EVP_PKEY *signKey = nullptr;
    long serial = 1;
    // Days relative to now. For example, -10 puts notBefore 864000 seconds in the past, so the
    // certificate is already valid when the tests run.
    long fromDays = -1;
    long toDays = 3650;
    Akid akid;
    // When set, the SKID is keyId(key), the same value a child's Akid key id must match.
    bool skid = true;
    // Key usage bits, -1 for none.
    int keyUsage = -1;
    // Written as the basic constraints CA flag, which build always adds as critical.
    bool ca = true;
};

template <class T>
void addExt(X509 *x, int nid, T *value, int crit)
{
    // X509V3_ADD_REPLACE overwrites an extension of the same nid instead of adding a second one.
    // The value is encoded, so the caller still owns and frees it.
    X509_add1_ext_i2d(x, nid, value, crit, X509V3_ADD_REPLACE);
}

X509Ptr build(const CertRecipe &s)
{
    X509Ptr x(X509_new());
    X509_set_version(x.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), s.serial);
    X509NamePtr subj(cn(s.subject)), iss(cn(s.issuer));
    X509_set_subject_name(x.get(), subj.get());
    X509_set_issuer_name(x.get(), iss.get());
    X509_gmtime_adj(X509_getm_notBefore(x.get()), s.fromDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), s.toDays * 86400L);
    X509_set_pubkey(x.get(), s.key);
    BasicConstraintsPtr bc(BASIC_CONSTRAINTS_new());
    // 0xff is the ASN.1 BOOLEAN true that the basic constraints structure stores.
    bc->ca = s.ca ? 0xff : 0;
    addExt(x.get(), NID_basic_constraints, bc.get(), 1);
    if (s.skid) {
        Asn1StringPtr id(ASN1_OCTET_STRING_new());
        const QByteArray k = keyId(s.key);
        ASN1_OCTET_STRING_set(id.get(), reinterpret_cast<const unsigned char *>(k.constData()), int(k.size()));
        addExt(x.get(), NID_subject_key_identifier, id.get(), 0);
    }
    if (s.akid.present()) {
        std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> a(AUTHORITY_KEYID_new(),
                                                                            AUTHORITY_KEYID_free);
        // Each part is filled in only when present, so rows can test key id, issuer plus serial,
        // or both together.
        if (!s.akid.keyId.isEmpty()) {
            a->keyid = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(a->keyid, reinterpret_cast<const unsigned char *>(s.akid.keyId.constData()),
                                  int(s.akid.keyId.size()));
        }
        if (!s.akid.issuerOfIssuer.isEmpty()) {
            a->issuer = GENERAL_NAMES_new();
            GENERAL_NAME *g = GENERAL_NAME_new();
            g->type = GEN_DIRNAME;
            g->d.dirn = cn(s.akid.issuerOfIssuer);
            sk_GENERAL_NAME_push(a->issuer, g);
        }
        if (s.akid.serial >= 0) {
            a->serial = ASN1_INTEGER_new();
            ASN1_INTEGER_set(a->serial, s.akid.serial);
        }
        addExt(x.get(), NID_authority_key_identifier, a.get(), 0);
    }
    if (s.keyUsage >= 0) {
        Asn1StringPtr ku(ASN1_BIT_STRING_new());
        // Bit n of keyUsage becomes bit n of the bit string, covering the nine defined usages. For
        // example, caUsage = 32 | 64 = 96 sets bits 5 and 6, keyCertSign and cRLSign.
        for (int bit = 0; bit < 9; bit++)
            if (s.keyUsage & (1 << bit))
                ASN1_BIT_STRING_set_bit(ku.get(), bit, 1);
        addExt(x.get(), NID_key_usage, ku.get(), 1);
    }
    // Signing comes last because it covers every field and extension set above. A later change
    // would invalidate the signature.
    X509_sign(x.get(), s.signKey, EVP_sha256());
    return x;
}

// Key usage bits as the extension numbers them.
enum { kuDigitalSignature = 1 << 0, kuKeyCertSign = 1 << 5, kuCrlSign = 1 << 6 };

} // namespace

class tst_signer_rule : public QObject, private ListSession
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void issuerCheckAgreesWithTheLibrary_data();
    void issuerCheckAgreesWithTheLibrary();
    void linksAreTheRuleWhateverTheOrder_data();
    void linksAreTheRuleWhateverTheOrder();
    void trustChangeMovesNothingAtReopen();
    void chainExportsVerify_data();
    void chainExportsVerify();

private:
    // Every file the tests write, the database included, lives in the one temporary directory.
    QString path(const QString &name) const { return dir.filePath(name); }
    // The tests treat a null result as a failed command.
    QByteArray run(const QStringList &args) { return TestFiles::runOpenssl(args, dir.path()); }
    pki_x509 *cert(const QString &name) const
    {
        // Null when no certificate has that internal name. The fixture names are unique, so the
        // lookup is unambiguous.
        return qobject_cast<pki_x509 *>(lists.certDb->findByName(name));
    }
    pki_crl *crl() const;
    // One step of an arrival order: "R1" imports that item, "-R1" deletes
    // it, "*" undeletes every deleted item as the shell does, "[" and "]"
    // open and commit an import batch (a bundle, the collector).
    void step(const QString &op);
    // Reads deleted records straight from the database file instead of through the lists.
    void undeleteAll();
    // Every link as "child<signer", the list's as "C<issuer", and the
    // revoked certificates, sorted; also checks that each link drawn is one
    // the library accepts and that the tree follows the links.
    QStringList links();

    QTemporaryDir dir;
    // Non-null between "[" and "]". While it is set, the test does not check links, since imports
    // are only complete after commit.
    std::unique_ptr<db_base::importBatch> batch;
    EvpPkeyPtr kRoot, kInter, kLeaf, kOther, kDsa, kDsa2;
    // The fixture of the arrival orders, by name: R1 and R2 one root key
    // issued twice (R2 valid longer); I1 and I2 one intermediate key under
    // R1 (each names R1 by issuer and serial), I2 renewed (valid longer);
    // L1 names I1 by serial, L2 by key id only (so I2, the newer, is its
    // signer while it is there); C a revocation list of the intermediate's
    // key naming L1 and L2 by key id only.
    QMap<QString, QByteArray> ders;
    // DER of the revocation list, written to a file and loaded again each time step imports "C".
    QByteArray crlDer;
};

void tst_signer_rule::initTestCase()
{
    // Every key and certificate is made once for the whole run. Each test function then starts its
    // own database in init.
    QVERIFY(opensslInit());
    QVERIFY(dir.isValid());
    kRoot = rsaKey();
    kInter = rsaKey();
    kLeaf = rsaKey();
    kOther = rsaKey();
    kDsa = dsaKey();
    kDsa2 = dsaKey();
    QVERIFY(kRoot && kInter && kLeaf && kOther && kDsa && kDsa2);

    const QByteArray rootId = keyId(kRoot.get()), interId = keyId(kInter.get());
    const int caUsage = kuKeyCertSign | kuCrlSign;
    // Stores only the DER. Each import decodes a fresh copy, so no X509 is shared between lists or
    // reopens.
    auto make = [&](const QString &name, CertRecipe s) { ders[name] = derOf<X509>(build(s).get(), i2d_X509); };
    // R1's authority identifier names itself (Root, serial 1). R2 uses serial 2 for the same, and
    // it lives and stays valid longer.
    make("R1", { "Root", "Root", kRoot.get(), kRoot.get(), 1, -10, 3650, { rootId, "Root", 1 }, true, caUsage });
    make("R2", { "Root", "Root", kRoot.get(), kRoot.get(), 2, -5, 7300, { rootId, "Root", 2 }, true, caUsage });
    // I1 and I2 name Root with serial 1, which is R1 only, even though R2 carries the same key.
    make("I1", { "Inter", "Root", kInter.get(), kRoot.get(), 10, -10, 1825, { rootId, "Root", 1 }, true, caUsage });
    make("I2", { "Inter", "Root", kInter.get(), kRoot.get(), 11, -5, 3000, { rootId, "Root", 1 }, true, caUsage });
    // Root and 10 are I1's issuer name and serial, so of the two intermediates only I1 qualifies
    // for L1.
    make("L1", { "Leaf", "Inter", kLeaf.get(), kInter.get(), 100, -1, 365, { interId, "Root", 10 }, true,
                 kuDigitalSignature, false });
    make("L2", { "Leaf two", "Inter", kLeaf.get(), kInter.get(), 101, -1, 365, { interId, {}, -1 }, true,
                 kuDigitalSignature, false });

    // The list: key id only, so either intermediate issued it.
    X509CrlPtr c(X509_CRL_new());
    // Version value 1 encodes a v2 list, which extensions such as the authority key id require.
    X509_CRL_set_version(c.get(), 1);
    X509NamePtr inter(cn("Inter"));
    X509_CRL_set_issuer_name(c.get(), inter.get());
    Asn1TimePtr now(X509_gmtime_adj(nullptr, 0)), next(X509_gmtime_adj(nullptr, 86400L * 30));
    X509_CRL_set1_lastUpdate(c.get(), now.get());
    X509_CRL_set1_nextUpdate(c.get(), next.get());
    // 100 and 101 are the serials of L1 and L2. So a list that links to an intermediate revokes
    // both leaves, and an unlinked list revokes neither.
    for (long serial : { 100L, 101L }) {
        X509_REVOKED *r = X509_REVOKED_new();
        Asn1IntegerPtr sn(ASN1_INTEGER_new());
        ASN1_INTEGER_set(sn.get(), serial);
        X509_REVOKED_set_serialNumber(r, sn.get());
        X509_REVOKED_set_revocationDate(r, now.get());
        X509_CRL_add0_revoked(c.get(), r);
    }
    std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> a(AUTHORITY_KEYID_new(), AUTHORITY_KEYID_free);
    a->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(a->keyid, reinterpret_cast<const unsigned char *>(interId.constData()), int(interId.size()));
    X509_CRL_add1_ext_i2d(c.get(), NID_authority_key_identifier, a.get(), 0, 0);
    // Puts the revoked entries in serial order before signing, so the signed bytes already hold
    // the sorted list.
    X509_CRL_sort(c.get());
    QVERIFY(X509_CRL_sign(c.get(), kInter.get(), EVP_sha256()) > 0);
    unsigned char *der = nullptr;
    // Passing a null output pointer makes i2d allocate the buffer. OPENSSL_free releases it after
    // the copy into crlDer.
    const int len = i2d_X509_CRL(c.get(), &der);
    crlDer = QByteArray(reinterpret_cast<const char *>(der), len);
    OPENSSL_free(der);

    // The leaf's key, for the PKCS#12 exports.
    BioPtr out(BIO_new_file(path("leaf.key").toLocal8Bit().constData(), "w"));
    // Written without a cipher, so loading it later needs no password.
    QVERIFY(PEM_write_bio_PrivateKey(out.get(), kLeaf.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1);
    // Closes the file so it is complete before chainExportsVerify reads it.
    out.reset();

    // Every question the code under test asks gets answer 0, so no dialog stops a test.
    MessageBox::setAnswerer([](QMessageBox::Icon, const QString &, const QStringList &) { return 0; });
}

void tst_signer_rule::init()
{
    // The session is asked to hold exactly these four record types.
    beginSession(dir.path(), "database pw", { KEY_RECORD, REQ_RECORD, CERT_RECORD, CRL_RECORD });
    // Each test function starts on a new database, so no links or deleted records carry over from
    // one test to the next.
    nextDatabase();
    openLists();
}

void tst_signer_rule::cleanup()
{
    // Any batch left open by a failed row is dropped before the session ends.
    batch.reset();
    endSession();
}

// ---- the issuer check ------------------------------------------------------------

void tst_signer_rule::issuerCheckAgreesWithTheLibrary_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("no identifiers") << 0 << true;
    QTest::newRow("key id matches") << 1 << true;
    QTest::newRow("key id differs") << 2 << false;
    QTest::newRow("key id, issuer without SKID") << 3 << true;
    QTest::newRow("issuer and serial match") << 4 << true;
    QTest::newRow("serial differs") << 5 << false;
    QTest::newRow("issuer name in identifier differs") << 6 << false;
    QTest::newRow("key id, issuer and serial match") << 7 << true;
    QTest::newRow("key usage without keyCertSign") << 8 << false;
    QTest::newRow("key usage with keyCertSign") << 9 << true;
    QTest::newRow("RSA signature, DSA issuer key") << 10 << false;
    QTest::newRow("DSA signature, DSA issuer key") << 11 << true;
    QTest::newRow("DSA signature, RSA issuer key") << 12 << false;
    QTest::newRow("key id matches, serial differs") << 13 << false;
}

// Builds an issuer and a child from one recipe pair. A row then changes one aspect, and the test
// checks that the library, the light parser and both forms of pki_x509 give the same verdict.
void tst_signer_rule::issuerCheckAgreesWithTheLibrary()
{
    QFETCH(int, which);
    QFETCH(bool, accepted);
    const QByteArray caId = keyId(kRoot.get());
    // The issuer: CN=CA, issued by CN=Top with serial 7.
    CertRecipe ca{ "CA", "Top", kRoot.get(), kOther.get(), 7, -1, 3650, {}, true, -1, true };
    CertRecipe sub{ "Sub", "CA", kLeaf.get(), kRoot.get(), 20, -1, 3650, {}, true, -1, false };
    switch (which) {
    case 1: sub.akid = { caId, {}, -1 }; break;
    case 2: sub.akid = { keyId(kOther.get()), {}, -1 }; break;
    // With no SKID on the issuer, the library ignores the child's key id. A wrong key id is still
    // accepted (row 3), while the same id is rejected when the SKID exists (row 2).
    case 3: ca.skid = false; sub.akid = { keyId(kOther.get()), {}, -1 }; break;
    case 4: sub.akid = { {}, "Top", 7 }; break;
    case 5: sub.akid = { {}, "Top", 8 }; break;
    case 6: sub.akid = { {}, "Elsewhere", 7 }; break;
    case 7: sub.akid = { caId, "Top", 7 }; break;
    case 8: ca.keyUsage = kuDigitalSignature | kuCrlSign; break;
    case 9: ca.keyUsage = kuKeyCertSign; break;
    // Row 10 gives the issuer a DSA key but still signs the child with RSA, so the signature type
    // no longer matches the issuer key type.
    case 10: ca.key = kDsa.get(); break;
    case 11: ca.key = kDsa.get(); sub.signKey = kDsa.get(); break;
    case 12: sub.signKey = kDsa.get(); break;
    case 13: sub.akid = { caId, "Top", 8 }; break;
    default: break;
    }
    const X509Ptr issuer = build(ca), subject = build(sub);
    // X509_check_issued is the reference: each row's expected verdict is checked against it first.
    const int library = X509_check_issued(issuer.get(), subject.get());
    QCOMPARE(library == X509_V_OK, accepted);

    // Over the bytes read: the light check gives the library's own answer
    // whenever it decides.
    x509Light light;
    const QByteArray der = derOf<X509>(subject.get(), i2d_X509);
    long used = 0;
    QCOMPARE(light.parse(reinterpret_cast<const unsigned char *>(der.constData()), der.size(), &used),
             x509Light::Parsed);
    const int code = light.issuedBy(issuer.get());
    // -1 would mean the light check could not decide on its own. Every row here requires a
    // decision.
    QVERIFY(code != -1);
    QCOMPARE(code, library);

    // Items kept as bytes and decoded agree, and link accordingly.
    std::unique_ptr<pki_x509> signer(new pki_x509(X509_dup(issuer.get())));
    std::unique_ptr<pki_x509> kept(pki_x509::fromDer(der));
    // The item built from DER starts undecoded. The last check proves that neither issuedBy nor
    // verifySigner had to decode it.
    QVERIFY(kept && !kept->isDecoded());
    std::unique_ptr<pki_x509> decoded(new pki_x509(X509_dup(subject.get())));
    QCOMPARE(kept->issuedBy(signer.get()), accepted);
    QCOMPARE(decoded->issuedBy(signer.get()), accepted);
    QCOMPARE(kept->verifySigner(signer.get()), accepted);
    QCOMPARE(decoded->verifySigner(signer.get()), accepted);
    QVERIFY(!kept->isDecoded());
}

// ---- arrival orders ----------------------------------------------------------------

pki_crl *tst_signer_rule::crl() const
{
    pki_base *root = lists.crlDb->getRootItem();
    // The tests hold at most one list, so the first child of the root is the only candidate;
    // returns null if there is none.
    return root->childCount() ? qobject_cast<pki_crl *>(root->child(0)) : nullptr;
}

void tst_signer_rule::undeleteAll()
{
    // As the shell's undelete: every record flagged deleted, read again and
    // imported, unless an equal item is there.
    QList<pki_base *> items;
    {
        // The block scope closes the file reader before any import writes the database.
        db_file db(dbName);
        // The loop passes RECORD_OUTDATED to first and next, and keeps only records flagged
        // deleted. Key and request records are skipped.
        for (db.first(RECORD_OUTDATED); !db.isEnd(); db.next(RECORD_OUTDATED)) {
            db_header head;
            db.getHeader(&head);
            if (!(head.flags & RECORD_DELETED))
                continue;
            const QString name = db_file::headerName(head);
            pki_base *item = nullptr;
            if (head.type == CERT_RECORD)
                item = new pki_x509(name);
            else if (head.type == CRL_RECORD)
                item = new pki_crl(name);
            else
                continue;
            const QByteArray body = db.loadRecord(&head);
            item->fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
            items << item;
        }
    }
    for (pki_base *item : items) {
        db_base *list = qobject_cast<pki_x509 *>(item) ? static_cast<db_base *>(lists.certDb)
                                                       : static_cast<db_base *>(lists.crlDb);
        // An item already present (for example re-imported after deletion) is discarded so
        // undelete never makes a duplicate.
        if (list->findEqual(item)) {
            delete item;
            continue;
        }
        list->importPKI(item);
    }
}

void tst_signer_rule::step(const QString &op)
{
    if (op == "*") {
        undeleteAll();
        return;
    }
    if (op == "[") {
        // Both lists join the batch, so certificates and the list imported inside it link together
        // at commit.
        batch.reset(new db_base::importBatch({ lists.certDb, lists.crlDb }));
        return;
    }
    if (op == "]") {
        batch->commit();
        batch.reset();
        return;
    }
    // "-C" deletes the list and "-X" deletes the certificate named X. The name must exist,
    // otherwise a null item is passed on.
    if (op.startsWith('-')) {
        const QString name = op.mid(1);
        if (name == "C")
            lists.crlDb->deleteItem(crl());
        else
            lists.certDb->deleteItem(cert(name));
        return;
    }
    if (op == "C") {
        // Goes through a file and loadFromFile rather than raw DER, the path a user import takes.
        const QString file = path("c.crl");
        QVERIFY(TestFiles::writeAll(file, crlDer));
        auto *c = new pki_crl(QString());
        c->loadFromFile(file);
        c->setIntName("C");
        lists.crlDb->importPKI(c);
        return;
    }
    const QByteArray der = ders.value(op);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(der.constData());
    auto *c = new pki_x509(d2i_X509(nullptr, &p, der.size()));
    c->setIntName(op);
    // Roots are trusted outright and the rest inherit, so trust follows the signer links.
    c->setTrust(op.startsWith('R') ? trustAlways : trustInherit);
    lists.certDb->importPKI(c);
}

QStringList tst_signer_rule::links()
{
    QStringList out;
    // Records one entry per certificate plus the list's issuer. While building them it checks
    // three things: each link is one the library accepts, the tree parent is the signer, and the
    // issuer column shows the list's issuer.
    for (pki_x509 *c : lists.certDb->certList(false)) {
        pki_x509 *s = c->getSigner();
        // "-" means no signer was found. A self-signed root shows itself, as in "R1<R1".
        out << c->getIntName() + "<" + (s ? s->getIntName() : QString("-"));
        if (c->isRevoked())
            out << "revoked " + c->getIntName();
        if (s && s != c) {
            // The library takes the signer as the issuer, and its key
            // verifies the signature.
            [&] {
                QCOMPARE(X509_check_issued(s->getCert(), c->getCert()), X509_V_OK);
                QCOMPARE(X509_verify(c->getCert(), X509_get0_pubkey(s->getCert())), 1);
            }();
        }
        // The tree follows the links.
        pki_base *parent = c->getParent();
        const bool top = parent == lists.certDb->getRootItem();
        // Self-signed and unsigned certificates sit directly under the root item. Every other
        // certificate sits under its signer.
        if (!s || s == c)
            [&] { QVERIFY(top); }();
        else
            [&] { QCOMPARE(parent, static_cast<pki_base *>(s)); }();
    }
    if (pki_crl *l = crl()) {
        pki_x509 *issuer = l->getIssuer();
        out << "C<" + (issuer ? issuer->getIntName() : QString("-"));
        if (issuer) {
            [&] {
                int crit = 0;
                auto *akid = static_cast<AUTHORITY_KEYID *>(
                    X509_CRL_get_ext_d2i(l->getCrl(), NID_authority_key_identifier, &crit, nullptr));
                QCOMPARE(X509_check_akid(issuer->getCert(), akid), X509_V_OK);
                AUTHORITY_KEYID_free(akid);
                QCOMPARE(X509_CRL_verify(l->getCrl(), X509_get0_pubkey(issuer->getCert())), 1);
            }();
        }
        // The issuer column says so.
        const QString shown = lists.crlDb->data(lists.crlDb->index(0, 1)).toString();
        // With no issuer, the column must show the list's fixed text for an unknown issuer.
        [&] { QCOMPARE(shown, issuer ? issuer->getIntName() : QString("未知")); }();
    }
    // Sorting makes the result independent of the order the list holds certificates.
    out.sort();
    return out;
}

void tst_signer_rule::linksAreTheRuleWhateverTheOrder_data()
{
    QTest::addColumn<QString>("order");
    QTest::addColumn<QString>("expected");
    // The list names the intermediate by key id only: it speaks for what
    // either copy signed, L1 (which names I1) as well.
    const QString all = "C<I2 I1<R1 I2<R1 L1<I1 L2<I2 R1<R1 R2<R2 revoked L1 revoked L2";
    // Without I2, its children fall back to I1. L2 qualifies by key id and the list by key id, so
    // both move and the revocations stay.
    const QString noI2 = "C<I1 I1<R1 L1<I1 L2<I1 R1<R1 R2<R2 revoked L1 revoked L2";
    // Every order gives the same tree. For example, children first imports C with no issuer and
    // leaves L2 and L1 unsigned until I1, I2 and the roots arrive and adopt them.
    QTest::newRow("parents first") << "R1 R2 I1 I2 L1 L2 C" << all;
    QTest::newRow("children first") << "C L2 L1 I2 I1 R2 R1" << all;
    QTest::newRow("re-issued root before its children") << "R2 I2 I1 L1 L2 C R1" << all;
    QTest::newRow("re-issued root after its children") << "R1 I1 I2 L2 L1 C R2" << all;
    QTest::newRow("renewed intermediate last") << "R1 R2 I1 L1 L2 C I2" << all;
    QTest::newRow("list before its issuer") << "C R1 R2 L2 L1 I1 I2" << all;
    QTest::newRow("renewed intermediate deleted") << "R1 R2 I1 I2 L1 L2 C -I2" << noI2;
    QTest::newRow("renewed intermediate deleted, imported again") << "R1 R2 I1 I2 L1 L2 C -I2 I2" << all;
    QTest::newRow("issuer deleted, imported again") << "R1 R2 I2 I1 L1 L2 C -I1 -I2 I1 I2" << all;
    QTest::newRow("root deleted, imported again") << "R1 R2 I1 I2 L1 L2 C -R1 R1" << all;
    // Undelete restores I2, R1 and C in one pass. The expected tree is the one before the
    // deletions.
    QTest::newRow("undelete") << "R1 R2 I1 I2 L1 L2 C -I2 -R1 -C *" << all;
    QTest::newRow("undelete the list before its issuer") << "R1 R2 I1 L1 L2 C -C -I1 * I2" << all;
    QTest::newRow("one batch, children first") << "[ C L2 L1 I2 I1 R2 R1 ]" << all;
    QTest::newRow("one batch, renewed intermediate after its certificates")
        << "R1 [ I1 L1 L2 C I2 ] R2" << all;
    QTest::newRow("one batch, a certificate adopted twice") << "R1 R2 [ L2 L1 I1 I2 C ]" << all;
    QTest::newRow("one batch, renewed intermediate deleted inside") << "R1 R2 [ I1 I2 L2 L1 C -I2 ]" << noI2;
    QTest::newRow("without the intermediates")
        << "R1 R2 L1 L2 C" << "C<- L1<- L2<- R1<R1 R2<R2";
}

void tst_signer_rule::linksAreTheRuleWhateverTheOrder()
{
    QFETCH(QString, order);
    QFETCH(QString, expected);
    // After every step the links are the rule's, and reading the file
    // again gives the same.
    for (const QString &op : order.split(' ')) {
        step(op);
        // In a batch, links are checked only after "]" commits it.
        if (batch)
            continue;
        const QStringList now = links();
        // Names the failing step, since links() records failures without stopping.
        if (QTest::currentTestFailed())
            QFAIL(qPrintable("after " + op));
        // Reopening rebuilds the links from the file alone. The tree must match the one built by
        // the imports.
        closeLists();
        openLists();
        QCOMPARE(links().join(' '), now.join(' '));
    }
    QCOMPARE(links().join(' '), expected);
}

void tst_signer_rule::trustChangeMovesNothingAtReopen()
{
    // L2 qualifies under both intermediates; rewriting I1's record puts it
    // after I2 in the file, which must not matter.
    for (const QString &op : QString("R1 R2 I2 I1 L2 L1 C").split(' '))
        step(op);
    const QStringList before = links();
    for (const QString name : { "I1", "I2", "R2", "R1" }) {
        // Each trust change rewrites that certificate's record. After every rewrite, reopening
        // must leave each link as it was.
        QVERIFY(lists.certDb->applyTrust(cert(name), trustNone));
        closeLists();
        openLists();
        QCOMPARE(links(), before);
    }
}

// ---- chain exports -------------------------------------------------------------------

void tst_signer_rule::chainExportsVerify_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("order");
    QTest::addColumn<QString>("leaf");
    // Each certificate order runs for both leaves and all three formats: two orders, two leaves
    // and three formats, twelve rows in all.
    for (const QString order : { "R2 R1 I1 I2 L1 L2", "L2 L1 I2 I1 R1 R2" }) {
        for (const QString leaf : { "L1", "L2" }) {
            const QString tag = " of " + leaf + ", " + order;
            QTest::newRow(qPrintable("PEM chain" + tag)) << int(fmtPEMChain) << order << leaf;
            QTest::newRow(qPrintable("PKCS#7 chain" + tag)) << int(fmtPKCS7Chain) << order << leaf;
            QTest::newRow(qPrintable("PKCS#12 chain" + tag)) << int(fmtPKCS12Chain) << order << leaf;
        }
    }
}

void tst_signer_rule::chainExportsVerify()
{
    QFETCH(int, format);
    QFETCH(QString, order);
    QFETCH(QString, leaf);
    // The leaf's private key is in the database so a PKCS#12 chain export has a key to bundle with
    // the leaf.
    auto *key = new pki_key();
    key->loadFromFile(path("leaf.key"));
    key->setIntName("leaf key");
    lists.keyDb->importPKI(key);
    for (const QString &op : order.split(' '))
        step(op);
    // Exports from lists read back from the file, so the chain comes from stored links, not from
    // the import order.
    closeLists();
    openLists();

    // Two answers are queued for the password prompts the PKCS#12 export may ask.
    shell->queuePassword("p12 pw");
    shell->queuePassword("p12 pw");
    // Format, leaf and the first two characters of the order make each row's file name distinct.
    // The removals below clear files from earlier runs.
    const QString file = path(QString("chain-%1-%2-%3").arg(format).arg(leaf, order.left(2)));
    QFile::remove(file);
    QFile::remove(file + ".pem");
    lists.certDb->exportCert(cert(leaf), file, format);
    QVERIFY2(shell->errors.isEmpty(), qPrintable(shell->errors.join('\n')));

    // The certificates shipped, as PEM.
    const QString pem = file + ".pem";
    if (format == fmtPKCS7Chain)
        QVERIFY(!run({ "pkcs7", "-inform", "DER", "-in", file, "-print_certs", "-out", pem }).isNull());
    else if (format == fmtPKCS12Chain)
        QVERIFY(!run({ "pkcs12", "-in", file, "-passin", "pass:p12 pw", "-nokeys", "-out", pem }).isNull());
    else
        QVERIFY(QFile::copy(file, pem));
    // Three certificates: the leaf, its intermediate and a root.
    QCOMPARE(int(TestFiles::readAll(pem).count("-----BEGIN CERTIFICATE-----")), 3);

    // What was shipped makes a chain the command line accepts for the
    // leaf, with nothing else to help it.
    const QString leafPem = path(leaf + ".pem");
    cert(leaf)->writeCert(leafPem, true);
    // -CAfile gets only the exported chain, so ": OK" shows the shipped certificates alone
    // complete the leaf's path.
    const QByteArray out = run({ "verify", "-CAfile", pem, leafPem });
    QVERIFY2(out.contains(": OK"), out.constData());
}

QTEST_MAIN(tst_signer_rule)
#include "tst_signer_rule.moc"
