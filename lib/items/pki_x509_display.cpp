// What the certificate list shows of a certificate: its columns, its icon,
// and the keys it is sorted by.
#include "pki_x509.h"

#include <QPixmap>
#include <QtEndian>

#include <algorithm>

namespace {

const char *trustText(int trust)
{
    switch (trust) {
    case trustInherit:
        return "继承父级";
    case trustAlways:
        return "永远信任";
    default:
        return "不信任";
    }
}

} // namespace

// --- list ------------------------------------------------------------------

QVariant pki_x509::columnData(int col) const
{
    switch (col) {
    case 0:
        return getIntName();
    case 1:
        if (!commonNameKnown) {
            commonName = getSubject().getEntryByNid(NID_commonName);
            commonNameKnown = true;
        }
        return commonName;
    case 2:
        makeSortKeys();
        return serialText;
    case 3:
        return getNotAfter().toDateString();
    case 4:
        return QString(trustText(trustInForce()));
    case 5:
        if (isRevoked())
            return getRevocationDate().toDateString();
        if (canSign())
            return QString("吊销列表有效期：") + crlExpiry.toDateString();
        return QString();
    default:
        return QVariant();
    }
}

namespace {

// A date's text ("YYYY-MM-DD GMT") as a number in the same order; -1 for
// no date (no text).
qint64 dateKey(const a1time &t)
{
    int y, mo, d, gmt;
    if (t.getDate(&y, &mo, &d, &gmt) != 0 && t.toDateString().isEmpty())
        return -1;
    return ((qint64(y) * 100 + mo) * 100 + d) * 2 + gmt;
}

// The rank of each trust setting's text among the three texts.
int trustRank(int trust)
{
    static const QList<int> ranks = [] {
        QList<int> order{ trustNone, trustInherit, trustAlways };
        std::sort(order.begin(), order.end(), [](int a, int b) {
            return QString(trustText(a)) < QString(trustText(b));
        });
        QList<int> r(3);
        for (int i = 0; i < 3; i++)
            r[order.at(i)] = i;
        return r;
    }();
    return ranks.value(trust);
}

} // namespace

void pki_x509::makeSortKeys() const
{
    if (sortKeysKnown)
        return;
    serialText = getSerial().toHex();
    // Length first, then the digits: the order of the serials' values.
    const QByteArray digits = serialText.toLatin1();
    serialKey.resize(4);
    qToBigEndian(quint32(digits.size()), serialKey.data());
    serialKey += digits;
    notAfterKey = dateKey(getNotAfter());
    sortKeysKnown = true;
}

QVariant pki_x509::sortData(int col) const
{
    switch (col) {
    case 2:
        makeSortKeys();
        return serialKey;
    case 3:
        makeSortKeys();
        return notAfterKey;
    case 4:
        return trustRank(trustInForce());
    case 5: {
        // The texts: nothing, a revocation date, or the CRL expiry behind
        // a CJK label, which sorts after every digit.
        const qint64 label = Q_INT64_C(1) << 40;
        if (isRevoked()) {
            const qint64 date = dateKey(getRevocationDate());
            return date < 0 ? qint64(-1) : 1 + date;
        }
        if (canSign())
            return label + 1 + dateKey(crlExpiry);
        return qint64(-1);
    }
    default:
        return columnData(col);
    }
}

std::optional<bool> pki_x509::sortsBefore(const pki_base *other, int col) const
{
    const auto *o = qobject_cast<const pki_x509 *>(other);
    if (!o)
        return std::nullopt;
    switch (col) {
    case 0:
        return intName < o->intName;
    case 1:
        columnData(1);
        o->columnData(1);
        return commonName < o->commonName;
    case 2:
        makeSortKeys();
        o->makeSortKeys();
        return serialKey < o->serialKey;
    case 3:
        makeSortKeys();
        o->makeSortKeys();
        return notAfterKey < o->notAfterKey;
    case 4:
        return trustRank(trustInForce()) < trustRank(o->trustInForce());
    case 5:
        return sortData(5).toLongLong() < o->sortData(5).toLongLong();
    default:
        return std::nullopt;
    }
}

int pki_x509::iconIndex() const
{
    return (getPrivKey() ? 1 : 0) + (calcEffTrust() == trustNone ? 2 : 0);
}

QVariant pki_x509::getIcon() const
{
    const QPixmap *pix = icons[iconIndex()];
    return pix ? QVariant::fromValue(*pix) : QVariant();
}
