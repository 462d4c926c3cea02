/*
 * Tests how pki_pkcs12 reads and writes PKCS#12 files, checked against the openssl command line
 * and library. initTestCase builds a root, intermediate and leaf PKI in a temporary directory,
 * exports files from it with openssl under many options, and patches some of them; the helpers in
 * the anonymous namespace use the library to build DER files with chosen iteration counts and
 * layouts. Each test answers password prompts through ScriptedShell, then checks the error text,
 * the prompts, pki_base's counter and openssl's error queue. With DerivationCounter, tests check
 * how many key derivations and iterations a load costs against the 10000000 limit. The write tests
 * check that the output opens in openssl, is owner-only from creation, and that failed or
 * cancelled exports leave existing files untouched.
 */
#include <QtTest>

#include <QTemporaryDir>

#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include "SafeFileHook.h"
#include "DerivationCounter.h"
#include "ScriptedShell.h"
#include "ShellBridge.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "errorOf.h"
#include "openssl_ptr.h"
#include "pbeCount.h"
#include "opensslInit.h"
#include "pki_key.h"
#include "pki_pkcs12.h"
#include "pki_x509.h"

namespace {

// The error f throws, "no error" when none: a cancel (an empty error)
// must not pass for a quiet success.
QString outcomeOf(const std::function<void()> &f)
{
    // Every expectation of success compares against this "no error" placeholder, which keeps it
    // apart from the empty text a cancelled prompt produces.
    return errorOf(f, QStringLiteral("no error"));
}

// 29 ASCII characters, so 29 bytes. This is the longest password the export accepts;
// cancelledExportLeavesFileAlone shows one more character being refused.
const QString longPass29 = "abcdefghijklmnopqrstuvwxyz012";


// Gives setPbeCount the algorithm of a shrouded key's X509_SIG. The const_cast is what lets the
// count be rewritten in place, inside the bag that owns the header.
X509_ALGOR *algorithmOf(const X509_SIG *sig)
{
    const X509_ALGOR *alg = nullptr;
    // Only the algorithm is wanted, so nullptr skips the encrypted digest.
    X509_SIG_get0(sig, &alg, nullptr);
    return const_cast<X509_ALGOR *>(alg);
}

// Serialises a parsed or built PKCS12 to DER. A negative length from i2d_PKCS12 becomes an empty
// array, which every builder and test reads as "could not build".
QByteArray derOfP12(PKCS12 *p12)
{
    unsigned char *out = nullptr;
    const int len = i2d_PKCS12(p12, &out);
    QByteArray der(reinterpret_cast<const char *>(out), qMax(len, 0));
    OPENSSL_free(out);
    return der;
}

// Where a hostile file names its large count.
enum class CountAt { Mac, CertificateBags, KeyBag, MacAndKeyBag };

// A file openssl wrote (under pass) with one of its counts replaced. The
// contents keep a MAC that verifies with a small count, so only the count
// changed can stop the reader.
QByteArray withCount(const QByteArray &file, CountAt at, qint64 count, const char *pass)
{
    const auto *p = reinterpret_cast<const unsigned char *>(file.constData());
    // An unparsable input yields an empty array, so the data row fails its non-empty check instead
    // of testing nothing.
    Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, long(file.size())));
    if (!p12)
        return QByteArray();
    // For the bag cases, headers are rewritten, the safes are repacked and the MAC is recomputed.
    // Only the Mac case skips this block.
    if (at != CountAt::Mac) {
        STACK_OF(PKCS7) *safes = PKCS12_unpack_authsafes(p12.get());
        bool changed = false;
        for (int i = 0; safes && i < sk_PKCS7_num(safes); i++) {
            PKCS7 *p7 = sk_PKCS7_value(safes, i);
            // Only the encrypted safe's header changes. Its data stays encrypted at the file's
            // real count, so a reader has to refuse on the named count before trying to decrypt.
            if (PKCS7_type_is_encrypted(p7) && at == CountAt::CertificateBags) {
                changed = setPbeCount(p7->d.encrypted->enc_data->algorithm, count);
            } else if (PKCS7_type_is_data(p7) && at != CountAt::CertificateBags) {
                STACK_OF(PKCS12_SAFEBAG) *bags = PKCS12_unpack_p7data(p7);
                for (int b = 0; bags && b < sk_PKCS12_SAFEBAG_num(bags); b++) {
                    const PKCS12_SAFEBAG *bag = sk_PKCS12_SAFEBAG_value(bags, b);
                    if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag)
                        changed = setPbeCount(algorithmOf(PKCS12_SAFEBAG_get0_pkcs8(bag)), count);
                }
                // sk_PKCS7_set hands back the entry it replaces rather than freeing it, so the old
                // safe is freed here by hand.
                if (bags) {
                    sk_PKCS7_set(safes, i, PKCS12_pack_p7data(bags));
                    PKCS7_free(p7);
                }
                sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
            }
        }
        // Packing fails unless a count was set. The new authsafes get a fresh MAC under pass at
        // 2048 iterations, so the file's integrity still holds at a small count.
        const bool packed = changed && PKCS12_pack_authsafes(p12.get(), safes) &&
                            PKCS12_set_mac(p12.get(), pass, -1, nullptr, 0, 2048, nullptr);
        sk_PKCS7_pop_free(safes, PKCS7_free);
        if (!packed)
            return QByteArray();
    }
    // Only the stored iteration integer is overwritten. The MAC value stays the one computed at
    // 2048, so just the count named in the file stands between the reader and a costly derivation.
    if (at == CountAt::Mac || at == CountAt::MacAndKeyBag) {
        const ASN1_INTEGER *iter = nullptr;
        PKCS12_get0_mac(nullptr, nullptr, nullptr, &iter, p12.get());
        // ASN1_INTEGER_set_int64 also stores negative values; that is how the -2147483649 row gets
        // its count.
        if (!iter || !ASN1_INTEGER_set_int64(const_cast<ASN1_INTEGER *>(iter), count))
            return QByteArray();
    }
    return derOfP12(p12.get());
}

// The layout openssl does not write: the shrouded key inside the encrypted
// contents, beside the certificate, so its count shows only once those are
// decrypted. Everything else uses small counts; the MAC verifies.
QByteArray sealedKeyFile(const QString &keyFile, const QString &certFile, qint64 count,
                         const char *pass)
{
    BioPtr kb(BIO_new_file(qPrintable(keyFile), "rb"));
    BioPtr cb(BIO_new_file(qPrintable(certFile), "rb"));
    // Unreadable key or certificate files leave a null pointer and end in an empty array.
    EvpPkeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
    X509Ptr cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || !cert)
        return QByteArray();
    PKCS8_PRIV_KEY_INFO *p8 = EVP_PKEY2PKCS8(key.get());
    // The key is encrypted for real at 2048 iterations with 3DES. Afterwards only the count in its
    // header is replaced, so the file decrypts with small work but names count.
    PKCS12_SAFEBAG *keyBag = p8 ? PKCS12_SAFEBAG_create_pkcs8_encrypt(
                                      NID_pbe_WithSHA1And3_Key_TripleDES_CBC, pass, -1, nullptr,
                                      0, 2048, p8)
                                : nullptr;
    // The shrouded bag holds its own encrypted form of the key, so the PKCS8 structure is no
    // longer needed whatever happened.
    PKCS8_PRIV_KEY_INFO_free(p8);
    STACK_OF(PKCS12_SAFEBAG) *bags = sk_PKCS12_SAFEBAG_new_null();
    sk_PKCS12_SAFEBAG_push(bags, PKCS12_SAFEBAG_create_cert(cert.get()));
    // keyBag passes to the stack only if every step succeeds; otherwise it is freed on the next
    // line, so it is freed exactly once either way.
    const bool made = keyBag && setPbeCount(algorithmOf(PKCS12_SAFEBAG_get0_pkcs8(keyBag)), count) &&
                      sk_PKCS12_SAFEBAG_push(bags, keyBag);
    if (!made)
        PKCS12_SAFEBAG_free(keyBag);
    // Certificate and key are sealed together in one encrypted safe, so the key's count can only
    // be read after decrypting with the password.
    PKCS7 *sealed = made ? PKCS12_pack_p7encdata(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, pass,
                                                 -1, nullptr, 0, 2048, bags)
                         : nullptr;
    // The safe holds its own encrypted form of the bags, so the stack and both bags are freed at
    // once.
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    STACK_OF(PKCS7) *safes = sk_PKCS7_new_null();
    // sealed may be null here. ok then turns false, so the stack is still freed and an empty array
    // returned.
    sk_PKCS7_push(safes, sealed);
    // An empty data-typed container; the authsafes and MAC are filled in below, both at 2048.
    Pkcs12Ptr p12(PKCS12_init(NID_pkcs7_data));
    const bool ok = sealed && p12 && PKCS12_pack_authsafes(p12.get(), safes) &&
                    PKCS12_set_mac(p12.get(), pass, -1, nullptr, 0, 2048, nullptr);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    return ok ? derOfP12(p12.get()) : QByteArray();
}

