// Key files: reading a key from any file the key page takes, and writing
// the private and public key files and the directory dump.
#include "pki_key.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <optional>

#include "MessageBox.h"
#include "PromptTracker.h"
#include "SecretBytes.h"
#include "ShellBridge.h"
#include "WipeOnExit.h"
#include "fileKind.h"
#include "kdfBudget.h"
#include "keyBlockLook.h"
#include "keyBlockWalk.h"
#include "keyParts.h"
#include "pki_key_shared.h"
#include "pageRefusal.h"
#include "pki_pvk.h"
#include "publicKeyDer.h"

using namespace keyShared;

namespace {

// An encrypted PKCS#8 key in DER, as the library's reader of such a file
// reads it, from the bytes at hand: its structure first, then one request
// for the password, then the decryption.
EVP_PKEY *encryptedPkcs8(const QByteArray &der, PromptTracker *prompt)
{
    const auto *p = reinterpret_cast<const unsigned char *>(der.constData());
    X509SigPtr sig(d2i_X509_SIG(nullptr, &p, long(der.size())));
    if (!sig)
        return nullptr;
    SecretBytes pass(PEM_BUFSIZE);
    const int len = PromptTracker::forward(pass.chars(), pass.size(), 0, prompt);
    if (len < 0 || len > pass.size()) {
        ERR_raise(ERR_LIB_PEM, PEM_R_BAD_PASSWORD_READ);
        return nullptr;
    }
    Pkcs8PrivPtr info(PKCS8_decrypt(sig.get(), pass.chars(), len));
    return info ? EVP_PKCS82PKEY(info.get()) : nullptr;
}

// Why no reader took a file that is of no other kind: what it holds, as
// far as the one look tells, and why that is no key.
QString unreadKeyFile(const QString &fname, const QByteArray &data, const fileKind::Look &look,
                      const fileKind::KeyOuter &outer)
{
    if (!look.der) {
        // A file with a private key block gives that key or nothing: what
        // failed is that block, not a public key block before it.
        const bool afterPublic = look.firstPrivateKeyBlock > look.firstKeyBlock;
        const qsizetype at = afterPublic ? look.firstPrivateKeyAt : look.firstKeyAt;
        const int number = afterPublic ? look.firstPrivateKeyBlock : look.firstKeyBlock;
        const QByteArray &label = afterPublic ? look.firstPrivateKeyLabel : look.firstKeyLabel;
        const QString held = keyBlockLook::heldBy(data, at, number, label);
        if (!held.isEmpty())
            return QString::fromUtf8("'%1'不是可读的密钥文件：%2。").arg(fname, held);
        QString block = QString::fromUtf8("第%1个PEM块").arg(number);
        if (!label.isEmpty())
            block += QString::fromUtf8("（%1）").arg(QString::fromLatin1(label));
        if (afterPublic)
            return QString::fromUtf8("'%1'不是可读的密钥文件：其中的私钥PEM块都无法读取，它们已损坏（第一个是%2）；"
                                     "文件中有私钥PEM块时，不会改为导入其中的公钥。")
                .arg(fname, block);
        return QString::fromUtf8("'%1'不是可读的密钥文件：其中的密钥PEM块都无法读取，它们已损坏（第一个是%2）。")
            .arg(fname, block);
    }
    if (!outer.flaw.isEmpty())
        return QString::fromUtf8("'%1'不是密钥文件：它是DER编码的结构，但%2。").arg(fname, outer.flaw);
    if (outer.length > 0)
        return QString::fromUtf8("'%1'不是可读的密钥文件：它的DER结构看起来是密钥，但无法解码为支持的密钥，可能已损坏。")
            .arg(fname);
    switch (pvk_held(data)) {
    case PvkHeld::Encrypted:
        return QString::fromUtf8("'%1'不是可读的密钥文件：它是加密的PVK格式私钥，本程序只导入未加密的PVK私钥；"
                                 "请先把它转换为PEM或PKCS#8格式，再在私钥页面导入。")
            .arg(fname);
    case PvkHeld::Plain:
        return QString::fromUtf8("'%1'不是可读的密钥文件：它有PVK私钥的文件头，但其中的RSA私钥无法读取，可能已损坏。")
            .arg(fname);
    case PvkHeld::None:
        break;
    }
    return QString::fromUtf8("'%1'不是密钥文件：其中没有任何PEM块，也不是DER编码的密钥或PVK格式的私钥。").arg(fname);
}

// Whether data holds a PEM block whose label names a private key ("PRIVATE
// KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY", ...).
bool holdsPemPrivateKey(const QByteArray &data)
{
    static const QByteArray begin = "-----BEGIN ";
    static const QByteArray label = "PRIVATE KEY-----";
    for (qsizetype at = data.indexOf(begin); at >= 0; at = data.indexOf(begin, at + 1)) {
        const qsizetype end = data.indexOf("-----", at + begin.size());
        if (end < 0)
            return false;
        const qsizetype lineEnd = data.indexOf('\n', at);
        if ((lineEnd < 0 || end < lineEnd) && data.mid(end + 5 - label.size(), label.size()) == label)
            return true;
    }
    return false;
}

}

