#!/usr/bin/env python3
"""Render bench/README.md from the JSON files the benchmarks wrote.

Called by bench/report.sh; standard library only. Every figure of ours is
set beside its baseline (the same work done with libcrypto alone, or a plain
copy of the same file) and divided by it: a ratio of 1.00 means no cost on
top of the baseline, 1.25 means 25 % more time.
"""

import argparse
import json
import os
import re
import statistics
import sys

# Which figure is ours, which is its baseline, per family. A row is
# (what, ours, baseline or None[, goal for the ratio]); the names are the run
# names without the "/iterations:N", "/repeats:N", "/real_time" and
# "/manual_time" suffixes. "counters" rows show what a benchmark counted
# itself: (what, benchmark, counter, unit). "size" names the benchmark whose
# items per iteration stand for {n} in the texts; "notes" are paragraphs
# after the tables.
FAMILIES = [
    {
        "title": "Record file",
        "binary": "bench_db_file",
        "about": "A database of 100,000 certificate records with 200-byte bodies; for "
                 "compaction a 100 MB database (93,000 records of 1,024-byte bodies). Every "
                 "write waits for its sync (`fdatasync`), so the writing rows are wall-clock "
                 "time on the disk under `$TMPDIR`; imported and saved items have 1,500-byte "
                 "bodies.",
        "rows": [
            ("Walk 100,000 record headers", "BM_walk/100000", None),
            ("Find the last of 100,000 records", "BM_findLast/100000", None),
            ("Walk 100,000 records, loading each body", "BM_walkAndLoad/100000", None),
            ("`setRecord`, same size, behind 100 records", "BM_setRecordSameSize/100", None),
            ("`setRecord`, same size, behind 100,000 records", "BM_setRecordSameSize/100000", None),
            ("`setRecord`, size changes, behind 100 records", "BM_setRecordOtherSize/100", None),
            ("`setRecord`, size changes, behind 100,000 records", "BM_setRecordOtherSize/100000",
             None),
            ("`uniqueName` with 1,000 clashing names", "BM_uniqueName", None),
            ("Open 100,000 records for work (`openDatabase`, names kept)", "BM_openDatabase", None),
            ("`uniqueName` in 100,000 records, names known", "BM_uniqueNameIn100k/1", None),
            ("`uniqueName` in 100,000 records after a batch erasure (a walk)",
             "BM_uniqueNameIn100k/0", None),
            ("One item saved (`setRecord`, synced), behind 100 records", "BM_saveSynced/100", None),
            ("One item saved (`setRecord`, synced), behind 100,000 records", "BM_saveSynced/100000",
             None),
            ("One item added (`addRecord`, synced), behind 100 records", "BM_addSynced/100", None),
            ("One item added (`addRecord`, synced), behind 100,000 records", "BM_addSynced/100000",
             None),
            ("Import of 10,000 items in one batch, empty file / plain appends with one sync",
             "BM_import10k/0", "BM_plainAppend10k"),
            ("Import of 10,000 items in one batch, behind 100,000 records / plain appends with "
             "one sync", "BM_import10k/100000", "BM_plainAppend10k"),
            ("Import of 1,000 items without a batch (a handle and a sync each)",
             "BM_importUnbatched1k", None),
            ("Compaction of 100 MB, nothing dropped / plain copy", "BM_compact100MB",
             "BM_plainCopy100MB"),
            ("Compaction of 100 MB, nothing dropped / plain copy with fsync", "BM_compact100MB",
             "BM_plainCopyFsync100MB"),
            ("Compaction of 100 MB, every tenth record dropped / plain copy with fsync",
             "BM_compact100MBDropTenth", "BM_plainCopyFsync100MB"),
            ("One record found by name in a new handle, 1,000 records", "BM_findOne/1000", None),
            ("One record found by name in a new handle, 10,000 records", "BM_findOne/10000",
             None),
            ("One record found by name in a new handle, 100,000 records", "BM_findOne/100000",
             None),
            ("One record set by name in a new handle (synced), 1,000 records", "BM_setOne/1000",
             None),
            ("One record set by name in a new handle (synced), 10,000 records",
             "BM_setOne/10000", None),
            ("One record set by name in a new handle (synced), 100,000 records",
             "BM_setOne/100000", None),
            ("A selection of 1,000 found and erased in one batch, 10,000 records",
             "BM_eraseSelection/10000", None),
            ("A selection of 1,000 found and erased in one batch, 100,000 records",
             "BM_eraseSelection/100000", None),
        ],
    },
    {
        "title": "Keys",
        "binary": "bench_pki_key",
        "about": "`pki_key` against the same work written directly against libcrypto (same "
                 "cipher, key derivation and encodings). Encryption, decryption and the round "
                 "trip use a 2048-bit RSA and a 2048-bit DSA key. A generated key takes a "
                 "random number of tries to find its primes, so generation runs five "
                 "repetitions of at least {keygen} s each.",
        "rows": [
            ("Generation, RSA 2048", "BM_GenerateItem/6/2048", "BM_GenerateDirect/6/2048"),
            ("Generation, DSA 1024", "BM_GenerateItem/116/1024", "BM_GenerateDirect/116/1024"),
            ("Encryption of the private part, RSA", "BM_EncryptItem/6", "BM_EncryptDirect/6"),
            ("Encryption of the private part, DSA", "BM_EncryptItem/116", "BM_EncryptDirect/116"),
            ("Decryption of the private part, RSA", "BM_DecryptItem/6", "BM_DecryptDirect/6"),
            ("Decryption of the private part, DSA", "BM_DecryptItem/116", "BM_DecryptDirect/116"),
            ("Record round trip (body written and read back), RSA", "BM_RecordRoundTripItem/6",
             "BM_RecordRoundTripDirect/6"),
            ("Record round trip (body written and read back), DSA", "BM_RecordRoundTripItem/116",
             "BM_RecordRoundTripDirect/116"),
        ],
    },
    {
        "title": "Certificates",
        "binary": "bench_pki_x509",
        "about": "10,000 certificate records read with `pki_x509::fromData`, a fresh item per "
                 "record, against decoding the same DER 10,000 times with `d2i_X509` alone.",
        "rows": [
            ("10,000 certificate records / `d2i_X509` alone", "BM_fromData", "BM_d2i_X509"),
            ("10,000 certificate records, each then decoded in full (`getCert`) / `d2i_X509` "
             "alone", "BM_fromDataDecoded", "BM_d2i_X509"),
        ],
    },
    {
        "title": "Certificate list",
        "binary": "bench_db_x509",
        "about": "The first run makes the fixture, a database of 100,000 certificate records "
                 "under `$TMPDIR` (ten self-signed 2048-bit RSA CAs; 99,990 leaves with a "
                 "2048-bit RSA key, each signed by one of the CAs; every leaf stored before its "
                 "CA, the worst order for placing them), and reuses it afterwards. *Open* "
                 "constructs `db_x509` over the file: every record read, every signer link found "
                 "and its signature checked, the tree built; the list's destruction is not "
                 "timed. *Peak memory* is the maximum resident size of a child process that "
                 "does nothing but open the database. The timed rows are one pass per "
                 "repetition, three repetitions (the binary sets them).",
        "rows": [
            ("Open, 100,000 certificates / `d2i_X509` alone", "BM_OpenDatabase",
             "BM_D2iX509Alone", "≤ 0.5"),
            ("Open with an (empty) key list beside it, as the program opens a database / "
             "`d2i_X509` alone", "BM_OpenDatabaseWithKeyList", "BM_D2iX509Alone", "≤ 0.5"),
            ("Switching the view (one switch, 100,000 certificates) / the open",
             "BM_ToggleView", "BM_OpenDatabase", "≤ 0.1"),
        ],
        "counters": [
            ("Peak memory of the open", "BM_OpenPeakMemory", "peak_MB", "MB"),
            ("DER of the 100,000 certificates", "BM_OpenPeakMemory", "der_MB", "MB"),
            ("Goal for the peak: 3 × DER + 50 MB", "BM_OpenPeakMemory", "goal_MB", "MB"),
        ],
        "notes": [
            "Where the open goes: each leaf's record is parsed once into its DER and where its "
            "parts lie (the structure checked as the library's decoder checks it, names decoded "
            "to compute their canonical keys, then dropped), and its signer link is checked over "
            "the raw to-be-signed bytes with the CA's key (nearly all of it the RSA operation). "
            "The ten CAs are decoded in full, the leaves never; with a key list beside it each "
            "certificate looks for its key by the key's bits, no key decoded. The first open of "
            "a run is the slowest (the heap grows); it is one of the three.",
        ],
    },
    {
        "title": "Opening a database with its keys",
        "binary": "bench_db_x509super",
        "about": "Two databases of 100,000 certificates under `$TMPDIR`, made by the first run "
                 "and reused (ten self-signed 2048-bit RSA CAs; 99,990 leaves, each signed by one "
                 "of them and stored before its CA). *Shared* (`/0`): the leaves share one "
                 "2048-bit RSA key, held in the database as a private key. *Own* (`/1`): every "
                 "certificate has its own private key in the database (100,000 keys, 1024-bit "
                 "leaf keys). *Open* makes the key, request and certificate lists as the "
                 "program does (`DbListsFactory`): every record read, every signer link found, "
                 "every certificate linked to its key. The baseline decodes the same "
                 "certificates with `d2i_X509` and the keys' public parts with `d2i_PUBKEY`. "
                 "*Peak memory* is the peak resident size (`VmHWM`) of a child process that only "
                 "opens the database; its DER is every record body read.",
        "rows": [
            ("Open, one key for all leaves / decoding alone", "BM_OpenDatabase/0",
             "BM_DecodeAlone/0", "≤ 0.5"),
            ("Open, a key for every certificate / decoding alone", "BM_OpenDatabase/1",
             "BM_DecodeAlone/1", "≤ 0.5"),
        ],
        "counters": [
            ("Peak memory, one key for all leaves", "BM_OpenPeakMemory/0", "peak_MB", "MB"),
            ("Record bodies read, one key for all leaves", "BM_OpenPeakMemory/0", "der_MB", "MB"),
            ("Goal for that peak: 3 × bodies + 50 MB", "BM_OpenPeakMemory/0", "goal_MB", "MB"),
            ("Peak memory, a key for every certificate", "BM_OpenPeakMemory/1", "peak_MB", "MB"),
            ("Record bodies read, a key for every certificate", "BM_OpenPeakMemory/1", "der_MB",
             "MB"),
            ("Goal for that peak: 3 × bodies + 50 MB", "BM_OpenPeakMemory/1", "goal_MB", "MB"),
        ],
    },
    {
        "title": "Item list model",
        "binary": "bench_db_base",
        "about": "100,000 items in one list (`db_base`), shaped like certificate rows: name, "
                 "subject, serial (upper-case hexadecimal, 1 to 4 bytes), date and state, in a "
                 "fixed random order. The baseline is `std::sort` of the same 100,000 texts of "
                 "the column (a copy of a `std::vector<QString>`, made outside the timing), with "
                 "the same ordering: plain text order, and for the certificate view's serial "
                 "column length first, then text. Insertion is compared with `std::sort` of the "
                 "names, the work a sorted view must at least do.",
        "rows": [
            ("100,000 items taken in (`attachPKI`), no view", "BM_attachNoView/100000",
             "BM_stdSort/0/0"),
            ("100,000 items read from the database file (`readPKIs`, no view yet, as when a "
             "database opens)", "BM_readPKIs/100000", "BM_stdSort/0/0"),
            ("100,000 items taken in one by one (`attachPKI`), list shown in a view sorted by "
             "name", "BM_attachSortedView/100000", "BM_stdSort/0/0"),
            ("100,000 items in one `addPKIs` batch, list shown in a view sorted by name",
             "BM_addPKIsSortedView/100000", "BM_stdSort/0/0"),
            ("Proxy sort by name (column 0)", "BM_proxySort/0/0", "BM_stdSort/0/0"),
            ("Proxy sort by subject (column 1)", "BM_proxySort/1/0", "BM_stdSort/1/0"),
            ("Proxy sort by serial (column 2), plain proxy, text order", "BM_proxySort/2/0",
             "BM_stdSort/2/0"),
            ("Proxy sort by serial (column 2), certificate view's `RezProxyModel`",
             "BM_proxySort/2/1", "BM_stdSort/2/1"),
            ("Proxy sort by date (column 3)", "BM_proxySort/3/0", "BM_stdSort/3/0"),
            ("Proxy sort by state (column 4, three distinct texts)", "BM_proxySort/4/0",
             "BM_stdSort/4/0"),
            ("1,000 items in one `addPKIs` batch into a list of 100,000 shown sorted by name, "
             "the new names falling between the old ones", "BM_importIntoShownList/1000", None),
            ("1,000 new items stored into an empty database file (`addPKIs`)",
             "BM_addPKIs/1000", None),
            ("10,000 new items stored into an empty database file (`addPKIs`)",
             "BM_addPKIs/10000", None),
        ],
        "notes": [
            "What the figures say:",
            "- The model itself is cheap: taking in an item costs a fraction of what sorting "
            "the names costs. Opening a database is dominated by reading the records.",
            "- A proxy sort costs many times `std::sort`. Per comparison the proxy asks the "
            "list for two indexes and two cells (`index`, `data`, the item's virtual "
            "`columnData`, a `QVariant`); with 100,000 items scattered over the heap, those "
            "calls are mostly waits for memory (a profile puts over 60 % of the time in "
            "`db_base::data` and the items' `columnData`, on their first touch of each item). "
            "Half a second to sort 100,000 rows on a header click stays acceptable.",
            "- A sorted view places each new row on its own, at a cost that grows with the "
            "rows it shows. `addPKIs` with at least `db_base::BULK_RESET_ITEMS` (10,000) items "
            "therefore resets the model once and lets the views sort once, at the price of "
            "the views' selection and expanded rows. Below that, rows are announced one by "
            "one, which is cheaper than a full sort.",
            "- Storing new items walks the file once per unique name "
            "(`db_file::uniqueName`): quadratic until the record file's batch form keeps the "
            "names in memory.",
        ],
    },
    {
        "title": "Key generation through the key list",
        "binary": "bench_db_key",
        "about": "Key generation through the key list (worker thread, encryption of the "
                 "private part, record, model row) against `EVP_PKEY_keygen` alone, and the "
                 "longest stall of the window's event loop while the list generates. RSA "
                 "generation time depends on how many candidates the prime search tries, which "
                 "varies widely from key to key; so that the comparison measures the list and "
                 "not luck, the library's random generator is replaced by a seeded one: "
                 "iteration i of either side generates the very same key (30 keys of 2048 "
                 "bits, 8 of 4096 per repetition). Times are wall-clock. The paired rows run "
                 "both sides on each seed, one after the other.",
        "rows": [
            ("RSA 2048 through the list / `EVP_PKEY_keygen` alone", "BM_KeyListGenerate/2048",
             "BM_KeygenAlone/2048"),
            ("RSA 4096 through the list / `EVP_PKEY_keygen` alone", "BM_KeyListGenerate/4096",
             "BM_KeygenAlone/4096"),
        ],
        "counters": [
            ("RSA 2048, paired: list / alone, wall-clock", "BM_KeyListVsKeygenPaired/2048",
             "list_over_alone", "ratio"),
            ("RSA 2048, paired: list / alone, CPU", "BM_KeyListVsKeygenPaired/2048",
             "cpu_list_over_alone", "ratio"),
            ("RSA 2048, paired: one key alone", "BM_KeyListVsKeygenPaired/2048", "alone_ms",
             "ms"),
            ("RSA 2048, paired: one key through the list", "BM_KeyListVsKeygenPaired/2048",
             "list_ms", "ms"),
            ("RSA 4096, paired: list / alone, wall-clock", "BM_KeyListVsKeygenPaired/4096",
             "list_over_alone", "ratio"),
            ("RSA 4096, paired: list / alone, CPU", "BM_KeyListVsKeygenPaired/4096",
             "cpu_list_over_alone", "ratio"),
            ("RSA 4096, paired: one key alone", "BM_KeyListVsKeygenPaired/4096", "alone_ms",
             "ms"),
            ("RSA 4096, paired: one key through the list", "BM_KeyListVsKeygenPaired/4096",
             "list_ms", "ms"),
            ("Longest stall of the event loop, RSA 2048 through the list",
             "BM_KeyListGenerate/2048", "longest_stall_ms", "ms"),
            ("Longest stall of the event loop, RSA 4096 through the list",
             "BM_KeyListGenerate/4096", "longest_stall_ms", "ms"),
            ("Longest stall of an idle event loop (a 10 ms timer for two seconds: the "
             "machine's own share)", "BM_IdleEventLoopStall", "longest_stall_ms", "ms"),
        ],
    },
    {
        "title": "Revocation lists",
        "binary": "bench_db_crl",
        "size": "BM_d2i_X509_CRL",
        "about": "Importing a revocation list into a database: a CRL of {n} entries (every "
                 "serial a certificate of the database) imported into the CRL list of a "
                 "database holding {n} certificates issued by the list's CA (decode, store, "
                 "issuer link and revocation marks), against decoding the same CRL with "
                 "`d2i_X509_CRL` alone. The fixture is made afresh by each run under "
                 "`$TMPDIR`; `ROZI_BENCH_CRL_N` sets another size.",
        "rows": [
            ("Import of a CRL of {n} entries / `d2i_X509_CRL` alone", "BM_importCrl",
             "BM_d2i_X509_CRL"),
        ],
        "counters": [
            ("Certificates marked revoked by the import", "BM_importCrl", "marked", "count"),
            ("The import taken apart (`BM_importCrlSteps`, CPU): decoding the record",
             "BM_importCrlSteps", "decode_ms", "ms"),
            ("… encoding it for the file", "BM_importCrlSteps", "encode_ms", "ms"),
            ("… its unique name", "BM_importCrlSteps", "name_ms", "ms"),
            ("… appending it, synced", "BM_importCrlSteps", "append_ms", "ms"),
            ("… attaching it: issuer found, certificates marked", "BM_importCrlSteps",
             "attach_ms", "ms"),
        ],
    },
    {
        "title": "Key page refusals",
        "binary": "bench_key_refusal",
        "about": "A 200 MiB file that holds no key, given to the key page (`pki_key::loadFromFile`), "
                 "against reading the same file whole through `InputFile`: an OpenSSH private-key "
                 "block repeated, and a trust bundle (one certificate's PEM block repeated). The "
                 "files are made by each run under `$TMPDIR`.",
        "rows": [
            ("200 MiB of OpenSSH key blocks refused / read whole", "BM_RefuseOpensshKey",
             "BM_ReadWhole"),
            ("200 MiB trust bundle refused / read whole", "BM_RefuseTrustBundle", "BM_ReadWhole"),
        ],
    },
    {
        "title": "Every import page given a hostile file",
        "binary": "bench_page_refusal",
        "about": "Each import descriptor of the command line (`rozi -<page> FILE`) given three files "
                 "that are no ordinary work: a bare DSA public key whose p has 10,000 bits and whose "
                 "q is the odd part of p - 1 (9,996 bits); 200 MiB of OpenSSH private-key blocks; one "
                 "2048-bit RSA key repeated 10,000 times (17 MB). Baselines: reading the 200 MiB file "
                 "whole once (`InputFile`), and the page reading the key alone. Peak memory is what "
                 "the pass added to the resident size (VmHWM reset before it). The fixtures are made "
                 "once under `$TMPDIR/rozi_bench_page_refusal` (the 10,000-bit prime takes minutes).",
        "rows": [
            ("The 10,000-bit DSA key with a 9,996-bit q, key page (`-k`) / 200 MiB read whole",
             "BM_HugeSubprimeDsa/-k", "BM_OpensshReadWhole"),
            ("The 10,000-bit DSA key with a 9,996-bit q, request page (`-r`) / 200 MiB read whole",
             "BM_HugeSubprimeDsa/-r", "BM_OpensshReadWhole"),
            ("The 10,000-bit DSA key with a 9,996-bit q, certificate page (`-c`) / 200 MiB read whole",
             "BM_HugeSubprimeDsa/-c", "BM_OpensshReadWhole"),
            ("The 10,000-bit DSA key with a 9,996-bit q, PKCS#12 page (`-p`) / 200 MiB read whole",
             "BM_HugeSubprimeDsa/-p", "BM_OpensshReadWhole"),
            ("The 10,000-bit DSA key with a 9,996-bit q, PKCS#7 page (`-7`) / 200 MiB read whole",
             "BM_HugeSubprimeDsa/-7", "BM_OpensshReadWhole"),
            ("The 10,000-bit DSA key with a 9,996-bit q, revocation list page (`-l`) / 200 MiB read whole",
             "BM_HugeSubprimeDsa/-l", "BM_OpensshReadWhole"),
            ("The 10,000-bit DSA key with a 9,996-bit q, template page (`-t`) / 200 MiB read whole",
             "BM_HugeSubprimeDsa/-t", "BM_OpensshReadWhole"),
            ("The 10,000-bit DSA key with a 9,996-bit q, PEM page (`-P`) / 200 MiB read whole",
             "BM_HugeSubprimeDsa/-P", "BM_OpensshReadWhole"),
            ("200 MiB of OpenSSH key blocks, key page (`-k`) / read whole",
             "BM_OpensshBlocks/-k", "BM_OpensshReadWhole"),
            ("200 MiB of OpenSSH key blocks, request page (`-r`) / read whole",
             "BM_OpensshBlocks/-r", "BM_OpensshReadWhole"),
            ("200 MiB of OpenSSH key blocks, certificate page (`-c`) / read whole",
             "BM_OpensshBlocks/-c", "BM_OpensshReadWhole"),
            ("200 MiB of OpenSSH key blocks, PKCS#12 page (`-p`) / read whole",
             "BM_OpensshBlocks/-p", "BM_OpensshReadWhole"),
            ("200 MiB of OpenSSH key blocks, PKCS#7 page (`-7`) / read whole",
             "BM_OpensshBlocks/-7", "BM_OpensshReadWhole"),
            ("200 MiB of OpenSSH key blocks, revocation list page (`-l`) / read whole",
             "BM_OpensshBlocks/-l", "BM_OpensshReadWhole"),
            ("200 MiB of OpenSSH key blocks, template page (`-t`) / read whole",
             "BM_OpensshBlocks/-t", "BM_OpensshReadWhole"),
            ("200 MiB of OpenSSH key blocks, PEM page (`-P`) / read whole",
             "BM_OpensshBlocks/-P", "BM_OpensshReadWhole"),
            ("One RSA key 10,000 times in one file, key page (`-k`) / the key alone",
             "BM_RsaKeyTimes10000/-k", "BM_RsaKeyAlone/-k"),
            ("One RSA key 10,000 times in one file, PEM page (`-P`) / the key alone",
             "BM_RsaKeyTimes10000/-P", "BM_RsaKeyAlone/-P"),
        ],
        "counters": [
            ("Peak memory added, OpenSSH blocks, key page", "BM_OpensshBlocks/-k", "peak_MB", "MB"),
            ("Peak memory added, OpenSSH blocks, request page", "BM_OpensshBlocks/-r", "peak_MB", "MB"),
            ("Peak memory added, OpenSSH blocks, certificate page", "BM_OpensshBlocks/-c", "peak_MB", "MB"),
            ("Peak memory added, OpenSSH blocks, PKCS#12 page", "BM_OpensshBlocks/-p", "peak_MB", "MB"),
            ("Peak memory added, OpenSSH blocks, PKCS#7 page", "BM_OpensshBlocks/-7", "peak_MB", "MB"),
            ("Peak memory added, OpenSSH blocks, revocation list page", "BM_OpensshBlocks/-l", "peak_MB", "MB"),
            ("Peak memory added, OpenSSH blocks, template page", "BM_OpensshBlocks/-t", "peak_MB", "MB"),
            ("Peak memory added, OpenSSH blocks, PEM page", "BM_OpensshBlocks/-P", "peak_MB", "MB"),
            ("Peak memory added, the 200 MiB read whole", "BM_OpensshReadWhole", "peak_MB", "MB"),
        ],
    },
    {
        "title": "Import",
        "binary": "bench_import",
        "about": "Import of a PKCS#7 bundle of self-signed certificates through the descriptor, "
                 "the collector and the certificate list of an opened database (opening it is "
                 "not timed), against decoding the same bundle and appending the same records "
                 "with the item layer alone (one record-file batch). Both run into an empty "
                 "database and into one already holding many certificates; one pass per "
                 "repetition. Bundles and databases are made by each run under `$TMPDIR`.",
        "rows": [
            ("1,000 certificates into an empty database / item layer alone",
             "BM_ImportThroughCollector/1000/0", "BM_ItemLayerOnly/1000/0"),
            ("1,000 certificates into a database of 10,000 / item layer alone",
             "BM_ImportThroughCollector/1000/10000", "BM_ItemLayerOnly/1000/10000"),
            ("1,000 certificates into a database of 100,000 / item layer alone",
             "BM_ImportThroughCollector/1000/100000", "BM_ItemLayerOnly/1000/100000"),
            ("10,000 certificates into an empty database / item layer alone",
             "BM_ImportThroughCollector/10000/0", "BM_ItemLayerOnly/10000/0"),
            ("10,000 certificates into a database of 100,000 / item layer alone",
             "BM_ImportThroughCollector/10000/100000", "BM_ItemLayerOnly/10000/100000"),
            ("1,000 certificates from a PEM file into an empty database / item layer alone",
             "BM_ImportPemThroughCollector/1000/0", "BM_ItemLayerOnly/1000/0"),
            ("10,000 certificates from a PEM file into an empty database / item layer alone",
             "BM_ImportPemThroughCollector/10000/0", "BM_ItemLayerOnly/10000/0"),
            ("10,000 certificates from a PEM file into a database of 100,000 / item layer "
             "alone", "BM_ImportPemThroughCollector/10000/100000",
             "BM_ItemLayerOnly/10000/100000"),
            ("A DER bundle of 3,000 given to the certificate tab, to its refusal / reading it "
             "on its own tab", "BM_RefuseBundleOnCertificateTab/3000",
             "BM_ReadBundleOnItsTab/3000"),
            ("A DER bundle of 3,000 given to the key tab, to its refusal / reading it on its "
             "own tab", "BM_RefuseBundleOnKeyTab/3000", "BM_ReadBundleOnItsTab/3000"),
            ("The one certificate of a PEM file with 1,720,000 other blocks, through the "
             "certificate tab and the collector (the box names what was left out)",
             "BM_ImportCertAmongManyBlocks/1720000", None),
        ],
    },
    {
        "title": "Certificate list with the window's views",
        "binary": "bench_list_views",
        "about": "The lists run as the operator has them: the five lists of an opened database "
                 "(`DbListsFactory`), each set as the model of its view (`RezTreeView`, "
                 "`CertTreeView` for certificates) with the view's sort proxy sorting by the name "
                 "column, the certificate tab in front of a shown window, and after each "
                 "operation one turn of the event loop, so the views sort, lay out and paint "
                 "what changed. The first run makes the fixtures under "
                 "`$TMPDIR/rozi_bench_list_views` and keeps them: a database of 100,000 "
                 "certificates (ten CAs with 2048-bit RSA keys; the first CA has 10,000 leaves, "
                 "the others share the rest), a DER PKCS#7 bundle of 10,010 certificates (ten "
                 "CAs of its own, each after its 1,000 leaves), and a revocation list of the "
                 "first CA with 100,000 entries, 10,000 of which are certificates of the "
                 "database. *Import*: the bundle through `load_pkcs7`, the collector "
                 "(`ImportMulti::addItem`, then \"全部导入(&A)\") and the certificate list; "
                 "copying and opening the database are not timed. *Delete*: the CA with "
                 "10,000 certificates under it, selected in the view. *Switch*: one "
                 "`db_x509::toggleView` of the 100,000. *Open*: the same database opened with "
                 "the views attached. *Revocation list*: read from its file and taken in "
                 "(stored, issuer found, 10,000 certificates marked).",
        "rows": [
            ("10,010 certificates from a PKCS#7 bundle into an empty database / `d2i_X509` "
             "of the bundle's certificates", "BM_importBundle/0", "BM_d2iBundle", "≤ 1.5"),
            ("10,010 certificates from a PKCS#7 bundle into a database of 100,000 / "
             "`d2i_X509` of the bundle's certificates", "BM_importBundle/1", "BM_d2iBundle",
             "≤ 1.5"),
            ("Deleting a CA with 10,000 certificates under it / the open", "BM_deleteCa",
             "BM_openHeld", "≤ 0.1"),
            ("Switching the view of 100,000 certificates / the open", "BM_toggleView",
             "BM_openHeld", "≤ 0.1"),
            ("A revocation list of 100,000 entries marking 10,000 certificates / `d2i_X509` "
             "of those 10,000", "BM_importCrl", "BM_d2iMarked", "≤ 2"),
        ],
        "counters": [
            ("Into the empty database: reading the bundle", "BM_importBundle/0", "load_ms", "ms"),
            ("Into the empty database: unpacking it into the collector", "BM_importBundle/0",
             "collect_ms", "ms"),
            ("Into the empty database: the click", "BM_importBundle/0", "import_ms", "ms"),
            ("Into the empty database: the event loop's turn afterwards", "BM_importBundle/0",
             "after_ms", "ms"),
            ("Into the 100,000: reading the bundle", "BM_importBundle/1", "load_ms", "ms"),
            ("Into the 100,000: unpacking it into the collector", "BM_importBundle/1",
             "collect_ms", "ms"),
            ("Into the 100,000: the click", "BM_importBundle/1", "import_ms", "ms"),
            ("Into the 100,000: the event loop's turn afterwards", "BM_importBundle/1",
             "after_ms", "ms"),
            ("Certificates marked by the revocation list", "BM_importCrl", "marked", "count"),
        ],
        "notes": [
            "Rows that change parent together move in one change of the model "
            "(`db_base::moveItems`), and inside an import batch a CA's adoptions wait for the "
            "batch's end, so a bundle of ten CAs costs the view one sort. The proxies sort by "
            "a role of typed values (cached serial keys, dates and trust as numbers), and a new "
            "row takes its sorted place at once, by a binary search among its siblings. Reading the bundle walks the "
            "PKCS#7 with the library's grammar but keeps each certificate as its DER, parsed "
            "as a record is (no public key decoded); the click's largest part is checking "
            "each leaf's signature with its CA's key.",
        ],
    },
]

