#pragma once
// Named points inside an installation where a debug build's test can interrupt it. The environment
// variable ONDREL_UPDATE_TEST_FAULT="<point>:stop" makes the process stop itself there (SIGSTOP), for
// the test to kill it as a crash would, or to change the folder under it and let it go on;
// "<point>:fail" makes the installation fail there; "<point>:close" raises the process's stop there,
// as the window's close would. Release builds compile the environment read out
// (app/update/CMakeLists.txt): every point passes.
//
// Points: "work-folder" (a work folder made, not yet opened), "package-file" (the download folder made
// and held, the package's file not yet created in it), "unpack" (the package's first entry
// written), "mark-file" (the new mark's file made, nothing written in it yet), "mark" (the new mark
// in place), "version" (the new version moved in beside the running one), "link" (the new link made,
// `current` not yet replaced).

#include <expected>
#include <string>
#include <string_view>

namespace ondrel::app::update {

[[nodiscard]] std::expected<void, std::string> fault_point(std::string_view point);

/// Whether this build reads ONDREL_UPDATE_TEST_FAULT at all; the tests that need a point skip where it
/// does not.
[[nodiscard]] bool fault_points_enabled();

}  // namespace ondrel::app::update
