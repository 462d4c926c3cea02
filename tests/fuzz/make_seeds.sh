#!/usr/bin/env bash
# Seed corpus of the fuzz targets, made with the openssl command line:
#   make_seeds.sh <output dir>
# writes <output dir>/<target>/<seed> for the file readers, and the raw
# material the seed generator turns into records, templates and databases
# into <output dir>/work/. Encrypted files use the password the harnesses
# answer with ("pass").
set -euo pipefail

out=$1
pass=pass
rm -rf "$out"
mkdir -p "$out"/{work,fuzz_key_file,fuzz_pvk,fuzz_req_file,fuzz_cert_file,fuzz_crl_file,fuzz_pkcs7,fuzz_pkcs12,fuzz_pem_blocks}
w=$out/work
cd "$w"
o() { openssl "$@" 2>/dev/null; }

# Keys: small, so the seeds stay small and fast.
o genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa.pem
o dsaparam -out dsaparam.pem 1024
o gendsa -out dsa.pem dsaparam.pem
o genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem

k=../fuzz_key_file
o pkey -in rsa.pem -traditional -out $k/rsa-traditional.pem
o pkey -in rsa.pem -out $k/rsa-pkcs8.pem
o pkey -in rsa.pem -outform DER -out $k/rsa.der
o pkey -in rsa.pem -traditional -aes128 -passout pass:$pass -out $k/rsa-enc-traditional.pem
o pkcs8 -topk8 -in rsa.pem -v2 aes-128-cbc -iter 10 -passout pass:$pass -out $k/rsa-enc-pkcs8.pem
o pkcs8 -topk8 -in rsa.pem -v2 aes-128-cbc -iter 10 -passout pass:$pass -outform DER -out $k/rsa-enc-pkcs8.der
o pkey -in rsa.pem -pubout -out $k/rsa-pub.pem
o pkey -in rsa.pem -pubout -outform DER -out $k/rsa-pub.der
o pkey -in dsa.pem -traditional -out $k/dsa-traditional.pem
o pkey -in dsa.pem -outform DER -out $k/dsa.der
o pkey -in dsa.pem -pubout -out $k/dsa-pub.pem
o pkey -in ec.pem -out $k/ec.pem
o rsa -in rsa.pem -outform PVK -pvk-none -out $k/rsa.pvk
cp $k/rsa.pvk ../fuzz_pvk/rsa.pvk
o genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -pkeyopt rsa_keygen_pubexp:3 -out rsa512.pem
o rsa -in rsa512.pem -outform PVK -pvk-none -out ../fuzz_pvk/rsa512-e3.pvk

# Requests: PEM, DER, with extensions and attributes, and an SPKAC file.
r=../fuzz_req_file
o req -new -key rsa.pem -subj "/C=DE/O=Rozi Test/CN=Request One" -sha256 \
    -addext "subjectAltName=DNS:a.example,email:a@example.org" \
    -addext "keyUsage=critical,digitalSignature" -out req.pem
cp req.pem $r/req.pem
o req -in req.pem -outform DER -out $r/req.der
o req -new -key dsa.pem -subj "/CN=DSA request/emailAddress=d@example.org" -sha1 -outform DER -out $r/req-dsa.der
printf '[ req ]\nprompt = no\ndistinguished_name = dn\nattributes = attr\n[ dn ]\nCN = Attr\n[ attr ]\nchallengePassword = secret12\n' > req.cnf
o req -new -key rsa.pem -config req.cnf -out $r/req-attr.pem
spkac=$(o spkac -key rsa.pem -challenge hello | sed 's/^SPKAC=//')
{
    printf '# made by the seed script\nCN = SPKAC Request\n'
    printf 'O = "Rozi \\"quoted\\" Org"\n1.OU = first\n2.OU = second\n'
    printf 'emailAddress = s@example.org\nSPKAC = %s\n' "$spkac"
} > $r/spkac.txt.spkac
printf 'CN = continued \\\n  line\n[default]\nC = DE\nSPKAC = %s\n' "$spkac" > $r/spkac-sections.spkac

