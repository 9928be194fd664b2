// Painting of the transparent label, checked on the pixels it leaves in a bitmap.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "window/trans_label.h"

namespace {

// The bitmap every label is painted into; Box starts from these bounds so that any real pixel
// shrinks or grows it.
constexpr int kWidth = 200;
constexpr int kHeight = 60;
constexpr COLORREF kGround = RGB(0, 0, 200);
constexpr COLORREF kTextColour = RGB(255, 0, 0);

// Bounding box of the pixels added so far, with inclusive edges. It starts inverted (left at the
// width, right at -1), so the first Add sets all four edges. Right stays negative only while
// nothing has been added, which is what Empty tests.
struct Box {
    int left = kWidth;
    int top = kHeight;
    int right = -1;
    int bottom = -1;
    bool Empty() const { return right < 0; }
    void Add(int x, int y) {
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x);
        bottom = std::max(bottom, y);
    }
};

// Where the pure text colour, pure white and pure black ended up after painting a label over a
// blue ground. Pixels in between (smoothed edges) count for none of them.
struct Painted {
    Box text;
    Box white;
    Box black;
    int lines = 0;
};

// Paints one label over a blue ground in a fresh bitmap and sorts the pixels into text-colour,
// white and black boxes. The label's own font is used when CreateLabelFont gives one, and the
// default otherwise. The rect defaults to the whole bitmap but can be smaller, so that drawing
// outside it stays visible.
Painted Paint(const LabelProperties& label, RECT rect = {0, 0, kWidth, kHeight}) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = kWidth;
    // A negative height makes the section top-down, so row y starts at byte y * kWidth * 4, as the
    // scan below assumes.
    info.bmiHeader.biHeight = -kHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bitmap);
    HBRUSH ground = CreateSolidBrush(kGround);
    RECT all = {0, 0, kWidth, kHeight};
    FillRect(dc, &all, ground);
    DeleteObject(ground);
    const ScopedFont font = CreateLabelFont(label);
    PaintTransLabelText(dc, rect, label, LabelFontOrDefault(font));
    // GDI may batch drawing calls, so they are flushed before the section's memory is read
    // directly.
    GdiFlush();

    Painted painted;
    const auto* pixels = static_cast<const uint8_t*>(bits);
    int previousRowHadText = 0;
    for (int y = 0; y < kHeight; ++y) {
        int rowHasText = 0;
        for (int x = 0; x < kWidth; ++x) {
            // In a 32-bit section the bytes run blue, green, red, so pure red text is p[2] == 255
            // with the other two zero.
            const uint8_t* p = pixels + (y * kWidth + x) * 4;  // blue, green, red
            if (p[2] == 255 && p[1] == 0 && p[0] == 0) {
                painted.text.Add(x, y);
                rowHasText = 1;
            } else if (p[0] == 255 && p[1] == 255 && p[2] == 255) {
                painted.white.Add(x, y);
            } else if (p[0] == 0 && p[1] == 0 && p[2] == 0) {
                painted.black.Add(x, y);
            }
        }
        // Lines are counted as runs of consecutive rows holding text colour. For example, text in
        // rows 5 to 15 and 20 to 30 counts 2, while one gapless block counts 1.
        if (rowHasText && !previousRowHadText) ++painted.lines;
        previousRowHadText = rowHasText;
    }
    // The original bitmap is put back before the DC and bitmap are deleted, since a bitmap still
    // selected into a DC cannot be deleted.
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
    return painted;
}

LabelProperties Label(const char* text, int effect = 0) {
    return {text, effect, nullptr, 0, kTextColour, 0, 0, 0};
}

TEST(LabelPaint, EmptyTextDrawsNothing) {
    // Effects 0 to 3 all go through the same empty-text check.
    for (int effect = 0; effect <= 3; ++effect) {
        const Painted painted = Paint(Label("", effect));
        EXPECT_TRUE(painted.text.Empty() && painted.white.Empty() && painted.black.Empty()) << effect;
    }
}

TEST(LabelPaint, EachTextEffect) {
    // The plain label is the reference that each effect's offsets are measured from.
    const Painted plain = Paint(Label("Tilvoro", 0));
    ASSERT_FALSE(plain.text.Empty());
    EXPECT_TRUE(plain.white.Empty());
    EXPECT_TRUE(plain.black.Empty());

    // 1: a white copy one pixel right and down, under the text.
    const Painted raised = Paint(Label("Tilvoro", 1));
    EXPECT_EQ(raised.text.left, plain.text.left);
    // The white copy's right and bottom edges sit one pixel past the plain text's, because it is
    // shifted by one.
    EXPECT_EQ(raised.white.right, plain.text.right + 1);
    EXPECT_EQ(raised.white.bottom, plain.text.bottom + 1);
    EXPECT_TRUE(raised.black.Empty());

    // 2: the white copy at the origin, the text itself one pixel right and down.
    const Painted sunken = Paint(Label("Tilvoro", 2));
    EXPECT_EQ(sunken.text.left, plain.text.left + 1);
    EXPECT_EQ(sunken.text.bottom, plain.text.bottom + 1);
    EXPECT_EQ(sunken.white.left, plain.text.left);
    EXPECT_EQ(sunken.white.top, plain.text.top);

    // 3: a black copy two pixels right and down, under the text.
    const Painted shadow = Paint(Label("Tilvoro", 3));
    EXPECT_EQ(shadow.text.left, plain.text.left);
    EXPECT_EQ(shadow.black.right, plain.text.right + 2);
    EXPECT_EQ(shadow.black.bottom, plain.text.bottom + 2);
    EXPECT_TRUE(shadow.white.Empty());

    // Any other value acts as none.
    const Painted other = Paint(Label("Tilvoro", 7));
    EXPECT_TRUE(other.white.Empty() && other.black.Empty());
    EXPECT_EQ(other.text.left, plain.text.left);
}

