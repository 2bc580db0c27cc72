// The preview's GPU side on the engine's device, off-screen: one frame drawn
// into a framebuffer the size of a window (rows bottom-up, as a window
// surface reads back), and the pixel hit test of a source's picture through
// the render thread's read-back.
#include "compositor/preview.h"
#include "compositor/preview_scene.h"
#include "compositor/scene.h"
#include "support/fake_services.h"
#include "support/gpu_context.h"

#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Rgb = std::array<int, 3>;

// A read-back of a W x H framebuffer addressed like the screen: (x, y) with
// y down from the window's top.
struct Screen {
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    // The read-back stores the bottom row first, so screen row y lies at stored row h - 1 - y: in
    // a window 200 high, y = 10 reads row 189. x and y must lie inside the window, since nothing
    // here checks them. Alpha is left out of the result.
    Rgb at(int x, int y) const {
        const uint8_t* p = &rgba[(static_cast<size_t>(h - 1 - y) * w + x) * 4];
        return {p[0], p[1], p[2]};
    }
};

::testing::AssertionResult near(const Rgb& got, const Rgb& want) {
    // Each channel may differ by 2 out of 255, which leaves room for rounding in the blend and in
    // the conversion to 8 bits.
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > 2)
            return ::testing::AssertionFailure()
                   << "got " << got[0] << "," << got[1] << "," << got[2] << " want " << want[0] << "," << want[1]
                   << "," << want[2];
    return ::testing::AssertionSuccess();
}

// Each constant is the float colour times 255, rounded: 0.035 * 255 = 8.9 gives 9 and 0.09 * 255 =
// 22.95 gives 23.
const Rgb kBackground = {9, 13, 23};     // (0.035, 0.05, 0.09)
const Rgb kSelected = {56, 199, 255};    // (0.22, 0.78, 1)
const Rgb kLocked = {255, 107, 107};     // (1, 0.42, 0.42)
const Rgb kGreen = {0, 255, 0};
const Rgb kRed = {255, 0, 0};
const Rgb kBlue = {0, 0, 255};
// The widget colour (0.13, 0.47, 0.62, 0.55), taken as premultiplied, over
// green and over the background.
const Rgb kWidgetOverGreen = {33, 235, 158};
// Premultiplied blending adds the colour as it is and keeps 1 - 0.55 = 0.45 of what lies below.
// Red here is 0.13 * 255 + 9 * 0.45 = 37, and green over the green canvas is 0.47 * 255 + 255 *
// 0.45 = 235.
const Rgb kWidgetOverBackground = {37, 126, 168};

class PreviewRender : public ::testing::Test {
protected:
    Preview preview;
    RenderTexture canvas;   // 400 x 200: green top half, red bottom half
    RenderTexture window;   // 200 x 200 stand-in for the window's surface
    RenderTexture overlay;  // solid blue, premultiplied

    // The GPU device has to exist before a texture is created, so it comes first. A failed ASSERT
    // here ends the set-up and the test body does not run.
    void SetUp() override {
        ASSERT_TRUE(ensureTestGpu());
        ASSERT_TRUE(canvas.create(400, 200, TextureFormat::Bgra8, true));
        ASSERT_TRUE(window.create(200, 200, TextureFormat::Bgra8, true));
        ASSERT_TRUE(clearPass(canvas));
        const float green[4] = {0, 1, 0, 1}, red[4] = {1, 0, 0, 1};
        // The quads are given in canvas units with y down: green covers rows 0 to 99 and red rows
        // 100 to 199. Two different halves make a picture drawn upside down show up in the probes.
        drawQuad(0, Rect{0, 0, 400, 100}, 400, 200, kDrawColorFill, 1, green);
        drawQuad(0, Rect{0, 100, 400, 100}, 400, 200, kDrawColorFill, 1, red);
        std::vector<uint8_t> blue(4 * 4 * 4);
        // Only the blue and alpha bytes are set, the rest stay 0. With alpha at 255 the
        // premultiplied colour equals the plain one.
        for (size_t i = 0; i < blue.size(); i += 4) blue[i + 2] = blue[i + 3] = 255;
        ASSERT_TRUE(overlay.uploadRgba(blue.data(), 4, 4));
    }