// A file made while every derivation runs one iteration: the certificate
// in the first of the encrypted safes (one per count, sealed with nid; in
// the clear when there are none), the key shrouded with nid and keyCount
// in a plain safe, a MAC with macCount (none when 0).
QByteArray madeFile(const QString &keyFile, const QString &certFile, const char *pass,
                    int macCount, const QList<qint64> &safeCounts, int nid, int keyCount)
{
    BioPtr kb(BIO_new_file(qPrintable(keyFile), "rb"));
    BioPtr cb(BIO_new_file(qPrintable(certFile), "rb"));
    EvpPkeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
    X509Ptr cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key || !cert)
        return QByteArray();
    Pkcs7StackPtr safes(sk_PKCS7_new_null());
    bool ok = true;
    // i runs one past the last count. For example, with safeCounts {2048}: i=0 builds an encrypted
    // safe at 2048 holding the certificate, and i=1 builds a plain safe holding only the key. With
    // an empty list, i=0 is also the last step, so certificate and key share one plain safe.
    for (int i = 0; i <= safeCounts.size() && ok; i++) {
        SafeBagStackPtr bags(sk_PKCS12_SAFEBAG_new_null());
        if (i == 0) {
            PKCS12_SAFEBAG *bag = PKCS12_SAFEBAG_create_cert(cert.get());
            ok = bag && sk_PKCS12_SAFEBAG_push(bags.get(), bag);
        }
        if (i == safeCounts.size()) {
            Pkcs8PrivPtr p8(EVP_PKEY2PKCS8(key.get()));
            // The key uses the same nid as the safes. With 3DES, workWithinLimit therefore counts
            // two derivations for it too.
            PKCS12_SAFEBAG *bag =
                p8 ? PKCS12_SAFEBAG_create_pkcs8_encrypt(nid, pass, -1, nullptr, 0, keyCount,
                                                         p8.get())
                   : nullptr;
            ok = ok && bag && sk_PKCS12_SAFEBAG_push(bags.get(), bag);
        }
        // Each encrypted safe gets its own count from the list; the extra last step is always a
        // plain data safe.
        PKCS7 *p7 = i < safeCounts.size()
                        ? PKCS12_pack_p7encdata(nid, pass, -1, nullptr, 0, int(safeCounts[i]),
                                                bags.get())
                        : PKCS12_pack_p7data(bags.get());
        ok = ok && p7 && sk_PKCS7_push(safes.get(), p7);
    }
    Pkcs12Ptr p12(PKCS12_init(NID_pkcs7_data));
    // A macCount of 0 leaves the file without a MAC; workWithinLimit passes a null password for
    // those files.
    ok = ok && p12 && PKCS12_pack_authsafes(p12.get(), safes.get()) &&
         (macCount == 0 || PKCS12_set_mac(p12.get(), pass, -1, nullptr, 0, macCount, nullptr));
    return ok ? derOfP12(p12.get()) : QByteArray();
}

// Returns null when the PEM file cannot be opened or holds no private key.
EvpPkeyPtr keyFrom(const QString &file)
{
    BioPtr b(BIO_new_file(qPrintable(file), "rb"));
    return EvpPkeyPtr(b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Takes over bag whatever happens: it ends up on the stack or is freed, so callers never free a
// bag they passed in.
bool pushBag(STACK_OF(PKCS12_SAFEBAG) *bags, PKCS12_SAFEBAG *bag)
{
    if (bag && sk_PKCS12_SAFEBAG_push(bags, bag))
        return true;
    PKCS12_SAFEBAG_free(bag);
    return false;
}

// Same rule for safes: the PKCS7 is either owned by the stack or freed here.
bool pushSafe(STACK_OF(PKCS7) *safes, PKCS7 *p7)
{
    if (p7 && sk_PKCS7_push(safes, p7))
        return true;
    PKCS7_free(p7);
    return false;
}

// A file of many entries, as keystores are written: the certificate (with
// a BMPString friendly name of the bytes given, if any) in a safe
// encrypted with count, which the MAC uses too; then one key shrouded
// with each of keyCounts, the leaf's key first and another for the rest,
// in a plain safe or, sealed, beside the certificate. With plainFirst the
// leaf's key also stands unencrypted before them.
QByteArray keystoreFile(const QString &dir, const char *pass, int count,
                        const QList<qint64> &keyCounts, bool sealed, bool plainFirst,
                        const QByteArray &bmpName = QByteArray())
{
    // The leaf's key is the one compared afterwards; inter.key serves for every later key, so a
    // reader that took a later key would fail keystoreTakesFirstKey's compare.
    EvpPkeyPtr first = keyFrom(dir + "/leaf.key"), other = keyFrom(dir + "/inter.key");
    BioPtr cb(BIO_new_file(qPrintable(dir + "/leaf.pem"), "rb"));
    X509Ptr cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
    Pkcs8PrivPtr p8First(first ? EVP_PKEY2PKCS8(first.get()) : nullptr);
    Pkcs8PrivPtr p8Other(other ? EVP_PKEY2PKCS8(other.get()) : nullptr);
    SafeBagStackPtr sealedBags(sk_PKCS12_SAFEBAG_new_null());
    SafeBagStackPtr plainBags(sk_PKCS12_SAFEBAG_new_null());
    Pkcs7StackPtr safes(sk_PKCS7_new_null());
    // Any failed read or allocation gives an empty array before anything is built.
    if (!cert || !p8First || !p8Other || !sealedBags || !plainBags || !safes)
        return QByteArray();
    PKCS12_SAFEBAG *certBag = PKCS12_SAFEBAG_create_cert(cert.get());
    // The stack keeps the pointer itself, so certBag is still the bag inside the stack when the
    // friendly name is added to it.
    bool ok = pushBag(sealedBags.get(), certBag);
    // An empty bmpName adds no name. Otherwise the bytes go in raw as BMPString content, which
    // lets unconvertible names be written.
    if (ok && !bmpName.isEmpty())
        ok = PKCS12_add1_attr_by_NID(certBag, NID_friendlyName, V_ASN1_BMPSTRING,
                                     reinterpret_cast<const unsigned char *>(bmpName.constData()),
                                     int(bmpName.size())) == 1;
    // sealed decides whether keys join the certificate in the encrypted safe or go into a separate
    // plain one.
    STACK_OF(PKCS12_SAFEBAG) *keyBags = sealed ? sealedBags.get() : plainBags.get();
    if (ok && plainFirst)
        ok = pushBag(keyBags, PKCS12_SAFEBAG_create0_p8inf(EVP_PKEY2PKCS8(first.get())));
    // For example, {10000, HUGE_PBE_COUNT, 10000} gives the leaf key at 10000, then the
    // intermediate key twice, once at the large count and once at 10000.
    for (int i = 0; ok && i < keyCounts.size(); i++)
        ok = pushBag(keyBags, PKCS12_SAFEBAG_create_pkcs8_encrypt(
                                  NID_aes_256_cbc, pass, -1, nullptr, 0, int(keyCounts[i]),
                                  i == 0 ? p8First.get() : p8Other.get()));
    // The encrypted safe always comes first in the file, and at the same count the MAC uses.
    ok = ok && pushSafe(safes.get(), PKCS12_pack_p7encdata(NID_aes_256_cbc, pass, -1, nullptr, 0,
                                                           count, sealedBags.get()));
    // The plain safe is added only when it holds something, which happens only when sealed is
    // false.
    if (ok && sk_PKCS12_SAFEBAG_num(plainBags.get()) > 0)
        ok = pushSafe(safes.get(), PKCS12_pack_p7data(plainBags.get()));
    Pkcs12Ptr p12(PKCS12_init(NID_pkcs7_data));
    ok = ok && p12 && PKCS12_pack_authsafes(p12.get(), safes.get()) &&
         PKCS12_set_mac(p12.get(), pass, -1, nullptr, 0, count, nullptr);
    return ok ? derOfP12(p12.get()) : QByteArray();
}

} // namespace

// QtTest runs initTestCase once before all else, init before each test, and the private slots in
// declaration order, each with its _data rows.
class tst_pki_pkcs12 : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // The openssl error queue is emptied before each test, so each ERR_peek_error check sees only
    // errors raised inside that test.
    void init() { ERR_clear_error(); }

    // Reading what the openssl command line writes.
    void opensslFilesLoad_data();
    void opensslFilesLoad();
    void keyOnlyFile();
    void failuresToldApart_data();
    void failuresToldApart();
    void cancelledPromptIsSilent();
    void longPasswordsOpen_data();
    void longPasswordsOpen();
    void costlyCountsRefused_data();
    void costlyCountsRefused();
    void derivedOncePerPassword_data();
    void derivedOncePerPassword();
    void workWithinLimit_data();
    void workWithinLimit();
    void keystoreTakesFirstKey_data();
    void keystoreTakesFirstKey();
    void unconvertibleFriendlyNameDropped();

    // Writing.
    void ourFilesOpenWithOpenssl_data();
    void ourFilesOpenWithOpenssl();
    void cancelledExportLeavesFileAlone();
    void exportWithoutKeyFails();

    // Passwords outside ASCII, both ways, and files that hold a key.
    void utf8ExportOpensWithOpenssl();
    void utf8FilesLoad_data();
    void utf8FilesLoad();
    void exportSecretFromCreation();

private:
    QString path(const QString &name) const { return dir.filePath(name); }
    // Runs the command with the temporary directory as working directory, so relative names like
    // "leaf.pem" resolve there. The tests treat a null result as failure.
    QByteArray openssl(const QStringList &args) { return TestFiles::runOpenssl(args, dir.path()); }

    // Holds every fixture and output; each test writes its files here by name.
    QTemporaryDir dir;
    // References loaded once in initTestCase; keys and certificates read from files are compared
    // against these.
    std::unique_ptr<pki_key> leafKey;
    std::unique_ptr<pki_x509> root, inter, leaf;
};

