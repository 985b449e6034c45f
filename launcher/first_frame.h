// ZV_TRACE_FIRST_FRAME=1: report on stderr how long after the process started
// the window's first frame was painted, as
//   first-frame-ms <since process start> <since main()>
// The first figure counts from the kernel's start time of the process (10 ms
// steps), so it includes loading the program and its libraries.
#pragma once

namespace zv {

bool firstFrameTraceWanted();
void markMainEntered();      // call first thing in main()
void reportFirstFrame();     // call once, from the first paint

}  // namespace zv
