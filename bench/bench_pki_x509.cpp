// Reading certificate records: pki_x509::fromData on 10,000 record bodies
// (a fresh item per record, as a list reads its records, asking for what a
// list asks at open: the name keys and the serial) against decoding the same
// certificate DER with d2i_X509 alone; and the same records decoded in full
// afterwards, as when every certificate's details are asked for.

#include <benchmark/benchmark.h>

#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "db_file.h"
#include "opensslInit.h"
#include "openssl_ptr.h"
#include "pki_key.h"
#include "pki_x509.h"

namespace {

enum { RECORDS = 10000 };

struct Fixture {
    QByteArray body;
    QByteArray der;

    Fixture()
    {
        opensslInit();
        EVP_PKEY *pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
        pki_key key(pkey);
        key.encryptWithEmptyPass();

        pki_x509 c("bench");
        x509name name;
        name.addEntryByNid(NID_commonName, "Bench CA");
        name.addEntryByNid(NID_organizationName, "Rozi");
        c.setSubject(name);
        c.setIssuer(name);
        c.setPubKey(&key);
        c.setSerial(a1int(4711));
        a1time from, to;
        from.setDateTime(2020, 1, 1, 0, 0, 0);
        to.setDateTime(2060, 1, 1, 0, 0, 0);
        c.setNotBefore(from);
        c.setNotAfter(to);
        X509V3_CTX ctx;
        X509V3_set_ctx(&ctx, c.getCert(), c.getCert(), nullptr, nullptr, 0);
        for (const auto &[nid, value] : { std::pair<int, const char *>(NID_basic_constraints, "critical,CA:TRUE"),
                                          { NID_key_usage, "keyCertSign,cRLSign" },
                                          { NID_subject_key_identifier, "hash" } }) {
            x509ext e;
            e.create(nid, value, &ctx);
            c.addExtension(e);
        }
        c.sign(&key, EVP_sha256());
        c.setCaTemplate("Server");
        body = c.toData();

        const int len = i2d_X509(c.getCert(), nullptr);
        der = QByteArray(len, '\0');
        unsigned char *p = reinterpret_cast<unsigned char *>(der.data());
        i2d_X509(c.getCert(), &p);
    }
};

const Fixture &fixture()
{
    static const Fixture f;
    return f;
}

// Reads RECORDS record bodies into fresh items, asking each what `ask` asks.
template <typename Ask>
void readRecords(benchmark::State &state, Ask ask)
{
    const Fixture &f = fixture();
    db_header head {};
    head.len = uint32_t(DB_HEADER_SIZE + f.body.size());
    const auto *p = reinterpret_cast<const unsigned char *>(f.body.constData());
    for (auto _ : state) {
        for (int i = 0; i < RECORDS; i++) {
            pki_x509 item;
            item.fromData(p, &head);
            ask(item);
        }
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}

void BM_fromData(benchmark::State &state)
{
    readRecords(state, [](pki_x509 &item) {
        benchmark::DoNotOptimize(item.subjectKey());
        benchmark::DoNotOptimize(item.getSerial());
    });
}

void BM_fromDataDecoded(benchmark::State &state)
{
    readRecords(state, [](pki_x509 &item) { benchmark::DoNotOptimize(item.getCert()); });
}

void BM_d2i_X509(benchmark::State &state)
{
    const Fixture &f = fixture();
    for (auto _ : state) {
        for (int i = 0; i < RECORDS; i++) {
            const auto *p = reinterpret_cast<const unsigned char *>(f.der.constData());
            X509Ptr x(d2i_X509(nullptr, &p, long(f.der.size())));
            benchmark::DoNotOptimize(x.get());
        }
    }
    state.SetItemsProcessed(state.iterations() * RECORDS);
}

} // namespace

BENCHMARK(BM_fromData)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_fromDataDecoded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_d2i_X509)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
