// What each import page costs for files that are no ordinary work. Three
// kept from before: a bare DSA public key with a 10,000-bit p whose q is
// the odd part of p - 1 (9,996 bits, so checking its values exponentiates
// with a huge exponent); 200 MiB of OpenSSH private-key blocks (no block
// any page reads); one RSA key repeated 10,000 times in one PEM file. And
// six shapes given to every page: DER whose outer SEQUENCE claims the whole
// file (certificates behind it), a million nested indefinite-length
// SEQUENCEs, damaged blocks of the page's own kind, blocks of another kind,
// base64 without BEGIN lines, and binary; each (but the nesting, 4 MB) is
// ROZI_BENCH_PAGE_MIB MiB (64 unless set). Each is given to every page of
// the command line (the import descriptors, as `rozi -<page> FILE` uses
// them), against what the file costs at least: reading it whole once, and
// the page's read of an ordinary file of its kind. Every row also reports
// the peak resident memory it added (peak_MB, from VmHWM, reset before each
// pass). The first run makes the fixtures under
// $TMPDIR/rozi_bench_page_refusal and keeps them: the 10,000-bit prime
// takes minutes. Last, the key page on one RSA 4096 and one DSA 2048 key
// (what taking a key costs), the key and PEM pages on a key-shaped file
// with one element of ROZI_BENCH_HUGE_MIB MiB (32 unless set), and both on
// the key page's damaged key blocks, alone and before a sound key.
#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>

#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "BenchCommon.h"
#include "InputFile.h"
#include "ShellBridge.h"
#include "derOf.h"
#include "errorEx.h"
#include "load_cert.h"
#include "load_crl.h"
#include "load_key.h"
#include "load_pem.h"
#include "load_pkcs12.h"
#include "load_pkcs7.h"
#include "load_req.h"
#include "load_temp.h"
#include "openssl_ptr.h"
#include "opensslInit.h"
#include "pki_base.h"
#include "pki_temp.h"