void tst_pki_pkcs12::initTestCase()
{
    QVERIFY(opensslInit());
    // Installed before any file is read, so later tests can count derivations.
    QVERIFY(DerivationCounter::install());
    QVERIFY(dir.isValid());
    // This extension makes the intermediate a CA, so it can issue the leaf.
    QVERIFY(TestFiles::writeAll(path("ca.ext"), "basicConstraints=critical,CA:TRUE\n"));
    QVERIFY(TestPki::selfSigned(dir.path(), "root", "/CN=P12 Root"));
    QVERIFY(TestPki::issued(dir.path(), "inter", "/CN=P12 Intermediate", "root", 2, "ca.ext"));
    // A non-ASCII subject. Files without a friendly name are expected to take their alias from it.
    QVERIFY(TestPki::issued(dir.path(), "leaf", "/CN=Zoë 服务器/O=Org", "inter", 3));
    QVERIFY(TestFiles::writeAll(path("chain.pem"), TestFiles::readAll(path("inter.pem")) +
                                                       TestFiles::readAll(path("root.pem"))));

    struct Export { const char *file; QStringList args; };
    // Every export starts from leaf.pem and leaf.key and adds these options. "-legacy" picks the
    // older algorithms, "-nomac" leaves out the MAC, "-iter" sets the count, and "pass:" with
    // nothing after it gives the empty password.
    const QList<Export> exports = {
        { "default.p12", { "-name", "Web Server", "-passout", "pass:secret" } },
        { "legacy.p12", { "-legacy", "-name", "Web Server", "-passout", "pass:secret" } },
        { "chain.p12", { "-name", "Web Server", "-certfile", "chain.pem", "-passout",
                         "pass:secret" } },
        { "legacychain.p12", { "-legacy", "-name", "Web Server", "-certfile", "chain.pem",
                               "-passout", "pass:secret" } },
        { "empty.p12", { "-name", "Web Server", "-passout", "pass:" } },
        { "emptylegacy.p12", { "-legacy", "-certfile", "chain.pem", "-passout", "pass:" } },
        { "utf8.p12", { "-name", "证书 Zoë", "-passout", "pass:secret" } },
        { "long.p12", { "-name", "x", "-passout", "pass:" + longPass29 } },
        { "nomac.p12", { "-nomac", "-name", "Web Server", "-passout", "pass:secret" } },
        { "nomacempty.p12", { "-nomac", "-name", "Web Server", "-passout", "pass:" } },
        { "iter600000.p12", { "-iter", "600000", "-name", "Web Server", "-passout",
                              "pass:secret" } },
    };
    for (const Export &e : exports) {
        QStringList args = { "pkcs12", "-export", "-in", "leaf.pem", "-inkey", "leaf.key", "-out",
                             e.file };
        QVERIFY(!openssl(args + e.args).isNull());
    }
    // The Latin-1 bytes of the password text. openssl's "file:" source reads the first line as the
    // password.
    QVERIFY(TestFiles::writeAll(path("latin1.pw"), QByteArray("p\xe4ssw\xf6rd\n")));
    QVERIFY(!openssl({ "pkcs12", "-export", "-in", "leaf.pem", "-inkey", "leaf.key", "-passout",
                       "file:latin1.pw", "-out", "latin1.p12" })
                 .isNull());
    // A file holding only the key, with no certificate bag.
    QVERIFY(!openssl({ "pkcs12", "-export", "-nocerts", "-inkey", "leaf.key", "-passout",
                       "pass:secret", "-out", "keyonly.p12" })
                 .isNull());

    // A MAC whose digest (here sha256, its OID's last arc changed) the
    // library does not know.
    QByteArray patched = TestFiles::readAll(path("default.p12"));
    const QByteArray sha256Oid = QByteArray::fromHex("0609608648016503040201");
    // The MAC data follows the contents in a PKCS#12 file, so the last match of the encoded
    // identifier is the MAC's digest.
    const int at = int(patched.lastIndexOf(sha256Oid));
    QVERIFY(at > 0);
    // Overwrites the identifier's final byte, so the MAC names a digest the library cannot
    // resolve.
    patched[at + sha256Oid.size() - 1] = char(0x7f);
    QVERIFY(TestFiles::writeAll(path("unknownmac.p12"), patched));
    const QByteArray good = TestFiles::readAll(path("default.p12"));
    // cut.p12 drops the last 20 bytes, so its DER ends early.
    QVERIFY(TestFiles::writeAll(path("cut.p12"), good.left(good.size() - 20)));

    leafKey = std::make_unique<pki_key>();
    leafKey->loadFromFile(path("leaf.key"));
    for (auto *c : { &root, &inter, &leaf }) {
        *c = std::make_unique<pki_x509>();
    }
    root->loadFromFile(path("root.pem"));
    inter->loadFromFile(path("inter.pem"));
    leaf->loadFromFile(path("leaf.pem"));
    // The chain is checked up front, so a later compare failure cannot come from a broken fixture.
    QVERIFY(inter->verifySigner(root.get()));
    QVERIFY(leaf->verifySigner(inter.get()));
}

