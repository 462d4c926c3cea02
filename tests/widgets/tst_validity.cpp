/*
 * Tests the Validity date editor against a1time under several time zones. It checks round trips
 * for each mode, that setNow gives UTC, that an empty time keeps the old value, and that seconds
 * survive a format without them. It also checks that applyValidityRange builds UTC ranges and
 * refuses counts it cannot represent. Warnings are captured by a MessageBox answerer that init
 * installs and cleanup removes.
 */
#include <QtTest>

#include <QDateTime>

#include <climits>
#include <cstdlib>
#include <ctime>

#include "MessageBox.h"
#include "Validity.h"
#include "a1time.h"
#include "opensslInit.h"
#include "validityRange.h"

// Sets the process's time zone for the lifetime of the object.
class TimeZone
{
public:
    // Remembers whether TZ was set and its old value. An empty zone leaves TZ alone, and tzset
    // makes the C library's local-time functions see the change. The destructor restores or unsets
    // TZ, so a zone never leaks into the next row.
    explicit TimeZone(const QByteArray &zone)
        : had(qEnvironmentVariableIsSet("TZ")), old(qgetenv("TZ"))
    {
        if (!zone.isEmpty()) {
            qputenv("TZ", zone);
            tzset();
        }
    }
    ~TimeZone()
    {
        if (had)
            qputenv("TZ", old);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    bool had;
    QByteArray old;
};

static QDateTime utcOf(const a1time &t)
{
    // Expects the 14-digit form these tests use, for example "20240131153000Z" gives 2024-01-31
    // 15:30:00 UTC. Any other text gives an invalid QDateTime, which fails the comparisons that
    // use it.
    QDateTime d = QDateTime::fromString(t.toRawText(), "yyyyMMddHHmmss'Z'");
    d.setTimeSpec(Qt::UTC);
    return d;
}

static QDateTime shown(const Validity &v)
{
    // The editor's fields are read as UTC, which is what every row expects whatever the zone.
    return QDateTime(v.date(), v.time(), Qt::UTC);
}

class tst_validity : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void roundTrip_data();
    void roundTrip();
    void setNowIsUtc_data();
    void setNowIsUtc();
    void unreadableTimeKeepsDisplay();
    void secondsKeptWhenNotShown();

    void applyRange_data();
    void applyRange();
    void applyRangeRefused_data();
    void applyRangeRefused();
    void applyRangeLastDay();

private:
    QStringList warnings;
};

void tst_validity::initTestCase()
{
    QVERIFY(opensslInit());
}

void tst_validity::init()
{
    warnings.clear();
    // Every message box is answered with 0 and its text is recorded, so tests can compare warnings
    // without showing a dialog.
    MessageBox::setAnswerer([this](QMessageBox::Icon, const QString &text, const QStringList &) {
        warnings << text;
        return 0;
    });
}

void tst_validity::cleanup()
{
    MessageBox::setAnswerer(nullptr);
}

void tst_validity::roundTrip_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QString>("raw");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QDateTime>("display");
    QTest::addColumn<QString>("back");

    // Each row is repeated under four zones with names such as "leap day Europe/Berlin". The
    // expected display and text stay the same, proving the editor works in UTC.
    const QList<QByteArray> zones = { "UTC", "Asia/Shanghai", "Europe/Berlin", "America/New_York" };
    for (const QByteArray &zone : zones) {
        auto row = [&zone](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(QString("%1 %2").arg(name, QString::fromLatin1(zone))));
        };
        // Mode 0 keeps the clock, 1 moves it to 00:00:00, and -1 moves it to 23:59:59 of the same
        // UTC date.
        row("keep clock") << zone << "20240131153000Z" << 0
                          << QDateTime(QDate(2024, 1, 31), QTime(15, 30, 0), Qt::UTC) << "20240131153000Z";
        row("start of day") << zone << "20240131153000Z" << 1
                            << QDateTime(QDate(2024, 1, 31), QTime(0, 0, 0), Qt::UTC) << "20240131000000Z";
        row("end of day") << zone << "20240131153000Z" << -1
                          << QDateTime(QDate(2024, 1, 31), QTime(23, 59, 59), Qt::UTC) << "20240131235959Z";
        // Local clocks skip 02:00-03:00 here in Berlin and New York (on
        // different days); the editor holds UTC, so nothing moves.
        row("berlin spring gap") << zone << "20240331023000Z" << 0
                                 << QDateTime(QDate(2024, 3, 31), QTime(2, 30, 0), Qt::UTC) << "20240331023000Z";
        row("new york spring gap") << zone << "20240310021500Z" << 0
                                   << QDateTime(QDate(2024, 3, 10), QTime(2, 15, 0), Qt::UTC) << "20240310021500Z";
        // One second past the largest signed 32-bit time_t.
        row("after 2038") << zone << "20380119031408Z" << 0
                          << QDateTime(QDate(2038, 1, 19), QTime(3, 14, 8), Qt::UTC) << "20380119031408Z";
        // 2050 is the first year that must be written as GeneralizedTime, so this row crosses the
        // UTCTime boundary with the end-of-day mode.
        row("2050") << zone << "20500101000000Z" << -1
                    << QDateTime(QDate(2050, 1, 1), QTime(23, 59, 59), Qt::UTC) << "20500101235959Z";
        row("last year of UTCTime") << zone << "20491231235959Z" << 0
                                    << QDateTime(QDate(2049, 12, 31), QTime(23, 59, 59), Qt::UTC) << "20491231235959Z";
        row("leap day") << zone << "20280229010203Z" << 0
                        << QDateTime(QDate(2028, 2, 29), QTime(1, 2, 3), Qt::UTC) << "20280229010203Z";
        // The last second a four-digit year can name.
        row("year 9999") << zone << "99991231235959Z" << 0
                         << QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC) << "99991231235959Z";
    }
}

