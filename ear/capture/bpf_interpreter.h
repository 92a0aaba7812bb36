// A classic-BPF interpreter, so that what a filter program accepts can be checked
// on frames in tests, without a kernel.
//
// It runs as the kernel's checker-approved programs run: jumps go forward only, a
// load outside the frame, a division by zero, an unknown opcode or a jump past the
// end rejects the frame.
#pragma once

#include <cstdint>
#include <span>

#include "ear/capture/bpf_program.h"

namespace vek::ear::BPFInterpreter {

// How many bytes of `frame` the program keeps: 0 rejects it. `wireLength` is what a
// length load sees (the frame's length on the wire).
[[nodiscard]] std::uint32_t run(std::span<const BPFInsn> program, std::span<const std::uint8_t> frame,
                                std::uint32_t wireLength);

}  // namespace vek::ear::BPFInterpreter
