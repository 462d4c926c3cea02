/*
 * Checks SignerIndex, which files issued certificates under a signer and answers look-ups by
 * signer and serial, with add and remove serving look-ups by issuer name. The helpers build serial
 * integers two ways: minimally, as a big number gives them, or with exact content octets that may
 * carry leading zeros. They also make certificates signed by one shared RSA key under the common
 * issuer name, optionally reloaded from a record body. The tests require that serials match by
 * value whatever their encoding, that duplicates come back in link order with the others flag set,
 * that every link change shows at once, and that null inputs find nothing.
 */
#include <QtTest>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "SignerIndex.h"
#include "TestPki.h"
#include "a1int.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_x509.h"

namespace {

// An integer of the given sign and big-endian magnitude, made through a big
// number as any caller of the library would make it.
Asn1IntegerPtr integer(const QByteArray &magnitude, bool negative = false)
{
    // BN_bin2bn reads the magnitude as big-endian unsigned, so an empty magnitude gives zero. On
    // failure an empty pointer is returned.
    BIGNUM *bn = BN_bin2bn(reinterpret_cast<const unsigned char *>(magnitude.constData()),
                           int(magnitude.size()), nullptr);
    if (!bn)
        return Asn1IntegerPtr();
    BN_set_negative(bn, negative ? 1 : 0);
    // BN_to_ASN1_INTEGER carries the sign in the integer's type and keeps the content minimal. The
    // big number is freed here because i holds its own integer.
    Asn1IntegerPtr i(BN_to_ASN1_INTEGER(bn, nullptr));
    BN_free(bn);
    return i;
}

// An integer whose content octets are exactly content: leading zeros are
// kept, as a hand-made integer may have them.
Asn1IntegerPtr rawInteger(const QByteArray &content, bool negative = false)
{
    // The type alone decides the sign. ASN1_STRING_set stores the content unchanged, so content 00
    // 00 05 stays three octets although its value is 5.
    Asn1IntegerPtr i(ASN1_STRING_type_new(negative ? V_ASN1_NEG_INTEGER : V_ASN1_INTEGER));
    if (!i || ASN1_STRING_set(i.get(), content.constData(), int(content.size())) != 1)
        return Asn1IntegerPtr();
    return i;
}

// n bytes counting up from first, the top bit of the first one set unless
// first says otherwise.
QByteArray bytes(int n, unsigned char first = 0x9f)
{
    // For example, bytes(3) gives 9f a0 a1, and bytes(3, 0x1f) gives 1f 20 21.
    QByteArray b(n, '\0');
    for (int k = 0; k < n; k++)
        b[k] = char(first + k);
    return b;
}

// Needs a non-empty b. Only the final byte changes, so withLastByte(bytes(20), 0) differs from
// bytes(20) in one byte.
QByteArray withLastByte(QByteArray b, unsigned char last)
{
    b[b.size() - 1] = char(last);
    return b;
}

} // namespace

class tst_SignerIndex : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Empties OpenSSL's error queue so errors left by one test do not surface in the next.
    void init() { ERR_clear_error(); }

    void serialsFindTheirCertificate_data();
    void serialsFindTheirCertificate();
    void duplicatesInLinkOrder_data();
    void duplicatesInLinkOrder();
    void linkChangesReachTheIndex();
    void serialsFoundAmidLinksInAnyOrder();
    void missingSerialOrSigner();

private:
    // A certificate of the test key with serial under the common issuer
    // name; the item owns it. Through a record body when fromRecord, so
    // that the item holds the encoded form only.
    std::unique_ptr<pki_x509> cert(const ASN1_INTEGER *serial, bool fromRecord = false);
    std::unique_ptr<pki_x509> cert(const QByteArray &magnitude, bool negative = false,
                                   bool fromRecord = false);

    // This one key signs every certificate and is also each certificate's public key.
    EvpPkeyPtr key;
    // Two distinct signers: a serial linked under one must not be found under the other.
    std::unique_ptr<pki_x509> signerA, signerB;
};