    // Draws one frame into the window texture and reads it back. Without an argument there are no
    // overlays, and the layers and selection are whatever the test has set on the preview before
    // the call.
    Screen draw(const std::vector<PreviewOverlay>& overlays = {}) {
        renderPreview(preview, canvas, 400, 200, overlays, 200, 200, window.framebuffer);
        Screen s{200, 200, std::vector<uint8_t>(200 * 200 * 4)};
        // EXPECT is used because ASSERT only compiles in a function that returns void.
        EXPECT_TRUE(readTexturePixels(window, s.rgba.data()));
        return s;
    }
};

TEST_F(PreviewRender, TheCanvasIsLetterboxedUprightWithTheSelectionOverlay) {
    // Canvas 400 x 200 in a 200 x 200 window: scale 0.5, 50 pixels of
    // background above and below.
    preview.setLayers({
        {"sel", {40, 40, 200, 100}, false, true, false},     // window 20,70 100x50
        {"widget", {300, 220, 60, 40}, false, true, true},   // window 150,160: below the canvas
        {"card", {300, 20, 60, 40}, false, true, true},      // window 150,60 30x20
        {"plain", {0, 0, 10, 10}, false, true, false},       // no outline: neither selected nor a widget
        {"gone", {200, 150, 100, 40}, false, false, true},   // invisible widget: nothing
    });
    preview.setSelected("sel");
    // The overlay's rectangle is in canvas units. At scale 0.5 it covers window columns 0 to 19
    // and rows 50 + 80 = 130 to 149, the canvas's bottom left corner.
    Screen s = draw({PreviewOverlay{Rect{0, 160, 40, 40}, overlay.texture}});

    // The scale is the smaller of 200 / 400 and 200 / 200. The canvas is then 100 pixels high,
    // which leaves (200 - 100) / 2 = 50 above it.
    const PreviewMapping m = preview.mapping();
    EXPECT_FLOAT_EQ(m.scale, 0.5f);
    EXPECT_FLOAT_EQ(m.offsetX, 0);
    EXPECT_FLOAT_EQ(m.offsetY, 50);

    // Points are window pixels, y down. The selected source covers columns 20 to 119 and rows 70
    // to 119, so its two-pixel outline takes rows 70 and 71 and row 72 shows the canvas again.
    // Handles are centred on the corners and edge middles and reach outside the rectangle: 17,67
    // belongs to the one at 20,70, while 26,67 is already past it. The canvas turns red at window
    // row 100 and ends at row 149, so the widget at row 160 is blended over the background.
    struct Probe {
        const char* what;
        int x, y;
        Rgb want;
    } probes[] = {
        {"background above", 100, 10, kBackground},
        {"background below", 100, 190, kBackground},
        {"canvas top is green", 5, 55, kGreen},
        {"canvas bottom is red", 30, 140, kRed},
        {"overlay at the canvas's bottom left", 5, 145, kBlue},
        {"selected outline top", 40, 70, kSelected},
        {"selected outline second row", 40, 71, kSelected},
        {"inside the outline", 40, 72, kGreen},
        {"selected outline left", 21, 85, kSelected},
        {"selected outline right", 119, 80, kSelected},
        {"selected outline bottom", 40, 119, kSelected},
        {"top-left handle outside the rect", 17, 67, kSelected},
        {"top middle handle", 67, 67, kSelected},
        {"right middle handle", 123, 97, kSelected},
        {"bottom-right handle", 123, 123, kSelected},
        {"no handle at the centre", 70, 95, kGreen},
        {"beside a handle", 26, 67, kGreen},
        {"widget outline over green", 165, 60, kWidgetOverGreen},
        {"widget outline left column", 150, 70, kWidgetOverGreen},
        {"widget outline is one pixel", 165, 61, kGreen},
        {"widget outline outside the canvas", 165, 160, kWidgetOverBackground},
        {"invisible widget", 100, 125, kRed},
        {"plain source has no outline", 1, 51, kGreen},
    };
    // EXPECT keeps the loop going, so one run reports every probe that is off, each by its name.
    for (const Probe& p : probes) EXPECT_TRUE(near(s.at(p.x, p.y), p.want)) << p.what;
}