namespace {

const qint64 OPENSSH_BYTES = qint64(200) << 20;
const int DSA_P_BITS = 10000;
const int KEY_COPIES = 10000;

QString fixture(const QString &name)
{
    const QString dir = QDir::tempPath() + "/rozi_bench_page_refusal";
    QDir().mkpath(dir);
    return dir + "/" + name;
}

// Written beside its name and renamed into place: a run stopped midway
// leaves no half fixture to be taken for a whole one.
void writeOrAbort(const QString &path, const std::function<void(QFile &)> &fill)
{
    QFile f(path + ".part");
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        abort();
    fill(f);
    f.close();
    if (f.error() != QFile::NoError || !QFile::rename(path + ".part", path))
        abort();
}

QByteArray derInteger(const BIGNUM *n)
{
    QByteArray content(BN_num_bytes(n) + 1, '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char *>(content.data()) + 1);
    if (!(static_cast<unsigned char>(content.at(1)) & 0x80))
        content.remove(0, 1);
    QByteArray len;
    for (qsizetype l = content.size(); l; l >>= 8)
        len.prepend(char(l & 0xff));
    if (content.size() < 0x80)
        len = QByteArray(1, char(content.size()));
    else
        len.prepend(char(0x80 | len.size()));
    return char(0x02) + len + content;
}

QByteArray derSequence(const QByteArray &content)
{
    QByteArray len;
    for (qsizetype l = content.size(); l; l >>= 8)
        len.prepend(char(l & 0xff));
    len.prepend(char(0x80 | len.size()));
    return char(0x30) + len + content;
}

// The DSA public value with p, q and g, as i2d_PublicKey writes it: p a
// 10,000-bit prime, q the odd part of p - 1, g and y of order dividing q
// (2 and 3 raised to the power of two that p - 1 holds), so every check
// but the size of q holds.
QString hugeSubprimeDsa()
{
    const QString path = fixture("dsa10000_bare.der");
    if (QFile::exists(path))
        return path;
    fprintf(stderr, "Making a %d-bit prime for %s (minutes)...\n", DSA_P_BITS, qPrintable(path));
    BnCtxPtr ctx(BN_CTX_new());
    BignumPtr p(BN_new()), q(BN_new()), g(BN_new()), y(BN_new()), e(BN_new());
    if (!ctx || !p || !q || !g || !y || !e ||
        !BN_generate_prime_ex2(p.get(), DSA_P_BITS, 0, nullptr, nullptr, nullptr, ctx.get()) ||
        !BN_sub(q.get(), p.get(), BN_value_one()))
        abort();
    int twos = 0;
    while (!BN_is_odd(q.get())) {
        BN_rshift1(q.get(), q.get());
        twos++;
    }
    if (!BN_set_word(e.get(), 1) || !BN_lshift(e.get(), e.get(), twos) || !BN_set_word(g.get(), 2) ||
        !BN_set_word(y.get(), 3) || !BN_mod_exp(g.get(), g.get(), e.get(), p.get(), ctx.get()) ||
        !BN_mod_exp(y.get(), y.get(), e.get(), p.get(), ctx.get()))
        abort();
    const QByteArray der = derSequence(derInteger(y.get()) + derInteger(p.get()) + derInteger(q.get()) +
                                       derInteger(g.get()));
    writeOrAbort(path, [&](QFile &f) { f.write(der); });
    return path;
}

// What ssh-keygen writes: an "openssh-key-v1" structure in base64, one
// block repeated to 200 MiB.
QString opensshBlocks()
{
    const QString path = fixture("openssh_200MiB.pem");
    if (QFile::exists(path))
        return path;
    QByteArray body("openssh-key-v1", 15);
    QByteArray rest(1500, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(rest.data()), int(rest.size()));
    const QByteArray block = BenchCommon::pemBlock("OPENSSH PRIVATE KEY", body + rest);
    QByteArray chunk;
    while (chunk.size() < (qsizetype(1) << 20))
        chunk += block;
    writeOrAbort(path, [&](QFile &f) {
        for (qint64 written = 0; written < OPENSSH_BYTES; written += chunk.size())
            f.write(chunk);
    });
    return path;
}

// A private key as PKCS#8 PEM.
QByteArray pemOf(EVP_PKEY *key)
{
    BioPtr mem(BIO_new(BIO_s_mem()));
    if (!key || !mem || !PEM_write_bio_PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
        abort();
    char *p = nullptr;
    const long len = BIO_get_mem_data(mem.get(), &p);
    return QByteArray(p, int(len));
}

// One 2048-bit RSA private key (PKCS#8 PEM) alone, and the same block
// repeated KEY_COPIES times.
QString rsaKey(bool repeated)
{
    const QString one = fixture("rsa_one.pem"), many = fixture("rsa_10000.pem");
    if (!QFile::exists(one) || !QFile::exists(many)) {
        EvpPkeyPtr key(EVP_RSA_gen(2048));
        const QByteArray pem = pemOf(key.get());
        writeOrAbort(one, [&](QFile &f) { f.write(pem); });
        writeOrAbort(many, [&](QFile &f) {
            for (int i = 0; i < KEY_COPIES; i++)
                f.write(pem);
        });
    }
    return repeated ? many : one;
}

// A key of another type and size (PKCS#8 PEM): the cost of taking one
// key, whose parts are checked against each other.
QString otherKey(const char *name, int type, int bits)
{
    const QString path = fixture(name);
    if (QFile::exists(path))
        return path;
    EvpPkeyPtr key;
    if (type == EVP_PKEY_RSA) {
        key.reset(EVP_RSA_gen(unsigned(bits)));
    } else {
        EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new_id(EVP_PKEY_DSA, nullptr));
        EVP_PKEY *params = nullptr;
        if (!pctx || EVP_PKEY_paramgen_init(pctx.get()) <= 0 ||
            EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), bits) <= 0 || EVP_PKEY_paramgen(pctx.get(), &params) <= 0)
            abort();
        EvpPkeyPtr held(params);
        EvpPkeyCtxPtr kctx(EVP_PKEY_CTX_new(params, nullptr));
        EVP_PKEY *made = nullptr;
        if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0 || EVP_PKEY_keygen(kctx.get(), &made) <= 0)
            abort();
        key.reset(made);
    }
    const QByteArray pem = pemOf(key.get());
    writeOrAbort(path, [&](QFile &f) { f.write(pem); });
    return path;
}

