/*
 * Shrinks an inner size until window and frame fit the work area, and centres the frame if it
 * shrank or was placed partly outside.
 */
#include "window_fit.hpp"

#include <algorithm>

namespace velun {

WindowFit fit_to_work_area(int width, int height, const ScreenBox& work, int frame_width,
                           int frame_height, std::optional<ScreenBox> placed) {
    WindowFit fit;
    fit.width = std::max(1, std::min(width, work.width - frame_width));
    fit.height = std::max(1, std::min(height, work.height - frame_height));
    int outer_width = fit.width + frame_width, outer_height = fit.height + frame_height;
    bool shrunk = fit.width != width || fit.height != height;
    bool outside = placed && (placed->x < work.x || placed->y < work.y ||
                              placed->x + outer_width > work.x + work.width ||
                              placed->y + outer_height > work.y + work.height);
    // Width 1200 with frame 10 in a work area 1000 wide gives 990 inside, 1000 outside and offset
    // 0. The max keeps an oversized frame at the area's corner.
    if (shrunk || outside)
        fit.moved_to = ScreenBox{work.x + std::max(0, (work.width - outer_width) / 2),
                                 work.y + std::max(0, (work.height - outer_height) / 2),
                                 outer_width, outer_height};
    return fit;
}

} // namespace velun