# The programs that print their own figures instead of running Google
# Benchmark's loop: report.sh keeps what they print in <binary>.txt, and
# the family's "kind" names the table that reads it ("sizes" reads the JSON
# counters of benchmarks run per database size).
FAMILIES += [
    {
        "title": "Deleting and undeleting many certificates through the main window",
        "binary": "bench_actions_batch",
        "kind": "batch",
        "about": "The program's main window (`MainWindow`, shown offscreen) over a database of N "
                 "certificates: one CA and N − 1 leaves below it, each leaf holding its private "
                 "key from a pool of 64 keys in the database (1024-bit RSA). *Open*: the window "
                 "opens the database (every list read, every key linked, the views filled). "
                 "*Delete*: 10,000 leaves (all of them where N is at most 10,000), every "
                 "N/10,000-th row of the view, selected in the certificate view and deleted "
                 "through its delete button, the question answered. *Undelete*: the window's "
                 "undelete, the collector it shows accepted with everything it offers. Each "
                 "action is timed with the event loop's turn after it (the views laying "
                 "themselves out), as process CPU time and wall-clock time; the ratios divide CPU "
                 "times. The databases are made once under `$TMPDIR` "
                 "(`rozi_bench_actions_batch_N.vdb`: a few seconds for 10,000, several minutes "
                 "for 100,000) and copied for every run; `BENCH_ACTIONS_SIZES` sets other sizes.",
        "notes": [
            "How to read it: *delete / open* and *undelete / open* say what one click on 10,000 "
            "rows costs against opening the same database, the work every session does once. "
            "A batch action that grows with N faster than the open (the ratio rising from row to "
            "row) is walking the list or the file once per item. *Left* and *back* check the "
            "work: the leaves left below the CA after the delete, and below it again after the "
            "undelete.",
        ],
    },
    {
        "title": "Single actions at 1,000, 10,000 and 100,000 certificates",
        "binary": "bench_actions_single",
        "kind": "sizes",
        "about": "One operator action on a database of 1,000, 10,000 and 100,000 certificates, "
                 "with the window's views attached as the program has them (the five lists in "
                 "their views and sort proxies, the certificate tab in front). Each database has "
                 "one CA (2048-bit RSA, with its key) that issued every other certificate, sixteen "
                 "leaf keys in the database shared by the leaves, one leaf whose key is not in the "
                 "database and one request. *Revoke*: one leaf revoked (restoring it is not "
                 "timed; 20 per run). *Sign*: the request signed through the wizard, which is "
                 "shown, offers its signers and is accepted at once (5 per run); the CPU of the "
                 "0.5 s after each (whatever the views leave for later) is counted apart. "
                 "*Import key*: the missing leaf's "
                 "key imported into the key list, the certificate linking to it (deleting it "
                 "again is not timed; 10 per run). *Export*: a PKCS#7 file of every certificate "
                 "(`writePkcs7File`), with the certificates left decoded after it and the "
                 "resident memory it added. Every action includes the event loop's turn after "
                 "it. The fixtures are made once under `$TMPDIR` "
                 "(`rozi_bench_actions_N.vdb`, the CA's and the extra key beside them: about a "
                 "minute for 100,000 on four threads) and copied for every benchmark.",
        "rows": [
            ("Revoke one certificate", "BM_Revoke", "cpu_ms", "wall_ms"),
            ("Sign the request (wizard, OK)", "BM_SignThroughWizard", "cpu_ms", "wall_ms"),
            ("CPU in the 0.5 s after signing", "BM_SignThroughWizard", "settle_cpu_ms", None),
            ("Import one key", "BM_ImportKey", "cpu_ms", "wall_ms"),
            ("PKCS#7 export of all", "BM_ExportAllPkcs7", "cpu_ms", "wall_ms"),
            ("Certificates decoded after the export", "BM_ExportAllPkcs7", "decoded_after", None),
            ("Resident MB grown by the export", "BM_ExportAllPkcs7", "rss_grown_MB", None),
        ],
        "sizes": [1000, 10000, 100000],
        "notes": [
            "How to read it: each cell is the median over the repetitions of the mean per "
            "action, CPU time of the window's thread, which does every action (wall-clock in "
            "brackets, which other load on the "
            "machine lengthens and disk syncs include). *100k / 10k* divides the figure at "
            "100,000 certificates by the one at 10,000: about 1 means the action does not "
            "depend on the size of the database, about 10 that it is linear in it, more that it "
            "grows faster. An export is linear by nature; the others should stay near 1. "
            "*Decoded after the export* counts certificates left fully decoded after it: "
            "certificates are kept undecoded until something needs them, and a CA is decoded "
            "anyway, so 1 (the CA) is the aim whatever the size.",
        ],
    },
    {
        "title": "PKCS#12 files near the derivation limit",
        "binary": "bench_pkcs12",
        "kind": "pkcs12",
        "about": "Reading PKCS#12 files under the empty password whose key-derivation counts add "
                 "up near the reader's limit (`kdfBudget::LIMIT`, ten million rounds in all for "
                 "a file), and a keystore whose counts "
                 "add up far beyond it but whose reader decrypts only the first key: the time to "
                 "the answer (loaded, or the refusal's first words) and the reader's peak "
                 "resident memory (`VmHWM`), each file read in a child process of its own. One "
                 "read per file: each takes seconds. The files are made by every run in a "
                 "temporary directory.",
        "notes": [
            "How to read it: a file the reader accepts should cost about what its derivations "
            "cost (seconds near the limit), and a refused one no more; "
            "the peak should stay near that of the program's start, whatever the file claims. "
            "Wall-clock time above CPU time is other load on the machine.",
        ],
    },
]

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

