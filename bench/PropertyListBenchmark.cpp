// Reading and writing the run's items: 10,000 workflow items, each with 0 or 10 account records,
// as a run of `halverd run` over a large input reads and writes them. And reading documents
// built to be slow, beside a plain document of the same size, at two sizes ten times apart: a
// tag with many attributes (refused), a dictionary of many keys. Targets: linear (the cost per
// byte of the larger within 1.2x of the smaller) and within a small factor of the plain read.
// BM_TokenizeXml is the floor of the XML read: QtCore's tokenizer alone over the same document,
// given the same pieces, its tokens looked at and dropped. BM_WriteWhatWasRead writes the items as
// read back from their binary form. BM_WriteXmlOnOneThread writes the XML
// of BM_Write without the threads that write a long root array in blocks (wall time: UseRealTime).
#include "core/PropertyList.h"
#include "PropertyListParts.h"

#include <QXmlStreamReader>

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace halverd;

namespace {

Value items(int records) {
    const Value record(Dictionary{{"userName", "Jane Doe"},
                                  {"shortName", "jane"},
                                  {"isAdminUser", true},
                                  {"userImagePath", "/usr/local/share/halverd/User Pictures/Sunflower.png"},
                                  {"passwordHint", ""},
                                  {"userLanguage", "en"},
                                  {"passwordCrypt", QByteArray(48, '\x5a')}});
    Array list;
    for (int i = 0; i < 10000; ++i) {
        Dictionary item{{"imageName", QStringLiteral("image %1").arg(i)}};
        if (records) item.set("kUserArrayKey", Array(size_t(records), record));
        list.push_back(Value(std::move(item)));
    }
    return Value(std::move(list));
}

void BM_Read(benchmark::State& state) {
    const auto format = PropertyListFormat(state.range(0));
    const QByteArray bytes = dataFromPropertyList(items(int(state.range(1))), format);
    for (auto _ : state) benchmark::DoNotOptimize(propertyListFromData(bytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}

void BM_TokenizeXml(benchmark::State& state) {
    const QByteArray bytes = dataFromPropertyList(items(int(state.range(0))), PropertyListFormat::Xml);
    constexpr qsizetype kPiece = 1 << 16;
    for (auto _ : state) {
        QXmlStreamReader xml;
        qsizetype fed = 0;
        int64_t tokens = 0;
        for (;;) {
            const QXmlStreamReader::TokenType token = xml.readNext();
            if (token == QXmlStreamReader::Invalid && xml.error() == QXmlStreamReader::PrematureEndOfDocumentError &&
                fed < bytes.size()) {
                const qsizetype n = std::min(kPiece, bytes.size() - fed);
                xml.addData(bytes.sliced(fed, n));
                fed += n;
                continue;
            }
            if (token == QXmlStreamReader::Invalid || token == QXmlStreamReader::EndDocument) break;
            if (token == QXmlStreamReader::StartElement) benchmark::DoNotOptimize(xml.name());
            if (token == QXmlStreamReader::Characters) benchmark::DoNotOptimize(xml.text());
            ++tokens;
        }
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
}

void BM_Write(benchmark::State& state) {
    const auto format = PropertyListFormat(state.range(0));
    const Value value = items(int(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(dataFromPropertyList(value, format));
}

// The same items as a document's reader gives them (its strings held as a reader holds them), as
// a run writes what it read.
void BM_WriteWhatWasRead(benchmark::State& state) {
    const auto format = PropertyListFormat(state.range(0));
    const Value value =
        *propertyListFromData(dataFromPropertyList(items(int(state.range(1))), PropertyListFormat::Binary));
    for (auto _ : state) benchmark::DoNotOptimize(dataFromPropertyList(value, format));
}

// The same XML on the calling thread alone (the root array is not split into blocks).
void BM_WriteXmlOnOneThread(benchmark::State& state) {
    const Value value = items(int(state.range(0)));
    plist::setBlockWritingForTests(plist::BlockWriting{0, 0, 1});
    for (auto _ : state) benchmark::DoNotOptimize(dataFromPropertyList(value, PropertyListFormat::Xml));
    plist::setBlockWritingForTests(std::nullopt);
}

// A plain document: an array of short strings, padded to the size.
QByteArray plainXml(qsizetype size) {
    const QByteArray head = "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>", tail = "</array></plist>";
    const QByteArray unit = "<string>plain text value</string>";
    QByteArray out = head + unit.repeated((size - head.size() - tail.size()) / unit.size()) + tail;
    return out + QByteArray(std::max<qsizetype>(0, size - out.size()), ' ');
}

QByteArray manyAttributes(int64_t count) {
    QByteArray out = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict";
    for (int64_t i = 0; i < count; ++i) out += " a" + QByteArray::number(i) + "=\"x\"";
    return out + "><key>k</key><string>v</string></dict></plist>";
}

QByteArray manyKeys(int64_t count) {
    QByteArray out = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
    for (int64_t i = 0; i < count; ++i) out += "<key>k" + QByteArray::number(i) + "</key><string>v</string>";
    return out + "</dict></plist>";
}

// Kind 0: attributes, 1: keys; each beside the plain document of its size (plain = 1).
void BM_ReadSlowDocument(benchmark::State& state) {
    const int64_t count = state.range(1);
    QByteArray bytes = state.range(0) == 0 ? manyAttributes(count) : manyKeys(count);
    if (state.range(2)) bytes = plainXml(bytes.size());
    for (auto _ : state) benchmark::DoNotOptimize(propertyListFromData(bytes));
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
    state.counters["MB"] = double(bytes.size()) / 1e6;
}

// Formats: 0 XML, 1 binary, 2 JSON (written only); 0 or 10 records an item.
BENCHMARK(BM_Read)->ArgsProduct({{0, 1}, {0, 10}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TokenizeXml)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->ArgsProduct({{0, 1, 2}, {0, 10}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteWhatWasRead)->ArgsProduct({{0, 1, 2}, {0, 10}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteXmlOnOneThread)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSlowDocument)
    ->ArgsProduct({{0}, {20000, 200000}, {0, 1}})
    ->ArgsProduct({{1}, {200000, 2000000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
