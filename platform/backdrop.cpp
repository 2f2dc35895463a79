#include "platform/backdrop.h"

#include <QGuiApplication>
#include <QImage>
#include <QWindow>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <type_traits>

namespace velmora {

void backdrop(QWindow& window, const QImage& picture) {
    // The offscreen platform answers for X11 too, without a display.
    if (QGuiApplication::platformName() != u"xcb" || picture.isNull())
        return;
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ::Display* display = x11 ? x11->display() : nullptr;
    if (!display)
        return;
    const auto id = static_cast<::Window>(window.winId());
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, id, &attributes))
        return;
    // Only the common true-colour layout, 8 bits a channel in the low 24 bits, is filled in;
    // any other visual keeps the window system's own background.
    const Visual* visual = attributes.visual;
    if ((attributes.depth != 24 && attributes.depth != 32) || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0xff00 || visual->blue_mask != 0xff)
        return;

    // Only a picture of exactly the window's pixels: anything else would show the wrong picture
    // until the first frame, which is worse than none.
    if (picture.size() != (QSizeF(window.size()) * window.devicePixelRatio()).toSize())
        return;
    // Opaque 0xAARRGGBB words in the machine's order, which is what XPutImage expects of a
    // ZPixmap image in the client's own byte order.
    QImage pixels = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    XImage image{};
    image.width = pixels.width();
    image.height = pixels.height();
    image.format = ZPixmap;
    image.data = reinterpret_cast<char*>(pixels.bits());
    image.byte_order = ImageByteOrder(display);
    image.bitmap_unit = 32;
    image.bitmap_bit_order = BitmapBitOrder(display);
    image.bitmap_pad = 32;
    image.depth = attributes.depth;
    image.bytes_per_line = static_cast<int>(pixels.bytesPerLine());
    image.bits_per_pixel = 32;
    image.red_mask = visual->red_mask;
    image.green_mask = visual->green_mask;
    image.blue_mask = visual->blue_mask;
    if (!XInitImage(&image))
        return;

    const Pixmap pixmap =
        XCreatePixmap(display, id, static_cast<unsigned>(image.width),
                      static_cast<unsigned>(image.height), static_cast<unsigned>(attributes.depth));
    const auto release = [display](GC gc) { XFreeGC(display, gc); };
    const std::unique_ptr<std::remove_pointer_t<GC>, decltype(release)> context(
        XCreateGC(display, pixmap, 0, nullptr), release);
    XPutImage(display, pixmap, context.get(), &image, 0, 0, 0, 0,
              static_cast<unsigned>(image.width), static_cast<unsigned>(image.height));
    XSetWindowBackgroundPixmap(display, id, pixmap);
    // The window holds its background; the pixmap's name is no longer needed.
    XFreePixmap(display, pixmap);
    XFlush(display);
}

void plain(QWindow& window) {
    if (QGuiApplication::platformName() != u"xcb")
        return;
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ::Display* display = x11 ? x11->display() : nullptr;
    if (!display)
        return;
    // Only what the server paints later changes: the window's pixels stay until it draws anew.
    XSetWindowBackground(display, static_cast<::Window>(window.winId()),
                         BlackPixel(display, DefaultScreen(display)));
    XFlush(display);
}

} // namespace velmora
