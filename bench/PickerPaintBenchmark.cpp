// The picker pop-up's first paint at 100 pictures of 128 and 512 pixels (target: one frame, 16 ms,
// warm). The grid is made from a freshly loaded library (nothing of the files read) each time:
// - Cold: an empty thumbnail cache: every picture is decoded (scaled in the reader, side by side on
//   worker threads) and its copy written into the cache.
// - WarmDisk: the copies are in the disk cache, not in memory (the first opening in a new process).
// - WarmMemory: a second opening of the form in the same process.
// - Later: every paint of the same grid after the first.
// Run: cmake -DHALVERD_BUILD_BENCH=ON, then build/bench/PickerPaintBenchmark.
#include "GeneratedPictures.h"
#include "actions/AddUser/form/picker/UserPicturePickerGrid.h"
#include "toolkit/ThumbnailCache.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

using namespace halverd;

QString pictureFolder(int count, int side) { return bench::generatedPictureFolder(count, side); }

PictureLibrary loadLibrary(const QString& folder) {
    PictureLibrary library;
    const QDir dir(folder);
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
        const QString path = dir.filePath(name);
        auto image = Image::imageByReferencingFile(path);
        image->setSize(Size{32, 32});
        library.push_back(PictureEntry{image, path});
    }
    return library;
}

// The first paint as the pop-up makes it: the shown pictures prepared, then painted.
QImage firstPaint(UserPicturePickerGrid& grid) {
    grid.preparePictures(grid.bounds());
    QImage surface(grid.size(), QImage::Format_ARGB32_Premultiplied);
    surface.fill(Qt::transparent);
    grid.render(&surface, QPoint(), QRegion(), QWidget::DrawChildren);
    return surface;
}

QImage paint(UserPicturePickerGrid& grid) {
    QImage surface(grid.size(), QImage::Format_ARGB32_Premultiplied);
    surface.fill(Qt::transparent);
    grid.render(&surface, QPoint(), QRegion(), QWidget::DrawChildren);
    return surface;
}

void emptyDiskCache() { QDir(ThumbnailCache::directory()).removeRecursively(); }

void BM_PopUpFirstPaintCold(benchmark::State& state) {
    const QString folder = pictureFolder(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        state.PauseTiming();
        emptyDiskCache();
        ThumbnailCache::shared().clearMemory();
        auto grid = UserPicturePickerGrid::initWithImages(loadLibrary(folder));
        state.ResumeTiming();
        benchmark::DoNotOptimize(firstPaint(*grid));
    }
}
BENCHMARK(BM_PopUpFirstPaintCold)
    ->ArgNames({"pictures", "side"})
    ->Args({100, 128})
    ->Args({100, 512})
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

void BM_PopUpFirstPaintWarmDisk(benchmark::State& state) {
    const QString folder = pictureFolder(int(state.range(0)), int(state.range(1)));
    paint(*UserPicturePickerGrid::initWithImages(loadLibrary(folder)));
    for (auto _ : state) {
        state.PauseTiming();
        ThumbnailCache::shared().clearMemory();
        auto grid = UserPicturePickerGrid::initWithImages(loadLibrary(folder));
        state.ResumeTiming();
        benchmark::DoNotOptimize(firstPaint(*grid));
    }
}
BENCHMARK(BM_PopUpFirstPaintWarmDisk)
    ->ArgNames({"pictures", "side"})
    ->Args({100, 128})
    ->Args({100, 512})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

void BM_PopUpFirstPaintWarmMemory(benchmark::State& state) {
    const QString folder = pictureFolder(int(state.range(0)), int(state.range(1)));
    paint(*UserPicturePickerGrid::initWithImages(loadLibrary(folder)));
    for (auto _ : state) {
        state.PauseTiming();
        auto grid = UserPicturePickerGrid::initWithImages(loadLibrary(folder));
        state.ResumeTiming();
        benchmark::DoNotOptimize(firstPaint(*grid));
    }
}
BENCHMARK(BM_PopUpFirstPaintWarmMemory)
    ->ArgNames({"pictures", "side"})
    ->Args({100, 128})
    ->Args({100, 512})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

void BM_PopUpLaterPaint(benchmark::State& state) {
    auto grid =
        UserPicturePickerGrid::initWithImages(loadLibrary(pictureFolder(int(state.range(0)), int(state.range(1)))));
    paint(*grid);
    for (auto _ : state) benchmark::DoNotOptimize(paint(*grid));
}
BENCHMARK(BM_PopUpLaterPaint)
    ->ArgNames({"pictures", "side"})
    ->Args({100, 128})
    ->Args({100, 512})
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // A thumbnail cache of the benchmark's own, never the user's.
    QTemporaryDir cache;
    setenv("XDG_CACHE_HOME", cache.path().toLocal8Bit().constData(), 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
