// Picture files decoded to premultiplied BGRA: each format ffmpeg writes,
// alpha, the size limit found from the header, and files that are cut,
// damaged or no pictures at all.
#include "libs/media/image_decode.h"
#include "support/engine_process.h"
#include "support/media_fixtures.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// 40 x 30: the left half opaque red, the right half blue at alpha 128.
const char* kHalves =
    "color=c=black:s=40x30,format=rgba,geq=r='if(lt(X,20),255,0)':g=0:b='if(lt(X,20),0,255)':a='if(lt(X,20),255,128)'";

struct Pixel {
    int b, g, r, a;
};

Pixel at(const DecodedImage& img, int x, int y) {
    const uint8_t* p = img.pixels.data() + (static_cast<size_t>(y) * img.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

void expectPixel(const DecodedImage& img, int x, int y, Pixel want, int tolerance) {
    Pixel got = at(img, x, y);
    EXPECT_TRUE(std::abs(got.b - want.b) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
                std::abs(got.r - want.r) <= tolerance && std::abs(got.a - want.a) <= tolerance)
        << "at " << x << "," << y << ": " << got.b << "," << got.g << "," << got.r << "," << got.a << " instead of "
        << want.b << "," << want.g << "," << want.r << "," << want.a;
}

TEST(ImageDecode, FormatsAndAlpha) {
    struct Case {
        const char* file;
        std::vector<std::string> args;  // after the input
        bool alpha;                     // the right half stays translucent
        int tolerance;
    } cases[] = {
        {"rgba.png", {"-pix_fmt", "rgba"}, true, 0},
        {"rgb.png", {"-pix_fmt", "rgb24"}, false, 0},
        {"deep.png", {"-pix_fmt", "rgba64be"}, true, 1},
        {"gray.png", {"-vf", "format=gray"}, false, -1},
        {"photo.jpg", {"-pix_fmt", "yuvj444p", "-q:v", "2"}, false, 10},
        {"first.gif", {}, false, 4},  // palette colours
        {"pic.bmp", {"-pix_fmt", "bgr24"}, false, 0},
        {"rgba.tiff", {"-pix_fmt", "rgba"}, true, 0},
        {"lossless.webp", {"-c:v", "libwebp", "-lossless", "1", "-pix_fmt", "bgra"}, true, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = {"-f", "lavfi", "-i", kHalves, "-frames:v", "1"};
        if (std::string(c.file) == "first.gif") {
            // Two frames: only the first is shown. The second is all green.
            args = {"-f", "lavfi", "-i", "color=c=black:s=40x30:r=2:d=1,format=rgb24,geq=r='if(lt(X,20),255,0)*lt(T,0.4)':g='255*gte(T,0.4)':b='if(lt(X,20),0,255)*lt(T,0.4)'",
                    "-frames:v", "2"};
        }
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(makeMedia(args, dir.file(c.file)));
        DecodedImage img;
        std::string error, detail;
        ASSERT_TRUE(decodeImageFile(dir.file(c.file), &img, &error, &detail)) << detail;
        EXPECT_EQ(img.width, 40);
        EXPECT_EQ(img.height, 30);
        ASSERT_EQ(img.pixels.size(), 40u * 30 * 4);
        if (c.tolerance < 0) {
            // Grey: the two halves as their luma, opaque.
            Pixel left = at(img, 5, 15), right = at(img, 35, 15);
            EXPECT_EQ(left.b, left.r);
            EXPECT_EQ(left.a, 255);
            EXPECT_EQ(right.a, 255);
            continue;
        }
        expectPixel(img, 5, 15, {0, 0, 255, 255}, c.tolerance);
        // Blue at alpha 128, premultiplied: 255 * 128 / 255.
        expectPixel(img, 35, 15, c.alpha ? Pixel{128, 0, 0, 128} : Pixel{255, 0, 0, 255}, c.tolerance);
    }
}

uint32_t crc32Of(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// A PNG whose header claims another size (the CRC mended so that only the
// size is wrong).
std::string withPngSize(std::string png, uint32_t w, uint32_t h) {
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
    };
    put(16, w);
    put(20, h);
    put(29, crc32Of(reinterpret_cast<const uint8_t*>(png.data()) + 12, 17));
    return png;
}

TEST(ImageDecode, TheSizeLimitComesFromTheHeader) {
    TempDir dir;
    struct Case {
        const char* file;
        const char* size;
        bool loads;
    } cases[] = {
        {"w8192.png", "8192x2", true},
        {"w8193.png", "8193x2", false},
        {"h8193.png", "2x8193", false},
        {"w8193.gif", "8193x2", false},
        {"w8193.jpg", "8193x8", false},
        {"h8193.bmp", "8x8193", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", std::string("color=c=white:s=") + c.size + ",format=rgb24", "-frames:v", "1"},
                              dir.file(c.file)));
        DecodedImage img;
        std::string error, detail;
        bool ok = decodeImageFile(dir.file(c.file), &img, &error, &detail);
        EXPECT_EQ(ok, c.loads) << detail;
        if (!c.loads) {
            EXPECT_EQ(error, kImageTooLarge) << detail;
            EXPECT_TRUE(img.pixels.empty());
        }
    }
    // A header that claims 60000 x 60000 over a small picture: refused by
    // its size before 14 GB of pixels are asked for.
    std::string png;
    ASSERT_TRUE(readFileBytes(dir.file("w8192.png"), &png));
    ASSERT_TRUE(writeFileBytes(dir.file("huge.png"), withPngSize(png, 60000, 60000)));
    DecodedImage img;
    std::string error, detail;
    EXPECT_FALSE(decodeImageFile(dir.file("huge.png"), &img, &error, &detail));
    EXPECT_EQ(error, kImageTooLarge) << detail;
}

TEST(ImageDecode, BrokenFilesGiveTheOpenText) {
    TempDir dir;
    for (const char* f : {"p.png", "p.jpg", "p.gif", "p.webp", "p.bmp", "p.tiff"})
        ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "testsrc=s=96x64", "-frames:v", "1"}, dir.file(f)));
    ASSERT_TRUE(makeMedia({"-f", "lavfi", "-i", "sine=duration=0.2"}, dir.file("sound.wav")));
    auto bytesOf = [&](const char* f) {
        std::string b;
        EXPECT_TRUE(readFileBytes(dir.file(f), &b));
        return b;
    };
    auto cut = [&](const char* f, double part) {
        std::string b = bytesOf(f);
        return b.substr(0, static_cast<size_t>(b.size() * part));
    };
    auto damaged = [&](const char* f) {
        std::string b = bytesOf(f);
        for (size_t i = b.size() / 2; i < b.size() / 2 + 16 && i < b.size(); ++i) b[i] = static_cast<char>(b[i] ^ 0x5A);
        return b;
    };
    struct Case {
        const char* name;
        std::string bytes;  // written to the file (empty name: not written)
    } cases[] = {
        {"cut.png", cut("p.png", 0.5)},
        {"cut.jpg", cut("p.jpg", 0.5)},
        {"cut.gif", cut("p.gif", 0.5)},
        {"cut.webp", cut("p.webp", 0.5)},
        {"cut.bmp", cut("p.bmp", 0.5)},
        {"cut.tiff", cut("p.tiff", 0.3)},
        {"header.png", cut("p.png", 0.0) + bytesOf("p.png").substr(0, 40)},
        {"damaged.png", damaged("p.png")},
        {"empty.png", ""},
        {"text.png", std::string(2000, 'a')},
        {"sound.png", bytesOf("sound.wav")},
        // A playlist named like a picture opens nothing it lists.
        {"list.png", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + dir.file("p.png") + "\n#EXT-X-ENDLIST\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeFileBytes(dir.file(c.name), c.bytes));
        DecodedImage img;
        std::string error, detail;
        EXPECT_FALSE(decodeImageFile(dir.file(c.name), &img, &error, &detail));
        EXPECT_EQ(error, kImageOpenFailed) << detail;
        EXPECT_FALSE(detail.empty());
    }
    // The bytes choose the decoder, not the name: a "%d" in a name is no
    // file sequence, and a JPEG named .png is a JPEG.
    for (const char* name : {"frame%d.png", "photo.png"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(writeFileBytes(dir.file(name), bytesOf(std::string(name) == "photo.png" ? "p.jpg" : "p.png")));
        DecodedImage img;
        std::string error, detail;
        EXPECT_TRUE(decodeImageFile(dir.file(name), &img, &error, &detail)) << detail;
        EXPECT_EQ(img.width, 96);
    }
    ASSERT_EQ(mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
    for (std::string path : {dir.file("missing.png"), std::string("p.png"), dir.path(), dir.file("fifo.png"),
                             std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        DecodedImage img;
        std::string error, detail;
        EXPECT_FALSE(decodeImageFile(path, &img, &error, &detail));
        EXPECT_EQ(error, kImageOpenFailed);
    }
}

}  // namespace
