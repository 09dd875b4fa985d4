#pragma once
// Folders of generated PNG pictures for the benchmarks: `count` distinct pictures of `side` pixels
// ("picture-0000.png" ...), made once per process and kept for the whole run.

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QTemporaryDir>

#include <map>
#include <memory>
#include <utility>

namespace halverd::bench {

inline QString generatedPictureFolder(int count, int side) {
    static std::map<std::pair<int, int>, std::unique_ptr<QTemporaryDir>> folders;
    auto& dir = folders[{count, side}];
    if (!dir) {
        dir = std::make_unique<QTemporaryDir>();
        QImage pixels(side, side, QImage::Format_ARGB32);
        for (int i = 0; i < count; ++i) {
            pixels.fill(QColor::fromHsv((i * 37) % 360, 160, 230));
            QPainter painter(&pixels);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setBrush(QColor::fromHsv((i * 91) % 360, 200, 120));
            const double inset = 0.1 + 0.2 * double(i % 5) / 5;
            painter.drawEllipse(QRectF(side * inset, side * inset, side * (1 - 2 * inset), side * (1 - 2 * inset)));
            painter.end();
            // Quick compression: the folder is made once, and decoding is what is measured.
            pixels.save(dir->filePath(QStringLiteral("picture-%1.png").arg(i, 4, 10, QLatin1Char('0'))), "png", 1);
        }
    }
    return dir->path();
}

}  // namespace halverd::bench
