#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "icons/default_window_icon.h"

TEST(DefaultWindowIcon, OpaqueThirtyTwoPixelSquareOnTheDarkBackground) {
    const auto rgba = icons::default_window_icon_rgba();
    ASSERT_EQ(icons::default_window_icon_size, 32u);
    ASSERT_EQ(rgba.size(), 4096u);

    std::size_t translucent = 0;
    std::size_t background = 0;
    for (std::size_t pixel = 0; pixel < rgba.size(); pixel += 4) {
        translucent += rgba[pixel + 3] != 255;
        background += rgba[pixel] == 18 && rgba[pixel + 1] == 18 && rgba[pixel + 2] == 24;
    }
    EXPECT_EQ(translucent, 0u);

    // All four corners show the background: red 18, green 18, blue 24.
    for (std::size_t corner :
         {std::size_t{0}, std::size_t{31}, std::size_t{31 * 32}, std::size_t{32 * 32 - 1}}) {
        EXPECT_EQ(rgba[corner * 4], 18) << corner;
        EXPECT_EQ(rgba[corner * 4 + 1], 18) << corner;
        EXPECT_EQ(rgba[corner * 4 + 2], 24) << corner;
    }
    // The emblem covers a good part of the square: a blank or misdecoded icon would not.
    EXPECT_GT(background, 1024u / 4);
    EXPECT_LT(background, 1024u * 3 / 4);
}