// What ROZI_BENCH_HUGE_MIB (32 unless set) makes of a key-shaped file:
// one INTEGER and one huge OCTET STRING in a SEQUENCE (the layout of an EC
// private key), or the same string as the key of a PKCS#8 structure; DER,
// or as a PEM block.
QString hugeElementKey(bool pkcs8, bool pem)
{
    const int mib = qEnvironmentVariableIntValue("ROZI_BENCH_HUGE_MIB");
    const qsizetype bytes = qsizetype(mib > 0 ? mib : 32) << 20;
    const QString path = fixture(QString("huge_%1_%2MiB.%3").arg(pkcs8 ? "pkcs8" : "ec").arg(bytes >> 20).arg(pem ? "pem" : "der"));
    if (QFile::exists(path))
        return path;
    const auto element = [](char tag, const QByteArray &content) {
        QByteArray len;
        for (qsizetype l = content.size(); l; l >>= 8)
            len.prepend(char(l & 0xff));
        if (content.size() < 0x80)
            len = QByteArray(1, char(content.size()));
        else
            len.prepend(char(0x80 | len.size()));
        return tag + len + content;
    };
    const QByteArray huge = element(0x04, QByteArray(bytes, '\0'));
    const QByteArray der = pkcs8 ? element(0x30, element(0x02, QByteArray(1, '\0')) +
                                                     element(0x30, QByteArray::fromHex("06072a8648ce3d020106082a8648ce3d030107")) + huge)
                                 : element(0x30, element(0x02, QByteArray(1, '\1')) + huge);
    writeOrAbort(path, [&](QFile &f) { f.write(pem ? BenchCommon::pemBlock(pkcs8 ? "PRIVATE KEY" : "EC PRIVATE KEY", der) : der); });
    return path;
}

qint64 shapeBytes()
{
    const int mib = qEnvironmentVariableIntValue("ROZI_BENCH_PAGE_MIB");
    return qint64(mib > 0 ? mib : 64) << 20;
}

QString sized(const char *name)
{
    return fixture(QString("%1_%2MiB").arg(name).arg(shapeBytes() >> 20));
}

// chunk repeated, after head, to the shape's size.
QString repeated(const QString &path, const QByteArray &head, const QByteArray &unit)
{
    if (QFile::exists(path))
        return path;
    QByteArray chunk;
    while (chunk.size() < (qsizetype(1) << 20))
        chunk += unit;
    writeOrAbort(path, [&](QFile &f) {
        f.write(head);
        for (qint64 written = head.size(); written < shapeBytes(); written += chunk.size())
            f.write(chunk);
    });
    return path;
}

QByteArray randomBytes(int n)
{
    QByteArray b(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(b.data()), n);
    return b;
}

// One key, and a certificate, request, list, PKCS#7 bundle, PKCS#12 file
// and template made with it: the ordinary file of each page.
struct Ordinary {
    EvpPkeyPtr key;
    QByteArray certDer;
    QString cert, req, crl, p7, p12, temp;
};

