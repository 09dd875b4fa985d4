// The run over 10,000 workflow items, beside a bare loop that does the same copy-and-append of
// the record lists with a record made beforehand. Compare the two per item:
//     build/bench/RunBenchmark --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "actions/AddUser/run/QIMAddUser.h"
#include "core/Bundle.h"
#include "core/DiagnosticMessages.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace halverd;

namespace {

constexpr int kItems = 10000;

Value makeInput(int existingRecords) {
    Dictionary former{{"userName", "Earlier User"},       {"shortName", "earlier"}, {"isAdminUser", false},
                      {"userImagePath", "/pics/dog.png"}, {"passwordHint", ""},     {"userLanguage", "en"}};
    const Array records = Array(static_cast<size_t>(existingRecords), Value(former));
    Array items;
    items.reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
        Dictionary item{{"name", QStringLiteral("item %1").arg(i)}};
        if (existingRecords > 0) item.set(QString::fromUtf16(kUserArrayKey), Value(records));
        items.push_back(Value(std::move(item)));
    }
    return Value(std::move(items));
}

void BM_Run(benchmark::State& state) {
    const Value input = makeInput(int(state.range(0)));
    QIMAddUser action;
    action.setBundle(Bundle::make(QString::fromUtf16(kAddUserBundleIdentifier), QStringLiteral("/nonexistent")));
    action.parameters() = Dictionary{
        {"userName", "Jane Doe"},           {"shortName", "jane"},     {"password", "s3cret!"},
        {"passwordHint", "the usual"},      {"isAdministrator", true}, {"autoLoginUser", state.range(1) != 0},
        {"userImagePath", "/pics/cat.png"}, {"userLanguage", "de"}};
    Error error;
    for (auto _ : state) {
        Value output = action.runWithInput(input, &error);
        benchmark::DoNotOptimize(output);
    }
    if (!error.domain.isEmpty()) state.SkipWithError("the run failed");
    state.SetItemsProcessed(state.iterations() * kItems);
}

// The bare loop. With a second argument of 1 it appends a copy of the record made for each item
// (one dictionary allocated and released per item, as the run's fresh records are), which tells
// the cost of a record of one's own from the rest of the run.
void BM_Baseline(benchmark::State& state) {
    const Value input = makeInput(int(state.range(0)));
    const bool copyRecord = state.range(1) != 0;
    const Value record(Dictionary{{"userName", "Jane Doe"},
                                  {"shortName", "jane"},
                                  {"isAdminUser", true},
                                  {"userImagePath", "/pics/cat.png"},
                                  {"passwordHint", "the usual"},
                                  {"userLanguage", "de"},
                                  {"passwordCrypt", QByteArray(48, 'c')}});
    const QString key = QString::fromUtf16(kUserArrayKey);
    for (auto _ : state) {
        Value output = input;
        for (Value& item : *output.mutableArray()) {
            Dictionary* d = item.mutableDictionary();
            Value* former = d->find(kUserArrayKey);
            Array records;
            if (former) {
                records.reserve(former->array()->size() + 1);
                records = *former->array();
            }
            records.push_back(copyRecord ? Value(Dictionary(*record.dictionary())) : record);
            if (former)
                *former = Value(std::move(records));
            else
                d->set(key, Value(std::move(records)));
        }
        benchmark::DoNotOptimize(output);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

}  // namespace

BENCHMARK(BM_Baseline)->ArgNames({"records", "copied"})->ArgsProduct({{0, 10}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run)->ArgNames({"records", "autologin"})->ArgsProduct({{0, 10}, {0, 1}})->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    QTemporaryDir home;
    setenv("HALVERD_KEY_FILE", (home.path() + "/crypto.key").toLocal8Bit().constData(), 1);
    DiagnosticMessages::setShared(DiagnosticMessages::fromSetting(QStringLiteral("off")).value());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
