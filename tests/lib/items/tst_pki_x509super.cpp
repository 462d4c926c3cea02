/*
 * Checks, with Qt Test, which stored key a certificate or request holder reports as holding its
 * public key and which one it links as its private key. Each row builds a holder from one of four
 * subject keys, in a chosen KeyVariants encoding and signed by a separate signer key, and loads it
 * with loadBody. linksOnlyItsKey matches the holder against a public-only record and four full
 * keys, then checks use counts before and after the holder is destroyed.
 * sameEncodingDecodesNothing links an identically encoded pair and checks that nothing was
 * decoded.
 */
#include <QtTest>

#include <memory>
#include <vector>

#include <openssl/err.h>

#include "KeyVariants.h"
#include "ScriptedShell.h"
#include "TestPki.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_key.h"
#include "pki_x509.h"
#include "pki_x509req.h"

// Certificates and requests link the private key whose public part is
// theirs: equal encodings match without decoding anything, and encodings
// that differ are left to the library, so that a key sharing the public
// bits of another (same modulus, same DSA public value) is never taken for
// it, and the same key written another way is.

using KeyVariants::Form;

namespace {

using TestPki::loadBody;

// The public part of key alone, as the key list reads it from its record.
std::unique_ptr<pki_key> storedPublicKey(EVP_PKEY *key, const QString &name)
{
    unsigned char *der = nullptr;
    // With der null, i2d_PUBKEY allocates the buffer itself and returns its length, so it must be
    // released with OPENSSL_free.
    const int len = i2d_PUBKEY(key, &der);
    // d2i_PUBKEY advances the pointer it is given, so a copy is passed and der keeps the start for
    // freeing.
    const unsigned char *p = der;
    pki_key made(d2i_PUBKEY(nullptr, &p, len));
    OPENSSL_free(der);
    auto stored = std::make_unique<pki_key>(name);
    // The public-only key is serialized by made and loaded into a fresh record under the given
    // name.
    loadBody(*stored, made.toData());
    return stored;
}

}

class tst_pki_x509super : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void linksOnlyItsKey_data();
    void linksOnlyItsKey();
    void sameEncodingDecodesNothing_data();
    void sameEncodingDecodesNothing();

private:
    std::unique_ptr<pki_x509super> holder(bool request, const QString &subject, int form) const;
    EVP_PKEY *keyNamed(const QString &name) const;

    // A new shell is made before each test function and deleted after it.
    ScriptedShell *shell = nullptr;
    // Set once in initTestCase and shared by all rows; signer only signs the holders and is never
    // offered for linking.
    EvpPkeyPtr rsa, rsaOtherE, dsa, dsaSameY, signer;
};

void tst_pki_x509super::initTestCase()
{
    QVERIFY(opensslInit());
    std::tie(rsa, rsaOtherE, dsa, dsaSameY, signer) = KeyVariants::holderKeys();
    QVERIFY(rsa && dsa);
    QVERIFY(rsaOtherE && dsaSameY);
    QVERIFY(signer);
    // The variants share their public bits with the originals, and are other keys.
    pki_key a(EVP_PKEY_dup(dsa.get())), b(EVP_PKEY_dup(dsaSameY.get()));
    QCOMPARE(a.publicKeyBits(), b.publicKeyBits());
    QVERIFY(!a.compare(&b));
}

void tst_pki_x509super::init()
{
    // Clearing the queue here means the ERR_peek_error check at the end of linksOnlyItsKey sees
    // only errors raised by that row.
    ERR_clear_error();
    shell = new ScriptedShell;
}

void tst_pki_x509super::cleanup()
{
    delete shell;
    shell = nullptr;
}

EVP_PKEY *tst_pki_x509super::keyNamed(const QString &name) const
{
    if (name == "rsa")
        return rsa.get();
    if (name == "rsaOtherE")
        return rsaOtherE.get();
    if (name == "dsa")
        return dsa.get();
    // Any name other than the first three, including an unknown one, falls through to dsaSameY.
    return dsaSameY.get();
}

std::unique_ptr<pki_x509super> tst_pki_x509super::holder(bool request, const QString &subject,
                                                         int form) const
{
    EVP_PKEY *key = keyNamed(subject);
    const Form f = Form(form);
    const QByteArray der = request ? KeyVariants::requestDer(key, f, signer.get(), subject)
                                   : KeyVariants::certificateDer(key, f, signer.get(), subject);
    // An empty encoding yields null, which the callers' QVERIFY(item) turns into a failure.
    if (der.isEmpty())
        return nullptr;
    if (request) {
        auto stored = std::make_unique<pki_x509req>();
        loadBody(*stored, der);
        return stored;
    }
    // Certificates are decoded and re-encoded through pki_x509's toData before loading, while
    // requests are loaded from the KeyVariants bytes as they are.
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    pki_x509 made(d2i_X509(nullptr, &p, long(der.size())));
    auto stored = std::make_unique<pki_x509>();
    loadBody(*stored, made.toData());
    return stored;
}