void tst_validity::roundTrip()
{
    QFETCH(QByteArray, zone);
    QFETCH(QString, raw);
    QFETCH(int, mode);
    QFETCH(QDateTime, display);
    QFETCH(QString, back);

    TimeZone tz(zone);
    a1time t;
    t.setRawText(raw);
    // Checks the raw text first, so a later mismatch points at Validity and not at a1time.
    QCOMPARE(t.toRawText(), raw);

    Validity v;
    v.setA1time(t, mode);
    QCOMPARE(shown(v), display);
    QCOMPARE(v.toA1time().toRawText(), back);
}

void tst_validity::setNowIsUtc_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::newRow("UTC") << QByteArray("UTC");
    QTest::newRow("Asia/Shanghai") << QByteArray("Asia/Shanghai");
    QTest::newRow("America/New_York") << QByteArray("America/New_York");
}

void tst_validity::setNowIsUtc()
{
    QFETCH(QByteArray, zone);
    TimeZone tz(zone);
    Validity v;
    // The time is taken in whole seconds from the system's coarse clock,
    // which may lag behind the precise one by a tick: a second of slack.
    const QDateTime before =
        QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 1, Qt::UTC);
    v.setNow();
    const QDateTime after = QDateTime::currentDateTimeUtc();
    QDateTime got = utcOf(v.toA1time());
    QVERIFY2(got >= before && got <= after,
             qPrintable(got.toString(Qt::ISODate) + " not near " + after.toString(Qt::ISODate)));
}

void tst_validity::unreadableTimeKeepsDisplay()
{
    a1time shownTime;
    shownTime.setRawText("20300615120000Z");
    Validity v;
    v.setA1time(shownTime, 0);
    v.setA1time(a1time(nullptr), 0);   // holds no time: no fields to show
    // The empty a1time is ignored, so the earlier time is still returned.
    QCOMPARE(v.toA1time().toRawText(), QString("20300615120000Z"));
}

// The Chinese locale's default format has no seconds; they must survive.
void tst_validity::secondsKeptWhenNotShown()
{
    a1time t;
    t.setRawText("20240131235959Z");
    Validity v;
    // The seconds-free format is set before the time, so the editor holds 59 seconds it never
    // displays.
    v.setDisplayFormat("yyyy/M/d HH:mm");
    v.setA1time(t, 0);
    QCOMPARE(v.toA1time().toRawText(), QString("20240131235959Z"));
}