std::unique_ptr<pki_x509> tst_SignerIndex::cert(const ASN1_INTEGER *serial, bool fromRecord)
{
    X509Ptr x(X509_new());
    X509NamePtr name(X509_NAME_new());
    // A null serial or a failed allocation gives a null item, which the callers' QVERIFY then
    // catches.
    if (!x || !name || !serial)
        return nullptr;
    // Subject and issuer share this name, so every test certificate has the same issuer name.
    // withIssuerNameSerial relies on that.
    X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("Index CA"), -1, -1, 0);
    X509_set_version(x.get(), X509_VERSION_3);
    X509_set_serialNumber(x.get(), const_cast<ASN1_INTEGER *>(serial));
    X509_set_subject_name(x.get(), name.get());
    X509_set_issuer_name(x.get(), name.get());
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    // Valid from now for 365 days.
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600L * 24 * 365);
    X509_set_pubkey(x.get(), key.get());
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0)
        return nullptr;
    // x gives up the certificate to the item.
    auto item = std::make_unique<pki_x509>(x.release());
    if (!fromRecord)
        return item;
    // Serialises the item and loads the body into a fresh pki_x509, so the result holds only what
    // the record carried. The first item is destroyed on return.
    auto back = std::make_unique<pki_x509>();
    TestPki::loadBody(*back, item->toData());
    return back;
}

std::unique_ptr<pki_x509> tst_SignerIndex::cert(const QByteArray &magnitude, bool negative,
                                                bool fromRecord)
{
    const Asn1IntegerPtr serial = integer(magnitude, negative);
    // A serial that could not be made gives a null item.
    return serial ? cert(serial.get(), fromRecord) : nullptr;
}

void tst_SignerIndex::initTestCase()
{
    QVERIFY(opensslInit());
    // A 2048-bit RSA key made through OpenSSL's quick keygen call.
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
    QVERIFY(key);
    // The signers' own serials, 0x0a and 0x0b, are never linked, so they play no part in the
    // look-ups.
    signerA = cert(QByteArray("\x0a", 1));
    signerB = cert(QByteArray("\x0b", 1));
    QVERIFY(signerA && signerB);
}

// Each serial finds its own certificate, whichever way the equal integer is
// written, and never a neighbour differing by sign or a single byte.
void tst_SignerIndex::serialsFindTheirCertificate_data()
{
    QTest::addColumn<QByteArray>("magnitude");
    QTest::addColumn<bool>("negative");
    QTest::addColumn<QByteArray>("neighbour");
    QTest::addColumn<bool>("neighbourNegative");
    QTest::addColumn<bool>("fromRecord");

    // b40 runs 9f a0 … c6.
    const QByteArray b40 = bytes(40);
    // Every row runs twice: on an item in memory and on one reloaded from a record, since the
    // index must read serials from either.
    for (bool fromRecord : { false, true }) {
        const char *form = fromRecord ? "record" : "memory";
        auto row = [&](const char *name, const QByteArray &m, bool neg, const QByteArray &n,
                       bool nNeg) {
            QTest::addRow("%s: %s", form, name) << m << neg << n << nNeg << fromRecord;
        };
        // An empty magnitude is zero; its neighbour is 1.
        row("zero", QByteArray(), false, QByteArray("\x01", 1), false);
        row("1 beside -1", QByteArray("\x01", 1), false, QByteArray("\x01", 1), true);
        row("-1 beside 1", QByteArray("\x01", 1), true, QByteArray("\x01", 1), false);
        row("0x1a2b", QByteArray("\x1a\x2b", 2), false, QByteArray("\x2b\x1a", 2), false);
        // A positive 0x80 needs a leading 00 in its encoding, while -128 is the single octet 80,
        // so the bare octets alone cannot tell them apart.
        row("0x80 (padded)", QByteArray("\x80", 1), false, QByteArray("\x80", 1), true);
        // 0xff00 against 0xff: the same first octet, but a different length and value.
        row("0xff00 (padded)", QByteArray("\xff\x00", 2), false, QByteArray("\xff", 1), false);
        row("-128", QByteArray("\x80", 1), true, QByteArray("\x80", 1), false);
        row("20 bytes", bytes(20), false, withLastByte(bytes(20), 0), false);
        // The neighbour is the same bytes with a zero appended, i.e. the value times 256.
        row("22 bytes", bytes(22), false, bytes(22) + '\0', false);
        row("22 bytes, negative", bytes(22), true, bytes(22), false);
        // 1f 20 … 34 against 20 … 34: the neighbour is the target without its first byte, and
        // neither needs padding.
        row("22 bytes, no top bit", bytes(22, 0x1f), false, bytes(21, 0x20), false);
        // The neighbour is the first 22 of the 23 bytes.
        row("23 bytes", bytes(23), false, bytes(22), false);
        row("23 bytes, negative", bytes(23), true, bytes(23), false);
        row("40 bytes, last byte differs", b40, false, withLastByte(b40, 0), false);
        // Only the first byte changes, from 9f to 01.
        row("40 bytes, first byte differs", b40, false, QByteArray("\x01", 1) + b40.mid(1),
            false);
        row("40 bytes, negative", b40, true, b40, false);
    }
}

