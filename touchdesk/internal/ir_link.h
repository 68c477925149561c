// The face of the serial link to the IR module: its port, the framing of the
// module's three-byte codes and the command that makes it send one. The
// port and the code being assembled stay in ir_link.cpp.
#pragma once

#include <sys/types.h>

#include "ir_code.h"

// Opens /dev/ttySAC1 non-blocking with the link's line settings; returns the
// descriptor, or -1 with errno set and nothing printed. The Learn page's own
// descriptor comes from here too.
int ir_port_open();
// Opens the link's port with ir_port_open: 0, or -1 with errno set and the
// link left without a port.
int ir_link_open();
// The link's port: -1 when it is not open.
int ir_link_fd();
// Puts fd (-1: none) in the port's place, closing nothing: a stand-in line.
void ir_link_attach(int fd);

// One framing step on fd: reads what the code still lacks, logs the piece,
// and returns 1 with the code once its third byte is in (the framing back at
// 0); a code that only woke the darkened display (board_key_wakes) is
// dropped there. A partial code is dropped first, with a line, when a read found the
// line still empty more than 250 ms after its last byte. Read errors other
// than EAGAIN are logged when report_errors.
int ir_read_code(int fd, IrCode *code, bool report_errors);
// The framing step on the link's port, errors logged.
int ir_poll_3bytes(IrCode *code);
// How many bytes of the code being assembled are in: 0, 1 or 2.
int ir_framing_count();
// Drops the code being assembled: the next byte read starts a code.
void ir_framing_reset();
// For an idle wait: the milliseconds until the partial code being assembled
// turns stale (a read then drops it), or -1 when there is none to wait for
// (or the idle wait is off: then no clock is read).
int ir_framing_wait_ms();

// Makes the module transmit code: its five-byte command in one write to the
// link's port. Returns what the write returned; a failure is not reported.
ssize_t ir_send_code(const IrCode &code);