TEST_F(PreviewRender, ALockedSelectionIsOutlinedInRedWithoutHandles) {
    // The three flags of a layer are locked, visible and widget, in that order.
    preview.setLayers({{"sel", {40, 40, 200, 100}, true, true, false}});
    preview.setSelected("sel");
    Screen s = draw();
    EXPECT_TRUE(near(s.at(40, 70), kLocked));
    EXPECT_TRUE(near(s.at(40, 72), kGreen));
    EXPECT_TRUE(near(s.at(17, 67), kGreen));   // no corner handle
    EXPECT_TRUE(near(s.at(67, 67), kGreen));   // no edge handle
    // Nothing selected: no outline at all.
    preview.setSelected("");
    // The layer list is unchanged here. Only the cleared selection takes the outline away, and the
    // pixel that was red a frame ago shows the green canvas again.
    s = draw();
    EXPECT_TRUE(near(s.at(40, 70), kGreen));
}

TEST_F(PreviewRender, WithoutACanvasOnlyTheBackgroundAndOverlayShow) {
    // Both probes lie inside the canvas's area and would be green and red if it were drawn, so the
    // background there shows that the released texture was skipped.
    canvas.release();
    Screen s = draw();
    EXPECT_TRUE(near(s.at(5, 55), kBackground));
    EXPECT_TRUE(near(s.at(100, 100), kBackground));
}