void tst_validity::applyRange_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("unit");
    QTest::addColumn<bool>("midnight");
    QTest::addColumn<int>("days");

    // Per these rows, unit 0 counts days, 1 counts months as 30 days, 2 counts years as 365 days,
    // and any other unit counts days. For example, "6 months midnight" gives 180 days.
    QTest::newRow("1 day") << 1 << 0 << false << 1;
    QTest::newRow("14 days midnight") << 14 << 0 << true << 14;
    QTest::newRow("1 month") << 1 << 1 << false << 30;
    QTest::newRow("6 months midnight") << 6 << 1 << true << 180;
    QTest::newRow("1 year") << 1 << 2 << false << 365;
    QTest::newRow("1 year midnight") << 1 << 2 << true << 365;
    QTest::newRow("unit 5 counts days") << 3 << 5 << false << 3;
    QTest::newRow("unit -1 counts days") << 3 << -1 << true << 3;
    // Well past 2038 and into the years encoded as GeneralizedTime.
    QTest::newRow("30 years") << 30 << 2 << false << 30 * 365;
    QTest::newRow("100 years midnight") << 100 << 2 << true << 100 * 365;
}

void tst_validity::applyRange()
{
    QFETCH(int, count);
    QFETCH(int, unit);
    QFETCH(bool, midnight);
    QFETCH(int, days);

    // Shanghai is UTC+8, so its local date differs from the UTC date for part of each day.
    // Expectations built from the UTC date show that the range is not taken in local time.
    TimeZone tz("Asia/Shanghai");
    Validity from, to;
    // The time is taken in whole seconds from the system's coarse clock,
    // which may lag behind the precise one by a tick: a second of slack.
    const QDateTime before =
        QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 1, Qt::UTC);
    applyValidityRange(nullptr, count, unit, midnight, &from, &to);
    QDateTime after = QDateTime::currentDateTimeUtc();
    QVERIFY(warnings.isEmpty());

    QDateTime start = utcOf(from.toA1time());
    QDateTime end = utcOf(to.toA1time());
    if (midnight) {
        // Whole days: the first from 00:00:00, the last until 23:59:59.
        QCOMPARE(start, QDateTime(after.date(), QTime(0, 0, 0), Qt::UTC));
        QCOMPARE(end, QDateTime(after.date().addDays(days - 1), QTime(23, 59, 59), Qt::UTC));
    } else {
        QVERIFY(start >= before && start <= after);
        // The end must lie days after the start's window, within the same slack as the start.
        QVERIFY(end >= before.addDays(days) && end <= after.addDays(days));
    }
}

void tst_validity::applyRangeRefused_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("unit");
    QTest::addColumn<bool>("midnight");
    QTest::newRow("20000 years") << 20000 << 2 << true;
    QTest::newRow("largest count of years") << INT_MAX << 2 << false;
    QTest::newRow("largest count of months") << INT_MAX << 1 << false;
    QTest::newRow("far into the past") << INT_MIN << 2 << false;
}

void tst_validity::applyRangeRefused()
{
    QFETCH(int, count);
    QFETCH(int, unit);
    QFETCH(bool, midnight);

    // Both fields are preset to known values, so a refused range can be seen to leave them
    // untouched.
    a1time a, b;
    a.setRawText("20250101120000Z");
    b.setRawText("20260101120000Z");
    Validity from, to;
    from.setA1time(a, 0);
    to.setA1time(b, 0);
    applyValidityRange(nullptr, count, unit, midnight, &from, &to);
    // Exactly one warning, with this text, is expected for each refused row.
    QCOMPARE(warnings, QStringList(QString::fromUtf8("时间误差太大\n须进行手工设置。")));
    QCOMPARE(from.toA1time().toRawText(), QString("20250101120000Z"));
    QCOMPARE(to.toA1time().toRawText(), QString("20260101120000Z"));
}

// The last day a certificate time can name is accepted; one more is not.
void tst_validity::applyRangeLastDay()
{
    Validity from, to;
    // Counts days from today's UTC date to 9999-12-31. With midnight, days+1 whole days from today
    // end at 9999-12-31 23:59:59. Without it, the end is now plus days+1 days, which lands on
    // 10000-01-01 and is refused.
    int days = int(QDateTime::currentDateTimeUtc().date().daysTo(QDate(9999, 12, 31)));
    applyValidityRange(nullptr, days + 1, 0, true, &from, &to);
    QVERIFY(warnings.isEmpty());
    QCOMPARE(to.toA1time().toRawText(), QString("99991231235959Z"));

    applyValidityRange(nullptr, days + 1, 0, false, &from, &to);
    // warnings is not cleared between the calls, so this also shows that the first call warned
    // nothing.
    QCOMPARE(warnings, QStringList(QString::fromUtf8("时间误差太大\n须进行手工设置。")));
}

QTEST_MAIN(tst_validity)
#include "tst_validity.moc"