# The fields of a run that are not counters of the benchmark's own.
RUN_FIELDS = {
    "family_index", "per_family_instance_index", "repetitions", "repetition_index", "threads",
    "iterations", "real_time", "cpu_time", "items_per_second", "bytes_per_second",
}


def base_name(run_name):
    """The run name without the suffixes Google Benchmark adds for options."""
    name = re.sub(r"/(iterations|repeats):\d+", "", run_name)
    return re.sub(r"/(real|manual)_time$", "", name)


class Figure:
    """The repetitions of one benchmark, reduced to median, minimum and cv."""

    def __init__(self):
        self.samples = []     # seconds per iteration, one per repetition
        self.aggregates = {}  # what the binary computed itself, by name
        self.per_iteration = {}  # items or bytes one iteration handles
        self.counters = {}  # counter name: its value in each repetition
        self.items = None  # items one iteration handles, from a repetition

    def add(self, entry):
        # CPU time resists the other load on a shared machine; the file
        # benchmarks wait for the disk and key generation through the list
        # waits for its worker, so theirs is wall-clock time.
        timed_by_clock = entry["run_name"].endswith(("/real_time", "/manual_time"))
        key = "real_time" if timed_by_clock else "cpu_time"
        value = entry[key]
        if entry.get("aggregate_unit", "time") == "time":
            value *= UNIT_SECONDS[entry["time_unit"]]
        if entry.get("run_type") == "aggregate":
            self.aggregates[entry["aggregate_name"]] = value
        else:
            self.samples.append(value)
            if "items_per_second" in entry:
                self.items = entry["items_per_second"] * value
            for name, counted in entry.items():
                if (name not in RUN_FIELDS and isinstance(counted, (int, float))
                        and not isinstance(counted, bool)):
                    self.counters.setdefault(name, []).append(counted)
        if entry.get("aggregate_name", "median") == "median":
            for rate in ("items_per_second", "bytes_per_second"):
                if rate in entry:
                    self.per_iteration[rate] = entry[rate] * value

    def stat(self, name):
        """median, min or cv; None where the run did not give it."""
        if len(self.samples) == 1 and name in ("median", "min"):
            return self.samples[0]
        if len(self.samples) >= 2:
            if name == "median":
                return statistics.median(self.samples)
            if name == "min":
                return min(self.samples)
            if name == "cv":
                return statistics.stdev(self.samples) / statistics.mean(self.samples)
        return self.aggregates.get(name)

    def rate(self):
        median = self.stat("median")
        if "bytes_per_second" in self.per_iteration:
            return "%s MB/s" % fmt_sig(self.per_iteration["bytes_per_second"] / median / 1e6)
        if "items_per_second" in self.per_iteration:
            return "%s per record" % fmt_time(median / self.per_iteration["items_per_second"])
        return ""


