// The screen reader's image files: 8-bit RGB PNG, zlib-compressed by libpng.
#include "display.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

namespace sim {

namespace {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// libpng reports errors by longjmp; a failed write leaves a partial file,
// which the caller removes.
bool encode(std::FILE* f, const image& img)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    std::vector<png_byte> row(3 * static_cast<size_t>(img.width));
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Desktops are large flat areas: fast compression already shrinks them
    // a hundredfold.
    png_set_compression_level(png, 3);
    png_write_info(png, info);
    for (u32 y = 0; y < img.height; y++) {
        for (u32 x = 0; x < img.width; x++) {
            u32 p = img.at(x, y);
            row[3 * x] = static_cast<png_byte>(p >> 16);
            row[3 * x + 1] = static_cast<png_byte>(p >> 8);
            row[3 * x + 2] = static_cast<png_byte>(p);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

bool write_png(const image& img, const std::filesystem::path& path)
{
    constexpr u32 max_side = 0x7fffffff;  // PNG dimensions are 31-bit
    if (img.width == 0 || img.height == 0 || img.width > max_side || img.height > max_side ||
        img.pixels.size() != static_cast<size_t>(img.width) * img.height)
        return false;
    std::unique_ptr<std::FILE, file_closer> f(std::fopen(path.c_str(), "wb"));
    if (!f)
        return false;
    bool ok = encode(f.get(), img) && std::fflush(f.get()) == 0;
    f.reset();
    if (!ok) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    return ok;
}

}  // namespace sim
