// Request files: PEM, DER, and the SPKAC name=value form, through both the
// general loader (which falls back to SPKAC) and the SPKAC loader.

#include "fuzzCommon.h"
#include "pki_key.h"
#include "pki_x509req.h"

#include <memory>

static void inspect(pki_x509req &req)
{
    for (int col = 0; col < req.getColumnCount(); col++)
        req.columnData(col);
    fuzz::inspect(req.getSubject());
    fuzz::inspect(req.getExtensions());
    req.getSigAlgName();
    req.verify();
    std::unique_ptr<pki_key> pub(req.getPubKey());
    fuzz::roundTrip(req);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::step();
    const QString path = fuzz::writeInput(data, size, ".csr");
    pki_x509req req;
    fuzz::expectRefusal([&] {
        req.loadFromFile(path);
        inspect(req);
    });
    pki_x509req spkac;
    fuzz::expectRefusal([&] {
        spkac.loadSpkac(path);
        inspect(spkac);
    });
    return 0;
}