void tst_pki_pkcs12::opensslFilesLoad_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("password");     // empty: no prompt may appear
    QTest::addColumn<QString>("certName");
    QTest::addColumn<QStringList>("caNames");
    const QStringList none;
    const QStringList two = { "Web Server_ca_0", "Web Server_ca_1" };
    QTest::newRow("default algorithms") << "default.p12" << "secret" << "Web Server" << none;
    QTest::newRow("legacy RC2-40") << "legacy.p12" << "secret" << "Web Server" << none;
    QTest::newRow("with CA certificates") << "chain.p12" << "secret" << "Web Server" << two;
    QTest::newRow("legacy with CA certificates") << "legacychain.p12" << "secret" << "Web Server"
                                                 << two;
    QTest::newRow("empty password") << "empty.p12" << "" << "Web Server" << none;
    // Without a friendly name the subject names them all.
    QTest::newRow("no friendly name, empty password, legacy")
        << "emptylegacy.p12" << "" << "Zoë 服务器"
        << QStringList({ "Zoë 服务器_ca_0", "Zoë 服务器_ca_1" });
    QTest::newRow("UTF-8 friendly name") << "utf8.p12" << "secret" << "证书 Zoë" << none;
    QTest::newRow("29-character password") << "long.p12" << longPass29 << "x" << none;
    QTest::newRow("no MAC, empty password") << "nomacempty.p12" << "" << "Web Server" << none;
    // The largest counts tools write today (600000 per count, MAC included).
    QTest::newRow("600000 iterations") << "iter600000.p12" << "secret" << "Web Server" << none;
}

void tst_pki_pkcs12::opensslFilesLoad()
{
    QFETCH(QString, file);
    QFETCH(QString, password);
    QFETCH(QString, certName);
    QFETCH(QStringList, caNames);
    ScriptedShell shell;
    // A password is queued only when one is expected; the prompt count below catches any prompt
    // that should not have happened.
    if (!password.isEmpty())
        shell.queuePassword(password);
    pki_pkcs12 p12(path(file), ShellBridge::passRead);
    QCOMPARE(shell.prompts.size(), password.isEmpty() ? 0 : 1);
    if (!password.isEmpty())
        QVERIFY(shell.prompts.first().endsWith("'" + path(file) + "'"));
    QCOMPARE(p12.getClassName(), QString("pki_pkcs12"));
    QCOMPARE(p12.getAlias(), certName);

    // getCert, getKey and getCaCert return objects the test then owns and frees.
    std::unique_ptr<pki_x509> cert(p12.getCert());
    std::unique_ptr<pki_key> key(p12.getKey());
    QVERIFY(cert && key);
    QCOMPARE(cert->getIntName(), certName);
    QVERIFY(cert->compare(leaf.get()));
    // The key is named from the certificate's alias with "_key" appended.
    QCOMPARE(key->getIntName(), certName + "_key");
    // A loaded key carries no password of its own.
    QCOMPARE(key->getOwnPass(), int(passEmpty));
    QVERIFY(key->isPrivKey());
    QVERIFY(key->compare(leafKey.get()));

    QCOMPARE(p12.numCa(), int(caNames.size()));
    QStringList names;
    // CA certificates are named from the alias with "_ca_" and their index.
    for (int i = 0; i < p12.numCa(); i++) {
        std::unique_ptr<pki_x509> ca(p12.getCaCert(i));
        names << ca->getIntName();
    }
    QCOMPARE(names, caNames);
    // One past the last index gives nullptr, not an error.
    QCOMPARE(p12.getCaCert(p12.numCa()), nullptr);
    // A successful load leaves nothing on the openssl error queue.
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_pkcs12::keyOnlyFile()
{
    ScriptedShell shell;
    shell.queuePassword("secret");
    pki_pkcs12 p12(path("keyonly.p12"), ShellBridge::passRead);
    QCOMPARE(p12.getCert(), nullptr);
    std::unique_ptr<pki_key> key(p12.getKey());
    QVERIFY(key);
    // With no certificate the alias is empty, so the key's name is just the suffix.
    QCOMPARE(key->getIntName(), QString("_key"));
    QCOMPARE(p12.numCa(), 0);
}

void tst_pki_pkcs12::failuresToldApart_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("start");
    // Each failure has its own message. %1 becomes the file's path; the rows ending in a newline
    // match only a prefix, because more text follows it.
    QTest::newRow("wrong password") << "default.p12" << "wrong" << "口令错误：'%1' (pki_pkcs12)";
    QTest::newRow("wrong password, legacy") << "legacy.p12" << "Secret" << "口令错误：'%1' (pki_pkcs12)";
    QTest::newRow("cut file") << "cut.p12" << "secret" << "PKCS#12文件已损坏：'%1'\n";
    QTest::newRow("certificate, not PKCS#12") << "leaf.pem" << "secret"
                                              << "'%1'不是PKCS#12文件：它看起来是一个证书，请在相应的页面导入。 (pki_pkcs12)";
    QTest::newRow("unknown MAC digest") << "unknownmac.p12" << "secret"
                                        << "PKCS#12文件使用了不支持的算法：'%1'\n";
    QTest::newRow("no MAC, password") << "nomac.p12" << "secret"
                                      << "不支持没有MAC的加密PKCS#12文件：'%1' (pki_pkcs12)";
    QTest::newRow("missing file") << "missing.p12" << "secret"
                                  << "打开文件出错：'%1' (pki_pkcs12)";
}