def load_results(paths):
    """{binary: (context, {base name: Figure})} from the JSON files, and
    {binary: [lines]} from the text files of the programs that print their
    own figures (<binary>.txt)."""
    results, texts = {}, {}
    for path in paths:
        if path.endswith(".txt"):
            binary = os.path.basename(path)[:-len(".txt")]
            with open(path, encoding="utf-8") as f:
                texts.setdefault(binary, []).extend(f.read().splitlines())
            continue
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        binary = os.path.basename(data["context"]["executable"])
        # One binary may run in several passes; the first context stays.
        context, figures = results.setdefault(binary, (data["context"], {}))
        for entry in data["benchmarks"]:
            if entry.get("error_occurred"):
                sys.exit("%s: %s failed: %s" % (path, entry["name"], entry.get("error_message")))
            figures.setdefault(base_name(entry["run_name"]), Figure()).add(entry)
    return results, texts


def load_runs(paths):
    """{binary: when and under what load report.sh ran it}, from the
    <binary>.run.json files it writes beside the results."""
    runs = {}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            run = json.load(f)
        runs[run["binary"]] = run
    return runs


def fmt_time(seconds):
    if seconds == 0:
        # What a program printed rounded to nothing.
        return "0"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return "%s %s" % (fmt_sig(seconds / scale), unit)
    return "%s ns" % fmt_sig(seconds / 1e-9)


