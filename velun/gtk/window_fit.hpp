#pragma once
// Where a window opens and how big, so that all of it is on the screen. No GTK here.
#include <optional>

namespace velun {

struct ScreenBox {
    int x = 0, y = 0, width = 0, height = 0;
};

struct WindowFit {
    int width = 0, height = 0; // the inner size
    // Where the frame's top left corner goes; none: the system places the window.
    std::optional<ScreenBox> moved_to;
};

// `width` x `height` is the inner size asked for; `frame_width` and `frame_height` are what
// the decorations add around it (0 while unknown). A size that fits the work area is kept;
// otherwise it shrinks to it and the window is centred there. A window placed partly outside
// the work area (`placed`, the frame's box) is moved back inside.
WindowFit fit_to_work_area(int width, int height, const ScreenBox& work, int frame_width = 0,
                           int frame_height = 0, std::optional<ScreenBox> placed = std::nullopt);

} // namespace velun