void tst_SignerIndex::serialsFindTheirCertificate()
{
    QFETCH(QByteArray, magnitude);
    QFETCH(bool, negative);
    QFETCH(QByteArray, neighbour);
    QFETCH(bool, neighbourNegative);
    QFETCH(bool, fromRecord);

    // target and elsewhere share one serial. elsewhere is linked under signerB only.
    auto target = cert(magnitude, negative, fromRecord);
    auto near = cert(neighbour, neighbourNegative, fromRecord);
    auto elsewhere = cert(magnitude, negative, fromRecord);
    QVERIFY(target && near && elsewhere);
    // The items report the serials the test means.
    const Asn1IntegerPtr want = integer(magnitude, negative);
    // Both items must really carry the intended serial, or the look-ups below would prove nothing.
    QCOMPARE(ASN1_INTEGER_cmp(target->getSerial().get0(), want.get()), 0);
    QVERIFY(ASN1_INTEGER_cmp(near->getSerial().get0(), want.get()) != 0);

    SignerIndex index;
    // near goes in before target, so a look-up that just returned the first link under signerA
    // would fail.
    index.addLink(signerA.get(), near.get());
    index.addLink(signerA.get(), target.get());
    index.addLink(signerB.get(), elsewhere.get());

    // Equal integers written in several ways: as a big number gives them,
    // with leading zero octets, and for zero also without content and with
    // the negative type.
    std::vector<std::pair<QString, Asn1IntegerPtr>> queries;
    queries.emplace_back("minimal", integer(magnitude, negative));
    // Leading zero octets give a non-minimal encoding of the same value, which must still match.
    queries.emplace_back("one leading zero", rawInteger(QByteArray(1, '\0') + magnitude, negative));
    queries.emplace_back("three leading zeros",
                         rawInteger(QByteArray(3, '\0') + magnitude, negative));
    // Zero is written three more ways: with no content octets, and as a negative-typed 00.
    if (magnitude.isEmpty()) {
        queries.emplace_back("no content", rawInteger(QByteArray()));
        queries.emplace_back("negative zero", rawInteger(QByteArray(1, '\0'), true));
    }
    for (const auto &[form, query] : queries) {
        QVERIFY2(query, qPrintable(form));
        const QList<pki_x509 *> found = index.withIssuerSerial(signerA.get(), query.get());
        QVERIFY2(found == QList<pki_x509 *>{ target.get() }, qPrintable(form));
        // others starts true so the test sees the look-up clear it.
        bool others = true;
        QVERIFY2(index.firstWithIssuerSerial(signerA.get(), query.get(), &others) == target.get(),
                 qPrintable(form));
        QVERIFY2(!others, qPrintable(form));
        // The same serial under the other signer is another certificate.
        QVERIFY2(index.firstWithIssuerSerial(signerB.get(), query.get()) == elsewhere.get(),
                 qPrintable(form));
    }
    const a1int asItem(want.get());
    // The a1int overload must answer the same as the raw integer.
    QCOMPARE(index.withIssuerSerial(signerA.get(), asItem), QList<pki_x509 *>{ target.get() });

    const Asn1IntegerPtr other = integer(neighbour, neighbourNegative);
    // The neighbour finds near only, so look-ups do not blur values that differ by sign or one
    // byte.
    QCOMPARE(index.withIssuerSerial(signerA.get(), other.get()), QList<pki_x509 *>{ near.get() });
    QVERIFY(index.firstWithIssuerSerial(signerB.get(), other.get()) == nullptr);
    // The neighbour was never linked under signerB.
    QVERIFY(index.withIssuerSerial(signerB.get(), other.get()).isEmpty());
}