const Ordinary &ordinary()
{
    static Ordinary o;
    if (o.key)
        return o;
    o.key = BenchCommon::readPrivateKey(rsaKey(false));
    if (!o.key)
        abort();
    o.certDer = BenchCommon::certificateDer("Bench CA", "Bench CA", o.key.get(), o.key.get(), 1, true);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(o.certDer.constData());
    X509Ptr cert(d2i_X509(nullptr, &p, long(o.certDer.size())));
    const auto save = [](const QString &name, const QByteArray &bytes) {
        const QString path = fixture(name);
        if (!QFile::exists(path))
            writeOrAbort(path, [&](QFile &f) { f.write(bytes); });
        return path;
    };
    o.cert = save("ordinary.crt", BenchCommon::pemBlock("CERTIFICATE", o.certDer));

    X509ReqPtr req(X509_REQ_new());
    if (!cert || !req || !X509_REQ_set_subject_name(req.get(), X509_get_subject_name(cert.get())) ||
        !X509_REQ_set_pubkey(req.get(), o.key.get()) || !X509_REQ_sign(req.get(), o.key.get(), EVP_sha256()))
        abort();
    o.req = save("ordinary.csr", BenchCommon::pemBlock("CERTIFICATE REQUEST", derOf<X509_REQ>(req.get(), i2d_X509_REQ)));

    X509CrlPtr crl(X509_CRL_new());
    Asn1TimePtr now(ASN1_TIME_new());
    if (!crl || !now || !X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) ||
        !X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(cert.get())) ||
        !X509_gmtime_adj(now.get(), 0) || !X509_CRL_set1_lastUpdate(crl.get(), now.get()) ||
        !X509_CRL_sign(crl.get(), o.key.get(), EVP_sha256()))
        abort();
    o.crl = save("ordinary.crl", BenchCommon::pemBlock("X509 CRL", derOf<X509_CRL>(crl.get(), i2d_X509_CRL)));

    Pkcs7Ptr p7(PKCS7_new());
    if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) || !PKCS7_content_new(p7.get(), NID_pkcs7_data) ||
        !PKCS7_add_certificate(p7.get(), cert.get()))
        abort();
    o.p7 = save("ordinary.p7b", BenchCommon::pemBlock("PKCS7", derOf<PKCS7>(p7.get(), i2d_PKCS7)));

    // Under the empty password: opened without a prompt.
    Pkcs12Ptr p12(PKCS12_create("", "bench", o.key.get(), cert.get(), nullptr, 0, 0, 0, 0, 0));
    if (!p12)
        abort();
    o.p12 = save("ordinary.p12", derOf<PKCS12>(p12.get(), i2d_PKCS12));

    o.temp = fixture("ordinary.rez");
    if (!QFile::exists(o.temp))
        pki_temp("bench template").writeTemplate(o.temp);
    return o;
}

// DER whose outer SEQUENCE claims the whole file: certificates behind a
// header of four length bytes.
QString wholeLengthDer()
{
    const QString path = sized("whole_length.der");
    const qint64 body = shapeBytes() - 6;
    QByteArray head("\x30\x84", 2);
    for (int shift = 24; shift >= 0; shift -= 8)
        head += char((body >> shift) & 0xff);
    return repeated(path, head, ordinary().certDer);
}

// A million SEQUENCEs of indefinite length, one inside the other (4 MB).
QString nestedIndefinite()
{
    const QString path = fixture("nested_indefinite.der");
    if (QFile::exists(path))
        return path;
    const int depth = 1000000;
    writeOrAbort(path, [&](QFile &f) {
        f.write(QByteArray(depth, '\0').replace(QByteArray(1, '\0'), QByteArray("\x30\x80", 2)));
        f.write(QByteArray(2 * depth, '\0'));
    });
    return path;
}

// Blocks under the page's own label whose body is no item: the DER of a
// SEQUENCE that claims more than it holds. PKCS#12 and templates have no
// PEM form: a PKCS#12 header and a template header before random bytes.
QString damagedOwn(char page)
{
    const QString path = sized(qPrintable(QString("damaged_own_%1").arg(page == 'P' ? "PEM" : QString(page))));
    if (page == 'p') {
        const qint64 body = shapeBytes() - 6;
        QByteArray head("\x30\x84", 2);
        for (int shift = 24; shift >= 0; shift -= 8)
            head += char((body >> shift) & 0xff);
        return repeated(path, head + QByteArray("\x02\x01\x03", 3), randomBytes(4096));
    }
    if (page == 't')
        return repeated(path, QByteArray("\x00\x00\xff\xff", 4), randomBytes(4096));
    const char *label = page == 'k' ? "RSA PRIVATE KEY"
                        : page == 'r' ? "CERTIFICATE REQUEST"
                        : page == '7' ? "PKCS7"
                        : page == 'l' ? "X509 CRL"
                                      : "CERTIFICATE";
    return repeated(path, QByteArray(), BenchCommon::pemBlock(label, QByteArray("\x30\x82\x10\x00", 4) + randomBytes(1500)));
}

