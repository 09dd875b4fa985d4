#pragma once
// Small copies of pictures, made only when a picture is about to be drawn small: kept in memory
// for the whole process (so a form opened again paints at once) and on disk in the desktop's
// shared thumbnail cache, in the format other desktop programs read and write:
//
//   $XDG_CACHE_HOME/thumbnails/{normal,large,x-large,xx-large}/MD5(URI).png
//
// sides of at most 128, 256, 512 and 1024 pixels, the picture's proportions kept. Each PNG carries
// the text keys Thumb::URI (the picture's file URI), Thumb::MTime (its modification time in
// whole seconds) and Thumb::Size (its length in bytes); a copy whose MTime or Size differs from
// the picture's is stale and made again. Folders are made with mode 0700, files with mode 0600,
// written to a temporary file and renamed into place. A picture that does not decode gets an
// entry under thumbnails/fail/halverd-VERSION/ with the same keys, so that it is not tried again
// until it changes. Pictures inside the cache itself are never copied into it.
//
// Decoding happens in the reader at the size asked for (a large camera picture is never decoded
// whole).

#include <QCache>
#include <QImage>
#include <QString>

#include <optional>

namespace halverd {

class ThumbnailCache {
public:
    static ThumbnailCache& shared();

    // The largest side the cache keeps; larger copies are decoded at their size and not kept.
    static constexpr int kLargestSide = 1024;

    // A copy of the picture fitting within `side` pixels on each side (the proportions kept; a
    // picture smaller than that comes at its own size), from memory, or made from the disk
    // cache's copy of the size folder for `side`, or decoded now and stored. Null when the file is no picture or does
    // not decode.
    QImage thumbnail(const QString& path, int side);

    // Makes the copies of these pictures for `side` that memory does not hold yet, decoding them
    // side by side on worker threads (the decoders share nothing), so that a grid of pictures
    // about to be shown paints at once; what does not decode is left to thumbnail().
    void prefetch(const QStringList& paths, int side);

    // The picture in the file decoded at `size` (scaled in the reader where its format allows,
    // so that the whole picture is never held), or at its own size when `size` is empty. Null
    // when it does not decode.
    static QImage decodeAtSize(const QString& path, QSize size);

    // Whether the disk cache holds a current failure entry for the picture.
    bool isKnownFailure(const QString& path) const;

    // The cache's folder ($XDG_CACHE_HOME/thumbnails, or ~/.cache/thumbnails).
    static QString directory();
    // The file URI of a path, and the name of its entries (MD5 of the URI, in hex, and ".png").
    static QByteArray uriForPath(const QString& path);
    static QString entryName(const QString& path);
    // The size folder for a side ("normal" up to 128, ... "xx-large" up to 1024).
    static QString folderForSide(int side);
    static int sideOfFolder(const QString& folder);

    // Forgets the copies held in memory (the disk cache stays).
    void clearMemory() { memory_.clear(); }

    ThumbnailCache(const ThumbnailCache&) = delete;
    ThumbnailCache& operator=(const ThumbnailCache&) = delete;

private:
    ThumbnailCache();
    struct Stamp {
        qint64 mtime = 0;
        qint64 size = 0;
    };
    static std::optional<Stamp> stampOf(const QString& path);
    static QString memoryKey(const QString& path, const Stamp& stamp, int bucket);
    // The copy from the disk cache, or decoded now and stored there; touches no member, so that
    // it may run on any thread. Null when the picture does not decode.
    QImage make(const QString& path, const Stamp& stamp, int bucket) const;
    void keep(const QString& key, QImage image);
    static QImage fitting(QImage image, int side);
    QImage readEntry(const QString& file, const QByteArray& uri, const Stamp& stamp) const;
    void writeEntry(const QString& folder, const QString& name, QImage image, const QByteArray& uri, const Stamp& stamp,
                    QSize original) const;

    QCache<QString, QImage> memory_;
};

}  // namespace halverd