void tst_pki_pkcs12::failuresToldApart()
{
    QFETCH(QString, file);
    QFETCH(QString, password);
    QFETCH(QString, start);
    ScriptedShell shell;
    shell.queuePassword(password);
    const int before = pki_base::getCounter();
    // Constructing inside outcomeOf turns a thrown error into its text; the object never outlives
    // the lambda.
    const QString err = outcomeOf([&] { pki_pkcs12 p12(path(file), ShellBridge::passRead); });
    QVERIFY2(err.startsWith(start.contains("%1") ? start.arg(path(file)) : start),
             qPrintable(err));
    // Whatever follows the start, the message ends with the class name.
    QVERIFY(err.endsWith("(pki_pkcs12)"));
    // An unchanged counter shows the failed constructor left no counted pki object behind.
    QCOMPARE(pki_base::getCounter(), before);
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_pkcs12::cancelledPromptIsSilent()
{
    ScriptedShell shell;
    shell.queueCancel();
    const int before = pki_base::getCounter();
    // A cancel gives empty error text, distinct from "no error", after exactly one prompt, and
    // creates nothing.
    QCOMPARE(outcomeOf([&] { pki_pkcs12 p12(path("chain.p12"), ShellBridge::passRead); }),
             QString());
    QCOMPARE(shell.prompts.size(), 1);
    QCOMPARE(pki_base::getCounter(), before);
}

void tst_pki_pkcs12::longPasswordsOpen_data()
{
    // Files made elsewhere under passwords longer than the 29 bytes of
    // the export: the whole password opens them.
    QTest::addColumn<QString>("password");
    const QString ascii32 = "Zq7-vR2!mK9#xW4$pL6&nB8*cT3^hF5@";
    QTest::newRow("29 bytes") << ascii32.left(29);
    QTest::newRow("30 bytes") << ascii32.left(30);
    QTest::newRow("32 bytes") << ascii32;
    // Each of these characters takes three bytes in UTF-8: 10 × 3 = 30.
    QTest::newRow("10 CJK characters (30 bytes)") << QString::fromUtf8("证书口令密码钥匙文件");
    QTest::newRow("1024 bytes") << QString(1024, 'k');
}

void tst_pki_pkcs12::longPasswordsOpen()
{
    QFETCH(QString, password);
    const QString pass = "pass:" + password;
    // Each row writes its own file and checks openssl can read it back with the same password
    // before our reader tries it.
    QVERIFY(!openssl({ "pkcs12", "-export", "-in", "leaf.pem", "-inkey", "leaf.key", "-name",
                       "Long", "-out", "longpass.p12", "-passout", pass })
                 .isNull());
    QVERIFY(!openssl({ "pkcs12", "-info", "-noout", "-in", "longpass.p12", "-passin", pass })
                 .isNull());
    ScriptedShell shell;
    shell.queuePassword(password);
    std::unique_ptr<pki_pkcs12> p12;
    // The constructor runs inside outcomeOf so a failure shows as text; p12 is set only on
    // success.
    QCOMPARE(outcomeOf([&] {
                 p12 = std::make_unique<pki_pkcs12>(path("longpass.p12"), ShellBridge::passRead);
             }),
             QString("no error"));
    QCOMPARE(shell.prompts.size(), 1);
    QCOMPARE(p12->getAlias(), QString("Long"));
    std::unique_ptr<pki_key> key(p12->getKey());
    QVERIFY(key && key->compare(leafKey.get()));
}

void tst_pki_pkcs12::costlyCountsRefused_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("password");    // the file's, answered when asked
    QTest::addColumn<bool>("asked");          // whether the count shows only after the prompt
    QTest::addColumn<QString>("shown");       // the count the message names
    const QByteArray modern = TestFiles::readAll(path("default.p12"));
    const QByteArray legacy = TestFiles::readAll(path("legacy.p12"));
    const QByteArray empty = TestFiles::readAll(path("empty.p12"));
    // The count the message names for every row that uses HUGE_PBE_COUNT.
    const QString all = QString::number(HUGE_PBE_COUNT);
    QTest::newRow("MAC") << withCount(modern, CountAt::Mac, HUGE_PBE_COUNT, "secret") << "secret"
                         << false << all;
    QTest::newRow("MAC, empty password")
        << withCount(empty, CountAt::Mac, HUGE_PBE_COUNT, "") << "" << false << all;
    // Read as a long and handed on as an int, this one becomes 2^31 - 1.
    QTest::newRow("MAC, negative count wrapping to 2^31 - 1")
        << withCount(modern, CountAt::Mac, -2147483649LL, "secret") << "secret" << false
        << "-2147483649";
    QTest::newRow("certificate bags, PBES2")
        << withCount(modern, CountAt::CertificateBags, HUGE_PBE_COUNT, "secret") << "secret" << false
        << all;
    QTest::newRow("certificate bags, legacy RC2-40")
        << withCount(legacy, CountAt::CertificateBags, HUGE_PBE_COUNT, "secret") << "secret" << false
        << all;
    QTest::newRow("shrouded key bag, PBES2")
        << withCount(modern, CountAt::KeyBag, HUGE_PBE_COUNT, "secret") << "secret" << false << all;
    QTest::newRow("shrouded key bag, legacy 3DES")
        << withCount(legacy, CountAt::KeyBag, HUGE_PBE_COUNT, "secret") << "secret" << false << all;
    const QString key = path("leaf.key"), cert = path("leaf.pem");
    // This is the only row that asks: the key's count is hidden inside encrypted contents, so it
    // shows only once the typed password opens them.
    QTest::newRow("shrouded key bag inside encrypted contents")
        << sealedKeyFile(key, cert, HUGE_PBE_COUNT, "secret") << "secret" << true << all;
    // With the empty password the contents open without a prompt, so the hidden count is found
    // before anything is asked.
    QTest::newRow("shrouded key bag inside encrypted contents, empty password")
        << sealedKeyFile(key, cert, HUGE_PBE_COUNT, "") << "" << false << all;
    // Each below the limit, too much together: the MAC counts once for
    // every password tried on it.
    QTest::newRow("MAC and key bag adding up")
        << withCount(modern, CountAt::MacAndKeyBag, 3000000, "secret") << "secret" << false
        << "合计12002048";
}

void tst_pki_pkcs12::costlyCountsRefused()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, password);
    QFETCH(bool, asked);
    QFETCH(QString, shown);
    // Empty content would mean a builder failed, and the row would test nothing.
    QVERIFY(!content.isEmpty());
    const QString file = path("costly.p12");
    QVERIFY(TestFiles::writeAll(file, content));
    ScriptedShell shell;
    shell.queuePassword(password);
    const int before = pki_base::getCounter();
    const QString err = outcomeOf([&] { pki_pkcs12 p12(file, ShellBridge::passRead); });
    // The whole message is compared: the count, the limit of 10000000 and the quoted path.
    QCOMPARE(err, "PKCS#12文件的迭代次数超出范围（" + shown + "，最多10000000）：'" + file +
                      "' (pki_pkcs12)");
    // Counts visible in the file are refused before any prompt; hidden ones only after it.
    QCOMPARE(shell.prompts.size(), asked ? 1 : 0);
    QCOMPARE(pki_base::getCounter(), before);
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_pkcs12::derivedOncePerPassword_data()
{
    // Every count in these files is 2048. Each password tried costs one
    // derivation of the MAC; the contents are derived once, under the
    // password the MAC took: PBES2 with one derivation each, the older
    // PKCS#12 algorithms with two (the key and the IV).
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("password");     // empty: none is asked
    QTest::addColumn<int>("derivations");
    QTest::addColumn<QString>("outcome");
    const QString ok = "no error";
    // The empty password in both forms, then the typed one.
    QTest::newRow("default algorithms") << "default.p12" << "secret" << 3 + 1 + 1 << ok;
    QTest::newRow("with CA certificates") << "chain.p12" << "secret" << 3 + 1 + 1 << ok;
    // The same three MAC tries, then two derivations each for the RC2-40 safe and the 3DES key.
    QTest::newRow("legacy RC2-40 and 3DES") << "legacy.p12" << "secret" << 3 + 2 + 2 << ok;
    QTest::newRow("empty password") << "empty.p12" << "" << 1 + 1 + 1 << ok;
    QTest::newRow("empty password, legacy") << "emptylegacy.p12" << "" << 1 + 2 + 2 << ok;
    // Certificates in the clear, the key under the empty password.
    QTest::newRow("no MAC, empty password") << "nomacempty.p12" << "" << 0 + 1 << ok;
    QTest::newRow("key only") << "keyonly.p12" << "secret" << 3 + 1 << ok;
    // The MAC takes the Latin-1 bytes as it takes the UTF-8 ones; the first
    // encrypted part tells them apart, the rest is derived under the bytes
    // that opened it.
    QTest::newRow("Latin-1 bytes") << "latin1.p12" << QString::fromUtf8("pässwörd") << 3 + 2 + 1
                                   << ok;
    // A wrong password derives nothing beyond the MAC.
    QTest::newRow("wrong password") << "default.p12" << "wrong" << 3 << "口令错误：'%1' (pki_pkcs12)";
    QTest::newRow("no MAC, password") << "nomac.p12" << "secret" << 0 + 1
                                      << "不支持没有MAC的加密PKCS#12文件：'%1' (pki_pkcs12)";
}

void tst_pki_pkcs12::derivedOncePerPassword()
{
    QFETCH(QString, file);
    QFETCH(QString, password);
    QFETCH(int, derivations);
    QFETCH(QString, outcome);
    ScriptedShell shell;
    if (!password.isEmpty())
        shell.queuePassword(password);
    DerivationCounter::reset();
    const QString err = outcomeOf([&] { pki_pkcs12 p12(path(file), ShellBridge::passRead); });
    QCOMPARE(err, outcome.contains("%1") ? outcome.arg(path(file)) : outcome);
    // Every count in these files is 2048, so the iteration total has to equal the derivations
    // times 2048; this shows no derivation ran at any other count.
    QCOMPARE(DerivationCounter::derivations(), derivations);
    QCOMPARE(DerivationCounter::iterations(), derivations * 2048);
}

