#pragma once
// An account's picture as it goes into an image: the chosen file decoded (PNG or JPEG only,
// within a size and pixel limit read from its header before any pixel is decoded) and encoded
// again as a PNG of at most kAccountPictureSide points a side, its aspect kept. Only pixels
// reach the image, never the file's other bytes.
//
// The decoder is the system's gdk-pixbuf, loaded the first time a picture is prepared, so that a
// run without pictures maps none of its libraries.

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace halverd::accounts {

inline constexpr int kAccountPictureSide = 512;
inline constexpr off_t kAccountPictureMaxBytes = 64 * 1024 * 1024;
inline constexpr qint64 kAccountPictureMaxPixels = 40'000'000;

struct AccountPicture {
    enum class Fault {
        None,
        Unreadable,   // cannot be opened or read
        NotAPicture,  // no regular file, or not a PNG or JPEG that decodes
        TooLarge,     // more bytes or pixels than the limits
        NoDecoder,    // the decoder's library cannot be loaded
    };
    QByteArray png;  // the PNG's bytes when there is no fault
    Fault fault = Fault::None;
    QString detail;  // the reason, in the words of the system or the decoder
};

// The picture at `path` on this machine, ready for the image; or its fault. Reads at most the
// file's first kAccountPictureMaxBytes and never waits on a device or a named pipe.
AccountPicture preparedAccountPicture(const QString& path);

}  // namespace halverd::accounts
