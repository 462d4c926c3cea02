// The PVK reader on its own, with the writer as its check: a key it accepts
// is written back, and the written file must read as the same key.

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "fuzzCommon.h"
#include "openssl_ptr.h"
#include "pki_pvk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::step();
    BioPtr in(BIO_new_mem_buf(data, int(size)));
    EvpPkeyPtr key = pvk_read_key(in.get());
    if (ERR_peek_error() && !key) {
        fprintf(stderr, "FAULT: a refused PVK file left errors queued\n");
        abort();
    }
    if (!key)
        return 0;
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!pvk_write_key(out.get(), key.get())) {
        fprintf(stderr, "FAULT: an accepted PVK key cannot be written back\n");
        abort();
    }
    EvpPkeyPtr again = pvk_read_key(out.get());
    if (!again || EVP_PKEY_eq(key.get(), again.get()) != 1) {
        fprintf(stderr, "FAULT: a written PVK file does not read back as the same key\n");
        abort();
    }
    ERR_clear_error();
    return 0;
}