void pki_key::loadFromFile(const QString &fname)
{
    QByteArray data;
    const WipeOnExit wipe(data);
    loadFromFile(fname, &data);
}

void pki_key::loadFromFile(const QString &fname, QByteArray *bytes)
{
    InputFile file(fname);
    if (!file.isOpen())
        fileOpenError(fname, file.refusal());
    clearOpensslErrors();
    // Read whole or not at all, within the limit of every import: a key
    // may follow a long preamble.
    if (file.size() > InputFile::MAX_BYTES)
        throw errorEx(InputFile::tooLargeText(fname), getClassName());
    // The file may hold a plain private key: it is read into one buffer of
    // its final size (no growing copies left behind) and wiped afterwards.
    const qint64 want = file.size();
    QByteArray &data = *bytes;
    data = QByteArray(want, Qt::Uninitialized);
    qint64 got = 0;
    while (got < want) {
        const qint64 n = file.read(data.data() + got, want - got);
        if (n <= 0)
            break;
        got += n;
    }
    // A file that grew while it was read is not read in part.
    char more = 0;
    const bool grew = got == want && file.read(&more, 1) > 0;
    file.close();
    if (grew)
        throwError("文件在读取时被改变：'" + fname + "'");
    OPENSSL_cleanse(data.data() + got, size_t(want - got));
    data.truncate(got);
    loadFromBytes(fname, data);
}