TEST(LabelPaint, HorizontalAndVerticalAlignment) {
    auto withAlign = [](int hAlign, int vAlign) {
        LabelProperties label = Label("Tilvoro");
        label.hAlign = hAlign;
        label.vAlign = vAlign;
        return Paint(label).text;
    };
    const Box topLeft = withAlign(0, 0);
    const Box centred = withAlign(1, 1);
    const Box bottomRight = withAlign(2, 2);
    // The width comes from the top-left box. Centred left should be near (200 - width) / 2, within
    // 4 pixels.
    const int textWidth = topLeft.right - topLeft.left;
    EXPECT_LT(topLeft.left, 5);
    EXPECT_LT(topLeft.top, 10);
    EXPECT_NEAR(centred.left, (kWidth - textWidth) / 2.0, 4);
    // A top and bottom summing to the height puts the text's middle on the bitmap's middle. For
    // example, top 22 and bottom 38 sum to 60.
    EXPECT_NEAR(centred.top + centred.bottom, kHeight, 6);
    EXPECT_GT(bottomRight.right, kWidth - 5);
    EXPECT_GT(bottomRight.bottom, kHeight - 10);
    // Values out of range act as 0.
    const Box outOfRange = withAlign(9, -1);
    EXPECT_EQ(outOfRange.left, topLeft.left);
    EXPECT_EQ(outOfRange.top, topLeft.top);
}

TEST(LabelPaint, WordWrapBreaksLinesAndIgnoresVerticalAlignment) {
    LabelProperties label = Label("one two three four five six seven eight nine ten");
    label.vAlign = 2;
    const Painted single = Paint(label);
    EXPECT_EQ(single.lines, 1);
    // On one line, bottom alignment puts the text's top in the lower half of the 60-pixel bitmap.
    EXPECT_GT(single.text.top, kHeight / 2);  // bottom-aligned single line
    label.wordWrap = 1;
    const Painted wrapped = Paint(label);
    EXPECT_GE(wrapped.lines, 2);
    EXPECT_LT(wrapped.text.top, 10);  // starts at the top despite VAlign 2
    label.wordWrap = 2;               // only 1 switches it on
    EXPECT_EQ(Paint(label).lines, 1);
}

TEST(LabelPaint, TextIsNotClippedToTheLabel) {
    // The label rect is only 10 by 20, but the bitmap is 200 wide, so any text past x = 10 shows
    // it was drawn outside the rect.
    const Painted clipped = Paint(Label("Tilvoro"), {0, 0, 10, 20});
    EXPECT_GT(clipped.text.right, 10);
}

TEST(LabelPaint, FontRecordOfAnyOtherLengthFallsBackToTheDefaultGuiFont) {
    // A 30-pixel bold face record is passed whole. Only a fontSize equal to sizeof record is
    // accepted.
    LOGFONTA record = {};
    record.lfHeight = -30;
    record.lfWeight = 700;
    strcpy(record.lfFaceName, "Tahoma");
    LabelProperties label = Label("Tilvoro");
    label.font = reinterpret_cast<const unsigned char*>(&record);
    label.fontSize = sizeof record;
    {
        const ScopedFont font = CreateLabelFont(label);
        ASSERT_TRUE(font.valid());
        LOGFONTW made = {};
        // The record left quality and character set at zero, so PROOF_QUALITY and DEFAULT_CHARSET
        // show values set by CreateLabelFont itself.
        ASSERT_EQ(GetObjectW(font.get(), sizeof made, &made), static_cast<int>(sizeof made));
        EXPECT_EQ(made.lfHeight, -30);
        EXPECT_EQ(made.lfQuality, PROOF_QUALITY);
        EXPECT_EQ(made.lfCharSet, DEFAULT_CHARSET);
        EXPECT_EQ(LabelFontOrDefault(font), font.get());
    }
    const Painted large = Paint(label);

    // One byte short means no font is made, and painting falls back to the stock GUI font.
    label.fontSize = sizeof record - 1;
    const ScopedFont none = CreateLabelFont(label);
    EXPECT_FALSE(none.valid());
    EXPECT_EQ(LabelFontOrDefault(none), GetStockObject(DEFAULT_GUI_FONT));
    const Painted fallback = Paint(label);
    // The 30-pixel font must paint taller text than the fallback.
    EXPECT_GT(large.text.bottom - large.text.top, fallback.text.bottom - fallback.text.top);
}

}  // namespace