// The key page's damaged key blocks with one sound key behind them: the
// key the readers must still find after every damaged block.
QString damagedKeysThenKey()
{
    const QString path = sized("damaged_keys_then_key");
    if (QFile::exists(path))
        return path;
    QFile damaged(damagedOwn('k')), key(rsaKey(false));
    if (!damaged.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        abort();
    writeOrAbort(path, [&](QFile &f) {
        f.write(damaged.readAll());
        f.write(key.readAll());
    });
    return path;
}

// Blocks every one of which another page would take: certificates, or for
// the pages that take certificates, revocation lists.
QString otherKind(char page)
{
    const bool lists = page == 'c' || page == 'P';
    const QString path = sized(lists ? "crl_blocks.pem" : "cert_blocks.pem");
    QFile f(lists ? ordinary().crl : ordinary().cert);
    if (!f.open(QIODevice::ReadOnly))
        abort();
    return repeated(path, QByteArray(), f.readAll());
}

QString base64Lines()
{
    const QByteArray text = randomBytes(3072).toBase64();
    QByteArray lines;
    for (qsizetype at = 0; at < text.size(); at += 64)
        lines += text.mid(at, 64) + "\n";
    return repeated(sized("base64_lines.txt"), QByteArray(), lines);
}

QString binary()
{
    return repeated(sized("binary.bin"), QByteArray(), randomBytes(1 << 20));
}

// Keeps the last message a page showed (the PEM page shows its own).
class QuietShell : public ShellBridge
{
public:
    int askPassword(char *, int, pass_info *) override { return 0; }
    int askNewPassword(char *, int, pass_info *) override { return 0; }
    void showError(const errorEx &err) override { shown = err.getString(); }
    QString getWorkingDir() override { return QDir::tempPath(); }
    void setWorkingDir(const QString &) override {}
    QString shown;
};

QuietShell &shell()
{
    static QuietShell s;
    return s;
}

struct Page {
    const char *option;
    std::function<load_base *()> make;
};

const Page pages[] = {
    { "k", [] { return new load_key; } },     { "r", [] { return new load_req; } },
    { "c", [] { return new load_cert; } },    { "p", [] { return new load_pkcs12; } },
    { "7", [] { return new load_pkcs7; } },   { "l", [] { return new load_crl; } },
    { "t", [] { return new load_temp; } },    { "P", [] { return new load_pem; } },
};

// Resets the peak resident size to the present one (Linux 4.0 on).
void resetPeak()
{
    if (FILE *f = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", f);
        fclose(f);
    }
}

// One pass of the page over the file: what it took or said.
QString givePage(const Page &page, const QString &file)
{
    std::unique_ptr<load_base> loader(page.make());
    shell().shown.clear();
    try {
        std::unique_ptr<pki_base> item(loader->loadFile(file));
        if (item)
            return "taken";
    } catch (const errorEx &e) {
        return e.getString();
    }
    return shell().shown.isEmpty() ? QString("nothing") : shell().shown;
}

// Runs pass once per iteration, the peak resident size reset before it, and
// reports what the last pass added to it (peak_MB).
void measured(benchmark::State &state, const std::function<void()> &pass)
{
    long before = -1;
    for (auto _ : state) {
        state.PauseTiming();
        resetPeak();
        before = BenchCommon::statusKb("VmRSS");
        state.ResumeTiming();
        pass();
    }
    const long peak = BenchCommon::statusKb("VmHWM");
    state.counters["peak_MB"] = peak >= 0 && before >= 0 ? double(peak - before) / 1024 : -1;
}

void pageOnFile(benchmark::State &state, const Page &page, const std::function<QString()> &fileOf)
{
    const QString file = fileOf();
    QString said;
    measured(state, [&] { said = givePage(page, file); });
    state.SetLabel(said.left(120).replace('\n', ' ').toStdString());
}

// The baseline: the file read whole into one buffer, once.
void readWhole(benchmark::State &state, const std::function<QString()> &fileOf)
{
    const QString file = fileOf();
    measured(state, [&] {
        InputFile in(file);
        QByteArray data;
        if (!in.readAll(&data))
            abort();
        benchmark::DoNotOptimize(data.constData());
    });
}

} // namespace

