#include "pki_temp.h"

#include <QDir>
#include <QFile>
#include <QPixmap>

#include <openssl/err.h>
#include <openssl/objects.h>

#include "SafeFile.h"
#include "db_file.h"
#include "db_reader.h"
#include "fileKind.h"
#include "pageRefusal.h"

QPixmap *pki_temp::icon = nullptr;

// Bytes of the fixed-size part of a version 2 body: 6 switches, 7 ints and
// the terminating NULs of 13 texts.
static const int FIXED_BODY_BYTES = 6 + 7 * 4 + 13;
static const int FILE_HEADER_BYTES = 8;

// The switches and the texts that every body layout stores one after the
// other, in this order.
static bool pki_temp::*const BODY_SWITCHES[] = { &pki_temp::bcCritical, &pki_temp::kuCritical,
                                                 &pki_temp::ekuCritical, &pki_temp::subKey,
                                                 &pki_temp::authKey };
static QString pki_temp::*const BODY_TEXTS[] = {
    &pki_temp::subAltName, &pki_temp::issAltName, &pki_temp::crlDist, &pki_temp::nsComment,
    &pki_temp::nsBaseUrl, &pki_temp::nsRevocationUrl, &pki_temp::nsCARevocationUrl,
    &pki_temp::nsRenewalUrl, &pki_temp::nsCaPolicyUrl, &pki_temp::nsSslServerName
};

static uint32_t bigEndian32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

static uint32_t littleEndian32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static int getSignedInt(db_reader &r)
{
    return int32_t(db_file::getInt(r));
}

pki_temp::pki_temp(const QString &name)
    : pki_base(name)
{
    setDefaults();
}

pki_temp::pki_temp(const pki_temp *other)
    : pki_base(other->getIntName())
{
    setDefaults();
    xname = other->xname;
    subAltName = other->subAltName;
    issAltName = other->issAltName;
    crlDist = other->crlDist;
    authInfAcc = other->authInfAcc;
    reservedText = other->reservedText;
    nsComment = other->nsComment;
    nsBaseUrl = other->nsBaseUrl;
    nsRevocationUrl = other->nsRevocationUrl;
    nsCARevocationUrl = other->nsCARevocationUrl;
    nsRenewalUrl = other->nsRenewalUrl;
    nsCaPolicyUrl = other->nsCaPolicyUrl;
    nsSslServerName = other->nsSslServerName;
    bcCritical = other->bcCritical;
    kuCritical = other->kuCritical;
    ekuCritical = other->ekuCritical;
    subKey = other->subKey;
    authKey = other->authKey;
    validMidnight = other->validMidnight;
    nsCertType = other->nsCertType;
    pathLen = other->pathLen;
    keyUsage = other->keyUsage;
    extKeyUsage = other->extKeyUsage;
    caType = other->caType;
    validNumber = other->validNumber;
    validRange = other->validRange;
}

pki_temp::~pki_temp() = default;

void pki_temp::setDefaults()
{
    className = "pki_temp";
    pkiType = TEMP_RECORD;
    dataVersion = 2;
    colCount = 2;
    nsComment = "rozi certificate";
    bcCritical = kuCritical = ekuCritical = false;
    subKey = authKey = validMidnight = false;
    nsCertType = pathLen = keyUsage = extKeyUsage = caType = 0;
    validNumber = 365;
    validRange = 0;
}

int pki_temp::bodySize() const
{
    int size = FIXED_BODY_BYTES + xname.derSize();
    for (const QString *s : { &typeLabel, &authInfAcc, &reservedText })
        size += int(s->toLocal8Bit().size());
    for (QString pki_temp::*s : BODY_TEXTS)
        size += int((this->*s).toLocal8Bit().size());
    return size;
}