void tst_pki_pkcs12::workWithinLimit_data()
{
    // Before anything is derived, a file with a MAC is weighed for three
    // passwords on the MAC (the empty one in both forms, the typed one),
    // each encrypted part once, and one derivation more of the costliest
    // of all these (the typed text's Latin-1 form). Files on the limit's
    // either side; derived: the iterations run, -1 when refused.
    QTest::addColumn<QString>("password");   // typed; empty: none is asked
    QTest::addColumn<int>("macCount");       // 0: no MAC
    QTest::addColumn<QList<qint64>>("safeCounts");
    QTest::addColumn<int>("nid");
    QTest::addColumn<int>("keyCount");
    QTest::addColumn<qint64>("derived");
    const int aes = NID_aes_256_cbc;
    const int des3 = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
    // 4 * 2497000 + 2048 + 2048 = 9992096; 4 * 2500000 + 4096 = 10004096.
    QTest::newRow("MAC, just under") << "secret" << 2497000 << QList<qint64>{ 2048 } << aes
                                     << 2048 << qint64(3 * 2497000 + 2048 + 2048);
    QTest::newRow("MAC, just over") << "secret" << 2500000 << QList<qint64>{ 2048 } << aes
                                    << 2048 << qint64(-1);
    // One 3DES safe (its key and IV are two derivations of the count):
    // 3 * 2048 + 4990000 + 2048 + 4990000 = 9988192 under; 9999000 over.
    QTest::newRow("3DES safe, empty password, just under")
        << "" << 2048 << QList<qint64>{ 4990000 } << des3 << 2048
        << qint64(2048 + 2 * 4990000 + 2 * 2048);
    QTest::newRow("3DES safe, empty password, over")
        << "" << 2048 << QList<qint64>{ 9999000 } << des3 << 2048 << qint64(-1);
    QList<qint64> twenty(20, 470000);
    // By the same weighing rule: 3 × 2048 + 20 × 470000 + 2048 + 470000 = 9878192 under the limit,
    // while at 480000 the total is 10088192 over it. The run itself costs 2048 + 9400000 + 2048.
    QTest::newRow("20 safes, just under") << "" << 2048 << twenty << aes << 2048
                                          << qint64(2048 + 20 * 470000 + 2048);
    QTest::newRow("20 safes, over") << "" << 2048 << QList<qint64>(20, 480000) << aes << 2048
                                    << qint64(-1);
    // Without a MAC the contents open under the empty password only.
    QTest::newRow("no MAC, on the limit") << "" << 0 << QList<qint64>{ 9999000 } << aes << 1000
                                          << qint64(10000000);
    QTest::newRow("no MAC, over") << "" << 0 << QList<qint64>{ 9999000 } << aes << 1001
                                  << qint64(-1);
}

void tst_pki_pkcs12::workWithinLimit()
{
    QFETCH(QString, password);
    QFETCH(int, macCount);
    QFETCH(QList<qint64>, safeCounts);
    QFETCH(int, nid);
    QFETCH(int, keyCount);
    QFETCH(qint64, derived);
    // madeFile's files are built in this mode. The Restore destructor switches it off on every
    // exit, including a failed QVERIFY's early return.
    DerivationCounter::setOneIteration(true);
    struct Restore {
        ~Restore() { DerivationCounter::setOneIteration(false); }
    } restore;
    const QByteArray pass = password.toUtf8();
    // Files without a MAC are built with a null password.
    const QByteArray content = madeFile(path("leaf.key"), path("leaf.pem"),
                                        macCount ? pass.constData() : nullptr, macCount,
                                        safeCounts, nid, keyCount);
    QVERIFY(!content.isEmpty());
    const QString file = path("work.p12");
    QVERIFY(TestFiles::writeAll(file, content));

    ScriptedShell shell;
    if (!password.isEmpty())
        shell.queuePassword(password);
    DerivationCounter::reset();
    std::unique_ptr<pki_pkcs12> p12;
    const QString err = outcomeOf([&] { p12 = std::make_unique<pki_pkcs12>(file, ShellBridge::passRead); });
    // A refused file has derived nothing and asked nothing: the whole weighing happens before any
    // prompt.
    if (derived < 0) {
        QVERIFY2(err.startsWith("PKCS#12文件的迭代次数超出范围（合计"), qPrintable(err));
        QVERIFY(err.endsWith("，最多10000000）：'" + file + "' (pki_pkcs12)"));
        QCOMPARE(DerivationCounter::derivations(), 0);
        QCOMPARE(shell.prompts.size(), 0);
        return;
    }
    QCOMPARE(err, QString("no error"));
    QCOMPARE(DerivationCounter::iterations(), derived);
    // The iterations that ran stay within the limit even when the weighing came close to it.
    QVERIFY(derived <= 10000000);
    std::unique_ptr<pki_x509> cert(p12->getCert());
    std::unique_ptr<pki_key> key(p12->getKey());
    QVERIFY(cert && cert->compare(leaf.get()));
    QVERIFY(key && key->compare(leafKey.get()));
}

void tst_pki_pkcs12::keystoreTakesFirstKey_data()
{
    // The reader takes the first key of a file, as the library's does, and
    // decrypts no other: only the counts of what it derives are weighed.
    // The MAC and the certificates' safe use 10,000 iterations; the MAC is
    // derived three times (the empty password in both forms, the typed one).
    QTest::addColumn<QList<qint64>>("keyCounts");
    QTest::addColumn<bool>("sealed");        // the keys beside the certificate
    QTest::addColumn<bool>("plainFirst");    // an unencrypted key before them
    QTest::addColumn<int>("derivations");
    QTest::addColumn<QString>("outcome");
    // Only the first of the 999 keys is derived, so the cost matches a file with a single key.
    const QList<qint64> many(999, 10000);
    const QString ok = "no error";
    const QString huge = "PKCS#12文件的迭代次数超出范围（" + QString::number(HUGE_PBE_COUNT) +
                         "，最多10000000）：'%1' (pki_pkcs12)";
    QTest::newRow("999 shrouded keys") << many << false << false << 3 + 1 + 1 << ok;
    QTest::newRow("999 shrouded keys in the encrypted contents") << many << true << false
                                                                << 3 + 1 + 1 << ok;
    // A later key's large count is never weighed, because that key is never decrypted.
    QTest::newRow("a later key's count beyond the limit")
        << QList<qint64>{ 10000, HUGE_PBE_COUNT, 10000 } << false << false << 3 + 1 + 1 << ok;
    QTest::newRow("a later key's count beyond the limit, encrypted contents")
        << QList<qint64>{ 10000, HUGE_PBE_COUNT, 10000 } << true << false << 3 + 1 + 1 << ok;
    // The unencrypted key is taken, so only the MAC tries and the certificates' safe are derived;
    // neither large count matters.
    QTest::newRow("an unencrypted key first") << QList<qint64>{ HUGE_PBE_COUNT, HUGE_PBE_COUNT }
                                              << false << true << 3 + 1 << ok;
    // The key it decrypts is weighed: before anything is asked when it
    // shows, else before it is derived.
    QTest::newRow("the first key's count beyond the limit")
        << QList<qint64>{ HUGE_PBE_COUNT, 10000 } << false << false << 0 << huge;
    // In the encrypted contents the count shows only after the MAC tries and the safe's
    // decryption; the refusal then comes before the key is derived.
    QTest::newRow("the first key's count beyond the limit, encrypted contents")
        << QList<qint64>{ HUGE_PBE_COUNT, 10000 } << true << false << 3 + 1 << huge;
}