def fmt_sig(value):
    """Three significant digits, no exponent."""
    if value >= 100:
        return "%.0f" % value
    if value >= 10:
        return "%.1f" % value
    return "%.2f" % value


def fmt_cv(figure):
    cv = figure.stat("cv")
    return "–" if cv is None else "%.1f %%" % (cv * 100)


def fmt_ratio(ours, baseline, name, bold=False):
    o, b = ours.stat(name), baseline.stat(name)
    if o is None or b is None:
        return "–"
    ratio = o / b
    # A small share (one view switch against an open) keeps its digits.
    text = "%.2f" % ratio if ratio >= 0.1 else "%.4f" % ratio
    return "**%s**" % text if bold else text


def family_table(family, figures, missing, texts):
    goals = any(len(row) > 3 for row in family["rows"])
    lines = [
        "| What | Ours | Baseline | Ours / baseline | Minimum / minimum | Rate | cv ours / baseline |"
        + (" Goal |" if goals else ""),
        "|---|--:|--:|--:|--:|--:|--:|" + ("--:|" if goals else ""),
    ]
    for row in family["rows"]:
        what, ours_name, base_name_ = texts(row[0]), row[1], row[2]
        absent = [n for n in (ours_name, base_name_)
                  if n and (n not in figures or figures[n].stat("median") is None)]
        if absent:
            missing += absent
            continue
        o = figures[ours_name]
        cells = [what, fmt_time(o.stat("median"))]
        rate, cv = o.rate(), fmt_cv(o)
        if base_name_:
            b = figures[base_name_]
            cells += [fmt_time(b.stat("median")), fmt_ratio(o, b, "median", bold=True),
                      fmt_ratio(o, b, "min")]
            if rate and b.rate():
                rate += " / " + b.rate()
            cv += " / " + fmt_cv(b)
        else:
            cells += ["–", "–", "–"]
        cells += [rate or "–", cv]
        if goals:
            cells.append(row[3] if len(row) > 3 else "–")
        lines.append("| " + " | ".join(cells) + " |")
    return lines