# Certificates: a CA, a leaf it issued with many extensions, a DSA one.
c=../fuzz_cert_file
o req -x509 -new -key rsa.pem -subj "/C=DE/O=Rozi Test/CN=Rozi CA" -days 7300 -sha256 \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:1" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" -out ca.pem
cat > leaf.ext <<'EXT'
basicConstraints = CA:FALSE
keyUsage = digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth, clientAuth
subjectAltName = DNS:www.example.org, IP:192.0.2.1, email:x@example.org, URI:http://example.org/
authorityKeyIdentifier = keyid,issuer
crlDistributionPoints = URI:http://example.org/ca.crl
authorityInfoAccess = OCSP;URI:http://ocsp.example.org/
certificatePolicies = 1.2.3.4
nsComment = "fuzz seed"
nsCertType = server, client
EXT
o req -new -key dsa.pem -subj "/CN=Leaf/O=Rozi Test" -out leaf.csr
o x509 -req -in leaf.csr -CA ca.pem -CAkey rsa.pem -set_serial 0x1234567890abcdef \
    -days 7300 -sha256 -extfile leaf.ext -out leaf.pem
cp ca.pem $c/ca.pem
cp leaf.pem $c/leaf.pem
o x509 -in ca.pem -outform DER -out $c/ca.der
o x509 -in leaf.pem -outform DER -out $c/leaf.der
o req -x509 -new -key ec.pem -subj "/CN=EC" -days 30 -not_before 20500101000000Z \
    -not_after 20510101000000Z -out $c/ec-2050.pem || \
    o req -x509 -new -key ec.pem -subj "/CN=EC" -days 30 -out $c/ec-2050.pem

# A CRL with revoked entries, reasons and extensions, from a minimal CA.
mkdir -p ca && : > ca/index.txt && echo 01 > ca/crlnumber
printf 'V\t491231235959Z\t\t1234567890ABCDEF\tunknown\t/CN=Leaf\n' >> ca/index.txt
printf 'R\t491231235959Z\t200101000000Z,keyCompromise\t02\tunknown\t/CN=Two\n' >> ca/index.txt
printf 'R\t491231235959Z\t210101000000Z\t03\tunknown\t/CN=Three\n' >> ca/index.txt
cat > ca.cnf <<'CNF'
[ ca ]
default_ca = c
[ c ]
database = ca/index.txt
crlnumber = ca/crlnumber
default_md = sha256
default_crl_days = 3650
crl_extensions = crlext
[ crlext ]
authorityKeyIdentifier = keyid
CNF
l=../fuzz_crl_file
o ca -config ca.cnf -gencrl -cert ca.pem -keyfile rsa.pem -out crl.pem
cp crl.pem $l/crl.pem
o crl -in crl.pem -outform DER -out $l/crl.der
: > ca/index.txt
o ca -config ca.cnf -gencrl -cert ca.pem -keyfile rsa.pem -out $l/crl-empty.pem

