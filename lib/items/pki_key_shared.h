// What the files of the key item share: its texts, the form of an
// encrypted private part, and a copy of a key's public values.
#ifndef ROZI_PKI_KEY_SHARED_H
#define ROZI_PKI_KEY_SHARED_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "LibraryDer.h"

namespace keyShared {

inline constexpr int SALT_LEN = 8;
inline constexpr int CIPHER_KEY_LEN = 24;

inline const char *const DAMAGED = "数据库记录已损坏";
inline const char *const CANCELLED = "口令输入中止";
inline const char *const WRONG_PASS = "私钥解密失败（口令错误）";
inline const char *const WRONG_DB_PASS = "口令核对出错，请重试。";
inline const char *const NO_DIGEST = "数据库口令的摘要未知，无法核对口令";

// A fresh library object holding only the public values of pkey.
inline EVP_PKEY *publicCopy(EVP_PKEY *pkey, int type)
{
    LibraryDer der;
    der.setLength(i2d_PublicKey(pkey, der.out()));
    if (der.size() <= 0)
        return nullptr;
    const unsigned char *r = der.data();
    return d2i_PublicKey(type, nullptr, &r, der.size());
}

inline bool plausibleEncKey(int len)
{
    return len == 0 || (len >= SALT_LEN + 8 && (len - SALT_LEN) % 8 == 0);
}

}

#endif