void tst_pki_pkcs12::keystoreTakesFirstKey()
{
    QFETCH(QList<qint64>, keyCounts);
    QFETCH(bool, sealed);
    QFETCH(bool, plainFirst);
    QFETCH(int, derivations);
    QFETCH(QString, outcome);
    DerivationCounter::setOneIteration(true);
    struct Restore {
        ~Restore() { DerivationCounter::setOneIteration(false); }
    } restore;
    const QString file = path("keystore.p12");
    // The certificates' safe and the MAC both use 10000.
    QVERIFY(TestFiles::writeAll(file, keystoreFile(dir.path(), "secret", 10000, keyCounts,
                                                   sealed, plainFirst)));

    ScriptedShell shell;
    shell.queuePassword("secret");
    DerivationCounter::reset();
    std::unique_ptr<pki_pkcs12> p12;
    QCOMPARE(outcomeOf([&] { p12 = std::make_unique<pki_pkcs12>(file, ShellBridge::passRead); }),
             outcome.contains("%1") ? outcome.arg(file) : outcome);
    QCOMPARE(DerivationCounter::derivations(), derivations);
    // Every count derived in these files is 10000, so the iteration total is the derivations times
    // 10000.
    QCOMPARE(DerivationCounter::iterations(), qint64(derivations) * 10000);
    if (!p12)
        return;
    std::unique_ptr<pki_key> key(p12->getKey());
    std::unique_ptr<pki_x509> cert(p12->getCert());
    QVERIFY(key && key->compare(leafKey.get()));
    QVERIFY(cert && cert->compare(leaf.get()));
    // The extra intermediate keys bring no certificates, so no CA entries appear.
    QCOMPARE(p12->numCa(), 0);
}

void tst_pki_pkcs12::unconvertibleFriendlyNameDropped()
{
    // Half a surrogate pair, then "A": a BMPString with no UTF-8 form.
    const QByteArray half("\xd8\x00\x00\x41", 4);
    const QString file = path("halfname.p12");
    QVERIFY(TestFiles::writeAll(
        file, keystoreFile(dir.path(), "secret", 2048, { 2048 }, false, false, half)));

    // The library reads the file and leaves the certificate without a name.
    const QByteArray der = TestFiles::readAll(file);
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    Pkcs12Ptr parsed(d2i_PKCS12(nullptr, &p, long(der.size())));
    EVP_PKEY *pkeyRaw = nullptr;
    X509 *certRaw = nullptr;
    STACK_OF(X509) *caRaw = nullptr;
    QVERIFY(parsed);
    // PKCS12_parse returns 1 on success and hands back a key, a certificate and a CA stack, which
    // the smart pointers below take over.
    QCOMPARE(PKCS12_parse(parsed.get(), "secret", &pkeyRaw, &certRaw, &caRaw), 1);
    EvpPkeyPtr libKey(pkeyRaw);
    X509Ptr libCert(certRaw);
    X509StackPtr libCa(caRaw);
    int len = 0;
    // The library gives the certificate no alias at all, rather than some form of the broken name.
    QCOMPARE(X509_alias_get0(libCert.get(), &len), nullptr);
    QVERIFY(!libCa || sk_X509_num(libCa.get()) == 0);
    // Whatever the library left on the error queue is cleared, so the final check covers only
    // pki_pkcs12's reading.
    ERR_clear_error();
    // So does the command line, which shows the certificate.
    QByteArray info;
    QCOMPARE(TestFiles::openssl({ "pkcs12", "-info", "-nokeys", "-in", file, "-passin",
                                  "pass:secret" },
                                dir.path(), &info),
             0);
    QVERIFY2(info.contains("-----BEGIN CERTIFICATE-----"), info.constData());

    ScriptedShell shell;
    shell.queuePassword("secret");
    std::unique_ptr<pki_pkcs12> p12;
    QCOMPARE(outcomeOf([&] { p12 = std::make_unique<pki_pkcs12>(file, ShellBridge::passRead); }),
             QString("no error"));
    // Without its name the certificate is named from its subject.
    QCOMPARE(p12->getAlias(), QString("Zoë 服务器"));
    std::unique_ptr<pki_x509> cert(p12->getCert());
    std::unique_ptr<pki_key> key(p12->getKey());
    QVERIFY(cert && X509_cmp(cert->getCert(), libCert.get()) == 0);
    // decryptKey gives the raw key, so the match is checked by the library's own key comparison.
    QVERIFY(key && EVP_PKEY_eq(key->decryptKey().get(), libKey.get()) == 1);
    QCOMPARE(key->getIntName(), QString("Zoë 服务器_key"));
    QCOMPARE(p12->numCa(), 0);
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_pkcs12::ourFilesOpenWithOpenssl_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("withChain");
    QTest::newRow("plain") << "Web Server" << "secret" << false;
    QTest::newRow("chain") << "Web Server" << "secret" << true;
    QTest::newRow("empty password") << "leer" << "" << true;
    QTest::newRow("UTF-8 name") << "证书 Zoë" << "secret" << false;
    QTest::newRow("29-character password") << "x" << longPass29 << false;
}

