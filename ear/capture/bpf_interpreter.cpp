/*
 * Executes a classic-BPF program over one frame, using two 32-bit registers, a scratch array and a
 * program counter that all live inside a single run call, so calls share no state. run splits each
 * opcode into its class and sub-fields, sends frame reads to load and arithmetic to alu, and
 * handles jumps, stores and returns itself. Both helpers answer with an empty optional when they
 * refuse an operation, and run turns that into 0, the same result a rejecting program returns.
 */
#include "ear/capture/bpf_interpreter.h"

#include <array>
#include <optional>

#include "base/byte_cursor.h"

namespace vek::ear::BPFInterpreter {

namespace {

// Instruction classes and fields of the classic encoding.
enum : std::uint16_t {
  classLD = 0x00, classLDX = 0x01, classST = 0x02, classSTX = 0x03,
  classALU = 0x04, classJMP = 0x05, classRET = 0x06, classMISC = 0x07,
};
enum : std::uint16_t { sizeW = 0x00, sizeH = 0x08, sizeB = 0x10 };
enum : std::uint16_t { modeIMM = 0x00, modeABS = 0x20, modeIND = 0x40, modeMEM = 0x60, modeLEN = 0x80, modeMSH = 0xa0 };
enum : std::uint16_t {
  opADD = 0x00, opSUB = 0x10, opMUL = 0x20, opDIV = 0x30, opOR = 0x40, opAND = 0x50,
  opLSH = 0x60, opRSH = 0x70, opNEG = 0x80, opMOD = 0x90, opXOR = 0xa0,
};
enum : std::uint16_t { jmpJA = 0x00, jmpJEQ = 0x10, jmpJGT = 0x20, jmpJGE = 0x30, jmpJSET = 0x40 };
enum : std::uint16_t { srcK = 0x00, srcX = 0x08 };
enum : std::uint16_t { retK = 0x00, retA = 0x10 };
enum : std::uint16_t { miscTAX = 0x00, miscTXA = 0x80 };

constexpr std::size_t scratchWords = 16;

// The offset is 64 bits wide so that an indexed load cannot wrap back into the frame: x =
// 0xffffffff with k = 2 stays 0x100000001 and fails the size test. That test comes before the cast
// to size_t, which could otherwise cut off high bits.
std::optional<std::uint32_t> load(const base::ByteCursor& frame, std::uint16_t size, std::uint64_t at) {
  // The remaining size encoding, 0x18, gets width 0 and is refused.
  const std::size_t width = size == sizeW ? 4 : size == sizeH ? 2 : size == sizeB ? 1 : 0;
  if (width == 0 || at > frame.size() || !frame.fits(static_cast<std::size_t>(at), width)) return std::nullopt;
  const auto offset = static_cast<std::size_t>(at);
  if (width == 4) return frame.be32(offset);
  if (width == 2) return frame.be16(offset);
  return frame.u8(offset);
}

std::optional<std::uint32_t> alu(std::uint16_t op, std::uint32_t a, std::uint32_t operand) {
  switch (op) {
    case opADD: return a + operand;
    case opSUB: return a - operand;
    case opMUL: return a * operand;
    case opDIV: return operand == 0 ? std::nullopt : std::optional<std::uint32_t>(a / operand);
    case opMOD: return operand == 0 ? std::nullopt : std::optional<std::uint32_t>(a % operand);
    case opOR: return a | operand;
    case opAND: return a & operand;
    case opXOR: return a ^ operand;
    // C++ leaves a shift of a 32-bit value by 32 or more undefined, so such counts give 0
    // explicitly.
    case opLSH: return operand >= 32 ? 0U : a << operand;
    case opRSH: return operand >= 32 ? 0U : a >> operand;
    case opNEG: return 0U - a;
    default: return std::nullopt;
  }
}

}  // namespace

std::uint32_t run(std::span<const BPFInsn> program, std::span<const std::uint8_t> bytes, std::uint32_t wireLength) {
  const base::ByteCursor frame(bytes);
  std::uint32_t a = 0;
  std::uint32_t x = 0;
  std::array<std::uint32_t, scratchWords> scratch{};
  std::size_t pc = 0;
  while (pc < program.size()) {
    // pc moves on before the instruction runs, so jump distances count from the next instruction
    // and a distance of 0 falls through.
    const BPFInsn& insn = program[pc++];
    const std::uint16_t cls = insn.code & 0x07;
    const std::uint16_t size = insn.code & 0x18;
    const std::uint16_t mode = insn.code & 0xe0;
    switch (cls) {
      case classLD: {
        std::optional<std::uint32_t> value;
        if (mode == modeIMM) value = insn.k;
        else if (mode == modeLEN) value = wireLength;
        else if (mode == modeMEM) value = insn.k < scratchWords ? std::optional(scratch[insn.k]) : std::nullopt;
        else if (mode == modeABS) value = load(frame, size, insn.k);
        else if (mode == modeIND) value = load(frame, size, std::uint64_t{x} + insn.k);
        // A mode matched by no branch leaves value empty, so it ends here together with failed
        // loads.
        if (!value) return 0;
        a = *value;
        break;
      }
      case classLDX: {
        if (mode == modeIMM) x = insn.k;
        else if (mode == modeLEN) x = wireLength;
        else if (mode == modeMEM && insn.k < scratchWords) x = scratch[insn.k];
        else if (mode == modeMSH && size == sizeB) {
          const auto byte = load(frame, sizeB, insn.k);
          if (!byte) return 0;
          // The low four bits count 32-bit words, as in an IPv4 header's first byte: 0x45 gives 5
          // * 4 = 20 bytes.
          x = (*byte & 0x0FU) * 4;
        } else {
          return 0;
        }
        break;
      }
      case classST:
      case classSTX:
        if (insn.k >= scratchWords) return 0;
        scratch[insn.k] = cls == classST ? a : x;
        break;
      case classALU: {
        const auto result = alu(insn.code & 0xf0, a, (insn.code & srcX) != 0 ? x : insn.k);
        if (!result) return 0;
        a = *result;
        break;
      }
      case classJMP: {
        const std::uint16_t op = insn.code & 0xf0;
        if (op == jmpJA) {
          // A target at or past program.size() fails the loop condition, and run then returns 0.
          pc += insn.k;
          break;
        }
        const std::uint32_t operand = (insn.code & srcX) != 0 ? x : insn.k;
        bool taken = false;
        if (op == jmpJEQ) taken = a == operand;
        else if (op == jmpJGT) taken = a > operand;
        else if (op == jmpJGE) taken = a >= operand;
        else if (op == jmpJSET) taken = (a & operand) != 0;
        else return 0;
        // jt and jf are 8-bit, so a conditional jump skips at most 255 instructions; only jmpJA
        // has the full width of k.
        pc += taken ? insn.jt : insn.jf;
        break;
      }
      case classRET:
        return (insn.code & 0x18) == retA ? a : insn.k;
      case classMISC:
        if ((insn.code & 0xf8) == miscTAX) x = a;
        else if ((insn.code & 0xf8) == miscTXA) a = x;
        else return 0;
        break;
      default:
        return 0;
    }
  }
  return 0;  // ran off the end
}

}  // namespace vek::ear::BPFInterpreter
