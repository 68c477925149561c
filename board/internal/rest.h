// What the rest module (rest.cpp: the idle wait and the screen blank) and the
// touch module ask of each other.
#pragma once

// The idle time of the screen blank starts (device_init); nothing without it.
void rest_begin();

// A touch sample a reader is about to pass on (pressed: the finger is down).
// True when it is the blank's: the touch that wakes the darkened display, from
// its press to its lift, is swallowed; any other counts as activity.
bool rest_touch_swallows(bool pressed);

// The descriptor the touch panel's input comes on: the panel's, or, while an
// unplugged panel is away, the watch on /dev/input; -1 for none.
int ts_wait_fd();
// Whether the touch module holds an event already read from the device (a
// translated panel's report still to pass on), so waiting would leave it.
bool ts_buffered();
