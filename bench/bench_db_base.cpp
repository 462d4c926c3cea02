// Item list model: 100,000 items in one list, taken in and sorted by the
// views' proxies, against std::sort of the same texts.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "BenchCommon.h"
#include "CertTreeView.h"
#include "RezProxyModel.h"
#include "RezTreeView.h"
#include "db_base.h"
#include "db_file.h"
#include "db_reader.h"
#include "pki_base.h"

namespace {

const int COLUMNS = 5;

// An item shaped like a certificate row: name, subject, serial (upper-case
// hexadecimal, 1 to 4 bytes), a date and a short state text.
class benchItem : public pki_base
{
public:
    explicit benchItem(const QString &name = QString()) : pki_base(name)
    {
        className = "benchItem";
        pkiType = CERT_RECORD;
        dataVersion = 1;
        colCount = COLUMNS;
    }
    QByteArray toData() override
    {
        QByteArray body;
        for (int c = 1; c < COLUMNS; c++)
            db_file::putString(body, text[c]);
        return body;
    }
    void fromData(const unsigned char *p, const db_header *head) override
    {
        db_reader r(p, int(head->len) - DB_HEADER_SIZE);
        for (int c = 1; c < COLUMNS; c++)
            text[c] = db_file::getString(r);
    }
    QVariant columnData(int col) const override
    {
        if (col == 0)
            return getIntName();
        return col < COLUMNS ? QVariant(text[col]) : QVariant();
    }