// Two certificates of one signer with one serial are both found, in the
// order they were linked, and the first look-up says there are others.
void tst_SignerIndex::duplicatesInLinkOrder_data()
{
    QTest::addColumn<QByteArray>("magnitude");
    QTest::addColumn<bool>("negative");
    QTest::newRow("small") << QByteArray("\x07", 1) << false;
    QTest::newRow("negative") << QByteArray("\x80", 1) << true;
    QTest::newRow("22 bytes") << bytes(22) << false;
    QTest::newRow("40 bytes") << bytes(40) << false;
}

void tst_SignerIndex::duplicatesInLinkOrder()
{
    QFETCH(QByteArray, magnitude);
    QFETCH(bool, negative);

    auto first = cert(magnitude, negative);
    // second is reloaded from a record, so duplicates must match across both forms.
    auto second = cert(magnitude, negative, true);
    auto third = cert(magnitude, negative);
    // magnitude plus one more byte, i.e. the value times 256 plus 1: a different serial under the
    // same signer.
    auto unrelated = cert(magnitude + '\1', negative);
    auto underB = cert(magnitude, negative);
    QVERIFY(first && second && third && unrelated && underB);

    SignerIndex index;
    // The link order is second, unrelated, underB, first, third. The expected duplicates follow
    // this order, not the order of creation.
    index.addLink(signerA.get(), second.get());
    index.addLink(signerA.get(), unrelated.get());
    index.addLink(signerB.get(), underB.get());
    index.addLink(signerA.get(), first.get());
    index.addLink(signerA.get(), third.get());

    const Asn1IntegerPtr serial = integer(magnitude, negative);
    // The same value with two leading zero octets.
    const Asn1IntegerPtr padded = rawInteger(QByteArray(2, '\0') + magnitude, negative);
    for (const ASN1_INTEGER *query : { serial.get(), padded.get() }) {
        QCOMPARE(index.withIssuerSerial(signerA.get(), query),
                 (QList<pki_x509 *>{ second.get(), first.get(), third.get() }));
        // others starts false so the test sees the look-up set it.
        bool others = false;
        QVERIFY(index.firstWithIssuerSerial(signerA.get(), query, &others) == second.get());
        QVERIFY(others);
        // The others pointer may be left out.
        QVERIFY(index.firstWithIssuerSerial(signerA.get(), query) == second.get());
        QVERIFY(index.firstWithIssuerSerial(signerB.get(), query, &others) == underB.get());
        QVERIFY(!others);
    }

    // Down to one: no others any more; down to none: nothing.
    index.removeLink(signerA.get(), second.get());
    index.removeLink(signerA.get(), third.get());
    bool others = true;
    QVERIFY(index.firstWithIssuerSerial(signerA.get(), serial.get(), &others) == first.get());
    QVERIFY(!others);
    QCOMPARE(index.withIssuerSerial(signerA.get(), serial.get()), QList<pki_x509 *>{ first.get() });
    index.removeLink(signerA.get(), first.get());
    // Reset to true to see the empty look-up clear it.
    others = true;
    QVERIFY(index.firstWithIssuerSerial(signerA.get(), serial.get(), &others) == nullptr);
    QVERIFY(!others);
    QVERIFY(index.withIssuerSerial(signerA.get(), serial.get()).isEmpty());
    // Removals under signerA leave signerB's link alone.
    QVERIFY(index.firstWithIssuerSerial(signerB.get(), serial.get()) == underB.get());
}