void pki_key::loadFromBytes(const QString &fname, const QByteArray &data)
{
    clearOpensslErrors();
    // A file of another kind is named as such, before any reader (some of
    // which take seconds over a large bundle) runs on it.
    // The one look at the file: its values are judged here, once.
    const fileKind::Look look = fileKind::look(data);
    const fileKind::Kind kind = look.kind;
    if (kind != fileKind::Unknown && !fileKind::isKey(kind))
        throw errorEx(fileKind::refusal(fname, "密钥文件", kind));

    // The counts of encrypted PKCS#8 keys are weighed before anything is
    // asked or derived, for the two passwords that may be tried: the typed
    // text and its Latin-1 form.
    // The PEM readers, and the weighing of their blocks, go from block to
    // block through the whole file: they run only on a file with a key
    // block. Without one, only the DER readers, which look at the file's
    // start, may find a key, and only where a DER structure starts.
    const bool keyBlocks = !look.der && fileKind::isKey(kind);
    // The outer DER element is looked at before any DER reader runs: the
    // readers get its bytes only, and only when it can be a key's.
    const fileKind::KeyOuter outer = fileKind::keyOuter(data);
    const QByteArray derKey = QByteArray::fromRawData(data.constData(), outer.length);
    // Only an "ENCRYPTED PRIVATE KEY" block is derived from by a count it
    // names: the blocks are weighed only in a file that has one.
    const bool pemCounts = keyBlocks && look.encryptedPkcs8;
    // A key block longer than any key's text is never decoded: the PEM
    // readers see the file up to it, and take a key before it as they
    // would from the whole file.
    const QByteArray pemKeys =
        look.oversizedKeyAt < 0 ? data : QByteArray::fromRawData(data.constData(), look.oversizedKeyAt);
    // The PEM readers see the key blocks walked once: the public key
    // reader runs only where no private key block is. The weighing of the
    // blocks is the same walk.
    const bool privateBlock = keyBlocks && holdsPemPrivateKey(data);
    std::optional<keyBlockWalk> walk;
    if (keyBlocks)
        walk.emplace(pemKeys, !privateBlock);
    kdfBudget budget;
    bool weighable = true;
    if (pemCounts) {
        budget.addKeyDer(pemKeys, 2);
        weighable = walk->weigh(&budget, 2);
    } else if (outer.length > 0) {
        weighable = budget.addKeyFile(derKey, 2);
    }
    if (!weighable)
        throwError("不支持双重加密的私钥文件：'" + fname + "'");
    if (budget.exceeded())
        throwError(budget.refusal("私钥文件", fname));

    pass_info info(MessageBox::programTitle, "请输入解密私钥的口令。\n'" + fname + "'");
    // Other programs encrypt key files under the password's UTF-8 bytes.
    info.setUtf8(true);
    PromptTracker prompt(ShellBridge::passRead, &info);

    // The readers in the order they are tried; the first that yields a key
    // wins. None of them may prompt on the terminal. A PEM file that holds
    // a private key beside a public key (its own or another's, before or
    // after it) gives the private key, as openssl pkey reads it: the PEM
    // private key is tried before the PEM public key, and a private key
    // that is there but does not read fails the file instead of leaving
    // its public key to be taken in its place.
    struct Reader {
        bool priv;
        // Reads PEM blocks.
        bool pem;
        // Ends the search when the file holds a PEM private key block.
        bool pemPrivate;
        // Runs only on a DER file whose values the look judged a key's.
        bool bare;
        // Decodes the outer DER element, and runs only where it can be a
        // key's; the others read the whole file.
        bool der;
        EVP_PKEY *(*read)(const QByteArray &, PromptTracker *);
        // The PEM readers read the walk's text.
        EVP_PKEY *(*readPem)(BIO *, PromptTracker *);
    };
    static const Reader readers[] = {
        { true, false, false, false, true, [](const QByteArray &d, PromptTracker *) {
              const auto *p = reinterpret_cast<const unsigned char *>(d.constData());
              return d2i_AutoPrivateKey(nullptr, &p, long(d.size())); }, nullptr },
        { true, false, false, false, false, [](const QByteArray &d, PromptTracker *) {
              BioPtr b(BIO_new_mem_buf(d.constData(), int(d.size())));
              return b ? pvk_read_key(b.get(), false).release() : nullptr; }, nullptr },
        { true, true, true, false, false, nullptr, [](BIO *b, PromptTracker *t) {
              return PEM_read_bio_PrivateKey(b, nullptr, PromptTracker::forward, t); } },
        { false, true, false, false, false, nullptr, [](BIO *b, PromptTracker *) {
              return PEM_read_bio_PUBKEY(b, nullptr, ShellBridge::passRefuse, nullptr); } },
        { false, false, false, false, true, [](const QByteArray &d, PromptTracker *) {
              const auto *p = reinterpret_cast<const unsigned char *>(d.constData());
              return d2i_PUBKEY(nullptr, &p, long(d.size())); }, nullptr },
        // The bare RSA or DSA public key (PKCS#1 RSAPublicKey; the DSA
        // public value with p, q and g), in DER.
        { false, false, false, true, false, [](const QByteArray &d, PromptTracker *) { return publicKeyDer::typeSpecificPublicKey(d); }, nullptr },
        // Encrypted PKCS#8 in DER form: asks only for such a structure.
        { true, false, false, false, true, [](const QByteArray &d, PromptTracker *t) { return encryptedPkcs8(d, t); }, nullptr },
    };
    const auto run = [&](const Reader &reader, const QByteArray &bytes) -> EVP_PKEY * {
        if (!reader.pem)
            return reader.read(bytes, &prompt);
        BioPtr b = walk->bio();
        return b ? reader.readPem(b.get(), &prompt) : nullptr;
    };

    EvpPkeyPtr found;
    bool priv = false;
    for (size_t i = 0; i < sizeof readers / sizeof readers[0] && !found; i++) {
        if ((readers[i].pem && !keyBlocks) || (readers[i].bare && !(look.der && kind == fileKind::PublicKey)) ||
            (readers[i].der && outer.length == 0))
            continue;
        if (i > 0)
            clearOpensslErrors();
        const QByteArray &bytes = readers[i].der ? derKey : readers[i].pem ? pemKeys : data;
        found.reset(run(readers[i], bytes));
        priv = readers[i].priv;
        if (!found && prompt.asked && !prompt.cancelled) {
            // Older tools encrypted under the Latin-1 bytes of the same
            // text: tried once, without asking again.
            prompt.replay = pass_info::latin1Form(prompt.given);
            if (!prompt.replay.isEmpty()) {
                clearOpensslErrors();
                found.reset(run(readers[i], bytes));
            }
        }
        // A password was asked: this was the reader for the file, whatever
        // the outcome; no later reader may ask again.
        if (prompt.asked || (readers[i].pemPrivate && privateBlock))
            break;
    }

    if (!found) {
        if (prompt.cancelled) {
            clearOpensslErrors();
            throw errorEx(CANCELLED, getClassName());
        }
        if (prompt.asked) {
            clearOpensslErrors();
            throw errorEx(WRONG_PASS + fname, getClassName());
        }
        if (look.oversizedKeyAt >= 0) {
            clearOpensslErrors();
            throw errorEx(QString::fromUtf8("'%1'不是可读的密钥文件：第%2个PEM块（%3）有%4字节，比任何密钥的PEM文本都长"
                                            "（最多%5字节），未读取。")
                              .arg(fname)
                              .arg(look.oversizedKeyBlock)
                              .arg(QString::fromLatin1(look.oversizedKeyLabel))
                              .arg(look.oversizedKeyLength)
                              .arg(fileKind::MAX_KEY_PEM_TEXT));
        }
        // What the file is, rather than the last reader's decoding errors:
        // its DER is well formed, or its PEM blocks hold no key.
        if (!look.valueFlaw.isEmpty()) {
            clearOpensslErrors();
            throw errorEx(QString::fromUtf8("'%1'不是密钥文件：它是DER编码的%2。").arg(fname, look.valueFlaw));
        }
        // The words every page has for these.
        if (data.isEmpty() || (!look.der && look.firstLabel == "OPENSSH PRIVATE KEY")) {
            clearOpensslErrors();
            throw errorEx(pageRefusal(fname, QString::fromUtf8("密钥文件"), data, look).text());
        }
        if (!look.der && !keyBlocks) {
            clearOpensslErrors();
            QString text = QString::fromUtf8("'%1'不是密钥文件：其中的PEM块都不是支持的密钥格式").arg(fname);
            if (!look.firstLabel.isEmpty())
                text += QString::fromUtf8("（第一个PEM块是“%1”）").arg(QString::fromLatin1(look.firstLabel));
            throw errorEx(text + QString::fromUtf8("。"));
        }
        clearOpensslErrors();
        throw errorEx(unreadKeyFile(fname, data, look, outer));
    }
    clearOpensslErrors();

    int type = EVP_PKEY_get_base_id(found.get());
    if (!isSupportedType(type)) {
        throwError(QString("不支持的密钥类型 %1（只能使用 RSA 和 DSA 密钥）：%2")
                       .arg(QString::fromLatin1(EVP_PKEY_get0_type_name(found.get())), fname));
    }

    // A damaged private key still decodes, and would sign with a public
    // half that is not its own: its parts are checked against each other.
    if (priv) {
        const QString flaw = keyParts::flaw(found.get());
        if (!flaw.isEmpty())
            throw errorEx(keyParts::refusal(fname, flaw), getClassName());
    }

    // Take the key only once it is safely encrypted, so a failure leaves
    // the item as it was.
    pki_key loaded(found.release());
    if (priv)
        loaded.encryptWithEmptyPass();
    else
        loaded.ownPass = passDatabase;
    takeKey(loaded.key.release());
    encKey = loaded.encKey;
    ownPass = loaded.ownPass;
    setIntName(baseName(fname));
    checkOpensslError(fname);
}