# PKCS#7 bundles.
p=../fuzz_pkcs7
o crl2pkcs7 -nocrl -certfile ca.pem -certfile leaf.pem -out $p/bundle.p7b
o crl2pkcs7 -nocrl -certfile ca.pem -outform DER -out $p/one.p7b.der
o crl2pkcs7 -in crl.pem -certfile ca.pem -out $p/with-crl.p7b
echo data > data.txt
o cms -sign -in data.txt -signer ca.pem -inkey rsa.pem -outform DER -out $p/signed.der -nodetach
o smime -encrypt -in data.txt -outform DER -out $p/enveloped.der ca.pem
# Bundles written by hand, byte by byte, in forms the command line does not
# write: a certificate whose outer length has a leading zero byte, an empty
# certificate set, indefinite lengths, signed-and-enveloped data.
hexlen() { # DER length octets of $1 bytes, as hex
    local n=$1
    if ((n < 128)); then printf '%02x' "$n"
    elif ((n < 256)); then printf '81%02x' "$n"
    else printf '82%04x' "$n"; fi
}
tlv() { printf '%s%s%s' "$1" "$(hexlen $((${#2} / 2)))" "$2"; } # tag, content (hex)
hexof() { od -An -v -tx1 "$1" | tr -d ' \n'; }
unhex() { printf '%b' "$(printf '%s' "$1" | sed 's/../\\x&/g')"; }
o x509 -in ca.pem -outform DER -out ca.der
o x509 -in leaf.pem -outform DER -out leaf.der
ca=$(hexof ca.der)
leaf=$(hexof leaf.der)
oddca="3083$(printf '%06x' $(($(stat -c %s ca.der) - 4)))${ca:8}"
oid_signed=06092a864886f70d010702
oid_data=06092a864886f70d010701
signed_of() {
    local sd
    sd=$(tlv 30 "0201013100$(tlv 30 $oid_data)$(tlv a0 "$1")3100")
    tlv 30 "$oid_signed$(tlv a0 "$sd")"
}
unhex "$(signed_of "$leaf$oddca")" > $p/odd-outer-length.der
unhex "$(signed_of "")" > $p/empty-set.der
sd=$(tlv 30 "0201013100$(tlv 30 $oid_data)$(tlv a0 "$ca$leaf")3100")
unhex "3080${oid_signed}a080${sd}00000000" > $p/indefinite.der
enc=$(tlv 30 "$oid_data$(tlv 30 06082a864886f70d0307)")
sae=$(tlv 30 "02010131003100$enc$(tlv a0 "$leaf$ca")3100")
unhex "$(tlv 30 "06092a864886f70d010704$(tlv a0 "$sae")")" > $p/signed-enveloped.der

# PKCS#12: current algorithms, the legacy ones, unencrypted, no password.
q=../fuzz_pkcs12
o pkcs12 -export -in leaf.pem -inkey dsa.pem -certfile ca.pem -name "Leaf ü" \
    -iter 10 -maciter -passout pass:$pass -out $q/leaf.p12 || \
    o pkcs12 -export -in leaf.pem -inkey dsa.pem -certfile ca.pem -name "Leaf" \
        -passout pass:$pass -out $q/leaf.p12
o pkcs12 -export -legacy -in ca.pem -inkey rsa.pem -iter 10 -passout pass:$pass -out $q/ca-legacy.p12
o pkcs12 -export -in ca.pem -inkey rsa.pem -keypbe NONE -certpbe NONE -passout pass: -out $q/ca-plain.p12
o pkcs12 -export -in ca.pem -inkey rsa.pem -iter 10 -passout pass: -out $q/ca-empty-pass.p12
o pkcs12 -export -nokeys -in ca.pem -iter 10 -passout pass:$pass -out $q/ca-nokey.p12

# PEM files of several blocks: a chain with text, a key and a list between,
# a trusted block, Windows line ends, lines that only name a BEGIN line, a
# certificate with bytes after its DER, a damaged block, a cut-off one.
b=../fuzz_pem_blocks
o x509 -in ca.pem -trustout -addtrust serverAuth -out catrusted.pem
{ o x509 -in leaf.pem -text; cat ca.pem; } > $b/chain-with-text.pem
cat leaf.pem rsa.pem crl.pem catrusted.pem > $b/mixed.pem
sed 's/$/\r/' leaf.pem > $b/crlf.pem
{ cat leaf.pem; echo 'Note: paste the -----BEGIN CERTIFICATE----- block above.'
  echo '   -----BEGIN CERTIFICATE-----'; echo '-----BEGIN CERTIFICATE-----xyz'; } > $b/not-begin-lines.pem
{ echo -----BEGIN CERTIFICATE-----; { cat leaf.der; printf '\005\000'; } | o base64
  echo -----END CERTIFICATE-----; } > $b/bytes-after-der.pem
{ cat leaf.pem; sed '3s/^..../!!!!/' ca.pem; cat ca.pem; } > $b/damaged-second.pem
{ cat ca.pem; head -c 300 leaf.pem; } > $b/cut-off.pem
cp leaf.der $b/der.der

# A seed directory that came out empty would test nothing.
for d in ../fuzz_*; do
    if [ -z "$(ls -A "$d")" ]; then
        echo "make_seeds.sh: no seed made for $(basename "$d")" >&2
        exit 1
    fi
done
