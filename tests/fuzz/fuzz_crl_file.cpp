// Revocation list files, PEM or DER, and what the list's dialog reads.

#include "fuzzCommon.h"
#include "pki_crl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::step();
    const QString path = fuzz::writeInput(data, size, ".crl");
    pki_crl crl;
    fuzz::expectRefusal([&] {
        crl.loadFromFile(path);
        for (int col = 0; col < crl.getColumnCount(); col++)
            crl.columnData(col);
        fuzz::inspect(crl.getIssuerName());
        crl.getLastUpdate().toReadable();
        crl.getNextUpdate().toReadable();
        crl.getVersion().toHex();
        crl.getSigAlgName();
        crl.getExtensionsHtml();
        const int n = crl.revokedCount();
        // The index runs from -1 through n, so getRevoked is also asked for one index below and
        // one past the list; i < 64 caps the walk on long lists.
        for (int i = -1; i <= n && i < 64; i++) {
            x509rev rev = crl.getRevoked(i);
            rev.getSerial().toHex();
            rev.getDate().toReadable();
        }
        fuzz::roundTrip(crl);
    });
    return 0;
}
