// orvexa-render-icon SVG PNG SIZE: draws an SVG icon into a SIZE x SIZE PNG
// with transparent background, through Qt's own SVG renderer, the one that
// draws the icons in the program. The build makes the application icon's
// PNG sizes for the desktop's icon theme with it; it is not installed.
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

// Drawing paths into an image needs no application object and no display.
int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "Usage: orvexa-render-icon SVG PNG SIZE\n");
        return 2;
    }
    bool sizeOk = false;
    const int size = QString::fromLocal8Bit(argv[3]).toInt(&sizeOk);
    if (!sizeOk || size < 1 || size > 4096) {
        std::fprintf(stderr, "orvexa-render-icon: '%s' is not a size from 1 to 4096\n", argv[3]);
        return 2;
    }
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) {
        std::fprintf(stderr, "orvexa-render-icon: cannot read the SVG file %s\n", argv[1]);
        return 1;
    }
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        svg.render(&painter, QRectF(0, 0, size, size));
    }
    if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "orvexa-render-icon: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
