#include "keyBlockWalk.h"

#include <algorithm>
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "kdfBudget.h"
#include "pemBundle.h"

namespace {

// The labels at which the private key reader's older path stops: those it
// decodes, whatever they hold. Other "<type> PRIVATE KEY" labels it may
// pass by: the walk does not count on them.
bool privateStopLabel(const char *name)
{
    static const char *const labels[] = {
        PEM_STRING_PKCS8, PEM_STRING_PKCS8INF, PEM_STRING_EVP_PKEY,
        PEM_STRING_RSA, PEM_STRING_DSA, PEM_STRING_ECPRIVATEKEY,
    };
    for (const char *label : labels) {
        if (strcmp(name, label) == 0)
            return true;
    }
    return false;
}

} // namespace

bool keyBlockWalk::headerFits(const unsigned char *body, long len)
{
    const unsigned char *p = body;
    long inner = 0;
    int tag = 0, cls = 0;
    ERR_set_mark();
    const int got = ASN1_get_object(&p, &inner, &tag, &cls, len);
    ERR_pop_to_mark();
    return !(got & 0x80);
}

struct keyBlockWalk::Cursor {
    keyBlockWalk *walk;
    qsizetype pos;
};

keyBlockWalk::keyBlockWalk(const QByteArray &data, bool publicReader)
    : data(data), publicReader(publicReader), walker(BIO_new_mem_buf(data.constData(), int(data.size())))
{
}

keyBlockWalk::~keyBlockWalk() = default;

bool keyBlockWalk::extend()
{
    if (frontier >= data.size())
        return false;
    pemBundle::Raw raw;
    const bool block = walker && pemBundle::step(walker.get(), data, &raw);
    if (budget && block && !budget->addKeyBlock(raw, passwords))
        weighable = false;
    qsizetype to = raw.to;
    bool leave = false;
    if (!block || (!raw.read && to <= frontier)) {
        // No further block, or a reader that stays where it is: the rest
        // is given as it stands.
        to = data.size();
    } else if (!raw.read) {
        // Both older paths stop at a block that does not read.
        privateStop = publicStop = true;
    } else {
        // An older path passes by a block under a label it does not
        // decode, before its stop as after it.
        const char *name = raw.name.get();
        const bool privateLabel = QByteArray(name).endsWith("PRIVATE KEY");
        const bool privatePasses = privateStop || !privateLabel;
        const bool publicPasses = !publicReader || publicStop || strcmp(name, PEM_STRING_PUBLIC) != 0;
        leave = privatePasses && publicPasses && raw.header && !raw.header.get()[0] &&
                !headerFits(raw.body.get(), raw.len);
        if (privateStopLabel(raw.name.get()))
            privateStop = true;
        if (strcmp(raw.name.get(), PEM_STRING_PUBLIC) == 0)
            publicStop = true;
        // It may be a private key in the clear.
        OPENSSL_cleanse(raw.body.get(), size_t(raw.len));
    }
    if (!leave) {
        if (!spans.empty() && spans.back().to == frontier)
            spans.back().to = to;
        else
            spans.push_back(Span{ frontier, to, length });
        length += to - frontier;
    }
    frontier = to;
    if (frontier >= data.size())
        walker.reset();
    return true;
}

bool keyBlockWalk::weigh(kdfBudget *weighing, int times)
{
    budget = weighing;
    passwords = times;
    while (extend()) {
    }
    budget = nullptr;
    return weighable;
}

bool keyBlockWalk::reach(qsizetype pos)
{
    while (length < pos) {
        if (!extend())
            return false;
    }
    return true;
}

qsizetype keyBlockWalk::copy(qsizetype *pos, char *out, qsizetype n, bool line)
{
    qsizetype copied = 0;
    while (copied < n && reach(*pos + 1)) {
        const auto span = std::upper_bound(spans.begin(), spans.end(), *pos,
                                           [](qsizetype p, const Span &s) { return p < s.at; }) - 1;
        const qsizetype offset = *pos - span->at;
        const char *from = data.constData() + span->from + offset;
        qsizetype chunk = qMin(n - copied, span->to - span->from - offset);
        bool done = false;
        if (line) {
            if (const void *lf = memchr(from, '\n', size_t(chunk))) {
                chunk = static_cast<const char *>(lf) - from + 1;
                done = true;
            }
        }
        memcpy(out + copied, from, size_t(chunk));
        copied += chunk;
        *pos += chunk;
        if (done)
            break;
    }
    return copied;
}

BIO_METHOD *keyBlockWalk::method()
{
    // A memory reader, as the library's own behaves, over the text.
    static BIO_METHOD *const m = [] {
        BIO_METHOD *made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "key block walk");
        if (!made)
            return made;
        BIO_meth_set_create(made, [](BIO *b) {
            BIO_set_init(b, 1);
            return 1;
        });
        BIO_meth_set_destroy(made, [](BIO *b) {
            delete static_cast<Cursor *>(BIO_get_data(b));
            BIO_set_data(b, nullptr);
            return 1;
        });
        BIO_meth_set_read(made, [](BIO *b, char *out, int n) {
            BIO_clear_retry_flags(b);
            auto *c = static_cast<Cursor *>(BIO_get_data(b));
            if (!c || !out || n <= 0)
                return 0;
            return int(c->walk->copy(&c->pos, out, n, false));
        });
        BIO_meth_set_gets(made, [](BIO *b, char *buf, int size) {
            BIO_clear_retry_flags(b);
            auto *c = static_cast<Cursor *>(BIO_get_data(b));
            if (!c || size - 1 <= 0) {
                if (size > 0)
                    *buf = '\0';
                return 0;
            }
            const int got = int(c->walk->copy(&c->pos, buf, size - 1, true));
            buf[got] = '\0';
            return got;
        });
        BIO_meth_set_ctrl(made, [](BIO *b, int cmd, long num, void *) -> long {
            auto *c = static_cast<Cursor *>(BIO_get_data(b));
            if (!c)
                return 0;
            keyBlockWalk *w = c->walk;
            switch (cmd) {
            case BIO_CTRL_RESET:
                c->pos = 0;
                return 1;
            case BIO_C_FILE_SEEK:
                if (num < 0 || !w->reach(num))
                    return -1;
                c->pos = num;
                return num;
            case BIO_C_FILE_TELL:
                return long(c->pos);
            case BIO_CTRL_EOF:
                return w->reach(c->pos + 1) ? 0 : 1;
            case BIO_CTRL_PENDING:
                while (w->extend()) {
                }
                return long(w->length - c->pos);
            case BIO_CTRL_WPENDING:
                return 0;
            case BIO_CTRL_FLUSH:
            case BIO_CTRL_DUP:
                return 1;
            case BIO_CTRL_GET_CLOSE:
                return BIO_get_shutdown(b);
            case BIO_CTRL_SET_CLOSE:
                BIO_set_shutdown(b, int(num));
                return 1;
            default:
                return 0;
            }
        });
        return made;
    }();
    return m;
}

BioPtr keyBlockWalk::bio()
{
    BIO_METHOD *m = method();
    BioPtr b(m ? BIO_new(m) : nullptr);
    if (b)
        BIO_set_data(b.get(), new Cursor{ this, 0 });
    return b;
}