def fmt_counted(value, unit):
    if unit == "ratio":
        return "%.2f" % value
    if unit == "count":
        return "{:,}".format(round(value))
    if unit == "ms":
        return fmt_time(value / 1e3)
    return "%s %s" % (fmt_sig(value), unit)


def counter_table(family, figures, missing, texts):
    """What the benchmarks counted themselves: median and range over the
    repetitions."""
    lines = ["| What | Median | Lowest to highest |", "|---|--:|--:|"]
    for what, name, counter, unit in family.get("counters", []):
        values = figures[name].counters.get(counter) if name in figures else None
        if not values:
            missing.append("%s (%s)" % (name, counter))
            continue
        spread = ("%s to %s" % (fmt_counted(min(values), unit), fmt_counted(max(values), unit))
                  if len(values) > 1 else "–")
        lines.append("| %s | %s | %s |"
                     % (texts(what), fmt_counted(statistics.median(values), unit), spread))
    return lines if len(lines) > 2 else []


def family_size(family, figures):
    """{n} of the family's texts: the items one iteration of its size
    benchmark handles."""
    figure = figures.get(family.get("size", ""))
    if figure and figure.items:
        return "{:,}".format(round(figure.items))
    return "N"


BATCH_LINE = re.compile(
    r"N=\s*(?P<n>\d+)\s+open\s+(?P<open_cpu>[\d.]+) s cpu\s+(?P<open_wall>[\d.]+) s wall \| "
    r"delete (?P<selected>\d+):\s+(?P<del_cpu>[\d.]+) s cpu\s+(?P<del_wall>[\d.]+) s wall "
    r"\((?P<left>\d+) left\) \| undelete (?P<offered>\d+):\s+(?P<undel_cpu>[\d.]+) s cpu\s+"
    r"(?P<undel_wall>[\d.]+) s wall \((?P<back>\d+) back\)")