BioPtr pki_key::privateFile(const QString &fname, fileFormat format, const EVP_CIPHER *enc,
                           pem_password_cb *cb) const
{
    const bool pkcs8 = format == formatPkcs8Der || format == formatPkcs8Pem;
    pass_info info(MessageBox::programTitle,
                   pkcs8 ? "请输入加密PKCS#8私钥的口令" : "请输入加密私钥的口令");
    // Other programs read this file with the password's UTF-8 bytes.
    info.setUtf8(true);
    // Asking for encryption never yields a plain key: a form that cannot
    // carry the cipher, or a cipher without a password, is refused before
    // anything is asked or written.
    if (format == formatPvk && keyType != EVP_PKEY_RSA)
        throwError("PVK 格式只能保存 RSA 私钥");
    if (format == formatPvk && enc)
        throwError("PVK 格式的私钥不能加密，请选择 PEM 或 PKCS#8 格式");
    if (format == formatDer && enc)
        throwError("DER 格式的私钥不能加密，请选择 PEM 或 PKCS#8 格式");
    if (enc && !cb)
        throwError("私钥要加密，却没有口令：'" + fname + "'");

    EvpPkeyPtr priv = decryptKey();
    PromptTracker tracker(cb, &info);
    // The plain key passes only through memory the library wipes on release.
    BioPtr mem(BIO_new(BIO_s_secmem()));
    checkAlloc(mem.get());
    int ok = 0;
    switch (format) {
    case formatPkcs8Pem:
        ok = PEM_write_bio_PKCS8PrivateKey(mem.get(), priv.get(), enc, nullptr, 0,
                                           PromptTracker::forward, &tracker);
        break;
    case formatPkcs8Der:
        ok = i2d_PKCS8PrivateKey_bio(mem.get(), priv.get(), enc, nullptr, 0,
                                     PromptTracker::forward, &tracker);
        break;
    case formatDer:
        ok = i2d_PrivateKey_bio(mem.get(), priv.get());
        break;
    case formatPvk:
        ok = pvk_write_key(mem.get(), priv.get());
        break;
    case formatPem:
        ok = PEM_write_bio_PrivateKey_traditional(mem.get(), priv.get(), enc, nullptr, 0,
                                                  PromptTracker::forward, &tracker);
        break;
    }
    priv.reset();
    if (!ok) {
        if (tracker.cancelled) {
            clearOpensslErrors();
            throw errorEx(CANCELLED, getClassName());
        }
        checkOpensslError(fname);
        throwError("写文件出错：'" + fname + "'");
    }
    checkOpensslError(fname);
    return mem;
}

