// Certificate files, PEM or DER, and everything a list and the certificate
// dialog read from a loaded certificate.

#include <openssl/evp.h>

#include <memory>

#include "fuzzCommon.h"
#include "pki_key.h"
#include "pki_x509.h"

// Each input is written to a .crt file, loaded, then read the way a list and the certificate
// dialog read it; an errorEx from any step ends the block as a refusal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::step();
    const QString path = fuzz::writeInput(data, size, ".crt");
    pki_x509 cert;
    fuzz::expectRefusal([&] {
        cert.loadFromFile(path);
        for (int col = 0; col < cert.getColumnCount(); col++)
            cert.columnData(col);
        fuzz::inspect(cert.getSubject());
        fuzz::inspect(cert.getIssuer());
        fuzz::inspect(cert.getExtensions());
        fuzz::inspect(cert.getCertExtensions());
        cert.getSerial().toHex();
        cert.getSigAlgName();
        cert.getDigest();
        cert.fingerprint(EVP_sha256());
        cert.getNotBefore().toReadable();
        cert.getNotAfter().toReadable();
        cert.checkValidity();
        cert.iconIndex();
        // The certificate is passed as its own signer, so the signature check runs on every loaded
        // input.
        cert.verifySigner(&cert);
        std::unique_ptr<pki_key> pub(cert.getPubKey());
        fuzz::roundTrip(cert);
    });
    // Called outside the first block, so it also runs when loading was refused.
    fuzz::expectRefusal([&] { cert.canSign(); });
    return 0;
}
