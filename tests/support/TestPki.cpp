/*
 * Makes certificates for tests in two ways. The openssl command line writes name.key, name.csr and
 * name.pem into dir, and libcrypto builds them in memory. loadBody feeds a raw record body to a
 * pki_base along with a header like the one it would be read with. withEocSigAlgParam edits a
 * finished DER certificate's bytes.
 */
#include "TestPki.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include "TestFiles.h"
#include "db_file.h"
#include "pki_base.h"

namespace TestPki {

bool selfSigned(const QString &dir, const QString &name, const QString &subject,
                const QStringList &extra)
{
    // No passphrase is set on the key (-nodes), the validity is 36500 days, and extra options are
    // appended after these.
    const QStringList args = { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                               name + ".key", "-out", name + ".pem", "-days", "36500",
                               "-utf8", "-subj", subject };
    return !TestFiles::runOpenssl(args + extra, dir).isNull();
}

bool issued(const QString &dir, const QString &name, const QString &subject,
            const QString &issuer, int serial, const QString &extFile)
{
    if (TestFiles::runOpenssl({ "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                name + ".key", "-out", name + ".csr", "-utf8", "-subj", subject },
                              dir)
            .isNull())
        return false;
    // The issuer is found by its name.pem and name.key in the same dir, and the serial is given
    // explicitly.
    QStringList sign = { "x509", "-req", "-in", name + ".csr", "-CA", issuer + ".pem",
                         "-CAkey", issuer + ".key", "-set_serial", QString::number(serial),
                         "-days", "36500", "-out", name + ".pem" };
    if (!extFile.isEmpty())
        sign << "-extfile" << extFile;
    return !TestFiles::runOpenssl(sign, dir).isNull();
}

void loadBody(pki_base &item, const QByteArray &body)
{
    db_header head {};
    // The stated length is the header plus the body, as a record read from disk would state it.
    head.len = uint32_t(DB_HEADER_SIZE + body.size());
    head.type = uint16_t(item.getType());
    head.version = uint16_t(item.getVersion());
    item.fromData(reinterpret_cast<const unsigned char *>(body.constData()), &head);
}

QByteArray withEocSigAlgParam(QByteArray der, int sigLength)
{
    // The outer signature BIT STRING closes the certificate, and its content is sigLength plus one
    // byte for the unused-bits count. The two bytes before it must be the signature algorithm's
    // NULL parameters. For example, a 2048-bit RSA signature of 256 bytes gives a 1 + 3 + 257 =
    // 261-byte BIT STRING, so at = size − 263.
    const int at = int(der.size()) - ASN1_object_size(0, sigLength + 1, V_ASN1_BIT_STRING) - 2;
    // The function returns empty when those two bytes are not 05 00.
    if (at < 0 || der.mid(at, 2) != QByteArray("\x05\x00", 2))
        return QByteArray();
    der[at] = char(0x20);
    return der;
}

X509_NAME *cnName(const QString &cn)
{
    X509_NAME *n = X509_NAME_new();
    const QByteArray text = cn.toUtf8();
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(text.constData()), -1, -1, 0);
    return n;
}

X509 *certificate(const QString &cn, const QString &issuerCn, EVP_PKEY *subject,
                  EVP_PKEY *issuerKey, long serial, long days, Constraints constraints)
{
    X509 *x = X509_new();
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    // The names are freed right away because X509_set_*_name stores copies.
    X509_NAME *s = cnName(cn), *i = cnName(issuerCn);
    X509_set_subject_name(x, s);
    X509_set_issuer_name(x, i);
    X509_NAME_free(s);
    X509_NAME_free(i);
    // Validity starts one day ago and ends days × 86400 seconds from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -86400);
    X509_gmtime_adj(X509_getm_notAfter(x), days * 86400);
    X509_set_pubkey(x, subject);
    if (constraints != Constraints::None) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The certificate is passed as both issuer and subject in the context. basic constraints
        // needs neither.
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        X509_EXTENSION *bc = X509V3_EXT_conf_nid(
            nullptr, &ctx, NID_basic_constraints,
            constraints == Constraints::Ca ? "critical,CA:TRUE" : "CA:FALSE");
        X509_add_ext(x, bc, -1);
        X509_EXTENSION_free(bc);
    }
    X509_sign(x, issuerKey, EVP_sha256());
    // The caller owns the returned certificate and frees it with X509_free.
    return x;
}

}
