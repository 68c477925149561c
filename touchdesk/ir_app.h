// The infrared remote application of touchdesk: the serial link to the IR
// module, the learned-code tables with their files, and the screens that
// learn, send and show codes.
#pragma once

#include "ir_code.h"

// Opens the serial port, loads the learned codes and sets up the screens;
// failures are reported and tolerated. Call once after device_init.
void ir_app_init();
// Runs the infrared application until its BACK button is tapped.
void ir_app_run();
// One non-blocking step: 1 (and the key through key, unless null) when a code
// learned for a receive slot has just arrived, else 0.
int ir_poll(int *key);
// Discards everything waiting on the port and any partly received code.
void ir_flush();
// The end of a pass that found nothing on the panel or the port: the board's
// idle wait (board_idle) on both, until a partial code would turn stale.
void ir_idle();