    QString text[COLUMNS];
};

class benchList : public db_base
{
public:
    explicit benchList(const QString &file, bool read = false) : db_base(file, nullptr)
    {
        headers << "名称" << "主题" << "序列号" << "到期" << "状态";
        if (read)
            readPKIs();
    }
    pki_base *createPKI() override { return new benchItem(); }
    using db_base::addPKIs;
};

// The rows of the benchmark, made once, in a fixed random order.
const std::vector<std::vector<QString>> &rows(int count)
{
    static std::vector<std::vector<QString>> made;
    if (int(made.size()) == count)
        return made;
    made.clear();
    std::mt19937 rng(20261213);
    std::vector<int> order(static_cast<size_t>(count));
    for (int i = 0; i < count; i++)
        order[size_t(i)] = i;
    std::shuffle(order.begin(), order.end(), rng);
    static const char *const states[] = { "有效", "已吊销", "已过期" };
    for (int i = 0; i < count; i++) {
        const int n = order[size_t(i)];
        const uint32_t serial = rng() >> (8 * (rng() % 4));
        QString hex = QString::number(serial, 16).toUpper();
        if (hex.size() % 2)
            hex.prepend('0');
        made.push_back({ QString("cert_%1").arg(n),
                         QString("CN=host%1.example.org,O=示例").arg(rng() % 1000000),
                         hex,
                         QString("2027-%1-%2 12:00:00 GMT")
                             .arg(1 + rng() % 12, 2, 10, QChar('0'))
                             .arg(1 + rng() % 28, 2, 10, QChar('0')),
                         QString::fromUtf8(states[rng() % 3]) });
    }
    return made;
}

benchItem *makeItem(const std::vector<QString> &row)
{
    auto *item = new benchItem(row[0]);
    for (int c = 1; c < COLUMNS; c++)
        item->text[c] = row[size_t(c)];
    return item;
}

QTemporaryDir &workDir()
{
    static QTemporaryDir dir(QDir::tempPath() + "/bench_db_base-XXXXXX");
    return dir;
}

// ---- taking items in -------------------------------------------------------

// attachPKI of every item into a list that lives in memory: the tree and
// the model's notifications alone.
void BM_attachNoView(benchmark::State &state)
{
    const auto &r = rows(int(state.range(0)));
    for (auto _ : state) {
        auto list = std::make_unique<benchList>("/dev/null");
        for (const auto &row : r)
            list->attachPKI(makeItem(row));
        benchmark::DoNotOptimize(list->rowCount());
        state.PauseTiming();
        list.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_attachNoView)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same with the list shown in a view sorted by name: every new row
// takes its sorted place in the view's proxy.
void BM_attachSortedView(benchmark::State &state)
{
    const auto &r = rows(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto list = std::make_unique<benchList>("/dev/null");
        auto view = std::make_unique<RezTreeView>();
        view->setModel(list.get());
        state.ResumeTiming();
        for (const auto &row : r)
            list->attachPKI(makeItem(row));
        benchmark::DoNotOptimize(view->model()->rowCount());
        state.PauseTiming();
        view.reset();
        list.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_attachSortedView)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same items handed over in one addPKIs batch: the views are reset
// once and sort once.
void BM_addPKIsSortedView(benchmark::State &state)
{
    const auto &r = rows(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        auto list = std::make_unique<benchList>("/dev/null");
        auto view = std::make_unique<RezTreeView>();
        view->setModel(list.get());
        state.ResumeTiming();
        QList<pki_base *> items;
        for (const auto &row : r)
            items << makeItem(row);
        list->addPKIs(items);
        benchmark::DoNotOptimize(view->model()->index(0, 0));
        state.PauseTiming();
        view.reset();
        list.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_addPKIsSortedView)->Arg(100000)->Unit(benchmark::kMillisecond);

// An import of 1,000 items (addPKIs) into a list of 100,000 shown in a
// view sorted by name: the everyday case of a large database.
void BM_importIntoShownList(benchmark::State &state)
{
    const int count = int(state.range(0));
    const auto &r = rows(100000);
    benchList list("/dev/null");
    for (const auto &row : r)
        list.attachPKI(makeItem(row));
    RezTreeView view;
    view.setModel(&list);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QList<pki_base *> items;
        for (int i = 0; i < count; i++)
            // Names that fall between the names already shown.
            items << makeItem({ r[size_t(i)][0] + QString("_%1").arg(round), "CN=new", "01", "2027", "有效" });
        round++;
        const QList<pki_base *> added = items;
        state.ResumeTiming();
        list.addPKIs(items);
        state.PauseTiming();
        for (pki_base *item : added) {
            list.takeFromTree(item);
            delete item;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_importIntoShownList)->Arg(1000)->Unit(benchmark::kMillisecond);

// Opening a database: a list reads 100,000 records.
void BM_readPKIs(benchmark::State &state)
{
    const int count = int(state.range(0));
    const QString path = workDir().filePath(QString("read%1.vdb").arg(count));
    if (!QFile::exists(path)) {
        db_file db(path);
        for (const auto &row : rows(count)) {
            std::unique_ptr<benchItem> item(makeItem(row));
            db.addRecord(item->toData(), 1, CERT_RECORD, row[0]);
        }
    }
    for (auto _ : state) {
        benchList list(path, true);
        benchmark::DoNotOptimize(list.rowCount());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_readPKIs)->Arg(100000)->Unit(benchmark::kMillisecond);

// Storing new items with one open file (addPKIs): each gets a unique name,
// which walks the records of its type.
void BM_addPKIs(benchmark::State &state)
{
    const int count = int(state.range(0));
    const auto &r = rows(100000);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = workDir().filePath(QString("add%1.vdb").arg(round++));
        QList<pki_base *> items;
        for (int i = 0; i < count; i++)
            items << makeItem(r[size_t(i)]);
        state.ResumeTiming();
        {
            benchList list(path);
            list.addPKIs(items);
            benchmark::DoNotOptimize(list.rowCount());
        }
        state.PauseTiming();
        QFile::remove(path);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_addPKIs)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// ---- sorting ---------------------------------------------------------------

benchList &sortList()
{
    static benchList list("/dev/null");
    if (list.rowCount() == 0)
        for (const auto &row : rows(100000))
            list.attachPKI(makeItem(row));
    return list;
}

// The proxy sorts 100,000 rows by one column, starting from the list's
// order. arg 0: column; arg 1: 1 for the certificate view's proxy.
void BM_proxySort(benchmark::State &state)
{
    const int column = int(state.range(0));
    benchList &list = sortList();
    std::unique_ptr<QSortFilterProxyModel> proxy;
    if (state.range(1))
        proxy = std::make_unique<RezProxyModel>();
    else
        proxy = std::make_unique<QSortFilterProxyModel>();
    proxy->setSourceModel(&list);
    for (auto _ : state) {
        state.PauseTiming();
        proxy->sort(-1);
        state.ResumeTiming();
        proxy->sort(column, Qt::AscendingOrder);
        benchmark::DoNotOptimize(proxy->index(0, 0));
    }
    state.SetItemsProcessed(state.iterations() * list.rowCount());
}
BENCHMARK(BM_proxySort)
    ->ArgsProduct({ { 0, 1, 2, 3, 4 }, { 0 } })
    ->Args({ 2, 1 })
    ->Unit(benchmark::kMillisecond);

// std::sort of the same texts, in the same starting order, with the same
// ordering (plain text order; the serial order: length, then text).
void BM_stdSort(benchmark::State &state)
{
    const int column = int(state.range(0));
    const bool serialOrder = state.range(1) != 0;
    std::vector<QString> source;
    for (const auto &row : rows(100000))
        source.push_back(row[size_t(column)]);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<QString> texts = source;
        state.ResumeTiming();
        if (serialOrder)
            std::sort(texts.begin(), texts.end(), [](const QString &a, const QString &b) {
                return a.size() != b.size() ? a.size() < b.size() : a < b;
            });
        else
            std::sort(texts.begin(), texts.end());
        benchmark::DoNotOptimize(texts.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(source.size()));
}
BENCHMARK(BM_stdSort)
    ->ArgsProduct({ { 0, 1, 2, 3, 4 }, { 0 } })
    ->Args({ 2, 1 })
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return BenchCommon::runBenchmarks(argc, argv);
}