// The serial look-ups follow every change of the links, also after they
// were already asked.
void tst_SignerIndex::linkChangesReachTheIndex()
{
    auto small = cert(QByteArray("\x05", 1));
    auto big = cert(bytes(30));
    auto laterSmall = cert(QByteArray("\x06", 1));
    auto inB = cert(QByteArray("\x05", 1));
    QVERIFY(small && big && laterSmall && inB);
    const Asn1IntegerPtr five = integer(QByteArray("\x05", 1));
    const Asn1IntegerPtr six = integer(QByteArray("\x06", 1));
    const Asn1IntegerPtr thirty = integer(bytes(30));

    SignerIndex index;
    // A look-up on an empty index finds nothing.
    QVERIFY(index.firstWithIssuerSerial(signerA.get(), five.get()) == nullptr);
    index.addLink(signerA.get(), small.get());
    index.addLink(signerA.get(), big.get());
    index.addLink(signerB.get(), inB.get());
    QVERIFY(index.firstWithIssuerSerial(signerA.get(), five.get()) == small.get());
    QVERIFY(index.firstWithIssuerSerial(signerA.get(), thirty.get()) == big.get());
    // Six is not linked yet. The look-up after the add below must then find it, so no earlier
    // answer may linger.
    QVERIFY(index.firstWithIssuerSerial(signerA.get(), six.get()) == nullptr);

    index.addLink(signerA.get(), laterSmall.get());
    QVERIFY(index.firstWithIssuerSerial(signerA.get(), six.get()) == laterSmall.get());

    index.removeLink(signerA.get(), small.get());
    QVERIFY(index.firstWithIssuerSerial(signerA.get(), five.get()) == nullptr);
    QVERIFY(index.withIssuerSerial(signerA.get(), five.get()).isEmpty());
    QVERIFY(index.firstWithIssuerSerial(signerB.get(), five.get()) == inB.get());
    // Removing what is not linked changes nothing.
    index.removeLink(signerA.get(), small.get());
    index.removeLink(signerB.get(), big.get());
    QVERIFY(index.firstWithIssuerSerial(signerA.get(), thirty.get()) == big.get());

    // takeIssued returns signerA's remaining links in link order and drops them. small was removed
    // earlier, which leaves big and laterSmall.
    const QList<pki_x509 *> taken = index.takeIssued(signerA.get());
    QCOMPARE(taken, (QList<pki_x509 *>{ big.get(), laterSmall.get() }));
    QVERIFY(index.firstWithIssuerSerial(signerA.get(), thirty.get()) == nullptr);
    QVERIFY(index.firstWithIssuerSerial(signerA.get(), six.get()) == nullptr);
    QVERIFY(index.withIssuerSerial(signerA.get(), thirty.get()).isEmpty());
    QVERIFY(index.firstWithIssuerSerial(signerB.get(), five.get()) == inB.get());

    // Linked again under another signer, found there only.
    index.addLink(signerB.get(), big.get());
    QVERIFY(index.firstWithIssuerSerial(signerB.get(), thirty.get()) == big.get());
    QVERIFY(index.firstWithIssuerSerial(signerA.get(), thirty.get()) == nullptr);

    // clear drops the links of every signer.
    index.clear();
    QVERIFY(index.firstWithIssuerSerial(signerB.get(), five.get()) == nullptr);
    QVERIFY(index.firstWithIssuerSerial(signerB.get(), thirty.get()) == nullptr);
}

