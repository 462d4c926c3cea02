/*
 * Rewrites the count inside a password-based algorithm's DER parameters. The parameters are
 * unpacked into OpenSSL's structures, the count is set, and the structure is packed into a new
 * ASN1_TYPE. That new value replaces alg's parameter only when every step succeeded.
 */
#include "pbeCount.h"

#include <openssl/asn1t.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

bool setPbeCount(X509_ALGOR *alg, qint64 count)
{
    const auto unpack = [](const ASN1_ITEM *it, const ASN1_TYPE *t) {
        return ASN1_TYPE_unpack_sequence(it, t);
    };
    ASN1_TYPE *packed = nullptr;
    // Anything not PBES2 is read as PBES1's PBEPARAM, and for other algorithms the unpack fails
    // and false is returned with alg unchanged.
    if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) {
        auto *pbe = static_cast<PBEPARAM *>(unpack(ASN1_ITEM_rptr(PBEPARAM), alg->parameter));
        const bool ok = pbe && ASN1_INTEGER_set_int64(pbe->iter, count) &&
                        ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBEPARAM), pbe, &packed);
        PBEPARAM_free(pbe);
        if (!ok)
            return false;
    } else {
        auto *pbe2 = static_cast<PBE2PARAM *>(unpack(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
        if (!pbe2)
            return false;
        X509_ALGOR *kdf = pbe2->keyfunc;
        bool ok = false;
        // For scrypt it is the parallelization parameter that receives the count, while PBKDF2
        // gets its iteration count.
        if (OBJ_obj2nid(kdf->algorithm) == NID_id_scrypt) {
            auto *sp = static_cast<SCRYPT_PARAMS *>(
                unpack(ASN1_ITEM_rptr(SCRYPT_PARAMS), kdf->parameter));
            ok = sp && ASN1_INTEGER_set_int64(sp->parallelizationParameter, count) &&
                 ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), sp, &packed);
            SCRYPT_PARAMS_free(sp);
        } else {
            auto *kp = static_cast<PBKDF2PARAM *>(
                unpack(ASN1_ITEM_rptr(PBKDF2PARAM), kdf->parameter));
            ok = kp && ASN1_INTEGER_set_int64(kp->iter, count) &&
                 ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), kp, &packed);
            PBKDF2PARAM_free(kp);
        }
        // The inner KDF parameter is replaced first, and packed is reset so it can take the
        // repacked outer PBES2 sequence. On failure pbe2 is freed and alg keeps its old parameter.
        if (ok) {
            ASN1_TYPE_free(kdf->parameter);
            kdf->parameter = packed;
            packed = nullptr;
            ok = ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2, &packed);
        }
        PBE2PARAM_free(pbe2);
        if (!ok)
            return false;
    }
    ASN1_TYPE_free(alg->parameter);
    alg->parameter = packed;
    return true;
}
