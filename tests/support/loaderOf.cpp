/*
 * Maps a kind word to a newly allocated import descriptor of the matching load class, and the
 * caller deletes it.
 */
#include "loaderOf.h"

#include "load_base.h"
#include "load_cert.h"
#include "load_crl.h"
#include "load_db.h"
#include "load_key.h"
#include "load_pem.h"
#include "load_pkcs12.h"
#include "load_pkcs7.h"
#include "load_req.h"
#include "load_temp.h"

load_base *loaderOf(const QString &kind)
{
    if (kind == "key") return new load_key;
    if (kind == "req") return new load_req;
    if (kind == "cert") return new load_cert;
    if (kind == "p7") return new load_pkcs7;
    if (kind == "p12") return new load_pkcs12;
    if (kind == "temp") return new load_temp;
    if (kind == "crl") return new load_crl;
    if (kind == "db") return new load_db;
    if (kind == "pem") return new load_pem;
    // Comparisons are case-sensitive, so "Key", an empty string or any unknown word all fall
    // through to the base descriptor.
    return new load_base;
}
