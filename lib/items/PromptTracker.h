// The go-between of the library's password requests and the operator's
// prompt for one file: whether it asked, whether the operator cancelled,
// and what was typed.
#ifndef ROZI_PROMPTTRACKER_H
#define ROZI_PROMPTTRACKER_H

#include <QByteArray>
#include <QtGlobal>

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "pass_info.h"

// Forwards a library password request to a callback and remembers whether
// it was asked and whether the operator cancelled, so that a cancelled or
// wrong password can be told apart from a file nobody could read.
// It also keeps what was typed, so that a reader can try the same password
// in a second form without asking again (replay).
struct PromptTracker {
    pem_password_cb *cb;
    pass_info *info;
    bool asked = false;
    bool cancelled = false;
    QByteArray given;
    QByteArray replay;

    PromptTracker(pem_password_cb *c, pass_info *i) : cb(c), info(i) {}
    ~PromptTracker()
    {
        OPENSSL_cleanse(given.data(), size_t(given.size()));
        OPENSSL_cleanse(replay.data(), size_t(replay.size()));
    }
    PromptTracker(const PromptTracker &) = delete;
    PromptTracker &operator=(const PromptTracker &) = delete;

    static int forward(char *buf, int size, int rwflag, void *u)
    {
        auto *t = static_cast<PromptTracker *>(u);
        if (!t->replay.isEmpty()) {
            if (t->replay.size() > size)
                return -1;
            memcpy(buf, t->replay.constData(), size_t(t->replay.size()));
            return int(t->replay.size());
        }
        // The library may try again after a cancel; the operator said no.
        if (!t->cb || t->cancelled)
            return -1;
        t->asked = true;
        int r = t->cb(buf, size, rwflag, t->info);
        if (r < 0) {
            t->cancelled = true;
            return r;
        }
        r = qMin(r, size);
        OPENSSL_cleanse(t->given.data(), size_t(t->given.size()));
        t->given = QByteArray(buf, r);
        return r;
    }
};

// The library's key readers ask for a password with buffers of
// PEM_BUFSIZE bytes: every password the prompt takes for a file fits.
static_assert(MAX_READ_PASS_LENGTH <= PEM_BUFSIZE, "a file's password would be cut");

#endif
