#include "actions/CreateAccounts/run/AccountPicture.h"

#include <QFile>
#include <QtEndian>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

namespace halverd::accounts {

namespace {

constexpr char kPixbufLibrary[] = "libgdk_pixbuf-2.0.so.0";

// The functions of gdk-pixbuf (and of GObject, which it brings) that are used, found once.
struct Pixbuf {
    decltype(&gdk_pixbuf_loader_new_with_type) loaderNewWithType;
    decltype(&gdk_pixbuf_loader_set_size) loaderSetSize;
    decltype(&gdk_pixbuf_loader_write) loaderWrite;
    decltype(&gdk_pixbuf_loader_close) loaderClose;
    decltype(&gdk_pixbuf_loader_get_pixbuf) loaderGetPixbuf;
    decltype(&gdk_pixbuf_apply_embedded_orientation) applyEmbeddedOrientation;
    decltype(&gdk_pixbuf_save_to_bufferv) saveToBuffer;
    decltype(&gdk_pixbuf_get_width) width;
    decltype(&gdk_pixbuf_get_height) height;
    decltype(&gdk_pixbuf_fill) fill;
    decltype(&g_signal_connect_data) signalConnect;
    decltype(&g_object_unref) objectUnref;
};

template <typename F>
bool find(void* library, const char* name, F& function) {
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

const Pixbuf* pixbuf() {
    static const std::optional<Pixbuf> functions = []() -> std::optional<Pixbuf> {
        void* library = dlopen(kPixbufLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!library) return std::nullopt;
        Pixbuf p{};
        const bool all = find(library, "gdk_pixbuf_loader_new_with_type", p.loaderNewWithType) &&
                         find(library, "gdk_pixbuf_loader_set_size", p.loaderSetSize) &&
                         find(library, "gdk_pixbuf_loader_write", p.loaderWrite) &&
                         find(library, "gdk_pixbuf_loader_close", p.loaderClose) &&
                         find(library, "gdk_pixbuf_loader_get_pixbuf", p.loaderGetPixbuf) &&
                         find(library, "gdk_pixbuf_apply_embedded_orientation", p.applyEmbeddedOrientation) &&
                         find(library, "gdk_pixbuf_save_to_bufferv", p.saveToBuffer) &&
                         find(library, "gdk_pixbuf_get_width", p.width) &&
                         find(library, "gdk_pixbuf_get_height", p.height) && find(library, "gdk_pixbuf_fill", p.fill) &&
                         find(library, "g_signal_connect_data", p.signalConnect) &&
                         find(library, "g_object_unref", p.objectUnref);
        if (!all) return std::nullopt;
        return p;
    }();
    return functions ? &*functions : nullptr;
}

// The decoder's type for the file's first bytes: only PNG and JPEG are decoded, so that no other
// of gdk-pixbuf's loaders ever sees a file.
const char* decoderType(const unsigned char* head, ssize_t size) {
    static const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static const unsigned char jpeg[] = {0xff, 0xd8, 0xff};
    if (size >= ssize_t(sizeof png) && std::memcmp(head, png, sizeof png) == 0) return "png";
    if (size >= ssize_t(sizeof jpeg) && std::memcmp(head, jpeg, sizeof jpeg) == 0) return "jpeg";
    return nullptr;
}

struct Decoding {
    const Pixbuf* p = nullptr;
    bool tooLarge = false;
};

// The header is read: too many pixels stop the decoder before it takes memory for them (a size
// of 0 tells it to give up); otherwise it decodes at most at the picture's size.
void sizePrepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
    auto* decoding = static_cast<Decoding*>(data);
    if (width <= 0 || height <= 0 || qint64(width) * qint64(height) > kAccountPictureMaxPixels) {
        decoding->tooLarge = true;
        decoding->p->loaderSetSize(loader, 0, 0);
        return;
    }
    const double scale = std::min(1.0, double(kAccountPictureSide) / double(std::max(width, height)));
    decoding->p->loaderSetSize(loader, std::max(1, int(std::lround(width * scale))),
                               std::max(1, int(std::lround(height * scale))));
}

// The decoder has made the picture's pixels, none decoded yet: they start cleared, so that rows a
// short file never fills are blank, never what the memory held before.
void areaPrepared(GdkPixbufLoader* loader, gpointer data) {
    auto* decoding = static_cast<Decoding*>(data);
    if (GdkPixbuf* pixels = decoding->p->loaderGetPixbuf(loader)) decoding->p->fill(pixels, 0);
}

// Whether the PNG's chunks lead, each by its length, to its end chunk: a file cut short is no
// picture (the decoder would give the rows it has and leave the rest).
bool pngReachesItsEnd(const QByteArray& bytes) {
    qsizetype at = 8;
    while (at + 12 <= bytes.size()) {
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + at);
        if (length > 0x7fffffffu) return false;
        if (std::memcmp(bytes.constData() + at + 4, "IEND", 4) == 0) return true;
        at += 12 + qsizetype(length);
    }
    return false;
}

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

QString takeError(GError*& error) {
    QString text = error ? QString::fromUtf8(error->message) : QString();
    if (error) g_error_free(error);
    error = nullptr;
    return text;
}

AccountPicture failed(AccountPicture::Fault fault, QString detail = {}) {
    return {QByteArray(), fault, std::move(detail)};
}

struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// A file opened for reading (when fd is not negative), and why it is no picture when it is none.
struct OpenedFile {
    int fd = -1;
    AccountPicture failure;
};

// A device or a named pipe is not even opened: the file is looked at through a descriptor that
// only names it, then opened again through that descriptor, so that nothing that takes the name's
// place meanwhile is opened (by the name only where there is no /proc).
OpenedFile openPictureFile(const QString& path) {
    using Fault = AccountPicture::Fault;
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    const int probe = ::open(name.constData(), O_PATH | O_CLOEXEC);
    if (probe < 0) return {-1, failed(Fault::Unreadable, errnoText())};
    const FileCloser probeCloser{probe};
    if (::fstat(probe, &st) != 0) return {-1, failed(Fault::Unreadable, errnoText())};
    if (!S_ISREG(st.st_mode)) return {-1, failed(Fault::NotAPicture)};
    char again[64];
    std::snprintf(again, sizeof again, "/proc/self/fd/%d", probe);
    int fd = ::open(again, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return {-1, failed(Fault::Unreadable, errnoText())};
    if (::fstat(fd, &st) != 0) return {fd, failed(Fault::Unreadable, errnoText())};
    if (!S_ISREG(st.st_mode)) return {fd, failed(Fault::NotAPicture)};
    if (st.st_size > kAccountPictureMaxBytes) return {fd, failed(Fault::TooLarge)};
    return {fd, {}};
}

// The file's bytes read so far, a chunk at a time.
struct Chunk {
    unsigned char bytes[64 * 1024];
    ssize_t size = 0;  // negative when the read failed
};

// What the decoder was given of the file.
struct Feeding {
    bool written = true;  // the decoder took every chunk
    bool readFailed = false;
    QString readError;
    QByteArray pngBytes;  // a PNG's bytes, for its end
};

// Gives the decoder the chunk already read and the rest of the file, until the file ends, a read
// or the decoder fails or the picture is found too large. The file may grow while it is read: no
// more than the limit is read all the same.
Feeding feedDecoder(const Pixbuf* p, GdkPixbufLoader* loader, Decoding& decoding, int fd, Chunk& chunk, bool png,
                    GError*& error) {
    Feeding feeding;
    off_t total = 0;
    while (chunk.size > 0 && feeding.written && !decoding.tooLarge) {
        total += chunk.size;
        if (total > kAccountPictureMaxBytes) {
            decoding.tooLarge = true;
            break;
        }
        if (png) feeding.pngBytes.append(reinterpret_cast<const char*>(chunk.bytes), chunk.size);
        feeding.written = p->loaderWrite(loader, chunk.bytes, gsize(chunk.size), &error);
        if (feeding.written) chunk.size = ::read(fd, chunk.bytes, sizeof chunk.bytes);
    }
    feeding.readFailed = chunk.size < 0;
    if (feeding.readFailed) feeding.readError = errnoText();
    return feeding;
}

// The decoded picture, turned as its camera noted, encoded as a PNG; or why not.
AccountPicture encodedPicture(const Pixbuf* p, GdkPixbuf* decoded, GError*& error) {
    AccountPicture result;
    // A photograph turned by its camera's note shows as the camera saw it.
    GdkPixbuf* turned = p->applyEmbeddedOrientation(decoded);
    gchar* bytes = nullptr;
    gsize size = 0;
    if (turned && p->width(turned) <= kAccountPictureSide && p->height(turned) <= kAccountPictureSide &&
        p->saveToBuffer(turned, &bytes, &size, "png", nullptr, nullptr, &error))
        result.png = QByteArray(bytes, qsizetype(size));
    else
        result = failed(AccountPicture::Fault::NotAPicture, takeError(error));
    g_free(bytes);
    if (turned) p->objectUnref(turned);
    return result;
}

// The picture of the decoder `type` in the open file whose first chunk is read.
AccountPicture decodedPicture(const Pixbuf* p, const char* type, int fd, Chunk& chunk) {
    using Fault = AccountPicture::Fault;
    GError* error = nullptr;
    GdkPixbufLoader* loader = p->loaderNewWithType(type, &error);
    if (!loader) return failed(Fault::NoDecoder, takeError(error));
    Decoding decoding{p};
    p->signalConnect(loader, "size-prepared", G_CALLBACK(sizePrepared), &decoding, nullptr, GConnectFlags(0));
    p->signalConnect(loader, "area-prepared", G_CALLBACK(areaPrepared), &decoding, nullptr, GConnectFlags(0));
    const bool png = std::strcmp(type, "png") == 0;
    const Feeding feeding = feedDecoder(p, loader, decoding, fd, chunk, png, error);
    // Closed in any case; a picture that stopped part-way is no picture.
    const bool closed = p->loaderClose(loader, feeding.written ? &error : nullptr);
    AccountPicture result;
    if (decoding.tooLarge)
        result = failed(Fault::TooLarge);
    else if (feeding.readFailed)
        result = failed(Fault::Unreadable, feeding.readError);
    else if (!feeding.written || !closed || (png && !pngReachesItsEnd(feeding.pngBytes)))
        result = failed(Fault::NotAPicture, takeError(error));
    else if (GdkPixbuf* decoded = p->loaderGetPixbuf(loader); !decoded)
        result = failed(Fault::NotAPicture);
    else
        result = encodedPicture(p, decoded, error);
    takeError(error);
    p->objectUnref(loader);
    return result;
}

}  // namespace

AccountPicture preparedAccountPicture(const QString& path) {
    using Fault = AccountPicture::Fault;
    OpenedFile opened = openPictureFile(path);
    const FileCloser closer{opened.fd};
    if (opened.failure.fault != Fault::None) return std::move(opened.failure);
    Chunk chunk;
    chunk.size = ::read(opened.fd, chunk.bytes, sizeof chunk.bytes);
    if (chunk.size < 0) return failed(Fault::Unreadable, errnoText());
    const char* type = decoderType(chunk.bytes, chunk.size);
    if (!type) return failed(Fault::NotAPicture);
    const Pixbuf* p = pixbuf();
    if (!p) return failed(Fault::NoDecoder, QString::fromLatin1(kPixbufLibrary));
    return decodedPicture(p, type, opened.fd, chunk);
}

}  // namespace halverd::accounts