BioPtr pki_key::publicFile(const QString &fname, bool pem) const
{
    EVP_PKEY *k = publicKey();
    if (!k)
        throwError("密钥是空的");
    BioPtr mem(BIO_new(BIO_s_mem()));
    checkAlloc(mem.get());
    int ok = pem ? PEM_write_bio_PUBKEY(mem.get(), k) : i2d_PUBKEY_bio(mem.get(), k);
    if (!ok) {
        checkOpensslError(fname);
        throwError("写文件出错：'" + fname + "'");
    }
    return mem;
}

void pki_key::writeKey(const QString &fname, fileFormat format, const EVP_CIPHER *enc,
                       pem_password_cb *cb, const QByteArray &behind, SafeFile::Agreement agreed)
{
    clearOpensslErrors();
    if (isPubKey()) {
        if (format == formatDer || format == formatPem) {
            writePublicKey(fname, format == formatPem, std::move(agreed));
            return;
        }
        throwError("没有私钥：'" + getIntName() + "'");
    }
    BioPtr mem = privateFile(fname, format, enc, cb);
    // Added in the key's own wiped memory: no copy of the key is made.
    if (!behind.isEmpty() && BIO_write(mem.get(), behind.constData(), int(behind.size())) != behind.size())
        throwError("内存不足");
    char *out = nullptr;
    const long len = BIO_get_mem_data(mem.get(), &out);
    replaceFile(fname, out, len, true, std::move(agreed));
}

void pki_key::writeKey(const QString &fname, const EVP_CIPHER *enc, pem_password_cb *cb, bool pem,
                       SafeFile::Agreement agreed)
{
    writeKey(fname, pem ? formatPem : formatDer, enc, cb, QByteArray(), std::move(agreed));
}

void pki_key::writePkcs8(const QString &fname, const EVP_CIPHER *enc, pem_password_cb *cb,
                         bool pem, SafeFile::Agreement agreed)
{
    writeKey(fname, pem ? formatPkcs8Pem : formatPkcs8Der, enc, cb, QByteArray(), std::move(agreed));
}

void pki_key::writePublicKey(const QString &fname, bool pem, SafeFile::Agreement agreed)
{
    clearOpensslErrors();
    BioPtr mem = publicFile(fname, pem);
    char *out = nullptr;
    const long len = BIO_get_mem_data(mem.get(), &out);
    replaceFile(fname, out, len, false, std::move(agreed));
}

void pki_key::writeToDir(const QString &dir)
{
    clearOpensslErrors();
    const QString stem = getFileSafeName();
    const QString fname = dir + "/" + stem + ".pem";
    BioPtr mem;
    if (isPubKey())
        mem = publicFile(fname, true);
    else if (dbPassword[0])
        mem = privateFile(fname, formatPem, EVP_des_ede3_cbc(), dbPasswordCallback);
    else
        // A database without a password has nothing to encrypt the dump with.
        mem = privateFile(fname, formatPem, nullptr, nullptr);
    char *out = nullptr;
    const long len = BIO_get_mem_data(mem.get(), &out);
    writeDumpFile(dir, stem, ".pem", out, len, isPrivKey());
}