QByteArray pki_temp::toData()
{
    QByteArray body;
    body.reserve(bodySize());
    db_file::putString(body, typeLabel);
    for (bool pki_temp::*b : BODY_SWITCHES)
        db_file::putBool(body, this->*b);
    for (int i : { caType, pathLen, validNumber, validRange, keyUsage, extKeyUsage, nsCertType })
        db_file::putInt(body, uint32_t(i));
    for (QString pki_temp::*s : BODY_TEXTS)
        db_file::putString(body, this->*s);
    QByteArray der(xname.derSize(), '\0');
    xname.i2d(reinterpret_cast<unsigned char *>(der.data()));
    body.append(der);
    db_file::putString(body, authInfAcc);
    db_file::putString(body, reservedText);
    db_file::putBool(body, validMidnight);
    return body;
}

// The subject is the one field whose length comes from its own encoding.
// A name that does not decode is damage: reading on from the undecoded
// bytes would turn the name's DER into the texts behind it.
void pki_temp::readName(db_reader &r)
{
    ERR_set_mark();
    const unsigned char *end = xname.d2i(r.pos(), r.left());
    ERR_pop_to_mark();
    if (end == r.pos())
        throw errorEx("subject");
    r.advanceTo(end);
}

void pki_temp::fromData(const unsigned char *p, const db_header *head)
{
    if (head->len < DB_HEADER_SIZE)
        throwError("模版尺寸错误：" + getIntName());
    parseBody(p, int(head->len - DB_HEADER_SIZE));
}

void pki_temp::parseBody(const unsigned char *p, int size)
{
    // Bounded reads throw at the first field that does not fit; each of
    // them, and a body that holds more than its fields, is one size error.
    const QString sizeError = "模版尺寸错误：" + getIntName();
    try {
        db_reader r(p, size);
        typeLabel = db_file::getString(r);
        for (bool pki_temp::*b : BODY_SWITCHES)
            this->*b = db_file::getBool(r);
        for (int *i : { &caType, &pathLen, &validNumber, &validRange, &keyUsage, &extKeyUsage,
                        &nsCertType })
            *i = getSignedInt(r);
        for (QString pki_temp::*s : BODY_TEXTS)
            this->*s = db_file::getString(r);
        readName(r);
        authInfAcc = db_file::getString(r);
        reservedText = db_file::getString(r);
        validMidnight = db_file::getBool(r);
        if (!r.atEnd())
            throw errorEx("trailing bytes");
    } catch (const errorEx &) {
        throwError(sizeError);
    }
}

void pki_temp::fromOldData(const unsigned char *p, int size)
{
    // Old bodies carry little-endian ints and begin with their version;
    // the version decides by comparison, so 0 and below read as 1 without
    // the CA flag and the subject, and anything above 3 reads as 3.
    QStringList subject;
    try {
        db_reader r(p, size);
        const int version = readLegacyInt(r);
        readLegacyInt(r);
        if (version == 1)
            caType = readLegacyInt(r) ? 1 : 2;
        for (bool pki_temp::*b : BODY_SWITCHES)
            this->*b = db_file::getBool(r);
        r.skip(2);
        if (version > 1)
            caType = readLegacyInt(r);
        for (int *i : { &pathLen, &validNumber, &validRange, &keyUsage, &extKeyUsage,
                        &nsCertType })
            *i = readLegacyInt(r);
        if (version == 1) {
            for (int i = 0; i < 7; i++)
                subject << db_file::getString(r);
        }
        for (QString pki_temp::*s : BODY_TEXTS)
            this->*s = db_file::getString(r);
        if (version > 1)
            readName(r);
        if (version > 2) {
            authInfAcc = db_file::getString(r);
            reservedText = db_file::getString(r);
            validMidnight = db_file::getBool(r);
        }
        if (!r.atEnd())
            throw errorEx("trailing bytes");
    } catch (const errorEx &) {
        throwError("Wrong Size");
    }
    static const int subjectNids[] = { NID_countryName, NID_stateOrProvinceName,
                                       NID_localityName, NID_organizationName,
                                       NID_organizationalUnitName, NID_commonName,
                                       NID_pkcs9_emailAddress };
    for (int i = 0; i < subject.size(); i++)
        xname.addEntryByNid(subjectNids[i], subject.at(i));
}

