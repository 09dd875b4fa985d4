// Reading and writing the run's items: 10,000 workflow items, each with 0 or 10 account records,
// as a run of `halverd run` over a large input reads and writes them.
#include "core/PropertyList.h"

#include <benchmark/benchmark.h>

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

void BM_Write(benchmark::State& state) {
    const auto format = PropertyListFormat(state.range(0));
    const Value value = items(int(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(dataFromPropertyList(value, format));
}

// Formats: 0 XML, 1 binary, 2 JSON (written only); 0 or 10 records an item.
BENCHMARK(BM_Read)->ArgsProduct({{0, 1}, {0, 10}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->ArgsProduct({{0, 1, 2}, {0, 10}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
