// The database password: the copies the key item keeps of it and of an old
// database's, and its digest (DbPasswordOwner fills and wipes them).
#include "pki_key.h"

#include <cstring>

#include <openssl/evp.h>

#include "pki_key_shared.h"

using namespace keyShared;

char pki_key::dbPassword[MAX_PASS_LENGTH] = { 0 };
char pki_key::oldDbPassword[MAX_PASS_LENGTH] = { 0 };
QString pki_key::dbPasswordHash;

QString pki_key::passwordDigest(const char *pass, unsigned char *md, int *len)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_Digest(pass, pass ? strlen(pass) : 0, digest, &n, EVP_md5(), nullptr))
        return QString();
    QString text;
    for (unsigned int i = 0; i < n; i++)
        text += QString::asprintf(i + 1 < n ? "%02X:" : "%02X", digest[i]);
    if (md && len) {
        int count = qMin(*len, int(n));
        memcpy(md, digest, size_t(qMax(count, 0)));
        *len = qMax(count, 0);
    }
    return text;
}

bool pki_key::dbPasswordValid()
{
    dbPassword[MAX_PASS_LENGTH - 1] = 0;
    return !dbPasswordHash.isEmpty() && passwordDigest(dbPassword) == dbPasswordHash;
}

int pki_key::dbPasswordCallback(char *buf, int size, int, void *userdata)
{
    if (!buf || size <= 0)
        return -1;
    const int n = int(strnlen(dbPassword, MAX_PASS_LENGTH - 1));
    // A file for other programs (the directory dump) gets the password's
    // UTF-8 form; the stored password itself stays Latin-1.
    const auto *info = static_cast<const pass_info *>(userdata);
    QByteArray bytes = info && info->isUtf8() ? QString::fromLatin1(dbPassword, n).toUtf8()
                                              : QByteArray(dbPassword, n);
    const int len = int(bytes.size());
    // Cutting it would make a different password.
    if (len <= size)
        memcpy(buf, bytes.constData(), size_t(len));
    OPENSSL_cleanse(bytes.data(), size_t(bytes.size()));
    return len <= size ? len : -1;
}

void pki_key::setOldDbPassword(const char *pass)
{
    OPENSSL_cleanse(oldDbPassword, sizeof oldDbPassword);
    if (pass)
        strncpy(oldDbPassword, pass, MAX_PASS_LENGTH - 1);
    oldDbPassword[MAX_PASS_LENGTH - 1] = 0;
}

void pki_key::clearDbPassword()
{
    OPENSSL_cleanse(dbPassword, sizeof dbPassword);
}

void pki_key::clearOldDbPassword()
{
    OPENSSL_cleanse(oldDbPassword, sizeof oldDbPassword);
}