void pki_temp::writeTemplate(const QString &fname, SafeFile::Agreement agreed)
{
    replaceFile(fname, fileBytes(fname), false, std::move(agreed));
}

QByteArray pki_temp::fileBytes(const QString &fname)
{
    const QByteArray body = toData();
    // The length word of a larger body would make the reader take the file
    // for an old one: refuse it rather than write a file nobody can read.
    if (body.size() > MAX_FILE_BODY)
        throwError(QString("模版太大，无法写入文件：%1 字节 > %2 字节 '%3'")
                       .arg(body.size()).arg(int(MAX_FILE_BODY)).arg(fname));
    QByteArray data;
    data.reserve(FILE_HEADER_BYTES + body.size());
    db_file::putInt(data, uint32_t(body.size()));
    db_file::putInt(data, uint32_t(dataVersion));
    data.append(body);
    return data;
}

void pki_temp::loadFromFile(const QString &fname)
{
    InputFile file(fname);
    if (!file.isOpen())
        fileOpenError(fname, file.refusal());
    // No valid file is longer than its header and largest body, even with
    // every byte stored as a CR LF pair.
    const QByteArray data = file.read(2 * (FILE_HEADER_BYTES + MAX_FILE_BODY));
    file.close();
    try {
        parseFile(data, fname);
    } catch (const errorEx &asStored) {
        // Files written by the earlier Windows build went through text-mode
        // streams, which stored every 0x0A as CR LF. Only when the file as
        // stored does not read is it read with those pairs undone.
        if (!data.contains("\r\n"))
            refuseUnread(data, fname, asStored);
        QByteArray lfOnly = data;
        lfOnly.replace("\r\n", "\n");
        try {
            parseFile(lfOnly, fname);
        } catch (const errorEx &) {
            refuseUnread(data, fname, asStored);
        }
    }
    setIntName(baseName(fname));
}

void pki_temp::refuseUnread(const QByteArray &data, const QString &fname, const errorEx &asStored) const
{
    // What the look at the file's head finds says more than the template
    // reader's words, which stand for a file of no known kind.
    const fileKind::Look look = fileKind::look(data);
    if (look.kind != fileKind::Unknown || !look.der || !look.valueFlaw.isEmpty())
        throw errorEx(pageRefusal(fname, QString::fromUtf8("模版文件"), data, look).text(), getClassName());
    throw asStored;
}

void pki_temp::parseFile(const QByteArray &data, const QString &fname)
{
    if (data.size() < FILE_HEADER_BYTES)
        throwError("模版太小 " + fname);
    const auto *p = reinterpret_cast<const unsigned char *>(data.constData());
    // A new file starts with a big-endian length of at most 65535; a
    // larger value marks an old file with a little-endian length whose
    // body starts right behind it.
    uint32_t n = bigEndian32(p);
    int offset = FILE_HEADER_BYTES;
    const bool old = n > uint32_t(MAX_FILE_BODY);
    if (old) {
        n = littleEndian32(p);
        offset = 4;
        if (n > uint32_t(MAX_FILE_BODY))
            throwError("模版大小出错 " + fname);
    }
    if (data.size() - offset < qsizetype(n))
        throwError("模版长度出错 " + fname);
    if (old)
        fromOldData(p + offset, int(n));
    else
        parseBody(p + offset, int(n));
}

void pki_temp::writeToDir(const QString &dir)
{
    // The dump keeps the internal name as it is, blanks and all.
    const QString stem = SafeFile::plainStem(getIntName());
    writeDumpFile(dir, stem, ".rez", fileBytes(dir + "/" + stem + ".rez"));
}

bool pki_temp::compare(const pki_base *) const
{
    // Templates are never duplicates of each other.
    return false;
}

QVariant pki_temp::columnData(int col) const
{
    switch (col) {
    case 0:
        return getIntName();
    case 1:
        return typeLabel;
    default:
        return QVariant();
    }
}

QVariant pki_temp::getIcon() const
{
    return icon ? QVariant(*icon) : QVariant();
}
