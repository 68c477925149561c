// Which machine a program is built for, read from its ELF header, and what
// this simulator needs to start a 32-bit ARM (the board's) program on a PC:
// qemu-arm, the ARM C library and the interposer built for ARM.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace boardsim {

enum class Machine {
    same,  // the machine this simulator is built for
    arm32,  // 32-bit ARM, the board's
    other,  // an ELF program for some other machine
    not_elf,  // a script or anything else: started as it is
};

struct ProgramMachine {
    Machine machine;
    std::string what;  // e.g. "ELF 32-bit ARM", for messages
    size_t event_size = 0;  // its struct input_event: 16 or 24; 0 for no ELF
    // Whether it names a program interpreter (a dynamic loader). Without one
    // (a static program) nothing can be preloaded into it.
    bool dynamic = false;
};

// Reads the ELF header of the file; throws std::runtime_error when the file
// cannot be read.
ProgramMachine program_machine(const std::string &path);
// Whether the file is a 32-bit ARM program and this simulator is not built
// for 32-bit ARM itself: it needs qemu-arm.
bool needs_arm_emulation(const std::string &path);

struct ArmRunner {
    std::vector<std::string> launcher;  // qemu-arm -L LIBS
    std::string library;  // LD_PRELOAD for the program (may hold $LIB)
    std::string missing;  // empty, or one line on what is missing
};

// How to start a 32-bit ARM program here: qemu-arm ($BOARDSIM_QEMU_ARM, else
// from PATH) with the ARM libraries ($QEMU_LD_PREFIX, else
// /usr/arm-linux-gnueabihf) and the ARM interposer ($BOARDSIM_ARM_LIBRARY,
// else the one built with this simulator).
ArmRunner arm_runner();

// The program file argv0 names: itself when it has a slash, else the first
// executable of that name in PATH (empty when none).
std::string find_program(const std::string &argv0);

}  // namespace boardsim