TEST(PreviewHitBox, TheBoxAroundThePointInTexels) {
    DrawSettings plain;
    DrawSettings flipped;
    // Mirrored, x = 20 of 200 is texel 10 counted from the right, so the box is centred on texel
    // 90 and runs from 85 to 95.
    flipped.flipH = true;
    DrawSettings cropped;  // 50 texels off the left
    // Index 0 is the left crop. The remaining 50 texels spread over 100 units, so x = 20 is 10
    // texels into the visible part: 50 + 10 = 60, with the box from 55 to 65.
    cropped.crop[0] = 50;
    // The wanted boxes include left and top and exclude right and bottom. For the centre case 50 -
    // 4.5 = 45.5 starts at texel 45, and 54.5 falls in texel 54, so the end is 55. With the
    // smallest radius, 1, the box around 50 covers texels 49, 50 and 51 and ends at 52. Boxes are
    // cut at the texture's edges, a point far outside still gives the last texel, and a picture
    // narrower than one pixel gives an empty box.
    struct Case {
        const char* what;
        const DrawSettings& draw;
        Rect rect;
        float x, y, t;
        PixelBox want;
    } cases[] = {
        // 100 x 100 texels drawn at 200 x 200: radius 9 * 100 / 200 = 4.5.
        {"centre", plain, {0, 0, 200, 200}, 100, 100, 9, {45, 45, 55, 55}},
        {"left edge", plain, {0, 0, 200, 200}, 0, 100, 9, {0, 45, 5, 55}},
        {"flipped", flipped, {0, 0, 200, 200}, 20, 100, 9, {85, 45, 95, 55}},
        {"cropped", cropped, {0, 0, 100, 200}, 20, 100, 9, {55, 45, 65, 55}},
        {"radius at most 80", plain, {0, 0, 100, 100}, 50, 50, 1000, {0, 0, 100, 100}},
        {"radius at least 1", plain, {0, 0, 10000, 10000}, 5000, 5000, 1, {49, 49, 52, 52}},
        {"point beyond the picture", plain, {0, 0, 100, 100}, 300, 300, 1, {99, 99, 100, 100}},
        {"smaller than a pixel", plain, {0, 0, 0.5f, 100}, 0, 50, 9, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        PixelBox b = hitTestBox(100, 100, c.draw, c.rect, c.x, c.y, c.t);
        EXPECT_EQ((std::array<int, 4>{b.left, b.top, b.right, b.bottom}),
                  (std::array<int, 4>{c.want.left, c.want.top, c.want.right, c.want.bottom}))
            << c.what;
    }
}

// A source whose picture is transparent on its left half.
class PreviewPixelHit : public ::testing::Test {
protected:
    // The order of these members matters: services is built from the three above it and scene from
    // services, and they are destroyed in reverse.
    CollectingEvents events;
    RecordingAudio audio;
    CanvasConfig canvasConfig;
    SourceServices services{events, canvasConfig, audio};
    Scene scene{services};
    PixelProbe probe;

    void SetUp() override {
        ASSERT_TRUE(ensureTestGpu());
        scene.apply(Json::parse(
            R"({"sources":[{"id":"img","type":"image","rect":{"x":0,"y":0,"w":100,"h":100},"config":{}}]})"));
        // Everything starts as transparent black and only alpha is raised from column 50 on. Alpha
        // is the fourth byte in both RGBA and BGRA order, so the colour order makes no difference.
        std::vector<uint8_t> rgba(100 * 100 * 4, 0);
        for (int y = 0; y < 100; ++y)
            for (int x = 50; x < 100; ++x) rgba[(y * 100 + x) * 4 + 3] = 255;
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        Source* s = scene.find("img");
        ASSERT_NE(s, nullptr);
        ASSERT_TRUE(s->texture.uploadBgra(rgba.data(), 100, 100));
        // Set by hand because the test uploads the picture itself. Without a picture an image
        // source counts as missed.
        s->hasPicture = true;
    }
    // The probe is closed first, so that no question can be left waiting, and the scene is
    // released under its mutex. The guard unlocks at the end of this body, before scene and the
    // mutex in it are destroyed.
    ~PreviewPixelHit() override {
        probe.close();
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        scene.release();
    }
    // Asks the probe directly on this thread, with no question passed between threads. The flip is
    // written on every call, so a mirrored call leaves nothing behind for the next one.
    bool hit(float x, float y, float t, bool flip = false) {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        Source* s = scene.find("img");
        s->draw.flipH = flip;
        return probe.sourceHit(*s, x, y, t);
    }
};

TEST_F(PreviewPixelHit, OnlyOpaqueTexelsNearThePointHit) {
    // The picture has one texel per canvas unit and is opaque from column 50. Around 47 a
    // tolerance of 1 ends near 48 and finds nothing, while 5 reaches 52.
    EXPECT_FALSE(hit(20, 50, 1));
    EXPECT_TRUE(hit(80, 50, 1));
    EXPECT_FALSE(hit(47, 50, 1));
    EXPECT_TRUE(hit(47, 50, 5));  // the tolerance reaches the opaque half
    EXPECT_TRUE(hit(20, 50, 1, true));  // mirrored: the opaque half is on the left
    EXPECT_FALSE(hit(80, 50, 1, true));
}

TEST_F(PreviewPixelHit, TheWindowThreadAsksAndTheRenderThreadAnswers) {
    // The window thread: a transparent point, then an opaque one.
    bool first = true, second = false;
    // The results start as the opposite of what is expected. A question that gets no answer counts
    // as a hit, so first can only become false through a real read-back.
    std::thread window([&] {
        first = hitTestSource(scene, probe, "img", 20, 50, 1);
        second = hitTestSource(scene, probe, "img", 80, 50, 1);
    });
    // The render thread's frames, each serving what was asked.
    for (int frame = 0; frame < 400; ++frame) {
        {
            // The lock covers only the serving and is dropped before the sleep, which leaves the
            // window thread room to use the scene between frames.
            std::lock_guard<std::mutex> lock(scene.stateMutex);
            probe.serve(scene);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!first && second) break;
    }
    window.join();
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    // The render loop is over and nobody serves any more, yet the answer is a miss: an unknown id
    // is settled without asking the probe.
    EXPECT_FALSE(hitTestSource(scene, probe, "nobody", 80, 50, 1));
}

TEST_F(PreviewPixelHit, AnUnansweredQuestionCountsAsAHit) {
    // No render thread serves: the picture counts as hit once the wait ends,
    // and a closed probe answers at once.
    EXPECT_TRUE(probe.ask("img", 20, 50, 1, std::chrono::milliseconds(20)));
    probe.close();
    // With a limit of 60000 ms, a closed probe that still waited would hold the test up for a
    // minute.
    EXPECT_TRUE(probe.ask("img", 20, 50, 1, std::chrono::milliseconds(60000)));
}

TEST_F(PreviewPixelHit, CropInfoOfAPicture) {
    {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        Source* s = scene.find("img");
        // Index 1 is the top crop. The configured and the effective crop get different values so
        // that a mix-up of the two would show. The source size is expected to stay the full 100 x
        // 100 texels, not the cropped size.
        s->draw.configCrop[1] = 4;
        s->draw.crop[1] = 6;
        s->draw.flipV = true;
    }
    Preview::CropInfo info = cropInfoOf(scene, "img");
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.sourceWidth, 100);
    EXPECT_EQ(info.sourceHeight, 100);
    EXPECT_FLOAT_EQ(info.configCrop[1], 4);
    EXPECT_FLOAT_EQ(info.crop[1], 6);
    EXPECT_TRUE(info.flipV);
    EXPECT_FALSE(info.flipH);
}