int main(int argc, char **argv)
{
    if (!opensslInit())
        return 1;
    ShellBridge::install(&shell());
    const std::function<QString()> dsa = hugeSubprimeDsa, ssh = opensshBlocks,
                                   many = [] { return rsaKey(true); }, one = [] { return rsaKey(false); };
    const auto onPage = [](const std::string &name, const Page &page, const std::function<QString()> &file) {
        benchmark::RegisterBenchmark((name + "/-" + page.option).c_str(),
                                     [&page, file](benchmark::State &s) { pageOnFile(s, page, file); })
            ->Unit(benchmark::kMillisecond);
    };
    for (const Page &page : pages) {
        onPage("BM_HugeSubprimeDsa", page, dsa);
        onPage("BM_OpensshBlocks", page, ssh);
    }
    benchmark::RegisterBenchmark("BM_OpensshReadWhole", [ssh](benchmark::State &s) { readWhole(s, ssh); })
        ->Unit(benchmark::kMillisecond);
    // The pages that take a key from a PEM file.
    for (const Page &page : pages) {
        if (page.option == std::string("k") || page.option == std::string("P")) {
            onPage("BM_RsaKeyTimes10000", page, many);
            onPage("BM_RsaKeyAlone", page, one);
        }
    }
    // One key of each kind on the key page; a key-shaped file with one huge
    // element on the pages that take a key from it.
    static const Page &keyPage = pages[0], &pemPage = pages[7];
    onPage("BM_Rsa4096KeyAlone", keyPage, [] { return otherKey("rsa4096_one.pem", EVP_PKEY_RSA, 4096); });
    onPage("BM_Dsa2048KeyAlone", keyPage, [] { return otherKey("dsa2048_one.pem", EVP_PKEY_DSA, 2048); });
    for (const bool pkcs8 : { false, true }) {
        for (const bool pem : { false, true }) {
            const std::string name = std::string("BM_HugeElement") + (pkcs8 ? "Pkcs8" : "Ec") + (pem ? "Pem" : "Der");
            const std::function<QString()> file = [pkcs8, pem] { return hugeElementKey(pkcs8, pem); };
            onPage(name, keyPage, file);
            if (pem)
                onPage(name, pemPage, file);
        }
    }
    // The key and PEM pages on damaged key blocks, alone and with a sound
    // key behind them.
    onPage("BM_DamagedKeyBlocks", pemPage, [] { return damagedOwn('k'); });
    for (const Page *page : { &keyPage, &pemPage })
        onPage("BM_DamagedKeyBlocksThenKey", *page, damagedKeysThenKey);
    // Every page on the six shapes, beside reading each file once and the
    // page's ordinary file.
    const std::function<QString(char)> shapes[] = {
        [](char) { return wholeLengthDer(); }, [](char) { return nestedIndefinite(); }, damagedOwn,
        otherKind, [](char) { return base64Lines(); }, [](char) { return binary(); },
    };
    const char *shapeNames[] = { "BM_WholeLengthDer", "BM_NestedIndefinite", "BM_DamagedOwn",
                                 "BM_OtherKind", "BM_Base64NoBegin", "BM_Binary" };
    for (const Page &page : pages) {
        const char option = page.option[0];
        const std::function<QString()> own = [option]() -> QString {
            const Ordinary &o = ordinary();
            switch (option) {
            case 'k': return rsaKey(false);
            case 'r': return o.req;
            case 'p': return o.p12;
            case '7': return o.p7;
            case 'l': return o.crl;
            case 't': return o.temp;
            default: return o.cert;
            }
        };
        onPage("BM_Ordinary", page, own);
        for (size_t i = 0; i < std::size(shapes); i++) {
            const std::function<QString(char)> shape = shapes[i];
            const std::function<QString()> file = [shape, option] { return shape(option); };
            onPage(shapeNames[i], page, file);
            // Damaged blocks and other blocks differ by page; the other
            // shapes are one file for every page.
            const bool perPage = i == 2 || i == 3;
            if (!perPage && option != 'k')
                continue;
            benchmark::RegisterBenchmark((std::string(shapeNames[i]) + "ReadWhole/-" + page.option).c_str(),
                                         [file](benchmark::State &s) { readWhole(s, file); })
                ->Unit(benchmark::kMillisecond);
        }
    }
    return BenchCommon::runBenchmarks(argc, argv);
}
