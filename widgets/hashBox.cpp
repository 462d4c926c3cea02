/*
 * Offers signing digests from a static table of names and library digests, which ends in a row
 * with a null name. Each box item stores its table row as item data, so rowAt and indexOfRow
 * translate between box indices and rows even when rows are left out. The table's digests start
 * null, and fillDigestTable fills them; the constructor calls it before filling the box. The
 * process-wide defaultIndex picks a new box's row. DSA mode refills the box with only the rows
 * signsDsa accepts. savedIndex and dsaPicked let the box give back the earlier choice when DSA
 * mode goes off.
 */
#include "hashBox.h"

#include <openssl/err.h>
#include <openssl/objects.h>

// MD2 is gone from the library, so its row is gone too.
hashBox::digestRow hashBox::digestTable[] = {
    { "MD 5", nullptr },
    { "SHA 1", nullptr },
    { "SHA 224", nullptr },
    { "SHA 256", nullptr },
    { "SHA 512", nullptr },
    { nullptr, nullptr },
};

static const char fallbackHash[] = "SHA 256";

// Worked out from the names alone at static initialisation, so it does not need the digests
// filled: "SHA 256" is row 3.
int hashBox::defaultIndex = hashBox::rowOf(QString::fromLatin1(fallbackHash));

hashBox::hashBox(QWidget *parent)
    : QComboBox(parent), savedIndex(defaultIndex), dsaPicked(-1), dsaMode(false)
{
    fillDigestTable();
    fillRows();
    setCurrentDefault();
}

void hashBox::fillDigestTable()
{
    digestTable[0].md = EVP_md5();
    digestTable[1].md = EVP_sha1();
    digestTable[2].md = EVP_sha224();
    digestTable[3].md = EVP_sha256();
    digestTable[4].md = EVP_sha512();
}

bool hashBox::signsDsa(int row)
{
    // Negative rows, the terminating row and rows whose digest is not yet filled all count as not
    // signing.
    if (row < 0 || !digestTable[row].name || !digestTable[row].md)
        return false;
    int sigNid = NID_undef;
    // The mark makes sure a failed lookup leaves no error queued for later OpenSSL calls to find.
    ERR_set_mark();
    const int found =
        OBJ_find_sigid_by_algs(&sigNid, EVP_MD_get_type(digestTable[row].md), EVP_PKEY_DSA);
    ERR_pop_to_mark();
    return found == 1 && sigNid != NID_undef;
}

int hashBox::rowOf(const QString &name)
{
    for (int i = 0; digestTable[i].name; i++) {
        if (name == QLatin1String(digestTable[i].name))
            return i;
    }
    return -1;
}

int hashBox::rowAt(int index) const
{
    if (index < 0 || index >= count())
        return -1;
    return itemData(index).toInt();
}

int hashBox::indexOfRow(int row) const
{
    return row < 0 ? -1 : findData(row);
}

void hashBox::fillRows()
{
    clear();
    // The item data is the table row, so it stays correct when DSA mode drops rows and the box
    // indices shift.
    for (int i = 0; digestTable[i].name; i++) {
        if (!dsaMode || signsDsa(i))
            addItem(QString::fromLatin1(digestTable[i].name), i);
    }
}

void hashBox::setCurrentDefault()
{
    const int at = indexOfRow(defaultIndex);
    if (at >= 0)
        setCurrentIndex(at);
}

void hashBox::setDsaMode(bool on)
{
    if (on == dsaMode)
        return;
    // Read before fillRows clears the box; after that, the current index refers to the new list.
    const int chosen = rowAt(currentIndex());
    dsaMode = on;
    if (on) {
        savedIndex = chosen;
        fillRows();
        // The operator's choice stays when DSA can sign with it; otherwise
        // the default digest, and SHA-256 when not even that one fits.
        int row = chosen;
        if (indexOfRow(row) < 0)
            row = defaultRow(true);
        const int at = indexOfRow(row);
        // Index 0 is the fallback when neither the choice nor the default row is in the refilled
        // box.
        setCurrentIndex(at >= 0 ? at : 0);
        dsaPicked = rowAt(currentIndex());
    } else {
        fillRows();
        // If the operator has not changed the digest since DSA mode chose it, the choice from
        // before DSA mode returns. Otherwise the newer pick stays. For example, SHA 1 is saved,
        // DSA mode shows SHA 256, and nothing is touched: leaving gives back SHA 1.
        const int row = chosen == dsaPicked ? savedIndex : chosen;
        const int at = indexOfRow(row);
        // A row missing from the box falls back to the default's index.
        setCurrentIndex(at >= 0 ? at : indexOfRow(defaultIndex));
        dsaPicked = -1;
    }
}

int hashBox::defaultRow(bool dsaKey)
{
    if (!dsaKey || signsDsa(defaultIndex))
        return defaultIndex;
    return rowOf(QString::fromLatin1(fallbackHash));
}

const EVP_MD *hashBox::defaultDigest(bool dsaKey)
{
    const int row = defaultRow(dsaKey);
    return row < 0 ? nullptr : digestTable[row].md;
}

const EVP_MD *hashBox::currentDigest() const
{
    const int row = rowAt(currentIndex());
    return row < 0 ? nullptr : digestTable[row].md;
}

QString hashBox::currentHashName() const
{
    return currentText();
}

int hashBox::saveAsDefault()
{
    const int row = rowAt(currentIndex());
    // An empty box (row -1) leaves the default unchanged; the default row is returned either way.
    if (row >= 0)
        defaultIndex = row;
    return defaultIndex;
}

void hashBox::setDefaultHash(const QString &name)
{
    // Databases written before MD2 went away may still name it.
    int row = rowOf(name == QLatin1String("MD 2") ? QString::fromLatin1(fallbackHash) : name);
    if (row >= 0)
        defaultIndex = row;
}