void tst_pki_x509super::linksOnlyItsKey_data()
{
    QTest::addColumn<bool>("request");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<int>("form");
    QTest::addColumn<QString>("linked");
    // Every case appears once per kind; the prefix keeps the row names unique.
    for (bool request : { false, true }) {
        const QString kind = request ? "request: " : "certificate: ";
        auto row = [&](const char *what, const char *subject, Form form, const char *linked) {
            QTest::newRow(qPrintable(kind + what)) << request << subject << int(form) << linked;
        };
        row("RSA", "rsa", KeyVariants::Plain, "rsa");
        row("RSA without NULL parameters", "rsa", KeyVariants::RsaWithoutNull, "rsa");
        // An empty linked name means no key may match: the RSA-PSS holder shares the rsa numbers
        // but must not link it.
        row("RSA-PSS, same modulus and exponent", "rsa", KeyVariants::RsaPss, "");
        row("same modulus, other exponent", "rsaOtherE", KeyVariants::Plain, "rsaOtherE");
        row("DSA", "dsa", KeyVariants::Plain, "dsa");
        row("DSA, same y, other domain parameters", "dsaSameY", KeyVariants::Plain, "dsaSameY");
    }
}

void tst_pki_x509super::linksOnlyItsKey()
{
    QFETCH(bool, request);
    QFETCH(QString, subject);
    QFETCH(int, form);
    QFETCH(QString, linked);

    // The keys as the key list holds them, a public-only one first: it
    // matches the RSA holders but is never linked.
    std::vector<std::unique_ptr<pki_key>> keys;
    std::unique_ptr<pki_key> pubOnly = storedPublicKey(rsa.get(), "rsa, public part");
    QVERIFY(pubOnly->isPubKey());
    for (const QString name : { "rsa", "rsaOtherE", "dsa", "dsaSameY" })
        keys.emplace_back(KeyVariants::storedKey(keyNamed(name), name));

    std::unique_ptr<pki_x509super> item = holder(request, subject, form);
    QVERIFY(item);
    for (const auto &k : keys)
        QVERIFY2(item->holdsPublicKeyOf(k.get()) == (k->getIntName() == linked),
                 qPrintable(k->getIntName()));

    item->linkPrivKey(pubOnly.get());
    QVERIFY(!item->getPrivKey());
    for (const auto &k : keys)
        item->linkPrivKey(k.get());
    QCOMPARE(item->getPrivKey() ? item->getPrivKey()->getIntName() : QString(), linked);
    for (const auto &k : keys)
        QCOMPARE(k->getUseCount(), k->getIntName() == linked ? 1 : 0);
    // Destroying the holder releases its link, so every count returns to 0.
    item.reset();
    for (const auto &k : keys)
        QCOMPARE(k->getUseCount(), 0);
    // Fails if any step left an OpenSSL error behind; 0ul matches ERR_peek_error's unsigned long
    // result.
    QCOMPARE(ERR_peek_error(), 0ul);
}

void tst_pki_x509super::sameEncodingDecodesNothing_data()
{
    QTest::addColumn<bool>("request");
    QTest::addColumn<QString>("subject");
    for (bool request : { false, true }) {
        for (const QString subject : { "rsa", "dsa" }) {
            QTest::newRow(qPrintable((request ? "request, " : "certificate, ") + subject))
                << request << subject;
        }
    }
}

void tst_pki_x509super::sameEncodingDecodesNothing()
{
    QFETCH(bool, request);
    QFETCH(QString, subject);
    std::unique_ptr<pki_key> key(KeyVariants::storedKey(keyNamed(subject), subject));
    std::unique_ptr<pki_x509super> item = holder(request, subject, KeyVariants::Plain);
    QVERIFY(item);
    item->linkPrivKey(key.get());
    QCOMPARE(item->getPrivKey(), key.get());
    // The key stays undecoded, so the match came from comparing the stored encodings.
    QVERIFY(!key->isDecoded());
    // qobject_cast gives null for a request, so the decode check runs only for certificates.
    if (auto *cert = qobject_cast<pki_x509 *>(item.get()))
        QVERIFY(!cert->isDecoded());
}

// The moc include is needed because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(tst_pki_x509super)
#include "tst_pki_x509super.moc"