// Links come and go one by one between look-ups, serials in no order: each
// look-up sees every link (and certificate) added before it, a second certificate under a
// serial already issued is seen as such, and equal serials answer in link
// order.
void tst_SignerIndex::serialsFoundAmidLinksInAnyOrder()
{
    const int count = 48;
    std::vector<std::unique_ptr<pki_x509>> certs, copies;
    std::vector<Asn1IntegerPtr> serials;
    for (int i = 0; i < count; i++) {
        // Some serials longer than the index keeps in place.
        const QByteArray magnitude = i % 5 == 0 ? withLastByte(bytes(30), uchar(i)) : QByteArray(1, char(i + 1));
        serials.push_back(integer(magnitude));
        // Even-numbered certificates are reloaded from a record.
        certs.push_back(cert(serials.back().get(), i % 2 == 0));
        // Every third serial also gets a second certificate, kept unlinked until the duplicate
        // phase.
        copies.push_back(i % 3 == 0 ? cert(serials.back().get(), true) : nullptr);
        QVERIFY(serials.back() && certs.back());
    }
    std::vector<int> order(count);
    for (int i = 0; i < count; i++)
        order[size_t(i)] = i;
    // A fixed seed of 7 makes the shuffled order the same on every run.
    std::mt19937 shuffle(7);
    std::shuffle(order.begin(), order.end(), shuffle);

    X509NamePtr issuer(X509_NAME_new());
    X509_NAME_add_entry_by_NID(issuer.get(), NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>("Index CA"), -1, -1, 0);
    SignerIndex index;
    std::vector<bool> linked(size_t(count), false);
    // others must stay false here because no copy is linked while check runs.
    const auto check = [&] {
        for (int i = 0; i < count; i++) {
            bool others = true;
            pki_x509 *found = index.firstWithIssuerSerial(signerA.get(), serials[size_t(i)].get(), &others);
            QVERIFY2(found == (linked[size_t(i)] ? certs[size_t(i)].get() : nullptr), qPrintable(QString::number(i)));
            QVERIFY(!others);
            // By issuer name and serial, whoever signed it.
            const QList<pki_x509 *> named = index.withIssuerNameSerial(issuer.get(), serials[size_t(i)].get());
            QCOMPARE(named.contains(certs[size_t(i)].get()), bool(linked[size_t(i)]));
        }
    };
    for (int i : order) {
        index.add(certs[size_t(i)].get());
        index.addLink(signerA.get(), certs[size_t(i)].get());
        linked[size_t(i)] = true;
        check();
    }
    // A serial issued twice: both are there, the first linked first.
    for (int i : order) {
        if (!copies[size_t(i)])
            continue;
        // Each copy is linked after its original, so the original must come first.
        index.addLink(signerA.get(), copies[size_t(i)].get());
        bool others = false;
        QVERIFY(index.firstWithIssuerSerial(signerA.get(), serials[size_t(i)].get(), &others) ==
                certs[size_t(i)].get());
        QVERIFY(others);
        QCOMPARE(index.withIssuerSerial(signerA.get(), serials[size_t(i)].get()),
                 (QList<pki_x509 *>{ certs[size_t(i)].get(), copies[size_t(i)].get() }));
    }
    // The copies are unlinked again so that check's expectation of no others holds in the removal
    // phase.
    for (int i : order) {
        if (copies[size_t(i)])
            index.removeLink(signerA.get(), copies[size_t(i)].get());
    }
    // The same generator, shuffled again, gives a new removal order.
    std::shuffle(order.begin(), order.end(), shuffle);
    // Half the certificates are unlinked and removed one at a time, with every serial checked
    // after each.
    for (int k = 0; k < count / 2; k++) {
        const int i = order[size_t(k)];
        index.removeLink(signerA.get(), certs[size_t(i)].get());
        index.remove(certs[size_t(i)].get());
        linked[size_t(i)] = false;
        check();
    }
    // None of them was linked under the other signer.
    for (const Asn1IntegerPtr &s : serials)
        QVERIFY(index.firstWithIssuerSerial(signerB.get(), s.get()) == nullptr);
}

void tst_SignerIndex::missingSerialOrSigner()
{
    auto c = cert(QByteArray("\x05", 1));
    QVERIFY(c);
    SignerIndex index;
    index.addLink(signerA.get(), c.get());
    // Null links are not kept.
    index.addLink(nullptr, c.get());
    index.addLink(signerA.get(), nullptr);
    QCOMPARE(index.issued(signerA.get()), QList<pki_x509 *>{ c.get() });

    bool others = true;
    // A null serial finds nothing and clears others.
    QVERIFY(index.firstWithIssuerSerial(signerA.get(), nullptr, &others) == nullptr);
    QVERIFY(!others);
    // The cast picks the ASN1_INTEGER overload rather than the a1int one.
    QVERIFY(index.withIssuerSerial(signerA.get(), static_cast<const ASN1_INTEGER *>(nullptr))
                .isEmpty());
    const Asn1IntegerPtr five = integer(QByteArray("\x05", 1));
    QVERIFY(index.firstWithIssuerSerial(nullptr, five.get()) == nullptr);
    // c is linked only as an issued certificate, never as a signer, so nothing is found under it.
    QVERIFY(index.firstWithIssuerSerial(c.get(), five.get()) == nullptr);
    // An unset serial is zero, and no certificate here has that serial.
    QVERIFY(index.withIssuerSerial(signerA.get(), a1int()).isEmpty());
}

QTEST_MAIN(tst_SignerIndex)
#include "tst_SignerIndex.moc"