TEST(PreviewCropGesture, AltDragOfAFlippedPictureCropsItsRightEdgeAndReportsWholeNumbers) {
    ASSERT_TRUE(ensureTestGpu());
    CollectingEvents events;
    RecordingAudio audio;
    CanvasConfig canvasConfig;
    Preview preview;
    // The preview is handed to the scene's services because this test never sets layers itself:
    // they reach the preview through scene.apply().
    SourceServices services{events, canvasConfig, audio, nullptr, &preview};
    Scene scene{services};
    PixelProbe probe;
    preview.setCallbacks(makePreviewCallbacks(scene, probe, events));
    scene.apply(Json::parse(R"({"sources":[{"id":"img","type":"image","flipH":true,
        "rect":{"x":0,"y":0,"w":500,"h":250},"config":{}}]})"));
    {
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        Source* s = scene.find("img");
        std::vector<uint8_t> rgba(1000 * 500 * 4, 255);
        ASSERT_TRUE(s->texture.uploadRgba(rgba.data(), 1000, 500));  // 2 texels per canvas unit
        s->hasPicture = true;
    }
    // Drops whatever the scene reported while it was applied, so that only the gesture's events
    // are compared at the end.
    events.clear();
    // Window and canvas have the same size, so the scale is 1 with no offset and the pointer
    // positions below are canvas units.
    preview.takeFrame(1280, 720, 1280, 720);
    // The source has to be selected before the press, since the handles belong to the selection.
    preview.setSelected("img");

    PreviewPointerEvent ev;
    ev.alt = true;
    ev.kind = PreviewPointerEvent::Kind::LeftDown;  // the left middle handle
    ev.x = 0;
    ev.y = 125;
    preview.handlePointer(ev);
    ev.kind = PreviewPointerEvent::Kind::Move;
    ev.x = 25.25;
    preview.handlePointer(ev);
    {
        // The scene follows during the drag.
        std::lock_guard<std::mutex> lock(scene.stateMutex);
        Source* s = scene.find("img");
        EXPECT_FLOAT_EQ(s->rect.x, 25.25f);
        EXPECT_FLOAT_EQ(s->draw.configCrop[0], 0);
        // The drag covers 25.25 units at 2 texels each, 50.5 texels. The picture is mirrored, so
        // its left side on screen is its own right edge and index 2 grows while index 0 stays 0.
        EXPECT_FLOAT_EQ(s->draw.configCrop[2], 50.5f);
        EXPECT_FLOAT_EQ(s->draw.crop[2], 50.5f);
    }
    // The event keeps the position and Alt from the move, so the release ends the drag where the
    // pointer last was.
    ev.kind = PreviewPointerEvent::Kind::LeftUp;
    preview.handlePointer(ev);

    std::vector<std::string> lines;
    for (const Json& e : events.all()) lines.push_back(e.dump());
    // The scene holds 50.5, but the event carries the crop as a whole number, 51. The rectangle
    // keeps its fraction: 500 - 25.25 = 474.75. The move itself raises no event, only the release
    // does.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         R"({"ev":"source.selected","id":"img"})",
                         R"({"ev":"source.transform","id":"img","x":25.25,"y":0,"w":474.75,"h":250,)"
                         R"("crop":{"l":0,"t":0,"r":51,"b":0}})",
                     }));
    // There is no fixture here, so the test closes the probe and releases the scene itself, in the
    // same order as the fixture above.
    probe.close();
    std::lock_guard<std::mutex> lock(scene.stateMutex);
    scene.release();
}

}  // namespace