void tst_pki_pkcs12::ourFilesOpenWithOpenssl()
{
    QFETCH(QString, name);
    QFETCH(QString, password);
    QFETCH(bool, withChain);
    ScriptedShell shell;
    shell.queuePassword(password);
    // The writer is built from the reference objects and asks for the export password through
    // passWrite.
    pki_pkcs12 out(name, leaf.get(), leafKey.get(), ShellBridge::passWrite);
    if (withChain) {
        out.addCaCert(inter.get());
        out.addCaCert(root.get());
        // A null CA is ignored: the count stays at two.
        out.addCaCert(nullptr);
    }
    QCOMPARE(out.numCa(), withChain ? 2 : 0);
    const QString file = path("ours.p12");
    QFile::remove(file);
    out.writePkcs12(file);
    // Exactly one prompt, with the export prompt's text.
    QCOMPARE(shell.prompts, QStringList({ "请输入加密PKCS#12文件的口令" }));
    // 0x7077 keeps the owner, group and other bits and drops Qt's bits for the current user. The
    // result must be owner read and write only.
    QCOMPARE(QFileInfo(file).permissions() & 0x7077,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    QVERIFY(!openssl({ "pkcs12", "-info", "-noout", "-in", "ours.p12", "-passin",
                       "pass:" + password })
                 .isNull());
    const QByteArray certs = openssl({ "pkcs12", "-in", "ours.p12", "-nokeys", "-passin",
                                       "pass:" + password });
    // Leaf alone, or leaf plus both CA certificates.
    QCOMPARE(int(certs.count("BEGIN CERTIFICATE")), withChain ? 3 : 1);
    // openssl prints friendly names outside ASCII lossily: the name must
    // read as it reads from a file openssl itself wrote with that name.
    QVERIFY(!openssl({ "pkcs12", "-export", "-in", "leaf.pem", "-inkey", "leaf.key", "-name", name,
                       "-passout", "pass:x", "-out", "reference.p12" })
                 .isNull());
    const QByteArray reference = openssl({ "pkcs12", "-in", "reference.p12", "-nokeys", "-passin",
                                           "pass:x" });
    const QByteArray attr = "friendlyName: ";
    // Takes the first "friendlyName: " line. With no newline after it, the negative length makes
    // mid return everything to the end.
    const auto nameLine = [&attr](const QByteArray &out) {
        const int from = int(out.indexOf(attr));
        return from < 0 ? QByteArray() : out.mid(from, out.indexOf('\n', from) - from);
    };
    QVERIFY(!nameLine(reference).isEmpty());
    QCOMPARE(nameLine(certs), nameLine(reference));

    shell.queuePassword(password);
    pki_pkcs12 back(file, ShellBridge::passRead);
    QCOMPARE(back.getAlias(), name);
    QCOMPARE(back.numCa(), withChain ? 2 : 0);
    std::unique_ptr<pki_key> key(back.getKey());
    QVERIFY(key->compare(leafKey.get()));
    if (withChain) {
        std::unique_ptr<pki_x509> first(back.getCaCert(0));
        // The CAs' order in the written file is not fixed, so either one may come first.
        QVERIFY(first->compare(inter.get()) || first->compare(root.get()));
    }
}

void tst_pki_pkcs12::cancelledExportLeavesFileAlone()
{
    const QString file = path("existing.p12");
    QVERIFY(TestFiles::writeAll(file, "old contents"));
    ScriptedShell shell;
    shell.queueCancel();
    pki_pkcs12 out("Web Server", leaf.get(), leafKey.get(), ShellBridge::passWrite);
    // The cancel yields empty error text, and the existing file keeps its contents.
    QCOMPARE(outcomeOf([&] { out.writePkcs12(file); }), QString());
    QCOMPARE(TestFiles::readAll(file), QByteArray("old contents"));

    // 29 + 1 = 30 bytes: refused with the length message before the file is touched.
    shell.queuePassword(longPass29 + "3");
    QCOMPARE(outcomeOf([&] { out.writePkcs12(file); }),
             QString("口令太长：最多只能有29个字节（UTF-8）。 (pki_pkcs12)"));
    QCOMPARE(TestFiles::readAll(file), QByteArray("old contents"));
    QVERIFY(!QFile::exists(path("new.p12")));
    shell.queueCancel();
    // Cancelling an export to a new path creates no file.
    QCOMPARE(outcomeOf([&] { out.writePkcs12(path("new.p12")); }), QString());
    QVERIFY(!QFile::exists(path("new.p12")));
}

void tst_pki_pkcs12::exportWithoutKeyFails()
{
    ScriptedShell shell;
    shell.queuePassword("secret");
    // The missing key or certificate is found before any prompt, as the empty prompt list below
    // shows.
    pki_pkcs12 noKey("Web Server", leaf.get(), nullptr, ShellBridge::passWrite);
    QCOMPARE(outcomeOf([&] { noKey.writePkcs12(path("nokey.p12")); }),
             QString("无私钥或无公钥且无pkcs12 (pki_pkcs12)"));
    pki_pkcs12 noCert("Web Server", nullptr, leafKey.get(), ShellBridge::passWrite);
    QCOMPARE(outcomeOf([&] { noCert.writePkcs12(path("nokey.p12")); }),
             QString("无私钥或无公钥且无pkcs12 (pki_pkcs12)"));
    QCOMPARE(shell.prompts, QStringList());
    QVERIFY(!QFile::exists(path("nokey.p12")));
}

void tst_pki_pkcs12::utf8ExportOpensWithOpenssl()
{
    const QString password = QString::fromUtf8("pässwörd");
    ScriptedShell shell;
    shell.queuePassword(password);
    pki_pkcs12 out("Web Server", leaf.get(), leafKey.get(), ShellBridge::passWrite);
    const QString file = path("utf8pass.p12");
    QFile::remove(file);
    // The password passes through the prompt as UTF-8, the same form openssl receives below.
    out.writePkcs12(file);
    // The command line hands the password over as UTF-8, as typed.
    QVERIFY(!openssl({ "pkcs12", "-in", "utf8pass.p12", "-nodes", "-passin", "pass:" + password,
                       "-out", "utf8pass.pem" })
                 .isNull());
    QVERIFY(TestFiles::readAll(path("utf8pass.pem")).contains("PRIVATE KEY"));
    // A password that fills the 29 bytes with two-byte characters still fits.
    const QString longAccents = QString(14, QChar(0xe4)) + "x";
    shell.queuePassword(longAccents);
    out.writePkcs12(file);
    QVERIFY(!openssl({ "pkcs12", "-info", "-noout", "-in", "utf8pass.p12", "-passin",
                       "pass:" + longAccents })
                 .isNull());
}

void tst_pki_pkcs12::utf8FilesLoad_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("outcome");
    const QString utf8 = "pass:" + QString::fromUtf8("pässwörd");
    const QString right = QString::fromUtf8("pässwörd");
    QTest::newRow("UTF-8") << QStringList{ "-passout", utf8 } << right << "no error";
    QTest::newRow("UTF-8, legacy algorithms") << QStringList{ "-legacy", "-passout", utf8 } << right
                                              << "no error";
    QTest::newRow("Chinese") << QStringList{ "-passout", "pass:" + QString::fromUtf8("证书口令") }
                             << QString::fromUtf8("证书口令") << "no error";
    // Older tools used the Latin-1 bytes of the same text.
    QTest::newRow("Latin-1 bytes") << QStringList{ "-passout", "file:latin1.pw" } << right
                                   << "no error";
    // Differs from the right text only in its first accented letter, so neither form of it opens
    // the file.
    QTest::newRow("wrong password") << QStringList{ "-passout", utf8 }
                                    << QString::fromUtf8("passwörd") << "口令错误：'%1' (pki_pkcs12)";
}

void tst_pki_pkcs12::utf8FilesLoad()
{
    QFETCH(QStringList, args);
    QFETCH(QString, answer);
    QFETCH(QString, outcome);
    // Each row writes the same Latin-1 bytes as initTestCase before exporting; the "Latin-1 bytes"
    // row depends on them.
    QVERIFY(TestFiles::writeAll(path("latin1.pw"), QByteArray("p\xe4ssw\xf6rd\n")));
    QVERIFY(!openssl(QStringList{ "pkcs12", "-export", "-in", "leaf.pem", "-inkey", "leaf.key",
                                  "-name", "Web Server", "-out", "made.p12" } + args)
                 .isNull());
    ScriptedShell shell;
    shell.queuePassword(answer);
    std::unique_ptr<pki_pkcs12> p12;
    QCOMPARE(outcomeOf([&] {
                 p12 = std::make_unique<pki_pkcs12>(path("made.p12"), ShellBridge::passRead);
             }),
             outcome.contains("%1") ? outcome.arg(path("made.p12")) : outcome);
    // Asked once, whichever form of the text opens the file.
    QCOMPARE(shell.prompts.size(), 1);
    // p12 is set only when loading succeeded; the wrong-password row has no key to check.
    if (p12) {
        std::unique_ptr<pki_key> key(p12->getKey());
        QVERIFY(key && key->compare(leafKey.get()));
    }
}

void tst_pki_pkcs12::exportSecretFromCreation()
{
    const QString file = path("secret.p12");
    QVERIFY(TestFiles::writeAll(file, "old"));
    // The existing file is readable by others, so the check below also shows the written file does
    // not inherit the old mode.
    QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                            QFileDevice::ReadOther));
    ScriptedShell shell;
    shell.queuePassword("secret");
    pki_pkcs12 out("Web Server", leaf.get(), leafKey.get(), ShellBridge::passWrite);
    // No umask helps here: the file is 0600 from the moment it exists.
    const mode_t oldMask = umask(0);
    QStringList seen;
    QString outcome;
    {
        // The hook sees the temporary file as soon as it is created, and records its mode in hex.
        SafeFileHook created(SafeFileHook::Created, [&](const QString &temp) {
            seen << QString::number(QFileInfo(temp).permissions() & 0x7777, 16);
        });
        outcome = outcomeOf([&] { out.writePkcs12(file); });
    }
    umask(oldMask);
    QCOMPARE(outcome, QString("no error"));
    // 0x6600 is owner read and write plus the same bits reported for the current user, who owns
    // the file: no group or other access from creation on.
    QCOMPARE(seen, QStringList({ "6600" }));
    // After replacement the file is owner-only, even though the old file it replaced could be read
    // by others.
    QCOMPARE(QFileInfo(file).permissions() & 0x7777,
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                 QFileDevice::WriteUser);
}

// QTEST_MAIN supplies main. The moc include is needed because the Q_OBJECT class is declared in
// this source file.
QTEST_MAIN(tst_pki_pkcs12)
#include "tst_pki_pkcs12.moc"
