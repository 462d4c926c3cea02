#include "DbPasswordPrompt.h"

#include <cstring>

#include <openssl/crypto.h>

#include "MessageBox.h"
#include "ShellBridge.h"
#include "pass_info.h"
#include "pki_key.h"
#include "pki_key_shared.h"

bool DbPasswordPrompt::askUntilRight(char *buf, int size, const QString &digest, pass_info &info)
{
    for (;;) {
        memset(buf, 0, size_t(size));
        const int r = ShellBridge::passRead(buf, size - 1, 0, &info);
        if (r < 0) {
            OPENSSL_cleanse(buf, size_t(size));
            return false;
        }
        buf[qMin(r, size - 1)] = 0;
        if (pki_key::passwordDigest(buf) == digest)
            return true;
        OPENSSL_cleanse(buf, size_t(size));
        // An empty entry is taken for a first try of the empty password,
        // not for a wrong one.
        if (r > 0)
            MessageBox::warning(info.getWidget(), keyShared::WRONG_DB_PASS);
    }
}
