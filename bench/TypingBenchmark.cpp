// What typing into the form's name fields and opening its language menu cost: the formatter's
// check of one edit, the short-name suggestion, and the language menu's entries for the shipped
// list.
#include "actions/AddUser/run/QIMAddUserLanguage.h"
#include "actions/AddUser/form/QIMFormatter.h"
#include "core/UserNameSuggestion.h"

#include <benchmark/benchmark.h>

namespace halverd {
namespace {

void BM_UnixNameEditCheck(benchmark::State& state) {
    auto formatter = QIMFormatter::unixNameFormatter();
    const QString text(qsizetype(state.range(0)), u'a');
    for (auto _ : state) benchmark::DoNotOptimize(formatter->isPartialStringValid(text, nullptr, nullptr));
}
BENCHMARK(BM_UnixNameEditCheck)->Arg(8)->Arg(255);

void BM_SuggestUnixName(benchmark::State& state) {
    const QString fullName = QString::fromUtf8("Jos\xc3\xa9 M\xc3\xbcller-\xc5\x81ukasiewicz");
    suggestUnixNameUsingString(fullName);  // the transliterator is made once, at the first call
    for (auto _ : state) benchmark::DoNotOptimize(suggestUnixNameUsingString(fullName));
}
BENCHMARK(BM_SuggestUnixName);

// A whole menu build without widgets: read the list file, take the current locale, name every
// language.
void BM_LanguageMenuEntries(benchmark::State& state) {
    setenv("LANGUAGE", "de", 1);
    const QString path = languageListFilePath();
    for (auto _ : state) {
        auto entries =
            languageMenuEntries(languageIdentifiersFromFile(path), LocaleServices::autoupdatingCurrentLocale());
        benchmark::DoNotOptimize(entries);
    }
}
BENCHMARK(BM_LanguageMenuEntries)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halverd

BENCHMARK_MAIN();