PKCS12_LINE = re.compile(
    r"^(?P<what>.*) \((?P<bytes>\d+) bytes\)\t(?P<cpu>[\d.]+) s CPU\t(?P<wall>[\d.]+) s wall\t"
    r"(?P<mb>[\d.]+) MB\t(?P<answer>.*)$")


def fmt_plain_ratio(ratio):
    # A small share (one click against an open) keeps its digits.
    return "%.2f" % ratio if ratio >= 0.1 else "%.4f" % ratio


def fmt_count(value):
    return "{:,}".format(round(value))


def batch_table(lines, missing):
    """bench_actions_batch's lines, one per size and run: the medians per
    size (the ratios are the medians of each run's own)."""
    runs = {}
    for line in lines:
        m = BATCH_LINE.search(line)
        if m:
            runs.setdefault(int(m["n"]), []).append({k: float(v) for k, v in m.groupdict().items()})
    if not runs:
        missing.append("bench_actions_batch (no line of figures)")
        return []
    out = ["| Certificates | Open | Delete | Undelete | Delete / open | Undelete / open "
           "| Left / back | Runs |",
           "|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for n in sorted(runs):
        rs = runs[n]

        def med(key):
            return statistics.median(r[key] for r in rs)

        def cost(action):
            return "%s (%s)" % (fmt_time(med(action + "_cpu")), fmt_time(med(action + "_wall")))

        def ratio(action):
            return fmt_plain_ratio(statistics.median(r[action + "_cpu"] / r["open_cpu"]
                                                     for r in rs if r["open_cpu"] > 0))

        out.append("| %s | %s | %s rows: %s | %s offered: %s | **%s** | **%s** | %s / %s | %d |"
                   % (fmt_count(n), cost("open"), fmt_count(med("selected")), cost("del"),
                      fmt_count(med("offered")), cost("undel"), ratio("del"), ratio("undel"),
                      fmt_count(med("left")), fmt_count(med("back")), len(rs)))
    out += ["", "Times are CPU time of the process, wall-clock in brackets."]
    return out


def pkcs12_table(lines, missing):
    """bench_pkcs12's lines, one per file and run: medians per file."""
    files = {}
    for line in lines:
        m = PKCS12_LINE.match(line)
        if m:
            files.setdefault(m["what"], []).append(m)
    if not files:
        missing.append("bench_pkcs12 (no line of figures)")
        return []
    out = ["| File | Size | CPU | Wall-clock | Peak memory | Answer |",
           "|---|--:|--:|--:|--:|---|"]
    for what, ms in files.items():
        def med(key):
            return statistics.median(float(m[key]) for m in ms)

        answers = sorted({m["answer"].strip() for m in ms})
        out.append("| %s | %s bytes | %s | %s | %s MB | %s |"
                   % (what, fmt_count(med("bytes")), fmt_time(med("cpu")), fmt_time(med("wall")),
                      fmt_sig(med("mb")), " / ".join(answers)))
    return out


def fmt_counter(counter, value):
    if counter.endswith("_ms"):
        return fmt_time(value / 1e3)
    if counter.endswith("_MB"):
        return "%s MB" % fmt_sig(value) if value >= 0 else "−%s MB" % fmt_sig(-value)
    return fmt_count(value)


def sizes_table(family, figures, missing):
    """Counters of benchmarks run at several database sizes: the median
    over the repetitions per size, and the growth between the two largest."""
    sizes = family["sizes"]
    big, small = sizes[-1], sizes[-2]
    out = ["| Action | " + " | ".join(fmt_count(n) for n in sizes)
           + " | %dk / %dk |" % (big // 1000, small // 1000),
           "|---|" + "--:|" * (len(sizes) + 1)]
    for what, bench, counter, wall_counter in family["rows"]:
        cells, values = [], {}
        for n in sizes:
            name = "%s/%d" % (bench, n)
            figure = figures.get(name)
            counted = figure.counters.get(counter) if figure else None
            if not counted:
                missing.append("%s (%s)" % (name, counter))
                cells.append("–")
                continue
            values[n] = statistics.median(counted)
            text = fmt_counter(counter, values[n])
            walls = figure.counters.get(wall_counter) if wall_counter else None
            if walls:
                text += " (%s)" % fmt_counter(wall_counter, statistics.median(walls))
            cells.append(text)
        growth = "–"
        if values.get(small, 0) > 0 and big in values and counter.endswith("_ms"):
            growth = "**%.2f**" % (values[big] / values[small])
        out.append("| %s | %s | %s |" % (what, " | ".join(cells), growth))
    return out


def measured(args, run, context):
    """When, on what and under what load a section was measured."""
    if run:
        finished = run["finished"]
        day = run["started"].split(" ")[0]
        if finished.startswith(day + " "):
            finished = finished[len(day) + 1:]
        when = "%s to %s" % (run["started"], finished)
        load = "load average (1, 5, 15 min) %s at the start, %s at the end" % (
            run["load_start"], run["load_end"])
        reps = run.get("repetitions")
    else:
        when = "%s to %s" % (args.started, args.finished)
        load = "load average (1, 5, 15 min) %s at the start, %s at the end" % (
            args.load_start, args.load_end)
        reps = None
    text = "*Measured %s, revision `%s`, %s build (`%s`), %s" % (
        when, args.revision, args.build_type, args.compiler, load)
    if reps:
        text += "; %s" % reps
    text += "."
    if context and context.get("library_build_type") == "debug":
        text += (" Google Benchmark's own library, as packaged, reports a debug build; that "
                 "touches only its timing loop, not the code measured.")
    return text + "*"


def family_section(family, args, runs, results, texts, all_missing):
    """The section of one binary, between its markers."""
    missing = []
    binary = family["binary"]
    kind = family.get("kind")
    context, figures = results.get(binary, ({}, {}))
    size = family_size(family, figures)

    def texts_of(text):
        return text.replace("{keygen}", args.keygen_seconds).replace("{n}", size)

    out = ["<!-- begin %s -->" % binary, "## %s (`%s`)" % (family["title"], binary), "",
           measured(args, runs.get(binary), context), ""]
    about = texts_of(family["about"])
    load = context.get("load_avg")
    if load:
        about += " Load average when it started: %s." % ", ".join("%.2f" % x for x in load)
    out += [about, ""]
    if kind == "batch":
        out += batch_table(texts.get(binary, []), missing) + [""]
    elif kind == "pkcs12":
        out += pkcs12_table(texts.get(binary, []), missing) + [""]
    elif kind == "sizes":
        out += sizes_table(family, figures, missing) + [""]
    else:
        out += family_table(family, figures, missing, texts_of) + [""]
        counters = counter_table(family, figures, missing, texts_of)
        if counters:
            out += counters + [""]
    notes = [texts_of(n) for n in family.get("notes", [])]
    for i, note in enumerate(notes):
        out.append(note)
        # Bullets stay one list; paragraphs get a blank line.
        if i + 1 == len(notes) or not notes[i + 1].startswith("- "):
            out.append("")
    if not kind:
        listed = set()
        for row in family["rows"]:
            listed.update(n for n in row[1:3] if n)
        listed.update(row[1] for row in family.get("counters", []))
        # A benchmark added later still shows up until it gets its row.
        others = sorted(n for n in figures
                        if n not in listed and figures[n].stat("median") is not None)
        if others:
            out += ["Not in the table yet:", "", "| Benchmark | Median | Rate | cv |",
                    "|---|--:|--:|--:|"]
            for n in others:
                f = figures[n]
                out.append("| `%s` | %s | %s | %s |"
                           % (n, fmt_time(f.stat("median")), f.rate() or "–", fmt_cv(f)))
            out.append("")
    if missing:
        out += ["Missing from the results: %s." % ", ".join("`%s`" % m for m in missing), ""]
        all_missing += missing
    while out[-1] == "":
        out.pop()
    out.append("<!-- end %s -->" % binary)
    return "\n".join(out)


def header(args):
    binaries = [f["binary"] for f in FAMILIES]
    return "\n".join([
        "# Benchmarks",
        "",
        "Generated by `bench/report.sh`; do not edit by hand (measurements taken by hand, and "
        "the figures of earlier revisions, are kept in [HISTORY.md](HISTORY.md)). Regenerate "
        "it with:",
        "",
        "```sh",
        "bench/report.sh                 # every benchmark; rewrites this file",
        "bench/report.sh --update bench_actions_batch bench_actions_single",
        "                                # those sections only, in place; the others stay",
        "bench/report.sh build-bench bench_db_crl",
        "                                # some only, into build-bench/bench-results/README.md",
        "```",
        "",
        "It configures a Release build in its own directory (`build-bench`, or the directory "
        "given first), builds the benchmarks, runs them and renders the figures with "
        "`bench/render_report.py`. Each section says when, at what revision and under what "
        "load it was measured. Nothing here runs in CI or CTest.",
        "",
        "How long it takes: on this 8-core machine, under the load of a few other builds, "
        "every benchmark together took about half an hour once the fixtures existed. The "
        "first run takes longer, while it makes the fixtures it keeps under `$TMPDIR` for later "
        "runs (`/tmp/rozi_bench_*`): the certificate list's database of 100,000 (about three "
        "minutes), the two databases with keys (about five), the list-views database, "
        "bundle and revocation list (about three), and the 100,000-certificate databases of "
        "the two action benchmarks (minutes each). Delete those files to have them made "
        "again.",
        "",
        "The programs: %s. Each also runs on its own from `build-bench/bench/` (the "
        "Google Benchmark ones take the library's flags, such as `--benchmark_filter`)."
        % ", ".join("`%s`" % b for b in binaries),
        "",
        "Reading the Google Benchmark tables: figures are medians of the repetitions (%s for "
        "the record file, key and certificate benchmarks, %s for the list benchmarks, %s for "
        "the import), run interleaved in random order so that other load falls on our figure "
        "and its baseline alike. *Ours / baseline* is our median time divided by the "
        "baseline's: 1.00 costs nothing on top of the baseline, above 1 is slower. *Minimum / "
        "minimum* divides the fastest repetitions instead: other load only ever adds time, so "
        "where the two ratios differ much, the minimum is the steadier one. Times are CPU "
        "time, except for compaction and the copies (wall-clock: they wait for the disk) and "
        "key generation through the key list (wall-clock: the list waits for its worker "
        "thread). *cv* is the coefficient of variation over the repetitions: a few percent is "
        "normal, much more means other load on the machine is in the figure. The programs "
        "that print their own figures (the actions through the window, PKCS#12) say how to "
        "read them in their sections."
        % (args.repetitions, args.list_repetitions, args.import_repetitions),
        "",
        "Machine: %s, %s processors (`nproc`)." % (args.cpu, args.nproc),
        "",
    ])


SECTION = re.compile(r"<!-- begin (\S+) -->.*?<!-- end \1 -->", re.S)


def render(args, results, texts, runs):
    missing = []
    not_run = []
    sections = {}
    for family in FAMILIES:
        binary = family["binary"]
        if binary not in results and binary not in texts:
            if not args.partial:
                sys.exit("no results of %s" % binary)
            not_run.append(binary)
            continue
        sections[binary] = family_section(family, args, runs, results, texts, missing)
    if missing and not args.partial:
        sys.exit("figures missing from the results: " + ", ".join(missing))
    order = [f["binary"] for f in FAMILIES]
    if args.update:
        # The sections not run this time stay as they are in the file.
        with open(args.out, encoding="utf-8") as f:
            old = f.read()
        for m in SECTION.finditer(old):
            sections.setdefault(m.group(1), m.group(0))
            if m.group(1) not in order:
                order.append(m.group(1))
        not_run = []
    out = [header(args)]
    out += [sections[b] + "\n" for b in order if b in sections]
    if not_run:
        out += ["Not run this time: %s.\n" % ", ".join("`%s`" % b for b in not_run)]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", required=True)
    parser.add_argument("--started", required=True)
    parser.add_argument("--finished", required=True)
    parser.add_argument("--nproc", required=True)
    parser.add_argument("--load-start", required=True)
    parser.add_argument("--load-end", required=True)
    parser.add_argument("--revision", default="unknown")
    parser.add_argument("--build-type", default="Release")
    parser.add_argument("--compiler", default="unknown")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--list-repetitions", type=int, default=3)
    parser.add_argument("--import-repetitions", type=int, default=1)
    parser.add_argument("--partial", action="store_true",
                        help="render what the results hold: benchmarks or figures missing "
                             "from them are named instead of ending the run")
    parser.add_argument("--update", action="store_true",
                        help="rewrite only the sections of the benchmarks in the results in "
                             "--out, keeping the others as they are there (implies --partial)")
    parser.add_argument("--keygen-seconds", default="4")
    parser.add_argument("results", nargs="+",
                        help="JSON files written with --benchmark_out, <binary>.txt files of "
                             "the programs that print their figures, and <binary>.run.json "
                             "files saying when report.sh ran each")
    args = parser.parse_args()
    args.partial = args.partial or args.update
    args.cpu = cpu_model()
    run_files = [p for p in args.results if p.endswith(".run.json")]
    results, texts = load_results([p for p in args.results if p not in run_files])
    text = render(args, results, texts, load_runs(run_files))
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, args.out)


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key.strip() == "model name":
                    return value.strip()
    except OSError:
        pass
    return "unknown"


if __name__ == "__main__":
    main()
