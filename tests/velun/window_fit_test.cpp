#include "velun/gtk/window_fit.hpp"

#include <gtest/gtest.h>

using velun::fit_to_work_area;
using velun::ScreenBox;

TEST(WindowFit, KeepsTheConfiguredSizeWhereItFitsAndShrinksToTheWorkAreaWhereNot) {
    struct Case {
        const char* screen;
        ScreenBox work;
        int frame_w, frame_h;
        int width, height;
        std::optional<ScreenBox> moved_to;
    } cases[] = {
        // Nothing around the screen: the whole of it.
        {"1920x1080", {0, 0, 1920, 1080}, 0, 0, 1200, 950, std::nullopt},
        {"1366x768", {0, 0, 1366, 768}, 0, 0, 1200, 768, ScreenBox{83, 0, 1200, 768}},
        // A top panel of 32 px and a frame of 2 x 37 px: the whole frame inside what is left.
        {"1366x768, panel, frame", {0, 32, 1366, 736}, 2, 37, 1200, 699, ScreenBox{82, 32, 1202, 736}},
        {"1920x1080, panel, frame", {0, 32, 1920, 1048}, 2, 37, 1200, 950, std::nullopt},
        {"1024x600", {0, 0, 1024, 600}, 0, 0, 1024, 600, ScreenBox{0, 0, 1024, 600}},
        // A second monitor to the right: its own coordinates.
        {"right of another", {1920, 0, 1366, 768}, 0, 0, 1200, 768, ScreenBox{2003, 0, 1200, 768}},
    };
    for (const auto& c : cases) {
        auto fit = fit_to_work_area(1200, 950, c.work, c.frame_w, c.frame_h);
        EXPECT_EQ(fit.width, c.width) << c.screen;
        EXPECT_EQ(fit.height, c.height) << c.screen;
        ASSERT_EQ(fit.moved_to.has_value(), c.moved_to.has_value()) << c.screen;
        if (c.moved_to) {
            EXPECT_EQ(fit.moved_to->x, c.moved_to->x) << c.screen;
            EXPECT_EQ(fit.moved_to->y, c.moved_to->y) << c.screen;
        }
    }
}

TEST(WindowFit, AWindowPlacedPartlyOffTheWorkAreaIsBroughtBack) {
    const ScreenBox work{0, 32, 1920, 1048};
    // Placed by the system at 900,400: the bottom would hang 300 px below the screen.
    auto fit = fit_to_work_area(1200, 950, work, 0, 0, ScreenBox{900, 400, 1200, 950});
    ASSERT_TRUE(fit.moved_to);
    EXPECT_EQ(fit.moved_to->x, 360);
    EXPECT_EQ(fit.moved_to->y, 81);
    // Placed inside: left where it is.
    EXPECT_FALSE(fit_to_work_area(1200, 950, work, 0, 0, ScreenBox{100, 40, 1200, 950}).moved_to);
    // A work area smaller than any frame still gives a window of at least one pixel.
    auto tiny = fit_to_work_area(1200, 950, {0, 0, 10, 10}, 40, 40);
    EXPECT_EQ(tiny.width, 1);
    EXPECT_EQ(tiny.height, 1);
}
